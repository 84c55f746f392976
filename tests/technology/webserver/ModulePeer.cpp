// A web-server module of the tests' own: a sub-agent created in an agent tree <tree> (agent
// directory <tree>/lib, "qvwsagent.ini" in <tree>/conf), as a server module creates it.
//   run <tree> <technology> <mode> <release file> <seconds>
//       creates the core (mode 0: sends the properties itself), prints "slave <id in hex>" and
//       "pid <pid>", then checks for new configurations every 5 ms, printing "config <server id>"
//       for each, until the release file exists (exit 0) or the seconds have passed (exit 1).
//   fork <tree> <technology> <mode> <release file> <seconds> <restart keepalive 0|1>
//       creates the core, forks; each process calls checkForFork, prints
//       "<parent|child> pid=<pid> fork=<result> random=<8 bytes of the core's generator>" and
//       waits for the release file; the parent then waits for the child and exits with its status.
//   metrics <tree> <technology> <release file> <seconds> <trigger period ms>
//       as run (mode 0), printing "config <server id> capture=<0|1>" for each new configuration,
//       with a trigger receiver polling every period: each change of the master's trigger word
//       sends one metrics record (100 more requests and 1000 more bytes each time, as a server's
//       counters grow) and prints "metrics <number sent>".
//   front <tree> <technology> <slave id in hex> <origin port> <port file> <release file> <seconds>
//         [<tag> [<fragment size>]]
//       creates the core under that slave id (mode 0), registers, and serves HTTP on 127.0.0.1
//       as a server module would (FrontEnd.h), forwarding to the origin and injecting the tag
//       when one is given, the body in fragments of the size given (else 7 bytes), until the
//       release file exists (exit 0) or the seconds have passed (exit 1).
#include <apr_general.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "FrontEnd.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/TriggerReceiver.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/foundation/WebserverAgentPaths.h"
#include "technology/webserver/report/ReportPool.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "util/RandomGenerator.h"

namespace {

using technology::ws::SubAgentCore;
using technology::ws::SubAgentParameters;

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Checks for configurations until the release file appears or the seconds have passed.
bool serve(SubAgentCore& core, const std::string& release, int seconds, bool showCapture = false) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (core.checkForConfigurationUpdate(false)) {
            if (showCapture) {
                std::printf("config %d capture=%d\n", core.getConfiguration()->serverId.get(),
                            core.getConfiguration()->wsSensorConfig.captureRequests.get() ? 1 : 0);
            } else {
                std::printf("config %d\n", core.getConfiguration()->serverId.get());
            }
            std::fflush(stdout);
        }
        if (exists(release)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::unique_ptr<SubAgentCore> create(const char* tree, const char* technology, const char* mode) {
    technology::ws::setBootstrapAgentPathText((std::string(tree) + "/lib").c_str());
    SubAgentParameters parameters;
    parameters.moduleName = "modpeer";
    parameters.technology = std::atoi(technology);
    parameters.mode = std::atoi(mode);
    std::unique_ptr<SubAgentCore> core = technology::ws::createSubAgentCore(parameters);
    std::printf("slave %llx\npid %d\n", static_cast<unsigned long long>(core->getSubAgentId()),
                static_cast<int>(getpid()));
    std::fflush(stdout);
    return core;
}

std::string randomText(SubAgentCore& core) {
    uint8_t bytes[8];
    core.getRandomGenerator().nextBytes(bytes, sizeof(bytes));
    std::string text;
    for (uint8_t b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", b);
        text += hex;
    }
    return text;
}

int run(char** argv) {
    std::unique_ptr<SubAgentCore> core = create(argv[2], argv[3], argv[4]);
    if (core->getMode() == SubAgentParameters::MODE_MONITOR_HOOK) core->sendSubAgentProperties();
    return serve(*core, argv[5], std::atoi(argv[6])) ? 0 : 1;
}

// A server's metrics object: its counters grow between triggers.
class ServerMetrics : public technology::ws::config::Triggerable {
public:
    explicit ServerMetrics(SubAgentCore& core) : core_(core) {}
    void trigger() override {
        ++sent_;
        technology::ws::WebserverMetricsReport report;
        report.id = core_.getSubAgentId();
        report.requests = 100 * static_cast<uint64_t>(sent_);
        report.bytes = 1000 * static_cast<uint64_t>(sent_);
        report.idleWorkers = 3;
        report.busyWorkers = 2;
        report.maxWorkers = 150;
        report.startTime = 1700000000000000ULL;
        report.sampleTime = report.startTime + 60000000ULL * static_cast<uint64_t>(sent_);
        report.uptime = report.sampleTime - report.startTime;
        technology::ws::BorrowedReport borrowed(*core_.getReportPool());
        borrowed->sendWebserverMetrics(report);
        std::printf("metrics %d\n", sent_);
        std::fflush(stdout);
    }

private:
    SubAgentCore& core_;
    int sent_ = 0;
};

int metrics(char** argv) {
    std::unique_ptr<SubAgentCore> core = create(argv[2], argv[3], "0");
    core->sendSubAgentProperties();
    ServerMetrics server(*core);
    technology::ws::TriggerReceiverThread receiver(&server, technology::ws::TriggerReceiver::fromCore(*core),
                                                   std::atoi(argv[6]) * 1000LL);
    const bool released = serve(*core, argv[4], std::atoi(argv[5]), true);
    receiver.stop();
    return released ? 0 : 1;
}

int forkAndServe(char** argv) {
    std::unique_ptr<SubAgentCore> core = create(argv[2], argv[3], argv[4]);
    const bool restart = std::atoi(argv[7]) != 0;
    const pid_t child = fork();
    if (child < 0) return 3;
    const int32_t result = core->checkForFork(restart);
    std::printf("%s pid=%d fork=%d random=%s\n", child == 0 ? "child" : "parent", static_cast<int>(getpid()),
                static_cast<int>(result), randomText(*core).c_str());
    std::fflush(stdout);
    const bool released = serve(*core, argv[5], std::atoi(argv[6]));
    if (child == 0) {
        core.reset();
        std::fflush(stdout);
        _exit(released ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 4;
    return released && WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

int front(char** argv) {
    technology::ws::setBootstrapAgentPathText((std::string(argv[2]) + "/lib").c_str());
    SubAgentParameters parameters;
    parameters.moduleName = "modpeer";
    parameters.technology = std::atoi(argv[3]);
    parameters.mode = SubAgentParameters::MODE_MONITOR_HOOK;
    parameters.slaveId = static_cast<int64_t>(std::strtoull(argv[4], nullptr, 16));
    std::unique_ptr<SubAgentCore> core = technology::ws::createSubAgentCore(parameters);
    core->sendSubAgentProperties();
    testsupport::FrontEndSettings settings;
    settings.originPort = static_cast<uint16_t>(std::atoi(argv[5]));
    settings.portFile = argv[6];
    settings.releaseFile = argv[7];
    settings.seconds = std::atoi(argv[8]);
    if (argv[9] != nullptr) settings.tag = argv[9];
    if (argv[9] != nullptr && argv[10] != nullptr) settings.fragmentSize = std::atoll(argv[10]);
    return testsupport::serveFrontEnd(*core, settings) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (apr_initialize() != APR_SUCCESS) return 2;
    int rc = 2;
    if (argc == 7 && std::strcmp(argv[1], "run") == 0) {
        rc = run(argv);
    } else if (argc == 7 && std::strcmp(argv[1], "metrics") == 0) {
        rc = metrics(argv);
    } else if (argc >= 9 && argc <= 11 && std::strcmp(argv[1], "front") == 0) {
        rc = front(argv);
    } else if (argc == 8 && std::strcmp(argv[1], "fork") == 0) {
        rc = forkAndServe(argv);
    } else {
        std::fprintf(stderr,
                     "usage: %s run|fork|metrics|front <tree> <technology> <mode> <release file> <seconds> ...\n",
                     argv[0]);
    }
    std::fflush(stdout);
    apr_terminate();
    return rc;
}
