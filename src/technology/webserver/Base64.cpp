/*
 * Converts between bytes and Base64 text by packing three bytes into a 24-bit group and cutting it
 * into four 6-bit values, or the reverse. The two encoders share the alphabet and the group layout
 * and differ in the padding and in who owns the output. The decoder ignores trailing padding and
 * derives the number of final bytes from the characters left over.
 */
#include "technology/webserver/Base64.h"

#include <string>

namespace technology::ws {

namespace {

constexpr const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The padding character gives -1 too, so "=" in the middle of a text makes base64Decode fail.
int32_t sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

util::String base64Encode(const util::String& bytes) {
    const auto* in = reinterpret_cast<const uint8_t*>(bytes.c_str());
    const int32_t length = bytes.length();
    std::string out;
    out.reserve(static_cast<size_t>(length / 3 + 1) * 4);
    int32_t i = 0;
    // The bytes of "Man" form 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += ALPHABET[group >> 18];
        out += ALPHABET[(group >> 12) & 63];
        out += ALPHABET[(group >> 6) & 63];
        out += ALPHABET[group & 63];
    }
    const int32_t rest = length - i;
    if (rest > 0) {
        // Missing bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
        const uint32_t group = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0u);
        out += ALPHABET[group >> 18];
        out += ALPHABET[(group >> 12) & 63];
        out += rest == 2 ? ALPHABET[(group >> 6) & 63] : '=';
        out += '=';
    }
    return util::String(out.data(), static_cast<int32_t>(out.size()));
}

// Writes no terminating zero. Four bytes give one full group and two characters, six in all, as
// base64UnpaddedLength(4) says.
int64_t base64EncodeUnpadded(const uint8_t* in, int64_t length, char* out) {
    char* at = out;
    int64_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *at++ = ALPHABET[group >> 18];
        *at++ = ALPHABET[(group >> 12) & 63];
        *at++ = ALPHABET[(group >> 6) & 63];
        *at++ = ALPHABET[group & 63];
    }
    const int64_t rest = length - i;
    if (rest > 0) {
        const uint32_t group = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0u);
        *at++ = ALPHABET[group >> 18];
        *at++ = ALPHABET[(group >> 12) & 63];
        if (rest == 2) *at++ = ALPHABET[(group >> 6) & 63];
    }
    return at - out;
}

util::String base64WithoutPadding(const util::String& text) {
    int32_t end = text.length();
    while (end > 0 && text.c_str()[end - 1] == '=') --end;
    return text.substring(0, end);
}

util::String base64Decode(const util::String& text, bool restorePadding) {
    std::string padded(text.c_str(), static_cast<size_t>(text.length()));
    if (restorePadding) {
        while (padded.size() % 4 != 0) padded += '=';
    }
    size_t end = padded.size();
    while (end > 0 && padded[end - 1] == '=') --end;
    if (end == 0) return util::String();
    std::string out;
    out.reserve(end / 4 * 3 + 2);
    uint32_t group = 0;
    int32_t count = 0;
    for (size_t i = 0; i < end; ++i) {
        const int32_t value = sextet(padded[i]);
        // One bad character discards the bytes decoded so far, so a caller cannot tell a bad text
        // from an empty one.
        if (value < 0) return util::String();
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    // Three characters hold 18 bits, of which the lowest two are filler; two characters hold 12
    // bits with four of filler. "TWE" thus gives the two bytes of "Ma". The filler bits are
    // dropped unchecked.
    if (count == 3) {
        out += static_cast<char>(group >> 10);
        out += static_cast<char>((group >> 2) & 0xFF);
    } else if (count == 2) {
        out += static_cast<char>(group >> 4);
    } else if (count == 1) {
        // A single character carries no whole byte.
        return util::String();
    }
    return util::String(out.data(), static_cast<int32_t>(out.size()));
}

}  // namespace technology::ws
