// A read on a client channel that failed: a text of at most 2047 characters and a status (0 when
// made from a text alone).
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>

namespace util {

class SocketReadError : public std::exception {
public:
    static constexpr size_t TEXT_SIZE = 2048;

    explicit SocketReadError(const char* text, int32_t status = 0) noexcept : status_(status) {
        std::strncpy(text_, text == nullptr ? "" : text, TEXT_SIZE - 1);
        text_[TEXT_SIZE - 1] = '\0';
    }
    const char* what() const noexcept override { return text_; }
    int32_t getStatus() const noexcept { return status_; }

private:
    char text_[TEXT_SIZE];
    int32_t status_;
};

}  // namespace util
