// ctest-labels: threads
// The launcher program installed as qvzagent, run twice on loopback: once as the remote agent
// against the collector stand-in, once as the relay (tolvaragent) whose data pipe, config pipe
// and control pipe are FIFOs of the test. The data collector's packages written into the data
// pipe reach the stand-in as the same paths as when a mainframe-side agent connects directly;
// the remote agent's events come back into the config pipe; a recording of the packages, and the
// raw event dump the remote agent wrote of a direct peer's blocks, played back through the relay
// (playbackmode) give those paths again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/LoopbackServer.h"
#include "support/base/ScratchDirectory.h"
#include "util/AprPool.h"
#include "util/AprProcess.h"

namespace {

using testsupport::CollectorStandIn;

// The stand-in's server id and capture switch: the remote agent then takes mainframe data.
const char* const CAPTURING_COLLECTOR = R"({"channels": {"Controller": {"commands": [
    {"command": 51}, {"command": 63, "value": 7, "replyStatus": false}, {"command": 1, "value": 1}]}}})";

std::string source(const std::string& path) { return std::string(testsupport::build::sourceDir) + "/" + path; }

// One run of the program (remote agent or relay), its standard error in a file.
class Program {
public:
    Program(const std::string& directory, const std::string& name)
        : directory_(directory), errors_(directory + "/" + name + ".err"),
          pool_(static_cast<apr_pool_t*>(nullptr), "RelayProgramTest"), process_(nullptr, pool_.getPool()) {}
    ~Program() {
        if (started_ && !ended_) {
            process_.sendSignal(SIGKILL);
            process_.waitForExitWithin(10000);
        }
    }

    // prefix: shell commands before the program (opening descriptors).
    void start(const std::string& program, const std::string& options, const std::string& prefix = std::string()) {
        const std::string command = "cd '" + directory_ + "' && " + prefix + "exec '" + program +
                                    "' nobootstrap=true loglevel=info loglevelcon=info " + options + " 2>'" + errors_ +
                                    "'";
        const char* const arguments[] = {"sh", "-c", command.c_str(), nullptr};
        ASSERT_EQ(APR_SUCCESS, process_.start("/bin/sh", arguments, nullptr));
        started_ = true;
    }
    std::string log() const { return testsupport::readWholeFile(errors_); }
    bool logged(const std::string& text, int seconds) const {
        return testsupport::eventually([&] { return log().find(text) != std::string::npos; },
                                       std::chrono::seconds(seconds));
    }
    // Ends the program with SIGTERM (unless it already ends by itself) and checks it ended cleanly.
    void stop(bool signal = true) {
        if (signal) {
            ASSERT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
        }
        ASSERT_TRUE(process_.waitForExitWithin(60000)) << log();
        ended_ = true;
        EXPECT_EQ(0, process_.getExitCode()) << log();
        EXPECT_EQ(std::string::npos, log().find("Sanitizer")) << log();
    }
    bool running() { return !process_.waitForExitWithin(0); }
    int32_t pid() { return process_.getPid(); }

private:
    std::string directory_;
    std::string errors_;
    util::AprPool pool_;
    util::AprProcess process_;
    bool started_ = false;
    bool ended_ = false;
};

// A FIFO the test holds open for reading and writing: the program's open of either end never
// waits, and the stream never ends while the test holds it.
class Fifo {
public:
    explicit Fifo(const std::string& path) : path_(path) {
        EXPECT_EQ(0, mkfifo(path.c_str(), 0600));
        fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK);
        EXPECT_GE(fd_, 0);
    }
    ~Fifo() {
        if (fd_ >= 0) close(fd_);
    }
    // Waits (bounded) while the pipe is full.
    void write(const std::string& bytes) const {
        size_t at = 0;
        for (int waits = 0; at < bytes.size() && waits < 300;) {
            const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
            if (n > 0) {
                at += static_cast<size_t>(n);
                continue;
            }
            pollfd writable = {fd_, POLLOUT, 0};
            poll(&writable, 1, 100);
            ++waits;
        }
        EXPECT_EQ(bytes.size(), at);
    }
    // What arrived so far (appended to received).
    std::string& read() {
        char buffer[4096];
        for (ssize_t n = ::read(fd_, buffer, sizeof(buffer)); n > 0; n = ::read(fd_, buffer, sizeof(buffer))) {
            received_.append(buffer, static_cast<size_t>(n));
        }
        return received_;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    std::string received_;
};

class RelayProgramTest : public ::testing::Test {
protected:
    // <root>/agent/lib64/qvzagent, a copy of the launcher, beside the remote agent library.
    RelayProgramTest() {
        std::filesystem::create_directories(file("agent/lib64"));
        std::filesystem::copy_file(QV_LAUNCHER_PROGRAM, program());
        std::filesystem::copy_file(std::string(QV_BINARY_DIR) + "/libqvzagent.so", file("agent/lib64/libqvzagent.so"));
        chmod(program().c_str(), 0755);
        setenv("QV_SERVICE_STATE_DIR", file("services").c_str(), 1);
    }
    ~RelayProgramTest() override { unsetenv("QV_SERVICE_STATE_DIR"); }

    std::string file(const std::string& name) const { return scratch_.file(name); }
    std::string program() const { return file("agent/lib64/qvzagent"); }

    // The packages of zrelay.py's steps.
    std::string packages(const std::vector<std::string>& steps) {
        std::vector<std::string> arguments = {"/usr/bin/python3", source("tools/mainframe/zrelay.py"), "packages",
                                              file("packages.bin")};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        const testsupport::ChildResult made = testsupport::runChild(arguments, {}, std::string(), 60);
        EXPECT_EQ(0, made.exitStatus) << made.output;
        return testsupport::readWholeFile(file("packages.bin"));
    }
    // The events of the config pipe, one line each (tools/mainframe/zevents.py).
    std::string events(const std::string& bytes) {
        testsupport::writeWholeFile(file("config.bin"), bytes);
        return testsupport::runChild({"/usr/bin/python3", source("tools/mainframe/zevents.py"), file("config.bin")}, {},
                                     std::string(), 60)
            .output;
    }

    // A remote agent on port against standIn, its storage storage; ready for mainframe data. It
    // handles the messages on its readers' threads (the reused message family).
    void startRemote(Program& remote, CollectorStandIn& standIn, uint16_t port, const std::string& storage,
                     const std::string& options = std::string()) {
        remote.start(program(), "server=127.0.0.1:" + std::to_string(standIn.port()) +
                                    " osrlistenerport=" + std::to_string(port) + " storage=" + file(storage) +
                                    " suppresscrashdump=true zagentqueuedmessagefactory=false " + options);
        ASSERT_TRUE(remote.logged("All listeners have started=true", 60)) << remote.log();
        ASSERT_TRUE(standIn.waitFor(60, [](const CollectorStandIn& s) {
            for (const std::string& line : s.frames("controllerReply")) {
                if (CollectorStandIn::field(line, "command") == "1") return true;
            }
            return false;
        })) << standIn.record() << remote.log();
    }
    // The relay toward port, its control pipe on descriptor 7.
    void startRelay(Program& relay, uint16_t port, const std::string& options) {
        relay.start(program(),
                    "storage=" + file("relay-storage") + " tolvaragent=127.0.0.1:" + std::to_string(port) +
                        " datapipefd=7 osrheartbeatinterval=600 " + options,
                    "exec 7<>'" + control_.path() + "' && ");
    }

    testsupport::ScratchDirectory scratch_{"qvrelayprogram"};
    Fifo data_{file("data.fifo")};
    Fifo config_{file("config.fifo")};
    Fifo control_{file("control.fifo")};
};

// The sub-agent id the remote agent registered for a mainframe address space of type ("1" CICS,
// "4" data collector); "" when none was registered.
std::string registeredSubAgent(const CollectorStandIn& s, const std::string& type) {
    for (const std::string& line : s.frames("event", "RegisterSubAgent")) {
        if (line.find("[\"mainframe.type\", \"" + type + "\"]") != std::string::npos) {
            return CollectorStandIn::field(line, "subAgentId");
        }
    }
    return std::string();
}

// One package holding one control message of the data collector: package header, wire size,
// event id 6, action, payload.
std::string controlMessage(uint8_t action, const std::string& payload = std::string()) {
    const uint32_t wire = 5 + static_cast<uint32_t>(payload.size());
    const std::string header = testsupport::bigEndian32(wire + 16) + std::string(12, '\0');
    return header + testsupport::bigEndian16(static_cast<int>(wire)) + std::string("\x00\x06", 2) +
           static_cast<char>(action) + payload;
}

// Whether a listener could bind port on every address now (without reusing the address).
bool bindable(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return bound;
}

// The seconds between each "Next reconnect time" line and the time it names. The line's stamp is
// UTC and the time named local: both are taken modulo 15 minutes, a multiple of every zone's
// offset.
std::vector<int> reconnectSpacings(const std::string& log) {
    std::vector<int> spacings;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("Next reconnect time ");
        if (at == std::string::npos) continue;
        int h1 = 0, m1 = 0, s1 = 0, h2 = 0, m2 = 0, s2 = 0;
        if (std::sscanf(line.c_str(), "%*d-%*d-%*d %d:%d:%d", &h1, &m1, &s1) != 3 ||
            std::sscanf(line.c_str() + at, "Next reconnect time %*d-%*d-%*d %d:%d:%d", &h2, &m2, &s2) != 3) {
            continue;
        }
        const int quarter = 15 * 60;
        const int difference = ((h2 * 3600 + m2 * 60 + s2) - (h1 * 3600 + m1 * 60 + s1)) % quarter;
        spacings.push_back((difference + quarter) % quarter);
    }
    return spacings;
}

size_t count(const std::string& all, const std::string& text) {
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

bool ended(const CollectorStandIn& s) { return !s.frames("event", "EndPath").empty(); }

// The paths of the CICS region as the stand-in received them, without the ids the collector
// side assigns: per event its kind and the fields that describe the transaction.
std::vector<std::string> regionPaths(const CollectorStandIn& s) {
    const std::string region = registeredSubAgent(s, "1");
    std::vector<std::string> paths;
    if (region.empty() || registeredSubAgent(s, "4").empty()) return paths;
    std::vector<std::pair<std::string, std::string>> methods;  // id, name
    for (const std::string& line : s.frames("request")) {
        if (CollectorStandIn::field(line, "request") == "24") {
            methods.emplace_back(CollectorStandIn::field(line, "id"), CollectorStandIn::field(line, "method"));
        }
    }
    for (const char* kind : {"StartLinkedRootPath", "MethodEntry", "MethodExit", "EndPath"}) {
        for (const std::string& line : s.frames("event", kind)) {
            if (CollectorStandIn::field(line, "subAgentId") != region) continue;
            std::string shown = kind;
            if (shown == "StartLinkedRootPath") {
                shown += " customTag=" + CollectorStandIn::field(line, "customTag") +
                         " originCode=" + CollectorStandIn::field(line, "originCode");
            } else if (shown == "MethodEntry") {
                const std::string id = CollectorStandIn::field(line, "methodId");
                for (const auto& method : methods) {
                    if (method.first == id) shown += " method=" + method.second;
                }
            }
            paths.push_back(shown);
        }
    }
    return paths;
}

TEST_F(RelayProgramTest, RelaysTheDataCollectorsPackagesAsADirectPeerWouldAndPlaysARecordingBack) {
    // A mainframe-side agent connected directly: the paths to compare with.
    CollectorStandIn directStandIn(CAPTURING_COLLECTOR);
    ASSERT_TRUE(directStandIn.ready()) << directStandIn.output();
    std::vector<std::string> direct;
    {
        Program remote(scratch_.path(), "direct");
        const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
        startRemote(remote, directStandIn, port, "direct-storage", "debugflags=debugLogZosEventsNative=true");
        testsupport::ChildResult peer;
        std::thread peerThread([&] {
            peer = testsupport::runChild({"/usr/bin/python3", source("tools/mainframe/zpeer.py"), std::to_string(port),
                                          "data:4711", "control:4711", "cics:0x21:0x30", "wait-close"},
                                         {}, std::string(), 120);
        });
        const bool pathEnded = directStandIn.waitFor(60, ended);
        remote.stop();
        peerThread.join();
        ASSERT_TRUE(pathEnded) << directStandIn.record() << remote.log() << peer.output;
        direct = regionPaths(directStandIn);
    }
    ASSERT_EQ(4u, direct.size()) << directStandIn.record();
    // The remote agent dumped the data collector's blocks, its init records first.
    std::string dump;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(file("direct-storage"))) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("zosevent-", 0) == 0 && entry.path().extension() == ".dmp") dump = entry.path().string();
    }
    ASSERT_FALSE(dump.empty()) << testsupport::readWholeFile(file("direct.err"));

    // The relay in front of a remote agent.
    const std::string recording = packages({"cics:0x21:0x30"});
    CollectorStandIn standIn(CAPTURING_COLLECTOR);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    {
        Program remote(scratch_.path(), "remote");
        const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
        startRemote(remote, standIn, port, "remote-storage");
        Program relay(scratch_.path(), "relay");
        startRelay(relay, port, "datapipename=" + data_.path() + " configpipename=" + config_.path());
        ASSERT_TRUE(relay.logged("handshakes are complete, all channels are fully operational", 60)) << relay.log();
        ASSERT_TRUE(relay.logged("Starting listeners.", 30)) << relay.log();
        data_.write(recording);
        ASSERT_TRUE(standIn.waitFor(60, ended)) << standIn.record() << relay.log() << remote.log();
        EXPECT_EQ(direct, regionPaths(standIn)) << standIn.record();
        // The relayed region is registered with the relay's clock, as a direct one with its agent's.
        int regions = 0;
        for (const std::string& line : standIn.frames("event", "RegisterSubAgent")) {
            if (line.find("[\"mainframe.jobname\", \"ZPEERCIC\"]") == std::string::npos) continue;
            ++regions;
            EXPECT_EQ(std::string::npos, line.find("[\"agent.start.tickcount\", \"-1\"]")) << line;
            EXPECT_EQ(std::string::npos, line.find("[\"agent.syncClockFrequency\", \"0\"]")) << line;
        }
        EXPECT_GT(regions, 0) << standIn.record();
        // The remote agent's events came back: the data collector's init went on into the
        // config pipe, and the relay acted on it; the remote agent's log information was the
        // relay's own, which passed on its own instead.
        EXPECT_TRUE(testsupport::eventually([&] { return events(config_.read()).find("Event type=5 ") != std::string::npos; },
                                            std::chrono::seconds(30)))
            << events(config_.read()) << relay.log();
        EXPECT_TRUE(relay.logged("The PellinAgent has completed the osr initialization for [asid=33", 30)) << relay.log();
        EXPECT_TRUE(relay.logged("Log info data[PellinAgent logfile=", 30)) << relay.log();
        const std::string lines = events(config_.read());
        EXPECT_EQ(1u, count(lines, "Event type=13 ")) << lines;
        relay.stop();
        EXPECT_NE(std::string::npos, relay.log().find("Agent terminated with returncode=0")) << relay.log();
        remote.stop();
    }

    // The same packages as a recording, and the remote agent's dump, each played back through
    // the relay's data pipe.
    testsupport::writeWholeFile(file("recording.bin"), recording);
    const std::pair<std::string, std::string> recordings[] = {{"packages", file("recording.bin")}, {"dump", dump}};
    for (const auto& [name, path] : recordings) {
        SCOPED_TRACE(name);
        CollectorStandIn playbackStandIn(CAPTURING_COLLECTOR);
        ASSERT_TRUE(playbackStandIn.ready()) << playbackStandIn.output();
        Program playbackRemote(scratch_.path(), "playback-remote-" + name);
        const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
        startRemote(playbackRemote, playbackStandIn, port, "playback-storage-" + name);
        Program playback(scratch_.path(), "playback-" + name);
        startRelay(playback, port, "datapipename=" + path + " playbackmode=true");
        ASSERT_TRUE(playbackStandIn.waitFor(60, ended))
            << playbackStandIn.record() << playback.log() << playbackRemote.log();
        EXPECT_EQ(direct, regionPaths(playbackStandIn)) << playbackStandIn.record();
        EXPECT_TRUE(playback.logged("Pipe listener has completed. Signalling controlling agent.", 30)) << playback.log();
        playback.stop();
        playbackRemote.stop();
    }
}

TEST_F(RelayProgramTest, ObeysItsControlPipeResyncsItsDataPipeAndComesBackAfterTheRemoteAgent) {
    CollectorStandIn standIn(CAPTURING_COLLECTOR);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
    auto remote = std::make_unique<Program>(scratch_.path(), "remote");
    startRemote(*remote, standIn, port, "remote-storage");
    Program relay(scratch_.path(), "relay");
    startRelay(relay, port, "datapipename=" + data_.path() + " configpipename=" + config_.path());
    ASSERT_TRUE(relay.logged("handshakes are complete, all channels are fully operational", 60)) << relay.log();
    ASSERT_TRUE(relay.logged("Starting listeners.", 30)) << relay.log();

    // Corrupt block sizes in front of the session: the relay finds the next block and goes on.
    data_.write(packages({"bad:zero", "marker:0x77", "bad:short", "marker:0x77", "cics:0x21:0x30"}));
    ASSERT_TRUE(standIn.waitFor(60, ended)) << standIn.record() << relay.log();
    EXPECT_EQ(4u, regionPaths(standIn).size()) << standIn.record();
    EXPECT_TRUE(relay.logged("The pipe block size 0 at offset 0 is invalid", 10)) << relay.log();
    EXPECT_TRUE(relay.logged("The pipe block size 8 at offset", 10)) << relay.log();

    // Statistics, log level and a setting from the data collector.
    control_.write(controlMessage(2));
    control_.write(controlMessage(4, std::string(1, '\x02')));
    control_.write(controlMessage(5, std::string("debugpellinoutboundnative") + '\0' + "on" + '\0'));
    EXPECT_TRUE(relay.logged("Pellin Agent Statistics:", 30)) << relay.log();
    EXPECT_TRUE(relay.logged("Switching loglevel to", 30)) << relay.log();
    EXPECT_TRUE(relay.logged("debugpellinoutboundnative changed from off to on", 30)) << relay.log();

    // The remote agent goes: the relay counts what it cannot send and backs off before it
    // connects again.
    remote->stop();
    remote.reset();
    ASSERT_TRUE(relay.logged("lost. Retrying every 10 seconds.", 60)) << relay.log();
    data_.write(packages({"cics:0x21:0x30"}));
    // Said without being asked: the blocks dropped, in a warning of their own.
    const std::string warned = " blocks of the data collector were dropped, ";
    ASSERT_TRUE(relay.logged(warned, 30)) << relay.log();
    ASSERT_TRUE(relay.logged("Next reconnect time", 60)) << relay.log();
    control_.write(controlMessage(2));
    const std::string dropped = "Blocks dropped while the TolvarAgent was not reachable: ";
    ASSERT_TRUE(relay.logged(dropped, 30)) << relay.log();
    // The session's seven packages, and the relay's own messages of that time.
    EXPECT_GE(std::stoll(relay.log().substr(relay.log().find(dropped) + dropped.size())), 7) << relay.log();
    // The remote agent's connections it closed keep its port until they time out.
    ASSERT_TRUE(testsupport::eventually([&] { return bindable(port); }, std::chrono::seconds(150)));
    // This collector asks for the log files once the test says so, then at once for the relay's
    // own log file, named as the relay lists it (its address and process, then the file); both
    // answers are recorded once the last command is sent.
    std::string relayLog;
    const std::string ownLog = "qv_qvzagent_" + std::to_string(relay.pid()) + ".";
    for (const auto& entry : std::filesystem::directory_iterator(file("relay-storage/log"))) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(ownLog, 0) == 0 && entry.path().extension() == ".log") relayLog = name;
    }
    ASSERT_FALSE(relayLog.empty()) << relay.log();
    const std::string listedName =
        "127.0.0.1." + std::to_string(relay.pid()) + "!" + file("relay-storage/log/" + relayLog);
    const std::string nameHex = testsupport::toHex(testsupport::bigEndian16(static_cast<int>(listedName.size())) + listedName);
    CollectorStandIn nextStandIn(R"({"channels": {"Controller": {"commands": [
        {"command": 51}, {"command": 63, "value": 7, "replyStatus": false}, {"command": 1, "value": 1},
        {"command": 80, "value": 1, "replyStatus": false, "afterFile": ")" + file("list-request") + R"("},
        {"command": 81, "payload": ")" + nameHex + R"(", "replyStatus": false}]}}})");
    ASSERT_TRUE(nextStandIn.ready()) << nextStandIn.output();
    Program nextRemote(scratch_.path(), "next-remote");
    startRemote(nextRemote, nextStandIn, port, "next-storage");
    ASSERT_TRUE(testsupport::eventually(
        [&] { return count(relay.log(), "handshakes are complete, all channels are fully operational") == 2; },
        std::chrono::seconds(120)))
        << relay.log() << nextRemote.log();
    // Each refused check set the next attempt 30, then 60 seconds ahead (give or take the
    // second the stamps are cut to).
    const std::vector<int> spacings = reconnectSpacings(relay.log());
    ASSERT_GE(spacings.size(), 2u) << relay.log();
    EXPECT_NEAR(30, spacings[0], 1) << relay.log();
    EXPECT_NEAR(60, spacings[1], 1) << relay.log();
    data_.write(packages({"cics:0x21:0x30"}));
    ASSERT_TRUE(nextStandIn.waitFor(60, ended)) << nextStandIn.record() << relay.log();
    EXPECT_EQ(4u, regionPaths(nextStandIn).size()) << nextStandIn.record();
    // The data collector's init made the relay list its log files to the remote agent over a
    // log channel, which the relay closes once the list is sent (and the remote agent has read
    // it: it handles messages on the channel's reader thread). The collector's request for the
    // log files then gets the relay's files, named by the relay's address and process.
    ASSERT_TRUE(nextRemote.logged("log file channel is fully operational", 30)) << nextRemote.log() << relay.log();
    ASSERT_TRUE(nextRemote.logged("Log Data Client Socket listener thread listener is marked for deletion", 30))
        << nextRemote.log();
    testsupport::writeWholeFile(file("list-request"), "");
    const std::string relayFile = testsupport::toHex("127.0.0.1.");
    EXPECT_TRUE(nextStandIn.waitFor(30, [&](const CollectorStandIn& s) {
        std::string received;
        for (const std::string& line : s.frames("data")) {
            if (CollectorStandIn::field(line, "channel") == "103") {
                received += CollectorStandIn::text(CollectorStandIn::field(line, "hex"));
            }
        }
        return received.find(relayFile) != std::string::npos;
    })) << nextStandIn.record() << nextRemote.log();
    // The collector's request for the relay's log file gets its bytes, sent by the relay over a
    // log channel of its own.
    const std::string relayLine = testsupport::toHex("Command line is " + program());
    EXPECT_TRUE(nextStandIn.waitFor(60, [&](const CollectorStandIn& s) {
        std::string received;
        for (const std::string& line : s.frames("data")) {
            if (CollectorStandIn::field(line, "channel") == "103") {
                received += CollectorStandIn::text(CollectorStandIn::field(line, "hex"));
            }
        }
        return received.find(relayLine) != std::string::npos;
    })) << nextStandIn.record() << nextRemote.log() << relay.log();
    // The setting holds: the relay shows the remote agent's events it handles.
    EXPECT_TRUE(relay.logged("Handling outbound Event=", 30)) << relay.log();

    // Stop from the data collector ends the relay.
    control_.write(controlMessage(1));
    relay.stop(false);
    EXPECT_NE(std::string::npos, relay.log().find("Agent terminated with returncode=0")) << relay.log();
    nextRemote.stop();
}

}  // namespace

namespace {

// The data collector has not started: nobody writes the data pipe and nobody reads the config
// pipe. The relay waits for both and still ends on SIGTERM.
TEST_F(RelayProgramTest, StopsWhileItsDataCollectorHasOpenedNeitherPipe) {
    const std::string data = file("unwritten.fifo");
    const std::string config = file("unread.fifo");
    ASSERT_EQ(0, mkfifo(data.c_str(), 0600));
    ASSERT_EQ(0, mkfifo(config.c_str(), 0600));
    // Nothing listens on the remote agent's port: the relay only tries to connect.
    const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
    Program relay(scratch_.path(), "relay");
    startRelay(relay, port, "datapipename=" + data + " configpipename=" + config);
    ASSERT_TRUE(relay.logged("The config pipe " + config + " is opened again once its reader is there", 60))
        << relay.log();
    ASSERT_TRUE(relay.logged("Opening off platform data pipe listener with name: " + data, 60)) << relay.log();
    relay.stop();
    EXPECT_NE(std::string::npos, relay.log().find("the agent stopped before its writer came")) << relay.log();
}

}  // namespace
