// ctest-labels: threads
// The relay against a remote agent of the test's own on loopback: the data channel (type 1) and
// the control channel (type 2) connect with the channel handshake and disconnect once per
// connection; a refused control channel drops the data channel; blocks reach the remote agent
// through the send buffer, and when it goes away they are counted as dropped, the relay backs off
// and reconnects; the relay's own messages and its events for the data collector.
#include "technology/zagent/proxy/ProxyZosAgent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "support/base/Eventually.h"
#include "technology/zagent/base/ZHandshake.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/proxy/ProxyDoubles.h"
#include "technology/zagent/proxy/ProxyThreads.h"
#include "technology/zagent/proxy/RelayPeer.h"

namespace {

using zagent::base::ZHandshake;
using testsupport::eventually;

constexpr int64_t SECOND = 1000000;

// A relay started against peer, its run on a thread of its own; stopped and joined at the end.
struct RunningRelay {
    explicit RunningRelay(uint16_t port, std::vector<std::string> extra = {})
        : relay(options(port, std::move(extra))) {
        sink = new testsupport::BufferingSink(relay.agent.get());
        pipe = new testsupport::RecordingConfigPipe();
        reader = new testsupport::RecordingReader();
        relay.agent->setBlockSink(sink);
        relay.agent->setConfigPipe(pipe);
        relay.agent->setControlChannelReader(reader);
        relay.agent->setListenerFactory(new testsupport::IdleListenerFactory());
        relay.agent->getConnectionState().setClock([this] { return now.load(); });
        started = relay.agent->start();
        runner = std::thread([this] { relay.agent->run(); });
    }
    ~RunningRelay() {
        relay.agent->terminate();
        runner.join();
    }
    static std::vector<std::string> options(uint16_t port, std::vector<std::string> extra) {
        std::vector<std::string> all = {"tolvaragent=127.0.0.1:" + std::to_string(port), "configpipefd=7",
                                        "loglevelcon=off"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    zagent::proxy::ProxyZosAgent& agent() { return *relay.agent; }

    testsupport::RelayUnderTest relay;
    std::atomic<int64_t> now{1700000000 * SECOND};
    testsupport::BufferingSink* sink = nullptr;
    testsupport::RecordingConfigPipe* pipe = nullptr;
    testsupport::RecordingReader* reader = nullptr;
    bool started = false;
    std::thread runner;
};

std::string block(char fill, size_t size = 40) { return std::string(size, fill); }

void forward(zagent::proxy::ProxyZosAgent& agent, const std::string& bytes) {
    agent.forwardBlock(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

TEST(ProxyAgentTest, ConnectsBothChannelsAndDisconnectsOncePerConnection) {
    testsupport::RelayPeer peer;
    RunningRelay r(peer.port());
    ASSERT_TRUE(r.started);
    ASSERT_TRUE(eventually([&] { return peer.countType(ZHandshake::CHANNEL_CONTROL) == 1; }));
    EXPECT_EQ(1, peer.countType(ZHandshake::CHANNEL_DATA));
    const std::vector<testsupport::RelayPeer::Channel> channels = peer.channels();
    EXPECT_EQ(channels[0].processId, channels[1].processId);
    // Both handshakes carry the relay's clock: the remote agent places its sub-agents' times by it.
    for (const testsupport::RelayPeer::Channel& channel : channels) {
        EXPECT_GT(channel.tickFrequency, 0) << channel.type;
        EXPECT_GT(channel.tickCount, 0) << channel.type;
    }
    EXPECT_TRUE(r.agent().isConnected());
    EXPECT_EQ(1, r.reader->attached.load());
    EXPECT_EQ(1, r.reader->notified.load());
    EXPECT_TRUE(r.relay.log.contains("quorVanel Tolvar Agent data channel handshake successful, version[6.0.0.0]."));
    EXPECT_TRUE(
        r.relay.log.contains("quorVanel Tolvar Agent handshakes are complete, all channels are fully operational."));

    r.agent().setServerId(77);
    r.agent().disconnect();
    r.agent().disconnect();
    EXPECT_FALSE(r.agent().isConnected());
    EXPECT_EQ(0u, r.agent().getServerId());
    EXPECT_EQ(1, r.relay.log.countLines("Disconnecting the PellinAgent data channel."));
    EXPECT_EQ(2, r.relay.log.countLines("ProxyZosAgent::disconnect(), exiting..."));
    EXPECT_EQ(1, r.reader->detached.load());
    {
        std::lock_guard<std::recursive_mutex> lock(r.agent().getConnectionMutex());
        EXPECT_EQ(nullptr, r.agent().getControlClient());
        EXPECT_EQ(nullptr, r.agent().getTimerThread()->getControlClient());
    }
    // The data collector hears of the loss once.
    int disconnects = 0;
    for (const auto& e : r.pipe->entries()) disconnects += e.type == 9 && e.queued ? 1 : 0;
    EXPECT_EQ(1, disconnects);
}

TEST(ProxyAgentTest, ARefusedControlChannelDropsTheDataChannelAndTheNextAttemptConnectsBoth) {
    testsupport::RelayPeer peer(ZHandshake::CHANNEL_CONTROL);
    RunningRelay r(peer.port());
    ASSERT_TRUE(eventually([&] { return r.relay.log.contains("Disconnecting both channels."); }));
    EXPECT_FALSE(r.agent().isConnected());
    EXPECT_EQ(0, r.reader->attached.load());
    peer.setRefusedType(0);
    r.agent().connect();
    EXPECT_TRUE(r.agent().isConnected());
    // The peer records a channel once its answer is out.
    EXPECT_TRUE(eventually([&] { return peer.countType(ZHandshake::CHANNEL_CONTROL) == 2; }));
    EXPECT_EQ(2, peer.countType(ZHandshake::CHANNEL_DATA));
}

TEST(ProxyAgentTest, NoRemoteAgentIsReportedAtEveryAttemptWithoutBackOff) {
    uint16_t port = 0;
    {
        testsupport::RelayPeer gone;
        port = gone.port();
    }
    RunningRelay r(port);
    EXPECT_TRUE(r.started);
    r.agent().connect();
    EXPECT_FALSE(r.agent().isConnected());
    // Both attempts were made (the log folds the repeated severe line).
    EXPECT_EQ(2, r.relay.log.countLines("Connecting to the quorVanel Tolvar Agent."));
    EXPECT_TRUE(r.relay.log.contains("Verify that the quorVanel Tolvar Agent is listening at host: 127.0.0.1 and port: " +
                                     std::to_string(port)));
    EXPECT_FALSE(r.relay.log.contains("Next reconnect time"));
}

// Every forwarded block is sent or counted as dropped; the relay backs off after the loss and
// reconnects when the reconnection time has come.
TEST(ProxyAgentTest, BlocksAreSentOrCountedWhileTheRemoteAgentGoesAndComes) {
    testsupport::RelayPeer peer;
    RunningRelay r(peer.port());
    ASSERT_TRUE(eventually([&] { return r.agent().isConnected() && r.agent().isRunning(); }));
    forward(r.agent(), block('a'));
    forward(r.agent(), block('b'));
    ASSERT_TRUE(eventually([&] { return peer.data().size() >= 80; }));
    EXPECT_EQ(block('a') + block('b'), peer.data().substr(0, 80));

    peer.closeAll();
    int64_t forwarded = 2;
    ASSERT_TRUE(eventually([&] {
        forward(r.agent(), block('c'));
        ++forwarded;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !r.agent().isConnected();
    }));
    EXPECT_TRUE(r.relay.log.contains("an exception occurred while performing bufferThread cleanup."));
    forward(r.agent(), block('d'));
    ++forwarded;
    const testsupport::BufferingSink::Counts counts = r.sink->counts();
    EXPECT_EQ(forwarded, counts.sent + counts.dropped + counts.pending + r.agent().getDroppedBlocks());
    EXPECT_GE(r.agent().getDroppedBlocks(), 1);

    // 20 s after the connection: refused for 30 s.
    r.now += 20 * SECOND;
    r.agent().connect();
    EXPECT_FALSE(r.agent().isConnected());
    EXPECT_TRUE(r.relay.log.contains("Next reconnect time "));
    r.now += 30 * SECOND;
    r.agent().connect();
    ASSERT_TRUE(r.agent().isConnected());
    EXPECT_TRUE(eventually([&] { return peer.countType(ZHandshake::CHANNEL_DATA) == 2; }));
    const size_t before = peer.data().size();
    forward(r.agent(), block('e'));
    ASSERT_TRUE(eventually([&] { return peer.data().size() >= before + 40; }));
    EXPECT_EQ(block('e'), peer.data().substr(peer.data().size() - 40));
}

TEST(ProxyAgentTest, WrittenMessagesRespectTheBufferSize) {
    testsupport::RelayPeer peer;
    RunningRelay r(peer.port(), {"plnbuffersize=8"});  // KiB: 8192 bytes
    ASSERT_TRUE(eventually([&] { return r.agent().isConnected() && r.agent().isRunning(); }));
    const size_t before = peer.data().size();
    // A metric message of n entries is 6 + 12 n bytes, its package 16 more.
    struct Case {
        size_t entries;
        bool sent;
    } const cases[] = {{681, false}, {680, true}};  // 8194 and 8182 bytes
    for (const Case& c : cases) {
        std::vector<zagent::protocol::osr::communication::MetricMessage::Metric> metrics;
        for (size_t i = 0; i < c.entries; ++i) metrics.push_back({static_cast<uint32_t>(100 + i), i});
        zagent::protocol::osr::communication::MetricMessage message(metrics);
        const int64_t received = r.sink->counts().received;
        r.agent().writeMessage(message);
        EXPECT_EQ(c.sent ? received + 1 : received, r.sink->counts().received) << c.entries;
    }
    EXPECT_TRUE(r.relay.log.contains("Message[") && r.relay.log.contains("is bigger than PellinAgent buffer size: 8192"));
    ASSERT_TRUE(eventually([&] { return peer.data().size() >= before + 8182; }));
    // The package header: its size, ASID 0, sequence number 0.
    const std::string package = peer.data().substr(before, 8);
    EXPECT_EQ(std::string("\x00\x00\x1f\xf6\x00\x00\x00\x00", 8), package);
}

TEST(ProxyAgentTest, EventsForTheDataCollector) {
    testsupport::RelayPeer peer;
    RunningRelay r(peer.port());
    ASSERT_TRUE(eventually([&] { return r.agent().isConnected(); }));
    r.agent().forceOsrConnect();
    r.agent().setServerId(0x1234);
    r.agent().forceOsrConnect();
    r.agent().sendTerminationToSelf();
    r.agent().handleLogInfo("/remote/qv.log", "remote", "2026-01-01 00:00:00");
    const std::vector<testsupport::RecordingConfigPipe::Entry> entries = r.pipe->entries();
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(8, entries[0].type);
    EXPECT_FALSE(entries[0].queued);  // written on the calling thread
    EXPECT_EQ(12, entries[1].type);
    EXPECT_TRUE(entries[1].queued);
    EXPECT_EQ(13, entries[2].type);
    EXPECT_TRUE(r.relay.log.contains("Can't force a OSR Connect message, since there is no connected server id"));
    // The log information goes to the remote agent too.
    EXPECT_TRUE(r.relay.log.contains("Write message event to TolvarAgent, event="));
}

TEST(ProxyAgentTest, TickCountAnswersOnTheControlChannel) {
    testsupport::RelayPeer peer;
    RunningRelay r(peer.port());
    ASSERT_TRUE(eventually([&] { return r.agent().isConnected(); }));
    r.agent().provideTickCount();
    EXPECT_EQ(8u, peer.readControl(8).size());
    r.agent().disconnect();
    r.agent().provideTickCount();
    EXPECT_TRUE(r.relay.log.contains(
        "Could not provide PellinAgent tickcount, there is no control channel client available."));
}

}  // namespace

namespace {

class FixedActivity : public zagent::proxy::BlockActivity {
public:
    explicit FixedActivity(int64_t last) : last_(last) {}
    int64_t getLastActivityTime() const override { return last_; }

private:
    int64_t last_;
};

TEST(ProxyAgentTest, ThePingIsOnePackageOfTwentyEightBytes) {
    testsupport::RelayPeer peer;
    RunningRelay r(peer.port());
    ASSERT_TRUE(eventually([&] { return r.agent().isConnected() && r.agent().isRunning(); }));
    const int64_t received = r.sink->counts().received;
    zagent::proxy::PingEventTask ping(r.agent().getTimeProvider());
    ping.run(nullptr, r.agent().getTimerThread());
    EXPECT_EQ(received + 1, r.sink->counts().received);
    ASSERT_TRUE(eventually([&] { return peer.data().size() >= 28; }));
    const std::string package = peer.data().substr(peer.data().size() - 28);
    // Package size 28, then the message: wire size 12, event id 70.
    EXPECT_EQ(std::string("\x00\x00\x00\x1c", 4), package.substr(0, 4));
    EXPECT_EQ(std::string("\x00\x0c\x00\x46", 4), package.substr(16, 4));
}

// The heartbeat check runs once a server is known (or a data pipe is set); a silent data
// collector makes the relay terminate, once.
TEST(ProxyAgentTest, ASilentDataCollectorTerminatesTheRelay) {
    testsupport::RelayPeer peer;
    const int64_t now = static_cast<int64_t>(apr_time_now());
    struct Case {
        const char* name;
        int64_t silence;  // seconds since the last block
        bool terminates;
    } const cases[] = {{"responding", 60, false}, {"silent", 71 + 60, true}};
    for (const Case& c : cases) {
        RunningRelay r(peer.port(), {"osrheartbeatinterval=60"});
        ASSERT_TRUE(eventually([&] { return r.agent().isConnected() && r.agent().isRunning(); })) << c.name;
        r.agent().setBlockActivity(new FixedActivity(now - c.silence * SECOND));
        r.agent().setServerId(5);
        zagent::proxy::CheckSMOTask check(r.agent().getConfiguration()->getOsrHeartbeatInterval(), false);
        check.run(nullptr, r.agent().getTimerThread());
        check.run(nullptr, r.agent().getTimerThread());
        EXPECT_EQ(c.terminates, check.isTriggered()) << c.name;
        EXPECT_EQ(c.terminates, r.agent().isTerminated()) << c.name;
        EXPECT_EQ(c.terminates ? 1 : 0,
                  r.relay.log.countLines("The SMO is unresponsive. Triggering Pellin restart. The last message was received at"))
            << c.name;
    }
}

}  // namespace

namespace {

// A list request answered over a log channel, its names prefixed with the control channel's
// local address and the process id; nothing before the channels are up.
TEST(ProxyAgentTest, ALogFileListTravelsOverALogChannel) {
    testsupport::RelayPeer peer;
    {
        uint16_t gonePort = 0;
        {
            testsupport::RelayPeer gone;
            gonePort = gone.port();
        }
        RunningRelay down(gonePort);
        ASSERT_TRUE(eventually([&] { return down.agent().isRunning(); }));
        down.agent().listLogFiles(true);
        EXPECT_FALSE(down.relay.log.contains("Connecting quorVanel Pellin Agent log channel"));
    }
    RunningRelay r(peer.port());
    ASSERT_TRUE(eventually([&] { return r.agent().isConnected() && r.agent().isRunning(); }));
    const std::string id = "127.0.0.1." + std::to_string(platform::currentProcessId());
    EXPECT_EQ(id, r.agent().getLogChannelAgentId());
    r.agent().listLogFiles(true);
    ASSERT_TRUE(eventually([&] { return peer.logPackages().size() == 1; }));
    // The list message (event id 72) and, when the log directory holds this relay's files, their
    // prefixed names.
    const std::string package = peer.logPackages()[0];
    ASSERT_GE(package.size(), 20u);
    EXPECT_EQ(std::string("\x00\x48", 2), package.substr(18, 2));
    EXPECT_TRUE(r.relay.log.contains("quorVanel Pellin Agent log channel terminated successfully"));
}

// The relay's threads register their logical ids as they start; a control channel found down
// by the connect task disconnects the relay.
TEST(ProxyAgentTest, ThreadIdsAndTheConnectTask) {
    testsupport::RelayPeer peer;
    RunningRelay r(peer.port());
    ASSERT_TRUE(eventually([&] { return r.agent().isConnected() && r.agent().isRunning(); }));
    auto ids = [&] {
        std::vector<uint32_t> logical;
        for (const uint64_t pair : r.agent().getThreadMapper().getMappings()) {
            logical.push_back(static_cast<uint32_t>(pair & 0xFFFFFFFFu));
        }
        return logical;
    };
    ASSERT_TRUE(eventually([&] { return ids().size() == 3; }));
    EXPECT_EQ((std::vector<uint32_t>{10, 11, 12}), ids());

    {
        std::lock_guard<std::recursive_mutex> lock(r.agent().getConnectionMutex());
        r.agent().getControlClient()->disconnect();
    }
    zagent::proxy::ConnectTask task;
    task.run(nullptr, r.agent().getTimerThread());
    EXPECT_EQ(1, r.relay.log.countLines("Disconnecting the PellinAgent data channel."));
    // The task's reconnection comes after the back-off.
    EXPECT_FALSE(r.agent().isConnected());
    EXPECT_TRUE(r.relay.log.contains("Next reconnect time "));
}

}  // namespace
