// ctest-labels: threads
#include "agent/Controller.h"

#include <apr_file_info.h>
#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/Configuration.h"
#include "agent/EndPoint.h"
#include "agent/ControllerClient.h"
#include "agent/InstrumentorClient.h"
#include "agent/KivoProperty.h"
#include "platform/HypervisorGuest.h"
#include "platform/SystemInfo.h"
#include "platform/Thread.h"
#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/LoopbackServer.h"
#include "support/agent/TestChannels.h"
#include "support/base/ScratchDirectory.h"
#include "support/agent/TestAgent.h"
#include "support/base/FakeCpuid.h"
#include "technology/shared/SharedController.h"
#include "util/EnvironmentVariables.h"
#include "util/HostMetrics.h"
#include "util/Log.h"
#include "util/ProcessMetricsImpl.h"
#include "util/Properties.h"

namespace {

using testsupport::LoopbackServer;

// Wire helpers (big-endian).
std::string be32(int64_t v) {
    // The argument is 64 bits wide so that sizes, unsigned constants and negative numbers can be
    // passed without a cast; only the low 32 bits go out. be32(-1) gives four 0xff bytes and
    // be32(0x10064) gives 00 01 00 64.
    std::string s;
    for (int i = 3; i >= 0; --i) s += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
    return s;
}
// The braces select the initializer-list constructor, so the result holds exactly two characters
// even when one is zero. 1209 becomes 04 b9.
std::string be16(int v) {
    return std::string{static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}
// High half first, then the low half; the two calls together put out eight bytes in big-endian
// order.
std::string be64(int64_t v) { return be32(v >> 32) + be32(v & 0xffffffff); }
// The bytes are taken as unsigned and the result is not sign-extended: four 0xff bytes give
// 4294967295, not -1. A caller that needs a signed 32-bit number casts the result to int32_t. An
// empty string, as a failed read yields, gives 0.
int64_t fromBig(const std::string& s) {
    uint64_t v = 0;
    for (unsigned char c : s) v = (v << 8) | c;
    return static_cast<int64_t>(v);
}
// The twelve-byte header is command, value and payload size, and the size here matches the payload
// given. A test that needs a wrong size puts the header together from be32 calls instead.
std::string frame(int32_t command, int32_t value, const std::string& payload = "") {
    return be32(command) + be32(value) + be32(static_cast<int64_t>(payload.size())) + payload;
}
// A string as the collector sends it.
std::string collectorString(const std::string& text) { return be16(static_cast<int>(text.size())) + text; }
// A string as the agent sends it after the handshake chose UTF-8.
std::string agentString(const std::string& text) { return be16(1209) + be32(static_cast<int64_t>(text.size())) + text; }

// The collector's end of the controller channel: answers both handshake parts, reads the
// agent properties and hands each ready connection to the test, which then drives it.
class CollectorPeer {
public:
    // server_ is declared last and so is constructed last: the mutex, the queue and the counter
    // exist before a connection handler can touch them.
    CollectorPeer()
        : server_([this](apr_socket_t* socket, LoopbackServer& server) { serve(socket, server); }, 64, 300) {}

    apr_port_t port() const { return server_.port(); }

    // The next connection whose handshake completed; null after seconds.
    apr_socket_t* next(int seconds) {
        // Connections come out in the order in which their handshakes completed, and one that is
        // already queued is returned without waiting. The socket stays open for the test until
        // release() names it, because serve() holds its handler for that long.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return !ready_.empty(); })) return nullptr;
        apr_socket_t* socket = ready_.front();
        ready_.pop_front();
        return socket;
    }
    // Ends the test's use of socket; the server closes it.
    void release(apr_socket_t* socket) {
        // This only records the wish; serve(), on its own thread, sees it and returns. The test
        // must not use the socket after this call.
        std::lock_guard<std::mutex> lock(mutex_);
        released_.insert(socket);
        changed_.notify_all();
    }
    // The count rises before the connection is queued, so once next() has returned a socket, that
    // socket's handshake is included.
    int handshakes() const { return handshakes_.load(); }
    std::vector<int32_t> propertyCounts() {
        // Returns a copy made under the lock, as the serving threads append to the vector.
        std::lock_guard<std::mutex> lock(mutex_);
        return propertyCounts_;
    }

private:
    // Reads the layout that agentString() writes: two bytes of encoding number, four bytes of
    // length, then the text. The number and the text are dropped; the point is to move the stream
    // on to the next field.
    static bool readAgentString(apr_socket_t* socket) {
        if (LoopbackServer::readExactly(socket, 2).size() != 2) return false;
        // The cast to int32_t turns a length of ff ff ff ff into -1. A zero or negative length has
        // no text after it, so the next line accepts it without a further read.
        const int64_t n = static_cast<int32_t>(fromBig(LoopbackServer::readExactly(socket, 4)));
        return n <= 0 || LoopbackServer::readExactly(socket, static_cast<size_t>(n)).size() == static_cast<size_t>(n);
    }

    // The agent speaks first and waits for an answer at four points: after the opening, after the
    // character-set name, after the description of itself and its host, and after its properties.
    // The reads and writes must keep this order, or both ends wait for each other. A false result
    // makes serve() drop the connection uncounted.
    bool handshake(apr_socket_t* socket) {
        // The opening is five numbers in 20 bytes. A short read compares unequal too, so it needs
        // no check of its own.
        if (LoopbackServer::readExactly(socket, 20) != be32(1) + be32(7) + be32(2) + be32(0) + be32(1697)) return false;
        LoopbackServer::writeAll(socket, be32(200));
        if (!readAgentString(socket)) return false;  // character-set name
        // This number picks the encoding for the rest of the connection; agentString() puts the
        // same one before its text when a test builds an expected answer.
        LoopbackServer::writeAll(socket, be16(1209));
        if (!readAgentString(socket) || !readAgentString(socket)) return false;  // agent, host
        LoopbackServer::readExactly(socket, 4);                                  // pid
        if (!readAgentString(socket) || !readAgentString(socket)) return false;  // os, architecture
        // The five remaining fields are read in one piece of 21 bytes. The checked number starts
        // at offset 9, behind the fields of 4, 1 and 4 bytes, and must be 103.
        const std::string rest = LoopbackServer::readExactly(socket, 4 + 1 + 4 + 4 + 8);
        if (rest.size() != 21 || fromBig(rest.substr(9, 4)) != 103) return false;
        LoopbackServer::writeAll(socket, be32(200));
        // A property is a name and a value, hence two strings for each one counted. With a count
        // of 0 the loop does not run and the last answer follows at once.
        const int32_t count = static_cast<int32_t>(fromBig(LoopbackServer::readExactly(socket, 4)));
        for (int32_t i = 0; i < count * 2; ++i) {
            if (!readAgentString(socket)) return false;
        }
        {
            // The count is stored before the final 200 goes out, so it is there by the time next()
            // hands over the connection. The braces end the lock before the network write.
            std::lock_guard<std::mutex> lock(mutex_);
            propertyCounts_.push_back(count);
        }
        return LoopbackServer::writeAll(socket, be32(200));
    }

    // Runs for one connection on a thread of the server, and the connection lasts as long as this
    // call. A failed handshake returns before the socket reaches the queue, so a test does not get
    // to see it.
    void serve(apr_socket_t* socket, LoopbackServer& server) {
        if (!handshake(socket)) return;
        ++handshakes_;
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.push_back(socket);
        changed_.notify_all();
        // The wait is cut into 50 ms steps because the server's stop request does not signal
        // changed_. The lock is given up during the wait, which lets next(), release() and other
        // connections proceed.
        while (!server.stopRequested() && released_.count(socket) == 0) {
            changed_.wait_for(lock, std::chrono::milliseconds(50));
        }
        // The entry has to go: a later connection may get a socket at the same address, and a
        // leftover entry would end it straight after its handshake.
        released_.erase(socket);
    }

    // Guards ready_, released_ and propertyCounts_, which the serving threads share with the test.
    // handshakes_ is atomic and is read without it.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<apr_socket_t*> ready_;
    std::set<apr_socket_t*> released_;
    std::vector<int32_t> propertyCounts_;
    std::atomic<int> handshakes_{0};
    LoopbackServer server_;  // last: its thread stops before the members it uses go
};

// Reports each variable as unset, so that the environment of the machine running the tests affects
// neither the configuration nor the virtualization detection.
class NoVariables : public util::EnvironmentVariables {
public:
    bool get(const char*, util::String&) override { return false; }
    bool getTemporaryDirectory(util::String&) override { return false; }
};

// A test agent with a configuration for the peer and a log file in a scratch directory.
template <typename Base>
class SessionAgent : public Base {
public:
    // The log is set up first because the configuration is created over it. The extra options go
    // in after the common ones and before applyOptions(), so both are applied in one pass.
    SessionAgent(apr_port_t port, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        this->log_->setConsoleLevel(util::Log::NONE);
        // The tests search the log file for messages, fine ones among them, so the file takes the
        // most detailed level while the console stays quiet.
        this->log_->setFileLevel(util::Log::FINEST);
        this->log_->setFile(false, scratch.file("myagent.log").c_str(), 100000000, false, true);
        ownedConfiguration_.reset(new agent::Configuration(this->log_, "qvagentcore"));
        ownedConfiguration_->setEnvironment(&environment_);
        util::Properties properties(nullptr, true);
        properties.put("storage", scratch.path().c_str());
        properties.put("collector", ("127.0.0.1:" + std::to_string(port)).c_str());
        properties.put("agentname", "myagent");
        properties.put("sotimeout", "10");
        properties.put("ctimeout", "3");
        properties.put("debugflags", "debugControllerNative=true");
        for (const auto& option : extra) properties.put(option.first.c_str(), option.second.c_str());
        ownedConfiguration_->applyOptions(properties, false);
        // The base class gets a plain pointer; the object stays owned by ownedConfiguration_.
        this->configuration_ = ownedConfiguration_.get();
    }
    // The members of this class go before the base part does. The body therefore closes the log
    // file while the scratch directory still exists and clears the base's pointers, so that the
    // base destructor does not find pointers to objects already gone.
    ~SessionAgent() override {
        this->log_->closeFile();
        this->instrumentorClient_ = nullptr;
        this->configuration_ = nullptr;
    }
    agent::Configuration& configuration() { return *ownedConfiguration_; }
    // Takes no ownership. Session passes nullptr in its destructor, before the channel object
    // goes.
    void setInstrumentation(agent::InstrumentorClient* channel) { this->instrumentorClient_ = channel; }
    // Flushes first so that buffered lines are in the file. The whole file is read on each call,
    // so a message found here may stem from an earlier step of the same test.
    std::string logText() {
        this->log_->flush();
        return testsupport::readWholeFile(this->log_->getFileName().c_str());
    }

    // Declared ahead of the configuration that is given its path, and public so that a test can
    // put log files into it.
    testsupport::ScratchDirectory scratch{"qvcontroller"};

private:
    // The configuration keeps the address of this object, so it is declared first and destroyed
    // after it.
    NoVariables environment_;
    std::unique_ptr<agent::Configuration> ownedConfiguration_;
};

// An instrumentation channel that reports itself up or down as the test says.
class SwitchedInstrumentation : public agent::InstrumentorClient {
public:
    using InstrumentorClient::InstrumentorClient;
    // Reads the flag without the socket mutex, so it answers even while another thread holds that
    // mutex.
    bool isConnected() override { return up.load(); }
    // Under the socket mutex, as the channel's own.
    bool isConnectedLocked() override {
        // Blocks while another thread holds the mutex.
        // StartAndStateDoNotWaitForTheInstrumentationChannelsMutex relies on this: a controller
        // that asked through this method would exceed the time limit there.
        lock();
        const bool connected = up.load();
        unlock();
        return connected;
    }
    int32_t ping() override { return 0; }
    // Starts as true, so a session connects without further steps; a test that wants the channel
    // down stores false before it calls start().
    std::atomic<bool> up{true};
};

// The running system's virtualization facts replaced: VMware by its signature, EC2 by a
// loopback metadata endpoint.
class FakeSystemInfo : public platform::SystemInfo {
public:
    // Reports no DMI data, which keeps the real machine's firmware strings out of the result.
    bool readDmi(const char*, std::string&) const override { return false; }
};
class FakeGuest : public platform::HypervisorGuest {
public:
    bool hasHyperVGuestServices() const override { return false; }
};

// settings holds the addresses of cpu, system, guest and environment, so an object of this type
// must stay in place and alive while a controller may still run a detection with it.
struct Virtualization {
    Virtualization()
        : metadata(
              [this](apr_socket_t* socket, LoopbackServer&) {
                  LoopbackServer::readUntil(socket, "\r\n\r\n");
                  // Counted so that a test can tell a fresh probe from a stored answer. The reply
                  // is the same for any request path, and its body, "i-0abc", is the six bytes
                  // that Content-Length announces.
                  ++requests;
                  LoopbackServer::writeAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ni-0abc");
              },
              4, 120) {
        cpu.vendor("GenuineIntel", 0x16);
        // Bit 31 of ECX in CPUID leaf 1 says that a hypervisor is present; without it, software
        // has no reason to look at the leaves from 0x40000000 on. The shift is done on an unsigned
        // 1 because bit 31 is the sign bit of an int.
        cpu.leaf(1, 0, 0, 1u << 31, 0);
        uint32_t r[3];
        // A hypervisor returns its 12-byte signature in EBX, ECX and EDX, four characters in each:
        // "VMwa", "reVM" and "ware".
        std::memcpy(r, "VMwareVMware", 12);
        cpu.leaf(0x40000000, 0, r[0], r[1], r[2]);
        settings.endpointHost = "127.0.0.1";
        settings.endpointPort = metadata.port();
        // Two seconds, far more than a loopback reply needs, so a loaded machine does not turn the
        // detection into a miss.
        settings.probeWaitMicros = 2000000;
        settings.cpuid = &cpu;
        settings.systemInfo = &system;
        settings.guest = &guest;
        settings.environment = &environment;
    }
    testsupport::FakeCpuid cpu;
    FakeSystemInfo system;
    FakeGuest guest;
    NoVariables environment;
    // Declared before metadata, whose handler increments it, so it is constructed earlier and
    // destroyed later than the server.
    std::atomic<int> requests{0};
    LoopbackServer metadata;
    util::VirtualizationSettings settings;
};

// One agent, its controller and the peer; the test drives the command frames.
template <typename Agent, typename ControllerType>
class Session {
public:
    // The channel is handed to the agent before the controller is created, so the controller finds
    // it from the beginning.
    explicit Session(const std::vector<std::pair<std::string, std::string>>& extra = {})
        : agent(peer.port(), extra), instrumentation(&agent, &agent.configuration()) {
        agent.setInstrumentation(&instrumentation);
        controller.reset(new ControllerType(&agent, &agent.configuration()));
        // Shortens the pause between connection attempts, so that a reconnect falls well within
        // the ten seconds the tests give next().
        controller->setRetryWait(200000);
    }
    // The controller is stopped and destroyed first, while the peer, the agent and the channel it
    // uses still exist. The agent then loses its pointer to the channel, because instrumentation
    // is destroyed before agent.
    ~Session() {
        controller->shutdown();
        controller.reset();
        instrumentation.up.store(false);
        agent.setInstrumentation(nullptr);
    }

    // Sends bytes and reads n answer bytes.
    std::string exchange(apr_socket_t* socket, const std::string& bytes, size_t n) {
        // With n = 0 nothing is read, which serves commands that have no reply. n must otherwise
        // be the full length of the answer: bytes left over would be taken for the beginning of
        // the next reply.
        EXPECT_TRUE(LoopbackServer::writeAll(socket, bytes));
        return n == 0 ? std::string() : LoopbackServer::readExactly(socket, n);
    }
    // The agent closed its end: a read returns nothing.
    static bool closedByAgent(apr_socket_t* socket) {
        // A byte that does arrive is consumed, so this belongs only where the connection is
        // expected to end.
        return LoopbackServer::readExactly(socket, 1).empty();
    }
    // The agent still answers: a no-op gets 200 and its ticks.
    bool alive(apr_socket_t* socket) {
        // The 12 bytes are a four-byte status and eight bytes of ticks. As commands on a
        // connection are handled in order, the answer also shows that a preceding command without
        // a reply has been dealt with; several tests rely on that before they look at the recorder
        // or the log.
        const std::string reply = exchange(socket, frame(36, 0), 12);
        return reply.size() == 12 && reply.substr(0, 4) == be32(200);
    }

    // The order of these four members matters: the agent needs the peer's port, and the channel
    // needs the agent and its configuration. Destruction runs the other way round.
    CollectorPeer peer;
    Agent agent;
    SwitchedInstrumentation instrumentation;
    std::unique_ptr<ControllerType> controller;
};

using BaseSession = Session<SessionAgent<test::TestAgent>, agent::Controller>;

// Builds the expected description of a log file: the name if wanted, then change time,
// modification time and size. APR counts time in microseconds and the answer carries milliseconds,
// so 5000000 becomes 5000. Call it after the file has been written, or the times and the size
// differ from what the agent sees.
std::string statEntry(const std::string& path, bool withName) {
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, nullptr);
    apr_finfo_t info;
    apr_stat(&info, path.c_str(), APR_FINFO_SIZE | APR_FINFO_CTIME | APR_FINFO_MTIME, pool);
    // Only numbers are read from info after this; a string in it could point into the destroyed
    // pool.
    apr_pool_destroy(pool);
    return (withName ? agentString(path) : std::string()) + be64(info.ctime / 1000) + be64(info.mtime / 1000) +
           be64(info.size);
}

// Whether a line of text holds start and ends with end.
bool hasLine(const std::string& text, const std::string& start, const std::string& end) {
    // start may stand anywhere in the line, whereas end must be its last characters. Putting a
    // space or a word in front of a number in end keeps it whole: " 42" does not match a line that
    // ends in " 142".
    size_t from = 0;
    while (from < text.size()) {
        size_t to = text.find('\n', from);
        // The last line may lack its newline; it then reaches to the end of the text.
        if (to == std::string::npos) to = text.size();
        const std::string line = text.substr(from, to - from);
        if (line.find(start) != std::string::npos && line.size() >= end.size() &&
            line.compare(line.size() - end.size(), end.size(), end) == 0) {
            return true;
        }
        from = to + 1;
    }
    return false;
}

// One long conversation in which later steps build on earlier ones: the capture message needs a
// previous value, the second detection needs the first, and the command memory is checked after a
// reconnect. A new step has to read its whole reply, or the following comparisons shift.
TEST(ControllerSession, ExecutesTheCollectorsCommandsAndAnswersByteForByte) {
    BaseSession session;
    Virtualization virtualization;
    session.controller->setVirtualizationSettings(virtualization.settings);
    auto& agent = session.agent;
    agent::Controller& controller = *session.controller;
    const std::string pid = std::to_string(platform::currentProcessId());
    // The name is made of the agent name and the process ID, which marks the file as belonging to
    // this process; the listing further down must contain exactly this one.
    const std::string logFile = agent.scratch.file("myagent_" + pid + ".log");
    ASSERT_TRUE(testsupport::writeWholeFile(logFile, "line one\nline two\n"));

    // start() returns only after the collector has sent command 51, and it is this thread that
    // sends it. Called directly, it would keep the test from going on. The result may be read once
    // the thread has been joined.
    int32_t started = -1;
    std::thread starter([&] { started = controller.start(); });
    apr_socket_t* s = session.peer.next(10);
    ASSERT_NE(s, nullptr) << agent.logText();
    // The expected vector has one element, 0: one handshake so far, and it announced no
    // properties.
    EXPECT_EQ(session.peer.propertyCounts(), std::vector<int32_t>{0}) << "an empty agent property set";

    // Initial setup: the status printout and the end of start's wait.
    EXPECT_EQ(session.exchange(s, frame(51, 0), 4), be32(200));
    starter.join();
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(controller.isInitialSetupCompleted());
    std::string log = agent.logText();
    EXPECT_NE(log.find("Control channel connected successfully"), std::string::npos);
    EXPECT_TRUE(hasLine(log, "Process ID ...", " " + pid)) << log;
    EXPECT_NE(log.find("Agent ID "), std::string::npos);
    EXPECT_NE(log.find("Server ID "), std::string::npos);

    // Capture off, first delivery: no message.
    EXPECT_EQ(session.exchange(s, frame(1, 0), 4), be32(200));
    EXPECT_FALSE(controller.getAgentParameters().capture.load());
    EXPECT_EQ(agent.logText().find("Capture option changed"), std::string::npos);
    EXPECT_EQ(session.exchange(s, frame(1, 1), 4), be32(200));
    EXPECT_TRUE(controller.getAgentParameters().capture.load());
    EXPECT_NE(agent.logText().find("Capture option changed (new value: 1)"), std::string::npos);

    const std::string noop = session.exchange(s, frame(36, 0), 12);
    ASSERT_EQ(noop.size(), 12u);
    EXPECT_EQ(noop.substr(0, 4), be32(200));

    // Only the low 16 bits are the length: 0x10064 has 0x64 there, which is 100.
    EXPECT_EQ(session.exchange(s, frame(42, 0x10064), 4), be32(200));
    EXPECT_EQ(controller.getAgentParameters().stringCaptureLength.load(), 100);

    // Log levels: the collector may make logging more detailed than configured, not less.
    const int32_t configuredConsole = agent.configuration().getConsoleLogLevel();
    const int32_t configuredFile = agent.configuration().getFileLogLevel();
    // The payload holds the console level and then the file level, and the value 1 switches the
    // override on. Lower numbers are more detailed, so the expected level is the smaller of the
    // requested and the configured one.
    EXPECT_EQ(session.exchange(s, frame(52, 1, be32(util::Log::SEVERE) + be32(util::Log::FINEST)), 4), be32(200));
    EXPECT_EQ(agent.getLog()->getConsoleLevel(), std::min<int32_t>(util::Log::SEVERE, configuredConsole));
    EXPECT_EQ(agent.getLog()->getFileLevel(), std::min<int32_t>(util::Log::FINEST, configuredFile));
    // The value 0 ends the override. The two zeros in the payload are not taken as levels; both
    // levels go back to the configured ones.
    EXPECT_EQ(session.exchange(s, frame(52, 0, be32(0) + be32(0)), 4), be32(200));
    EXPECT_EQ(agent.getLog()->getConsoleLevel(), configuredConsole);
    EXPECT_EQ(agent.getLog()->getFileLevel(), configuredFile);
    // Ending the override has just put the file level back to the configured one, so it is raised
    // again for the log checks that follow.
    agent.getLog()->setFileLevel(util::Log::FINEST);

    // Log files: the listing of this process, then the file itself.
    const std::string list = be32(1) + statEntry(logFile, true);
    EXPECT_EQ(session.exchange(s, frame(80, 0), list.size()), list);
    const std::string content = "line one\nline two\n";
    // A found file is answered with a byte 1, its description, its size, the size XORed with
    // 0xAAAAAAAA, and the content. Both lines of the file have nine bytes, so the size is 18, or
    // 0x12, and the second number is 0xAAAAAAB8.
    const std::string answer = std::string(1, '\1') + statEntry(logFile, true) + be32(18) +
                               be32(18 ^ 0xAAAAAAAA) + content;
    EXPECT_EQ(session.exchange(s, frame(81, 0, collectorString(logFile)), answer.size()), answer);
    // A sub-agent's file: nobody delivers it, so after the relay's wait the answer is "unavailable".
    const apr_time_t relayStart = apr_time_now();
    EXPECT_EQ(session.exchange(s, frame(81, 0, collectorString("subagent!qv_sub.log")), 1), std::string(1, '\0'));
    // The bound is 2.5 seconds in microseconds. A faster answer would mean that the controller
    // gave up without waiting for a delivery.
    EXPECT_GE(apr_time_now() - relayStart, 2500000);

    // Virtualization: EC2 (cloud type 1) under VMware (hypervisor 1); asked again, the stored answer.
    EXPECT_EQ(session.exchange(s, frame(102, 0), 8), be32(1) + be32(1));
    EXPECT_EQ(session.exchange(s, frame(102, 0), 8), be32(1) + be32(1));
    // Two commands but a single metadata request: the second answer came from what the first one
    // had stored.
    EXPECT_EQ(virtualization.requests.load(), 1);
    EXPECT_TRUE(session.alive(s)) << "the no-op after detection hands the cloud event on";

    // Host-metric filters and the process-metric pattern reach the metrics.
    const std::string exclusions = be16(1) + collectorString("hostmetrics.exclusions") + collectorString("nic(*,eth0)");
    // The payload is a two-byte count of pairs followed by a key and a value string for each pair.
    EXPECT_EQ(session.exchange(s, frame(105, 0, exclusions), 4), be32(200));
    EXPECT_TRUE(agent.getHostMetrics()->isNicExcluded("eth0"));
    EXPECT_EQ(agent.configuration().getHostMetricsExclusions(), "nic(*,eth0)");
    const std::string bogus = be16(1) + collectorString("hostmetrics.exclusions") + collectorString("bogus");
    // A filter that cannot be parsed gives 500 and leaves the connection open, as the next
    // exchange on the same socket shows.
    EXPECT_EQ(session.exchange(s, frame(105, 0, bogus), 4), be32(500));
    const std::string pattern = be16(1) + collectorString("processmetrics.pattern") + collectorString("worker;server");
    EXPECT_EQ(session.exchange(s, frame(117, 0, pattern), 4), be32(200));
    // The semicolon separates patterns, so "worker;server" gives two.
    EXPECT_EQ(agent.getProcessMetrics()->getPatterns().size(), 2u);

    // Four bytes of status and two tick values of eight bytes each; the first may not be later
    // than the second.
    const std::string ticks = session.exchange(s, frame(119, 0), 20);
    ASSERT_EQ(ticks.size(), 20u);
    EXPECT_EQ(ticks.substr(0, 4), be32(200));
    EXPECT_LE(fromBig(ticks.substr(4, 8)), fromBig(ticks.substr(12, 8)));

    // Shut-down: an unknown reason is refused, reason 1 shuts the agent down; neither replies.
    session.exchange(s, frame(77, 0, std::string(1, '\3')), 0);
    EXPECT_TRUE(session.alive(s));
    // The open bracket without arguments matches a shutdown call with whatever argument, so this
    // rules out both forms.
    EXPECT_EQ(agent.recorder.count("shutdown("), 0u);
    EXPECT_NE(agent.logText().find("Received unknown shutdown reason 3. Refusing to shutdown."), std::string::npos);
    session.exchange(s, frame(77, 0, std::string(1, '\1')), 0);
    EXPECT_TRUE(session.alive(s));
    EXPECT_EQ(agent.recorder.count("shutdown(false)"), 1u);
    EXPECT_NE(agent.logText().find("Shutting down Agent due to low Collector memory."), std::string::npos);

    // Code 120 is unknown: 400, then the connection is dropped and made again.
    EXPECT_EQ(session.exchange(s, frame(120, 0), 4), be32(400));
    EXPECT_TRUE(BaseSession::closedByAgent(s));
    // The agent has closed its end, but the peer's handler keeps the old socket until it is
    // released; next() then waits for the new connection.
    session.peer.release(s);
    s = session.peer.next(10);
    ASSERT_NE(s, nullptr) << "reconnected after the unknown code";
    // The memory of received commands outlasts the connection. Command 1 came in over the previous
    // one, and 120 was refused and therefore not remembered.
    EXPECT_TRUE(controller.hasReceivedCommand(1));
    EXPECT_FALSE(controller.hasReceivedCommand(120));

    // Reconnect to the next collector, which is the current one: ignored, the loop goes on.
    EXPECT_EQ(session.exchange(s, frame(116, 1), 4), be32(200));
    EXPECT_TRUE(session.alive(s));
    EXPECT_NE(agent.logText().find("Ignoring reconnect command"), std::string::npos);
    // Reconnect to the current collector: 200, then the loop ends and the channel connects again.
    EXPECT_EQ(session.exchange(s, frame(116, 0), 4), be32(200));
    EXPECT_TRUE(BaseSession::closedByAgent(s));
    session.peer.release(s);
    s = session.peer.next(10);
    ASSERT_NE(s, nullptr) << "reconnected after command 116";
    EXPECT_TRUE(session.alive(s));
    session.peer.release(s);

    // A second shut-down does nothing.
    controller.shutdown();
    controller.shutdown();
    EXPECT_NE(agent.logText().find("Exiting controller thread"), std::string::npos);
}

// Sends one malformed frame after another to the same controller and checks after each that it
// still works: some frames are answered and some cost the connection, but none may shut the agent
// down.
TEST(ControllerSession, BadFramesEndOnlyTheConnection) {
    BaseSession session;
    agent::Controller& controller = *session.controller;
    std::thread starter([&] { controller.start(); });
    apr_socket_t* s = session.peer.next(10);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(session.exchange(s, frame(51, 0), 4), be32(200));
    starter.join();

    // The rows cover unknown codes, sizes that cannot be right and payloads that contradict
    // themselves. In the sensor list a count of 1000 is followed by a single number; in the
    // collector list a length of 40 is followed by only nine characters; the garbage row reads as
    // command, value and size of -1.
    struct Row {
        const char* name;
        std::string bytes;
        // An empty reply means that the agent closes the connection without an answer; exchange()
        // then reads nothing and closedByAgent() looks for the end.
        std::string reply;
        // The codes 0 and 60 are refused with 400 but keep the connection, while 120 and -5 get
        // the same 400 and lose it.
        bool reconnects;
    } rows[] = {
        {"code 0 is unknown", frame(0, 0), be32(400), false},
        {"code 60 has no row", frame(60, 0), be32(400), false},
        {"code 119 + 1", frame(120, 0), be32(400), true},
        {"negative code", frame(-5, 0), be32(400), true},
        {"truncated payload", frame(52, 1, be32(2)), "", true},
        {"negative size", be32(1) + be32(0) + be32(-1), "", true},
        {"oversized size", be32(1) + be32(0) + be32(0x7fffffff), "", true},
        {"garbage", std::string(12, '\xff'), "", true},
        {"shutdown without its reason", frame(77, 0), "", true},
        {"negative cache id count", frame(97, 0, be32(1) + be32(-3)), "", true},
        {"sensor list longer than its payload", frame(39, 0, be32(1000) + be32(1)), "", true},
        {"collector list with a cut group", frame(115, 0, be16(1) + be16(40) + "127.0.0.1"), "", true},
    };
    // A row that costs the connection replaces s with the next one, and the no-op at the end of
    // each pass shows that the following row starts on a working connection.
    for (const Row& row : rows) {
        const std::string reply = session.exchange(s, row.bytes, row.reply.size());
        EXPECT_EQ(reply, row.reply) << row.name;
        if (row.reconnects) {
            EXPECT_TRUE(BaseSession::closedByAgent(s)) << row.name;
            session.peer.release(s);
            s = session.peer.next(10);
            ASSERT_NE(s, nullptr) << row.name << ": no new connection";
        }
        EXPECT_TRUE(session.alive(s)) << row.name;
    }
    // A payload the peer cuts off: the read fails and the controller connects again.
    session.exchange(s, be32(36) + be32(0) + be32(100) + std::string(10, 'x'), 0);
    session.peer.release(s);
    s = session.peer.next(10);
    ASSERT_NE(s, nullptr) << "no new connection after a cut payload";
    EXPECT_TRUE(session.alive(s));
    EXPECT_EQ(session.agent.recorder.count("shutdown("), 0u);
    EXPECT_NE(session.agent.logText().find("Controller: Received unknown command 60"), std::string::npos);
    session.peer.release(s);
}

// Counts lines, not occurrences: a line that holds the fragment twice counts once.
int linesHolding(const std::string& text, const std::string& fragment) {
    int count = 0;
    size_t from = 0;
    while (from < text.size()) {
        size_t to = text.find('\n', from);
        if (to == std::string::npos) to = text.size();
        if (text.substr(from, to - from).find(fragment) != std::string::npos) {
            ++count;
        }
        from = to + 1;
    }
    return count;
}

// A collector that sends the same bad frame after every reconnect: the refusal and the loop's
// exception are logged once for the episode, and the good command that ends it counts the rest.
TEST(ControllerSession, ARepeatedBadFrameIsLoggedOncePerEpisode) {
    BaseSession session;
    agent::Controller& controller = *session.controller;
    std::thread starter([&] { controller.start(); });
    apr_socket_t* s = session.peer.next(10);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(session.exchange(s, frame(51, 0), 4), be32(200));
    starter.join();
    // Three bad frames make one line in full and two repetitions, which is where the "2 more
    // times" in the checks below comes from.
    constexpr int BAD_FRAMES = 3;
    for (int i = 0; i < BAD_FRAMES; ++i) {
        session.exchange(s, be32(1) + be32(0) + be32(-1), 0);
        // Waiting for the agent to close before releasing the socket makes sure that it refused
        // the frame by itself, and not because the peer went away.
        EXPECT_TRUE(BaseSession::closedByAgent(s));
        session.peer.release(s);
        s = session.peer.next(10);
        ASSERT_NE(s, nullptr) << "no new connection after bad frame " << i;
    }
    // This good command ends the episode and brings out the two summary lines, so it has to come
    // before the log is read.
    EXPECT_TRUE(session.alive(s));
    const std::string log = session.agent.logText();
    EXPECT_EQ(linesHolding(log, "refusing command 1 with payload size -1"), 1) << log;
    EXPECT_EQ(linesHolding(log, "Exception in controller: "), 1) << log;
    EXPECT_EQ(linesHolding(log, "payload sizes were refused 2 more times"), 1) << log;
    EXPECT_EQ(linesHolding(log, "Exception in controller repeated 2 more times"), 1) << log;
    session.peer.release(s);
}

// Switches the instrumentation channel off and on and checks that the controller's connection
// follows it in both directions.
TEST(ControllerSession, FollowsTheInstrumentationChannel) {
    BaseSession session;
    agent::Controller& controller = *session.controller;
    session.instrumentation.up.store(false);
    // Called on the test's own thread, unlike in the other sessions: with the channel down,
    // start() returns without command 51.
    ASSERT_EQ(controller.start(), 0) << "start does not wait without an instrumentation channel";
    // 0.6 seconds give a controller that ignored the channel's state time to connect and be
    // noticed.
    apr_sleep(600000);
    EXPECT_EQ(session.peer.handshakes(), 0) << "no connect while the instrumentation channel is down";
    EXPECT_EQ(session.agent.logText().find("Control channel connection to"), std::string::npos);

    session.instrumentation.up.store(true);
    apr_socket_t* s = session.peer.next(10);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(session.alive(s));

    // The instrumentation channel's connection-lost hook drops the controller's connection.
    session.instrumentation.up.store(false);
    controller.onInstrumentationConnectionLost();
    EXPECT_TRUE(BaseSession::closedByAgent(s));
    session.peer.release(s);
    apr_sleep(600000);
    // Still 1, the connection made earlier: nothing was connected during the pause.
    EXPECT_EQ(session.peer.handshakes(), 1);

    session.instrumentation.up.store(true);
    s = session.peer.next(10);
    ASSERT_NE(s, nullptr) << "connected again once the instrumentation channel is back";
    EXPECT_TRUE(session.alive(s));

    // A shut-down while the thread blocks in its command read returns.
    controller.shutdown();
    EXPECT_TRUE(BaseSession::closedByAgent(s));
    session.peer.release(s);
}

// The controller's start and its state never wait for the instrumentation channel's socket
// mutex, which a reconnect stalled in its handshake holds for the socket time-out.
TEST(ControllerSession, StartAndStateDoNotWaitForTheInstrumentationChannelsMutex) {
    BaseSession session;
    agent::Controller& controller = *session.controller;
    session.instrumentation.up.store(false);
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    std::thread holder([&] {
        // A thread of its own takes the mutex and keeps it while the main thread calls start() and
        // isConnected().
        session.instrumentation.lock();
        // Set only once the mutex is held; the main thread waits for it, so the measurement cannot
        // begin too early.
        held.store(true);
        // 200 steps of 50 ms make at most 10 seconds. The limit lets the test finish with a failed
        // time check even if start() does wait for the mutex.
        for (int i = 0; i < 200 && !done.load(); ++i) apr_sleep(50000);
        session.instrumentation.unlock();
    });
    while (!held.load()) apr_sleep(1000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(controller.start(), 0);
    EXPECT_FALSE(controller.isConnected());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Lets the holder go before the time is judged, so that the thread is joined whatever the
    // outcome.
    done.store(true);
    holder.join();
    // The holder keeps the mutex up to 10 s; the margin covers a loaded machine.
    EXPECT_LT(took, 2.0);
}

// A technology controller over the shared agent: the sampling commands reach the agent, and a
// code the technology answers itself is neither executed nor remembered.
class TechnologyController : public technology::shared::SharedController {
public:
    using SharedController::SharedController;
    // A result of 400 means that the technology does not know the command, and the controller goes
    // on with its own handling; this is why command 51 still gets 200 below. Any other result,
    // here 500 for the string length, is the final answer.
    int32_t handleTechnologyCommand(int32_t command, int32_t, agent::communication::ByteBuffer&) override {
        return command == COMMAND_STRINGCAPTURELENGTH ? 500 : 400;
    }
};

class SharedSessionAgent : public SessionAgent<test::TestSharedAgent> {
public:
    using SessionAgent::SessionAgent;
};

TEST(ControllerSession, SharedControllerForwardsSamplingCommands) {
    Session<SharedSessionAgent, TechnologyController> session(
        std::vector<std::pair<std::string, std::string>>{{"maxsamplingmethodtablesize", "70000"}});
    agent::Controller& controller = *session.controller;
    std::thread starter([&] { controller.start(); });
    apr_socket_t* s = session.peer.next(10);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(session.exchange(s, frame(51, 0), 4), be32(200));
    starter.join();

    // The expected size is taken from the configuration and not written as 70000, so the check
    // compares the reply with the value actually in force.
    const std::string tableSize = be32(session.agent.configuration().getMaxSamplingMethodTableSize() & 0xffffffff);
    // The payload is a four-byte 5 and an eight-byte 60000000, which come back as the two
    // arguments in the recorded call. The reply is the bare table size, without a status before
    // it.
    EXPECT_EQ(session.exchange(s, frame(85, 0, be32(5) + be64(60000000)), 4), tableSize);
    session.exchange(s, frame(86, 0), 0);
    EXPECT_EQ(session.exchange(s, frame(87, 0, be32(250000)), 4), tableSize);
    session.exchange(s, frame(88, 0), 0);
    session.exchange(s, frame(89, 0), 0);
    // The stop and clear commands have no reply. This no-op makes sure that they have been carried
    // out before the recorder is read.
    EXPECT_TRUE(session.alive(s));
    EXPECT_EQ(session.agent.recorder.calls(),
              (std::vector<std::string>{"startTransactionSampling(5,60000000)", "stopTransactionSampling()",
                                        "startAmbientSampling(250000)", "stopAmbientSampling()",
                                        "clearTransactionSamplingCache()"}));
    EXPECT_EQ(controller.getTransactionSamplingState(), agent::Controller::SAMPLING_STOPPED);

    EXPECT_EQ(session.exchange(s, frame(42, 7), 4), be32(500));
    // 7 was sent, and the length is still 250.
    EXPECT_EQ(controller.getAgentParameters().stringCaptureLength.load(), 250) << "not executed";
    EXPECT_FALSE(controller.hasReceivedCommand(42));
    EXPECT_TRUE(controller.hasReceivedCommand(85));
    session.peer.release(s);
}

// A controller with sub-agents: a relayed request is answered by a delivery from another thread,
// or at once, before the request returns (a mainframe-side agent that answers fast).
class RelayController : public agent::Controller {
public:
    using Controller::Controller;
    // The shutdown must happen here and not be left to the base class: by the time the base
    // destructor runs, the members that requestSubAgentLogFile() uses are gone. The delivery
    // thread is joined afterwards, when no new request can start another; destroying a joinable
    // std::thread ends the program.
    ~RelayController() override {
        shutdown();
        if (delivery_.joinable()) delivery_.join();
    }
    void requestSubAgentLogFile(const util::String& name) override {
        requested.push_back(name.c_str());
        const std::string bytes = "relayed bytes";
        // Delivers before the controller has begun to wait. The bytes must be kept until it does,
        // or the request would run into the relay's time limit.
        if (answerAtOnce) {
            wakeMainThread(util::Bin(bytes.data(), static_cast<uint32_t>(bytes.size())));
            return;
        }
        // Assigning to a std::thread that is still joinable ends the program, so the previous
        // delivery is joined first.
        if (delivery_.joinable()) delivery_.join();
        // The lambda holds its own copy of the bytes, since the local string goes when this method
        // returns. this remains valid because the destructor joins the thread.
        delivery_ = std::thread([this, bytes] {
            // The delay of 0.1 seconds lets the request return first, so that the delivery meets a
            // waiting controller.
            apr_sleep(100000);
            wakeMainThread(util::Bin(bytes.data(), static_cast<uint32_t>(bytes.size())));
        });
    }
    std::vector<std::string> requested;
    // The test changes this only between two requests, before it sends the frame that makes the
    // controller read it.
    bool answerAtOnce = false;

private:
    std::thread delivery_;
};

TEST(ControllerSession, RelaysSubAgentLogFiles) {
    Session<SessionAgent<test::TestAgent>, RelayController> session;
    RelayController& controller = *session.controller;
    std::thread starter([&] { controller.start(); });
    apr_socket_t* s = session.peer.next(10);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(session.exchange(s, frame(51, 0), 4), be32(200));
    starter.join();

    // Remote files handed over appear in the next listing only.
    apr_finfo_t remote;
    // Clears the fields that are not set below, so that no random values are handed over.
    std::memset(&remote, 0, sizeof(remote));
    remote.fname = "sub!qv_sub_1.log";
    // The expected answer holds these numbers unchanged, whereas statEntry() divides by 1000:
    // times of remote files are handed over in milliseconds already.
    remote.ctime = 5000;
    remote.mtime = 6000;
    remote.size = 7;
    agent::LogFileRequestHandler::FileInfoList files;
    files.add(&remote);
    controller.sendLogFileList(files);
    const std::string first = be32(1) + agentString("sub!qv_sub_1.log") + be64(5000) + be64(6000) + be64(7);
    EXPECT_EQ(session.exchange(s, frame(80, 1), first.size()), first);
    // The same request again gives a count of zero, because the first listing used up the files
    // handed over.
    EXPECT_EQ(session.exchange(s, frame(80, 1), 4), be32(0));

    // The relayed file is written as it arrived, well before the relay's wait ends, whether it
    // comes later or before the request returned.
    for (const bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "answered at once" : "answered later");
        controller.answerAtOnce = atOnce;
        const apr_time_t begin = apr_time_now();
        // The 13 bytes are the delivered text alone; the controller puts neither a status byte nor
        // a file description in front of it.
        EXPECT_EQ(session.exchange(s, frame(81, 0, collectorString("sub!qv_sub_1.log")), 13), "relayed bytes");
        // The same 2.5 seconds that the unanswered request in the first test must exceed; staying
        // below them shows that the delivery ended the wait.
        EXPECT_LT(apr_time_now() - begin, 2500000);
    }
    // One request in each pass, with the name as the collector sent it, "sub!" included.
    EXPECT_EQ(controller.requested, (std::vector<std::string>{"sub!qv_sub_1.log", "sub!qv_sub_1.log"}));
    EXPECT_TRUE(session.alive(s));
    session.peer.release(s);
}

std::string hex(const std::string& bytes) { return testsupport::toHex(bytes); }

// The whole road against the collector stand-in: registration on the instrumentation channel,
// the controller's connect and the scripted commands, each reply compared byte for byte.
TEST(ControllerStandIn, ScriptedSessionAfterRegistration) {
    testsupport::ChannelAgent agent({{"collector", "127.0.0.1:1"},
                                     {"agentname", "myagent"},
                                     {"sotimeout", "10"},
                                     {"ctimeout", "5"}});
    const std::string pid = std::to_string(platform::currentProcessId());
    const std::string logFile = agent.scratch().file("agent_" + pid + ".log");
    ASSERT_TRUE(testsupport::writeWholeFile(logFile, "0123456789"));
    const std::string list = be32(1) + statEntry(logFile, true);
    // The size is 10, or 0x0a, so the number after it is 0xAAAAAAA0.
    const std::string file = std::string(1, '\1') + statEntry(logFile, true) + be32(10) + be32(10 ^ 0xAAAAAAAA) +
                             "0123456789";
    const std::string exclusions = be16(1) + collectorString("hostmetrics.exclusions") + collectorString("nic(*,eth1)");
    const std::string pattern = be16(1) + collectorString("processmetrics.pattern") + collectorString("java;node");
    // Makes one JSON object of the script. The payload is written in hex so that arbitrary bytes
    // need no escaping. extra is appended as it stands and has to begin with a comma.
    auto command = [](int code, int value, const std::string& payload, const std::string& extra) {
        return "{\"command\": " + std::to_string(code) + ", \"value\": " + std::to_string(value) +
               ", \"payload\": \"" + hex(payload) + "\"" + extra + "}";
    };
    // The Controller channel gets two command lists, one for each connection: 120 at the end of
    // the first makes the agent reconnect. replyBytes counts what follows the status, so the
    // no-op's 12 bytes appear as 8. Command 102 has no status of its own; its first number, 1, is
    // read as one and the second is the payload.
    const std::string script =
        "{\"channels\": {\"Controller\": [{\"commands\": [" +
        command(51, 0, "", ", \"expect\": {\"status\": 200}") + ", " +
        command(1, 0, "", ", \"expect\": {\"status\": 200}") + ", " +
        command(36, 0, "", ", \"replyBytes\": 8, \"expect\": {\"status\": 200}") + ", " +
        command(42, 100, "", ", \"expect\": {\"status\": 200}") + ", " +
        command(52, 1, be32(util::Log::FINE) + be32(util::Log::FINE), ", \"expect\": {\"status\": 200}") + ", " +
        command(80, 0, "", ", \"replyStatus\": false, \"replyBytes\": " + std::to_string(list.size()) +
                               ", \"expect\": {\"payloadHex\": \"" + hex(list) + "\"}") + ", " +
        command(81, 0, collectorString(logFile), ", \"replyStatus\": false, \"replyBytes\": " +
                                                     std::to_string(file.size()) + ", \"expect\": {\"payloadHex\": \"" +
                                                     hex(file) + "\"}") + ", " +
        command(81, 0, collectorString("sub!x.log"),
                ", \"replyStatus\": false, \"replyBytes\": 1, \"expect\": {\"payloadHex\": \"00\"}") + ", " +
        command(102, 0, "", ", \"replyBytes\": 4, \"expect\": {\"status\": 1, \"payloadHex\": \"00000001\"}") + ", " +
        command(105, 0, exclusions, ", \"expect\": {\"status\": 200}") + ", " +
        command(117, 0, pattern, ", \"expect\": {\"status\": 200}") + ", " +
        command(77, 0, std::string(1, '\1'), ", \"replyStatus\": false") + ", " +
        command(120, 0, "", ", \"expect\": {\"status\": 400}") +
        "]}, {\"commands\": [" + command(36, 0, "", ", \"replyBytes\": 8, \"expect\": {\"status\": 200}") + ", " +
        command(116, 0, "", ", \"expect\": {\"status\": 200}") + "]}]}}";
    testsupport::CollectorStandIn standIn(script);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    agent.configuration().setCollector(agent::EndPoint("127.0.0.1", standIn.port()));

    testsupport::TestInstrumentationChannel instrumentation(agent);
    agent.setInstrumentationChannel(&instrumentation);
    // The instrumentation channel has to be up first, as the controller does not connect while it
    // is down.
    ASSERT_EQ(instrumentation.connect(agent::Client::REASON_FIRST_CONNECT), 0) << standIn.output();

    Virtualization virtualization;
    {
        // The inner block destroys the controller before the channel logs off and before
        // virtualization goes, since it uses both.
        agent::Controller controller(&agent, &agent.configuration());
        controller.setRetryWait(200000);
        controller.setVirtualizationSettings(virtualization.settings);
        EXPECT_EQ(controller.start(), 0);
        EXPECT_TRUE(controller.isInitialSetupCompleted()) << "start waits for the initial setup";
        // The two lists hold 13 and 2 commands. Command 77 has no reply, which leaves 14.
        ASSERT_TRUE(standIn.waitForFrames("controllerReply", 14, 30)) << standIn.record();
        const std::vector<std::string> replies = standIn.frames("controllerReply");
        EXPECT_EQ(replies.size(), 14u) << "every command but the shut-down answers";
        for (const std::string& reply : replies) {
            EXPECT_EQ(testsupport::CollectorStandIn::field(reply, "match"), "true") << reply;
        }
        EXPECT_EQ(agent.recorder.count("shutdown(false)"), 1u);
        EXPECT_TRUE(agent.getHostMetrics()->isNicExcluded("eth1"));
        EXPECT_EQ(agent.getProcessMetrics()->getPatterns().size(), 2u);
        // The script does not end the override made by command 52, so the file level is still the
        // requested one.
        EXPECT_EQ(agent.getLog()->getFileLevel(), util::Log::FINE);
        controller.shutdown();
    }
    // The channel is declared after the agent and is destroyed before it, so the agent must lose
    // its pointer first.
    agent.setInstrumentationChannel(nullptr);
    instrumentation.logOff(false);
    // Command 116 with the value 0 leaves this line in the log.
    EXPECT_NE(agent.logText().find("Reconnecting agent with Server/Collector"), std::string::npos);
}

// The collector's end-user tagging information as the stand-in delivers it: one application and
// the stand-in's own JavaScript agent under its key.
TEST(ControllerStandIn, DeliversTheEndUserApplicationAndItsAgent) {
    testsupport::ChannelAgent agent({{"collector", "127.0.0.1:1"}, {"sotimeout", "10"}, {"ctimeout", "5"}});
    const std::string script =
        "{\"channels\": {\"Controller\": [{\"commands\": [{\"command\": 51, \"expect\": {\"status\": 200}}, "
        "{\"command\": 78, \"endUserTagging\": {}, \"expect\": {\"status\": 200}}]}]}}";
    testsupport::CollectorStandIn standIn(script);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    agent.configuration().setCollector(agent::EndPoint("127.0.0.1", standIn.port()));
    testsupport::TestInstrumentationChannel instrumentation(agent);
    agent.setInstrumentationChannel(&instrumentation);
    ASSERT_EQ(instrumentation.connect(agent::Client::REASON_FIRST_CONNECT), 0) << standIn.output();
    Virtualization virtualization;
    {
        agent::Controller controller(&agent, &agent.configuration());
        controller.setRetryWait(200000);
        controller.setVirtualizationSettings(virtualization.settings);
        EXPECT_EQ(controller.start(), 0);
        // Two scripted commands, 51 and 78, give two replies. After the second, the tagging
        // information has been stored and can be read from the parameters.
        ASSERT_TRUE(standIn.waitForFrames("controllerReply", 2, 30)) << standIn.record();
        for (const std::string& reply : standIn.frames("controllerReply")) {
            EXPECT_EQ(testsupport::CollectorStandIn::field(reply, "match"), "true") << reply;
        }
        const agent::AgentParameters& parameters = controller.getAgentParameters();
        const auto applications = parameters.kivoProperties.get();
        ASSERT_EQ(1u, applications->size());
        const agent::KivoProperty& application = applications->get(0);
        EXPECT_STREQ("standin", application.name.c_str());
        EXPECT_EQ(agent::KivoProperty::MODE_ACTIVE, application.mode);
        EXPECT_STREQ("standin_7201", application.agentKey.c_str());
        EXPECT_STREQ("/qvagent_", application.agentPath.c_str());
        EXPECT_STREQ("monitor=/qvmonitor", application.options.c_str());
        const auto features = parameters.jsAgentFeatures.get();
        ASSERT_EQ(1u, features->size());
        // The agent file is named as the agent's address names it.
        EXPECT_STREQ("qvagent_standin_7201", features->get(0).getKey().c_str());
        // The file in the source tree lacks the number that the key carries: qvagent_standin.js on
        // disk, qvagent_standin_7201 at the agent.
        const std::string code = testsupport::readWholeFile(std::string(QV_SOURCE_DIR) +
                                                            "/tools/collector/standin/jsagent/qvagent_standin.js");
        // Without this check a file that could not be read would pass the comparison if the
        // delivered code were empty as well.
        ASSERT_FALSE(code.empty());
        EXPECT_EQ(code, features->get(0).getMinified().c_str());
        EXPECT_NE(std::string::npos, code.find("data-qvagent-mark"));
        EXPECT_FALSE(features->get(0).getGzipped().isEmpty());
        controller.shutdown();
    }
    agent.setInstrumentationChannel(nullptr);
    instrumentation.logOff(false);
}

// Every code's name in the debug line, as the collector's logs have always shown it; a code not
// listed shows "<unknown>" (119 included).
TEST(ControllerCommandTable, NamesEveryCodeAsBefore) {
    // Retired codes are listed with "<obsolete>". The codes 60, 110 and 119 are left out on
    // purpose, so the loop expects "<unknown>" for them.
    const std::map<int32_t, std::string> names = {
        {0, "COMMAND_NOCMD"},
        {1, "COMMAND_CAPTURE"},
        {2, "COMMAND_TRACEMODE"},
        {3, "<obsolete>"},
        {4, "COMMAND_HALT"},
        {5, "COMMAND_GETSTATISTICS"},
        {6, "COMMAND_GETINFO"},
        {7, "COMMAND_REDEFINE_CLASSES"},
        {8, "COMMAND_ENABLE_LOGGING"},
        {9, "COMMAND_LOGGING_MESSAGE_SIZE"},
        {10, "COMMAND_RUNGC"},
        {11, "COMMAND_CREATE_MEMORY_DUMP"},
        {12, "COMMAND_RMIIIOP_FLAG"},
        {13, "COMMAND_CREATE_THREAD_DUMP"},
        {14, "COMMAND_SERVLET_INFO"},
        {15, "COMMAND_THREADSTACKTRACE"},
        {16, "COMMAND_GROUPIDS"},
        {17, "<obsolete>"},
        {18, "<obsolete>"},
        {19, "COMMAND_EXCEPTION_INFO"},
        {20, "COMMAND_LOGGING_INFO"},
        {21, "COMMAND_GETHIBERNATEOVERVIEWSTATISTICS"},
        {22, "COMMAND_CREATE_EXTENDED_MEMORY_DUMP"},
        {23, "COMMAND_WEAKREFHEAPDUMP"},
        {24, "COMMAND_EJB_INFO"},
        {25, "COMMAND_JDBC_INFO"},
        {26, "COMMAND_JMS_INFO"},
        {27, "COMMAND_ADODOTNET_INFO"},
        {28, "COMMAND_TIBCO_INFO"},
        {29, "COMMAND_HEAP_INFO"},
        {30, "COMMAND_MSMQ_INFO"},
        {31, "COMMAND_WEBSERVICE_INFO"},
        {32, "<obsolete>"},
        {33, "COMMAND_EXECPATH_PERCENTAGE"},
        {34, "COMMAND_SESSIONRECORDING_START"},
        {35, "COMMAND_SESSIONRECORDING_STOP"},
        {36, "COMMAND_NOOP"},
        {37, "COMMAND_METHOD_CAPTURE"},
        {38, "COMMAND_METHOD_ENTRYPOINT"},
        {39, "COMMAND_GLOBALSENSORTYPE_CAPTURE"},
        {40, "COMMAND_GLOBALSENSORTYPE_ENTRYPOINT"},
        {41, "COMMAND_SYNCTHRESHOLD"},
        {42, "COMMAND_STRINGCAPTURELENGTH"},
        {43, "COMMAND_ADD_JMX_SUBSCRIPTION"},
        {44, "COMMAND_REMOVE_JMX_SUBSCRIPTION"},
        {45, "COMMAND_UPDATE_JMX_SUBSCRIPTION"},
        {46, "COMMAND_REMOVE_ALL_JMX_SUBSCRIPTIONS"},
        {47, "COMMAND_REQUEST_JMX_APPSERVER_PLATFORM_ID"},
        {48, "COMMAND_APPLY_CHANGES"},
        {49, "COMMAND_CAPTURECPUTIMES"},
        {50, "COMMAND_SYNCENABLED"},
        {51, "COMMAND_INITIAL_SETUP_COMPLETED"},
        {52, "COMMAND_OVERRIDE_LOGLEVELS"},
        {53, "COMMAND_CAPTURE_EVENT_STATISTICS"},
        {54, "COMMAND_EXTENDED_ADD_JMX_SUBSCRIPTION"},
        {55, "COMMAND_EXTENDED_ADD_PMI_SUBSCRIPTION"},
        {56, "COMMAND_EXTENDED_REMOVE_SUBSCRIPTION"},
        {57, "COMMAND_EXTENDED_REMOVE_ALL_SUBSCRIPTIONS"},
        {58, "COMMAND_EXTENDED_ADD_PERF_MON_SUBSCRIPTION"},
        {59, "COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS"},
        {61, "COMMAND_HOT_SENSOR_PLACEMENT_RECOVERY_DATA"},
        {62, "COMMAND_EXTENDED_ADD_PROC_PERF_SUBSCRIPTIONS"},
        {63, "COMMAND_SERVER_ID"},
        {64, "COMMAND_MEASUREOVERHEAD"},
        {65, "COMMAND_CONFIGURE_MEASUREOVERHEAD"},
        {66, "COMMAND_REQUEST_LOGFILES"},
        {67, "COMMAND_START_SAMPLING"},
        {68, "COMMAND_STOP_SAMPLING"},
        {69, "COMMAND_CAPTUREDESCHEDULEDTIME"},
        {70, "COMMAND_REQUEST_METRIC_BROWSE_DATA"},
        {71, "COMMAND_CANCEL_METRIC_BROWSE"},
        {72, "COMMAND_TEST_METRIC_JMX"},
        {73, "COMMAND_TEST_METRIC_PMI"},
        {74, "COMMAND_TEST_METRIC_PERFMON"},
        {75, "COMMAND_JAVASCRIPT_INFO"},
        {76, "COMMAND_NETWORK_INFO"},
        {77, "COMMAND_SHUTDOWN"},
        {78, "COMMAND_ENDUSER_TAGGING_INFO"},
        {79, "COMMAND_GLOBALSENSORTYPE_ENABLE"},
        {80, "COMMAND_LIST_LOGFILES"},
        {81, "COMMAND_REQUEST_LOGFILE"},
        {82, "COMMAND_DISABLE_INSTRUMENTATION"},
        {83, "COMMAND_SEND_AGENT_OPTIONS"},
        {84, "COMMAND_SET_TIMER"},
        {85, "COMMAND_START_TRANSACTIONSAMPLING"},
        {86, "COMMAND_STOP_TRANSACTIONSAMPLING"},
        {87, "COMMAND_START_AMBIENTSAMPLING"},
        {88, "COMMAND_STOP_AMBIENTSAMPLING"},
        {89, "COMMAND_CLEAR_TRANSACTIONSAMPLING_CACHE"},
        {90, "COMMAND_COLLECTOR_RECOVERED"},
        {91, "COMMAND_REQUEST_ALL_MEASUREMENT_TAGS"},
        {92, "COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_BASE_MEASURE"},
        {93, "COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_SUB_MEASURE"},
        {94, "COMMAND_REQUEST_MEASUREMENT_TAG_VALUE"},
        {95, "COMMAND_JS_AGENT_INJECTION_MODE"},
        {96, "COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS_FINISHED"},
        {97, "COMMAND_CLEAR_STRING_CACHE"},
        {98, "COMMAND_RENDERING_PROPERTIES"},
        {99, "COMMAND_NOTIFY_SERVER_CONNECTED"},
        {100, "COMMAND_NOTIFY_HEADERS_LIST"},
        {101, "COMMAND_CUSTOM_SENSOR_PROPERTIES"},
        {102, "COMMAND_VIRTUALIZATION_AND_CLOUD_DETECTION"},
        {103, "COMMAND_SESSIONRECORDING_STATE"},
        {104, "COMMAND_CLIENTSIDE_WEBREQUEST_INFO"},
        {105, "COMMAND_GENERIC_PROPERTIES"},
        {106, "COMMAND_UPDATE_KIVO_DEBUGGING_STATE"},
        {107, "COMMAND_MONGODB_INFO"},
        {108, "COMMAND_PHP_CONFIG"},
        {109, "COMMAND_RESTART_AGENT"},
        {111, "COMMAND_HADOOP_INFO"},
        {112, "COMMAND_EXTENDED_ADD_HADOOP_SUBSCRIPTIONS"},
        {113, "COMMAND_CASSANDRA_CONFIG"},
        {114, "COMMAND_CLEAR_POOL_CACHE"},
        {115, "COMMAND_UPDATE_COLLECTOR_LIST"},
        {116, "COMMAND_RECONNECT_AGENT"},
        {117, "COMMAND_PROCESS_CONFIG_PROPERTIES"},
        {118, "COMMAND_RECONNECT_TO_COLLECTOR"},
    };
    // Starts two below zero and ends two above RECEIVED_COMMANDS, so codes outside the table on
    // both sides are asked for too.
    for (int32_t code = -2; code <= agent::Controller::RECEIVED_COMMANDS + 2; ++code) {
        const auto it = names.find(code);
        EXPECT_STREQ(agent::Controller::getCommandName(code), it != names.end() ? it->second.c_str() : "<unknown>")
            << "code " << code;
    }
}

// The codes that have a name or a retired number but no action take the unknown-command path:
// 400 and the severe line, and the connection stays.
TEST(ControllerCommandTable, CodesWithoutAnActionAreUnknown) {
    BaseSession session;
    agent::Controller& controller = *session.controller;
    std::thread starter([&] { controller.start(); });
    apr_socket_t* s = session.peer.next(10);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(session.exchange(s, frame(51, 0), 4), be32(200));
    starter.join();

    // The list mixes codes without a name, such as 60 and 110, retired ones, such as 3 and 17, and
    // named ones, such as 2 and 112.
    const int32_t codes[] = {0,  2,  3,  4,  6,  8,  9,  12, 15, 16, 17,  18, 21,
                             32, 41, 50, 60, 62, 66, 67, 68, 69, 84, 110, 112};
    for (int32_t code : codes) {
        // The frames carry a payload of four bytes although the code is refused. It must be read
        // all the same, or the next header would start in the middle of it.
        EXPECT_EQ(session.exchange(s, frame(code, 1, be32(7)), 4), be32(400)) << "code " << code;
        // The log grows with each pass and is searched as a whole, so the number is matched
        // together with the word before it: "command 2" does not match a line that ends in
        // "command 12".
        EXPECT_TRUE(hasLine(session.agent.logText(), "Controller: Received unknown command ",
                            "command " + std::to_string(code)))
            << "code " << code;
    }
    EXPECT_TRUE(session.alive(s));
    session.peer.release(s);
}

TEST(ControllerIdList, FormatsUpToTheFirstZero) {
    // The list ends at the first zero or at the given count, whichever comes first. With a count
    // of 4 the zero at the third place hides the 9; with a count of 1 only the 3 is used; starting
    // at the zero itself gives an empty pair of brackets.
    const int32_t ids[] = {3, 17, 0, 9};
    EXPECT_EQ(agent::Controller::formatIdList(ids, 4), "[3, 17]");
    EXPECT_EQ(agent::Controller::formatIdList(ids, 1), "[3]");
    EXPECT_EQ(agent::Controller::formatIdList(ids + 2, 2), "[]");
}

}  // namespace
