// UTF-8 validation of texts received or about to be sent. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>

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

// The length of the sequence that lead starts, from its high bits alone: 1 for 0xxxxxxx, 2 for
// 110xxxxx, 3 for 1110xxxx, 4 for 11110xxx; 0 for a byte that starts none (10xxxxxx, 11111xxx).
inline uint32_t utf8SequenceLength(uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC0) return 0;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return lead < 0xF8 ? 4 : 0;
}

// Decodes the character at cursor, reading no byte at or beyond end. On UTF8_VALID the cursor
// moves past the character and codePoint (when not null) receives its value; on any failure
// the cursor stays at the start of the character. A cursor at end gives UTF8_TRUNCATED.
Utf8Result decodeUtf8Char(const uint8_t*& cursor, const uint8_t* end, uint32_t* codePoint);

// True when every character of the text decodes. A length of 0 means up to the terminating 0
// byte; a null text is valid.
bool isValidUtf8(const char* text, uint32_t length);

// The UTF-8 form of code point c (at most 4 bytes) into out; answers its length. c is not
// checked: a surrogate or a value above 0x10FFFF is encoded as it stands.
uint32_t encodeUtf8(uint32_t c, char* out);

// length UTF-16 code units of text as UTF-8, stopping early at a 0 unit; a negative length means
// up to the terminating 0 unit. An unpaired surrogate becomes U+FFFD. A null text gives "".
std::string utf16ToUtf8(const char16_t* text, int32_t length);

// text as UTF-16, at most maxUnits code units (a character that does not fit whole is left out);
// an invalid byte becomes U+FFFD. A null text gives an empty string.
std::u16string utf8ToUtf16(const char* text, size_t maxUnits);

}  // namespace util
