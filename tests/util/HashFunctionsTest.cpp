/*
 * Pins the exact results of the integer and string hash functions, including short keys, null keys
 * and keys with zero bytes. The functions follow the APR hash signature, where the length is
 * passed by pointer and may be filled in by the function. The last test plugs the string hash into
 * a real APR table to show that both fit together.
 */
#include "util/HashFunctions.h"

#include <apr_hash.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(HashFunctionsTest, IntegerKeysHashTheirValue) {
    uint32_t key32 = 0x12345678u;
    apr_ssize_t len32 = sizeof(key32);
    EXPECT_EQ(0x12345678u, util::intHashFunc(reinterpret_cast<const char*>(&key32), &len32));

    uint64_t key64 = 0x0000000500000003ull;
    apr_ssize_t len64 = sizeof(key64);
    // The high and low halves are XORed: 5 ^ 3 = 6. The next key has a zero low half, so its high
    // half comes out unchanged.
    EXPECT_EQ(5u ^ 3u, util::longHashFunc(reinterpret_cast<const char*>(&key64), &len64));
    key64 = 0xFFFFFFFF00000000ull;
    EXPECT_EQ(0xFFFFFFFFu, util::longHashFunc(reinterpret_cast<const char*>(&key64), &len64));

    // Keys shorter than their type are not read past their end.
    apr_ssize_t shortLength = 2;
    EXPECT_EQ(0u, util::intHashFunc(reinterpret_cast<const char*>(&key32), &shortLength));
    // len32 is 4, half of what a 64-bit key needs, so the result is 0.
    EXPECT_EQ(0u, util::longHashFunc(reinterpret_cast<const char*>(&key64), &len32));
    EXPECT_EQ(0u, util::intHashFunc(nullptr, &len32));
}

struct StringHashCase {
    const char* name;
    const char* text;
    // "abcdefgh" is the word 0x6867666564636261; times 31, cut to 64 bits, it is
    // 0xa48566472808e9bf, and the halves XOR to 0x8c8d8ff8. A further "i" (0x69) is added to the
    // top byte: 0xa4 + 0x69 wraps to 0x0d, and 0x0d ^ 0x28 gives the 0x25 of the next case.
    unsigned int expected;
};

// Expected values worked out independently from the definition (little-endian words, * 31,
// tail shifted to the top, high XOR low).
const StringHashCase kStringHashCases[] = {
    {"empty", "", 0x0u},
    {"one byte tail only", "a", 0x61000000u},
    {"three byte tail", "abc", 0x63626100u},
    {"one whole word", "abcdefgh", 0x8c8d8ff8u},
    {"word and tail", "abcdefghi", 0x258d8ff8u},
    {"two words", "0123456789abcdef", 0xb1f47205u},
};

TEST(HashFunctionsTest, StringHashValues) {
    for (const StringHashCase& c : kStringHashCases) {
        // Asks the function to measure the text. It writes the length back through the pointer, so
        // the variable is set afresh for each case.
        apr_ssize_t klen = APR_HASH_KEY_STRING;
        EXPECT_EQ(c.expected, util::stringHash(c.text, &klen)) << c.name;
        EXPECT_EQ(static_cast<apr_ssize_t>(std::strlen(c.text)), klen) << c.name << ": length found";
        apr_ssize_t given = static_cast<apr_ssize_t>(std::strlen(c.text));
        EXPECT_EQ(c.expected, util::stringHash(c.text, &given)) << c.name << ": explicit length";
    }
}

TEST(HashFunctionsTest, StringHashHonoursGivenLengthAndNull) {
    apr_ssize_t three = 3;
    // Only "abc" is hashed, hence the same value as for that text alone.
    EXPECT_EQ(0x63626100u, util::stringHash("abcdef", &three));
    // Bytes after a zero inside the given length count.
    const char withZero[] = {'a', 0, 'b'};
    apr_ssize_t withZeroLength = sizeof(withZero);
    EXPECT_EQ(0x62006100u, util::stringHash(withZero, &withZeroLength));
    apr_ssize_t klen = APR_HASH_KEY_STRING;
    EXPECT_EQ(0u, util::stringHash(nullptr, &klen));
    // Without a length pointer the text is measured up to its zero, and nothing is written back.
    EXPECT_EQ(0x63626100u, util::stringHash("abc", nullptr));
}

// "alpha" is hashed as a tail only and "alphabet" as one whole word, so the table gets keys of
// both kinds, one a prefix of the other.
TEST(HashFunctionsTest, WorksAsPortableRuntimeHashFunction) {
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    apr_hash_t* table = apr_hash_make_custom(pool, util::stringHash);
    apr_hash_set(table, "alpha", APR_HASH_KEY_STRING, "1");
    apr_hash_set(table, "alphabet", APR_HASH_KEY_STRING, "2");
    EXPECT_STREQ("1", static_cast<const char*>(apr_hash_get(table, "alpha", APR_HASH_KEY_STRING)));
    EXPECT_STREQ("2", static_cast<const char*>(apr_hash_get(table, "alphabet", APR_HASH_KEY_STRING)));
    EXPECT_EQ(nullptr, apr_hash_get(table, "alph", APR_HASH_KEY_STRING));
    apr_pool_destroy(pool);
}

}  // namespace
