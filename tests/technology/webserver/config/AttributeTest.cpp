/*
 * Pins the byte form of the attribute types and of collections made from them. Attributes write
 * themselves into a buffer and read themselves back; a collection writes the number of its members
 * and then the members in the order they were added, going into nested collections. The helpers
 * turn attributes into byte vectors and byte vectors into readable buffers, so a test can compare
 * or damage single bytes. Damaged input has to end in an exception, and a copied collection has to
 * work on its own members.
 */
#include "technology/webserver/config/Attribute.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"

namespace {

using agent::communication::Buffer;
using agent::communication::ByteBuffer;
using namespace technology::ws::config;

// The position after writing is the number of bytes written, so the buffer is not flipped. An
// attribute larger than the capacity would throw.
std::vector<uint8_t> bytesOf(const AttributeBase& attribute, uint32_t capacity = 256) {
    ByteBuffer buffer(capacity);
    attribute.writeTo(buffer);
    return std::vector<uint8_t>(buffer.array(), buffer.array() + buffer.position());
}

// The spare byte keeps the capacity above zero for an empty vector. Flipping sets the limit behind
// the real bytes, so the spare one cannot be read and a short input still underflows.
std::unique_ptr<ByteBuffer> bufferOf(const std::vector<uint8_t>& bytes) {
    auto buffer = std::make_unique<ByteBuffer>(static_cast<uint32_t>(bytes.size() + 1));
    if (!bytes.empty()) buffer->put(bytes.data(), static_cast<uint32_t>(bytes.size()));
    buffer->flip();
    return buffer;
}

StringListAttribute listOf(std::initializer_list<const char*> texts) {
    StringListAttribute list;
    for (const char* t : texts) list.get().add(t);
    return list;
}

// The attribute comes from a function because the test needs two separate objects of the same
// type, one to write and one to read into.
struct GoldenCase {
    const char* name;
    std::function<std::unique_ptr<AttributeBase>()> make;
    std::vector<uint8_t> bytes;
};

class AttributeGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(AttributeGoldenTest, WritesItsFormAndReadsItBack) {
    const GoldenCase& c = GetParam();
    std::unique_ptr<AttributeBase> written = c.make();
    EXPECT_EQ(c.bytes, bytesOf(*written));
    std::unique_ptr<AttributeBase> read = c.make();
    auto buffer = bufferOf(c.bytes);
    read->readFrom(*buffer);
    // The read must take exactly the bytes of the form, as the next attribute in a collection
    // starts right behind it.
    EXPECT_EQ(0u, buffer->remaining());
    EXPECT_EQ(c.bytes, bytesOf(*read));
}

// Numbers are written with the highest byte first: -2 is FF FF FF FE. A string is a four-byte
// length and its bytes without a terminator. A list is a four-byte count, and each element has the
// two-byte tag 04 B9 in front of its length, which a string attribute on its own lacks.
INSTANTIATE_TEST_SUITE_P(
    Forms, AttributeGoldenTest,
    ::testing::Values(
        GoldenCase{"BoolTrue", [] { return std::make_unique<BoolAttribute>(true); }, {1}},
        GoldenCase{"BoolFalse", [] { return std::make_unique<BoolAttribute>(false); }, {0}},
        GoldenCase{"IntNegative", [] { return std::make_unique<IntAttribute>(-2); }, {0xFF, 0xFF, 0xFF, 0xFE}},
        GoldenCase{"Long", [] { return std::make_unique<LongAttribute>(0x0102030405060708LL); },
                   {1, 2, 3, 4, 5, 6, 7, 8}},
        GoldenCase{"String", [] { return std::make_unique<StringAttribute>(util::String("ab")); }, {0, 0, 0, 2, 'a', 'b'}},
        GoldenCase{"StringEmpty", [] { return std::make_unique<StringAttribute>(); }, {0, 0, 0, 0}},
        GoldenCase{"ListEmpty", [] { return std::make_unique<StringListAttribute>(); }, {0, 0, 0, 0}},
        GoldenCase{"ListOfEmptyString", [] { return std::make_unique<StringListAttribute>(listOf({""})); },
                   {0, 0, 0, 1, 0x04, 0xB9, 0, 0, 0, 0}},
        GoldenCase{"ListOfTwo", [] { return std::make_unique<StringListAttribute>(listOf({"x", "yz"})); },
                   {0, 0, 0, 2, 0x04, 0xB9, 0, 0, 0, 1, 'x', 0x04, 0xB9, 0, 0, 0, 2, 'y', 'z'}}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

// The byte 2 is read as true but written back as 1, so the byte form of a flag is the same
// whatever value it was read from.
TEST(AttributeTest, BoolReadsAnyNonZeroByteAsTrueAndWritesOne) {
    BoolAttribute flag;
    auto buffer = bufferOf({2});
    flag.readFrom(*buffer);
    EXPECT_TRUE(flag.get());
    EXPECT_EQ(std::vector<uint8_t>{1}, bytesOf(flag));
}

TEST(AttributeTest, ListElementIsWrittenUpToItsZeroByte) {
    StringListAttribute list;
    // The explicit length 5 gets the zero byte and the text behind it into the string. The written
    // length is 2, matching the bytes that follow it.
    list.get().add(util::String("ab\0cd", 5));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0x04, 0xB9, 0, 0, 0, 2, 'a', 'b'}), bytesOf(list));
}

// Three old elements against one new one: a read that appended would give four, and one that only
// overwrote would leave two behind.
TEST(AttributeTest, ListReadReplacesOldElements) {
    StringListAttribute list = listOf({"old1", "old2", "old3"});
    auto buffer = bufferOf(bytesOf(listOf({"new"})));
    list.readFrom(*buffer);
    ASSERT_EQ(1u, list.get().size());
    EXPECT_STREQ("new", list.get().get(0).c_str());
}

TEST(AttributeTest, ListRefusesWrongTagAndImpossibleCount) {
    StringListAttribute list;
    auto wrongTag = bufferOf({0, 0, 0, 1, 0x04, 0xB8, 0, 0, 0, 0});
    EXPECT_THROW(list.readFrom(*wrongTag), Buffer::UTFDataFormatException);
    // The count claims 2147483647 elements while six bytes remain. It is refused as corrupt before
    // the elements are read, and so is the count FF FF FF FF, which is negative as a signed
    // number.
    auto hugeCount = bufferOf({0x7F, 0xFF, 0xFF, 0xFF, 0x04, 0xB9, 0, 0, 0, 0});
    EXPECT_THROW(list.readFrom(*hugeCount), Buffer::BufferCorruptionException);
    auto negativeCount = bufferOf({0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_THROW(list.readFrom(*negativeCount), Buffer::BufferCorruptionException);
}

TEST(AttributeTest, StringRefusesLengthPastTheEnd) {
    StringAttribute text;
    // The length says 9 and a single byte follows, so the read must stop at the limit.
    auto buffer = bufferOf({0, 0, 0, 9, 'a'});
    EXPECT_THROW(text.readFrom(*buffer), Buffer::BufferUnderflowException);
}

// A nested collection: an inner collection between two scalars.
class Inner : public AttributeCollection {
public:
    // The collection holds pointers to its members, and the order of the add calls is the order in
    // the buffer. Writer and reader need the same order, because the form carries no names.
    Inner() {
        add(&port);
        add(&names);
        port.set(8001);
    }
    IntAttribute port;
    StringListAttribute names;
};

// A collection is an attribute itself, so it can be added like a scalar. Defaults other than zero
// let the tests tell an untouched member from one that was read.
class Outer : public AttributeCollection {
public:
    Outer() {
        add(&enabled);
        add(&inner);
        add(&label);
        enabled.set(true);
        label.set("default");
    }
    BoolAttribute enabled;
    Inner inner;
    StringAttribute label;
};

TEST(AttributeCollectionTest, WritesCountThenMembersDepthFirst) {
    Outer outer;
    outer.inner.names.get().add("a");
    // Reading along: 3 members, the flag 1, then the inner count 2, the port 1F 41 = 8001, a list
    // of one tagged string, and last the label with its length 7.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 3, 1, 0, 0, 0, 2, 0, 0, 0x1F, 0x41, 0, 0, 0, 1, 0x04, 0xB9, 0, 0, 0, 1,
                                    'a', 0, 0, 0, 7, 'd', 'e', 'f', 'a', 'u', 'l', 't'}),
              bytesOf(outer));
}

// Neither class declares a copy operation, so the base class has to see to it that the pointers in
// a copy lead to the copy's own members.
TEST(AttributeCollectionTest, CopyPointsAtItsOwnMembersAndSerialisesIdentically) {
    auto source = std::make_unique<Outer>();
    source->inner.port.set(9);
    source->label.set("copied");
    Outer copy(*source);
    const std::vector<uint8_t> expected = bytesOf(*source);
    // The expected bytes were taken before this change. If the copy still pointed at the source,
    // the new label would show up in its bytes.
    source->label.set("changed after the copy");
    source.reset();  // the copy must not touch the source's members
    EXPECT_EQ(expected, bytesOf(copy));

    Outer assigned;
    assigned = copy;
    copy.label.set("other");
    EXPECT_STREQ("copied", assigned.label.get().c_str());
    EXPECT_EQ(expected, bytesOf(assigned));
    Outer& alias = assigned;
    // Assigning an object to itself must leave both its values and its member list as they were.
    assigned = alias;
    EXPECT_EQ(expected, bytesOf(assigned));
}

TEST(AttributeCollectionTest, CountMismatchFailsBeforeAnyMemberIsRead) {
    // One below and one above the real count of 3; the low byte of the count is at offset 3.
    for (int32_t count : {2, 4}) {
        Outer written;
        written.enabled.set(false);
        std::vector<uint8_t> bytes = bytesOf(written);
        bytes[3] = static_cast<uint8_t>(count);
        Outer read;
        auto buffer = bufferOf(bytes);
        try {
            read.readFrom(*buffer);
            FAIL() << "count " << count << " was accepted";
        } catch (const Buffer::IndexOutOfBoundsException& e) {
            EXPECT_STREQ("Cannot synchronize from shared memory: Attribute size mismatch.", e.what());
        }
        // The flag was written as false and starts as true in the reader, so true shows that no
        // member was read. Position 4 says the same: only the count was consumed.
        EXPECT_TRUE(read.enabled.get()) << count;
        EXPECT_EQ(4u, buffer->position());
    }
}

TEST(AttributeCollectionTest, InnerCountMismatchIsCaughtAtItsLevel) {
    Outer written;
    std::vector<uint8_t> bytes = bytesOf(written);
    // Offset 8 is the low byte of that count: 4 bytes of outer count, 1 of the flag, then offsets
    // 5 to 8. The outer count is correct, so the mismatch is found one level down.
    bytes[8] = 3;  // the inner collection's count
    Outer read;
    auto buffer = bufferOf(bytes);
    EXPECT_THROW(read.readFrom(*buffer), Buffer::IndexOutOfBoundsException);
}

TEST(AttributeCollectionTest, WriteBeyondTheLimitOverflows) {
    Outer outer;
    // The outer count, the flag and the inner count take 9 bytes, so the four bytes of the port no
    // longer fit into 10.
    ByteBuffer small(10);
    EXPECT_THROW(outer.writeTo(small), Buffer::BufferOverflowException);
}

}  // namespace
