// The random generator's shift register: golden bytes for fixed seeds (computed independently
// from the register's definition), equal streams for equal seeds, reseeding of a zero state from
// the clock, and the default seed's formula.
#include "util/RandomGenerator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using util::RandomGenerator;

constexpr uint64_t SEED_MASK = 0x12358D52790992BDull;

std::vector<uint8_t> draw(RandomGenerator& generator, uint32_t n) {
    std::vector<uint8_t> bytes(n);
    generator.nextBytes(bytes.data(), n);
    return bytes;
}

TEST(RandomGeneratorTest, FixedSeedsGiveTheGoldenBytes) {
    struct Row {
        const char* name;
        uint64_t seed;
        std::vector<uint8_t> expected;
    } rows[] = {
        {"one", 1, {0xbc, 0x92, 0x09, 0x79, 0x52, 0x8d, 0x35, 0x52, 0xb6, 0x13, 0x32, 0x83, 0xe7, 0x54, 0x6c, 0x48}},
        {"mixed", 0x0123456789ABCDEFull,
         {0x52, 0x5f, 0xa2, 0xf0, 0x35, 0xc8, 0x16, 0x73, 0x78, 0x8b, 0x2e, 0x49, 0x8c, 0x69, 0xd5, 0x61}},
        {"all ones", ~0ull,
         {0x42, 0x6d, 0xf6, 0x86, 0xad, 0x72, 0xca, 0x8d, 0x1c, 0xb9, 0x98, 0x29, 0x4d, 0xfe, 0xc6, 0x64}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RandomGenerator whole(row.seed);
        EXPECT_EQ(row.expected, draw(whole, 16));

        // The stream does not depend on how it is drawn; the last byte written comes back.
        RandomGenerator pieces(row.seed);
        std::vector<uint8_t> joined;
        for (uint32_t n : {1u, 5u, 10u}) {
            std::vector<uint8_t> part(n);
            EXPECT_EQ(row.expected[joined.size() + n - 1], pieces.nextBytes(part.data(), n));
            joined.insert(joined.end(), part.begin(), part.end());
        }
        EXPECT_EQ(row.expected, joined);

        RandomGenerator reseeded(7);
        reseeded.seed(row.seed);
        EXPECT_EQ(row.expected, draw(reseeded, 16));
    }
    uint8_t untouched = 0x5A;
    RandomGenerator generator(1);
    EXPECT_EQ(0, generator.nextBytes(&untouched, 0));
    EXPECT_EQ(0x5A, untouched);
}

int64_t fixedClock() { return 0x00ABCDEF12345678ll; }

TEST(RandomGeneratorTest, AZeroStateReseedsFromTheClock) {
    // This seed makes the state 0; the first byte then comes from clock XOR the seed mask, the
    // state a generator seeded with the clock's value starts from.
    RandomGenerator zero(SEED_MASK, &fixedClock);
    RandomGenerator fromClock(static_cast<uint64_t>(fixedClock()));
    const std::vector<uint8_t> bytes = draw(zero, 32);
    EXPECT_EQ(draw(fromClock, 32), bytes);
    EXPECT_NE(std::vector<uint8_t>(32, 0), bytes);
}

// Hands out the readings of a table, one per call.
const int64_t* readings = nullptr;
int64_t tableClock() { return *readings++; }

TEST(RandomGeneratorTest, TheDefaultSeedMixesClockAndProcessId) {
    struct Row {
        const char* name;
        int32_t pid;
        int64_t clock[3];
        uint64_t expected;
    } rows[] = {
        // Only the low 24 bits of each reading count.
        {"readings and pid", 0x1234, {0x7F000001, 0x2000002, 0x3000003},
         ((0x000001ull << 40) | (0x000002ull << 16) | 0x000003ull) ^ ((0x1234ull << 32) | 0x1234ull)},
        {"a zero mix gives the pid", 0x10, {0, 0x100000, 0x10}, 0x10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        readings = row.clock;
        EXPECT_EQ(row.expected, RandomGenerator::defaultSeed(&tableClock, row.pid));
        EXPECT_EQ(row.clock + 3, readings) << "three readings";
    }
}

}  // namespace
