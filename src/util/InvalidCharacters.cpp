/*
 * Overwrites unwanted bytes in place with '_', after a first scan that avoids asking for the
 * writable buffer when nothing has to change.
 */
#include "util/InvalidCharacters.h"

#include <cctype>
#include <cstring>

namespace util {

void replaceInvalidCharacters(String& text, const char* allowed) {
    int32_t length = text.length();
    bool clean = true;
    for (int32_t i = 0; i < length && clean; ++i) {
        unsigned char c = static_cast<unsigned char>(text.c_str()[i]);
        clean = std::isalnum(c) || (c != 0 && allowed != nullptr && std::strchr(allowed, c) != nullptr);
    }
    if (clean) return;
    char* buffer = text.getBuffer();
    for (int32_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(buffer[i]);
        // Without the test for 0, strchr would match the terminator of allowed and keep a zero
        // byte.
        bool keep = std::isalnum(c) || (c != 0 && allowed != nullptr && std::strchr(allowed, c) != nullptr);
        if (!keep) buffer[i] = '_';
    }
}

}  // namespace util
