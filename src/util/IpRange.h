// One entry of an address filter: a network address and its netmask, both as 16-byte IPv6
// values in network byte order. IPv4 texts are mapped into the IPv6 space, a.b.c.d to the 6to4
// address 2002:aabb:ccdd:: and every address of 127.0.0.0/8 to the loopback ::1, so that one
// comparison serves both families.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

class IpRange {
public:
    static constexpr int SIZE = 16;
    static constexpr int MAX_PREFIX = 8 * SIZE;

    // Address and mask all zero.
    IpRange();
    // Copies SIZE bytes of each.
    IpRange(const uint8_t* address, const uint8_t* mask);

    const uint8_t* getAddress() const { return address_; }
    const uint8_t* getMask() const { return mask_; }

    // The eight 16-bit groups in lower-case hexadecimal ("%x", no "::" shortening), joined by
    // ":", then "/" and the number of one bits in the mask.
    String toString() const;

    // True when text is an IPv4 address (a.b.c.d) or an IPv6 address (hexadecimal groups, at
    // most one "::", optionally in brackets), each with an optional "/" and prefix length. The
    // mask is all ones without a prefix (or with a negative one), otherwise the prefix's leading
    // one bits (16 more for IPv4); IPv4 loopback keeps a full mask. Lengths beyond 128 bits
    // count as 128. address and mask (SIZE bytes each) are written only on success; a null
    // text gives false.
    static bool parse(const char* text, uint8_t* address, uint8_t* mask);
    // True when text parses and its address lies in range's network (text's own prefix is not
    // used).
    static bool contains(const IpRange& range, const char* text);
    // SIZE bytes: the first bits one bits set, the rest zero (bits taken within 0..128).
    static void prefixToMask(int bits, uint8_t* mask);

private:
    uint8_t address_[SIZE];
    uint8_t mask_[SIZE];
};

}  // namespace util
