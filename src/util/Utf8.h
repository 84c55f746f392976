// UTF-8 validation of texts received or about to be sent. Pure functions, any thread.
#pragma once

#include <cstdint>

namespace util {

// Results of decodeUtf8Char.
enum Utf8Result {
    UTF8_VALID = 0,
    UTF8_TRUNCATED = 1,             // the data ended inside a sequence
    UTF8_INVALID_LEAD = 2,          // a byte that cannot start a character
    UTF8_INVALID_CONTINUATION = 3,  // a further byte that is not 10xxxxxx
    UTF8_NOT_SHORTEST = 4,          // an overlong form
    UTF8_OUT_OF_RANGE = 5           // above 0x10FFFF or a surrogate (0xD800 to 0xDFFF)
};

// Decodes the character at cursor, reading no byte at or beyond end. On UTF8_VALID the cursor
// moves past the character and codePoint (when not null) receives its value; on any failure
// the cursor stays at the start of the character. A cursor at end gives UTF8_TRUNCATED.
Utf8Result decodeUtf8Char(const uint8_t*& cursor, const uint8_t* end, uint32_t* codePoint);

// True when every character of the text decodes. A length of 0 means up to the terminating 0
// byte; a null text is valid.
bool isValidUtf8(const char* text, uint32_t length);

}  // namespace util
