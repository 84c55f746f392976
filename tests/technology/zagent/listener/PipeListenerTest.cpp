// ctest-labels: threads
// The pipe listener over a real FIFO and over recorded files: blocks cut by a write are completed
// by the next read; corrupt block sizes resynchronise on the next block and never stall; a
// recording is played zagentplaybackloops times, then the agent is signalled; a close ends a read
// on a pipe whose writer stays silent. The shared-memory listeners say that they do not run here,
// keep the relay's sleep mode and socket registration, and the agent goes on.
#include "technology/zagent/listener/PipeListener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "support/zagent/ListenerDoubles.h"
#include "technology/zagent/listener/ClientSocketListenerThread.h"
#include "technology/zagent/listener/OsrListeners.h"
#include "technology/zagent/protocol/BaseProtocol.h"
#include "util/Apr.h"
#include "util/ConnectionError.h"

namespace {

using zagent::listener::InstrumentationPipeListener;
using testsupport::zagent::ListenerTestAgent;

// Ties APR's start and stop to a scope, so an object that uses APR must be created after it and
// destroyed before it.
struct Runtime {
    Runtime() { util::initializeApr(); }
    ~Runtime() { util::terminateApr(); }
};

// Writes the value with its highest byte first, whatever the byte order of the host: 0x1020
// becomes 00 00 10 20.
std::string u32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// A package without messages, its header padded with zeros to size bytes.
std::string package(uint16_t asid, uint32_t size = 16) {
    // The header starts with the size in bytes 0 to 3 and the address space id in bytes 4 and 5.
    std::string p = u32(size) + std::string{static_cast<char>(asid >> 8), static_cast<char>(asid)};
    // The size must be at least 6, the bytes already written; below that the unsigned subtraction
    // wraps round and asks for a huge string. The default of 16 adds ten zeros.
    return p + std::string(size - p.size(), '\0');
}

// The bytes 0x10 0x20 that a resync looks for are the low half of this block's size.
const uint32_t MARKED_SIZE = 0x1020;

// Gives each test its own scratch directory, configuration and agent. A test calls parse() for
// options beyond the storage path, then open() for a listener, then playOut() or read() to run it.
class PipeListenerTest : public ::testing::Test {
protected:
    // The members exist before this body runs, so agent_ is already built on configuration_ when
    // options are parsed. Tests that call parse() again rely on the agent seeing options set after
    // its construction.
    PipeListenerTest() { parse({}); }

    void parse(std::vector<std::string> options) {
        // Must come before the pointers are collected: growing the vector may move the strings and
        // leave pointers from c_str() dangling. The parameter is a copy, so the caller's list
        // stays as it was.
        options.push_back("storage=" + scratch_.path());
        std::vector<const char*> arguments;
        for (const std::string& o : options) arguments.push_back(o.c_str());
        configuration_.parseOptions(static_cast<int32_t>(arguments.size()), arguments.data(), false);
    }
    // Inside the fixture these two overloads hide the POSIX function, which is why the tests write
    // ::open for file descriptors.
    std::unique_ptr<InstrumentationPipeListener> open(const std::string& path) { return open(path, agent_); }
    std::unique_ptr<InstrumentationPipeListener> open(const std::string& path, ListenerTestAgent& agent) {
        // A ConnectionError from construction or from initialize() passes to the caller, who then
        // gets no listener; one that was already constructed is freed on the way.
        auto pipe = std::make_unique<InstrumentationPipeListener>(agent, util::String(path.c_str()),
                                                                  APR_FOPEN_READ | APR_FOPEN_BINARY);
        pipe->initialize();
        return pipe;
    }
    // Reads until the listener disables itself (at most a few passes: one per loop).
    void playOut(InstrumentationPipeListener& pipe) {
        // The limit turns a listener that keeps returning from read() while still enabled into a
        // failure instead of an endless loop. It does not help against a read() that blocks.
        for (int pass = 0; pass < 10 && pipe.isEnabled(); ++pass) pipe.read();
        // A fatal assertion in a helper leaves just the helper. The calling test goes on, so a
        // thread it started is still joined.
        ASSERT_FALSE(pipe.isEnabled());
    }
    testsupport::LogCapture& log() { return agent_.port.log; }

    // The order of these members matters. APR has to be up before the others are built and down
    // after they are gone, configuration_ takes its log from configLog_, and agent_ takes
    // configuration_.
    Runtime runtime_;
    testsupport::ScratchDirectory scratch_;
    testsupport::LogCapture configLog_;
    zagent::base::ZConfiguration configuration_{configLog_.get(), "qvzagent", "/opt/zagent"};
    ListenerTestAgent agent_{configuration_};
};

// Forces a read to end inside a block and checks that the next read completes it. The writer sends
// 63 bytes (16 + 24 + 16 + 7), waits until three blocks are counted, and then sends the other 33
// bytes of the fourth.
TEST_F(PipeListenerTest, BlocksCutByAWriteAreCompletedOverAFifo) {
    const std::string fifo = scratch_.file("data.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string fourth = package(0x24, 40);
    // Seven bytes hold the size word, the address space id and one byte of padding, so the reader
    // already knows that 40 bytes are due when the data runs out.
    const std::string first = package(0x21) + package(0x22, 24) + package(0x23) + fourth.substr(0, 7);
    // Shared with the writer thread, which starts before the listener exists and therefore sees
    // null at first.
    std::atomic<InstrumentationPipeListener*> reader{nullptr};
    std::atomic<bool> cutSeen{false};
    // The writer is the data collector: three blocks and 7 bytes of a fourth, then, once the
    // three are parsed, the rest; closing its end ends the stream.
    std::thread writer([&] {
        // Opening a FIFO for writing blocks until somebody opens it for reading, so this has to
        // run on a thread of its own while the test thread opens the listener.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        bool ok = ::write(fd, first.data(), first.size()) == static_cast<ssize_t>(first.size());
        // Without this wait both writes could reach the reader in one piece, and the cut would go
        // untested. If the count is not reached, cutSeen stays false and the rest is still sent,
        // so the stream can end.
        cutSeen = ok && testsupport::eventually([&] {
            InstrumentationPipeListener* p = reader.load();
            return p != nullptr && p->getBlocksParsed() == 3;
        });
        ok = ::write(fd, fourth.data() + 7, fourth.size() - 7) == static_cast<ssize_t>(fourth.size() - 7);
        ::close(fd);
    });
    auto pipe = open(fifo);
    // From here on the writer may ask for the block count. The listener outlives that use, because
    // the writer is joined before pipe leaves its scope.
    reader = pipe.get();
    playOut(*pipe);
    writer.join();
    EXPECT_TRUE(cutSeen.load());
    EXPECT_EQ(4u, pipe->getBlocksParsed());
    EXPECT_EQ(4u, pipe->getProtocol()->getPackageCount());
    // The id of the block that was cut, which shows that its two parts were joined and parsed as
    // one.
    EXPECT_EQ(0x24, pipe->getProtocol()->getCurrentAsid());
    EXPECT_TRUE(log().contains("Pipe listener has completed. No size to read."));
    EXPECT_TRUE(log().contains("Pipe listener has completed. Signalling controlling agent."));
    // Had the remainder been taken for a new block, its bytes would have been read as a size and
    // reported here.
    EXPECT_FALSE(log().contains("is invalid"));
}

// The data collector keeps its end open and writes nothing more: a close from the agent still
// ends the read in progress.
TEST_F(PipeListenerTest, AReadOnASilentOpenPipeEndsWhenTheListenerIsClosed) {
    const std::string fifo = scratch_.file("silent.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // On Linux, opening a FIFO for both directions returns without waiting for a peer. While this
    // descriptor stays open the listener sees no end of stream, so silence is all it gets.
    const int writer = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    auto pipe = open(fifo);
    std::atomic<bool> returned{false};
    // The call is expected to block, so it gets its own thread, and the flag tells the test when
    // it has come back.
    std::thread reader([&] {
        pipe->read();
        returned = true;
    });
    const std::string block = package(0x21);
    ASSERT_EQ(static_cast<ssize_t>(block.size()), ::write(writer, block.data(), block.size()));
    // Waiting for the block makes sure that the reader has used up the data before the close
    // arrives from this thread.
    EXPECT_TRUE(testsupport::eventually([&] { return pipe->getBlocksParsed() == 1; }));
    pipe->close();
    EXPECT_TRUE(testsupport::eventually([&] { return returned.load(); }, std::chrono::seconds(10)));
    ::close(writer);  // ends the read in any case, so that the thread can be joined
    reader.join();
    // That line belongs to the end of a stream. Its absence shows that the close ended the read,
    // not the writer going away.
    EXPECT_FALSE(log().contains("Pipe listener has completed. No size to read."));
}

// The relay opens the data collector's FIFO before the collector writes to it. The open waits
// for the writer while the agent runs, keeps what the writer's first read brings, and gives up
// when the agent terminates instead of blocking its stop.
TEST_F(PipeListenerTest, OpeningAFifoWaitsForItsWriterUntilTheAgentStops) {
    struct Case {
        const char* name;
        bool writerComes;
    };
    // Each case gets its own configuration and agent, because the second one terminates its agent.
    for (const Case& c : {Case{"a writer comes and writes a block", true}, Case{"the agent stops first", false}}) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture configLog;
        zagent::base::ZConfiguration configuration(configLog.get(), "qvzagent", "/opt/zagent");
        const std::string options[] = {"storage=" + scratch_.path()};
        const char* arguments[] = {options[0].c_str()};
        configuration.parseOptions(1, arguments, false);
        ListenerTestAgent agent(configuration);
        // The names differ per case because mkfifo fails on a path that exists.
        const std::string fifo = scratch_.file(std::string(c.writerComes ? "late" : "never") + ".fifo");
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
        std::atomic<bool> opened{false};
        std::atomic<bool> failed{false};
        std::unique_ptr<InstrumentationPipeListener> pipe;
        // An exception that leaves a thread function ends the whole program, so the expected
        // ConnectionError is turned into a flag. The test thread touches pipe again only after the
        // join.
        std::thread opener([&] {
            try {
                pipe = open(fifo, agent);
                opened = true;
            } catch (const util::ConnectionError&) {
                failed = true;
            }
        });
        int writer = -1;
        if (c.writerComes) {
            // Returns once the listener holds the read end, so the block below is written while
            // the open may still be waiting for its writer.
            writer = ::open(fifo.c_str(), O_WRONLY);
            const std::string block = package(0x21);
            EXPECT_EQ(static_cast<ssize_t>(block.size()), ::write(writer, block.data(), block.size()));
        } else {
            // The qualified name calls the base class's version directly, past any override in the
            // test agent.
            agent.AbstractZosAgent::terminate();
        }
        const bool ended = testsupport::eventually([&] { return opened.load() || failed.load(); },
                                                   std::chrono::seconds(10));
        if (!ended) writer = ::open(fifo.c_str(), O_WRONLY);  // lets a blocked open return
        opener.join();
        ASSERT_TRUE(ended);
        EXPECT_EQ(c.writerComes, opened.load());
        // The write end is closed before playing out, so the listener reaches the end of the
        // stream and disables itself. A count of 1 shows that the block which arrived around the
        // open was kept.
        if (c.writerComes) {
            ::close(writer);
            playOut(*pipe);
            EXPECT_EQ(1u, pipe->getBlocksParsed());
            EXPECT_EQ(0x21, pipe->getProtocol()->getCurrentAsid());
        } else {
            EXPECT_TRUE(agent.port.log.contains("Pipe listener has completed. Signalling controlling agent."));
            if (writer >= 0) ::close(writer);
        }
        pipe.reset();
    }
}

// Each stream breaks the block size in another way. The listener has to report the size and its
// offset, skip to the marker if there is one, count the intact blocks and still reach the normal
// end of the stream.
TEST_F(PipeListenerTest, CorruptBlockSizesResyncOnTheNextBlockAndNeverStall) {
    // A block of 4128 bytes that starts 00 00 10 20. The marker therefore lies two bytes behind
    // the start of the block, and a resync has to step back over them to read the size.
    const std::string marked = package(0x31, MARKED_SIZE);
    const struct {
        const char* name;
        // The offset in the expected line counts from the start of the stream: the valid 16-byte
        // block ahead of size 9000 puts that error at 16. Four bytes of 0x5a read as the size
        // 1515870810, and 37 of them leave the next block off any word boundary.
        std::string stream;
        uint32_t blocks;
        const char* line;
    } cases[] = {
        {"size 0", u32(0) + std::string(12, '\x5a') + marked, 1, "block size 0 at offset 0 is invalid"},
        {"size below 16", u32(8) + std::string(4, '\0') + marked, 1, "block size 8 at offset 0 is invalid"},
        {"size above the buffer", package(0x30) + u32(9000) + std::string(20, '\x5a') + marked, 2,
         "block size 9000 at offset 16 is invalid"},
        {"garbage, then the marker", std::string(37, '\x5a') + marked, 1, "block size 1515870810 at offset 0"},
        {"garbage without a marker", std::string(5000, '\x5a'), 0, "block size 1515870810 at offset 0"},
        {"only size-0 words", std::string(64, '\0'), 0, "block size 0 at offset 0 is invalid"},
    };
    for (const auto& c : cases) {
        // A fresh agent has an empty log, so a line from an earlier case cannot satisfy this one.
        ListenerTestAgent agent(configuration_);
        const std::string path = scratch_.file("stream.rec");
        ASSERT_TRUE(testsupport::writeWholeFile(path, c.stream));
        auto pipe = open(path, agent);
        // Also the check against stalling: a listener still enabled after ten reads fails here.
        playOut(*pipe);
        EXPECT_EQ(c.blocks, pipe->getBlocksParsed()) << c.name;
        EXPECT_EQ(c.blocks, pipe->getProtocol()->getPackageCount()) << c.name;
        EXPECT_TRUE(agent.port.log.contains(c.line)) << c.name;
        EXPECT_TRUE(agent.port.log.contains("Pipe listener has completed. No size to read.")) << c.name;
    }
}

TEST_F(PipeListenerTest, ARecordingIsPlayedAsOftenAsAskedThenTheAgentIsSignalled) {
    parse({"zagentplaybackloops=3"});
    const std::string path = scratch_.file("events.rec");
    // Two whole blocks and the first 9 bytes of one that announces 20. Three passes over the file
    // give 3 x 2 = 6 parsed blocks, and the cut one is not counted.
    ASSERT_TRUE(testsupport::writeWholeFile(path, package(0x21) + package(0x22) + package(0x23, 20).substr(0, 9)));
    auto pipe = open(path);
    playOut(*pipe);
    EXPECT_EQ(6u, pipe->getBlocksParsed());
    // The count logged is that of the passes still to come, so three loops log 2 and 1, and the
    // last pass logs none.
    EXPECT_TRUE(log().contains("Loop count=2"));
    EXPECT_TRUE(log().contains("Loop count=1"));
    EXPECT_FALSE(log().contains("Loop count=0"));
    // The cut block at the end of each pass is reported, not lost silently.
    EXPECT_TRUE(log().contains("The pipe stream ended inside a block; 9 bytes are dropped."));
    EXPECT_TRUE(log().contains("Pipe listener has completed. Signalling controlling agent."));
    // The agent's wait for the playback ends at once.
    agent_.waitForPlaybackPipeListener();
}

// Covers both results of the factory for a pipe: a path that does not exist, then one that does,
// with a data space listener beside it.
TEST_F(PipeListenerTest, APipeThatCannotBeOpenedSignalsAndFailsTheFactory) {
    parse({"datapipename=" + scratch_.file("missing.fifo")});
    std::vector<std::unique_ptr<zagent::listener::Listener>> listeners;
    // On failure the factory returns false and leaves the list empty, so the caller has nothing to
    // clean up.
    EXPECT_FALSE(zagent::listener::createListeners(listeners, agent_));
    EXPECT_TRUE(listeners.empty());
    EXPECT_TRUE(log().contains("Opening Instrumentation data pipe listener with name: "));
    EXPECT_TRUE(log().contains("Pipe listener has completed. Signalling controlling agent."));
    // Must return at once. Without the signal from the failed open, the agent would wait for a
    // playback that is not coming.
    agent_.waitForPlaybackPipeListener();

    const std::string path = scratch_.file("present.rec");
    ASSERT_TRUE(testsupport::writeWholeFile(path, package(0x21)));
    zagent::base::ZConfiguration configuration(configLog_.get(), "qvzagent", "/opt/zagent");
    // The strings are kept in an array of their own because the argument pointers refer to them
    // until parsing is done.
    const std::string options[] = {"storage=" + scratch_.path(), "datapipename=" + path, "usetransactionbuffers=true"};
    const char* arguments[] = {options[0].c_str(), options[1].c_str(), options[2].c_str()};
    configuration.parseOptions(3, arguments, false);
    ListenerTestAgent agent(configuration);
    std::vector<std::unique_ptr<zagent::listener::Listener>> made;
    ASSERT_TRUE(zagent::listener::createListeners(made, agent));
    // The data space listener comes first and the pipe second. A listener that disabled itself
    // stays in the list, so code that walks the list has to ask isEnabled().
    ASSERT_EQ(2u, made.size());
    EXPECT_TRUE(made[0]->isDataSpaceListener());
    EXPECT_FALSE(made[0]->isEnabled());
    auto* pipe = dynamic_cast<InstrumentationPipeListener*>(made[1].get());
    ASSERT_NE(nullptr, pipe);
    EXPECT_TRUE(pipe->isEnabled());
    EXPECT_NE(nullptr, pipe->getProcessor());
    // One read plays the recording to its end and returns 0.
    EXPECT_EQ(0, pipe->read());
    EXPECT_EQ(1u, pipe->getBlocksParsed());
}

TEST_F(PipeListenerTest, AddressSpacesOfThePipeRegisterThroughItsClient) {
    // Address space 0x66 is 102 in decimal. With no host name in front, the client is registered
    // under \".102\".
    zagent::model::OsrAddressSpace collector(&agent_.spaceHost, 0x66);
    const std::string path = scratch_.file("client.rec");
    ASSERT_TRUE(testsupport::writeWholeFile(path, package(0x21)));
    {
        auto pipe = open(path);
        zagent::listener::PipeClientSocketListenerThread* client = pipe->getPipeClient();
        EXPECT_FALSE(client->canBeDisconnected());
        client->acceptDataCollector(&collector);
        // The same address space a second time must be recognised as current: the registration
        // line is counted once below, and the skip is logged.
        client->acceptDataCollector(&collector);
        EXPECT_EQ(0x66, client->getAsid());
        EXPECT_EQ(0x66, agent_.getAsid(client));
        EXPECT_EQ(client, agent_.getClientByHostNamePid(util::String(".102")));
        EXPECT_EQ(1, log().countLines("Registering the pipe listener connection hostName:asid[.102]"));
        EXPECT_TRUE(log().contains("is current - skip registration"));
    }
    // The listener's end leaves nothing of its client in the manager.
    EXPECT_EQ(nullptr, agent_.getClientByHostNamePid(util::String(".102")));
    EXPECT_EQ(0u, agent_.getClientManager().getDisconnectedCount());
}

// Takes over the pipe fixture unchanged to list the shared-memory listeners under a suite name of
// their own.
class OsrListenerTest : public PipeListenerTest {};

TEST_F(OsrListenerTest, SharedMemoryListenersSayTheyDoNotRunHere) {
    zagent::listener::InstrumentationDataSpaceListener space(agent_);
    space.initialize();
    EXPECT_FALSE(space.isEnabled());
    // A disabled listener answers a read with 0 and does not fail, so a loop over the listeners
    // can go on.
    EXPECT_EQ(0, space.read());
    EXPECT_TRUE(log().contains(
        "Transaction buffer connection could not be initialized, Transaction buffer listener is disabled."));

    zagent::listener::OffPlatformMemoryObjectListener memory(agent_);
    memory.initialize();
    EXPECT_FALSE(memory.isEnabled());
    EXPECT_TRUE(log().contains("Memory Object listener is not supported for non-zOS platforms."));
    // Sending, unlike reading, reports that it did not work.
    EXPECT_EQ(-1, memory.sendToSharedMemoryObject(nullptr, 0));
    memory.toggleSleepMode();
    EXPECT_TRUE(memory.isSleeping());
    memory.toggleSleepMode();
    EXPECT_FALSE(memory.isSleeping());
    // Switches sleep on again, so that disableSleepMode() has something to undo.
    memory.toggleSleepMode();
    memory.disableSleepMode();
    EXPECT_FALSE(memory.isSleeping());
    EXPECT_TRUE(log().contains("Toggling sleep mode, new value=true"));
    EXPECT_TRUE(log().contains("Disabling sleep mode, new value=false"));
}

// A second socket may be registered only after the first is released. The test fills the slot with
// socket 7, asks for 8, and counts how often the listener waits for the release.
TEST_F(OsrListenerTest, ZiipSocketRegistrationWaitsForTheRelease) {
    const struct {
        const char* name;
        int releaseAtTry;  // 0: never released
        int32_t socket;
        bool registered;
        const char* line;
    } cases[] = {
        {"released after three waits", 3, 8, true,
         "The SRB released the zIIP enabled socket, so re-enablement can start."},
        {"never released", 0, 8, true,
         "The SRB has not released the zIIP enabled socket yet. The registration of the new socket is cancelled."},
    };
    for (const auto& c : cases) {
        ListenerTestAgent agent(configuration_);
        zagent::listener::OffPlatformZIIPMemoryObjectListener ziip(agent, nullptr);
        ziip.registerSocket(7);
        ASSERT_TRUE(ziip.isSocketRegistered()) << c.name;
        int waits = 0;
        // Takes the place of the pause between two tries, so the test does not sleep. Closing from
        // inside it plays the release: with 3 the third wait brings it, while 0 is never matched
        // because the counter is raised before it is compared.
        ziip.setWait([&] {
            if (++waits == c.releaseAtTry) ziip.close();
        });
        ziip.registerSocket(c.socket);
        EXPECT_EQ(c.registered, ziip.isSocketRegistered()) << c.name;
        // Without a release the listener stops after ten waits, so registration cannot hang.
        EXPECT_EQ(c.releaseAtTry == 0 ? 10 : c.releaseAtTry, waits) << c.name;
        EXPECT_EQ(c.socket, ziip.getRegisteredSocket()) << c.name;
        EXPECT_TRUE(agent.port.log.contains(c.line)) << c.name;
        // Released before it is deleted: no wait in the destructor.
        ziip.close();
    }
}

}  // namespace
