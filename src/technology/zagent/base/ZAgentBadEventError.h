// The rejection of one inbound message: every reason to drop a message while it is handled ends
// that message's handling only. The processors raise it with an empty reason.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>

namespace zagent::base {

class ZAgentBadEventError : public std::exception {
public:
    static constexpr size_t MAX_REASON = 2047;

    ZAgentBadEventError() noexcept { reason_[0] = '\0'; }
    explicit ZAgentBadEventError(const char* reason, int32_t status = 0) noexcept : status_(status) {
        std::snprintf(reason_, sizeof reason_, "%s", reason == nullptr ? "" : reason);
    }
    ZAgentBadEventError(int32_t status, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)))
    : status_(status) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(reason_, sizeof reason_, format, args);
        va_end(args);
    }
    ZAgentBadEventError(const ZAgentBadEventError& other) noexcept = default;
    ZAgentBadEventError& operator=(const ZAgentBadEventError& other) noexcept = default;

    const char* what() const noexcept override { return reason_; }
    int32_t getStatus() const { return status_; }

private:
    int32_t status_ = 0;
    char reason_[MAX_REASON + 1];
};

}  // namespace zagent::base
