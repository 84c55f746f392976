// The relay's package reader and processor: which bytes reach the relay's forwardBlock for a
// given length and start, a package beyond the bytes received, and a processor without relay.
#include "technology/zagent/protocol/OffPlatformProtocol.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "support/base/LogCapture.h"
#include "technology/zagent/processor/OffPlatformEventProcessor.h"
#include "technology/zagent/processor/RelayPort.h"
#include "util/ConnectionError.h"

namespace {

// Records the blocks handed on by the processor. Only forwardBlock is overridden; the port's other
// calls keep their defaults.
class Relay : public zagent::processor::RelayPort {
public:
    // Copies the bytes, because the pointer leads into the reader's buffer, which the next package
    // may change.
    void forwardBlock(const uint8_t* bytes, uint32_t length) override {
        blocks.emplace_back(reinterpret_cast<const char*>(bytes), length);
    }
    std::vector<std::string> blocks;
};

// Two packages back to back: 40 bytes of 'a' and 24 of 'b', each behind its u32 size.
std::string packages() {
    // 0x28 is 40, the four size bytes plus 36 letters. The length 4 is needed because the literal
    // starts with zero bytes.
    std::string bytes = std::string("\x00\x00\x00\x28", 4) + std::string(36, 'a');
    // 0x18 is 24, or 4 + 20. This package starts at offset 40 and ends at 64.
    bytes += std::string("\x00\x00\x00\x18", 4) + std::string(20, 'b');
    return bytes;
}

class OffPlatformProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        protocol_.init();
        // The limit stands for the bytes received: 64, though the memory behind the buffer has
        // 128.
        protocol_.getBuffer()->setLimit(64);
    }

    testsupport::LogCapture log_;
    Relay relay_;
    zagent::processor::OffPlatformEventProcessor processor_{&relay_, log_.get(), 1000, nullptr};
    // Declared before protocol_, which reads directly from this memory. Tests may change bytes in
    // place, but a change of length could move the data and leave the protocol with a stale
    // pointer.
    std::string memory_ = packages() + std::string(64, '\0');
    zagent::protocol::OverlayByteBufferOffPlatformProtocol protocol_{log_.get(), 128, memory_.data()};
};

TEST_F(OffPlatformProtocolTest, HandsWholePackagesByTheirSizeOrTheGivenLength) {
    const std::string all = packages();
    const struct {
        const char* name;
        uint32_t length;
        uint32_t start;
        std::string block;
    } cases[] = {
        {"size field read at the position", 0, 0, all.substr(0, 40)},
        {"size field read at the start", 0, 40, all.substr(40, 24)},
        {"a given length is not read", 10, 0, all.substr(0, 10)},
        {"a given length at a start", 24, 40, all.substr(40, 24)},
    };
    for (const auto& c : cases) {
        relay_.blocks.clear();
        // The rows with start 0 read at the position, so it must not be left where the row before
        // put it.
        protocol_.getBuffer()->setPosition(0);
        EXPECT_EQ(protocol_.processBlock(&processor_, c.length, c.start), c.block.size()) << c.name;
        EXPECT_EQ(relay_.blocks, std::vector<std::string>{c.block}) << c.name;
    }
}

TEST_F(OffPlatformProtocolTest, APackageBeyondTheBytesReceivedIsRefused) {
    // The memory is large enough for 72 bytes, so the refusal comes from the limit and not from
    // the size of the buffer.
    memory_[3] = '\x48';  // 72 bytes claimed, 64 received
    try {
        protocol_.processBlock(&processor_, 0, 0);
        FAIL() << "no refusal";
    } catch (const util::ConnectionError& error) {
        EXPECT_EQ(error.getCode(), 70024);
    }
    // A length given by the caller is checked as well: 40 + 30 is 70, beyond the limit of 64.
    EXPECT_THROW(protocol_.processBlock(&processor_, 30, 40), util::ConnectionError);
    EXPECT_TRUE(relay_.blocks.empty());
}

TEST_F(OffPlatformProtocolTest, WithoutRelayTheBlockIsDroppedWithASevereLine) {
    zagent::processor::OffPlatformEventProcessor orphan(nullptr, log_.get(), 1000, nullptr);
    // The block counts as consumed even though nobody took it, so the reader moves on to the next
    // package.
    EXPECT_EQ(protocol_.processBlock(&orphan, 0, 0), 40u);
    EXPECT_TRUE(log_.contains("OffPlatformEventProcessor::processEvent failed. There is no PellinAgent."));

    zagent::protocol::ByteBufferOffPlatformProtocol own(log_.get(), 64);
    own.init();
    own.getBuffer()->setLimit(64);
    // This variant owns its buffer, so the bytes are copied in. No flip follows, because the start
    // of 40 below tells the reader where to look.
    own.getBuffer()->put(reinterpret_cast<const uint8_t*>(memory_.data()), 64);
    EXPECT_EQ(own.processBlock(&processor_, 0, 40), 24u);
    EXPECT_EQ(relay_.blocks, std::vector<std::string>{packages().substr(40, 24)});
}

// A processor that does not dump hands the dump file it was given back, open, to its caller.
TEST_F(OffPlatformProtocolTest, AProcessorThatDoesNotDumpAnswersTheFileItWasGiven) {
    FILE* file = std::tmpfile();
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(file, processor_.dumpBlock(file, reinterpret_cast<const uint8_t*>(memory_.data()), 40, nullptr));
    EXPECT_EQ(nullptr, processor_.dumpBlock(nullptr, reinterpret_cast<const uint8_t*>(memory_.data()), 40, nullptr));
    // The file must still be open here, which holds only if neither call closed it.
    EXPECT_EQ(0, std::fclose(file));
}

}  // namespace
