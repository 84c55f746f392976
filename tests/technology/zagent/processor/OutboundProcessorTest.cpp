// ctest-labels: threads
// The outbound processors: the exact bytes the config pipe (a real FIFO) receives, read back by
// the mainframe side's own decoder (tools/mainframe/zevents.py); a pipe that is down or missing;
// the relay's reading of the remote agent's event lists (what the relay does and what still
// reaches the data collector); a full queue's count of the answers it drops; and the socket
// variant's delivery to one or every client.
#include "technology/zagent/processor/OutboundProcessor.h"

#include <apr_file_io.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "util/PipeConnection.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/processor/RelayPort.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "technology/zagent/protocol/osr/outbound/ZEventListEvent.h"
#include "util/Apr.h"

namespace {

namespace out = zagent::protocol::osr::outbound;
using testsupport::eventually;

// Fixture member that keeps APR running for a whole test. It is declared first in the fixture, so
// it is built before the log, scratch directory and service and destroyed after them.
struct Runtime {
    Runtime() { util::initializeApr(); }
    ~Runtime() { util::terminateApr(); }
};

// The smallest concrete agent the processors accept: it hands out the test's log, reports the
// server as connected and stubs out the rest, so a test can read every line logged through it.
class Service : public zagent::zos::AbstractZosAgent {
public:
    Service(zagent::base::ZConfiguration& configuration, util::Log* log)
        : AbstractZosAgent(&configuration, log), log_(log) {}
    FILE* writeInitMessage(FILE*, zagent::zos::DumpedAddressSpace*) override { return nullptr; }
    bool forwardsLogFileRequests() const override { return true; }
    bool run() override { return false; }
    bool isServerConnected() const override { return true; }
    void logClients() override {}
    util::Log* getLog() const override { return log_; }
    util::TimeProvider* getTimeProvider() override { return nullptr; }

private:
    util::Log* log_;
};

// A connect event that counts its deletion.
class Tracked : public out::ConnectEvent {
public:
    // The counter is held by reference and must outlive every processor that may still hold the
    // event. It is atomic because events can be deleted on the processor's thread while the test
    // polls the count.
    Tracked(uint32_t id, std::atomic<int>& deleted) : ConnectEvent(id), deleted_(deleted) {}
    ~Tracked() override { ++deleted_; }

private:
    std::atomic<int>& deleted_;
};

// Gives the event's wire form as a string. The length comes from the buffer's position, not from a
// terminator, so zero bytes inside the event survive. The event must fit in 16384 bytes.
std::string serialized(out::BaseEvent& event) {
    agent::communication::ByteBuffer buffer(16384);
    event.serialize(buffer);
    return std::string(reinterpret_cast<const char*>(buffer.array()), buffer.position());
}

// The read end of a FIFO, opened before the processor opens its write end.
class FifoReader {
public:
    // Opening a FIFO for reading with O_NONBLOCK succeeds at once even without a writer, so one
    // thread can open both ends in turn. The result of mkfifo is ignored on purpose of use: if the
    // FIFO already exists, the call fails and the existing one is opened. Tests check isOpen for
    // the outcome.
    explicit FifoReader(const std::string& path) : path_(path) {
        mkfifo(path.c_str(), 0600);
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~FifoReader() {
        closeEnd();
        unlink(path_.c_str());
    }
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // May be called more than once: the descriptor is reset to -1, so the destructor does not
    // close it again. With the only read end closed, the next write to the pipe fails.
    void closeEnd() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // What has arrived so far.
    std::string& drain() {
        char chunk[4096];
        // The loop ends on 0 (no writer has the pipe open) and on -1 (the pipe is empty for now).
        // Both mean there is nothing more at present, so callers poll this method until they have
        // enough.
        for (ssize_t n; fd_ >= 0 && (n = read(fd_, chunk, sizeof chunk)) > 0;) received_.append(chunk, n);
        return received_;
    }
    bool receivedAtLeast(size_t n) { return drain().size() >= n; }
    bool endsWith(const std::string& tail) {
        const std::string& all = drain();
        // The size is compared first because the subtraction is unsigned and would wrap when fewer
        // bytes than the tail have arrived.
        return all.size() >= tail.size() && all.compare(all.size() - tail.size(), tail.size(), tail) == 0;
    }
    // Clears only what has been read already. Bytes still in the pipe show up in the next drain,
    // so call it once the expected end has been seen.
    void forget() { received_.clear(); }

private:
    std::string path_;
    int fd_ = -1;
    std::string received_;
};

// Members are built in the order written and each relies on earlier ones: the configuration needs
// the log, the service needs both, and the pipe path needs the scratch directory.
class OutboundProcessorTest : public ::testing::Test {
protected:
    Runtime runtime_;
    testsupport::LogCapture log_;
    testsupport::ScratchDirectory scratch_;
    zagent::base::ZConfiguration configuration_{log_.get(), "qvzagent", "/opt/zagent"};
    Service service_{configuration_, log_.get()};
    // Only a name at this point; the FIFO itself is made by the FifoReader a test creates.
    std::string pipePath_ = scratch_.file("config.pipe");
};

TEST_F(OutboundProcessorTest, ConfigPipeReceivesTheExactBytesTheMainframeSideDecodes) {
    // The read end has to exist before openConnection, which otherwise fails for want of a reader,
    // as the test with the late reader shows.
    FifoReader reader(pipePath_);
    ASSERT_TRUE(reader.isOpen());
    zagent::processor::PipeOutboundProcessor processor(&service_, pipePath_, 0, APR_FOPEN_WRITE, nullptr);
    ASSERT_TRUE(processor.openConnection());

    out::SensorProperty traced;
    traced.kind = out::SensorProperty::BOOLEAN;
    traced.name = "traceEnabled";
    traced.boolValue = true;
    out::SensorProperty regions;
    regions.kind = out::SensorProperty::TEXT_LIST;
    regions.name = "regions";
    regions.texts = {"IMSA", "", "IMSB"};
    out::SensorProperty hidden;  // a value beginning with a backslash writes nothing
    hidden.kind = out::SensorProperty::TEXT;
    hidden.name = "path";
    hidden.text = "\\secret";

    // The events are allocated with new because sendEvent takes them over and the processor
    // deletes them.
    out::BaseEvent* events[] = {
        new out::ConnectEvent(0x1234),
        new out::SensorPropertyEvent(out::CICS_GROUP, traced),
        new out::SensorPropertyEvent(out::IMS_GROUP, regions),
        new out::SensorPropertyEvent(out::CICS_GROUP, hidden),
        new out::PingEvent(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), 5),
        new out::PingEvent(std::string("\xAA\xBB", 2), 0),
    };
    std::string expected;
    for (out::BaseEvent* event : events) {
        // Serialize before sending: after sendEvent the event belongs to the processor and may be
        // deleted at any moment.
        expected += serialized(*event);
        processor.sendEvent(event, nullptr);
    }
    // The first bytes on the pipe, written out by hand: connect, then the CICS property.
    const std::string head("\x00\x08\x00\x08\x00\x00\x12\x34"
                           "\x00\x14\x00\x02\x00\x00\x0ctraceEnabled\x01",
                           29);
    ASSERT_TRUE(eventually([&] { return reader.receivedAtLeast(expected.size()); }));
    ASSERT_EQ(reader.drain(), expected);
    // The bytes compared above come from the same serialize code on both sides, so a wrong layout
    // would pass there. These hand-written bytes pin it: connect has length 8, and the property
    // has length 0x14, which is 20 = 2 + 2 + 2 + 1 + 12 for the name + 1 for the value.
    EXPECT_EQ(expected.substr(0, head.size()), head);

    const std::string file = scratch_.file("config.bin");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the decoder opens it.
    std::ofstream(file, std::ios::binary) << reader.drain();
    const testsupport::ChildResult decoded = testsupport::runChild(
        {"/usr/bin/python3", std::string(testsupport::build::sourceDir) + "/tools/mainframe/zevents.py", file}, {});
    ASSERT_EQ(decoded.exitStatus, 0) << decoded.output;
    // Six events went out but five lines come back, since the hidden property wrote nothing.
    // Server 0x1234 reads as 4660, the empty region text is absent, the two-byte ping is filled up
    // with zeros to eight bytes, and an asid of 0 prints as none.
    EXPECT_EQ(decoded.output,
              "Connect server=4660\n"
              "Sensor Property group=CICS kind=0 traceEnabled=true\n"
              "Sensor Property group=IMS kind=3 regions=IMSA,IMSB\n"
              "Ping data=0102030405060708 asid=5\n"
              "Ping data=aabb000000000000 asid=none\n");
}

// A thousand regions register at once while the data collector's config pipe is full: the answers
// beyond what the pipe and the queue hold are dropped, and every one is counted and said.
TEST_F(OutboundProcessorTest, AFullConfigPipeQueueCountsEveryAnswerItDrops) {
    // Has to exceed what the pipe, the batch being written and the queue of 1000 can hold
    // together, or nothing would be dropped. It also has to stay below 65536 for the events'
    // 16-bit first argument to remain distinct.
    constexpr uint64_t SENT = 3000;
    FifoReader reader(pipePath_);
    ASSERT_TRUE(reader.isOpen());
    // One page: the pipe, the reader's batch and the queue hold fewer than SENT answers.
    ASSERT_GT(fcntl(reader.fd(), F_SETPIPE_SZ, 4096), 0);
    // Held by pointer so that the test can destroy the processor before its end and then read the
    // line logged on stopping.
    auto processor =
        std::make_unique<zagent::processor::PipeOutboundProcessor>(&service_, pipePath_, 0, APR_FOPEN_WRITE, nullptr);
    ASSERT_TRUE(processor->openConnection());
    // Nothing drains the reader during this loop, so the pipe fills, writing stalls and the queue
    // backs up behind it.
    for (uint64_t i = 0; i < SENT; ++i) {
        processor->sendEvent(
            new out::InitDEvent(static_cast<uint16_t>(i), "JOB", "SYS1", "APPL", static_cast<int32_t>(i), 0, 1),
            nullptr);
    }
    // Read after the last send and treated as final: the check below needs received and dropped
    // answers to add up exactly.
    const uint64_t dropped = processor->getQueue().getDroppedCount();
    EXPECT_GT(dropped, 0u);
    // Four bytes of header stand before the body of each answer.
    const size_t answerSize = 4 + out::InitDEvent::BODY_SIZE;
    // Every answer must be accounted for, either received or counted as dropped, with a sum of
    // 3000. Draining inside the condition is also what frees the pipe so that the queued answers
    // can follow.
    ASSERT_TRUE(eventually([&] { return reader.drain().size() / answerSize + dropped == SENT; }))
        << reader.drain().size() / answerSize << " received, " << dropped << " dropped";
    // The division above would hide a torn answer at the end; a remainder of 0 shows that only
    // whole ones arrived.
    EXPECT_EQ(0u, reader.drain().size() % answerSize);
    // This exact text belongs to the first drop, when the queue stood at 1000 events and the count
    // at 1, so it may occur only once.
    EXPECT_EQ(1, log_.countLines("Can't add events after retry, the queue is still full, size=1000 (1 events dropped "
                                 "so far)"));
    // The total is logged as the processor stops, so it has to be destroyed before the log is
    // searched.
    processor.reset();
    EXPECT_EQ(1, log_.countLines("Osr Outbound Processor thread stopped; " + std::to_string(dropped) +
                                 " events were dropped because the queue was full."));
}

TEST_F(OutboundProcessorTest, APipeThatIsDownLogsAndDeletesEveryEvent) {
    // Declared outside the inner block because both processors delete events that refer to it.
    std::atomic<int> deleted{0};
    {
        FifoReader reader(pipePath_);
        zagent::processor::PipeOutboundProcessor processor(&service_, pipePath_, 0, APR_FOPEN_WRITE, nullptr);
        ASSERT_TRUE(processor.openConnection());
        processor.sendEvent(new Tracked(1, deleted), nullptr);
        // A connect event is 8 bytes. Waiting for them proves that the first event was written
        // before the reader goes away; otherwise it could fail along with the second.
        ASSERT_TRUE(eventually([&] { return reader.receivedAtLeast(8); }));

        // The data collector goes away: the write fails (no signal ends the process), the pipe is
        // closed, and the events after it find the connection down.
        reader.closeEnd();
        processor.sendEvent(new Tracked(2, deleted), nullptr);
        processor.sendEvent(new Tracked(3, deleted), nullptr);
        processor.sendEvent(new Tracked(4, deleted), nullptr);
        // All four are deleted whatever became of them: event 1 was written, event 2 failed in the
        // write, and events 3 and 4 found no connection.
        ASSERT_TRUE(eventually([&] { return deleted.load() == 4; }));
        EXPECT_TRUE(log_.contains("Update to the Osr failed, msg="));
        // Two lines, for events 3 and 4. The failed write of event 2 is logged with the other text
        // checked above.
        EXPECT_TRUE(eventually([&] {
            return log_.countLines("Update to the Osr failed. Connection is probably down.") == 2;
        }));
        EXPECT_FALSE(processor.getConnection()->isConnected());
    }

    // A config pipe that cannot be opened leaves no connection; its events go the same way.
    zagent::processor::PipeOutboundProcessor missing(&service_, scratch_.file("no/such/pipe"), 0, APR_FOPEN_WRITE, nullptr);
    EXPECT_FALSE(missing.openConnection());
    EXPECT_TRUE(log_.contains("The config pipe could not be opened"));
    missing.sendEvent(new Tracked(5, deleted), nullptr);
    EXPECT_TRUE(eventually([&] { return deleted.load() == 5; }));
    EXPECT_TRUE(eventually([&] {
        // The log is shared with the first half of the test: two lines from there plus one for
        // event 5.
        return log_.countLines("Update to the Osr failed. Connection is probably down.") == 3;
    }));
}

// The data collector opens the read end of its config pipe (or makes the FIFO and reads it) after
// the processor's open gave up: the events wait, in their order, and reach it once it reads,
// without another event to carry them; a full hold drops its oldest, and a reader that never
// comes leaves a count in the log.
TEST_F(OutboundProcessorTest, EventsWaitInTheirOrderForAConfigPipeReaderThatComesLate) {
    using Processor = zagent::processor::PipeOutboundProcessor;
    // One scenario: how many events are sent while nobody reads, whether a reader then appears,
    // and whether the FIFO exists when the processor first tries to open it.
    struct Case {
        const char* name;
        uint32_t events;
        bool readerComes;
        bool fifoMadeLater;  // the open finds no file (ENOENT); the reader makes the FIFO
    };
    const Case cases[] = {
        {"the reader comes", 20, true, false},
        {"more events than the hold keeps", Processor::HELD_CAPACITY + 5, true, false},
        {"the reader never comes", 7, false, false},
        {"the FIFO is made later, then read", 21, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own log and service, since a line left by an earlier case would
        // satisfy or break the checks of a later one.
        testsupport::LogCapture log;
        Service service(configuration_, log.get());
        // The event count is part of the file name, as in late-20.pipe, so the cases need
        // different counts to get separate FIFOs.
        const std::string path = scratch_.file(std::string("late-") + std::to_string(c.events) + ".pipe");
        if (!c.fifoMadeLater) {
            ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
        }
        std::atomic<int> deleted{0};
        uint64_t dropped = 0;
        {
            Processor processor(&service, path, 0, APR_FOPEN_WRITE, nullptr);
            // Fails in every case: either the FIFO has no reader yet or the file is missing. The
            // processor must go on accepting events all the same.
            EXPECT_FALSE(processor.openConnection());
            EXPECT_TRUE(log.contains("The config pipe could not be opened"));
            // In steps the queue in front of the hold takes whole.
            for (uint32_t id = 1; id <= c.events; ++id) {
                processor.sendEvent(new Tracked(id, deleted), nullptr);
                // Waits after each hundredth event and after the last one. With 20 events the only
                // wait is at 20.
                if (id % 100 != 0 && id != c.events) continue;
                // Held plus dropped equals the number sent only when the queue has passed
                // everything on to the hold, so the next step starts with an empty queue and
                // nothing is lost there.
                ASSERT_TRUE(eventually([&] { return processor.getHeldCount() + processor.getHeldDroppedCount() == id; }));
            }
            // With HELD_CAPACITY + 5 events the hold keeps HELD_CAPACITY and the five oldest are
            // dropped and deleted; in the other cases everything is kept.
            const uint32_t kept = std::min(c.events, Processor::HELD_CAPACITY);
            ASSERT_EQ(kept, processor.getHeldCount());
            EXPECT_EQ(static_cast<int>(c.events - kept), deleted.load());
            if (c.readerComes) {
                // Creates the FIFO where the case left it out and otherwise opens the existing
                // one. No event is sent after this, so the processor has to notice the reader by
                // itself.
                FifoReader reader(path);
                ASSERT_TRUE(reader.isOpen());
                // Each connect event takes 8 bytes. Draining within the condition keeps room in
                // the pipe when the held events exceed its capacity.
                ASSERT_TRUE(eventually([&] { return reader.receivedAtLeast(kept * 8); }));
                const std::string& bytes = reader.drain();
                ASSERT_EQ(kept * 8, bytes.size());
                for (uint32_t i = 0; i < kept; ++i) {
                    // Skips the 4-byte header of event i and reads the id, most significant byte
                    // first. The unsigned bytes keep values above 127 from being sign-extended.
                    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + i * 8 + 4;
                    const uint32_t id = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
                    // The survivors are the newest events in sending order. With five dropped the
                    // first id is 6, and with none dropped it is 1.
                    ASSERT_EQ(c.events - kept + 1 + i, id) << i;
                }
                EXPECT_TRUE(log.contains("The config pipe " + path + " has its reader; "));
                EXPECT_FALSE(log.contains("Update to the Osr failed"));
            }
            EXPECT_EQ(c.events - kept, processor.getHeldDroppedCount());
            EXPECT_EQ(c.events > kept, log.contains("events wait for it; the oldest is dropped."));
            // Copied because the processor is gone when the last check of the case needs it.
            dropped = processor.getHeldDroppedCount();
        }
        // With the processor destroyed, every event must have been deleted exactly once, whether
        // it was sent, dropped from the hold or still held at the end.
        EXPECT_EQ(static_cast<int>(c.events), deleted.load());
        // The line appears only when no reader came. Its count covers the whole case, here 7
        // events.
        EXPECT_EQ(!c.readerComes, log.contains("never got its reader; " + std::to_string(c.events) +
                                               " events for the data collector are dropped."));
        EXPECT_EQ(c.events - std::min(c.events, Processor::HELD_CAPACITY), dropped);
    }
}

TEST_F(OutboundProcessorTest, TheAgentsProcessorFollowsItsModeAndConfiguration) {
    // Opened for the pipe case, whose processor would otherwise not report itself connected.
    FifoReader reader(pipePath_);
    // Must live as long as the table below, which keeps plain pointers into this string.
    const std::string byName = "configpipename=" + pipePath_;
    const struct {
        const char* name;
        bool socketMode;
        std::vector<const char*> options;
        const char* kind;  // "socket", "pipe" or "none"
        const char* line;
    } cases[] = {
        {"socket mode", true, {byName.c_str()}, "socket", "Opening socket outbound processor."},
        {"config pipe by name", false, {byName.c_str(), "configpipeflags=w"}, "pipe",
         "Opening config pipe outbound processor with name: "},
        {"neither name nor descriptor", false, {"configpipefd=0"}, "none",
         "configPipeName must be specified or configPipeFD must be set to a value greater than 0."},
    };
    for (const auto& c : cases) {
        // Parsing applies the configured log levels to its log: not the one the test reads.
        testsupport::LogCapture parsing;
        zagent::base::ZConfiguration configuration(parsing.get(), "qvzagent", "/opt/zagent");
        configuration.parseOptions(static_cast<int32_t>(c.options.size()), c.options.data(), false);
        // The agent logs to the fixture's log, so the lines checked below are found there and not
        // in the parsing log.
        Service agent(configuration, log_.get());
        std::unique_ptr<zagent::processor::OutboundProcessor> made = zagent::processor::openOutboundProcessor(
            agent, c.socketMode, [](void* target) { return static_cast<zagent::zos::ManagedClient*>(target); });
        // No processor means none, a successful cast means socket, and anything else counts as
        // pipe. The first case also sets a pipe name, which shows that socket mode takes
        // precedence.
        const char* kind = made == nullptr                                                         ? "none"
                           : dynamic_cast<zagent::processor::SocketOutboundProcessor*>(made.get()) != nullptr ? "socket"
                                                                                                      : "pipe";
        EXPECT_STREQ(kind, c.kind) << c.name;
        EXPECT_TRUE(log_.contains(c.line)) << c.name;
        if (std::string(kind) == "pipe") {
            ASSERT_NE(made->getConnection(), nullptr) << c.name;
            EXPECT_TRUE(made->getConnection()->isConnected()) << c.name;
        }
    }
}

// Records what the config-pipe processor asks of the relay.
class RecordingRelay : public zagent::processor::RelayPort {
public:
    void setOsrInitialized(bool initialized) override { note(std::string("initialized ") + (initialized ? "1" : "0")); }
    void onServerConnected(uint32_t serverId) override { note("connected " + std::to_string(serverId)); }
    void onServerDisconnected() override { note("disconnected"); }
    void listLogFiles(bool flag) override { note(std::string("listLogFiles ") + (flag ? "1" : "0")); }
    void sendThreadMapping() override { note("threadMapping"); }
    void requestRestart() override { note("restart"); }
    void handleLogInfo(const out::LogInfoEvent& event) override { note("logInfo " + event.toString()); }
    void sendLogFile(const std::string& name, uint16_t ccsid) override {
        // The name arrives in EBCDIC and is converted here, so the expected calls can be written
        // as plain text.
        note("sendLogFile " + zagent::protocol::osr::StringConv::toAscii(name) + " " + std::to_string(ccsid));
    }
    void provideTickCount() override { note("tickCount"); }

    // Hands over the recorded calls and leaves the list empty, so each case sees only its own.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> calls;
        calls.swap(calls_);
        return calls;
    }

private:
    // Every callback records through here. The lock lets calls be noted on one thread while the
    // test takes them on another.
    void note(const std::string& call) {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back(call);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Region data as the mainframe sends it, with its texts in EBCDIC. The first argument 0x0042 is
// the asid 66 seen in the log, and the last text supplies both smfid SMF1 and job number JOB12345.
// Type 4 is treated as the data collector, type 1 as an ordinary region.
out::BaseEvent* initD(uint8_t subsystemType) {
    return new out::InitDEvent(0x0042, zagent::protocol::osr::StringConv::toEbcdic("OSRJOB01"), zagent::protocol::osr::StringConv::toEbcdic("SYSA"),
                               zagent::protocol::osr::StringConv::toEbcdic("SMF1-----JOB12345"), -1, 0, subsystemType);
}

TEST_F(OutboundProcessorTest, RelayActsOnTheRemoteAgentsEventsAndForwardsAllButControllerLists) {
    using Make = std::vector<out::BaseEvent*> (*)();
    const struct {
        const char* name;
        // A function rather than ready-made events, so that a case's events are only allocated
        // when that case runs.
        Make events;
        std::vector<std::string> calls;
        // Applies to the list as a whole. In "connect then noop" the connect is acted on, yet none
        // of the list's bytes are passed on.
        bool forwarded;
    } cases[] = {
        {"connect", [] { return std::vector<out::BaseEvent*>{new out::ConnectEvent(66)}; }, {"connected 66"}, true},
        {"disconnect", [] { return std::vector<out::BaseEvent*>{new out::DisconnectEvent()}; }, {"disconnected"}, true},
        {"data collector init", [] { return std::vector<out::BaseEvent*>{initD(4)}; },
         {"initialized 1", "listLogFiles 1", "threadMapping"}, true},
        {"region init", [] { return std::vector<out::BaseEvent*>{initD(1)}; }, {}, true},
        {"termination",
         [] { return std::vector<out::BaseEvent*>{new out::TerminationEvent(out::TerminationEvent::RESTART_REQUESTED)}; },
         {"restart"}, true},
        {"connect then noop",
         [] { return std::vector<out::BaseEvent*>{new out::ConnectEvent(7), new out::ControllerNoopEvent()}; },
         {"connected 7", "tickCount"}, false},
        {"noop stops the list",
         [] { return std::vector<out::BaseEvent*>{new out::ControllerNoopEvent(), new out::ConnectEvent(8)}; },
         {"tickCount"}, false},
        {"list log files", [] { return std::vector<out::BaseEvent*>{new out::ListLogFilesEvent(1208)}; },
         {"listLogFiles 1"}, false},
        {"send log file", [] { return std::vector<out::BaseEvent*>{new out::SendLogFileEvent("agent.log", 500)}; },
         {"sendLogFile agent.log 500"}, false},
        {"log info",
         [] { return std::vector<out::BaseEvent*>{new out::LogInfoEvent("remote.log", "qvzagent", "2026-12-19")}; },
         {"logInfo logFileName=remote.log, tlvAgentName=qvzagent, tlvTimeStamp=2026-12-19"}, false},
    };

    FifoReader reader(pipePath_);
    RecordingRelay relay;
    zagent::processor::ProxyAgentPipeOutboundProcessor processor(&service_, &relay, pipePath_, 0, APR_FOPEN_WRITE);
    ASSERT_TRUE(processor.openConnection());
    // Sent after each case to mark its end. Output keeps its order, so once these bytes arrive,
    // whatever the case forwarded has arrived too, and a withheld list can be told from a slow
    // one.
    out::PingEvent marker(std::string("MARKER!!", 8), 0);
    const std::string markerBytes = serialized(marker);

    for (const auto& c : cases) {
        out::ZEventListEvent list;
        for (out::BaseEvent* event : c.events()) list.addEvent(event);
        const std::string raw = serialized(list);
        processor.processEvent(new out::RawDataEvent(raw.data(), static_cast<uint32_t>(raw.size())));
        // A fresh copy goes to the processor each time; the marker itself lives on the stack and
        // must not be handed over.
        processor.processEvent(marker.newInstance());
        ASSERT_TRUE(eventually([&] { return reader.endsWith(markerBytes); })) << c.name;
        // A forwarded list must arrive byte for byte as it came in, not serialized anew with
        // differences.
        EXPECT_EQ(reader.drain(), (c.forwarded ? raw : std::string()) + markerBytes) << c.name;
        EXPECT_EQ(relay.take(), c.calls) << c.name;
        // Without this the next case would find the old marker at the end and stop waiting too
        // early.
        reader.forget();
    }
    EXPECT_TRUE(log_.contains("The PellinAgent has completed the osr initialization for [asid=66, jobName=OSRJOB01, "
                              "sysid=SYSA, jobNumber=JOB12345, smfid=SMF1]."));
    EXPECT_TRUE(log_.contains("The PellinAgent is connected to the quorvanel server[66]."));

    // Bytes that do not read as an event list still reach the data collector, unread.
    const std::string garbage("\x00\x09\x00\x05\x00\x30\x00\x08\x00", 9);
    processor.processEvent(new out::RawDataEvent(garbage.data(), static_cast<uint32_t>(garbage.size())));
    processor.processEvent(marker.newInstance());
    ASSERT_TRUE(eventually([&] { return reader.endsWith(markerBytes); }));
    EXPECT_EQ(reader.drain(), garbage + markerBytes);
    // A list that cannot be read must not trigger any relay action, although its bytes are passed
    // on.
    EXPECT_TRUE(relay.take().empty());
    EXPECT_TRUE(log_.contains("The event list from the TolvarAgent could not be read"));
}

// A mainframe-side agent's client as the client manager sees it; records what it is sent.
class Client : public zagent::zos::ManagedClient {
public:
    explicit Client(const char* name) : name_(name) {}
    util::String getName() const override { return util::String(name_.c_str()); }
    // Used as the registration key below, for example hostA.1.
    util::String getHostNamePid() const override { return util::String((name_ + ".1").c_str()); }
    util::String getHostName() const override { return util::String(name_.c_str()); }
    uint16_t getAsid() const override { return 1; }
    bool canBeDisconnected() const override { return false; }
    zagent::zos::ClientDataCollector* getOsrAddressSpace() override { return nullptr; }
    // Takes ownership as the real interface expects: the bytes are recorded first and the event is
    // deleted afterwards.
    bool sendEvent(out::BaseEvent* event) override {
        std::lock_guard<std::mutex> guard(mutex_);
        received_.push_back(serialized(*event));
        delete event;
        return true;
    }
    void terminate() override {}
    void onStop() override {}
    bool isStopped() const override { return false; }
    void shutdown() override {}
    // Returns a copy made under the lock, so the test can compare it while further events are
    // still arriving.
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }

private:
    std::string name_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

TEST_F(OutboundProcessorTest, SocketVariantSendsACopyToItsTargetOrToEveryClient) {
    Client first("hostA");
    Client second("hostB");
    // Gone before the clients, which its client manager still lists then.
    Service service(configuration_, log_.get());
    for (Client* client : {&first, &second}) {
        ASSERT_TRUE(service.registerClient(client, client->getHostNamePid()));
        ASSERT_TRUE(service.registerClientAsid(client, 1));
    }
    std::atomic<int> deleted{0};
    {
        // The target travels as a void pointer made from a Client pointer, so it has to be cast
        // back to exactly that type before it is converted to the ManagedClient base.
        zagent::processor::SocketOutboundProcessor processor(
            &service, [](void* target) -> zagent::zos::ManagedClient* { return static_cast<Client*>(target); });
        ASSERT_TRUE(processor.openConnection());
        auto* toSecond = new Tracked(2, deleted);
        processor.sendEvent(toSecond, &second);
        // No target means every registered client. The second client thus gets two messages and
        // the first gets one, which is what the wait below counts.
        processor.enqueueEvent(new out::PingEvent(std::string("PINGDATA", 8), 9), nullptr);
        ASSERT_TRUE(eventually([&] { return first.received().size() == 1 && second.received().size() == 2; }));
    }
    // The enqueued ping reaches the clients wrapped in an event list, while the connect event
    // given to sendEvent arrives bare; the expected bytes are built accordingly.
    out::ZEventListEvent list;
    list.addEvent(new out::PingEvent(std::string("PINGDATA", 8), 9));
    const std::string listBytes = serialized(list);
    out::ConnectEvent connect(2);
    // The order matters too: the targeted event was sent first and has to arrive first.
    EXPECT_EQ(second.received(), (std::vector<std::string>{serialized(connect), listBytes}));
    EXPECT_EQ(first.received(), std::vector<std::string>{listBytes});
    // The client took a copy; the processor deleted the original.
    EXPECT_EQ(deleted.load(), 1);
}

}  // namespace
