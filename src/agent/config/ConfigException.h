// The exception of an invalid configuration: a bad configuration file or a missing directive.
#pragma once

#include <exception>

namespace agent {
namespace config {

class ConfigException : public std::exception {
public:
    static constexpr int MESSAGE_SIZE = 512;  // a longer message is cut to MESSAGE_SIZE - 1 bytes

    // A null message gives the empty text.
    explicit ConfigException(const char* message) noexcept;
    ConfigException(const ConfigException& other) noexcept;
    ConfigException& operator=(const ConfigException& other) noexcept;
    ~ConfigException() override;

    const char* what() const noexcept override { return message_; }

    // The message formatted with the portable runtime's conversions (64-bit: APR_INT64_T_FMT).
    static ConfigException formatted(const char* format, ...) noexcept
        __attribute__((__format__(__printf__, 1, 2)));

private:
    char message_[MESSAGE_SIZE];
};

}  // namespace config
}  // namespace agent
