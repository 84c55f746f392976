/*
 * Exercises a growable byte buffer: how capacity follows the growth step, how length and capacity
 * change together or apart, and how bytes are copied, compared and printed. Tables of named cases
 * drive the growth, comparison and hex tests, so a failure tells which case broke. Buffer contents
 * are checked along with sizes, because a reallocation can get the numbers right and still lose
 * data. The dump tests capture stderr, where the console log writes.
 */
#include "util/Bin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "util/AprPool.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/String.h"

namespace {

using util::Bin;

// Copies the used bytes and ignores spare capacity, so two results compare by content alone.
std::vector<uint8_t> bytesOf(const util::AbstractBin& bin) {
    return std::vector<uint8_t>(bin.getData(), bin.getData() + bin.getLength());
}

struct GrowthCase {
    const char* name;
    uint32_t initialCapacity;
    uint32_t growthStep;
    int appends;
    std::vector<uint32_t> capacities;  // every capacity seen, in order
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }

class BinGrowthTest : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(BinGrowthTest, AppendingBytesGrowsByTheStep) {
    const GrowthCase& c = GetParam();
    Bin bin(c.initialCapacity, c.growthStep);
    // Starts with the initial capacity and gains an entry when the capacity changes, so the list
    // also shows how often the buffer grew.
    std::vector<uint32_t> seen{bin.getCapacity()};
    for (int i = 0; i < c.appends; ++i) {
        bin.appendByte(static_cast<uint8_t>(i));
        if (bin.getCapacity() != seen.back()) seen.push_back(bin.getCapacity());
    }
    EXPECT_EQ(seen, c.capacities);
    ASSERT_EQ(bin.getLength(), static_cast<uint32_t>(c.appends));
    // Reads back what was appended, which shows that the bytes survived each reallocation.
    for (int i = 0; i < c.appends; ++i) ASSERT_EQ(bin.at(i), static_cast<uint8_t>(i)) << i;
}

// A full buffer grows by its step: from 4 with step 10, 20 appends pass through 14 and stop at 24.
// Step 0 still has to make room for the new byte, so the capacity rises by one per append.
INSTANTIATE_TEST_SUITE_P(Bin, BinGrowthTest,
                         ::testing::Values(GrowthCase{"StepOfOneBuffer", 100, 100, 250, {100, 200, 300}},
                                           GrowthCase{"StepZeroGrowsExactly", 0, 0, 3, {0, 1, 2, 3}},
                                           GrowthCase{"SmallStartLargerStep", 4, 10, 20, {4, 14, 24}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EnsureCase {
    const char* name;
    uint32_t capacity;
    uint32_t growthStep;
    uint32_t size;
    bool exact;
    bool force;
    uint32_t expectedCapacity;
};

void PrintTo(const EnsureCase& c, std::ostream* os) { *os << c.name; }

class BinEnsureCapacityTest : public ::testing::TestWithParam<EnsureCase> {};

TEST_P(BinEnsureCapacityTest, ReachesTheExpectedCapacity) {
    const EnsureCase& c = GetParam();
    Bin bin(c.capacity, c.growthStep);
    // Fills at most 8 bytes, which leaves the length below the capacity of 50 while still giving
    // the forced cases something to cut.
    bin.fill(0x5a, c.capacity < 8 ? c.capacity : 8);
    const uint32_t length = bin.getLength();
    bin.ensureCapacity(c.size, c.exact, c.force);
    EXPECT_EQ(bin.getCapacity(), c.expectedCapacity);
    // The length can't exceed the new capacity: 8 bytes stay 8 at capacity 60, but become 4 when
    // forced to 4 and 0 when forced to 0.
    const uint32_t kept = length < c.expectedCapacity ? length : c.expectedCapacity;
    ASSERT_EQ(bin.getLength(), kept);
    for (uint32_t i = 0; i < kept; ++i) ASSERT_EQ(bin.at(i), 0x5a);
}

// Without exact, the result is the larger of capacity + step and the requested size: 51 gives
// max(60, 51) = 60 and 90 gives max(60, 90) = 90. With exact, the size is taken as it is, and
// force allows it to be smaller than the present capacity.
INSTANTIATE_TEST_SUITE_P(
    Bin, BinEnsureCapacityTest,
    ::testing::Values(EnsureCase{"AlreadyLargeEnough", 50, 10, 40, false, false, 50},
                      EnsureCase{"NotExactTakesTheStep", 50, 10, 51, false, false, 60},
                      EnsureCase{"NotExactTakesTheLargerSize", 50, 10, 90, false, false, 90},
                      EnsureCase{"ExactIgnoresTheStep", 50, 10, 51, true, false, 51},
                      EnsureCase{"ForcedExactShrinksAndCutsTheLength", 50, 10, 4, true, true, 4},
                      EnsureCase{"ForcedToZero", 50, 10, 0, true, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused size must fail before anything is changed, so content and capacity are compared after
// all three attempts.
TEST(BinTest, SizesBeyondTheLimitThrowAndLeaveTheBinUnchanged) {
    Bin bin("abc", 3);
    EXPECT_THROW(bin.ensureCapacity(util::AbstractBin::MAX_SIZE + 1u), std::bad_alloc);
    // The length check comes before the source is read: the pointer need not be that large.
    EXPECT_THROW(bin.append(bin.getData(), util::AbstractBin::MAX_SIZE - 1u), std::bad_alloc);
    EXPECT_THROW(bin.setLength(0xFFFFFFFFu), std::bad_alloc);
    EXPECT_EQ(bytesOf(bin), (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(bin.getCapacity(), 3u);
}

TEST(BinTest, LengthOperations) {
    Bin bin(40, 0);
    bin.fill(7, 20);
    bin.truncate(50);  // not below the capacity: nothing
    EXPECT_EQ(bin.getCapacity(), 40u);
    EXPECT_EQ(bin.getLength(), 20u);

    // Below the capacity, truncate cuts both values: capacity 40 and length 20 become 10 and 10.
    bin.truncate(10);
    EXPECT_EQ(bin.getCapacity(), 10u);
    EXPECT_EQ(bytesOf(bin), std::vector<uint8_t>(10, 7));

    bin.setLength(16);  // grows exactly; reserved bytes are zero
    EXPECT_EQ(bin.getCapacity(), 16u);
    EXPECT_EQ(bin.getLength(), 16u);
    // Index 9 is the last byte kept from before, and index 15 lies in the part that setLength
    // added.
    EXPECT_EQ(bin.at(9), 7);
    EXPECT_EQ(bin.at(15), 0);

    bin.resize(3);
    EXPECT_EQ(bin.getCapacity(), 3u);
    EXPECT_EQ(bin.getLength(), 3u);

    // Clearing drops the length but keeps the storage for reuse.
    bin.clear();
    EXPECT_EQ(bin.getLength(), 0u);
    EXPECT_EQ(bin.getCapacity(), 3u);
}

TEST(BinTest, HasRoomComparesSigned) {
    Bin bin(10, 0);
    bin.setLength(4);
    EXPECT_TRUE(bin.hasRoom(6));
    EXPECT_FALSE(bin.hasRoom(7));
    // Room is 10 - 4 = 6. Compared as unsigned, -1 would be 4294967295 and the answer would be
    // false.
    EXPECT_TRUE(bin.hasRoom(-1));
}

TEST(BinTest, AtRejectsIndicesOutsideTheLength) {
    Bin bin("\x01\x02\x03", 3);
    bin.ensureCapacity(100);  // capacity does not widen the valid range
    const struct {
        const char* name;
        // The index is 64 bits wide: 2147483648 cut to 32 signed bits would turn negative, so the
        // check has to come before any narrowing.
        int64_t index;
    } rejected[] = {{"Negative", -1}, {"EqualToLength", 3}, {"BeyondCapacity", 1000},
                    {"Above2147483647", 2147483648LL}, {"Int64Minimum", INT64_MIN}};
    for (const auto& r : rejected) {
        try {
            bin.at(r.index);
            ADD_FAILURE() << r.name << ": no exception";
        } catch (const util::OutOfRangeException& e) {
            EXPECT_STREQ(e.what(), "Out of range") << r.name;
        }
    }
    // at returns a reference into the buffer, so a write through it changes the bin itself.
    bin.at(2) = 9;
    EXPECT_EQ(static_cast<const Bin&>(bin).at(2), 9);
    EXPECT_EQ(&bin.at(1), bin.getData() + 1);
}

TEST(BinTest, CopiesOwnTheirBytes) {
    Bin original("hello", 5);
    Bin copy(original);
    copy.at(0) = 'j';
    EXPECT_EQ(original.at(0), 'h');

    Bin assigned(8);
    assigned = original;
    EXPECT_TRUE(assigned.equals(original));
    // Equal content at different addresses shows that assignment copied the bytes and did not
    // share the buffer.
    EXPECT_NE(assigned.getData(), original.getData());

    // Assigning through a reference keeps the self-assignment from being obvious to the compiler,
    // which might otherwise warn.
    Bin& alias = assigned;
    assigned = alias;  // self-assignment keeps the bytes
    EXPECT_TRUE(assigned.equals(original));

    // A null source gives an empty bin, whatever length is passed with it.
    Bin fromNull(nullptr, 5);
    EXPECT_EQ(fromNull.getLength(), 0u);
}

TEST(BinTest, SetAndAppendAcceptTheirOwnBytes) {
    Bin bin("abcdef", 6);
    // Offset 2 with length 3 selects c, d and e out of abcdef.
    bin.set(bin.getData() + 2, 3);  // the source is freed by set
    EXPECT_EQ(bytesOf(bin), (std::vector<uint8_t>{'c', 'd', 'e'}));

    bin.append(bin);  // the source moves with the growth
    EXPECT_EQ(bytesOf(bin), (std::vector<uint8_t>{'c', 'd', 'e', 'c', 'd', 'e'}));

    bin += Bin("!", 1);
    // A null source appends nothing, so the length stays at 6 + 1 = 7.
    bin.append(nullptr, 4);
    EXPECT_EQ(bin.getLength(), 7u);
    EXPECT_EQ(bin.at(6), '!');
}

// endsWith holds for an empty suffix and for equal bins, but not when the suffix is longer than
// the bin. The cases with a zero byte inside differ after it, so a comparison that stopped at the
// zero would wrongly call them equal.
TEST(BinTest, Comparisons) {
    const struct {
        const char* name;
        std::string a, b;
        bool equals, endsWith;
    } cases[] = {
        {"Same", "abc", "abc", true, true},
        {"Suffix", "abc", "bc", false, true},
        {"EmptySuffix", "abc", "", false, true},
        {"BothEmpty", "", "", true, true},
        {"Longer", "bc", "abc", false, false},
        {"SameLengthOtherBytes", "abc", "abd", false, false},
        {"EmbeddedZero", std::string("a\0c", 3), std::string("a\0d", 3), false, false},
    };
    for (const auto& c : cases) {
        // Passing data and size keeps embedded zeros, which a plain C string would cut off.
        Bin a(c.a.data(), static_cast<uint32_t>(c.a.size()));
        Bin b(c.b.data(), static_cast<uint32_t>(c.b.size()));
        EXPECT_EQ(a.equals(b), c.equals) << c.name;
        EXPECT_EQ(a.endsWith(b), c.endsWith) << c.name;
    }
}

// A maximum of 0 means no limit. The dots appear only when bytes are left out: 3 bytes with
// maximum 2 are cut, with maximum 3 they are not.
TEST(BinTest, ToHexString) {
    const Bin three("\x01\x02\x03", 3);
    const Bin one("\xab", 1);
    const Bin empty;
    const struct {
        const char* name;
        const Bin& bin;
        const char* separator;
        uint32_t maximum;
        const char* expected;
    } cases[] = {
        {"CutAfterMaximum", three, ":", 2, "01:02..."},
        {"MaximumZeroTakesAll", three, ":", 0, "01:02:03"},
        {"MaximumEqualToLengthTakesAll", three, ":", 3, "01:02:03"},
        {"LongSeparator", three, ", ", 0, "01, 02, 03"},
        {"NullSeparator", three, nullptr, 0, "010203"},
        {"OneByteLowerCase", one, ":", 0, "ab"},
        {"Empty", empty, ":", 2, ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.bin.toHexString(c.separator, c.maximum).c_str(), c.expected) << c.name;
    }
}

class BinDumpTest : public ::testing::Test {
protected:
    // Returns what one dump writes to stderr. File logging is off and the flags are 0, so the text
    // holds no optional parts that would vary between runs.
    std::string dumpToConsole(const Bin& bin, int32_t consoleLevel) {
        util::Log log(pool_);
        log.setConsoleLevel(consoleLevel);
        log.setFileLevel(util::Log::NONE);
        log.setFlags(0);
        ::testing::internal::CaptureStderr();
        bin.dump(&log);
        return ::testing::internal::GetCapturedStderr();
    }

    util::AprPool pool_{static_cast<apr_pool_t*>(nullptr), "BinDumpTest"};
};

TEST_F(BinDumpTest, WritesSixteenBytesPerLineAtDebug) {
    Bin bin;
    // The cast wraps at 256: 0xf0 + 15 is ff and 0xf0 + 16 becomes 00, so the second line starts
    // at 00.
    for (int i = 0; i < 18; ++i) bin.appendByte(static_cast<uint8_t>(0xf0 + i));
    const std::string out = dumpToConsole(bin, util::Log::INFO);
    EXPECT_NE(out.find("debug   [] 0000: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff \n"),
              std::string::npos)
        << out;
    // The offset is in hex, so 0010 is byte 16; a short line is not padded to full width.
    EXPECT_NE(out.find("debug   [] 0010: 00 01 \n"), std::string::npos) << out;
    // 18 bytes make one full line and one with 2 bytes, with no heading or closing line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST_F(BinDumpTest, WritesNothingWhenDebugIsNotLogged) {
    Bin bin("\x01\x02", 2);
    EXPECT_EQ(dumpToConsole(bin, util::Log::NONE), "");
    bin.dump(nullptr);  // no log: nothing, no crash
}

}  // namespace
