// The UTF-8 decoder over arbitrary bytes. Every character it accepts must encode back to exactly
// the bytes it consumed (so no overlong form, surrogate or value above 0x10FFFF passes), a
// refused character must leave the cursor in place, and the text check must agree with
// decoding character by character.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/Utf8.h"

using util::decodeUtf8Char;
using util::isValidUtf8;
using util::UTF8_VALID;

namespace {

std::vector<uint8_t> encode(uint32_t c) {
    if (c < 0x80) return {static_cast<uint8_t>(c)};
    if (c < 0x800) return {static_cast<uint8_t>(0xC0 | c >> 6), static_cast<uint8_t>(0x80 | (c & 0x3F))};
    if (c < 0x10000) {
        return {static_cast<uint8_t>(0xE0 | c >> 12), static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F)),
                static_cast<uint8_t>(0x80 | (c & 0x3F))};
    }
    return {static_cast<uint8_t>(0xF0 | c >> 18), static_cast<uint8_t>(0x80 | (c >> 12 & 0x3F)),
            static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F)), static_cast<uint8_t>(0x80 | (c & 0x3F))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    // An exact-size copy, so that a read past the end is reported.
    std::vector<uint8_t> bytes(data, data + size);
    const uint8_t* cursor = bytes.data();
    const uint8_t* end = bytes.data() + bytes.size();
    bool allValid = true;
    while (cursor < end) {
        const uint8_t* start = cursor;
        uint32_t codePoint = 0;
        if (decodeUtf8Char(cursor, end, &codePoint) != UTF8_VALID) {
            if (cursor != start) __builtin_trap();
            allValid = false;
            ++cursor;
            continue;
        }
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) __builtin_trap();
        if (encode(codePoint) != std::vector<uint8_t>(start, cursor)) __builtin_trap();
    }
    if (size > 0 && isValidUtf8(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(size)) != allValid) {
        __builtin_trap();
    }
    return 0;
}
