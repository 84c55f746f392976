// The server's scoreboard as the web-server metrics record: requests and bytes summed over every
// worker record, idle and busy workers counted by their state, the worker capacity, the restart
// time and the uptime, sent to the master through the sub-agent's report pool. The worker record
// differs between server versions and builds; its layout is recognised by the distance between
// two worker records. Reading also forces the server's extended status on (it fills the access
// counts and bytes) and follows graceful restarts in the log.
//
// Threads: report runs on the trigger thread (and once in the constructor) while the server's
// threads update the scoreboard without locks: the sums are a snapshot.
#pragma once

#include <cstdint>

#include "technology/webserver/apache/ServerFunctions.h"
#include "technology/webserver/config/IWebserverConfigurationHost.h"
#include "technology/webserver/report/ReportProtocol.h"

namespace util {
class Log;
}

namespace technology::ws {
class ReportPool;
}

namespace technology::apache {

// Where a worker record of one size keeps its status byte, access count and bytes served.
struct WorkerLayout {
    const char* build;
    // "windows" for the server builds of that platform; "linux" for the installed server's
    // headers this build is compiled against.
    const char* platform;
    int32_t size;
    int32_t statusOffset;
    int32_t accessCountOffset;
    int32_t accessCountSize;  // 4 or 8 bytes, unsigned
    int32_t bytesServedOffset;
    // The size taken when a process has a single worker slot.
    bool assumedForSingleWorker;
};

// Every row, and their number.
const WorkerLayout* workerLayouts(int32_t& count);
// "qvapacheagent22" or "qvapacheagent24".
const char* currentBuild();
const char* currentPlatform();
// The row of build and platform for a record size; size 0 (one worker slot) takes the row
// assumed for a single worker; null when the size is unexpected.
const WorkerLayout* findWorkerLayout(const char* build, const char* platform, int32_t size);

// The server's multi-processing module: the first module of the compiled-in array, else of the
// loaded-module list, whose name holds "mpm", "prefork.c", "worker.c", "event.c" or "mpm_winnt.c";
// null when none does.
const char* findMpmModuleName(bool& compiledIn);

// The server's worker states.
enum WorkerState : int32_t {
    WORKER_DEAD = 0,
    WORKER_STARTING = 1,
    WORKER_READY = 2,
    WORKER_GRACEFUL = 9,
    WORKER_IDLE_KILL = 10,
};

struct ScoreboardSums {
    uint64_t requests = 0;
    uint64_t bytes = 0;
    uint32_t idle = 0;
    uint32_t busy = 0;
    uint32_t capacity = 0;
    int64_t restartTime = 0;
    bool gracefulSeen = false;
};

class ApacheMetrics final : public ws::config::Triggerable {
public:
    // Takes the server's extended-status switch (switching it on), notes whether the server runs
    // the prefork module, and reports once.
    ApacheMetrics(util::Log* log, ws::ReportPool* reportPool);
    ~ApacheMetrics();

    // One reading, sent as record 5; nothing is sent when the scoreboard cannot be read.
    void report();
    // The master's trigger, on the trigger receiver's thread: one report.
    void trigger() override { report(); }

    // The scoreboard's sums; false when there is no scoreboard yet or its layout is unknown.
    bool readScoreboard(ScoreboardSums& sums);
    // Fills a record from sums at time now (microseconds).
    ws::WebserverMetricsReport makeRecord(const ScoreboardSums& sums, int64_t now) const;

    bool isRestarting() const { return restarting_; }

private:
    void enableExtendedStatus();

    int* extendedStatus_;
    util::Log* log_;
    ws::ReportPool* reportPool_;
    bool sizeWarningGiven_ = false;
    bool firstRun_ = true;
    bool restarting_ = false;
    bool prefork_ = false;
};

}  // namespace technology::apache
