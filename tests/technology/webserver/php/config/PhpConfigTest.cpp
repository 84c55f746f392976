/*
 * Pins the serialized form of the PHP configuration attributes byte by byte, and how their readers
 * treat unusual counts and ids. The expected bytes are written out by hand, so a changed field
 * order or width fails a comparison. bytesOf turns an attribute into bytes and bufferOf turns
 * bytes into a readable buffer; together they make the round trips. A configuration stamps itself
 * with its clock's seconds, so the tests give it a fixed clock to get repeatable output.
 */
#include "technology/webserver/php/config/PhpConfig.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "platform/Clock.h"

namespace {

using agent::communication::Buffer;
using agent::communication::ByteBuffer;
using namespace technology::php::config;

class FixedClock : public platform::Clock {
public:
    // The clock counts microseconds while the configuration keeps whole seconds: 100 is stored as
    // 100000000 here and comes back as recoveryRevision 100.
    explicit FixedClock(int64_t seconds) : micros_(seconds * 1000000) {}
    int64_t nowMicros() override { return micros_; }

private:
    int64_t micros_;
};

// The buffer is not flipped after writing, so its position still equals the number of bytes
// written and marks the end of the copy. The attribute has to fit into 4096 bytes.
std::vector<uint8_t> bytesOf(const technology::ws::config::AttributeBase& attribute) {
    ByteBuffer buffer(4096);
    attribute.writeTo(buffer);
    return std::vector<uint8_t>(buffer.array(), buffer.array() + buffer.position());
}

std::unique_ptr<ByteBuffer> bufferOf(const std::vector<uint8_t>& bytes) {
    // The spare byte keeps the capacity above zero for an empty vector. After flip the limit
    // stands behind the last byte put, so the spare one is not readable.
    auto buffer = std::make_unique<ByteBuffer>(static_cast<uint32_t>(bytes.size() + 1));
    if (!bytes.empty()) buffer->put(bytes.data(), static_cast<uint32_t>(bytes.size()));
    buffer->flip();
    return buffer;
}

// Value, text and flag are the same for each entry, so in the expected bytes only the name and the
// ids vary.
InternalFunction function(const char* name, std::initializer_list<int32_t> ids) {
    InternalFunction f;
    f.name = name;
    f.value = 5;
    f.text = "t";
    f.flag = true;
    for (int32_t id : ids) f.ids.add(id);
    return f;
}

TEST(PhpConfigTest, EntryFormsAreGolden) {
    PhpInternalFunctionsAttribute functions;
    // The text goes out last, behind the ids, although the helper sets it earlier. Entry g shows
    // that an empty id list still takes four bytes for its count.
    functions.get().add(function("f", {7}));
    functions.get().add(function("g", {}));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 2,                                  // count
                                    0x04, 0xB9, 0, 0, 0, 1, 'f', 0, 0, 0, 5, 1,  // name, value, flag
                                    0, 0, 0, 1, 0, 0, 0, 7,                      // ids
                                    0x04, 0xB9, 0, 0, 0, 1, 't',                 // second text
                                    0x04, 0xB9, 0, 0, 0, 1, 'g', 0, 0, 0, 5, 1, 0, 0, 0, 0,
                                    0x04, 0xB9, 0, 0, 0, 1, 't'}),
              bytesOf(functions));

    PhpUserMethodsAttribute methods;
    UserMethod m;
    m.owner = "C";
    m.ownerValue = 1;
    m.secondOwner = "F";
    m.secondOwnerValue = 2;
    // The nested function is written in the same form as a list entry of its own, behind the two
    // owners and their values.
    m.function = function("m", {});
    methods.get().add(m);
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0x04, 0xB9, 0, 0, 0, 1, 'C', 0, 0, 0, 1, 0x04, 0xB9, 0, 0, 0, 1, 'F',
                                    0, 0, 0, 2, 0x04, 0xB9, 0, 0, 0, 1, 'm', 0, 0, 0, 5, 1, 0, 0, 0, 0, 0x04, 0xB9, 0,
                                    0, 0, 1, 't'}),
              bytesOf(methods));

    PhpLoggerAttribute loggers;
    PhpLogger logger;
    logger.id = 3;
    // A negative value shows that all four bytes are written in two's complement: -1 becomes FF FF
    // FF FF.
    logger.values.add(-1);
    loggers.get().add(logger);
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}), bytesOf(loggers));
}

TEST(PhpConfigTest, ListsReadBackAndReplaceTheirEntries) {
    PhpInternalMethodsAttribute written;
    InternalMethod method;
    method.owner = "PDO";
    method.ownerValue = 9;
    method.function = function("query", {1, 2, 3});
    written.get().add(method);
    PhpInternalMethodsAttribute read;
    // The target starts with two entries, so a reader that appended would end with three instead
    // of one.
    read.get().add(method);
    read.get().add(method);
    auto buffer = bufferOf(bytesOf(written));
    read.readFrom(*buffer);
    ASSERT_EQ(1u, read.get().size());
    EXPECT_STREQ("PDO", read.get().get(0).owner.c_str());
    EXPECT_EQ(3u, read.get().get(0).function.ids.size());
    EXPECT_EQ(bytesOf(written), bytesOf(read));
}

TEST(PhpConfigTest, CompactFormReadsSixteenBitLengthTexts) {
    // Texts have a two-byte length and no 04 B9 in front, as in 0, 2, 'f', 'n'; the counts and the
    // value keep four bytes.
    const std::vector<uint8_t> compact = {0, 0, 0, 1, 0, 2, 'f', 'n', 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 1, 'x'};
    PhpInternalFunctionsAttribute functions;
    auto buffer = bufferOf(compact);
    functions.readFromCompact(*buffer);
    ASSERT_EQ(1u, functions.get().size());
    EXPECT_STREQ("fn", functions.get().get(0).name.c_str());
    EXPECT_EQ(4, functions.get().get(0).value);
    EXPECT_FALSE(functions.get().get(0).flag);
    EXPECT_STREQ("x", functions.get().get(0).text.c_str());
    EXPECT_EQ(0u, buffer->remaining());
}

TEST(PhpConfigTest, CountsAreBounded) {
    PhpInternalFunctionsAttribute functions;
    functions.get().add(function("old", {}));
    // The count is -2. For the outer list this reads as empty, and the old entry is dropped all
    // the same.
    auto negative = bufferOf({0xFF, 0xFF, 0xFF, 0xFE});
    functions.readFrom(*negative);
    EXPECT_EQ(0u, functions.get().size());

    // The count claims 2147483647 entries, but only the six bytes of one empty text follow.
    auto huge = bufferOf({0x7F, 0xFF, 0xFF, 0xFF, 0x04, 0xB9, 0, 0, 0, 0});
    EXPECT_THROW(functions.readFrom(*huge), Buffer::BufferCorruptionException);

    PhpLoggerAttribute loggers;
    // The id count is 0x40000000. Times four bytes it is 2^32, which wraps to 0 in 32 bits, so a
    // bound computed that way would let it pass.
    auto hugeIds = bufferOf({0, 0, 0, 1, 0, 0, 0, 3, 0x40, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_THROW(loggers.readFrom(*hugeIds), Buffer::BufferCorruptionException);
    // Unlike the outer count, a negative count of ids is an error.
    auto negativeIds = bufferOf({0, 0, 0, 1, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_THROW(loggers.readFrom(*negativeIds), Buffer::BufferCorruptionException);
}

TEST(PhpConfigTest, ContainsLooksAtTheFirstLoggerWithTheId) {
    PhpLoggerAttribute loggers;
    PhpLogger first;
    first.id = 1;
    first.values.add(10);
    PhpLogger second;
    second.id = 1;
    second.values.add(20);
    loggers.get().add(first);
    loggers.get().add(second);
    EXPECT_TRUE(loggers.contains(1, 10));
    // The search ends at the first logger with id 1, so the value 20 of the second one is not
    // found.
    EXPECT_FALSE(loggers.contains(1, 20));
    EXPECT_FALSE(loggers.contains(2, 10));
}

TEST(PhpConfigTest, DefaultsInWireOrder) {
    FixedClock clock(0x01020304);
    PhpConfig config(clock);
    EXPECT_EQ(PhpConfig::MEMBER_COUNT, config.getMemberCount());
    const std::vector<uint8_t> expected = {
        0, 0, 0, 30,                                          // member count
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,       // four empty entry lists
        1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,                      // members 5 to 15
        0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0,       // members 16 to 19: 1024
        0, 0, 0, 0,                                           // 20
        0,                                                    // 21
        0, 0, 0, 250,                                         // 22: string capture length
        1,                                                    // 23
        0, 0, 0, 32,                                          // 24
        0,                                                    // 25
        0, 0, 0, 0,                                           // 26: loggers
        0, 0, 0, 0,                                           // 27: names
        0, 0, 0, 0,                                           // 28: autosensor rate
        0, 0, 0, 0, 0, 0, 0, 0,                               // 29
        0x01, 0x02, 0x03, 0x04,                               // 30: construction time in seconds
    };
    EXPECT_EQ(expected, bytesOf(config));

    PhpConfig read(clock);
    // A value other than the default makes sure that the 250 below comes from the bytes read.
    read.stringCaptureLength.set(1);
    auto buffer = bufferOf(expected);
    read.readFrom(*buffer);
    EXPECT_EQ(250, read.stringCaptureLength.get());
}

TEST(PhpConfigTest, ConfigurationsOfDifferentSecondsDiffer) {
    FixedClock earlier(100);
    FixedClock later(101);
    PhpConfig a(earlier);
    PhpConfig b(later);
    EXPECT_NE(bytesOf(a), bytesOf(b));
    EXPECT_EQ(100, a.recoveryRevision.get());
    EXPECT_EQ(101, b.recoveryRevision.get());
    // Copying keeps the revision of the source, so both write the same bytes.
    PhpConfig copy(a);
    EXPECT_EQ(bytesOf(a), bytesOf(copy));
}

}  // namespace
