// The IP-range parser over arbitrary text. A refused text leaves both outputs alone; an accepted
// one yields a prefix mask, contains its own address, and its printed form (all eight groups
// with the prefix length) parses back to the same address and mask.
#include <cstdint>
#include <cstring>
#include <string>

#include "util/IpRange.h"
#include "util/String.h"

using util::IpRange;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    uint8_t address[IpRange::SIZE + 1];
    uint8_t mask[IpRange::SIZE + 1];
    std::memset(address, 0x5A, sizeof(address));
    std::memset(mask, 0x5A, sizeof(mask));
    const bool parsed = IpRange::parse(text.c_str(), address, mask);
    if (address[IpRange::SIZE] != 0x5A || mask[IpRange::SIZE] != 0x5A) __builtin_trap();
    if (!parsed) {
        for (int i = 0; i < IpRange::SIZE; ++i) {
            if (address[i] != 0x5A || mask[i] != 0x5A) __builtin_trap();
        }
        if (IpRange::contains(IpRange(), text.c_str())) __builtin_trap();
        return 0;
    }
    int bits = 0;
    for (int i = 0; i < IpRange::SIZE; ++i) bits += __builtin_popcount(mask[i]);
    uint8_t expectedMask[IpRange::SIZE];
    IpRange::prefixToMask(bits, expectedMask);
    if (std::memcmp(mask, expectedMask, IpRange::SIZE) != 0) __builtin_trap();

    const IpRange range(address, mask);
    if (!IpRange::contains(range, text.c_str())) __builtin_trap();
    const util::String printed = range.toString();
    uint8_t again[IpRange::SIZE];
    uint8_t againMask[IpRange::SIZE];
    if (!IpRange::parse(printed.c_str(), again, againMask)) __builtin_trap();
    if (std::memcmp(again, address, IpRange::SIZE) != 0 || std::memcmp(againMask, mask, IpRange::SIZE) != 0) {
        __builtin_trap();
    }
    return 0;
}
