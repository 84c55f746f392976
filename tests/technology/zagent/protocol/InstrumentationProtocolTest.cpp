// The package reader over package streams of the mainframe-side peer (tools/mainframe): the
// dispatch of a transaction's messages, the address-space switching by ASID, the length checks,
// the packages and messages it must refuse or skip, and what reaches the fallback processor.
#include "technology/zagent/protocol/InstrumentationProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/ScratchDirectory.h"
#include "support/zagent/ProcessorDoubles.h"
#include "technology/zagent/base/InstrumentationProtocolError.h"
#include "util/ConnectionError.h"

namespace {

namespace oc = zagent::protocol::osr::communication;
namespace tz = testsupport::zagent;
using zagent::base::InstrumentationProtocolError;
using Calls = std::vector<std::string>;

// Runs the reader over byte streams that a Python script writes once for the suite. A test places
// a stream in the buffer of protocol_, which passes each message through processor_; factory_
// makes the message objects and handler_ records the calls. The checks then compare the recorded
// calls, the factory's counts and the log of agent_. Pool, directory and script result are shared
// by the tests, all other members are new for each.
class InstrumentationProtocolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The cast gives the null pointer its type, so the constructor taking an apr_pool_t is
        // chosen.
        pool_ = new util::AprPool(static_cast<apr_pool_t*>(nullptr), "InstrumentationProtocolTest");
        directory_ = new testsupport::ScratchDirectory("zstreams");
        // The result is only stored here. SetUp checks it, so a failing script shows its output in
        // each test.
        made_ = new testsupport::ChildResult(testsupport::runChild(
            {"/usr/bin/python3", std::string(testsupport::build::sourceDir) + "/tools/mainframe/make_streams.py",
             directory_->path(), "4"},
            {}));
    }
    static void TearDownTestSuite() {
        // Released in the reverse order of creation.
        delete made_;
        delete directory_;
        delete pool_;
    }

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works on streams
        // that were not written.
        ASSERT_EQ(made_->exitStatus, 0) << made_->output;
        // The factory and the collector are connected before init and before the first package,
        // because the reader finds its factories and address spaces through them.
        agent_.defaultFactory = &factory_;
        reader_.collector = &collector_;
        // Fine lines off, so that the throttler alone decides which warnings are written.
        agent_.log.log().setFileLevel(util::Log::CONFIG);
        protocol_.init();
    }

    static std::string stream(const std::string& name) { return testsupport::readWholeFile(directory_->file(name)); }
    // The index-th package of a stream.
    static std::string packageAt(const std::string& bytes, int index) {
        // Walks the stream from package to package: each size counts its own four bytes, so adding
        // it lands on the next size field. The index starts at 0 and must name a package that
        // exists.
        size_t at = 0;
        for (;;) {
            const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
            const size_t size = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
            // The index is compared before it is decremented: index 2 skips two packages and
            // returns the third.
            if (index-- == 0) return bytes.substr(at, size);
            at += size;
        }
    }
    // Places bytes in the buffer, position 0, limit at their end.
    void place(const std::string& bytes) {
        agent::communication::AbstractByteBuffer& buffer = *protocol_.getBuffer();
        // Clear, put, flip in this order: put writes from the position on, and flip then makes the
        // written bytes the readable range.
        buffer.clear();
        buffer.put(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
        buffer.flip();
    }
    // Reads every package of bytes as the connection's reader does; answers the sizes consumed.
    std::vector<uint32_t> feed(const std::string& bytes) {
        place(bytes);
        std::vector<uint32_t> sizes;
        agent::communication::AbstractByteBuffer& buffer = *protocol_.getBuffer();
        // Kept apart because the buffer's limit is set again from it before every package.
        const uint32_t end = buffer.limit();
        uint32_t at = 0;
        while (at < end) {
            // The limit goes back to the end of the stream before the position is moved, so the
            // rest of the stream is readable whatever the last package left behind.
            buffer.setLimit(end);
            buffer.setPosition(at);
            // A length of 0 lets the reader take the size from the package itself, and a start of
            // 0 makes it read at the position set just above.
            const uint32_t consumed = protocol_.processBlock(&processor_, 0, 0);
            // Without this a package that consumes nothing would be read again forever.
            if (consumed == 0) break;
            sizes.push_back(consumed);
            at += consumed;
        }
        return sizes;
    }

    static util::AprPool* pool_;
    static testsupport::ScratchDirectory* directory_;
    static testsupport::ChildResult* made_;

    // The order of these members matters, since they are constructed from top to bottom: the host
    // before the collector, the handler before the factory, and agent and reader before the
    // processor and protocol that take their addresses.
    tz::SpaceHost host_;
    tz::FakeAgent agent_;
    tz::RecordingHandler handler_;
    tz::DecodingFactory factory_{&handler_};
    // The peer's packages name the regions 0x0123 and 0x0456 of a data collector of its own ASID.
    tz::TestCollector collector_{host_, 0x0100};
    tz::TestRegion* region_ = tz::addRegion(collector_, host_, 0x0123);
    tz::TestRegion* other_ = tz::addRegion(collector_, host_, 0x0456);
    tz::FakeReader reader_;
    zagent::processor::AgentInstrumentationEventProcessor processor_{&agent_, 100, &reader_};
    // The buffer takes a whole stream at once, since place puts all its bytes in a single call.
    zagent::protocol::ByteBufferInstrumentationProtocol protocol_{agent_.getLog(), 65536, &reader_};
};

// The definitions start as null; the objects exist only between SetUpTestSuite and
// TearDownTestSuite.
util::AprPool* InstrumentationProtocolTest::pool_ = nullptr;
testsupport::ScratchDirectory* InstrumentationProtocolTest::directory_ = nullptr;
testsupport::ChildResult* InstrumentationProtocolTest::made_ = nullptr;

// The stream has two packages: the ping alone in the first, the other five messages in the second.
// A recorded call gives the kind, the event id and the package number, with "ignore" where the
// sequence check is skipped, so startPath, first in package 2, has none.
TEST_F(InstrumentationProtocolTest, ATransactionOfThePeerReachesTheHandlerInOrderStampedPerPackage) {
    const std::string bytes = stream("transaction.bin");
    const std::vector<uint32_t> sizes = feed(bytes);
    ASSERT_EQ(sizes.size(), 2u);
    // The sizes add up to the stream, so no byte between or behind the packages was skipped.
    EXPECT_EQ(sizes[0] + sizes[1], bytes.size());
    // The first message of a package is sequence checked, the others are not; all carry its number.
    EXPECT_EQ(handler_.calls(), (Calls{"ping 1 1", "startPath 50 2", "enter 20 2 ignore", "capture 30 2 ignore",
                                       "exit 21 2 ignore", "endPath 51 2 ignore"}));
    EXPECT_EQ(factory_.created.load(), 6);
    EXPECT_EQ(factory_.released.load(), 6) << "every message handled inline goes back to its factory";
    EXPECT_EQ(protocol_.getPackageCount(), 2u);
    EXPECT_EQ(region_->getEventCount(50), 1u);
    const uint8_t path[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    uint64_t pathKey = 0;
    // The key is the eight path bytes as they lie in memory, so copying them gives the same key on
    // a host of either byte order.
    std::memcpy(&pathKey, path, sizeof pathKey);
    ASSERT_EQ(region_->getContextCount(), 1u);
    // The start carried package number 2, so the context now waits for 3.
    EXPECT_EQ(region_->getContext(pathKey, 0)->getExpectedSequenceNumber(), 3)
        << "the start was checked against the package number";
}

// The factory of a package's address space is looked up once a package, and each message goes to
// the processor with that address space and the factory's handler: nothing is looked up again for
// it on its way.
TEST_F(InstrumentationProtocolTest, APackagesAddressSpaceAndFactoryAreResolvedOnceAndCarriedByItsMessages) {
    const std::string bytes = stream("transaction.bin");
    ASSERT_EQ(feed(bytes).size(), 2u);
    ASSERT_EQ(handler_.calls().size(), 6u);
    // One lookup for each of the two packages. One more for each of the six messages would make 8.
    EXPECT_EQ(agent_.factoryListLookups.load(), 2) << "the reader's factories, once a package; none for a message";
    // The reader records the address space's message time once a package, the sequence check
    // once for the transaction's start.
    EXPECT_EQ(region_->messageTimes.load(), 3);
}

TEST_F(InstrumentationProtocolTest, TheAsidOfEachPackageChoosesTheCurrentAddressSpace) {
    struct Row {
        uint16_t asid;
        zagent::model::AddressSpace* current;
    };
    const std::string bytes = stream("asids.bin");
    // One row for each package in the stream. ASID 0 must clear the current address space instead
    // of leaving the one before, and the last row shows that a known ASID sets it again.
    const Row rows[] = {{0x0123, region_}, {0x0123, region_}, {0x0456, other_}, {0, nullptr}, {0x0123, region_}};
    place(bytes);
    agent::communication::AbstractByteBuffer& buffer = *protocol_.getBuffer();
    const uint32_t end = buffer.limit();
    uint32_t at = 0;
    for (const Row& row : rows) {
        buffer.setLimit(end);
        // Unlike feed, this passes the offset as the start and does not move the position. For the
        // first package the offset is 0 and the position is still 0 from place.
        at += protocol_.processBlock(&processor_, 0, at);
        EXPECT_EQ(protocol_.getCurrentAsid(), row.asid) << at;
        EXPECT_EQ(protocol_.getCurrentAddressSpace(), row.current) << at;
    }
    // All five packages are consumed although only four pings reach the handler.
    EXPECT_EQ(at, end);
    EXPECT_EQ(handler_.calls(), (Calls{"ping 1 1", "ping 1 1", "ping 1 1", "ping 1 1"}))
        << "a ping without an address space ends its package unread";

    // The collector still knows the region, but an unregistered one must not become current: ASID
    // and address space are both reset.
    other_->setRegistered(false);
    feed(packageAt(stream("asids.bin"), 2));  // the 0x0456 package
    EXPECT_EQ(protocol_.getCurrentAsid(), 0);
    EXPECT_EQ(protocol_.getCurrentAddressSpace(), nullptr);
    // The log prints both numbers in decimal: 1110 is 0x0456, the address space, and 256 is
    // 0x0100, the collector.
    EXPECT_TRUE(agent_.log.contains("Found address space[1110] from osr[256], but it is not registered."))
        << agent_.log.text();
}

// Message 74 reads as 12 bytes where 14 were announced. The difference is noticed after the
// message was read, so the noop reaches the handler in both rows. While the warning is throttled
// the reader goes on to the ping behind it; otherwise it throws and the ping is lost.
TEST_F(InstrumentationProtocolTest, AMessageLengthMismatchIsRepairedWhileThrottledAndRefusedOtherwise) {
    struct Row {
        bool throttled;
        Calls calls;
        bool refused;
    };
    const Row rows[] = {{true, {"noop 74 4", "ping 1 4 ignore"}, false}, {false, {"noop 74 4"}, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.throttled ? "throttled" : "not throttled");
        // Each row builds its own set of objects, because the throttler and the log keep their
        // state and the first row would change the outcome of the second.
        tz::SpaceHost host;
        tz::FakeAgent agent;
        agent.log.log().setFileLevel(util::Log::CONFIG);
        tz::RecordingHandler handler;
        tz::DecodingFactory factory(&handler);
        agent.defaultFactory = &factory;
        tz::TestCollector collector(host, 0x0100);
        tz::addRegion(collector, host, 0x0123);
        tz::FakeReader reader;
        reader.collector = &collector;
        zagent::processor::AgentInstrumentationEventProcessor processor(&agent, 100, &reader);
        zagent::protocol::ByteBufferInstrumentationProtocol reading(agent.getLog(), 4096, &reader);
        reading.init();
        // Asking once uses up the first permission for this key, so the reader's own question
        // falls into the throttled window.
        if (row.throttled) agent.getThrottler().shouldLog(util::String("USS00006"));
        const std::string bytes = stream("length.bin");
        reading.getBuffer()->clear();
        reading.getBuffer()->put(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
        reading.getBuffer()->flip();
        if (row.refused) {
            try {
                reading.processBlock(&processor, 0, 0);
                // ADD_FAILURE does not leave the test, so the log and the recorded calls are still
                // checked.
                ADD_FAILURE() << "no error";
            } catch (const InstrumentationProtocolError& error) {
                EXPECT_STREQ(error.what(), "Error in the parsing routine, message length is invalid.");
                EXPECT_EQ(error.getCode(), 0);
            }
            EXPECT_TRUE(
                agent.log.contains("Length error while parsing event message. Number of bytes read=12, "
                                   "expected size=14, eventId=74."))
                << agent.log.text();
        } else {
            // The answer covers the whole package, the repaired message included.
            EXPECT_EQ(reading.processBlock(&processor, 0, 0), bytes.size());
            EXPECT_FALSE(agent.log.contains("Length error")) << agent.log.text();
        }
        EXPECT_EQ(handler.calls(), row.calls);
    }
}

TEST_F(InstrumentationProtocolTest, WithoutAnAddressSpaceOnlyTheKindsOfTheDefaultFactoryAreRead) {
    // Control goes through the default factory to the fallback processor; statistics cannot be
    // read without an address space and ends the package.
    std::string bytes = stream("unknown.bin");
    // The full size is consumed in one call although the second message is not read, so the
    // connection's reader continues at the next package.
    EXPECT_EQ(feed(bytes), std::vector<uint32_t>{static_cast<uint32_t>(bytes.size())});
    // Only the control message was created; the statistics message was given up before any factory
    // made an object for it.
    EXPECT_EQ(factory_.created.load(), 1);
    EXPECT_EQ(factory_.released.load(), 1);
    EXPECT_EQ(protocol_.getCurrentAddressSpace(), nullptr);
    EXPECT_FALSE(agent_.log.contains("Length error")) << agent_.log.text();

    // A test for SMO is consumed by its four bytes alone, and the next message is read after it.
    bytes = stream("smo.bin");
    EXPECT_EQ(feed(bytes), std::vector<uint32_t>{static_cast<uint32_t>(bytes.size())});
    // The count runs on from the first stream, so smo.bin added exactly one message, the one
    // behind the test for SMO.
    EXPECT_EQ(factory_.created.load(), 2);
}

// Without a collector the connection is still read: the ping is handled, and each message meant
// for the collector is counted as unsent and reaches no handler.
TEST_F(InstrumentationProtocolTest, WhileDisconnectedEveryMessageForTheCollectorIsCountedUnhandled) {
    agent_.connected = false;
    const std::string bytes = stream("transaction.bin");
    const std::vector<uint32_t> sizes = feed(bytes);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0] + sizes[1], bytes.size());
    EXPECT_EQ(handler_.calls(), Calls{"ping 1 1"});
    // The messages are still decoded and given back to the factory, so being disconnected neither
    // leaks them nor leaves the stream half read.
    EXPECT_EQ(factory_.created.load(), 6);
    EXPECT_EQ(factory_.released.load(), 6);
    // The ids stand in the order of arrival. The ping, id 1, is missing because it was handled.
    EXPECT_EQ(agent_.unsent(), (std::vector<int32_t>{50, 20, 30, 21, 51}));
}

TEST_F(InstrumentationProtocolTest, APackageSizeOutOfBoundsIsRefusedCountedAndWarnedOncePerWindow) {
    const std::string good = packageAt(stream("transaction.bin"), 0);
    // Changes only the size field; the rest stays a well-formed package, so the refusal can only
    // come from the size.
    auto withSize = [&](uint32_t size) {
        std::string bytes = good;
        bytes[0] = static_cast<char>(size >> 24);
        bytes[1] = static_cast<char>(size >> 16);
        bytes[2] = static_cast<char>(size >> 8);
        bytes[3] = static_cast<char>(size);
        return bytes;
    };
    // Two fixed sizes, one byte more than was received, zero, and an intact size field with only
    // one byte behind it.
    const std::string packages[] = {withSize(15), withSize(32701), withSize(static_cast<uint32_t>(good.size() + 1)),
                                    withSize(0), good.substr(0, 5)};
    for (const std::string& bytes : packages) {
        place(bytes);
        try {
            protocol_.processBlock(&processor_, 0, 0);
            ADD_FAILURE() << "no error for " << bytes.size();
        } catch (const InstrumentationProtocolError& error) {
            EXPECT_EQ(error.getCode(), 0);
            EXPECT_NE(std::string(error.what()).find("Invalid package size: "), std::string::npos);
        }
        // A refusal leaves position and limit as place set them.
        EXPECT_EQ(protocol_.getBuffer()->position(), 0u) << "the reader decides where to go on";
        EXPECT_EQ(protocol_.getBuffer()->limit(), bytes.size());
    }
    EXPECT_EQ(protocol_.getCorruptPackageCount(), 5u);
    // The first refusal writes the one line. The other four fall into the same window: they raise
    // the corrupt count to 5 but stay out of the log.
    EXPECT_EQ(agent_.log.countLines("Invalid package size: 15, real size: " + std::to_string(good.size())), 1)
        << agent_.log.text();
    EXPECT_EQ(agent_.log.countLines("Invalid package size"), 1) << agent_.log.text();
    EXPECT_EQ(factory_.created.load(), 0);
    feed(good);
    EXPECT_EQ(handler_.calls(), Calls{"ping 1 1"}) << "the next good package is read";
}

TEST_F(InstrumentationProtocolTest, AMessageRunningPastItsPackageEndsThePackageAsCorrupt) {
    std::string bytes = packageAt(stream("transaction.bin"), 0);
    // The two bytes are a big-endian size. 200 is more than the package holds, while the package's
    // own size stays valid, so only the check of the message can fail.
    bytes[16] = 0;
    bytes[17] = static_cast<char>(200);  // the ping's wire size
    // The corrupt package is skipped as a whole and nothing is thrown; its own size is still good
    // enough to find the next one.
    EXPECT_EQ(feed(bytes), std::vector<uint32_t>{static_cast<uint32_t>(bytes.size())});
    EXPECT_EQ(factory_.created.load(), 0) << "nothing is read of a message that does not fit";
    EXPECT_EQ(protocol_.getCorruptPackageCount(), 1u);
    EXPECT_EQ(agent_.log.countLines("Length error while parsing blocked message[1.1], last messageType="), 1)
        << agent_.log.text();
    feed(stream("transaction.bin"));
    // One ping and the five transaction messages; the corrupt package added none.
    EXPECT_EQ(handler_.count(), 6u) << "the next packages are read";
}

TEST_F(InstrumentationProtocolTest, LogAndExceptionMessagesReachNoHandler) {
    feed(stream("unsupported.bin"));
    EXPECT_TRUE(handler_.calls().empty());
    EXPECT_EQ(agent_.log.countLines("Unsupported event detected: Log[90], seqNum=3"), 1) << agent_.log.text();
    EXPECT_EQ(agent_.log.countLines("Unsupported event detected: Exception[91], seqNum=3"), 1) << agent_.log.text();
}

TEST_F(InstrumentationProtocolTest, AProcessorWithoutAgentIsRefusedBeforeAnythingIsRead) {
    // No bytes are placed in this buffer, so the error has to come from the check of the processor
    // and not from a package.
    zagent::protocol::ByteBufferInstrumentationProtocol fresh(agent_.getLog(), 128, &reader_);
    fresh.init();
    zagent::processor::AgentInstrumentationEventProcessor orphan(nullptr, 100, &reader_);
    EXPECT_THROW(fresh.processBlock(nullptr, 0, 0), util::ConnectionError);
    // A processor that exists but holds no agent is refused with the same error as a null one.
    EXPECT_THROW(fresh.processBlock(&orphan, 0, 0), util::ConnectionError);
}

}  // namespace
