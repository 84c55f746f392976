/*
 * Keeps the status code and the text inside the exception object, the text in a fixed array, so
 * that it needs no heap block of its own. Plain texts pass through setMessage, formatted ones go
 * straight to vsnprintf; both ways cut the text to the array and leave it terminated.
 */
#include "util/ConnectionError.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace util {

ConnectionError::ConnectionError(const char* message) noexcept : code_(GENERAL_ERROR) {
    setMessage(message);
}

ConnectionError::ConnectionError(const char* message, int32_t code) noexcept : code_(code) {
    setMessage(message);
}

ConnectionError::ConnectionError(int32_t code, const char* format, ...) noexcept : code_(code) {
    message_[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        vsnprintf(message_, sizeof(message_), format, args);
        va_end(args);
    }
    message_[MESSAGE_SIZE - 1] = '\0';
}

ConnectionError::ConnectionError(const ConnectionError& other) noexcept
    : std::exception(other), code_(other.code_) {
    memcpy(message_, other.message_, sizeof(message_));
    message_[MESSAGE_SIZE - 1] = '\0';
}

ConnectionError& ConnectionError::operator=(const ConnectionError& other) noexcept {
    // memcpy must not be given overlapping ranges, so assignment to itself is skipped.
    if (this != &other) {
        code_ = other.code_;
        memcpy(message_, other.message_, sizeof(message_));
        message_[MESSAGE_SIZE - 1] = '\0';
    }
    return *this;
}

void ConnectionError::setMessage(const char* message) noexcept {
    if (message == nullptr) {
        message_[0] = '\0';
        return;
    }
    // One byte is kept for the terminator: a text of 3000 bytes gives n = 2047.
    size_t n = strnlen(message, MESSAGE_SIZE - 1);
    memcpy(message_, message, n);
    message_[n] = '\0';
    message_[MESSAGE_SIZE - 1] = '\0';
}

}  // namespace util
