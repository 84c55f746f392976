// A failure to start the control pipe: a status and a text of at most 2048 characters.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

namespace zagent::proxy {

// Holds the message in a fixed buffer inside the exception object, so constructing and copying it
// need no heap memory for the text. Both text constructors use snprintf-style calls that cut at
// 2048 characters and end the text with a zero.
class PellinControlPipeError : public std::exception {
public:
    static constexpr size_t MAX_TEXT = 2048;

    // The text goes through "%s", so a percent sign in it is printed as it is.
    explicit PellinControlPipeError(const char* text) noexcept { std::snprintf(text_, sizeof(text_), "%s", text); }
    PellinControlPipeError(int32_t status, const char* format, ...) noexcept __attribute__((__format__(__printf__, 3, 4)))
        : status_(status) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text_, sizeof(text_), format, arguments);
        va_end(arguments);
    }
    // The whole buffer is copied, so the copy's what() does not depend on the original.
    PellinControlPipeError(const PellinControlPipeError& other) noexcept : std::exception(other), status_(other.status_) {
        std::memcpy(text_, other.text_, sizeof(text_));
    }
    PellinControlPipeError& operator=(const PellinControlPipeError&) = delete;

    const char* what() const noexcept override { return text_; }
    int32_t getStatus() const noexcept { return status_; }

private:
    int32_t status_ = 0;
    char text_[MAX_TEXT + 1] = {};
};

}  // namespace zagent::proxy
