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
        if (end - p <= static_cast<ptrdiff_t>(i)) return UTF8_TRUNCATED;
        if ((p[i] & 0xC0) != 0x80) return UTF8_INVALID_CONTINUATION;
        value = (value << 6) | (p[i] & 0x3F);
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return UTF8_OUT_OF_RANGE;
    static const uint32_t kShortestFloor[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kShortestFloor[count]) return UTF8_NOT_SHORTEST;
    cursor = p + count;
    if (codePoint) *codePoint = value;
    return UTF8_VALID;
}

bool isValidUtf8(const char* text, uint32_t length) {
    if (!text) return true;
    const uint8_t* cursor = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* end = cursor + (length == 0 ? std::strlen(text) : length);
    while (cursor < end) {
        if (decodeUtf8Char(cursor, end, nullptr) != UTF8_VALID) return false;
    }
    return true;
}

}  // namespace util
