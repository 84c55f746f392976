// ctest-labels: threads
// The launcher program installed as qvzagent, running the remote agent against the collector
// stand-in, under the hostile mainframe peers of tools/mainframe/zhostile.py: malformed frames
// and blocks, sequence gaps, silent and lone channels, floods of connections, a thousand address
// spaces at once, a control channel that hangs up, a data collector that stops sending. Under
// each the agent keeps serving a well-behaved peer (its transaction reaches the stand-in as a
// path), logs every refusal, gives its descriptors, threads and memory back (measured against
// a baseline of the same run), and ends cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/LoopbackServer.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/RemoteAgentInstallation.h"
#include "util/AprPool.h"
#include "util/AprProcess.h"

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_HOSTILE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QV_HOSTILE_SANITIZED 1
#endif
#ifdef QV_HOSTILE_SANITIZED
// The sanitizers' checks of virtual calls open pipes of their own: a sanitized agent cannot run
// out of descriptors on purpose.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

using testsupport::ChildResult;
using testsupport::CollectorStandIn;

// The collector's server id and capture switch: the agent then takes the mainframe side's
// messages.
const char* const CAPTURE = R"({"channels": {"Controller": {"commands": [
    {"command": 51}, {"command": 63, "value": 7, "replyStatus": false}, {"command": 1, "value": 1}]}}})";

class ZAgentHostileTest : public RemoteAgentInstallation {
protected:
    ZAgentHostileTest() : RemoteAgentInstallation("qvzagenthostile") {}


    // Starts the agent against standIn with at most descriptors open files and waits until it
    // takes the mainframe side's messages. Under the address sanitizer freed memory waits in a
    // quarantine of 64 MB (instead of 256), so that the resident size soon shows what the agent
    // holds.
    void startAgent(CollectorStandIn& standIn, int descriptors = 1024) {
        port_ = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
        const char* asan = getenv("ASAN_OPTIONS");
        const std::string sanitizers =
            "ASAN_OPTIONS='" + std::string(asan == nullptr ? "" : asan) + ":quarantine_size_mb=64'";
        const std::string command =
            "cd '" + scratch_.path() + "' && ulimit -n " + std::to_string(descriptors) + " && " + sanitizers +
            " exec '" + program() +
            "' nobootstrap=true storage=" + file("storage") + " loglevel=info loglevelcon=info server=127.0.0.1:" +
            std::to_string(standIn.port()) + " osrlistenerport=" + std::to_string(port_) +
            " suppresscrashdump=true 2>'" + file("stderr") + "'";
        const char* const arguments[] = {"sh", "-c", command.c_str(), nullptr};
        ASSERT_EQ(APR_SUCCESS, process_.start("/bin/sh", arguments, nullptr));
        pid_ = process_.getPid();  // the shell execs the program
        ASSERT_TRUE(logged("All listeners have started=true", 60)) << standardError();
        ASSERT_TRUE(standIn.waitFor(60, [](const CollectorStandIn& s) {
            for (const std::string& line : s.frames("controllerReply")) {
                if (CollectorStandIn::field(line, "command") == "1") return true;
            }
            return false;
        })) << standIn.record() << standardError();
    }
    // Ends the agent with SIGTERM and checks it ended cleanly.
    void stopAgent() {
        ASSERT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
        ASSERT_TRUE(process_.waitForExitWithin(60000)) << standardError();
        EXPECT_EQ(0, process_.getExitCode()) << standardError();
        EXPECT_EQ(std::string::npos, standardError().find("Sanitizer")) << standardError();
        EXPECT_NE(std::string::npos, standardError().find("Agent terminated with returncode=0")) << standardError();
    }

    // The agent's open descriptors, threads and resident kilobytes, from /proc.
    std::string proc(const std::string& name) const { return "/proc/" + std::to_string(pid_) + "/" + name; }
    size_t descriptors() const {
        std::error_code error;
        size_t count = 0;
        for (auto it = std::filesystem::directory_iterator(proc("fd"), error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            ++count;
        }
        return count;
    }
    size_t threads() const {
        std::error_code error;
        size_t count = 0;
        for (auto it = std::filesystem::directory_iterator(proc("task"), error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            ++count;
        }
        return count;
    }
    long residentKb() const {
        std::ifstream status(proc("status"));
        std::string line;
        while (std::getline(status, line)) {
            if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
        }
        return -1;
    }
    // Waits until the agent holds no more descriptors and threads than it did at the baseline
    // (a few more allowed for its own collector channels).
    bool backTo(size_t fds, size_t tasks, int seconds) {
        return testsupport::eventually([&] { return descriptors() <= fds + 2 && threads() <= tasks + 1; },
                                       std::chrono::seconds(seconds));
    }

    ChildResult peer(const std::string& tool, const std::vector<std::string>& arguments, int seconds = 180) {
        std::vector<std::string> command = {"/usr/bin/python3",
                                            std::string(testsupport::build::sourceDir) + "/tools/mainframe/" + tool,
                                            std::to_string(port_)};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return testsupport::runChild(command, {}, std::string(), seconds);
    }
    ChildResult hostile(const std::vector<std::string>& arguments, int seconds = 180) {
        return peer("zhostile.py", arguments, seconds);
    }

    // The well-behaved peer (process pid): a data collector and a CICS region register and run
    // one transaction; answers whether its path reached the stand-in (the region registered as
    // a sub-agent, its EndPath received). The peer then closes its channels.
    bool servesAPeer(CollectorStandIn& standIn, int pid) {
        const std::string flag = file("served." + std::to_string(pid));
        ChildResult result;
        // The peer regions registered so far are read once; each look then reads only what the
        // stand-in recorded since (the record holds the earlier rounds, megabytes of them).
        const size_t from = standIn.record().size();
        const auto addRegions = [](const CollectorStandIn& s, size_t at, std::vector<std::string>& regions) {
            for (const std::string& line : s.frames("event", "RegisterSubAgent", at)) {
                if (line.find("[\"mainframe.type\", \"1\"]") != std::string::npos &&
                    line.find("ZPEERCIC") != std::string::npos) {
                    regions.push_back(CollectorStandIn::field(line, "subAgentId"));
                }
            }
        };
        std::vector<std::string> earlier;
        addRegions(standIn, 0, earlier);
        std::thread session([&] { result = hostile({"session", std::to_string(pid), flag}); });
        const bool served = standIn.waitFor(60, [&](const CollectorStandIn& s) {
            std::vector<std::string> regions = earlier;
            addRegions(s, from, regions);
            size_t ended = 0;
            for (const std::string& line : s.frames("event", "EndPath", from)) {
                const std::string id = CollectorStandIn::field(line, "subAgentId");
                ended += std::find(regions.begin(), regions.end(), id) != regions.end() ? 1 : 0;
            }
            return ended > 0;
        });
        std::ofstream(flag).put('\n');
        session.join();
        EXPECT_TRUE(served) << result.output << standIn.record() << standardError();
        EXPECT_NE(std::string::npos, result.output.find("session closed")) << result.output;
        return served;
    }

    uint16_t port_ = 0;
    int32_t pid_ = 0;
};

TEST_F(ZAgentHostileTest, MalformedFramesAndSequenceGapsAreRefusedWithALogLineEach) {
    CollectorStandIn standIn(CAPTURE);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    startAgent(standIn);
    const size_t fds = descriptors(), tasks = threads();

    const ChildResult frames = hostile({"frames"});
    ASSERT_EQ(0, frames.exitStatus) << frames.output;
    // Each malformed frame ends its connection with the line that names the fault.
    const struct {
        const char* name;
        const char* line;
    } refusals[] = {
        {"long-block", "Error in the parsing routine, block size 40 is invalid (16 bytes remain in the frame)."},
        {"short-block", "Error in the parsing routine, block size 8 is invalid (16 bytes remain in the frame)."},
        {"oversized-block", "Invalid package size: 40000"},
        {"zero-frame", "Error in the socket read routine. Data block size is 0."},
        {"oversized-frame", "Error in the socket read routine. Data block size is too large."},
        {"corrupt-zlib", "Error in zLib decompression. rc=-3"},
        {"corrupt-raw", "Error in the decompression routine."},
        {"cut-zlib", "Error in zLib inflate. rc=-5"},
        {"truncated-frame", "error while reading data socket for the buffer uncompressed data."},
        {"inflates-too-large", "Error in the decompression routine."},
    };
    const std::string log = standardError();
    for (const auto& refusal : refusals) {
        EXPECT_NE(std::string::npos, frames.output.find(std::string(refusal.name) + " closed")) << frames.output;
        EXPECT_NE(std::string::npos, log.find(refusal.line)) << refusal.name << "\n" << log;
    }
    // Ten connections refused, ten data threads gone.
    EXPECT_TRUE(testsupport::eventually(
        [&] { return countLogged("listener has been removed.") >= 10; }, std::chrono::seconds(60)))
        << standardError();

    // A transaction whose exit skips a sequence number is refused with its line; the next one
    // on another path is taken, and the connection stays open.
    const ChildResult gaps = hostile({"gaps"});
    EXPECT_NE(std::string::npos, gaps.output.find("gaps open")) << gaps.output;
    EXPECT_TRUE(logged("while parsing blocked message[4], expected sequence number=3.", 30)) << standardError();
    EXPECT_TRUE(standIn.waitFor(60, [](const CollectorStandIn& s) {
        std::string region;
        for (const std::string& line : s.frames("event", "RegisterSubAgent")) {
            if (line.find("ZHOSTCIC") != std::string::npos) region = CollectorStandIn::field(line, "subAgentId");
        }
        for (const std::string& line : s.frames("event", "EndPath")) {
            if (!region.empty() && CollectorStandIn::field(line, "subAgentId") == region) return true;
        }
        return false;
    })) << standIn.record() << standardError();

    servesAPeer(standIn, 4711);
    EXPECT_TRUE(backTo(fds, tasks, 60)) << descriptors() << " descriptors, " << threads() << " threads\n"
                                        << standardError();
    stopAgent();
}

TEST_F(ZAgentHostileTest, SilentLoneAndFloodingConnectionsHoldUpNoOne) {
    CollectorStandIn standIn(CAPTURE);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    // Few descriptors: the held connections exhaust them.
    startAgent(standIn, SANITIZED ? 1024 : 128);
    const size_t fds = descriptors(), tasks = threads();

    // A connection that never handshakes is closed by the agent after its 15 s handshake
    // time-out; meanwhile the others are served.
    ChildResult silent, lone, hold;
    std::thread silentPeers([&] { silent = peer("zpeer.py", {"silent"}, 120); });
    std::thread lonePeer([&] { lone = hostile({"lone", "120"}); });
    const ChildResult flood = hostile({"flood", "60"});
    EXPECT_NE(std::string::npos, flood.output.find("flood 60 closed, 0 refused")) << flood.output;
    std::thread holding([&] { hold = hostile({"hold", "80", "5"}); });
    holding.join();
    EXPECT_NE(std::string::npos, hold.output.find("hold closed")) << hold.output;

    EXPECT_TRUE(servesAPeer(standIn, 4711));
    silentPeers.join();
    lonePeer.join();
    EXPECT_NE(std::string::npos, silent.output.find("silent closed")) << silent.output;
    // A data channel without its control channel is closed once its handshake time-out passed.
    EXPECT_NE(std::string::npos, lone.output.find("lone closed")) << lone.output;
    EXPECT_NE(std::string::npos, standardError().find("The data channel of \"127.0.0.1.9700\" got no control channel "
                                                      "within 15 seconds; it is closed."))
        << standardError();
    // The descriptors ran out while the connections were held: refused with a line, the
    // listening socket kept.
    if (!SANITIZED) {
        EXPECT_NE(std::string::npos, standardError().find("Too many open files; accepting again shortly."))
            << standardError();
    }
    EXPECT_EQ(std::string::npos, standardError().find("Retrying to open the main socket listener")) << standardError();
    EXPECT_TRUE(backTo(fds, tasks, 60)) << descriptors() << " descriptors, " << threads() << " threads\n"
                                        << standardError();
    servesAPeer(standIn, 4712);
    stopAgent();
}

TEST_F(ZAgentHostileTest, AThousandAddressSpacesRegisterAndAreAllReaped) {
    CollectorStandIn standIn(CAPTURE);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    startAgent(standIn);
    const size_t fds = descriptors(), tasks = threads();
    const long before = residentKb();

    // The first round is the baseline: what a thousand address spaces cost while registered and
    // what stays after they are gone.
    const auto round = [&](int n) {
        const ChildResult many = hostile({"many", "1000"});
        // The data collector's and every region's registration is answered.
        const size_t at = many.output.find("many answered ");
        ASSERT_NE(std::string::npos, at) << many.output;
        EXPECT_EQ(1001, std::atoi(many.output.c_str() + at + 14)) << many.output << standardError();
        EXPECT_TRUE(testsupport::eventually(
            [&] { return countLogged("The Pellin Agent[127.0.0.1.9300] listener has been removed.") >=
                         static_cast<size_t>(n);
            },
            std::chrono::seconds(120)))
            << standardError();
        EXPECT_TRUE(backTo(fds, tasks, 60)) << descriptors() << " descriptors, " << threads() << " threads";
    };
    round(1);
    const long baseline = residentKb();
    for (int n = 2; n <= 4; ++n) round(n);
    const long after = residentKb();
    // Three more rounds hold no more than half a round's growth more.
    EXPECT_LE(after, baseline + std::max(8192L, (baseline - before) / 2))
        << "before " << before << " kB, after one round " << baseline << " kB, after four " << after << " kB";

    // The control channel closes while a burst of registrations is read: the outbound write
    // fails, the data thread is terminated and ends, closing the data channel.
    const ChildResult hangup = hostile({"hangup", "300"});
    EXPECT_NE(std::string::npos, hangup.output.find("hangup closed")) << hangup.output << standardError();
    EXPECT_TRUE(logged("The channel was terminated; its listener thread ends.", 30)) << standardError();
    EXPECT_TRUE(backTo(fds, tasks, 60)) << descriptors() << " descriptors, " << threads() << " threads\n"
                                        << standardError();
    servesAPeer(standIn, 4711);
    stopAgent();
}

// A clean disconnect of a data collector with a thousand regions: each sub-agent the agent
// registered (the regions, the data collector and its mainframe-side agent) is unregistered once
// at the collector, with no warning of a repeated unregistration.
TEST_F(ZAgentHostileTest, AThousandAddressSpacesAreUnregisteredOnceAtACleanDisconnect) {
    CollectorStandIn standIn(CAPTURE);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    startAgent(standIn);
    const ChildResult many = hostile({"many", "1000"});
    ASSERT_NE(std::string::npos, many.output.find("many closed")) << many.output;
    const auto ids = [](const CollectorStandIn& s, const char* event) {
        std::map<std::string, int> found;
        for (const std::string& line : s.frames("event", event)) ++found[CollectorStandIn::field(line, "subAgentId")];
        return found;
    };
    const auto regions = [](const CollectorStandIn& s) {
        size_t count = 0;
        for (const std::string& line : s.frames("event", "RegisterSubAgent")) {
            count += line.find("[\"mainframe.type\", \"1\"]") != std::string::npos ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(standIn.waitFor(120, [&](const CollectorStandIn& s) {
        return regions(s) >= 1000 && ids(s, "UnregisterSubAgent").size() >= ids(s, "RegisterSubAgent").size();
    })) << standardError();
    EXPECT_EQ(1000u, regions(standIn));
    const std::map<std::string, int> registered = ids(standIn, "RegisterSubAgent");
    const std::map<std::string, int> unregistered = ids(standIn, "UnregisterSubAgent");
    EXPECT_EQ(1002u, registered.size());
    for (const auto& [id, times] : registered) EXPECT_EQ(1, unregistered.count(id) ? unregistered.at(id) : 0) << id;
    EXPECT_EQ(registered.size(), unregistered.size());
    EXPECT_EQ(std::string::npos, standardError().find("Tried a force to remove subagent")) << standardError();
    stopAgent();
}

TEST_F(ZAgentHostileTest, AnAddressSpaceThatNeverSendsAgainIsDropped) {
    CollectorStandIn standIn(CAPTURE);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    startAgent(standIn);
    const size_t fds = descriptors(), tasks = threads();
    // A data collector and a region register, then the channel stays silent: the data thread's
    // read times out (15 s) and it ends with its connection and address spaces.
    const ChildResult stale = hostile({"stale", "120"});
    EXPECT_NE(std::string::npos, stale.output.find("stale closed")) << stale.output << standardError();
    EXPECT_NE(std::string::npos, standardError().find("[127.0.0.1:64]::error while reading data socket for the buffer "
                                                      "length. Error: receiveExact() ... error reading, 70007"))
        << standardError();
    EXPECT_TRUE(logged("The Pellin Agent[127.0.0.1.9200] listener has been removed.", 60)) << standardError();
    EXPECT_TRUE(backTo(fds, tasks, 60)) << descriptors() << " descriptors, " << threads() << " threads\n"
                                        << standardError();
    servesAPeer(standIn, 4711);
    stopAgent();
}

}  // namespace
