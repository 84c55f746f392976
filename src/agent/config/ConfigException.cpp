/*
 * Keeps the message in a fixed array inside the exception object, so that constructing, copying
 * and formatting need no heap memory and can be noexcept.
 */
#include "agent/config/ConfigException.h"

#include <apr_strings.h>

#include <cstdarg>
#include <cstring>

namespace agent {
namespace config {

ConfigException::ConfigException(const char* message) noexcept {
    // apr_cpystrn ends the text with a zero byte even when it cuts: of 600 characters, 511 are
    // kept.
    apr_cpystrn(message_, message != nullptr ? message : "", sizeof(message_));
}

ConfigException::ConfigException(const ConfigException& other) noexcept : std::exception(other) {
    std::memcpy(message_, other.message_, sizeof(message_));
}

ConfigException& ConfigException::operator=(const ConfigException& other) noexcept {
    if (this != &other) std::memcpy(message_, other.message_, sizeof(message_));
    return *this;
}

ConfigException::~ConfigException() = default;

ConfigException ConfigException::formatted(const char* format, ...) noexcept {
    ConfigException result("");
    // A null format yields the empty message.
    if (format == nullptr) return result;
    va_list args;
    va_start(args, format);
    apr_vsnprintf(result.message_, sizeof(result.message_), format, args);
    va_end(args);
    return result;
}

}  // namespace config
}  // namespace agent
