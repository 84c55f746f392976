// The master's table of its sub-agents: slave id (the 64-bit id a sub-agent writes into every
// report) to the 32-bit sub-agent id the master registered it under at the collector, when it
// was last heard from, and the web-server metrics it reported since the last pass of the metrics
// processor.
//
// Threads: every operation holds the registry's spinning lock "SubAgentRegistry" for its whole
// run, visitor calls included; a visitor must not call back into the registry. expire takes the
// expired states out under the lock and calls the callback and the configuration (whose
// publishing takes the configuration host's mutex and may wait for the segment) after releasing
// it; the registry lock is never taken while the configuration host's mutex is held.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "util/AprPool.h"
#include "util/HashFunctions.h"
#include "util/HashMap.h"

namespace util {
class Log;
class NonReentrantAtomicLock;
}  // namespace util

namespace agent::communication {
class EventSender;
}

namespace agent::wsmaster {

// The technology code: the upper 32 bits of a slave id, as the sub-agent writes it.
inline int32_t technologyCode(uint64_t slaveId) { return static_cast<int32_t>(static_cast<uint32_t>(slaveId >> 32)); }

// The values of a web-server metrics record; -1 marks "no value".
struct WebserverMetricsValues {
    int64_t requests = 0;
    int64_t traffic = 0;
    int32_t idleWorkers = -1;
    int32_t busyWorkers = -1;
    int32_t maximumWorkers = -1;
    int64_t restartTime = -1;
    int64_t currentTime = -1;
    int64_t uptime = -1;
    // Nginx only: active connections, accepted, handled, reading, writing, waiting.
    int32_t activeConnections = 0;
    int32_t accepted = 0;
    int32_t handled = 0;
    int32_t reading = 0;
    int32_t writing = 0;
    int32_t waiting = 0;
};

// One web-server metrics record of a sub-agent, as the report reader hands it on.
struct WebserverMetricsRecord : WebserverMetricsValues {
    uint64_t slaveId = 0;
};

// What a sub-agent reported since the last pass, and what the pass before left.
struct SubAgentMetrics : WebserverMetricsValues {
    int32_t furtherValues[2] = {-1, -1};
    bool firstPass = true;
    int64_t previousRequests = 0;
    int64_t previousTraffic = 0;
    int32_t previousAccepted = 0;
    int32_t previousHandled = 0;
    bool arrived = false;

    // Merges record by the technology in its slave id: Apache keeps the larger counters, Nginx
    // the larger request, accepted and handled counts and adds traffic, every other technology
    // adds (a worker count without value counting as 0).
    void merge(const WebserverMetricsRecord& record);
};

// Counts one report the queue had to drop.
class SkippedEventReporter {
public:
    virtual ~SkippedEventReporter() = default;
    virtual void report() = 0;
    // count reports lost at once (the socket's own drops).
    virtual void reportCount(uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) report();
    }
    // A request's entry that is lost: one skipped path.
    virtual void reportSkippedPath() { report(); }
    // The skipped paths counted up to the last one reported, as the pings carry them
    // (EventSender::getCountedDropMark); 0 when no ping is to carry them.
    virtual uint64_t skippedPathMark() const { return 0; }
};

// Counts each dropped report as one discarded event (type 1) at the event sender; nothing while
// no sender is set. The sender is set once, before the queue reports.
class SkippedEventReporterImpl : public SkippedEventReporter {
public:
    void report() override;
    // Counted as a skipped path start.
    void reportSkippedPath() override;
    uint64_t skippedPathMark() const override;
    void setEventSender(communication::EventSender* sender) { sender_ = sender; }

private:
    communication::EventSender* sender_ = nullptr;  // not owned
};

class SubAgentRegistry {
public:
    struct SubAgentState {
        uint64_t slaveId;
        int32_t subAgentId;
        int32_t lastSeen;  // seconds
        SubAgentMetrics metrics;
        bool sendAtOnce;
        int32_t interval;  // seconds; -1 when none was announced
        // Per process of the sub-agent (the processes of a server share its slave id): the
        // counts of records it could not send, as far as they were taken.
        struct LossesTaken {
            uint64_t skippedPaths = 0;
            uint64_t discarded = 0;
        };
    };

    class SubAgentVisitor {
    public:
        virtual ~SubAgentVisitor() = default;
        // interval: the sub-agent's own, or -1 when the visitor is to use its own. metrics may be
        // changed.
        virtual void visit(uint64_t slaveId, int32_t subAgentId, SubAgentMetrics& metrics, int32_t interval) = 0;
    };

    class Callback {
    public:
        virtual ~Callback() = default;
        // Tells the collector; the answer does not stop the removal.
        virtual bool unregisterSubAgent(int32_t subAgentId) = 0;
        // Datagrams waiting in the report queue.
        virtual uint32_t getQueueSize() = 0;
        // Removes the configuration's entry of the sub-agent id and publishes.
        virtual void removeFromConfiguration(int32_t subAgentId) = 0;
    };

    // Microseconds on the wall clock; tests give their own.
    using Clock = std::function<int64_t()>;

    // A sub-agent silent for longer than this many seconds is dropped by expire.
    static constexpr int32_t EXPIRY_SECONDS = 15;

    // log is not owned (may be null); clock null: apr_time_now. Throws AprException or
    // std::bad_alloc.
    explicit SubAgentRegistry(util::Log* log, Clock clock = nullptr);
    ~SubAgentRegistry();
    SubAgentRegistry(const SubAgentRegistry&) = delete;
    SubAgentRegistry& operator=(const SubAgentRegistry&) = delete;

    // The sub-agent id of slaveId with its last-seen time set to now; -1 when not held, and at
    // once for a slave id of all bits set.
    int32_t lookup(uint64_t slaveId);
    // A new state (last seen now, fresh metrics); a slave id already held keeps its state.
    void add(int32_t subAgentId, uint64_t slaveId, bool sendAtOnce, int32_t interval);
    // Merges record into the state of its slave id; for a send-at-once sub-agent then
    // visitor.visit with the sub-agent's interval. An unknown slave id is dropped (info line).
    void updateMetrics(int32_t subAgentId, const WebserverMetricsRecord& record, SubAgentVisitor& visitor);
    // Every state's last-seen time set to now.
    void refreshAll();
    // visitor.visit(..., -1) for every state that is not send-at-once.
    void visitAll(SubAgentVisitor& visitor);
    // Drops every state not seen for more than EXPIRY_SECONDS: the state goes, then, without the
    // registry lock, the collector is told through callback and the configuration's entry of its
    // sub-agent id is removed and published through callback. The number dropped.
    int32_t expire(Callback& callback);

    // Counts of records a sub-agent process could not send, from its registration record: the
    // counts since the process started and the parts a master acknowledged (told the collector
    // of). The increase over what was taken from that process before (or, for a process not seen
    // before, over what was acknowledged), which becomes the new taken. A process is its pid and
    // the token it drew at start. False for a slave id not held. At most MAX_LOSS_PROCESSES
    // processes are followed per slave id. What was taken outlives the slave id's state: a
    // sub-agent that expired and registers again is taken by increase (for at most
    // MAX_LOSS_SLAVES slave ids, those no longer held going first).
    struct ProcessLosses {
        int32_t pid = 0;
        uint32_t token = 0;
        uint64_t skippedPaths = 0;
        uint64_t discarded = 0;
        uint64_t skippedPathsAcknowledged = 0;
        uint64_t discardedAcknowledged = 0;
    };
    static constexpr size_t MAX_LOSS_PROCESSES = 1024;
    static constexpr size_t MAX_LOSS_SLAVES = 4096;
    bool takeLosses(uint64_t slaveId, const ProcessLosses& losses, uint64_t& newSkippedPaths, uint64_t& newDiscarded);

    uint32_t size() const;
    // A copy of the state of slaveId; false when not held. Does not refresh last seen.
    bool getState(uint64_t slaveId, SubAgentState& state) const;

private:
    using States = util::HashMap<uint64_t, SubAgentState*, util::longHashFunc>;

    int32_t nowSeconds() const;

    util::AprPool pool_;
    util::Log* log_;  // not owned
    Clock clock_;
    util::NonReentrantAtomicLock* lock_ = nullptr;
    States* states_ = nullptr;
    // Slave id to (pid << 32 | token) to what was taken.
    std::unordered_map<uint64_t, std::unordered_map<uint64_t, SubAgentState::LossesTaken>> lossesTaken_;
};

}  // namespace agent::wsmaster
