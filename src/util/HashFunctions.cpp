/*
 * Hashes integer and text keys for the runtime's hash tables. Each function rejects an unusable
 * key or length with 0 before it reads a byte, then reduces the key to 32 bits.
 */
#include "util/HashFunctions.h"

#include <apr_hash.h>

#include <cstdint>
#include <cstring>

namespace util {

namespace {

// Little-endian number of n <= 8 bytes, independent of the host's byte order.
uint64_t littleEndian(const unsigned char* bytes, size_t n) {
    uint64_t value = 0;
    // Goes from the last byte to the first, so the first ends up lowest: bytes 01 02 give 0x0201.
    for (size_t i = n; i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}

bool keyTooShort(const apr_ssize_t* klen, apr_ssize_t needed) {
    return klen != nullptr && *klen != APR_HASH_KEY_STRING && *klen < needed;
}

}  // namespace

unsigned int intHashFunc(const char* key, apr_ssize_t* klen) {
    if (key == nullptr || keyTooShort(klen, sizeof(uint32_t))) return 0;
    uint32_t value;
    // Copied rather than read through a cast pointer, as key may not be aligned for the integer.
    std::memcpy(&value, key, sizeof(value));
    return value;
}

unsigned int longHashFunc(const char* key, apr_ssize_t* klen) {
    if (key == nullptr || keyTooShort(klen, sizeof(uint64_t))) return 0;
    uint64_t value;
    std::memcpy(&value, key, sizeof(value));
    // For example 0x0000000100000002 gives 1 ^ 2 = 3.
    return static_cast<uint32_t>(value >> 32) ^ static_cast<uint32_t>(value);
}

unsigned int stringHash(const char* key, apr_ssize_t* klen) {
    if (key == nullptr) return 0;
    size_t length;
    if (klen == nullptr || *klen == APR_HASH_KEY_STRING) {
        length = std::strlen(key);
        // The runtime's table goes on to compare and store the key with the length written here.
        if (klen != nullptr) *klen = static_cast<apr_ssize_t>(length);
    } else if (*klen < 0) {
        return 0;
    } else {
        length = static_cast<size_t>(*klen);
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(key);
    uint64_t acc = 0;
    size_t words = length / 8;
    for (size_t i = 0; i < words; ++i) acc = (acc + littleEndian(bytes + i * 8, 8)) * 31;
    size_t rest = length % 8;
    // The check keeps the shift below 64, which would be undefined for rest 0. For "abc" rest is
    // 3, and 0x636261 is shifted by 40 into the top three bytes.
    if (rest > 0) acc += littleEndian(bytes + words * 8, rest) << (64 - 8 * rest);
    return static_cast<uint32_t>(acc >> 32) ^ static_cast<uint32_t>(acc);
}

}  // namespace util
