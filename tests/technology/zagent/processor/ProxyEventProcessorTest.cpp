// The relay's frame builder: when a frame is sent (the next package would not fit, cleanUp), its
// header and compressed form (inflated by Python's zlib), the refusals (a package larger than the
// buffer, a relay that is not connected), a send that fails, and the zIIP path.
#include "technology/zagent/processor/ProxyEventProcessor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/communication/Buffer.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/processor/RelayPort.h"
#include "util/ConnectionError.h"

namespace {

// A package of one byte more, 8193, is refused, while one of exactly this size is taken.
constexpr uint32_t BUFFER = 8192;
// The last payload length that still goes out plain: 4096 bytes are sent as they are, 4097 are
// compressed.
constexpr uint32_t BOUNDARY = 4096;

// Stands in for the connection side of the relay. The processor asks it for sizes and switches and
// hands it finished frames, and the tests steer it by setting its public fields between calls. The
// log is borrowed and must outlive it.
class Relay : public zagent::processor::RelayPort {
public:
    explicit Relay(util::Log* log) : log_(log) {}
    util::Log* getLog() override { return log_; }
    bool isConnectedToTolvarAgent() override { return connected; }
    bool isZiipEnabled() override { return ziip; }
    uint32_t getBufferSize() override { return BUFFER; }
    uint32_t getCompressBoundary() override { return boundary; }
    // A failing send throws before anything is recorded, so sent holds just the frames that went
    // through. The bytes are copied, which keeps an entry valid when the processor fills its
    // buffer again.
    void sendOnDataChannel(const uint8_t* bytes, uint32_t length) override {
        if (failSends) throw util::ConnectionError("Broken pipe", 32);
        sent.emplace_back(reinterpret_cast<const char*>(bytes), length);
    }
    // The block is recorded whatever smoStatus answers, so an entry in smo does not show that it
    // was accepted.
    int32_t sendEventToSmo(const uint8_t* bytes, uint32_t length) override {
        smo.emplace_back(reinterpret_cast<const char*>(bytes), length);
        return smoStatus;
    }
    void countSent(uint64_t f, uint64_t b) override {
        frames += f;
        bytes += b;
    }
    // Clears connected as a real disconnect would; a test that wants to send again has to set it
    // back itself.
    void disconnect() override {
        ++disconnects;
        connected = false;
    }

    uint32_t boundary = BOUNDARY;
    bool connected = true;
    bool ziip = false;
    bool failSends = false;
    int32_t smoStatus = 0;
    std::vector<std::string> sent;
    std::vector<std::string> smo;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    int disconnects = 0;

private:
    util::Log* log_;
};

// A package of size bytes: its size field, then a filler that tells packages apart.
std::string package(uint32_t size, char fill) {
    std::string bytes(size, fill);
    // The size is big-endian and counts its own four bytes, so size must be at least 4. A size of
    // 8193 becomes 00 00 20 01.
    bytes[0] = static_cast<char>(size >> 24);
    bytes[1] = static_cast<char>(size >> 16);
    bytes[2] = static_cast<char>(size >> 8);
    bytes[3] = static_cast<char>(size);
    return bytes;
}

// Reads the big-endian length at the start of a frame: 00 00 10 00 gives 4096. The frame needs
// four bytes at least. Going through uint8_t keeps bytes above 0x7F from being sign-extended.
uint32_t frameLength(const std::string& frame) {
    const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

class ProxyEventProcessorTest : public ::testing::Test {
protected:
    void add(zagent::processor::ProxyEventProcessor& processor, const std::string& bytes) {
        processor.processBlock(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    }

    testsupport::LogCapture log_;
    Relay relay_{log_.get()};
};

// A frame goes as soon as the gathered bytes plus the next package would reach 8192. 4000 + 4192
// is exactly 8192, so the first 4000 leave alone; 4000 + 4191 is 8191 and stays one frame.
TEST_F(ProxyEventProcessorTest, AFrameGoesWhenTheNextPackageWouldNotFit) {
    const struct {
        const char* name;
        std::vector<uint32_t> packages;
        // Payload lengths of the frames sent while adding, then the one cleanUp sends.
        std::vector<uint32_t> frames;
    } cases[] = {
        {"below the buffer", {1000, 1000, 1000}, {3000}},
        {"the third does not fit", {3000, 3000, 3000}, {6000, 3000}},
        {"reaching the size exactly flushes first", {4000, 4192}, {4000, 4192}},
        {"one byte short stays", {4000, 4191}, {8191}},
        {"a package of the whole buffer", {100, BUFFER}, {100, BUFFER}},
    };
    relay_.boundary = BUFFER;  // every frame plain
    for (const auto& c : cases) {
        // The relay is shared by all rows, so its record is emptied; the processor is new for each
        // row and starts with no gathered bytes.
        relay_.sent.clear();
        zagent::processor::ProxyEventProcessor processor(&relay_, 1000);
        std::string payload;
        char fill = 'a';
        for (uint32_t size : c.packages) {
            const std::string bytes = package(size, fill++);
            // The packages in the order added, whatever the split into frames; the fill letter
            // advances with each one, so a lost or swapped package shows in the final comparison.
            payload += bytes;
            add(processor, bytes);
        }
        processor.cleanUp(0);
        EXPECT_EQ(processor.getBufferedLength(), 0u) << c.name;
        processor.cleanUp(0);  // nothing left: no empty frame
        ASSERT_EQ(relay_.sent.size(), c.frames.size()) << c.name;
        std::string received;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const std::string& frame = relay_.sent[i];
            // Stops the test before the flag byte is read and the header is cut off a frame that
            // is too short for either.
            ASSERT_GE(frame.size(), 5u) << c.name;
            EXPECT_EQ(frame[4], 0) << c.name << " frame " << i;
            EXPECT_EQ(frameLength(frame), c.frames[i]) << c.name << " frame " << i;
            EXPECT_EQ(frame.size(), c.frames[i] + 5u) << c.name << " frame " << i;
            received += frame.substr(5);
        }
        EXPECT_EQ(received, payload) << c.name;
    }
}

TEST_F(ProxyEventProcessorTest, AFrameAboveTheBoundaryIsZlibDataThatPythonInflates) {
    zagent::processor::ProxyEventProcessor processor(&relay_, 1000);
    const std::string atBoundary = package(BOUNDARY, 'b');
    add(processor, atBoundary);
    processor.cleanUp(0);
    std::string above = package(BOUNDARY + 1, 'c');
    // Letters A to W repeat from index 4 on, leaving the size field intact. The repetition lets
    // zlib shrink the data, which the length comparison below needs.
    for (size_t i = 4; i < above.size(); ++i) above[i] = static_cast<char>('A' + i % 23);
    add(processor, above);
    processor.cleanUp(0);

    ASSERT_EQ(relay_.sent.size(), 2u);
    // The length 5 is given because the literal contains zero bytes. 0x1000 is 4096, and the fifth
    // byte, 0, marks a plain frame.
    EXPECT_EQ(relay_.sent[0], std::string("\x00\x00\x10\x00\x00", 5) + atBoundary);
    const std::string& compressed = relay_.sent[1];
    EXPECT_EQ(static_cast<uint8_t>(compressed[4]), 0x80);
    // For a compressed frame the length field counts the compressed bytes that follow, not the
    // payload they inflate to.
    EXPECT_EQ(frameLength(compressed), compressed.size() - 5);
    EXPECT_LT(compressed.size(), above.size());
    EXPECT_EQ(relay_.frames, 2u);
    // The byte count is of the payload before compression, without headers: 4096 + 4097 = 8193.
    EXPECT_EQ(relay_.bytes, uint64_t{BOUNDARY} + BOUNDARY + 1);

    testsupport::ScratchDirectory scratch;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the child opens it. The five header bytes are no part of the zlib data.
    std::ofstream(scratch.file("frame.z"), std::ios::binary) << compressed.substr(5);
    std::ofstream(scratch.file("payload"), std::ios::binary) << above;
    // The child ends with 0 only if the inflated bytes equal the payload; a difference, or data
    // that zlib rejects, ends it with a nonzero status.
    const testsupport::ChildResult inflated = testsupport::runChild(
        {"/usr/bin/python3", "-c",
         "import sys, zlib; z = open(sys.argv[1], 'rb').read(); p = open(sys.argv[2], 'rb').read(); "
         "sys.exit(0 if zlib.decompress(z) == p else 1)",
         scratch.file("frame.z"), scratch.file("payload")},
        {});
    EXPECT_EQ(inflated.exitStatus, 0) << inflated.output;
}

TEST_F(ProxyEventProcessorTest, RefusalsLeaveTheFrameAsItWas) {
    zagent::processor::ProxyEventProcessor processor(&relay_, 1000);
    const std::string first = package(100, 'a');
    add(processor, first);

    const std::string tooLarge = package(BUFFER + 1, 'x');
    // 100 + 8193 does not fit, so the gathered 100 bytes are flushed first. The package is then
    // too large even for the empty buffer, hence position=0 in the log line.
    EXPECT_THROW(add(processor, tooLarge), agent::communication::Buffer::BufferOverflowException);
    EXPECT_TRUE(log_.contains("Buffer overflow processing Pellin data block."));
    EXPECT_TRUE(log_.contains("Data block size:8193, buffer.position=0, buffer.limit=8192"));
    // The gathered package was sent before the refusal.
    ASSERT_EQ(relay_.sent.size(), 1u);
    EXPECT_EQ(relay_.sent[0].substr(5), first);

    relay_.connected = false;
    add(processor, package(50, 'n'));
    processor.cleanUp(0);
    EXPECT_EQ(processor.getBufferedLength(), 0u);
    // Matches the two packages that never went out: the oversized one and the one offered while
    // disconnected.
    EXPECT_EQ(processor.getDroppedCount(), 2u);
    EXPECT_EQ(relay_.sent.size(), 1u);
}

TEST_F(ProxyEventProcessorTest, AFailedSendDisconnectsTheRelayAndTheFrameGoesAfterTheReconnect) {
    zagent::processor::ProxyEventProcessor processor(&relay_, 1000);
    const std::string kept = package(200, 'k');
    add(processor, kept);
    relay_.failSends = true;
    EXPECT_THROW(processor.cleanUp(0), util::ConnectionError);
    EXPECT_EQ(relay_.disconnects, 1);
    EXPECT_TRUE(log_.contains("Disconnecting from the TolvarAgent while sending internal event data. The following "
                              "error occurred: Broken pipe"));
    // The 200 bytes stay gathered after the failure, which is what lets a later cleanUp send them.
    EXPECT_EQ(processor.getBufferedLength(), 200u);

    relay_.failSends = false;
    // Both switches are needed: the failed send made the relay call disconnect, which cleared
    // connected.
    relay_.connected = true;
    processor.cleanUp(0);
    ASSERT_EQ(relay_.sent.size(), 1u);
    // 0xC8 is 200: the whole frame goes again with a fresh header, not a remainder.
    EXPECT_EQ(relay_.sent[0], std::string("\x00\x00\x00\xC8\x00", 5) + kept);
}

TEST_F(ProxyEventProcessorTest, TheZiipPathSendsEachPackageAtOnce) {
    relay_.ziip = true;
    zagent::processor::ProxyEventProcessor processor(&relay_, 1000);
    const std::string one = package(30, 'z');
    // The same package is added twice, so the two entries in smo also show that equal blocks are
    // not merged.
    add(processor, one);
    add(processor, one);
    processor.cleanUp(0);
    EXPECT_EQ(relay_.smo, (std::vector<std::string>{one, one}));
    EXPECT_TRUE(relay_.sent.empty());
    EXPECT_EQ(0u, processor.getDroppedCount());
    // A block the memory object does not take is counted, never reported as sent.
    relay_.smoStatus = -1;
    add(processor, one);
    EXPECT_EQ(1u, processor.getDroppedCount());
}

}  // namespace
