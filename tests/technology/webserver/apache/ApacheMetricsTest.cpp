// The scoreboard metrics over a scoreboard of the test's own, laid out as the installed server's
// headers have it (or with another record size): the layout table, the sums and state counts, the
// record that goes to the report pool, the unexpected layout's single warning, the extended status
// switched on again, and graceful restarts followed across readings.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "../RequestFixture.h"
#include "support/base/LogCapture.h"
#include "technology/webserver/apache/ApacheMetrics.h"
#include "technology/webserver/apache/ServerFunctions.h"

namespace {

using technology::apache::ApacheMetrics;
using technology::apache::findWorkerLayout;
using technology::apache::WorkerLayout;

// The played server: limits, processes and worker records at a stride.
struct PlayedServer {
    // With 2 processes of 3 threads each there are six worker records; tests change these before
    // lay(), which sizes the storage from them.
    int processLimit = 2;
    int threadLimit = 3;
    int maxDaemons = 2;
    int threadsPerChild = 3;
    int daemonsUsed = 2;
    // Bytes from one worker record to the next. A value other than sizeof(worker_score) plays a
    // server built with another record size, which the code under test can notice only from the
    // addresses playedWorker hands out.
    size_t stride = sizeof(worker_score);
    std::vector<process_score> processes;
    std::vector<uint8_t> workers;
    global_score global{};
    scoreboard image{};
    scoreboard* imageVariable = nullptr;
    int extendedStatus = 0;
    module* mpm = nullptr;

    // Call it after changing limits or stride and before setWorker(): it zeroes every process and
    // worker record and may move the buffers, so earlier record pointers go stale. The global
    // record keeps its values. Since imageVariable then points into this object, the object must
    // stay where it is.
    void lay() {
        processes.assign(static_cast<size_t>(processLimit), process_score{});
        workers.assign(static_cast<size_t>(processLimit * threadLimit) * stride, 0);
        // A non-zero pid marks the slot as holding a live process; a test clears it to play an
        // empty slot.
        for (int p = 0; p < processLimit; ++p) processes[static_cast<size_t>(p)].pid = 1000 + p;
        image.global = &global;
        imageVariable = &image;
    }
    // Records lie process by process. With threadLimit 3, process 1 and thread 2 give record 1 * 3
    // + 2 = 5, at byte 5 * stride. Indexes are not checked here; playedWorker does that.
    uint8_t* worker(int process, int thread) {
        return workers.data() + static_cast<size_t>(process * threadLimit + thread) * stride;
    }
    // Writes at the installed header's offsets whatever the stride is, so the stride must be at
    // least sizeof(worker_score). memcpy is used because the target is a plain byte buffer, where
    // a field need not be aligned for its type.
    void setWorker(int process, int thread, int status, unsigned long accesses, apr_off_t bytes) {
        uint8_t* record = worker(process, thread);
        record[offsetof(worker_score, status)] = static_cast<uint8_t>(status);
        std::memcpy(record + offsetof(worker_score, access_count), &accesses, sizeof(accesses));
        std::memcpy(record + offsetof(worker_score, bytes_served), &bytes, sizeof(bytes));
    }
};

// The server functions are plain function pointers without a context argument, so they reach the
// current test's server through this pointer. It is set only while a fixture exists.
PlayedServer* played = nullptr;

// Answers from the fields at the time of the call, so a test can change a limit between readings.
// For an unknown code the result is left untouched and only the return value tells.
apr_status_t playedQuery(int code, int* result) {
    switch (code) {
        case 1:
            *result = played->daemonsUsed;
            return APR_SUCCESS;
        case 4:
            *result = played->processLimit;
            return APR_SUCCESS;
        case 5:
            *result = played->threadLimit;
            return APR_SUCCESS;
        case 6:
            *result = played->threadsPerChild;
            return APR_SUCCESS;
        case 12:
            *result = played->maxDaemons;
            return APR_SUCCESS;
        default:
            return APR_ENOTIMPL;
    }
}

process_score* playedProcess(int index) {
    return index >= 0 && index < played->processLimit ? &played->processes[static_cast<size_t>(index)] : nullptr;
}

// Bounds are checked against the limits, not against what the server uses. With a threadLimit of
// 1, thread 1 yields null, so there is no second thread record in the process whose distance could
// be measured.
worker_score* playedWorker(int process, int thread) {
    if (process < 0 || process >= played->processLimit || thread < 0 || thread >= played->threadLimit) return nullptr;
    return reinterpret_cast<worker_score*>(played->worker(process, thread));
}

// The terminating null comes first, so the list of built-in modules is empty and the MPM has to be
// found through topModule.
module* noModules[] = {nullptr};
module* topModule = nullptr;

class ApacheMetricsTest : public ::testing::Test {
protected:
    // The table receives the addresses of this fixture's variables, so later changes by a test are
    // seen without registering again. lay() is left to the test: until it runs, the scoreboard
    // pointer is null.
    ApacheMetricsTest() {
        played = &server_;
        technology::apache::ServerFunctionTable& table = technology::apache::serverFunctions();
        table.ap_mpm_query = &playedQuery;
        table.ap_get_scoreboard_process = &playedProcess;
        table.ap_get_scoreboard_worker_from_indexes = &playedWorker;
        table.ap_scoreboard_image = &server_.imageVariable;
        table.ap_extended_status = &server_.extendedStatus;
        table.ap_prelinked_modules = noModules;
        table.ap_top_module = &topModule;
        mpm_.name = "event.c";
        topModule = &mpm_;
        core_.log = logs_.get();
    }
    ~ApacheMetricsTest() override {
        // The globals are cleared before the members they point to are destroyed.
        topModule = nullptr;
        played = nullptr;
    }

    // Constructing the object already takes a first reading and sends its record, so the played
    // server must be fully set up before this call. A later report() adds a second reading.
    std::unique_ptr<ApacheMetrics> make() {
        return std::make_unique<ApacheMetrics>(logs_.get(), core_.getReportPool());
    }
    // The fields of the last record 5 sent, from the requests on.
    std::string lastRecordFields() {
        // Searches from the newest record back, so after several readings the latest one is
        // checked.
        for (auto it = core_.records().rbegin(); it != core_.records().rend(); ++it) {
            const size_t at = it->find("sendWebserverMetrics ");
            if (at == std::string::npos) continue;
            std::string line = it->substr(at, it->find('\n', at) - at);
            // The search starts just behind the name and finds the space after the first argument,
            // which is dropped as well: "sendWebserverMetrics A 331 33001" becomes "331 33001".
            return line.substr(line.find(' ', std::strlen("sendWebserverMetrics ")) + 1);
        }
        // An empty result matches none of the expected prefixes, so a missing record fails the
        // test.
        return std::string();
    }
    size_t metricsRecords() {
        size_t count = 0;
        for (const std::string& record : core_.records())
            count += record.find("sendWebserverMetrics ") != std::string::npos;
        return count;
    }

    // Members are destroyed in reverse order, so core_ goes before the log capture its log pointer
    // refers to.
    PlayedServer server_;
    module mpm_{};
    testsupport::LogCapture logs_;
    testsupport::MemoryCore core_;
};

TEST(WorkerLayouts, TheTableHoldsTheBuildsRowsAndTheInstalledServersRecord) {
    // The access count takes 4 bytes in the Windows rows because unsigned long is 32 bits wide
    // there; the Linux row takes the width from the installed header.
    struct Row {
        const char* build;
        const char* platform;
        int32_t size;
        int32_t status, access, accessSize, bytes;
    } rows[] = {
        {"qvapacheagent22", "windows", 224, 24, 28, 4, 32},
        {"qvapacheagent22", "windows", 264, 24, 28, 4, 40},
        {"qvapacheagent22", "windows", 456, 24, 28, 4, 32},
        {"qvapacheagent24", "windows", 216, 16, 32, 4, 40},
        {"qvapacheagent24", "windows", 232, 16, 32, 4, 40},
        {"qvapacheagent24", "windows", 256, 16, 32, 4, 40},
        {"qvapacheagent24", "windows", 272, 16, 32, 4, 40},
        {"qvapacheagent24", "windows", 456, 16, 20, 4, 24},
        // The installed httpd 2.4's worker record.
        {"qvapacheagent24", "linux", static_cast<int32_t>(sizeof(worker_score)),
         static_cast<int32_t>(offsetof(worker_score, status)),
         static_cast<int32_t>(offsetof(worker_score, access_count)),
         static_cast<int32_t>(sizeof(worker_score::access_count)),
         static_cast<int32_t>(offsetof(worker_score, bytes_served))},
    };
    // The size has to select the row, not just the build: for the same module, size 456 has its
    // access count at 20 where the other sizes have it at 32.
    for (const Row& row : rows) {
        const WorkerLayout* found = findWorkerLayout(row.build, row.platform, row.size);
        ASSERT_NE(nullptr, found) << row.build << " " << row.size;
        EXPECT_EQ(row.status, found->statusOffset) << row.size;
        EXPECT_EQ(row.access, found->accessCountOffset) << row.size;
        EXPECT_EQ(row.accessSize, found->accessCountSize) << row.size;
        EXPECT_EQ(row.bytes, found->bytesServedOffset) << row.size;
    }
    // A single worker slot takes the row's first size.
    EXPECT_EQ(224, findWorkerLayout("qvapacheagent22", "windows", 0)->size);
    EXPECT_EQ(216, findWorkerLayout("qvapacheagent24", "windows", 0)->size);
    EXPECT_EQ(static_cast<int32_t>(sizeof(worker_score)), findWorkerLayout("qvapacheagent24", "linux", 0)->size);
    for (int32_t unexpected : {300, 264 + 1, 0x7fffffff}) {
        EXPECT_EQ(nullptr, findWorkerLayout("qvapacheagent24", "windows", unexpected)) << unexpected;
    }
    // Both sizes exist in the table, but for another module build or another platform, so a match
    // on size alone would be wrong.
    EXPECT_EQ(nullptr, findWorkerLayout("qvapacheagent24", "windows", 224));
    EXPECT_EQ(nullptr, findWorkerLayout("qvapacheagent24", "linux", 216));
}

// All six records enter the sums: 10 + 20 + 1 + 100 + 200 + 0 = 331 requests and 1000 + 2000 + 1 +
// 10000 + 20000 + 0 = 33001 bytes. Only process 0 enters the state counts, giving one idle and one
// busy; its starting worker is neither. Capacity is 2 * 3 = 6.
TEST_F(ApacheMetricsTest, SumsEveryWorkerAndCountsTheStatesOfLiveProcesses) {
    server_.lay();
    // Process 0: ready, busy (writing), starting. Process 1 quiescing: ready and busy are summed only.
    server_.setWorker(0, 0, 2, 10, 1000);
    server_.setWorker(0, 1, 4, 20, 2000);
    server_.setWorker(0, 2, 1, 1, 1);
    server_.setWorker(1, 0, 2, 100, 10000);
    server_.setWorker(1, 1, 3, 200, 20000);
    server_.setWorker(1, 2, 10, 0, 0);
    server_.processes[1].quiescing = 1;
    server_.global.restart_time = 5000000;
    std::unique_ptr<ApacheMetrics> metrics = make();
    // requests bytes idle busy capacity restart time
    const std::string fields = lastRecordFields();
    EXPECT_EQ(0u, fields.rfind("331 33001 1 1 6 5000000 ", 0)) << fields;
    EXPECT_NE(std::string::npos, fields.find(" 0 0 0 0 0 0")) << fields;
    EXPECT_TRUE(
        logs_.contains("Enabling Apache extended status gathering (as in the 'ExtendedStatus on' config "
                       "directive)"));
    EXPECT_EQ(1, server_.extendedStatus);
    EXPECT_TRUE(logs_.contains("Apache started"));

    // A slot without a process is summed too, and not counted.
    server_.processes[1].quiescing = 0;
    // The roles swap: process 1 now supplies the idle worker (status 2) and the busy one (status
    // 3), while status 10 counts as neither. Counting both processes would give 2 and 2.
    server_.processes[0].pid = 0;
    metrics->report();
    EXPECT_EQ(0u, lastRecordFields().rfind("331 33001 1 1 6 ", 0)) << lastRecordFields();
}

// Capacity is processes times threads, 2 * 3 = 6. A process maximum of 0 is taken as one process,
// giving 3, and under prefork the threads are not multiplied in, giving 2.
TEST_F(ApacheMetricsTest, CapacityAndTimesFollowTheServer) {
    struct Case {
        const char* name;
        const char* mpm;
        int maxDaemons;
        int64_t restartTime;  // microseconds; -1: one hour after now
        const char* capacity;
    } cases[] = {
        {"threaded", "event.c", 2, 0, "6"},
        {"threaded without a process maximum", "worker.c", 0, 0, "3"},
        {"prefork counts the processes used", "prefork.c", 2, 0, "2"},
        {"restart after now", "event.c", 2, -1, "6"},
    };
    for (const Case& c : cases) {
        server_.lay();
        mpm_.name = c.mpm;
        server_.maxDaemons = c.maxDaemons;
        // The same instant goes into makeRecord(), so sample time and uptime can be compared
        // exactly.
        const int64_t now = static_cast<int64_t>(apr_time_now());
        server_.global.restart_time = c.restartTime >= 0 ? c.restartTime : now + 3600000000LL;
        std::unique_ptr<ApacheMetrics> metrics = make();
        technology::apache::ScoreboardSums sums;
        ASSERT_TRUE(metrics->readScoreboard(sums)) << c.name;
        EXPECT_EQ(std::to_string(sums.capacity), c.capacity) << c.name;
        const technology::ws::WebserverMetricsReport record = metrics->makeRecord(sums, now);
        EXPECT_EQ(testsupport::MemoryReportPool::SLAVE_ID, record.id) << c.name;
        EXPECT_EQ(static_cast<uint64_t>(now), record.sampleTime) << c.name;
        // A restart time ahead of the clock must give an uptime of 0; the plain difference of
        // minus one hour would wrap to a huge unsigned value.
        EXPECT_EQ(c.restartTime >= 0 ? static_cast<uint64_t>(now - c.restartTime) : 0u, record.uptime) << c.name;
    }
}

// The constructor and both reports make three readings of the 300-byte records, yet the warning
// may appear only once and no record may be sent.
TEST_F(ApacheMetricsTest, AnUnexpectedRecordSizeWarnsOnceAndSendsNothing) {
    server_.stride = 300;
    server_.lay();
    std::unique_ptr<ApacheMetrics> metrics = make();
    metrics->report();
    metrics->report();
    EXPECT_EQ(1, logs_.countLines("Web server metrics: cannot provide metrics for Apache, unexpected "
                                  "sizeofWorkerScore: 300 (suppressing this message)"));
    EXPECT_EQ(0u, metricsRecords());

    // Without a scoreboard nothing is read either.
    server_.stride = sizeof(worker_score);
    server_.lay();
    // Must follow lay(), which sets this pointer.
    server_.imageVariable = nullptr;
    std::unique_ptr<ApacheMetrics> early = make();
    EXPECT_TRUE(logs_.contains("Apache scoreboard not available yet"));
    EXPECT_EQ(0u, metricsRecords());
}

// Each of the two processes has one thread, so the record size can't be measured between threads.
// The sums 7 + 8 = 15 and 70 + 80 = 150 come out right only if the assumed layout fits the
// installed record.
TEST_F(ApacheMetricsTest, ASingleWorkerSlotIsReadWithTheAssumedLayout) {
    server_.threadLimit = 1;
    server_.threadsPerChild = 1;
    server_.lay();
    server_.setWorker(0, 0, 2, 7, 70);
    server_.setWorker(1, 0, 5, 8, 80);
    std::unique_ptr<ApacheMetrics> metrics = make();
    EXPECT_EQ(0u, lastRecordFields().rfind("15 150 1 1 2 ", 0)) << lastRecordFields();
}

TEST_F(ApacheMetricsTest, ExtendedStatusSwitchedOffIsSwitchedOnAgainWithAWarning) {
    server_.lay();
    // Already on before the first reading, so the constructor has nothing to enable or to log.
    server_.extendedStatus = 1;
    std::unique_ptr<ApacheMetrics> metrics = make();
    EXPECT_FALSE(logs_.contains("Enabling Apache extended status"));
    server_.extendedStatus = 0;
    metrics->report();
    EXPECT_EQ(1, server_.extendedStatus);
    EXPECT_TRUE(
        logs_.contains("Gathering Apache extended status got unexpectedly disabled (reenabling), make sure "
                       "your httpd.conf doesn't contain 'ExtendedStatus off'"));
    EXPECT_TRUE(logs_.contains("Enabling Apache extended status gathering"));
    // One record from the constructor and one from report(): finding the status switched off
    // doesn't hold back the reading.
    EXPECT_EQ(2u, metricsRecords());
}

// The restart state is carried from one reading to the next. A graceful worker found at the first
// reading is logged as a restart under way, while one that appears later is logged as a restart
// being initiated.
TEST_F(ApacheMetricsTest, GracefulRestartsAreFollowedAcrossReadings) {
    server_.lay();
    server_.setWorker(0, 0, 9, 1, 1);
    // A graceful worker in a quiescing process counts for the restart, not as busy.
    server_.processes[0].quiescing = 1;
    std::unique_ptr<ApacheMetrics> metrics = make();
    EXPECT_TRUE(logs_.contains("Apache gracefully restarting"));
    EXPECT_FALSE(logs_.contains("Apache started"));
    EXPECT_TRUE(metrics->isRestarting());
    EXPECT_EQ(0u, lastRecordFields().rfind("1 1 0 0 ", 0)) << lastRecordFields();

    // No graceful worker is left, which ends the restart. The counts stay at 1 so that the sums
    // don't change.
    server_.setWorker(0, 0, 0, 1, 1);
    metrics->report();
    EXPECT_TRUE(logs_.contains("Apache finished graceful restart"));
    EXPECT_FALSE(metrics->isRestarting());

    server_.processes[0].quiescing = 0;
    // In a process that isn't quiescing the graceful worker does count as busy, so the fourth
    // field is now 1.
    server_.setWorker(0, 1, 9, 0, 0);
    metrics->report();
    EXPECT_TRUE(logs_.contains("Apache initiating graceful restart"));
    EXPECT_EQ(0u, lastRecordFields().rfind("1 1 0 1 ", 0)) << lastRecordFields();
    // The same state read again is no new restart, so the message must not be repeated.
    metrics->report();
    EXPECT_EQ(1, logs_.countLines("Apache initiating graceful restart"));
}

}  // namespace
