// ctest-labels: threads
// The agent base: the ping delay of a ping interval (with its clamp) and its event to one
// listener, the process figures, the bytes of a written package, the raw event dump (a file that begins with the
// address space's init records, closed when the debug flag goes off), and the listener
// housekeeping of start and terminate.
#include "technology/zagent/zos/AbstractZosAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

#include "agent/DebugFlags.h"
#include "agent/communication/ByteBuffer.h"
#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/MessageHeader.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "util/Apr.h"
#include "util/ConnectionError.h"

namespace {

// Ties APR to a scope: what is declared after a Runtime in the same scope or class is destroyed
// before APR is terminated.
struct Runtime {
    Runtime() { util::initializeApr(); }
    ~Runtime() { util::terminateApr(); }
};

struct SentEvent {
    int32_t type;
    std::string text;
    void* listener;
};

// The records go into the test's vector, not into this object, so the test can read them without
// access to the channel. The vector has to outlive the channel.
class RecordingOutbound : public zagent::zos::OutboundChannel {
public:
    explicit RecordingOutbound(std::vector<SentEvent>& sent) : sent_(sent) {}
    void sendEvent(zagent::protocol::osr::outbound::BaseEvent* event, void* listener) override {
        sent_.push_back({event->getType(), event->toString(), listener});
        // The receiver of an event owns it, so its type and text are copied above before it is
        // deleted.
        delete event;
    }

private:
    std::vector<SentEvent>& sent_;
};

class TestAgent : public zagent::zos::AbstractZosAgent {
public:
    TestAgent(zagent::base::ZConfiguration& configuration, util::Log* log, std::string directory)
        : AbstractZosAgent(&configuration, log), log_(log), directory_(std::move(directory)) {}
    ~TestAgent() override = default;
    // The init records: a marker and the ids of the space.
    FILE* writeInitMessage(FILE* file, zagent::zos::DumpedAddressSpace*) override {
        // The call is counted and the marker written even when withoutInit is set; only the null
        // result tells dumpEvents that the init records failed.
        ++initRecords;
        std::fputs("INIT", file);
        return withoutInit ? nullptr : file;
    }
    bool forwardsLogFileRequests() const override { return false; }
    bool run() override { return false; }
    bool isServerConnected() const override { return true; }
    void logClients() override {}
    util::Log* getLog() const override { return log_; }
    util::TimeProvider* getTimeProvider() override { return nullptr; }
    void onStarted() override { started = true; }
    int initRecords = 0;
    bool withoutInit = false;
    bool started = false;

protected:
    // Sends the dump files to the directory given by the test, which may be one that does not
    // exist, to make the opening fail.
    util::String getDumpDirectory() override { return util::String(directory_.c_str()); }

private:
    util::Log* log_;
    std::string directory_;
};

class Space : public zagent::zos::DumpedAddressSpace {
public:
    std::string getSystemIdEbcdic() const override { return zagent::protocol::osr::StringConv::toEbcdic("SYSA"); }
    // An id from the wire that would leave the directory is defused.
    std::string getSmfIdEbcdic() const override { return zagent::protocol::osr::StringConv::toEbcdic("../X"); }
};

class AbstractZosAgentTest : public ::testing::Test {
protected:
    // Order matters here: members are built from top to bottom and destroyed in reverse, so APR is
    // up before the log and down after everything else, and log_ exists when configuration_ takes
    // its pointer.
    Runtime runtime_;
    testsupport::LogCapture log_;
    testsupport::ScratchDirectory scratch_;
    zagent::base::ZConfiguration configuration_{log_.get(), "qvzagent", "/opt/zagent"};

    // Names come in whatever order the directory gives them. A directory that cannot be opened
    // gives an empty list, because the loop then starts with a null entry.
    std::vector<std::string> dumpFiles() {
        std::vector<std::string> names;
        DIR* directory = opendir(scratch_.path().c_str());
        for (dirent* entry = directory != nullptr ? readdir(directory) : nullptr; entry != nullptr;
             entry = readdir(directory)) {
            const std::string name = entry->d_name;
            // The size test comes first because size() - 4 would wrap around for a shorter name
            // such as "..".
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0) names.push_back(name);
        }
        if (directory != nullptr) closedir(directory);
        return names;
    }
};

TEST(PingDelayTest, DelayOfTheIntervalWithItsClamp) {
    // The delay is one second less than the interval, in milliseconds, held between 500 and 65535
    // to fit 16 bits. 10 gives 9 x 1000 = 9000; 1 would give 0 and is raised to 500; 66 gives
    // 65000, while 67 would give 66000 and is cut to 65535.
    const struct {
        int32_t seconds;
        uint16_t delay;
    } cases[] = {{0, 500}, {1, 500}, {2, 1000}, {10, 9000}, {66, 65000}, {67, 65535}, {100000, 65535}, {-4, 500}};
    for (const auto& c : cases) EXPECT_EQ(c.delay, zagent::zos::AbstractZosAgent::computePingDelay(c.seconds)) << c.seconds;
}

TEST_F(AbstractZosAgentTest, PingDelayGoesToTheListenerThroughTheOutboundChannel) {
    std::vector<SentEvent> sent;
    TestAgent agent(configuration_, log_.get(), scratch_.path());
    int listener = 0;
    agent.sendPingDelay(&listener);  // no outbound channel yet: nothing
    agent.setOutboundChannel(new RecordingOutbound(sent));
    agent.setPingEventInterval(10);
    agent.sendPingDelay(&listener);
    agent.setPingEventInterval(3600);
    agent.sendPingDelay(&listener);
    // Three calls but two events: the one made before the channel was set left nothing behind to
    // be sent later.
    ASSERT_EQ(2u, sent.size());
    // This 10 is the event's type and has nothing to do with the interval of 10 seconds set above.
    EXPECT_EQ(10, sent[0].type);
    EXPECT_EQ("9000", sent[0].text);
    EXPECT_EQ(&listener, sent[0].listener);
    // 3600 seconds would be 3599000 ms, so the upper clamp applies.
    EXPECT_EQ("65535", sent[1].text);
    EXPECT_TRUE(log_.contains("Sending ping delay message to the Osr. PingDelay=9000ms"));
}

TEST_F(AbstractZosAgentTest, ProcessFiguresSinceThePreviousReading) {
    // One agent serves all steps, since it keeps the previous reading; the steps cannot be
    // reordered or run alone.
    TestAgent agent(configuration_, log_.get(), scratch_.path());
    const int64_t s = 1000000000;
    // The sample holds memory in bytes, two processor times, the clock, all three times in
    // nanoseconds, and the number of processors. Step one: 0.25 s + 0.25 s in 1 s is 50 percent,
    // with a processor count of 0 taken as one. Step two: the times grow from 0.5 s to 1.5 s
    // within one second, and 1.0 / 4 processors is 25 percent. Step three has no elapsed time to
    // divide by, and step four would come out at -200 percent; both give 0.
    struct Step {
        const char* name;
        zagent::zos::ProcessSample sample;
        uint64_t memoryMiB;
        double cpuPercent;
    } const steps[] = {
        {"first reading: since the start", {5 * 0x100000 + 7, s / 4, s / 4, s, 0}, 5, 50.0},
        {"half a second of two in one more second, four processors", {0x100000, s / 2, s, 2 * s, 4}, 1, 25.0},
        {"no time passed", {0, s, s, 2 * s, 0}, 0, 0.0},
        {"a counter that went back is never negative", {0, 0, 0, 3 * s, 0}, 0, 0.0},
    };
    for (const Step& step : steps) {
        zagent::zos::ProcessUsage usage;
        agent.collectProcessMetrics(step.sample, usage);
        EXPECT_EQ(step.memoryMiB, usage.memoryMiB) << step.name;
        EXPECT_DOUBLE_EQ(step.cpuPercent, usage.cpuPercent) << step.name;
    }
}

// A message of 8 bytes: its header and "ABCD".
class SmallMessage : public zagent::protocol::osr::communication::MessageHeader {
public:
    int32_t getWireSize() const override { return 8; }
    int32_t getType() const override { return 7; }
    int32_t serialize(zagent::protocol::osr::communication::Buffer& buffer) override {
        // The base class writes the first four bytes, size and type as two 16-bit numbers, from
        // getWireSize() and getType(); only the body is left to add.
        MessageHeader::serialize(buffer);
        buffer.put(reinterpret_cast<const uint8_t*>("ABCD"), 4);
        return 8;
    }
};

TEST(WritePackageTest, HeaderAndMessageBytes) {
    agent::communication::ByteBuffer buffer(64);
    SmallMessage message;
    zagent::zos::AbstractZosAgent::writePackage(message, buffer, 0x1234);
    zagent::zos::AbstractZosAgent::writePackage(message, buffer, 0);
    // A package is a 16-byte header and the message. The header starts with the total length, 0x18
    // = 16 + 8 = 24, then the third argument in bytes 4 and 5, then zeros. The explicit lengths
    // keep the zero bytes in the strings, and "ABCD" is a separate literal because its letters are
    // hex digits and would otherwise be read as part of the \x07 escape.
    const std::string one = std::string("\x00\x00\x00\x18\x12\x34\x00\x00", 8) + std::string(8, '\0') +
                            std::string("\x00\x08\x00\x07" "ABCD", 8);
    std::string two = one;
    // The second package was written with 0 in place of 0x1234, so it differs in these two bytes
    // only.
    two[4] = two[5] = '\0';
    // Two packages of 24 bytes: the second call appends at the buffer's position and does not
    // start over.
    ASSERT_EQ(48u, buffer.position());
    EXPECT_EQ(one + two, std::string(reinterpret_cast<const char*>(buffer.array()), 48));
}

// Messages at and past the 16-bit size field: the writer refuses, before writing anything, what
// the field cannot hold (counted, one folded line for many), unless the message carries its own
// length; the readers refuse a list that no writer could have sized.
TEST(WritePackageTest, AMessageFitsItsSixteenBitSizeOrIsRefused) {
    using zagent::protocol::osr::communication::MessageHeader;
    // A message of any claimed size. What serialize() writes matches getWireSize(), so a refusal
    // can only come from the size and not from a mismatch.
    struct Sized : MessageHeader {
        Sized(int32_t size, bool ownLength) : size_(size), ownLength_(ownLength) {}
        int32_t getWireSize() const override { return size_; }
        int32_t getType() const override { return 7; }
        bool carriesOwnLength() const override { return ownLength_; }
        int32_t serialize(zagent::protocol::osr::communication::Buffer& buffer) override {
            MessageHeader::serialize(buffer);
            // Starts at 4 because the base class has already written the four header bytes.
            for (int32_t i = 4; i < size_; ++i) buffer.put(static_cast<int8_t>(0));
            return size_;
        }
        int32_t size_;
        bool ownLength_;
    };
    struct Row {
        int32_t size;
        bool ownLength;
        bool written;
        uint16_t field;
    };
    // The limit is 65535: that size is written as it is, one byte more is refused. A message with
    // its own length passes at 200000 bytes, and its size field then holds the highest value,
    // 0xFFFF, instead of the real size.
    const Row rows[] = {
        {MessageHeader::MAX_WIRE_SIZE, false, true, 0xFFFF},
        {MessageHeader::MAX_WIRE_SIZE + 1, false, false, 0},
        {200000, false, false, 0},
        {200000, true, true, 0xFFFF},
    };
    testsupport::LogCapture log;
    // The count is static and shared by the whole process, so the test compares against its value
    // at the start and does not expect zero.
    const uint64_t refusedBefore = zagent::zos::AbstractZosAgent::getRefusedMessages();
    uint64_t refused = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        // The extra 64 bytes leave room for the 16-byte package header, so a lack of space is
        // never the reason for a refusal.
        agent::communication::ByteBuffer buffer(static_cast<uint32_t>(row.size) + 64);
        Sized message(row.size, row.ownLength);
        EXPECT_EQ(row.written, zagent::zos::AbstractZosAgent::writePackage(message, buffer, 0, log.get()));
        if (!row.written) {
            ++refused;
            EXPECT_EQ(0u, buffer.position()) << "nothing written";
            continue;
        }
        const uint8_t* bytes = buffer.array();
        // Bytes 16 and 17 are the first after the package header, which makes them the message's
        // size field, high byte first.
        EXPECT_EQ(row.field, static_cast<uint16_t>((bytes[16] << 8) | bytes[17]));
    }
    EXPECT_EQ(refusedBefore + refused, zagent::zos::AbstractZosAgent::getRefusedMessages());
    // Two rows are refused, yet one line is logged: repeated refusals are folded while the counter
    // still takes each of them.
    EXPECT_EQ(1, log.countLines("does not fit its 16-bit size (at most 65535) and is not sent;"));

    // A metric list of 5462 entries (6 + 12 x 5462 bytes) cannot have been written.
    for (const uint16_t count : {5460, 5462}) {
        // The 6 stands for the four header bytes and the 16-bit count, and an entry takes 4 + 8
        // bytes. 5460 entries make 65526 bytes, which fits the size field; 5462 make 65550, which
        // does not.
        agent::communication::ByteBuffer body(6 + 12u * count);
        body.putShort(static_cast<int16_t>(count));
        for (uint16_t i = 0; i < count; ++i) {
            body.putInt(i);
            body.putLong(1);
        }
        // Switches the buffer from writing to reading. All announced entries are really in it, so
        // the long list is refused for its count and not for missing data.
        body.flip();
        zagent::protocol::osr::communication::MetricMessage message;
        if (count <= 5460) {
            EXPECT_NO_THROW(message.read(body));
            EXPECT_EQ(count, message.getMetrics().size());
        } else {
            EXPECT_THROW(message.read(body), util::ConnectionError);
        }
    }
}

TEST_F(AbstractZosAgentTest, RawEventDumpBeginsWithTheInitRecords) {
    TestAgent agent(configuration_, log_.get(), scratch_.path());
    Space space;
    const uint8_t block[] = {1, 2, 3, 4};
    // Switched off: nothing is opened.
    EXPECT_EQ(nullptr, agent.dumpEvents(nullptr, block, sizeof(block), &space));
    EXPECT_TRUE(dumpFiles().empty());

    configuration_.getDebugFlags()->debugLogZosEventsNative.set(true);
    // The first call with the flag on opens the file, writes the init records and then the block.
    // The caller keeps the returned handle and passes it to the next call, which appends.
    FILE* file = agent.dumpEvents(nullptr, block, sizeof(block), &space);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(file, agent.dumpEvents(file, block, 2, &space));
    EXPECT_EQ(file, agent.dumpEvents(file, nullptr, 0, &space)) << "nothing to write keeps the file";
    // The records belong to the opening of a file, not to a block, so three calls wrote them once.
    EXPECT_EQ(1, agent.initRecords);
    const std::vector<std::string> files = dumpFiles();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(0u, files[0].find("zosevent-"));
    // The EBCDIC ids appear in readable form, and in "../X" both dots and the slash have each
    // become an underscore, so the name cannot lead to another directory.
    EXPECT_NE(std::string::npos, files[0].find("-SYSA-___X.dmp"));
    // Four bytes of "INIT", four of the first block and two of the second make 10. The file is
    // still open here, so dumpEvents must not leave its bytes in the stream's buffer.
    EXPECT_EQ(std::string("INIT\x01\x02\x03\x04\x01\x02", 10), testsupport::readWholeFile(scratch_.file(files[0])));
    EXPECT_TRUE(log_.contains("Succesfully opened z/OS events file"));

    // Switched off with the file open: the next block closes it.
    configuration_.getDebugFlags()->debugLogZosEventsNative.set(false);
    // The handle is closed by this call and must not be used again; the null result takes its
    // place with the caller.
    EXPECT_EQ(nullptr, agent.dumpEvents(file, block, sizeof(block), &space));
    configuration_.getDebugFlags()->debugLogZosEventsNative.set(true);
    agent.withoutInit = true;
    EXPECT_EQ(nullptr, agent.dumpEvents(nullptr, block, sizeof(block), &space)) << "no init message: nothing written";
    configuration_.getDebugFlags()->debugLogZosEventsNative.set(false);
}

TEST_F(AbstractZosAgentTest, DumpFileThatCannotBeOpenedIsLogged) {
    // Nobody creates this directory, so opening a file in it fails. The failure shows as a null
    // result and a log line, not as an exception.
    TestAgent agent(configuration_, log_.get(), scratch_.file("missing/dir"));
    Space space;
    const uint8_t block[] = {9};
    configuration_.getDebugFlags()->debugLogZosEventsNative.set(true);
    EXPECT_EQ(nullptr, agent.dumpEvents(nullptr, block, 1, &space));
    configuration_.getDebugFlags()->debugLogZosEventsNative.set(false);
    EXPECT_TRUE(log_.contains("Failed to open z/OS events file '"));
}

// A listener that waits between idle steps until it is closed and shut down.
class TestListener : public zagent::zos::ZosListenerThread {
public:
    TestListener(util::Log* log, const char* name) : ZosListenerThread(log, nullptr), name_(name) {}
    void runOnce() override {}
    apr_status_t createThread() override { return startRuntimeThread(); }
    // One hour in microseconds, the unit of APR intervals; LL is needed because 3600000000 does
    // not fit a signed 32-bit int. With so long a wait, terminate() has to wake the thread instead
    // of waiting for the period to end.
    int64_t getPeriod() const override { return 3600LL * 1000000; }
    util::String getName() const override { return util::String(name_); }
    void close() override { closed.store(true); }
    // Atomic so that it can be set and read from different threads.
    std::atomic<bool> closed{false};

private:
    const char* name_;
};

TEST_F(AbstractZosAgentTest, ListenersStartAndTerminateOnce) {
    TestAgent agent(configuration_, log_.get(), scratch_.path());
    // Not deleted in this test, and both pointers are still read after terminate(), so the agent
    // must not free its listeners there.
    auto* first = new TestListener(log_.get(), "First Listener");
    auto* second = new TestListener(log_.get(), "Second Listener");
    agent.addListener(first);
    agent.addListener(second);
    agent.startListeners();
    EXPECT_TRUE(agent.started);
    EXPECT_TRUE(agent.allListenersStarted());
    EXPECT_TRUE(log_.contains("All listeners have started=true"));
    agent.terminate();
    // The second call must have no effect: the closing message is expected exactly once below.
    agent.terminate();
    EXPECT_TRUE(first->closed.load() && second->closed.load());
    EXPECT_FALSE(first->isRunning() || second->isRunning());
    EXPECT_EQ(1, log_.countLines("All listener threads have been terminated and shut down."));
    // The answer follows the present state of the listeners: it was true after the start and is
    // false again once they are shut down.
    EXPECT_FALSE(agent.allListenersStarted());
    EXPECT_TRUE(log_.contains("Listener[First Listener] is running=false."));
}

}  // namespace
