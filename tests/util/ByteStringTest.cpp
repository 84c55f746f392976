// Byte strings: growth and compaction by the capacity rules, search, cut and splice, zero bytes
// as ordinary bytes, and copies that own their buffers.
#include "util/ByteString.h"

#include <gtest/gtest.h>

#include <string>

#include "util/String.h"

namespace {

using util::ByteString;

// Passes the length explicitly, so that zero bytes inside the text are kept.
ByteString bs(const std::string& text) { return ByteString(text.data(), static_cast<int64_t>(text.size())); }

// Builds the string from pointer and size, so a zero byte does not end it.
std::string text(const ByteString& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(bytes.size()));
}

// The expected capacities follow two rules. A new buffer for n bytes gets n + n / 2, for example
// 10 + 5 = 15. A buffer of at least 33 bytes shrinks once the size falls below half its capacity,
// with integer division.
TEST(ByteStringTest, GrowsByHalfAgainAndCompactsOnlyLargeHalfEmptyBuffers) {
    ByteString empty;
    EXPECT_EQ(0, empty.capacity());
    EXPECT_EQ(nullptr, empty.data());

    ByteString appended;
    appended.append(bs("0123456789"));
    EXPECT_EQ(10, appended.size());
    EXPECT_EQ(15, appended.capacity());

    ByteString large(std::string(32, 'x').data(), 32);  // capacity 48
    ASSERT_EQ(48, large.capacity());
    // 20 is below 48 / 2 = 24, so the bytes move to a smaller buffer.
    large.truncate(20);
    EXPECT_EQ(30, large.capacity()) << "20 bytes in 48 move into 20 + 10";
    EXPECT_EQ(std::string(20, 'x'), text(large));

    ByteString grown;
    grown.assign(std::string(20, 'y').data(), 20);
    grown.assign(std::string(21, 'y').data(), 21);
    EXPECT_EQ(30, grown.capacity()) << "21 bytes fit the first buffer of 30";
    ByteString edge;
    edge.assign(std::string(22, 'q').data(), 22);  // capacity 33
    edge.truncate(16);
    EXPECT_EQ(33, edge.capacity()) << "16 is not below 33 / 2";
    // 33 / 2 is 16 and 15 is below it, so the new capacity is 15 + 7 = 22.
    edge.truncate(15);
    EXPECT_EQ(22, edge.capacity());

    ByteString keep;
    keep.assign(std::string(21, 'k').data(), 21);
    // 21 bytes got a capacity of 21 + 10 = 31, and the 24 bytes after the insert still fit.
    keep.insert(0, bs("abc"));
    EXPECT_EQ(31, keep.capacity());
    keep.clear();
    EXPECT_EQ(31, keep.capacity()) << "a buffer below 33 bytes is never shrunk";

    ByteString cleared(std::string(40, 'c').data(), 40);
    // The capacity was 60, and size 0 is below 30. Nothing remains to be stored, so the buffer is
    // given up altogether.
    cleared.clear();
    EXPECT_EQ(0, cleared.capacity());
    EXPECT_EQ(nullptr, cleared.data());
}

TEST(ByteStringTest, SearchFindsBytesAndTextsFromAPosition) {
    const ByteString data = bs("xxabc");
    struct Row {
        const char* name;
        const char* needle;
        int64_t from;
        int64_t expected;
    } rows[] = {
        {"from start", "abc", 0, 2},
        {"at the position", "abc", 2, 2},
        {"past the only match", "abc", 3, -1},
        {"from at size", "abc", 5, -1},
        {"longer than data", "xxabcd", 0, -1},
        {"empty text at from", "", 3, 3},
        {"empty text at size", "", 5, -1},
        {"single byte at end", "c", 0, 4},
        {"negative from counts as 0", "xa", -7, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, data.indexOf(row.needle, row.from));
        // The ByteString overload has to agree with the text overload in every row.
        EXPECT_EQ(row.expected, data.indexOf(bs(row.needle), row.from));
    }
    EXPECT_EQ(3, data.indexOf(uint8_t('b')));
    EXPECT_EQ(-1, data.indexOf(uint8_t('b'), 4));
    // A start equal to the size is allowed and finds nothing.
    EXPECT_EQ(-1, data.indexOf(uint8_t('x'), 5));

    const ByteString headers = bs("HTTP/1.1 200\r\ncontent-type: text/html\r\n");
    // The status line takes 12 characters and its line end 2, so the header name starts at 14. A
    // search from 15 begins one byte too late to match.
    EXPECT_EQ(14, headers.indexOfIgnoreCase("Content-Type"));
    EXPECT_EQ(-1, headers.indexOf("Content-Type"));
    EXPECT_EQ(-1, headers.indexOfIgnoreCase("Content-Type", 15));
    EXPECT_EQ(std::string("HTTP/1.1 200\r\ncontent-type: text/html\r\n"), text(headers)) << "search changes nothing";

    EXPECT_TRUE(headers.startsWith("HTTP/"));
    EXPECT_TRUE(headers.startsWith(""));
    EXPECT_FALSE(headers.startsWith("http/"));
    EXPECT_FALSE(bs("HT").startsWith("HTTP"));
}

TEST(ByteStringTest, CutsAndSplices) {
    struct MidRow {
        const char* name;
        int64_t from;
        int64_t to;  // -2: the one-argument form
        const char* expected;
    } mids[] = {
        {"beyond the end", 2, 10, "cde"},
        {"inner", 1, 3, "bc"},
        {"from the size", 5, -2, ""},
        {"from beyond the size", 6, -2, ""},
        {"to before from", 3, 2, ""},
        {"to the end", 2, -2, "cde"},
    };
    const ByteString five = bs("abcde");
    for (const MidRow& row : mids) {
        SCOPED_TRACE(row.name);
        // The end is exclusive: mid(1, 3) of "abcde" is "bc". An end past the size is cut, and an
        // end before the start gives an empty result.
        EXPECT_EQ(row.expected, text(row.to == -2 ? five.mid(row.from) : five.mid(row.from, row.to)));
    }
    EXPECT_EQ("abc", text(five.left(3)));
    EXPECT_EQ("abcde", text(five.left(9)));

    struct RemoveRow {
        const char* name;
        int64_t start;
        int64_t end;
        const char* expected;
    } removes[] = {
        {"inner", 1, 3, "adef"},
        {"past the end truncates", 2, 9, "ab"},
        {"to the end", 0, 6, ""},
        {"empty range", 3, 3, "abcdef"},
    };
    for (const RemoveRow& row : removes) {
        SCOPED_TRACE(row.name);
        // A fresh value for each row, because remove() changes the object in place.
        ByteString bytes = bs("abcdef");
        bytes.remove(row.start, row.end);
        EXPECT_EQ(row.expected, text(bytes));
    }

    // In place (room left) and into a new buffer, at the front, inside and at the end.
    for (int64_t room : {0, 20}) {
        for (int64_t position : {0, 2, 4}) {
            SCOPED_TRACE(testing::Message() << "room " << room << " position " << position);
            ByteString bytes(std::string(static_cast<size_t>(room), '-').data(), room);
            bytes.assign("wxyz", 4);
            bytes.insert(position, bs("12"));
            // std::string performs the same insert and serves as the reference.
            std::string expected = "wxyz";
            expected.insert(static_cast<size_t>(position), "12");
            EXPECT_EQ(expected, text(bytes));
        }
    }
    ByteString self = bs("ab");
    // Source and target are the same buffer, so the bytes to insert must not be read after they
    // were shifted or overwritten: "a" + "ab" + "b" gives "aabb".
    self.insert(1, self);
    EXPECT_EQ("aabb", text(self));
    self.append(self);
    EXPECT_EQ("aabbaabb", text(self));
}

TEST(ByteStringTest, HoldsZeroBytesAndCopiesOwnTheirBuffers) {
    // The length 4 is needed; without it the string would end at the first zero byte.
    const std::string raw("a\0b\0", 4);
    ByteString original = bs(raw);
    EXPECT_EQ(4, original.size());
    EXPECT_EQ(1, original.indexOf(uint8_t(0)));
    // The zero byte belongs to the needle, so the search has to go by length and not by a
    // terminator.
    EXPECT_EQ(2, original.indexOf(bs(std::string("b\0", 2))));

    ByteString copy(original);
    EXPECT_EQ(original.capacity(), copy.capacity());
    EXPECT_NE(original.data(), copy.data());
    // The append changes only the copy; the original is compared with the raw bytes right after
    // it.
    copy.append(bs("!"));
    EXPECT_EQ(raw, text(original));
    EXPECT_TRUE(original.notEquals(copy));
    EXPECT_TRUE((original + bs("!")).equals(copy));
    EXPECT_TRUE(ByteString().equals(bs("")));

    ByteString assigned;
    assigned = copy;
    EXPECT_TRUE(assigned == copy);
    // After the swap "assigned" holds the four raw bytes and "original" the text with the "!"
    // added.
    assigned.swap(original);
    EXPECT_EQ(raw, text(assigned));
    EXPECT_EQ(raw + "!", text(original));

    const util::String string("text");
    ByteString fromString(string);
    EXPECT_EQ("text", text(fromString));
    EXPECT_EQ(4, fromString.size()) << "no terminating zero";
}

}  // namespace
