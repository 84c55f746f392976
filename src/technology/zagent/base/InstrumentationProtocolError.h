// The rejection of a package or of one message by the package reader. A non-zero code is the
// number of bytes the reader reports as consumed (the package is skipped); code 0 goes on to the
// connection's reader.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>

namespace zagent::base {

class InstrumentationProtocolError : public std::exception {
public:
    static constexpr size_t MAX_REASON = 2047;
    static constexpr int32_t FACTORY_STATUS = 70024;

    explicit InstrumentationProtocolError(int32_t code) noexcept : code_(code) { reason_[0] = '\0'; }
    explicit InstrumentationProtocolError(const char* reason, int32_t code = 0) noexcept : code_(code) {
        std::snprintf(reason_, sizeof reason_, "%s", reason == nullptr ? "" : reason);
    }
    InstrumentationProtocolError(int32_t status, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)))
    : status_(status) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(reason_, sizeof reason_, format, args);
        va_end(args);
    }
    InstrumentationProtocolError(const InstrumentationProtocolError& other) noexcept = default;
    InstrumentationProtocolError& operator=(const InstrumentationProtocolError& other) noexcept = default;

    const char* what() const noexcept override { return reason_; }
    int32_t getCode() const { return code_; }
    int32_t getStatus() const { return status_; }

private:
    int32_t code_ = 0;
    int32_t status_ = 0;
    char reason_[MAX_REASON + 1];
};

}  // namespace zagent::base
