/*
 * Sums the server's scoreboard, which its threads keep updating meanwhile, into totals and worker
 * counts and sends them as one record. The constructor first switches extended status on and finds
 * out whether the server runs prefork, then makes the first report itself. A report checks the
 * switch again, reads the scoreboard, fills a record from the sums and hands it to a protocol
 * borrowed from the pool. Reading depends on a layout row matched by record size, because the
 * worker records are read as raw bytes at that row's offsets; without a match nothing is sent.
 */
#include "technology/webserver/apache/ApacheMetrics.h"

#include <apr_time.h>

#include <cstddef>
#include <cstring>

#include "technology/webserver/report/ReportPool.h"
#include "util/Log.h"

namespace technology::apache {

namespace {

// The server's queries of its multi-processing module.
constexpr int MPM_MAX_DAEMON_USED = 1;
constexpr int MPM_HARD_LIMIT_DAEMONS = 4;
constexpr int MPM_HARD_LIMIT_THREADS = 5;
constexpr int MPM_MAX_THREADS = 6;
constexpr int MPM_MAX_DAEMONS = 12;

#if defined(QV_APACHE_22)
constexpr const char* OWN_BUILD = "qvapacheagent22";
#else
constexpr const char* OWN_BUILD = "qvapacheagent24";
#endif

#if defined(_WIN32)
constexpr const char* OWN_PLATFORM = "windows";
#else
constexpr const char* OWN_PLATFORM = "linux";
#endif

// The numbers are record size, status offset, access count offset, access count size and bytes
// served offset. Each build and platform pair has exactly one row flagged true, so a lookup with
// size 0 has one answer. The offsets go straight into raw reads, so a wrong number yields wrong
// metrics rather than an error.
const WorkerLayout LAYOUTS[] = {
    {"qvapacheagent22", "windows", 224, 24, 28, 4, 32, true},
    {"qvapacheagent22", "windows", 264, 24, 28, 4, 40, false},
    {"qvapacheagent22", "windows", 456, 24, 28, 4, 32, false},
    {"qvapacheagent24", "windows", 216, 16, 32, 4, 40, true},
    {"qvapacheagent24", "windows", 232, 16, 32, 4, 40, false},
    {"qvapacheagent24", "windows", 256, 16, 32, 4, 40, false},
    {"qvapacheagent24", "windows", 272, 16, 32, 4, 40, false},
    {"qvapacheagent24", "windows", 456, 16, 20, 4, 24, false},
    // The server this build is compiled against, as its headers lay the record out.
    {OWN_BUILD, "linux", static_cast<int32_t>(sizeof(worker_score)),
     static_cast<int32_t>(offsetof(worker_score, status)), static_cast<int32_t>(offsetof(worker_score, access_count)),
     static_cast<int32_t>(sizeof(worker_score::access_count)),
     static_cast<int32_t>(offsetof(worker_score, bytes_served)), true},
};

// Sets value to 0 first, so it is defined even when the server function is absent.
bool query(int code, int& value) {
    value = 0;
    return server().ap_mpm_query != nullptr && server().ap_mpm_query(code, &value) == APR_SUCCESS;
}

// Folds a failed query into 0. For the two limits this means the scoreboard loops run zero times.
int queried(int code) {
    int value = 0;
    return query(code, value) ? value : 0;
}

bool isMpmName(const char* name) {
    if (name == nullptr) return false;
    for (const char* part : {"mpm", "prefork.c", "worker.c", "event.c", "mpm_winnt.c"}) {
        if (std::strstr(name, part) != nullptr) return true;
    }
    return false;
}

// Copies through memcpy because the record is only a byte pointer here and the offset need not
// suit the integer's alignment. Any size other than 8 reads four bytes, widened without sign
// extension.
uint64_t readUnsigned(const uint8_t* record, int32_t offset, int32_t size) {
    if (size == 8) {
        uint64_t value = 0;
        std::memcpy(&value, record + offset, sizeof(value));
        return value;
    }
    uint32_t value = 0;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

}  // namespace

const WorkerLayout* workerLayouts(int32_t& count) {
    count = static_cast<int32_t>(sizeof(LAYOUTS) / sizeof(LAYOUTS[0]));
    return LAYOUTS;
}

const char* currentBuild() { return OWN_BUILD; }
const char* currentPlatform() { return OWN_PLATFORM; }

const WorkerLayout* findWorkerLayout(const char* build, const char* platform, int32_t size) {
    for (const WorkerLayout& row : LAYOUTS) {
        if (std::strcmp(row.build, build) != 0 || std::strcmp(row.platform, platform) != 0) continue;
        // Size 0 matches by flag, any other size must match exactly. For "qvapacheagent24" on
        // "windows", 0 gives the 216 row, 232 gives the 232 row, and 240 gives null.
        if (size == 0 ? row.assumedForSingleWorker : row.size == size) return &row;
    }
    return nullptr;
}

// compiledIn becomes true only for a hit in the prelinked array, which ends at a null entry. The
// returned name is the module's own string, not a copy.
const char* findMpmModuleName(bool& compiledIn) {
    compiledIn = false;
    if (module** prelinked = server().ap_prelinked_modules) {
        for (module** entry = prelinked; *entry != nullptr; ++entry) {
            if (isMpmName((*entry)->name)) {
                compiledIn = true;
                return (*entry)->name;
            }
        }
    }
    if (module** top = server().ap_top_module) {
        for (module* entry = *top; entry != nullptr; entry = entry->next) {
            if (isMpmName(entry->name)) return entry->name;
        }
    }
    return nullptr;
}

ApacheMetrics::ApacheMetrics(util::Log* log, ws::ReportPool* reportPool)
    : extendedStatus_(server().ap_extended_status), log_(log), reportPool_(reportPool) {
    if (extendedStatus_ != nullptr && *extendedStatus_ == 0) enableExtendedStatus();
    bool compiledIn = false;
    const char* mpm = findMpmModuleName(compiledIn);
    // Must be set before report runs, since readScoreboard chooses the capacity formula by it.
    prefork_ = mpm != nullptr && std::strstr(mpm, "prefork") != nullptr;
    report();
}

ApacheMetrics::~ApacheMetrics() {}

// Dereferences the switch unchecked, so callers must first make sure that extendedStatus_ is not
// null.
void ApacheMetrics::enableExtendedStatus() {
    *extendedStatus_ = 1;
    util::Log::logAt(log_, util::Log::INFO,
                     "Enabling Apache extended status gathering (as in the 'ExtendedStatus on' config directive)");
}

void ApacheMetrics::report() {
    if (extendedStatus_ != nullptr && *extendedStatus_ == 0) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Gathering Apache extended status got unexpectedly disabled (reenabling), make sure your "
                         "httpd.conf doesn't contain 'ExtendedStatus off'");
        enableExtendedStatus();
    }
    ScoreboardSums sums;
    if (!readScoreboard(sums)) return;
    // Cleared only after a successful reading, so a scoreboard that is not available yet leaves
    // the next attempt as the first run. It is cleared even when there is no pool to send through.
    firstRun_ = false;
    if (reportPool_ == nullptr) return;
    const ws::WebserverMetricsReport record = makeRecord(sums, static_cast<int64_t>(apr_time_now()));
    ws::ReportProtocol* protocol = reportPool_->acquire();
    protocol->sendWebserverMetrics(record);
    reportPool_->release(protocol);
}

ws::WebserverMetricsReport ApacheMetrics::makeRecord(const ScoreboardSums& sums, int64_t now) const {
    ws::WebserverMetricsReport record;
    record.startTime = static_cast<uint64_t>(-1);
    record.sampleTime = static_cast<uint64_t>(-1);
    record.uptime = static_cast<uint64_t>(-1);
    record.id = reportPool_ != nullptr ? reportPool_->getSubAgentId() : 0;
    record.requests = sums.requests;
    record.bytes = sums.bytes;
    record.idleWorkers = sums.idle;
    record.busyWorkers = sums.busy;
    record.maxWorkers = sums.capacity;
    record.startTime = static_cast<uint64_t>(sums.restartTime);
    record.sampleTime = static_cast<uint64_t>(now);
    // Both times are in microseconds: a restart at 1000000 and now at 3500000 give 2500000. If the
    // clock stands at or before the restart time the result is 0, as the unsigned conversion of a
    // negative difference would be huge.
    record.uptime = now > sums.restartTime ? static_cast<uint64_t>(now - sums.restartTime) : 0;
    return record;
}

bool ApacheMetrics::readScoreboard(ScoreboardSums& sums) {
    ServerFunctionTable& table = server();
    scoreboard* image = table.ap_scoreboard_image != nullptr ? *table.ap_scoreboard_image : nullptr;
    if (image == nullptr || image->global == nullptr) {
        util::Log::logAt(log_, util::Log::FINE, "Apache scoreboard not available yet");
        return false;
    }
    // Drops whatever the caller passed in, so sums never accumulate over readings. A failure above
    // leaves the caller's values untouched; an unknown layout below leaves only the restart time
    // set.
    sums = ScoreboardSums();
    sums.restartTime = static_cast<int64_t>(image->global->restart_time);
    const int threadLimit = queried(MPM_HARD_LIMIT_THREADS);
    const int processLimit = queried(MPM_HARD_LIMIT_DAEMONS);

    const auto* first = reinterpret_cast<const uint8_t*>(table.ap_get_scoreboard_worker_from_indexes(0, 0));
    // Thread index 1 is requested only when the limit allows a second worker.
    const auto* second =
        threadLimit > 1 ? reinterpret_cast<const uint8_t*>(table.ap_get_scoreboard_worker_from_indexes(0, 1)) : nullptr;
    // The distance between two neighbouring records is the record size: 232 bytes apart selects a
    // row of size 232. No first record gives -1 and no layout; a missing second one gives 0, which
    // selects the row assumed for a single worker.
    const int64_t size = first == nullptr ? -1 : second == nullptr ? 0 : second - first;
    const WorkerLayout* layout = size >= 0 && size <= INT32_MAX
                                     ? findWorkerLayout(OWN_BUILD, OWN_PLATFORM, static_cast<int32_t>(size))
                                     : nullptr;
    if (layout == nullptr) {
        // Warns once per object, since every later report would meet the same mismatch.
        if (!sizeWarningGiven_) {
            util::Log::logAt(log_, util::Log::WARNING,
                             "Web server metrics: cannot provide metrics for Apache, unexpected sizeofWorkerScore: %d "
                             "(suppressing this message)",
                             static_cast<int>(size < 0 ? 0 : size));
            sizeWarningGiven_ = true;
        }
        return false;
    }

    if (prefork_) {
        sums.capacity = static_cast<uint32_t>(queried(MPM_MAX_DAEMON_USED));
    } else {
        const int processes = queried(MPM_MAX_DAEMONS);
        // A process count of 0 is taken as 1, so 0 processes with 64 threads give 64, and 4 with
        // 25 give 100.
        sums.capacity = static_cast<uint32_t>((processes == 0 ? 1 : processes) * queried(MPM_MAX_THREADS));
    }

    bool missingWarned = false;
    for (int process = 0; process < processLimit; ++process) {
        const process_score* parent = table.ap_get_scoreboard_process(process);
        // Ends the whole walk, whereas a missing worker record below ends only its own process.
        if (parent == nullptr) break;
        // Workers of a process that is going away, or of a slot without a process, count for
        // requests and bytes only.
        const bool counted = parent->pid != 0 && !parent->quiescing;
        for (int thread = 0; thread < threadLimit; ++thread) {
            const auto* record =
                reinterpret_cast<const uint8_t*>(table.ap_get_scoreboard_worker_from_indexes(process, thread));
            if (record == nullptr) {
                if (!missingWarned) {
                    util::Log::logAt(log_, util::Log::WARNING,
                                     "Web server metrics: failed to retrieve worker %d/%d information from Apache",
                                     process, thread);
                    missingWarned = true;
                }
                break;
            }
            // Added before the counted check, so the totals keep the work recorded in slots whose
            // process is gone or going.
            sums.requests += readUnsigned(record, layout->accessCountOffset, layout->accessCountSize);
            sums.bytes += readUnsigned(record, layout->bytesServedOffset, 8);
            const int32_t state = record[layout->statusOffset];
            // Also tested before the counted check, so workers of a quiescing process still reveal
            // a graceful restart.
            if (state == WORKER_GRACEFUL && parent->pid != 0) sums.gracefulSeen = true;
            if (!counted) continue;
            switch (state) {
                case WORKER_DEAD:
                case WORKER_STARTING:
                case WORKER_IDLE_KILL:
                    break;
                case WORKER_READY:
                    ++sums.idle;
                    break;
                // Every state not named above is busy, including WORKER_GRACEFUL.
                default:
                    ++sums.busy;
                    break;
            }
        }
    }

    // Logs changes only: gracefulSeen going from false to true starts a restart, and the first
    // reading without it ends one. firstRun_ is cleared by report, not here, so calling this
    // directly before a successful report repeats the first-run message.
    if (firstRun_) {
        if (sums.gracefulSeen) {
            util::Log::logAt(log_, util::Log::FINE, "Apache gracefully restarting");
            restarting_ = true;
        } else {
            util::Log::logAt(log_, util::Log::FINE, "Apache started");
        }
    } else if (restarting_ && !sums.gracefulSeen) {
        util::Log::logAt(log_, util::Log::FINE, "Apache finished graceful restart");
        restarting_ = false;
    } else if (!restarting_ && sums.gracefulSeen) {
        util::Log::logAt(log_, util::Log::FINE, "Apache initiating graceful restart");
        restarting_ = true;
    }
    return true;
}

}  // namespace technology::apache
