// The failure of a connection operation: a status number and a text of at most 2047 bytes.
#pragma once

#include <cstdint>
#include <exception>

namespace util {

class ConnectionError : public std::exception {
public:
    static constexpr int32_t MESSAGE_SIZE = 2048;
    // The code of an error built from a message alone: the runtime's general error.
    static constexpr int32_t GENERAL_ERROR = 20014;

    // A null message gives the empty text. Longer texts are cut.
    explicit ConnectionError(const char* message) noexcept;
    ConnectionError(const char* message, int32_t code) noexcept;
    // The text formatted with the C library's conversions, cut to fit.
    ConnectionError(int32_t code, const char* format, ...) noexcept
        __attribute__((__format__(__printf__, 3, 4)));
    ConnectionError(const ConnectionError& other) noexcept;
    ConnectionError& operator=(const ConnectionError& other) noexcept;
    ~ConnectionError() override = default;

    const char* what() const noexcept override { return message_; }
    const char* getMessage() const noexcept { return message_; }
    int32_t getCode() const noexcept { return code_; }

private:
    void setMessage(const char* message) noexcept;

    int32_t code_;
    char message_[MESSAGE_SIZE];
};

}  // namespace util
