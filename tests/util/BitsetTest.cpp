/*
 * Checks the bit set through its observable state: count, text form, single bits and the raw
 * storage bytes. Each test builds its own sets, so the tests share no state and may run in any
 * order. The raw comparisons go through a helper that copies the complete storage, which also
 * exposes bytes that an operation should have left alone. Two outcomes for bad positions are kept
 * apart: queries answer false or 0, while changes throw an exception.
 */
#include "util/Bitset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Exceptions.h"
#include "util/String.h"

namespace {

using util::Bitset;

std::vector<uint8_t> bytesOf(const Bitset& set) {
    return std::vector<uint8_t>(set.data(), set.data() + set.getByteCount());
}

TEST(BitsetTest, OutOfRangeBitsThrowWithBitAndSize) {
    const struct {
        const char* name;
        int32_t size;
        int32_t bit;
        bool set;
        const char* message;
    } cases[] = {
        {"SetAtSize", 120, 120, true, "Bitset::set(): Tried to set bit No: 120 in a Bitset of size 120"},
        {"SetNegative", 120, -1, true, "Bitset::set(): Tried to set bit No: -1 in a Bitset of size 120"},
        {"UnsetAtSize", 16384, 16384, false,
         "Bitset::unset(): Tried to unset bit No: 16384 in a Bitset of size 16384"},
        {"UnsetFarBeyond", 8, 2147483647, false,
         "Bitset::unset(): Tried to unset bit No: 2147483647 in a Bitset of size 8"},
        {"EmptySet", 0, 0, true, "Bitset::set(): Tried to set bit No: 0 in a Bitset of size 0"},
        {"NegativeSizeIsEmpty", -16, 0, true, "Bitset::set(): Tried to set bit No: 0 in a Bitset of size 0"},
    };
    for (const auto& c : cases) {
        // A size of -16 behaves like 0, and the expected message reports the size as 0 rather than
        // -16.
        Bitset set(c.size);
        try {
            if (c.set) {
                set.set(c.bit);
            } else {
                set.unset(c.bit);
            }
            // ADD_FAILURE does not leave the loop, so the remaining rows still run.
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const util::OutOfRangeException& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        // A refused call must not have touched a bit before it threw.
        EXPECT_EQ(set.count(), 0) << c.name;
    }
}

TEST(BitsetTest, BitsLiveInTheirBytesFromBitZero) {
    Bitset set(120);
    set.set(0);
    set.set(9);
    set.set(15);
    set.set(119);
    EXPECT_EQ(set.getByteCount(), 15);
    EXPECT_EQ(set.getByte(0), 0x01);
    // Bits 9 and 15 are bits 1 and 7 of byte 1, so 0x02 + 0x80 = 0x82. Bit 119 is 14 * 8 + 7, the
    // top bit of the last byte.
    EXPECT_EQ(set.getByte(1), 0x82);
    EXPECT_EQ(set.getByte(14), 0x80);
    EXPECT_TRUE(set.isSet(9));
    EXPECT_FALSE(set.isSet(8));
    // Out of range is a plain "not set" here, whereas set() and unset() throw for the same
    // positions.
    EXPECT_FALSE(set.isSet(-1));
    EXPECT_FALSE(set.isSet(120));
    set.unset(9);
    EXPECT_EQ(set.getByte(1), 0x80);
    EXPECT_EQ(set.count(), 3);
    set.clearAll();
    EXPECT_EQ(set.count(), 0);
}

TEST(BitsetTest, TextAndCount) {
    Bitset empty(64);
    EXPECT_STREQ(empty.toString().c_str(), "{}");
    Bitset some(64);
    some.set(1);
    some.set(5);
    some.set(63);
    EXPECT_STREQ(some.toString().c_str(), "{ 1 5 63}");
    Bitset full(16384);
    // Both ends belong to the range: 0 to 16383 makes 16384 bits.
    full.setRange(0, 16383, true);
    EXPECT_EQ(full.count(), 16384);
    Bitset odd(24);  // an odd number of bytes: the last one is counted too
    odd.setRange(16, 23, true);
    EXPECT_EQ(odd.count(), 8);
}

TEST(BitsetTest, SetRangeChangesEachBitUntilOneIsOutOfRange) {
    Bitset set(16);
    set.setRange(3, 5, true);
    // Bits 3, 4 and 5 are 0x08 + 0x10 + 0x20 = 0x38; clearing bit 4 leaves 0x28.
    EXPECT_EQ(bytesOf(set), (std::vector<uint8_t>{0x38, 0x00}));
    set.setRange(4, 4, false);
    EXPECT_EQ(bytesOf(set), (std::vector<uint8_t>{0x28, 0x00}));
    set.setRange(9, 8, true);  // empty range
    EXPECT_EQ(set.count(), 2);
    // Bits 14 and 15 are set before bit 16 throws, and they stay set: 0x40 + 0x80 = 0xc0. There is
    // no roll-back.
    EXPECT_THROW(set.setRange(14, 20, true), util::OutOfRangeException);
    EXPECT_EQ(bytesOf(set), (std::vector<uint8_t>{0x28, 0xc0}));
}

TEST(BitsetTest, ConstructionCopiesWholeBytes) {
    const uint8_t raw[] = {0x81, 0x7e, 0xff};
    // 16 bits take two bytes, so the third raw byte is not part of the set.
    Bitset fromRaw(16, raw);
    EXPECT_EQ(bytesOf(fromRaw), (std::vector<uint8_t>{0x81, 0x7e}));
    Bitset copy(fromRaw);
    EXPECT_TRUE(copy.equals(fromRaw));
    copy.unset(0);
    EXPECT_FALSE(copy.equals(fromRaw));
    EXPECT_TRUE(fromRaw.isSet(0));
    // Both sets hold no bits, yet the different sizes make them unequal.
    EXPECT_FALSE(Bitset(16).equals(Bitset(24)));
    EXPECT_TRUE(Bitset(0).equals(Bitset(0)));
    // A null source yields a set with no bits.
    EXPECT_EQ(Bitset(16, nullptr).count(), 0);
    EXPECT_EQ(Bitset(0).data(), nullptr);
}

TEST(BitsetTest, BytesOutsideTheStorage) {
    Bitset set(16);
    EXPECT_EQ(set.getByte(2), 0);
    EXPECT_EQ(set.getByte(-1), 0);
    EXPECT_THROW(set.setByte(2, 1), util::OutOfRangeException);
    EXPECT_THROW(set.setByte(-1, 1), util::OutOfRangeException);
    // 0x05 has bits 0 and 2, which are bits 8 and 10 of the set.
    set.setByte(1, 0x05);
    EXPECT_TRUE(set.isSet(8));
    EXPECT_TRUE(set.isSet(10));
}

TEST(BitsetTest, SizeNotAMultipleOfEightKeepsEveryBitInStorage) {
    Bitset set(12);
    EXPECT_EQ(set.getByteCount(), 2);
    set.set(11);
    EXPECT_TRUE(set.isSet(11));
    set.setByte(1, 0xff);  // bits 12 to 15 lie beyond the size
    // Byte 1 is 0xff, but only bits 8 to 11 are below the size of 12, so count() and toString()
    // leave out the upper four.
    EXPECT_EQ(set.count(), 4);
    EXPECT_STREQ(set.toString().c_str(), "{ 8 9 10 11}");
}

TEST(BitsetTest, CombiningSetsOfDifferentSizes) {
    const uint8_t small[] = {0x0f};
    const uint8_t large[] = {0xf0, 0xff, 0x01};
    {
        Bitset set(16, large);
        set.orWith(Bitset(8, small));  // missing bytes of the other count as 0
        EXPECT_EQ(bytesOf(set), (std::vector<uint8_t>{0xff, 0xff}));
        // The shorter operand counts as 0 beyond its end, so the and clears byte 1.
        set.andWith(Bitset(8, small));
        EXPECT_EQ(bytesOf(set), (std::vector<uint8_t>{0x0f, 0x00}));
    }
    {
        Bitset set(8, small);
        set.orWith(Bitset(24, large));  // only this set's bytes change
        EXPECT_EQ(bytesOf(set), (std::vector<uint8_t>{0xff}));
        set.copyFrom(Bitset(24, large));  // cut to this set's storage
        EXPECT_EQ(bytesOf(set), (std::vector<uint8_t>{0xf0}));
    }
    {
        Bitset set(24, large);
        set.copyFrom(Bitset(8, small));  // the rest stays
        EXPECT_EQ(bytesOf(set), (std::vector<uint8_t>{0x0f, 0xff, 0x01}));
        // Copying a set onto itself must leave the bytes as they are.
        set.copyFrom(set);
        EXPECT_EQ(bytesOf(set), (std::vector<uint8_t>{0x0f, 0xff, 0x01}));
    }
}

}  // namespace
