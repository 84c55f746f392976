// A PHP request never waits on the web-server master: the tests' engine (the 5.6 non-thread-safe
// driver with its agent build) runs REQUESTS traced requests in one process per iteration while
// the master (qvwsagent, the collector stand-in behind it) runs, and again while it is stopped
// with SIGSTOP. Each request calls a user function that calls the traced strtoupper, so it sends
// its start path, the root and the call's entries and exits and its end path.
//
// "us/request" is the wall time of a driver run divided by its requests (the process's start and
// end included, the same in both figures); "dropped" the traced requests of the figure whose end
// of path never reached the stand-in (counted once the master, resumed, has passed on what it
// still had). The two figures are taken in the same run, the running master first.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "support/ZendDriver/PhpInstallation.h"
#include "support/base/BackgroundChild.h"
#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/HttpGet.h"
#include "technology/webserver/php/PhpSettings.h"
#include "technology/webserver/php/config/PhpConfig.h"

#include "BenchRuntime.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::php::PhpInstallation;
namespace config = technology::php::config;

constexpr int REQUESTS = 2000;
constexpr int32_t SERVER_ID = 4711;
constexpr int COMMAND_INITIAL_SETUP_COMPLETED = 51;
constexpr int COMMAND_PHP_CONFIG = 108;
constexpr int COMMAND_SERVER_ID = 63;
constexpr int32_t MATCH_EXACT = 1;

// PHP capture on, strtoupper traced with its argument and return value.
std::string configurationHex() {
    config::PhpConfig php;
    for (int i = 0; i < technology::php::SETTING_COUNT; ++i) {
        if (std::string(technology::php::SETTINGS[i].name) == "phpCapture") {
            (php.*technology::php::SETTINGS[i].flagMember).set(true);
        }
    }
    config::InternalFunction traced;
    traced.name = "strtoupper";
    traced.value = MATCH_EXACT;
    traced.flag = true;
    traced.ids.add(0);
    util::ArrayList<config::InternalFunction> functions;
    functions.add(traced);
    php.internalFunctions.set(functions);
    agent::communication::ByteBuffer buffer(65536);
    php.writeTo(buffer);
    std::string hex;
    for (uint32_t i = 0; i < buffer.position(); ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", buffer.array()[i]);
        hex += byte;
    }
    return hex;
}

CollectorStandIn::Options standInOptions() {
    CollectorStandIn::Options o;
    o.maxSeconds = 900;
    o.script = "{\"channels\": {\"Controller\": [{\"commands\": [{\"command\": 1, \"value\": 1}, {\"command\": " +
               std::to_string(COMMAND_SERVER_ID) + ", \"value\": " + std::to_string(SERVER_ID) +
               ", \"replyStatus\": false}, {\"command\": " + std::to_string(COMMAND_INITIAL_SETUP_COMPLETED) +
               "}, {\"command\": " + std::to_string(COMMAND_PHP_CONFIG) + ", \"payload\": \"" + configurationHex() +
               "\"}]}]}}";
    return o;
}

// The stand-in, the master and the engine's installation, for the whole program.
class Rig {
public:
    Rig() : standIn(standInOptions()), php(56, false, 0) {
        if (!standIn.ready()) throw std::runtime_error("the stand-in did not start: " + standIn.output());
        const std::string program = php.file("agent/lib64/qvwsagent");
        testsupport::writeWholeFile(program, testsupport::readWholeFile(QV_LAUNCHER_PROGRAM));
        chmod(program.c_str(), 0755);
        testsupport::writeWholeFile(php.file("agent/lib64/libqvwsagent.so"), testsupport::readWholeFile(QV_WS_AGENT_LIBRARY));
        php.writeIni("name=wsmaster\nserver=127.0.0.1:" + std::to_string(standIn.port()) + "\nnobootstrap=true\nport=" +
                     std::to_string(testsupport::freeLoopbackUdpPort()) + "\nstorage=" + php.file("masterstorage") +
                     "\nlogfilepath=" + php.file("log") + "\nloglevel=info\n");
        master = std::make_unique<testsupport::BackgroundChild>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "exec env -u QV_STORAGE -u QV_HOME -u QVD_HOME QV_SERVICE_STATE_DIR='" +
                                         php.file("services") + "' '" + program + "' 2>'" + php.file("master.err") +
                                         "' & pid=$!; echo $pid >'" + php.file("master.pid") + "'; while [ ! -e '" +
                                         php.file("release") + "' ]; do sleep 0.1; done; kill -CONT $pid; kill $pid; "
                                         "wait $pid"},
            php.file("release"), 900);
        if (!testsupport::eventually(
                [&] { return php.logs().find("Successfully started agent") != std::string::npos; },
                std::chrono::seconds(60))) {
            throw std::runtime_error("the master did not start: " + php.logs());
        }
        std::ifstream(php.file("master.pid")) >> masterPid;
        if (masterPid <= 0) throw std::runtime_error("no master process id");
        script = php.script("index.php", "function work\ncall strtoupper abc\nend\ncall work\necho ok\n");
        // The first requests may come before the master published the configuration.
        for (int attempt = 0; attempt < 20 && paths() == 0; ++attempt) {
            run(1);
            standIn.waitFor(3, [&](const CollectorStandIn&) { return paths() > 0; });
        }
        if (paths() == 0) throw std::runtime_error("no traced request reached the stand-in: " + php.logs());
    }
    ~Rig() {
        if (masterPid > 0) kill(masterPid, SIGCONT);
        master.reset();
    }

    // One driver process of that many requests.
    void run(int requests) {
        const testsupport::ChildResult result =
            php.run({"--script", script, "-d", "qvphpagent.useAgentForCmdLine=1", "--requests", std::to_string(requests)});
        if (result.exitStatus != 0) throw std::runtime_error("the driver failed: " + result.output);
    }
    size_t paths() const { return standIn.frames("event", "EndPath").size(); }
    // The paths at the stand-in once no more arrive (at most 60 s).
    size_t settledPaths() const {
        size_t seen = paths();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            standIn.waitFor(2, [&](const CollectorStandIn&) { return paths() != seen; });
            const size_t now = paths();
            if (now == seen) break;
            seen = now;
        }
        return seen;
    }

    CollectorStandIn standIn;
    PhpInstallation php;
    std::unique_ptr<testsupport::BackgroundChild> master;
    pid_t masterPid = 0;
    std::string script;
};

std::unique_ptr<Rig> rig;

void requestLoop(benchmark::State& state, bool stopMaster) {
    if (rig == nullptr) rig = std::make_unique<Rig>();
    const size_t before = rig->settledPaths();
    if (stopMaster && kill(rig->masterPid, SIGSTOP) != 0) {
        state.SkipWithError("the master could not be stopped");
        return;
    }
    double seconds = 0;
    int64_t requests = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        rig->run(REQUESTS);
        const double taken = bench::secondsSince(start);
        state.SetIterationTime(taken);
        seconds += taken;
        requests += REQUESTS;
    }
    if (stopMaster) kill(rig->masterPid, SIGCONT);
    const size_t arrived = rig->settledPaths() - before;
    state.counters["us/request"] = requests > 0 ? seconds * 1e6 / static_cast<double>(requests) : 0;
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["dropped"] =
        static_cast<double>(requests) - static_cast<double>(arrived > static_cast<size_t>(requests) ? requests : arrived);
}

void BM_RequestsWithTheMasterRunning(benchmark::State& state) { requestLoop(state, false); }
void BM_RequestsWithTheMasterStopped(benchmark::State& state) { requestLoop(state, true); }
BENCHMARK(BM_RequestsWithTheMasterRunning)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestsWithTheMasterStopped)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    rig.reset();
    benchmark::Shutdown();
    return 0;
}
