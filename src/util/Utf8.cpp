/*
 * Checks UTF-8 and converts it to and from UTF-16, one code point at a time. Validation and the
 * conversion to UTF-16 both step through the bytes with the same strict decoder, which moves the
 * cursor only on success, so each caller decides what a failure means: the validator stops, the
 * converter substitutes and goes on. The opposite direction joins surrogate pairs first and then
 * encodes the resulting code point.
 */
#include "util/Utf8.h"

#include <cstddef>
#include <cstring>

namespace util {

Utf8Result decodeUtf8Char(const uint8_t*& cursor, const uint8_t* end, uint32_t* codePoint) {
    const uint8_t* p = cursor;
    if (p >= end) return UTF8_TRUNCATED;
    const uint8_t lead = p[0];
    const uint32_t count = utf8SequenceLength(lead);
    if (count == 0) return UTF8_INVALID_LEAD;
    // The bits of the lead byte that belong to the value, by sequence length.
    static const uint8_t kLeadBits[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t value = lead & kLeadBits[count];
    for (uint32_t i = 1; i < count; ++i) {
        // The bound is tested before each further byte is read, so a bad byte that comes before
        // the end of the data is reported as such and not as truncation.
        if (end - p <= static_cast<ptrdiff_t>(i)) return UTF8_TRUNCATED;
        if ((p[i] & 0xC0) != 0x80) return UTF8_INVALID_CONTINUATION;
        value = (value << 6) | (p[i] & 0x3F);
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return UTF8_OUT_OF_RANGE;
    static const uint32_t kShortestFloor[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The bytes C0 80 decode to 0, which fits in one byte; two-byte forms start at 0x80, so this
    // is refused.
    if (value < kShortestFloor[count]) return UTF8_NOT_SHORTEST;
    cursor = p + count;
    if (codePoint) *codePoint = value;
    return UTF8_VALID;
}

bool isValidUtf8(const char* text, uint32_t length) {
    if (!text) return true;
    const uint8_t* cursor = reinterpret_cast<const uint8_t*>(text);
    // With an explicit length a 0 byte inside the text is an ordinary valid character and does not
    // end the check.
    const uint8_t* end = cursor + (length == 0 ? std::strlen(text) : length);
    while (cursor < end) {
        if (decodeUtf8Char(cursor, end, nullptr) != UTF8_VALID) return false;
    }
    return true;
}

// The caller provides room for the longest form, as nothing here knows the size of out. For
// example 0x20AC takes the three-byte branch and gives E2 82 AC.
uint32_t encodeUtf8(uint32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

namespace {

void appendCodePoint(std::string& out, uint32_t c) {
    char bytes[4];
    out.append(bytes, encodeUtf8(c, bytes));
}

}  // namespace

std::string utf16ToUtf8(const char16_t* text, int32_t length) {
    std::string out;
    if (text == nullptr) return out;
    constexpr uint32_t REPLACEMENT = 0xFFFD;
    for (int32_t i = 0; length < 0 || i < length; ++i) {
        const uint32_t unit = text[i];
        if (unit == 0) break;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const bool more = length < 0 || i + 1 < length;
            // At the end of a counted text the next unit is taken as 0, which is no low surrogate,
            // so nothing past length is read.
            const uint32_t next = more ? text[i + 1] : 0;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // The units D83D DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra increment
                // skips the low half; after an unpaired high half the next unit is examined on its
                // own.
                appendCodePoint(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
            appendCodePoint(out, REPLACEMENT);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            appendCodePoint(out, REPLACEMENT);
        } else {
            appendCodePoint(out, unit);
        }
    }
    return out;
}

std::u16string utf8ToUtf16(const char* text, size_t maxUnits) {
    std::u16string out;
    if (text == nullptr) return out;
    const auto* cursor = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* end = cursor;
    while (*end != 0) ++end;
    while (cursor < end) {
        uint32_t c = 0;
        if (decodeUtf8Char(cursor, end, &c) != UTF8_VALID) {
            c = 0xFFFD;
            // The decoder left the cursor in place, so without this step the loop would never end.
            // Only one byte is skipped: a text cut after E2 82 gives two replacement characters.
            ++cursor;
        }
        const size_t units = c >= 0x10000 ? 2 : 1;
        // Stops at the first character that does not fit, so a surrogate pair is never split and
        // no later, shorter character is put in its place.
        if (out.size() + units > maxUnits) break;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

}  // namespace util
