// The level-0 dump: records sorted by id as unsigned numbers in place, 1-based positions by
// binary search, blocks that are not whole records refused; and the basic-type table.
#include "technology/java/jvmpi/heap/JvmpiLevel0Dump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "support/base/LogCapture.h"
#include "technology/java/jvmpi/heap/JvmpiBasicTypes.h"

namespace {

using technology::java::jvmpi::heap::JvmpiLevel0Dump;
namespace heap = technology::java::jvmpi::heap;

// Packs each pair into nine bytes, the type first and then the id in the machine's own byte order.
// The id starts at an odd offset in every other record, so it is copied with memcpy rather than
// stored through a uint64_t pointer. The literal 9 has to stay equal to RECORD_SIZE, which sizes
// the buffer.
std::vector<uint8_t> dumpOf(const std::vector<std::pair<uint8_t, uint64_t>>& records) {
    std::vector<uint8_t> bytes(records.size() * JvmpiLevel0Dump::RECORD_SIZE);
    for (size_t i = 0; i < records.size(); ++i) {
        bytes[i * 9] = records[i].first;
        std::memcpy(&bytes[i * 9 + 1], &records[i].second, 8);
    }
    return bytes;
}

TEST(JvmpiLevel0Dump, SortsByUnsignedIdKeepingEachRecordsType) {
    // Ids above 2^63 sort after the small ones; the type byte travels with its id.
    std::vector<uint8_t> bytes =
        dumpOf({{0, 0x9000000000000000ULL}, {2, 7}, {10, 0xFFFFFFFFFFFFFFFFULL}, {0, 3}, {5, 0x100000000ULL}});
    // The dump is given pointers into this vector and sorts there, so the vector must stay alive
    // and unresized while the dump is used.
    JvmpiLevel0Dump dump(bytes.data(), bytes.data() + bytes.size());
    ASSERT_FALSE(dump.isMalformed());
    ASSERT_EQ(5, dump.recordCount());
    // Has to come before the lookups below, since a binary search only works on ordered ids.
    dump.sort();
    const uint64_t ids[] = {3, 7, 0x100000000ULL, 0x9000000000000000ULL, 0xFFFFFFFFFFFFFFFFULL};
    const uint8_t types[] = {0, 2, 5, 0, 10};
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(ids[i], dump.idAt(i)) << i;
        EXPECT_EQ(types[i], dump.typeAt(i)) << i;
        EXPECT_EQ(i + 1, dump.positionOf(ids[i]));
    }
    // One id below the smallest, one between 3 and 7, and one just under 2^63, which falls between
    // the third and fourth records.
    for (uint64_t absent : {0ULL, 4ULL, 0x8FFFFFFFFFFFFFFFULL}) {
        EXPECT_EQ(JvmpiLevel0Dump::NO_POSITION, dump.positionOf(absent)) << absent;
    }
}

TEST(JvmpiLevel0Dump, LargeShuffledDumpSortsAndFindsEveryRecord) {
    std::vector<std::pair<uint8_t, uint64_t>> records;
    // Ids run 16, 40, 64 and so on without duplicates, so after sorting the id at index i can be
    // computed as i * 24 + 16.
    for (uint64_t i = 0; i < 5000; ++i) records.push_back({static_cast<uint8_t>(i % 3 == 0 ? 2 : 0), i * 24 + 16});
    // The fixed seed repeats the same order on each run with a given standard library, so a
    // failure can be reproduced.
    std::shuffle(records.begin(), records.end(), std::mt19937(42));
    std::vector<uint8_t> bytes = dumpOf(records);
    JvmpiLevel0Dump dump(bytes.data(), bytes.data() + bytes.size());
    dump.sort();
    for (int32_t i = 0; i < dump.recordCount(); ++i) {
        const uint64_t id = static_cast<uint64_t>(i) * 24 + 16;
        ASSERT_EQ(id, dump.idAt(i));
        ASSERT_EQ(i + 1, dump.positionOf(id));
        // Neighbouring ids are 24 apart, so id + 1 always falls in a gap.
        ASSERT_EQ(JvmpiLevel0Dump::NO_POSITION, dump.positionOf(id + 1));
    }
}

TEST(JvmpiLevel0Dump, EmptyAndMalformedBlocks) {
    // Twenty bytes hold two 9-byte records and two bytes over. All are zero, so id 1 is absent
    // even from the well-formed two-record case.
    std::vector<uint8_t> bytes(20);
    struct Case {
        const char* name;
        uint8_t* begin;
        uint8_t* end;
        bool malformed;
        int32_t count;
    };
    const Case cases[] = {
        {"empty", bytes.data(), bytes.data(), false, 0},
        {"two records", bytes.data(), bytes.data() + 18, false, 2},
        {"a partial record", bytes.data(), bytes.data() + 20, true, 0},
        {"end before begin", bytes.data() + 9, bytes.data(), true, 0},
        {"no begin", nullptr, bytes.data(), true, 0},
    };
    for (const Case& c : cases) {
        JvmpiLevel0Dump dump(c.begin, c.end);
        EXPECT_EQ(c.malformed, dump.isMalformed()) << c.name;
        EXPECT_EQ(c.count, dump.recordCount()) << c.name;
        // Sorting and searching must also cope with a refused block, including one with a null
        // begin; its record count of 0 leaves nothing to visit.
        dump.sort();
        EXPECT_EQ(JvmpiLevel0Dump::NO_POSITION, dump.positionOf(1)) << c.name;
    }
}

TEST(JvmpiBasicTypes, SizesAndSignatureLetters) {
    struct Case {
        uint32_t type;
        uint32_t size;
        char letter;
    };
    // A letter of 0 marks a type that has a size but no signature letter, so the loop skips both
    // letter conversions for it.
    const Case cases[] = {{0, 8, 0},   {2, 8, 'L'}, {4, 1, 'Z'}, {5, 2, 'C'},  {6, 4, 'F'},
                          {7, 8, 'D'}, {8, 1, 'B'}, {9, 2, 'S'}, {10, 4, 'I'}, {11, 8, 'J'}};
    testsupport::LogCapture log;
    for (const Case& c : cases) {
        EXPECT_EQ(c.size, heap::getTypeSize(c.type, log.get())) << c.type;
        if (c.letter != 0) {
            EXPECT_EQ(c.letter, heap::typeToSig(c.type, log.get())) << c.type;
            EXPECT_EQ(c.type, heap::sigToTyp(c.letter, log.get())) << c.letter;
        }
    }
    // Checked apart from the table because it does not round-trip: the table pairs type 2 with
    // 'L'.
    EXPECT_EQ(heap::JVMPI_CLASS, heap::sigToTyp('[', log.get()));
    // Must precede the failing lookups below, which write "Unknown" lines to this same log.
    EXPECT_FALSE(log.contains("Unknown")) << log.text();

    // An unknown type or letter yields 0 plus a log line; the letter is logged as its character
    // code, so 'V' appears as 86.
    EXPECT_EQ(0u, heap::getTypeSize(3, log.get()));
    EXPECT_EQ(0u, heap::getTypeSize(200, log.get()));
    EXPECT_EQ(0, heap::typeToSig(0, log.get()));
    EXPECT_EQ(0, heap::sigToTyp('V', log.get()));
    EXPECT_TRUE(log.contains("JvmpiHeap::getTypeSize(): Unknown type 3")) << log.text();
    EXPECT_TRUE(log.contains("JvmpiHeap::getTypeSize(): Unknown type 200"));
    EXPECT_TRUE(log.contains("JvmpiHeap::typeToSig(): Unknown type 0"));
    EXPECT_TRUE(log.contains("JvmpiHeap::sigToTyp(): Unknown signature 86"));
}

}  // namespace
