/*
 * Makes bytes readable for a log. textForLog passes the whole text to quoteForLog at the first
 * byte outside 32 to 126, so a text comes out either untouched or quoted throughout.
 */
#include "technology/webserver/foundation/QuoteForLog.h"

#include <cctype>

namespace technology::ws {

util::String quoteForLog(const uint8_t* bytes, int64_t length) {
    static const char digits[] = "0123456789abcdef";
    util::String text("\"");
    bool afterEscape = false;
    for (int64_t i = 0; i < length; ++i) {
        uint8_t byte = bytes[i];
        if (byte < 32 || byte >= 127) {
            text.append("\\x");
            text.append(digits[byte >> 4]);
            text.append(digits[byte & 0xf]);
            afterEscape = true;
            continue;
        }
        // Byte 1 followed by "a" gives "\x01""a"; without the break the "a" would read as a
        // further digit of the escape.
        if (afterEscape && std::isxdigit(byte)) text.append("\"\"");
        if (byte == '"' || byte == '\'' || byte == '\\') text.append('\\');
        text.append(static_cast<char>(byte));
        afterEscape = false;
    }
    text.append('"');
    return text;
}

util::String textForLog(const util::String& text) {
    for (int32_t i = 0; i < text.length(); ++i) {
        const auto byte = static_cast<uint8_t>(text.c_str()[i]);
        if (byte < 32 || byte > 126) return quoteForLog(reinterpret_cast<const uint8_t*>(text.c_str()), text.length());
    }
    return text;
}

}  // namespace technology::ws
