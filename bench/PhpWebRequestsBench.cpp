// CPU of a request of the tests' engine whose script makes 20 curl_exec calls to a loopback HTTP
// server (tools/httpecho), with the PHP agent tracing every request beside the same requests with
// the agent, in the same run. The traced side reports to
// the real master (qvwsagent) and the collector stand-in, as an installation does.
//
//   BM_PhpWebRequest/0  the same engine and script without the agent.
//   BM_PhpWebRequest/1  every request traced: 20 call nodes with their tags, insert links and
//                       request attachments, the path's events through the master.
// "cpuUsPerRequest" is the driver process's CPU (user and system) per request: a run of REQUESTS
// requests less a run of one, divided by REQUESTS - 1, so process and module start-up do not
// count. "dropped" is the events the traced paths' ends report as skipped, "pathsMissing" the
// traced requests whose path end never reached the stand-in.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchRuntime.h"
#include "agent/communication/ByteBuffer.h"
#include "support/ZendDriver/PhpInstallation.h"
#include "support/base/BackgroundChild.h"
#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/HttpGet.h"
#include "technology/webserver/php/PhpSettings.h"
#include "technology/webserver/php/config/PhpConfig.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::php::PhpInstallation;
namespace config = technology::php::config;

constexpr int REQUESTS = 101;
constexpr int CALLS = 20;

std::string hexOf(const config::PhpConfig& php) {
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

double childrenCpuMicros() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The stand-in, the master, the loopback server and the installation, made once for both arms.
struct Rig {
    Rig() {
        config::PhpConfig php;
        for (int i = 0; i < technology::php::SETTING_COUNT; ++i) {
            const std::string name = technology::php::SETTINGS[i].name;
            if (name == "phpCapture" || name == "webRequestSensors") {
                (php.*technology::php::SETTINGS[i].flagMember).set(true);
            }
        }
        const std::string commands = "[{\"command\": 1, \"value\": 1}, {\"command\": 63, \"value\": 4711, "
                                     "\"replyStatus\": false}, {\"command\": 51}, {\"command\": 108, \"payload\": \"" +
                                     hexOf(php) + "\"}]";
        standIn = std::make_unique<CollectorStandIn>("{\"channels\": {\"Controller\": [{\"commands\": " + commands +
                                                     "}]}}");
        installation = std::make_unique<PhpInstallation>(56, false, 0);
        PhpInstallation& p = *installation;
        server = std::make_unique<testsupport::BackgroundChild>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "exec python3 '" + std::string(QV_SOURCE_DIR) + "/tools/httpecho/echo_server.py' '" +
                                         p.file("http.port") + "' '" + p.file("http.record") + "' '" +
                                         p.file("http.release") + "'"},
            p.file("http.release"));
        const std::string program = p.file("agent/lib64/qvwsagent");
        testsupport::writeWholeFile(program, testsupport::readWholeFile(QV_LAUNCHER_PROGRAM));
        chmod(program.c_str(), 0755);
        testsupport::writeWholeFile(p.file("agent/lib64/libqvwsagent.so"), testsupport::readWholeFile(QV_WS_AGENT_LIBRARY));
        p.writeIni("name=wsmaster\nserver=127.0.0.1:" + std::to_string(standIn->port()) + "\nnobootstrap=true\nport=" +
                   std::to_string(testsupport::freeLoopbackUdpPort()) + "\nstorage=" + p.file("masterstorage") +
                   "\nlogfilepath=" + p.file("log") + "\nloglevel=info\n");
        master = std::make_unique<testsupport::BackgroundChild>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "exec env -u QV_STORAGE -u QV_HOME -u QVD_HOME QV_SERVICE_STATE_DIR='" +
                                         p.file("services") + "' '" + program + "' 2>'" + p.file("master.err") +
                                         "' & pid=$!; while [ ! -e '" + p.file("release") +
                                         "' ]; do sleep 0.1; done; kill $pid; wait $pid"},
            p.file("release"), 3600);
        if (!standIn->ready()) problem = "the collector stand-in did not start: " + standIn->output();
        if (problem.empty() &&
            !testsupport::eventually([&] { return !testsupport::readWholeFile(p.file("http.port")).empty(); },
                                     std::chrono::seconds(30))) {
            problem = "the loopback server did not start";
        }
        if (problem.empty() &&
            !testsupport::eventually([&] { return p.logs().find("Successfully started agent") != std::string::npos; },
                                     std::chrono::seconds(60))) {
            problem = "the master did not start: " + p.logs();
        }
        const std::string base = "http://127.0.0.1:" + testsupport::readWholeFile(p.file("http.port"));
        std::string text;
        for (int i = 0; i < CALLS; ++i) text += "$h = call curl_init " + base + "/call\ncall curl_exec $h\ncall curl_close $h\n";
        script = p.script("index.php", text);
        // The configuration reaches the sub-agents once a first traced request has run.
        if (problem.empty() && !testsupport::eventually(
                                   [&] {
                                       run(true, 1);
                                       return !standIn->frames("event", "EndPath").empty();
                                   },
                                   std::chrono::seconds(60))) {
            problem = "no traced request reached the stand-in: " + lastOutput;
        }
    }
    ~Rig() {
        master.reset();
        server.reset();
        installation.reset();
        standIn.reset();
    }

    // The driver's CPU for that many requests in one process, with the agent tracing them or
    // without the agent.
    double run(bool traced, int requests) {
        const std::vector<std::string> arguments = {"--script", script, "--requests", std::to_string(requests)};
        // The same command (engine, version, record file) with and without the extension.
        std::vector<std::string> command = installation->command(arguments);
        if (traced) {
            command.push_back("-d");
            command.push_back("qvphpagent.useAgentForCmdLine=1");
        } else {
            for (auto it = command.begin(); it != command.end(); ++it) {
                if (*it == "--extension" && it + 1 != command.end()) {
                    command.erase(it, it + 2);
                    break;
                }
            }
        }
        const double before = childrenCpuMicros();
        const testsupport::ChildResult result = testsupport::runChild(command, {});
        ok = ok && result.exitStatus == 0 && result.output.find("curl_exec returned \"ok /call\"") != std::string::npos;
        lastOutput = result.output;
        return childrenCpuMicros() - before;
    }

    // The skipped events of every path end at the stand-in, and how many path ends there are.
    void pathEnds(double& skipped, size_t& ends) const {
        skipped = 0;
        const std::vector<std::string> lines = standIn->frames("event", "EndPath");
        ends = lines.size();
        for (const std::string& line : lines) skipped += std::stod(CollectorStandIn::field(line, "skippedEvents"));
    }

    std::unique_ptr<CollectorStandIn> standIn;
    std::unique_ptr<PhpInstallation> installation;
    std::unique_ptr<testsupport::BackgroundChild> server;
    std::unique_ptr<testsupport::BackgroundChild> master;
    std::string script;
    std::string problem;
    std::string lastOutput;
    bool ok = true;
};

Rig& rig() {
    static Rig shared;
    return shared;
}

void BM_PhpWebRequest(benchmark::State& state) {
    const bool traced = state.range(0) != 0;
    Rig& r = rig();
    if (!r.problem.empty()) {
        state.SkipWithError(r.problem.substr(0, 2000).c_str());
        return;
    }
    double skippedBefore = 0;
    size_t endsBefore = 0;
    r.pathEnds(skippedBefore, endsBefore);
    double perRequest = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        const double one = r.run(traced, 1);
        const double many = r.run(traced, REQUESTS);
        perRequest += (many - one) / (REQUESTS - 1);
        ++rounds;
    }
    if (!r.ok) state.SkipWithError("a driver run failed");
    double skipped = 0;
    size_t ends = 0;
    const size_t expected = traced ? static_cast<size_t>(rounds) * (REQUESTS + 1) : 0;
    testsupport::eventually(
        [&] {
            r.pathEnds(skipped, ends);
            return ends - endsBefore >= expected;
        },
        std::chrono::seconds(traced ? 30 : 1));
    state.counters["cpuUsPerRequest"] = benchmark::Counter(perRequest / static_cast<double>(rounds));
    state.counters["dropped"] = benchmark::Counter(skipped - skippedBefore);
    state.counters["pathsMissing"] =
        benchmark::Counter(static_cast<double>(expected > ends - endsBefore ? expected - (ends - endsBefore) : 0));
}

BENCHMARK(BM_PhpWebRequest)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
