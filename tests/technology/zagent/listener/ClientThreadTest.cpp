// ctest-labels: threads
// The data client thread without a socket: frames plain, zlib and raw deflate walked into the
// package reader; every malformed frame or block ends the connection with its own log line and
// nothing read past the frame; a block's ASID 0 becomes the connection's registered one; the
// clock check of the handshake (and its skip without a tick frequency); the protocol dumps and
// their cap; outbound events on the control channel; deleting a client while a handler worker
// still runs a command of its processor; the client manager's lookups while the client swaps
// its data collector.
#include "technology/zagent/listener/ClientSocketListenerThread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "support/zagent/ListenerDoubles.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/base/ZHandshake.h"
#include "technology/zagent/base/CommandMessage.h"
#include "technology/zagent/handler/threading/WorkerThread.h"
#include "technology/zagent/handler/threading/events/CommandEvents.h"
#include "technology/zagent/listener/PellinBadClockError.h"
#include "technology/zagent/protocol/BaseProtocol.h"
#include "technology/zagent/processor/ZEventProcessor.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "technology/zagent/zos/ClientManager.h"
#include "util/Apr.h"

namespace {

using zagent::listener::DataClientSocketListenerThread;
using testsupport::zagent::ListenerTestAgent;
using testsupport::zagent::MemoryConnection;

// As the fixture's first member it is built first and destroyed last, so APR is up for as long as
// the agent and the connections exist.
struct Runtime {
    Runtime() { util::initializeApr(); }
    ~Runtime() { util::terminateApr(); }
};

// Big-endian, high byte first, whatever the host's order: 300000 is 0x000493E0 and gives 00 04 93
// E0.
std::string u32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}
std::string u16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A package without messages: the 16-byte header alone.
std::string package(uint16_t asid, uint32_t size = 16) { return u32(size) + u16(asid) + u16(0) + std::string(8, '\0'); }

// Compresses in one call. Negative window bits make zlib leave out its header and checksum, which
// is what sets raw deflate apart from the zlib form.
std::string deflated(const std::string& data, bool raw) {
    z_stream s{};
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, raw ? -MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the parameters given to deflateInit2, so it is asked for after that
    // call. With this much room a single deflate with Z_FINISH completes the stream, and total_out
    // then gives the length to keep.
    std::string out(deflateBound(&s, data.size()), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(&out[0]);
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// The length word counts the payload only, not the five bytes of length and flags before it: a
// lone 16-byte package makes a 21-byte frame. In these tests 0x80 marks a zlib payload and 0xC0
// raw deflate.
std::string frame(const std::string& payload, uint8_t flags = 0) {
    return u32(static_cast<uint32_t>(payload.size())) + std::string(1, static_cast<char>(flags)) + payload;
}

class ClientThreadTest : public ::testing::Test {
protected:
    // The members already exist when this body runs, so agent_ was built over a configuration
    // whose options are parsed only here. The log directory is made by hand because the protocol
    // dumps go to it.
    ClientThreadTest() {
        mkdir((scratch_.path() + "/log").c_str(), 0755);
        const std::string storage = "storage=" + scratch_.path();
        const char* arguments[] = {storage.c_str(), "agentname=listen"};
        configuration_.parseOptions(2, arguments, false);
    }

    // A reading data thread over the given bytes; the connection stays the thread's.
    std::unique_ptr<DataClientSocketListenerThread> reader(const std::string& input) {
        auto connection = std::make_unique<MemoryConnection>(agent_.getLog(), input);
        // A borrowed pointer for looking at the consumed bytes. It is good only while the returned
        // thread lives, and the next call of reader() replaces it.
        connection_ = connection.get();
        auto thread = std::make_unique<DataClientSocketListenerThread>(agent_, std::move(connection),
                                                                       util::String("10.1.2.3"), 42);
        thread->beginReadingInPlace();
        return thread;
    }
    // runOnce until the input is used up; the error text it ended with.
    std::string readAll(zagent::base::AbstractThread& thread) {
        // The listener reports the end of its input by an exception, so the tests compare its
        // text. An empty result means that runOnce returned normally.
        try {
            thread.runOnce();
        } catch (const std::exception& e) {
            return e.what();
        }
        return std::string();
    }
    testsupport::LogCapture& log() { return agent_.port.log; }

    // The order of these members matters: the configuration takes its log, and the agent takes the
    // configuration, so the one used must be declared above its user.
    Runtime runtime_;
    testsupport::ScratchDirectory scratch_;
    testsupport::LogCapture configLog_;
    zagent::base::ZConfiguration configuration_{configLog_.get(), "qvzagent", "/opt/zagent"};
    ListenerTestAgent agent_{configuration_};
    MemoryConnection* connection_ = nullptr;
};

TEST_F(ClientThreadTest, FramesPlainZlibAndRawDeflateReachTheReader) {
    const std::string blocks = package(0x21) + package(0x22) + package(0x23);
    const struct {
        const char* name;
        std::string frame;
    } cases[] = {
        {"plain", frame(blocks)},
        {"zlib", frame(deflated(blocks, false), 0x80)},
        {"raw deflate", frame(deflated(blocks, true), 0xC0)},
    };
    for (const auto& c : cases) {
        // The same frame twice gives 2 x 3 = 6 packages, and shows that the second compressed
        // frame is unpacked as well as the first on the same thread.
        auto thread = reader(c.frame + c.frame);
        readAll(*thread);
        EXPECT_EQ(6u, thread->getProtocol()->getPackageCount()) << c.name;
        // An exact count: the plain frame is 5 + 48 = 53 bytes, so 106 must be gone, with nothing
        // left over or read twice.
        EXPECT_EQ(2 * c.frame.size(), connection_->consumed()) << c.name;
        EXPECT_EQ(0x23, thread->getProtocol()->getCurrentAsid()) << c.name;
        EXPECT_FALSE(thread->isDumpDue()) << c.name;
    }
    // The counter belongs to the agent and adds up over the three cases.
    EXPECT_GE(agent_.receivedBytes.load(), 6u * 21u);
}

TEST_F(ClientThreadTest, MalformedFramesEndTheConnectionWithoutReadingPastTheFrame) {
    const std::string good = frame(package(0x21));
    const struct {
        const char* name;
        std::string frame;
        const char* error;
        uint32_t packagesRead;
    } cases[] = {
        {"block claims more than the frame", frame(package(0x21, 40)), "block size 40 is invalid (16 bytes remain", 0},
        {"second block past the frame", frame(package(0x21) + package(0x22, 30).substr(0, 12)),
         "block size 30 is invalid (12 bytes remain", 1},
        {"block below 16", frame(package(0x21, 8) + std::string(8, '\0')), "block size 8 is invalid", 0},
        {"block header cut", frame(std::string("\0\0", 2)), "block start position is invalid", 0},
        {"garbage compressed", frame(std::string(40, '\x5a'), 0x80), "Error in the decompression routine.", 0},
        {"truncated zlib", frame(deflated(package(0x21), false).substr(0, 6), 0x80),
         "Error in the decompression routine.", 0},
        {"length 0", frame(std::string()), "Data block size is 0.", 0},
        {"length above the buffer", u32(300000) + std::string(1, '\0'), "Data block size is too large.", 0},
    };
    // In the second case the first block takes 16 of the 28 payload bytes. The next claims 30
    // where 12 remain, so the error comes after one counted package. In the first case a block
    // claims 40 of the 16 bytes there, and none is counted.
    for (const auto& c : cases) {
        // The good frame behind the bad one is bait: a reader that went on past the error would
        // count its package or consume its bytes.
        auto thread = reader(c.frame + good);
        const std::string error = readAll(*thread);
        EXPECT_NE(std::string::npos, error.find(c.error)) << c.name << ": " << error;
        EXPECT_EQ(c.packagesRead, thread->getProtocol()->getPackageCount()) << c.name;
        // The frame's own bytes at most (the header alone for a refused length); the next
        // frame is never touched.
        EXPECT_LE(connection_->consumed(), std::max<size_t>(c.frame.size(), 5)) << c.name;
    }
    // Bytes of 0x5a cannot begin a zlib stream, and zlib answers with Z_DATA_ERROR, which is -3.
    EXPECT_TRUE(log().contains("Error in zLib decompression. rc=-3"));
}

// The line that ends a data channel names what ended its read: a peer's end of stream is not
// a time-out, and a real time-out keeps its own line.
TEST_F(ClientThreadTest, TheEndOfADataChannelNamesItsCause) {
    const std::string timedOut = "The socket connection to the PellinAgent timed out.";
    const std::string endOfStream = "The PellinAgent closed the socket connection (end of stream).";
    const struct {
        const char* name;
        int32_t status;
        const std::string& line;
        const std::string& notLine;
    } cases[] = {
        {"end of stream", MemoryConnection::CLOSED, endOfStream, timedOut},
        {"connection reset", 730054, endOfStream, timedOut},
        {"time-out", 70007, timedOut, endOfStream},
    };
    for (const auto& c : cases) {
        // The log is shared by the cases and two of them expect the same line, so the counts
        // before and after are compared. A plain search would find the line of an earlier case.
        const int lines = log().countLines(c.line);
        const int others = log().countLines(c.notLine);
        // The status is what the connection reports once its one good frame is used up, hence the
        // package count of 1 below. A reset is expected to be logged as an end of stream, not as a
        // time-out.
        auto connection = std::make_unique<MemoryConnection>(agent_.getLog(), frame(package(0x21)), c.status);
        DataClientSocketListenerThread thread(agent_, std::move(connection), util::String("10.1.2.3"), 42);
        thread.beginReadingInPlace();
        readAll(thread);
        EXPECT_EQ(1u, thread.getProtocol()->getPackageCount()) << c.name;
        EXPECT_EQ(lines + 1, log().countLines(c.line)) << c.name;
        EXPECT_EQ(others, log().countLines(c.notLine)) << c.name;
    }
}

TEST_F(ClientThreadTest, BlockWithAsidZeroTakesTheRegisteredAsid) {
    // The last block has ASID 0 and follows one of 0x31. The expected result 0x77 (119 in the log
    // line) therefore comes from the registration and not from the block before it.
    auto thread = reader(frame(package(0) + package(0x31) + package(0)));
    // The client is registered before its ASID. Both are assertions because the release at the end
    // is right only if the client manager has taken the thread over.
    ASSERT_TRUE(agent_.registerClient(thread.get(), thread->getHostNamePid()));
    ASSERT_TRUE(agent_.registerClientAsid(thread.get(), 0x77));
    readAll(*thread);
    EXPECT_EQ(3u, thread->getProtocol()->getPackageCount());
    EXPECT_EQ(0x77, thread->getProtocol()->getCurrentAsid());
    EXPECT_EQ(0x77, thread->getAsid());
    EXPECT_TRUE(log().contains("Adjusting  message asid to: 119"));
    thread.release();  // registered: the client manager deletes it
}

TEST_F(ClientThreadTest, LogChannelMessagesAndTheirRefusals) {
    // Messages of this channel have a length word but no flags byte, so frame() does not fit: 4 +
    // 16 = 20 bytes.
    const std::string message = u32(16) + package(0);
    const struct {
        const char* name;
        std::string input;
        const char* error;
        uint32_t packages;
    } cases[] = {
        {"two messages", message + u32(16) + package(0x31), "memory connection closed", 2},
        {"above the buffer", u32(268435457) + package(0x31), "The log channel buffer size is too large.", 0},
        {"length 0", u32(0) + package(0x31), "The log channel buffer size is 0.", 0},
        {"block past the message", u32(16) + package(0x31, 40) + std::string(24, '\0'),
         "the block start position is invalid.", 0},
        {"block below 16", u32(16) + package(0x31, 6), "the block start position is invalid.", 0},
    };
    // The log channel has no ASID of its own here; it is to borrow the 0x55 registered for this
    // data thread.
    auto data = reader(std::string());
    ASSERT_TRUE(agent_.registerClient(data.get(), data->getHostNamePid()));
    ASSERT_TRUE(agent_.registerClientAsid(data.get(), 0x55));
    // The message length is the limit, not the bytes at hand: one case has a block of 40 in a
    // message of 16, and 24 zero bytes follow so that 40 bytes really are there. The refused
    // length 268435457 is one above 2 to the power of 28.
    for (const auto& c : cases) {
        auto connection = std::make_unique<MemoryConnection>(agent_.getLog(), c.input);
        zagent::listener::PellinClientSocketListenerThread log(agent_, std::move(connection), util::String("10.1.2.3"), 42,
                                                      util::String("log file channel"));
        // Set before reading starts, since the first block already has ASID 0 and needs the data
        // channel's.
        log.setDataThread(data.get());
        log.beginReadingInPlace();
        const std::string error = readAll(log);
        EXPECT_NE(std::string::npos, error.find(c.error)) << c.name << ": " << error;
        EXPECT_EQ(c.packages, log.getProtocol()->getPackageCount()) << c.name;
        if (c.packages == 2) {
            EXPECT_EQ(0x31, log.getProtocol()->getCurrentAsid());
        }
    }
    // A message of ASID 0 is the data channel's address space's.
    auto connection = std::make_unique<MemoryConnection>(agent_.getLog(), message);
    zagent::listener::PellinClientSocketListenerThread log(agent_, std::move(connection), util::String("10.1.2.3"), 42,
                                                  util::String("log file channel"));
    log.setDataThread(data.get());
    log.beginReadingInPlace();
    readAll(log);
    EXPECT_EQ(0x55, log.getProtocol()->getCurrentAsid());
    data.release();  // registered: the client manager deletes it
}

TEST_F(ClientThreadTest, DataCollectorRegistersTheConnectionsAsid) {
    // Declared before the thread so that it outlives it: deleting the client still releases this
    // collector.
    zagent::model::OsrAddressSpace collector(&agent_.spaceHost, 0x66);
    collector.setHostName("10.1.2.3");
    auto thread = reader(std::string());
    ASSERT_TRUE(agent_.registerClient(thread.get(), thread->getHostNamePid()));
    thread->acceptDataCollector(nullptr);
    EXPECT_TRUE(log().contains("Trying to register a null osr address space."));
    thread->acceptDataCollector(&collector);
    // The second call with the same collector must change nothing, which the single registration
    // line below confirms. That line shows 0x66 in decimal, 102.
    thread->acceptDataCollector(&collector);
    EXPECT_EQ(&collector, thread->getDataCollector());
    EXPECT_EQ(0x66, thread->getAsid());
    EXPECT_EQ(0x66, agent_.getAsid(thread.get()));
    EXPECT_EQ(1, log().countLines("Registering the Pellin connection hostName:asid[10.1.2.3:102]"));
    // The lookup key is the host name, a dot and the number that reader() gave the thread, 42.
    EXPECT_EQ(thread.get(), agent_.getClientByHostNamePid(util::String("10.1.2.3.42")));
    // Unregistering only moves the client to the disconnected ones; the next call deletes it. The
    // unique_ptr is let go afterwards without touching the object, as it would otherwise delete it
    // a second time.
    agent_.getClientManager().unRegisterClient(thread.get());
    agent_.getClientManager().deleteDisconnectedThreads();
    thread.release();  // deleted by the client manager, which releases its data collector
    EXPECT_EQ(1, agent_.released.load());
}

TEST_F(ClientThreadTest, ClockCheckOfTheDataChannelHandshake) {
    const int64_t frequency = 1000;
    const int64_t ping = 5000000;
    // The limit is 30 seconds in either direction, and 30 itself passes. A ping frequency equal to
    // the handshake's, or one not known, leaves the check on; a different one turns it off, even
    // for a difference of 40000 seconds.
    const struct {
        int32_t channel;
        int64_t tickFrequency;
        int64_t seconds;
        bool refused;
        int64_t pingFrequency = 0;  // of the clock the last ping came in; 0: not known
    } cases[] = {
        {1, frequency, 30, false}, {1, frequency, 31, true},  {1, frequency, -31, true},
        {2, frequency, 31, false},  // only a data channel is checked
        {1, 0, 1000, false},         // no tick frequency: no check, no division
        {1, -5, 1000, false},
        {1, frequency, 31, true, frequency},
        // A relay's own clock beside a z/OS one: ticks of two clocks are not compared.
        {1, frequency, 40000, false, 4096000000},
    };
    agent_.lastPingTime.store(ping);
    for (const auto& c : cases) {
        // Stored for every case, so that a frequency set by one does not carry over into the next.
        agent_.lastPingFrequency.store(c.pingFrequency);
        auto thread = reader(std::string());
        zagent::base::ZHandshake handshake(c.channel);
        handshake.setTickFrequency(c.tickFrequency);
        // With 31 seconds the count is 5000000 + 31 x 1000 = 5031000. The listener gets 31 back by
        // dividing the difference from the last ping by the tick frequency. The constant is used
        // here even where the handshake reports 0 or -5, so those clocks are far off and pass only
        // because they are not checked.
        handshake.setTickCount(ping + c.seconds * frequency);
        bool refused = false;
        try {
            thread->applyHandshake(handshake);
        } catch (const zagent::listener::PellinBadClockError& error) {
            refused = true;
            // The error keeps the sign: a clock that is behind gives -31.
            EXPECT_EQ(c.seconds, error.getSeconds());
        }
        EXPECT_EQ(c.refused, refused) << c.channel << " " << c.tickFrequency << " " << c.seconds;
        if (!refused) {
            // An accepted handshake's frequency is kept as reported, including 0 and -5.
            EXPECT_EQ(c.tickFrequency, thread->getTickFrequency());
        }
    }
    EXPECT_TRUE(log().contains("reported no tick frequency; its clock is not checked"));
    EXPECT_TRUE(log().contains("another clock, not checked"));
}

TEST_F(ClientThreadTest, ProtocolDumpsStopAtOneHundred) {
    auto thread = reader(frame(package(0x21, 40)));
    readAll(*thread);
    // The count is the agent's, not the thread's. Starting from 99, the first call writes the
    // hundredth dump and the second finds the limit reached, so one file line and one refusal are
    // expected. The file name begins with the agentname option, "listen".
    agent_.dumps.store(99);
    thread->writeProtocolDump();
    thread->writeProtocolDump();
    EXPECT_TRUE(log().contains("Writing protocol dump file: " + scratch_.path() + "/log/listen_"));
    EXPECT_EQ(1, log().countLines("Writing protocol dump file"));
    EXPECT_TRUE(log().contains("Maximinum number of protocol dumps[100] created for this TolvarAgent."));
}

TEST_F(ClientThreadTest, OutboundEventsGoToTheControlChannel) {
    auto thread = reader(std::string());
    // Without a control channel nothing goes out.
    EXPECT_FALSE(thread->sendEvent(new zagent::protocol::osr::outbound::PingDelayEvent(500)));
    EXPECT_TRUE(log().contains("The outbound channel has been broken."));
    EXPECT_FALSE(thread->sendEvent(nullptr));

    auto control = std::make_unique<MemoryConnection>(agent_.getLog(), std::string());
    // Kept for inspection, because ownership of the connection moves into the thread.
    MemoryConnection* channel = control.get();
    thread->attachOutboundConnection(std::move(control));
    EXPECT_EQ(1, agent_.connectEvents.load());
    ASSERT_TRUE(thread->sendEvent(new zagent::protocol::osr::outbound::PingDelayEvent(500)));
    const std::string sent = channel->sent();
    // Stops here if too little was sent, since the bytes up to index 5 are read next.
    ASSERT_GE(sent.size(), 8u);
    // The casts to uint8_t come before the shifts: where char is signed, a byte above 0x7F would
    // turn negative and spoil the upper bits.
    const uint32_t length = (static_cast<uint8_t>(sent[0]) << 24) | (static_cast<uint8_t>(sent[1]) << 16) |
                            (static_cast<uint8_t>(sent[2]) << 8) | static_cast<uint8_t>(sent[3]);
    // The leading word does not count its own four bytes. The event's two-byte size gives the same
    // number, so it does count itself.
    EXPECT_EQ(sent.size() - 4, length);
    // The event's own size word leads its bytes.
    EXPECT_EQ(length, static_cast<uint32_t>((static_cast<uint8_t>(sent[4]) << 8) | static_cast<uint8_t>(sent[5])));

    // A failed send is taken as the loss of the client: the connection is reset and reading stops,
    // although only the control channel was closed.
    channel->close();
    EXPECT_FALSE(thread->sendEvent(new zagent::protocol::osr::outbound::PingDelayEvent(500)));
    EXPECT_TRUE(log().contains("Resetting the connection."));
    EXPECT_FALSE(thread->isReading());
    // Terminated, the thread ends its timer loop instead of polling its socket again.
    EXPECT_EQ("The channel was terminated; its listener thread ends.", readAll(*thread));
}

TEST_F(ClientThreadTest, TestModeSendsNothing) {
    const char* arguments[] = {"testmode=true"};
    // Parsed after the agent was built, so the option has to be seen through the configuration the
    // agent already holds.
    configuration_.parseOptions(1, arguments, true);
    auto thread = reader(std::string());
    auto control = std::make_unique<MemoryConnection>(agent_.getLog(), std::string());
    MemoryConnection* channel = control.get();
    // A working control channel is attached so that the refusal can only come from test mode and
    // not from a missing channel.
    thread->attachOutboundConnection(std::move(control));
    EXPECT_FALSE(thread->sendEvent(new zagent::protocol::osr::outbound::PingDelayEvent(500)));
    EXPECT_TRUE(channel->sent().empty());
}

// Closed until the test opens it.
class Gate {
public:
    // The flag is set under the mutex, so a waiter cannot miss the notice between its check and
    // its sleep. The gate never closes again.
    void open() {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> hold(mutex_);
        // The predicate lets a thread through at once if the gate was opened before it came, and
        // sends it back to sleep after a spurious wake-up.
        opened_.wait(hold, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// The last a command does with a message is delete it: this one waits there at the gate, then
// reads the processor of the client it came through.
class SlowMessage : public zagent::base::CommandMessage {
public:
    SlowMessage(Gate& gate, std::atomic<bool>& entered, zagent::processor::AgentEventProcessor* processor)
        : gate_(gate), entered_(entered), processor_(processor) {}
    // The order matters: entered is set first so that the test knows the worker is held here, and
    // the processor is read only after the gate, when a client deleted too early would already
    // have taken it away.
    ~SlowMessage() override {
        entered_.store(true);
        gate_.pass();
        capacity = processor_->getCapacity();
    }
    // Static because the message is gone by the time the test looks at the value.
    static std::atomic<uint32_t> capacity;

private:
    // The gate and the flag belong to the test and must outlive the message; there they are
    // declared before the worker that deletes it.
    Gate& gate_;
    std::atomic<bool>& entered_;
    zagent::processor::AgentEventProcessor* processor_;
};
std::atomic<uint32_t> SlowMessage::capacity{0};

TEST_F(ClientThreadTest, DeletingTheClientWaitsForTheCommandsOfItsProcessor) {
    // The waits are in microseconds. Thirty seconds is far more than the slow command needs, so
    // the delete must outlast it; 20 milliseconds runs out while the stuck one is still held.
    const struct {
        const char* name;
        int64_t waitMicros;
        bool stuck;  // the worker stays at the gate until the delete returned
    } cases[] = {
        {"a slow command", 30000000, false},
        {"a stuck command", 20000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The agent serves both cases, so releases are counted from here.
        const int releasedBefore = agent_.released.load();
        zagent::model::OsrAddressSpace collector(&agent_.spaceHost, 0x66);
        auto thread = reader(std::string());
        thread->setCommandWait(c.waitMicros);
        ASSERT_TRUE(agent_.registerClient(thread.get(), thread->getHostNamePid()));
        thread->acceptDataCollector(&collector);
        zagent::processor::AgentEventProcessor* processor = thread->getProcessor();
        ASSERT_NE(nullptr, processor);
        const uint32_t capacity = processor->getCapacity();
        // A value the processor does not have: the comparison at the end can hold only if the
        // message's destructor ran and stored the real capacity.
        SlowMessage::capacity.store(capacity + 1);

        Gate gate;
        std::atomic<bool> entered{false};
        auto worker = std::make_unique<zagent::handler::threading::WorkerThread>(16);
        std::vector<zagent::base::CommandMessage*> batch{new SlowMessage(gate, entered, processor)};
        ASSERT_TRUE(worker->post(new zagent::handler::threading::events::MessageListCommandEvent(std::move(batch), processor)));
        // From here on the worker is inside the message's destructor, so the delete below is
        // certain to meet a command in flight.
        ASSERT_TRUE(testsupport::eventually([&] { return entered.load(); }));
        EXPECT_EQ(1, processor->getCommandsInFlight());

        std::atomic<bool> deleted{false};
        agent_.getClientManager().unRegisterClient(thread.get());
        // On a thread of its own because the delete blocks in the slow case, and this thread must
        // stay free to open the gate.
        std::thread deleter([&] {
            agent_.getClientManager().deleteDisconnectedThreads();
            deleted.store(true);
        });
        thread.release();  // the client manager deletes it
        if (c.stuck) {
            // Past the bound the client is not deleted: it stays listed, with everything its
            // commands name, for a later pass.
            deleter.join();
            EXPECT_EQ(releasedBefore, agent_.released.load()) << "the data collector is kept";
            EXPECT_EQ(1u, agent_.getClientManager().getDisconnectedCount());
            gate.open();
        } else {
            EXPECT_TRUE(testsupport::eventually([&] { return log().contains("waiting for 1 handler commands"); }));
            // Meaningful only after the waiting line was logged: the deleter has then reached its
            // wait and the gate is still shut.
            EXPECT_FALSE(deleted.load());
            EXPECT_EQ(releasedBefore, agent_.released.load());
            gate.open();
            deleter.join();
            EXPECT_EQ(releasedBefore + 1, agent_.released.load());
        }
        // Needed before the capacity is compared, as the worker may still be in the destructor
        // when the gate opens.
        worker.reset();  // runs to the end of the command
        EXPECT_EQ(capacity, SlowMessage::capacity.load()) << "the message read the live processor";
        // Only in this case may the processor still be used, since its client was kept. With the
        // count back at 0, the second pass no longer has to wait and deletes the client and
        // releases its collector.
        if (c.stuck) {
            EXPECT_EQ(0, processor->getCommandsInFlight());
            agent_.getClientManager().deleteDisconnectedThreads();
            EXPECT_EQ(releasedBefore + 1, agent_.released.load());
            EXPECT_EQ(0u, agent_.getClientManager().getDisconnectedCount());
        }
    }
}

// A data collector that reconnects replaces the client's collector, and the last holder's release
// deletes the old one; a lookup of the client manager running meanwhile must not use it.
TEST_F(ClientThreadTest, LookupsNeverUseTheDataCollectorItsClientGaveUp) {
    // Each over a host of its own: they are made and deleted on two threads.
    struct OwnHost {
        testsupport::ModelTestHost host;
    };
    // OwnHost comes first among the bases so that the host is built before the address space that
    // takes its address, and destroyed after it.
    struct Collector : OwnHost, zagent::model::OsrAddressSpace, zagent::zos::ClientDataCollector {
        Collector() : OsrAddressSpace(&host, 0x66) {}
        using OsrAddressSpace::isAlive;
        util::String getHostName() const override { return util::String("10.1.2.3"); }
        uint16_t getAsid() const override { return 0x66; }
        int32_t getSubAgentId() const override { return 3; }
        bool isDead() const override { return false; }
        void markDead() override {}
        bool isAlive(int64_t) const override { return true; }
        bool isBootstrapChannel() const override { return false; }
        int64_t getLastMessageTime() const override { return 0; }
        int64_t getPingInterval() const override { return 0; }
        void setDisconnected() override {}
        zagent::model::AddressSpace* getSubAgentBySnaId(const util::String&) override { return nullptr; }
        zagent::model::AddressSpace* getSubAgentBySubAgentId(int32_t) override {
            // Writing to a member makes a lookup on a deleted collector touch freed memory, which
            // a memory or thread checker can then report.
            lookups.fetch_add(1);
            return nullptr;
        }
        zagent::model::AddressSpace* getSubAgentByHostNameAsid(const util::String&, uint16_t) override {
            return nullptr;
        }
        zagent::model::AddressSpace* asAddressSpace() override { return nullptr; }
        void logSubAgents() override {}
        std::atomic<int> lookups{0};
    };
    constexpr int SWAPS = 2000;
    // Set before the first collector is handed over. The cast back to Collector is needed because
    // the address space is only one of several bases, so its pointer need not be the start of the
    // allocated object.
    agent_.onRelease = [](zagent::model::OsrAddressSpace* space) { delete static_cast<Collector*>(space); };
    auto thread = reader(std::string());
    ASSERT_TRUE(agent_.registerClient(thread.get(), thread->getHostNamePid()));
    // Given before the swapper starts, so the lookups find a collector from the beginning.
    thread->setOsrAddressSpace(new Collector());
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        // Every call gives up the collector set before it: 2001 are made in all, 2000 released by
        // the swaps, and the last stays with the client.
        for (int i = 0; i < SWAPS; ++i) thread->setOsrAddressSpace(new Collector());
        done.store(true);
    });
    zagent::zos::ClientManager& manager = agent_.getClientManager();
    int lookups = 0;
    // The second condition forces at least one lookup even if the swapper finishes before this
    // loop begins.
    while (!done.load() || lookups == 0) {
        // The collector's own id is 3, so 7 does not match it and the question goes on to its
        // sub-agents, where the counter is raised.
        EXPECT_EQ(nullptr, manager.getSubAgentBySubAgentId(7));
        ++lookups;
    }
    swapper.join();
    // Exact only after the join, when no swap is running and no lookup still holds a collector.
    EXPECT_EQ(SWAPS, agent_.released.load());
    manager.unRegisterClient(thread.get());
    manager.deleteDisconnectedThreads();
    thread.release();  // deleted by the client manager, which releases the last collector
    EXPECT_EQ(SWAPS + 1, agent_.released.load());
    // Holds taken by the lookups count too, so equal numbers mean that none was left without its
    // release.
    EXPECT_EQ(agent_.held.load(), agent_.released.load());
}

}  // namespace
