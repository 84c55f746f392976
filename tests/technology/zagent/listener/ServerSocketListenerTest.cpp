// ctest-labels: threads
// The socket listener against the tests' mainframe-side peer (tools/mainframe/zpeer.py) over
// loopback: listen and reopen, the accept wait that runs the agent's tasks, the bounded channel
// handshake, the dispatch by channel type (a terminate request only from this host, through the
// seam that rewrites the peer's address), frames plain, zlib and raw deflate, malformed frames
// that end one client while the others are served; and the factory and the statistics text.
#include "technology/zagent/listener/ServerSocketListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "support/base/LoopbackServer.h"
#include "support/zagent/ListenerDoubles.h"
#include "technology/zagent/listener/ClientSocketListenerThread.h"
#include "technology/zagent/protocol/InstrumentationProtocol.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "util/Apr.h"
#include "util/AprPool.h"
#include "util/SocketConnection.h"

namespace {

using zagent::listener::DataClientSocketListenerThread;
using zagent::listener::InstrumentationSocketListener;
using testsupport::eventually;
using testsupport::zagent::ListenerTestAgent;

// Holds APR open for a scope. The fixtures keep it as their first member, and the statistics test,
// which has no fixture, creates it as a local.
struct Runtime {
    Runtime() { util::initializeApr(); }
    ~Runtime() { util::terminateApr(); }
};

// Moves on by one character after a match, so overlapping matches count: \"aa\" is found twice in
// \"aaa\". An empty part would match at each position and at the end.
size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Runs the listener in this process and the peer script as a child process. A test calls listen(),
// adjusts the listener, then calls start(). Peer steps run either to their end with peer(), or in
// the background between startPeer() and endPeer().
class ServerSocketListenerTest : public ::testing::Test {
protected:
    // Runs after runtime_ is built, as port_ is declared behind it, so APR is up when the port is
    // searched. The port is free at that moment but is not reserved.
    ServerSocketListenerTest() : port_(util::SocketConnection::findPort(21000, 24999)) {}
    // Needed here because a failed ASSERT leaves a test early: the listener's threads must end
    // while agent_ and the log they use still exist.
    ~ServerSocketListenerTest() override { stop(); }

    InstrumentationSocketListener& listen() {
        // An earlier listener has to be stopped first. The new one is made before the old one is
        // released, and the old one would still hold the port.
        listener_ = std::make_unique<InstrumentationSocketListener>(agent_, port_);
        listener_->initialize();
        listener_->setPollTimeout(50000);
        // Time-outs are in microseconds, so this is 0.3 seconds. Tests that need another bound set
        // it after listen() and before start().
        listener_->setHandshakeTimeout(300000);
        return *listener_;
    }
    void start() { listener_->start(); }
    void stop() {
        // Allows a second call: several tests stop the listener themselves and the destructor does
        // so again.
        if (listener_ == nullptr) return;
        // Closing comes first because it interrupts handshakes in progress; the object is released
        // last, after shutdown().
        listener_->close();
        listener_->shutdown();
        listener_.reset();
    }
    // Blocks until the script has ended. Each step, such as \"data:7\", is passed as one argument
    // after the port, and the steps run in the order given.
    testsupport::ChildResult peer(const std::vector<std::string>& steps) {
        std::vector<std::string> arguments = {"/usr/bin/python3",
                                              std::string(testsupport::build::sourceDir) + "/tools/mainframe/zpeer.py",
                                              std::to_string(port_)};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        return testsupport::runChild(arguments, {}, std::string(), 60);
    }
    // A peer that runs while the test looks at the listener; its last step waits until the
    // test disconnects its data channel.
    struct Running {
        // The result is written by this thread, so it may be read only after the thread is joined.
        std::thread thread;
        testsupport::ChildResult result;
    };
    void startPeer(Running& running, std::vector<std::string> steps) {
        // Keeps the peer's connections open while the test looks at the listener; without it the
        // script would end after its last step.
        steps.push_back("wait-close");
        // The steps are copied into the thread because the parameter is gone when this returns.
        // The Running object is used by reference and has to live until endPeer().
        running.thread = std::thread([this, &running, steps] { running.result = peer(steps); });
    }
    void endPeer(Running& running, int pid) {
        // The disconnect lets the peer's last step finish, so it has to come before the join. If
        // no client has this pid, the join just waits until the script ends by itself.
        if (DataClientSocketListenerThread* thread = client(pid)) thread->disconnect();
        running.thread.join();
    }
    DataClientSocketListenerThread* client(int pid) {
        // The key is the peer's host and pid, for example 127.0.0.1.7. The result is null if no
        // client is registered under it, and also if the client is not a data channel.
        return dynamic_cast<DataClientSocketListenerThread*>(
            agent_.getClientByHostNamePid(util::String(("127.0.0.1." + std::to_string(pid)).c_str())));
    }
    // Packages the readers have parsed so far, all connections together (the log file is read
    // without racing the readers).
    int parsed() { return log().countLines("Parsing data block, size=16"); }
    testsupport::LogCapture& log() { return agent_.port.log; }

    // Members are destroyed from the bottom up: the listener goes before the agent it refers to,
    // and APR stops last.
    Runtime runtime_;
    testsupport::LogCapture configLog_;
    zagent::base::ZConfiguration configuration_{configLog_.get(), "qvzagent", "/opt/zagent"};
    ListenerTestAgent agent_{configuration_};
    uint16_t port_;
    std::unique_ptr<InstrumentationSocketListener> listener_;
    // Atomic because the test sets it while the listener is running and the seam may read it on
    // another thread.
    std::atomic<bool> seamRemote_{false};
};

TEST(LoopbackAddressTest, OnlyThisHostsAddressesAreLoopback) {
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {{"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true},        {"::ffff:127.0.0.1", true},
                 {"10.1.2.3", false}, {"128.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"", false},
                 {"localhost", false}, {"127.0.0", false}, {"127.0.0.1.5", false}, {"1270.0.0.1", false},
                 {"127.0.0.256", false}};
    for (const auto& c : cases) EXPECT_EQ(c.loopback, zagent::listener::isLoopbackAddress(c.address)) << c.address;
}

TEST_F(ServerSocketListenerTest, ListensAndReopensItsSocket) {
    ASSERT_NE(0, port_);
    InstrumentationSocketListener& first = listen();
    EXPECT_TRUE(first.isEnabled());
    EXPECT_TRUE(first.isConnected());
    EXPECT_EQ("TolvarAgent Socket Listener", std::string(first.getName().c_str()));

    // The port is taken: the second listener is disabled, and three reopen attempts fail.
    InstrumentationSocketListener second(agent_, port_);
    EXPECT_FALSE(second.isEnabled());
    int pauses = 0;
    // Replaces the pause before an attempt, so the test counts the attempts without sleeping.
    second.setReopenPause([&pauses] { ++pauses; });
    second.reopenSocket();
    EXPECT_EQ(3, pauses);
    EXPECT_FALSE(second.isEnabled());
    EXPECT_EQ(3, log().countLines("Retrying to open the main socket listener..."));
    // Either message will do, since a port in use can be reported in two ways.
    EXPECT_TRUE(log().contains("most likely is in use.") || log().contains("Creation of the connection failed"));

    // Once the port is free the next reopen succeeds at the first attempt.
    stop();
    pauses = 0;
    second.reopenSocket();
    // The pause comes before the attempt, so success at the first try still counts one.
    EXPECT_EQ(1, pauses);
    EXPECT_TRUE(second.isEnabled());
    EXPECT_TRUE(second.isConnected());
}

// A port another socket holds when the listener is made: the listener tries it again from its
// thread within the bound it logs, opens it once it is free and serves; with the port never
// freed it gives up, says so and ends its thread.
TEST_F(ServerSocketListenerTest, APortHeldAtTheStartIsTriedAgainWithinItsBound) {
    // The bound is attempts times pause: 500 x 20000 microseconds are the 10 seconds logged. For
    // 10 attempts that is 0.2 seconds, which the log gives as 1.
    const struct {
        const char* what;
        bool freed;
        int32_t attempts;
        const char* retrying;
    } cases[] = {
        {"freed", true, 500, "Is another agent running? Retrying for 10 seconds..."},
        {"never freed", false, 10, "Is another agent running? Retrying for 1 seconds..."},
    };
    int pid = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::PortHolder holder(port_);
        ASSERT_TRUE(holder.holds());
        // Both cases write to the same log, so the retries are counted as a difference from here.
        const int retriesBefore = log().countLines("Retrying to open the main socket listener...");
        InstrumentationSocketListener& listener = listen();
        // Set between the failed first attempt in listen() and start(), so the listener's thread
        // begins with these values.
        listener.setOpenRetry(c.attempts, 20000);
        // Not open but still opening is the state between the first failure and the end of the
        // retries. hasFailed() becomes true only when the attempts are used up.
        EXPECT_FALSE(listener.isOpen());
        EXPECT_TRUE(listener.isOpening());
        EXPECT_TRUE(log().contains("Socket listener creation failed. Port " + std::to_string(port_) +
                                   " most likely is in use."));
        start();
        EXPECT_TRUE(eventually([&] { return log().contains(c.retrying); }));
        if (c.freed) {
            EXPECT_FALSE(listener.isOpen());
            holder.release();
            ASSERT_TRUE(eventually([&] { return listener.isOpen(); }));
            EXPECT_FALSE(listener.isOpening());
            EXPECT_FALSE(listener.hasFailed());
            EXPECT_TRUE(log().contains("The socket listener opened port " + std::to_string(port_) + "."));
            // An open socket alone does not prove that the listener works, so a peer connects and
            // sends two packages through the port that was just freed.
            Running run;
            startPeer(run, {"data:" + std::to_string(pid), "control:" + std::to_string(pid), "send:plain:2"});
            EXPECT_TRUE(eventually([this] { return parsed() == 2; }));
            endPeer(run, pid);
            EXPECT_EQ(0, run.result.exitStatus) << run.result.output;
        } else {
            // Both conditions are awaited together: giving up must also end the thread.
            EXPECT_TRUE(eventually([&] { return listener.hasFailed() && listener.isStopped(); }));
            EXPECT_FALSE(listener.isOpen());
            EXPECT_FALSE(listener.isOpening());
            EXPECT_TRUE(log().contains("The socket listener could not open port " + std::to_string(port_) +
                                       " within 1 seconds; no mainframe agent can connect to this agent."));
            EXPECT_EQ(c.attempts, log().countLines("Retrying to open the main socket listener...") - retriesBefore);
        }
        // Frees the port before the next round, whose holder has to take it.
        stop();
        ++pid;
    }
}

// The accept wait has to return regularly even without a connection, because the agent's tasks run
// from it; the handshake time-out then bounds what a peer that says nothing can hold.
TEST_F(ServerSocketListenerTest, AcceptWaitRunsTheTasksAndAHandshakeIsBounded) {
    listen();
    start();
    // Two runs show that the tasks are repeated, not just run once at the start.
    EXPECT_TRUE(eventually([this] { return agent_.tasks.load() >= 2; }));
    // A peer that never completes its handshake is dropped after the time-out, and the next one
    // is served.
    Running run;
    startPeer(run, {"silent", "data:7", "control:7", "send:plain:3"});
    EXPECT_TRUE(eventually([this] { return parsed() == 3; }));
    // The peer is still in its wait-close step, so its client has to be registered at this point.
    EXPECT_NE(nullptr, client(7));
    endPeer(run, 7);
    // Valid only after endPeer(), which joins the thread that writes the result.
    EXPECT_EQ(0, run.result.exitStatus) << run.result.output;
    EXPECT_NE(std::string::npos, run.result.output.find("silent closed")) << run.result.output;
    EXPECT_NE(std::string::npos, run.result.output.find("control:7 answered=2")) << run.result.output;
    EXPECT_TRUE(log().contains("Closing connection to Pellin Agent."));
}

TEST_F(ServerSocketListenerTest, ASilentConnectionHoldsUpNoOtherAndCloseInterruptsIt) {
    listen();
    // 60 seconds, far longer than the test should take, so the second peer cannot owe its service
    // to the first one's time-out.
    listener_->setHandshakeTimeout(60000000);
    start();
    // The first connection never handshakes; the next peer is served meanwhile, and closing the
    // listener ends the silent one's handshake long before its time-out.
    Running silent;
    // Started directly and not through startPeer(): the silent step ends when the listener closes
    // the connection, so no wait-close is added.
    silent.thread = std::thread([this, &silent] { silent.result = peer({"silent"}); });
    Running run;
    startPeer(run, {"silent", "data:8", "control:8", "send:plain:2"});
    EXPECT_TRUE(eventually([this] { return parsed() == 2; }));
    endPeer(run, 8);
    EXPECT_NE(std::string::npos, run.result.output.find("control:8 answered=2")) << run.result.output;
    // Has to come before the join, since closing the listener is what ends the silent peer's
    // connection.
    stop();
    silent.thread.join();
    EXPECT_NE(std::string::npos, silent.result.output.find("silent closed")) << silent.result.output;
    EXPECT_NE(std::string::npos, run.result.output.find("silent closed")) << run.result.output;
}

TEST_F(ServerSocketListenerTest, ADataChannelWithoutItsControlChannelIsClosed) {
    listen();
    // One million microseconds, which the expected message gives as 1 seconds.
    listener_->setHandshakeTimeout(1000000);
    start();
    // Runs in the foreground: the script comes back because the listener closes the lone data
    // channel, which is what wait-close is waiting for.
    const testsupport::ChildResult lone = peer({"data:9", "wait-close"});
    EXPECT_NE(std::string::npos, lone.output.find("wait-close closed")) << lone.output;
    EXPECT_TRUE(eventually([this] {
        return log().contains("The data channel of \"127.0.0.1.9\" got no control channel within 1 seconds; it is "
                              "closed.");
    }));
    // The client is taken out of the agent's manager by another thread, so this may happen a
    // little after the message.
    EXPECT_TRUE(eventually([this] { return client(9) == nullptr; }));
}

// One peer goes through the channel types in a fixed order. Its first control channel comes before
// any data channel and is turned down; the same step succeeds once the data channel exists.
TEST_F(ServerSocketListenerTest, ChannelsAreDispatchedByType) {
    listen();
    // The peer's connections come from loopback; once set, the seam makes them remote ones.
    listener_->setPeerAddressSeam([this](zagent::listener::PeerAddress& address) {
        if (seamRemote_) address.remoteHost = "10.1.2.3";
    });
    start();
    Running running;
    startPeer(running,
              {"control:5", "data:5", "log:5", "control:5", "send:zlib:2", "type:9:5", "bootstrap:5", "terminate:5"});
    // The terminate request is the last step before wait-close. Once it is counted, the lines of
    // the earlier steps are in the log and can be checked without waiting.
    EXPECT_TRUE(eventually([this] { return agent_.terminations.load() == 1; }));
    EXPECT_TRUE(log().contains("Could not create a ControlChannelListener, due to a non-existent or non-executing "
                               "DataClientSocketListener."));
    EXPECT_TRUE(log().contains("quorVanel Pellin Agent data channel connected, remote: 127.0.0.1:"));
    EXPECT_TRUE(log().contains("quorVanel Pellin Agent log file channel connected, remote: 127.0.0.1:"));
    EXPECT_TRUE(log().contains("quorVanel Pellin Agent control channel connected, remote: 127.0.0.1:"));
    EXPECT_TRUE(log().contains("quorVanel Pellin Agent handshakes are complete, control channel is fully operational, "
                               "version[7.2.0.1200]."));
    EXPECT_TRUE(log().contains("quorVanel Pellin Agent bootstrap channel connected"));
    // Packages are parsed by the data channel's reader thread, independently of the terminate
    // request, so this check has to wait.
    EXPECT_TRUE(eventually([this] { return parsed() == 2; }));
    DataClientSocketListenerThread* data = client(5);
    ASSERT_NE(nullptr, data);
    EXPECT_TRUE(data->isReading());
    EXPECT_TRUE(data->hasOutboundConnection());
    // One event, although two control channels were tried: the one that was turned down announces
    // nothing.
    EXPECT_EQ(1, agent_.connectEvents.load());
    EXPECT_TRUE(log().contains("Terminate request received."));
    endPeer(running, 5);
    EXPECT_EQ(0, running.result.exitStatus) << running.result.output;
    EXPECT_NE(std::string::npos, running.result.output.find("type:9:5 refused")) << running.result.output;

    seamRemote_ = true;
    peer({"terminate:44"});
    EXPECT_TRUE(eventually([this] { return log().contains("Terminate request refused: the peer 10.1.2.3"); }));
    // Still the one termination from the loopback peer. This is checked after the refusal is
    // logged, when the request has been dealt with.
    EXPECT_EQ(1, agent_.terminations.load());
}

// Each round connects a good and a bad agent from one script. The bad one sends two valid packages
// and then a malformed frame, which must end its own client and leave the good one's connection
// usable.
TEST_F(ServerSocketListenerTest, MalformedFramesEndOneClientWhileOthersAreServed) {
    listen();
    start();
    const struct {
        const char* kind;
        const char* line;
    } cases[] = {
        {"long", "block size 40 is invalid (16 bytes remain in the frame)"},
        {"short", "block size 8 is invalid"},
        {"garbage", "Error in the decompression routine."},
        {"zero", "Data block size is 0."},
    };
    int pid = 100;
    for (const auto& c : cases) {
        ++pid;
        // A good agent keeps its connection open across the bad one's frames.
        const std::string good = std::to_string(pid + 1000);
        // The log grows over all rounds, so the packages of this round are counted from here.
        const int before = parsed();
        Running run;
        // The good agent sends 1 package before the bad frame and 3 + 4 + 5 after it, in all three
        // encodings. The wait-close in between holds the script until the listener has closed the
        // bad connection, so the later packages really come after the error.
        startPeer(run, {"data:" + good, "control:" + good, "send:plain:1", "data:" + std::to_string(pid),
                        "control:" + std::to_string(pid), "send:raw:2", "bad:" + std::string(c.kind), "wait-close",
                        "use:" + good, "send:zlib:3", "send:raw:4", "send:plain:5"});
        // The bad agent's two packages and the good one's thirteen.
        EXPECT_TRUE(eventually([this, before] { return parsed() == before + 15; })) << c.kind;
        EXPECT_TRUE(log().contains(c.line)) << c.kind;
        // The bad client disappears from the manager while the good one, checked next, stays
        // registered.
        EXPECT_TRUE(eventually([this, pid] { return client(pid) == nullptr; })) << c.kind;
        EXPECT_NE(nullptr, client(pid + 1000)) << c.kind;
        endPeer(run, pid + 1000);
        // One from the bad agent's own wait-close and one from the step that startPeer() adds for
        // the good agent.
        EXPECT_EQ(2, countOf(run.result.output, "wait-close closed")) << c.kind << run.result.output;
    }
}

TEST(ListenerStatisticsTest, HeadingBlocksEventsAndTotal) {
    Runtime runtime;
    // Without a protocol the text still has its heading and both fixed rows, filled with zeros.
    EXPECT_EQ(
        "Message Event Statistics\n    osrBlocks                     : 0\n    Total                         : 0",
        std::string(zagent::listener::formatStatistics(nullptr).c_str()));

    // Derives from the protocol to reach its counters and fill them without parsing any data; the
    // inherited constructors save writing one.
    struct Counted : zagent::protocol::ByteBufferInstrumentationProtocol {
        using ByteBufferInstrumentationProtocol::ByteBufferInstrumentationProtocol;
        void count() {
            // The block count has a row of its own and is not part of the total, which is 3 events
            // + 2 attachments = 5. The 9 at index 0 is left out too.
            packageCount_ = 7;
            eventCounters_[40] = 3;
            eventCounters_[0] = 9;  // no name: not shown, not counted
            attachmentCounters_[2] = 2;
        }
    } counted(nullptr, 64, nullptr);
    counted.count();
    const std::string text = zagent::listener::formatStatistics(&counted).c_str();
    // The names are looked up and not written out, so the test follows the tables that the text is
    // made from.
    const std::string attachment = zagent::protocol::osr::communication::getEventName(40);
    const std::string type = zagent::protocol::osr::communication::getAttachmentTypeName(2);
    ASSERT_FALSE(attachment.empty());
    EXPECT_NE(std::string::npos, text.find("    osrBlocks                     : 7\n"));
    char line[128];
    // The attachment row is indented by 8 with a name of 26 columns, the event row by 4 with one
    // of 30, so the colons line up at column 34.
    std::snprintf(line, sizeof(line), "    %-30s: 3\n        %-26s: 2\n", attachment.c_str(), type.c_str());
    EXPECT_NE(std::string::npos, text.find(line)) << text;
    // The total row is 37 characters long (4 + 30 + 3). Finding it at this place proves that it
    // ends the text with no line break behind it.
    EXPECT_EQ(text.size() - 37, text.rfind("    Total                         : 5"));
}

// Tests createListeners() without starting a listener. listeners_ is declared last, so the
// listeners are destroyed before the agent and the configuration they were made from.
class ListenerFactoryTest : public ::testing::Test {
protected:
    void parse(const std::vector<std::string>& options) {
        // The pointers refer to the caller's strings, which must stay unchanged until
        // parseOptions() returns.
        std::vector<const char*> arguments;
        for (const std::string& o : options) arguments.push_back(o.c_str());
        configuration_.parseOptions(static_cast<int32_t>(arguments.size()), arguments.data(), false);
    }
    Runtime runtime_;
    testsupport::LogCapture configLog_;
    zagent::base::ZConfiguration configuration_{configLog_.get(), "qvzagent", "/opt/zagent"};
    ListenerTestAgent agent_{configuration_};
    std::vector<std::unique_ptr<zagent::listener::Listener>> listeners_;
};

TEST_F(ListenerFactoryTest, OneSocketListenerOnTheConfiguredPort) {
    // This range does not overlap the one used by the socket tests above, so the two fixtures do
    // not pick the same port.
    const uint16_t port = util::SocketConnection::findPort(25000, 27999);
    parse({"osrlistenerport=" + std::to_string(port)});
    ASSERT_TRUE(zagent::listener::createListeners(listeners_, agent_));
    ASSERT_EQ(1u, listeners_.size());
    auto* socket = dynamic_cast<InstrumentationSocketListener*>(listeners_[0].get());
    ASSERT_NE(nullptr, socket);
    EXPECT_EQ(port, socket->getPort());
    EXPECT_TRUE(socket->isEnabled());
    // The factory also has to supply the protocol, without which the listener could not parse what
    // it receives.
    EXPECT_NE(nullptr, socket->getProtocol());
    EXPECT_TRUE(agent_.port.log.contains("Creating TolvarAgent socket listener, port=" + std::to_string(port)));
}

TEST_F(ListenerFactoryTest, ListenersThisPlatformLacks) {
    // The shared-memory listeners are made, say that they do not run here and stay disabled.
    const struct {
        std::vector<std::string> options;
        // Success and the number of listeners are separate results: the zIIP case returns true
        // although it makes none, the next two return true with one disabled listener each, and
        // the pipe that cannot be opened makes the factory fail.
        bool ok;
        size_t disabled;
        const char* line;
    } cases[] = {
        {{"osrlistenerport=0", "usememobject=true", "enableziip=true"},
         true,
         0,
         "Invalid set of parameters. Can't create a non-Tolvar zIIP-Enabled SMO listener."},
        {{"osrlistenerport=0", "usetransactionbuffers=true"},
         true,
         1,
         "Transaction buffer connection could not be initialized, Transaction buffer listener is disabled."},
        {{"osrlistenerport=0", "usememobject=true"}, true, 1, "Memory Object listener is not supported for non-zOS platforms."},
        {{"datapipename=/tmp/none"}, false, 0, "Pipe listener has completed. Signalling controlling agent."},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        zagent::base::ZConfiguration configuration(log.get(), "qvzagent", "/opt/zagent");
        std::vector<const char*> arguments;
        for (const std::string& o : c.options) arguments.push_back(o.c_str());
        configuration.parseOptions(static_cast<int32_t>(arguments.size()), arguments.data(), false);
        // Each case has its own log, configuration and agent, so options and messages do not carry
        // over to the next.
        ListenerTestAgent agent(configuration);
        std::vector<std::unique_ptr<zagent::listener::Listener>> listeners;
        EXPECT_EQ(c.ok, zagent::listener::createListeners(listeners, agent)) << c.line;
        // Port 0 adds no socket listener: the sizes match the shared-memory listeners alone, and
        // the loop below finds none enabled.
        EXPECT_EQ(c.disabled, listeners.size()) << c.line;
        for (const auto& made : listeners) EXPECT_FALSE(made->isEnabled()) << c.line;
        EXPECT_TRUE(agent.port.log.contains(c.line)) << c.line;
    }
}

}  // namespace
