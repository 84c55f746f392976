/*
 * Parses textual IPv4 and IPv6 addresses, with an optional prefix, into one form of address and
 * mask bytes, and tests whether an address lies in a range. IPv4 is embedded behind the bytes 20
 * 02, as in 6to4, so both families share a single comparison. parse picks the family and calls
 * parseIpv4 or parseIpv6, which take the prefix through prefixOf and build the mask with
 * prefixToMask; contains parses its text the same way.
 */
#include "util/IpRange.h"

#include <cctype>
#include <cstring>

namespace util {

namespace {

constexpr int64_t SCAN_LIMIT = 0x7FFFFFFF;

// The C library's "%d" scan of the text's start (white space, sign, digits), saturated at the
// 32-bit range; false when no digit follows.
bool scanDecimal(const char* text, const char* end, int64_t* value) {
    while (text < end && std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (text < end && (*text == '+' || *text == '-')) negative = *text++ == '-';
    if (text >= end || !std::isdigit(static_cast<unsigned char>(*text))) return false;
    int64_t result = 0;
    for (; text < end && std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        result = result * 10 + (*text - '0');
        // Resetting to one above the limit keeps later digits from overflowing 64 bits while the
        // value stays recognizably too large. Text after the digits is ignored.
        if (result > SCAN_LIMIT) result = SCAN_LIMIT + 1;
    }
    *value = negative ? -result : result;
    return true;
}

int hexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The C library's "%x" scan (white space, sign, an optional "0x", hexadecimal digits), taken as
// the unsigned value it stores; saturated above 32 bits. False when no digit follows.
bool scanHex(const char* text, const char* end, uint64_t* value) {
    while (text < end && std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (text < end && (*text == '+' || *text == '-')) negative = *text++ == '-';
    // Skipped only when a hexadecimal digit follows; a bare "0x" is read as 0, with the scan
    // stopping at the 'x'.
    if (end - text >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && hexNibble(text[2]) >= 0) text += 2;
    if (text >= end || hexNibble(*text) < 0) return false;
    uint64_t result = 0;
    for (; text < end && hexNibble(*text) >= 0; ++text) {
        result = result * 16 + static_cast<uint64_t>(hexNibble(*text));
        // Saturates above 32 bits, so a group of any length ends up beyond the 0xFFFF that
        // parseIpv6 accepts and cannot wrap back into range.
        if (result > 0xFFFFFFFFull) result = 0x100000000ull;
    }
    // A negated value wraps to a large unsigned one.
    *value = negative && result != 0 ? 0xFFFFFFFFull : result;
    return true;
}

// The prefix after a "/" that follows the first character; -1 when there is none.
int64_t prefixOf(const char* text, const char* end, const char** cut) {
    *cut = end;
    const char* slash = static_cast<const char*>(std::memchr(text, '/', end - text));
    if (slash == nullptr || slash == text) return -1;
    *cut = slash;
    int64_t n = -1;
    // *cut already points at the slash here, so a suffix without a usable number is still cut off
    // the address, and the callers treat -1 as no prefix.
    if (!scanDecimal(slash + 1, end, &n) || n < 0) return -1;
    return n;
}

void setMask(int64_t bits, uint8_t* mask) {
    // Clamped while still 64 bits wide, since a saturated prefix would not fit the int that
    // prefixToMask takes.
    IpRange::prefixToMask(static_cast<int>(bits > IpRange::MAX_PREFIX ? IpRange::MAX_PREFIX : bits), mask);
}

bool parseIpv4(const char* text, const char* end, uint8_t* address, uint8_t* mask) {
    const char* cut;
    const int64_t prefix = prefixOf(text, end, &cut);
    address[0] = 0x20;
    address[1] = 0x02;
    int pieces = 0;
    const char* p = text;
    while (p < end) {
        if (*p == '.') {
            ++p;
            continue;
        }
        const char* pieceEnd = p;
        while (pieceEnd < end && *pieceEnd != '.') ++pieceEnd;
        int64_t value = 0;
        // The count is checked first, as it bounds the write into address below. The last piece
        // may still carry "/24"; scanDecimal stops at the slash.
        if (pieces >= 4 || !scanDecimal(p, pieceEnd, &value) || value < 0 || value > 255) return false;
        address[2 + pieces++] = static_cast<uint8_t>(value);
        p = pieceEnd;
    }
    if (pieces != 4) return false;
    std::memset(address + 6, 0, IpRange::SIZE - 6);
    std::memset(mask, 0xFF, IpRange::SIZE);
    // Any 127.x.x.x address becomes ::1 with a full mask, whatever its prefix, so IPv4 and IPv6
    // loopback compare as equal.
    if (address[2] == 127) {
        std::memset(address, 0, IpRange::SIZE);
        address[IpRange::SIZE - 1] = 1;
    } else if (prefix >= 0) {
        setMask(prefix + 16, mask);
    }
    return true;
}

bool parseIpv6(const char* text, const char* end, uint8_t* address, uint8_t* mask) {
    const char* cut;
    const int64_t prefix = prefixOf(text, end, &cut);
    end = cut;
    // Groups before "::" collect in head, those after it in tail. For "2001:db8::1" head holds 20
    // 01 0d b8 and tail 00 01; tail is copied to the end of the address and zeros fill the middle.
    uint8_t head[IpRange::SIZE];
    uint8_t tail[IpRange::SIZE];
    int headBytes = 0;
    int tailBytes = 0;
    bool compressed = false;
    const char* p = text;
    while (p < end) {
        const char* pieceEnd = p;
        if (*p == ':') {
            while (pieceEnd < end && *pieceEnd == ':') ++pieceEnd;
            const int64_t run = pieceEnd - p;
            if (run > 2) return false;
            if (run == 2) {
                // "::" stands for at least one group.
                if (compressed || headBytes >= IpRange::SIZE) return false;
                compressed = true;
            }
            p = pieceEnd;
            continue;
        }
        while (pieceEnd < end && *pieceEnd != ':') ++pieceEnd;
        const int filled = headBytes + tailBytes;
        // After "::" one group must stay free for it to stand for, so at most 14 bytes may be
        // given in total; without it all 16 are needed.
        if (filled >= (compressed ? IpRange::SIZE - 2 : IpRange::SIZE)) return false;
        uint64_t value = 0;
        if (!scanHex(p, pieceEnd, &value) || value > 0xFFFF) return false;
        uint8_t* target = compressed ? tail + tailBytes : head + headBytes;
        target[0] = static_cast<uint8_t>(value >> 8);
        target[1] = static_cast<uint8_t>(value);
        (compressed ? tailBytes : headBytes) += 2;
        p = pieceEnd;
    }
    if (!compressed && headBytes != IpRange::SIZE) return false;
    if (compressed && headBytes + tailBytes == 0) return false;
    std::memset(address, 0, IpRange::SIZE);
    std::memcpy(address, head, headBytes);
    std::memcpy(address + IpRange::SIZE - tailBytes, tail, tailBytes);
    if (prefix >= 0) {
        setMask(prefix, mask);
    } else {
        std::memset(mask, 0xFF, IpRange::SIZE);
    }
    return true;
}

}  // namespace

// An all-zero mask compares no bits, so a default range contains every text that parses.
IpRange::IpRange() {
    std::memset(address_, 0, SIZE);
    std::memset(mask_, 0, SIZE);
}

IpRange::IpRange(const uint8_t* address, const uint8_t* mask) {
    std::memcpy(address_, address, SIZE);
    std::memcpy(mask_, mask, SIZE);
}

String IpRange::toString() const {
    int bits = 0;
    for (uint8_t byte : mask_) bits += __builtin_popcount(byte);
    String text;
    text.format("%x:%x:%x:%x:%x:%x:%x:%x/%d", (address_[0] << 8) | address_[1], (address_[2] << 8) | address_[3],
                (address_[4] << 8) | address_[5], (address_[6] << 8) | address_[7], (address_[8] << 8) | address_[9],
                (address_[10] << 8) | address_[11], (address_[12] << 8) | address_[13],
                (address_[14] << 8) | address_[15], bits);
    return text;
}

void IpRange::prefixToMask(int bits, uint8_t* mask) {
    if (bits < 0) bits = 0;
    if (bits > MAX_PREFIX) bits = MAX_PREFIX;
    std::memset(mask, 0, SIZE);
    std::memset(mask, 0xFF, bits / 8);
    // For 20 bits two full bytes are set and the third becomes F0. A multiple of 8 has no partial
    // byte to write.
    if (bits % 8 != 0) mask[bits / 8] = static_cast<uint8_t>(0xFF << (8 - bits % 8));
}

bool IpRange::parse(const char* text, uint8_t* address, uint8_t* mask) {
    if (text == nullptr) return false;
    const char* end = text + std::strlen(text);
    // Parsed into local arrays, so the caller's address and mask stay unchanged when the text is
    // refused.
    uint8_t parsedAddress[SIZE];
    uint8_t parsedMask[SIZE];
    bool valid;
    if (std::memchr(text, ':', end - text) == nullptr) {
        const char* dot = static_cast<const char*>(std::memchr(text, '.', end - text));
        valid = dot != nullptr && dot != text && parseIpv4(text, end, parsedAddress, parsedMask);
    } else if (*text == '[') {
        // The closing bracket must be the last character, so a prefix belongs inside:
        // "[fe80::/10]".
        valid = end - text >= 2 && end[-1] == ']' && parseIpv6(text + 1, end - 1, parsedAddress, parsedMask);
    } else {
        valid = parseIpv6(text, end, parsedAddress, parsedMask);
    }
    if (!valid) return false;
    std::memcpy(address, parsedAddress, SIZE);
    std::memcpy(mask, parsedMask, SIZE);
    return true;
}

bool IpRange::contains(const IpRange& range, const char* text) {
    uint8_t address[SIZE];
    uint8_t mask[SIZE];
    if (!parse(text, address, mask)) return false;
    for (int i = 0; i < SIZE; ++i) {
        if ((range.mask_[i] & address[i]) != (range.mask_[i] & range.address_[i])) return false;
    }
    return true;
}

}  // namespace util
