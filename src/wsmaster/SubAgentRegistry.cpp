/*
 * Keeps one heap-allocated state per slave id in a hash map that stores raw pointers, so this
 * class deletes the states itself. A sub-agent enters through add, stays alive through lookup or
 * refreshAll, collects values through updateMetrics and leaves through expire. Metrics reach a
 * visitor either directly from updateMetrics or later from visitAll, depending on the state's
 * sendAtOnce flag. The loss counts used by takeLosses live in a second map, which expire leaves
 * alone. One non-reentrant lock guards both maps.
 */
#include "wsmaster/SubAgentRegistry.h"

#include <apr_time.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "agent/communication/EventSender.h"
#include "agent/communication/event/EventTypes.h"
#include "technology/webserver/foundation/WebserverKinds.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/NonReentrantAtomicLock.h"

namespace agent::wsmaster {

namespace {

// A held -1 means no value yet and must not enter the sum: -1 and a received 3 give 3, not 2.
int32_t plus(int32_t held, int32_t received) { return (held == -1 ? 0 : held) + received; }

}  // namespace

// The technology is read from the upper half of the slave id. Where records carry server totals,
// the larger counter wins, so a late record with 90 requests after one with 100 leaves 100, while
// worker counts are momentary and the last record replaces them. Otherwise each record carries a
// share and is added: 10 and then 5 give 15.
void SubAgentMetrics::merge(const WebserverMetricsRecord& record) {
    const technology::ws::WebserverKind& kind = technology::ws::webserverKind(technologyCode(record.slaveId));
    if (kind.reportsServerTotals()) {
        requests = std::max(requests, record.requests);
        traffic = kind.trafficIsTotal() ? std::max(traffic, record.traffic) : traffic + record.traffic;
        idleWorkers = record.idleWorkers;
        busyWorkers = record.busyWorkers;
        maximumWorkers = record.maximumWorkers;
        if (kind.reportsConnections()) {
            activeConnections = record.activeConnections;
            reading = record.reading;
            writing = record.writing;
            waiting = record.waiting;
            accepted = std::max(accepted, record.accepted);
            handled = std::max(handled, record.handled);
        }
    } else {
        requests += record.requests;
        traffic += record.traffic;
        idleWorkers = plus(idleWorkers, record.idleWorkers);
        busyWorkers = plus(busyWorkers, record.busyWorkers);
        maximumWorkers = plus(maximumWorkers, record.maximumWorkers);
    }
    // Times are not summed in either case; the last record merged sets them.
    restartTime = record.restartTime;
    currentTime = record.currentTime;
    uptime = record.uptime;
    arrived = true;
}

void SkippedEventReporterImpl::report() {
    if (sender_ != nullptr) sender_->countDiscardedEvent(1);
}

void SkippedEventReporterImpl::reportSkippedPath() {
    // Overrides the base class, which would count the lost path as a plain discarded report.
    if (sender_ != nullptr) sender_->countDiscardedEvent(communication::event::EVENT_START_ROOT_PATH);
}

uint64_t SkippedEventReporterImpl::skippedPathMark() const {
    return sender_ != nullptr ? sender_->getCountedDropMark().skippedChainlet : 0;
}

SubAgentRegistry::SubAgentRegistry(util::Log* log, Clock clock)
    : pool_(static_cast<apr_pool_t*>(nullptr), "SubAgentRegistry"), log_(log), clock_(std::move(clock)) {
    // Holds the lock until the table exists: if creating the table throws, the destructor does not
    // run and this pointer frees the lock.
    std::unique_ptr<util::NonReentrantAtomicLock> lock(
        new util::NonReentrantAtomicLock(pool_.getPool(), "SubAgentRegistry"));
    states_ = new States(pool_.getPool(), false, "SubAgentRegistry_states");
    lock_ = lock.release();
}

SubAgentRegistry::~SubAgentRegistry() {
    if (states_ != nullptr) {
        // The states go first, as they can be reached only through the table.
        for (States::Iterator it = states_->iterator(); it.hasNext();) delete it.next()->value;
        delete states_;
    }
    delete lock_;
}

int32_t SubAgentRegistry::nowSeconds() const {
    const int64_t micros = clock_ ? clock_() : apr_time_now();
    // Cuts off the fraction, so ages are differences of whole seconds and can be off by almost one
    // second from the real time passed.
    return static_cast<int32_t>(micros / 1000000);
}

int32_t SubAgentRegistry::lookup(uint64_t slaveId) {
    if (slaveId == UINT64_MAX) return -1;
    util::AutoLock<util::NonReentrantAtomicLock> guard(lock_);
    States::Entry* entry = states_->getEntry(slaveId);
    if (entry == nullptr) return -1;
    // This is more than a query: updateMetrics and getState leave lastSeen alone, so a sub-agent
    // that is never looked up expires even while its metrics arrive.
    entry->value->lastSeen = nowSeconds();
    return entry->value->subAgentId;
}

void SubAgentRegistry::add(int32_t subAgentId, uint64_t slaveId, bool sendAtOnce, int32_t interval) {
    util::AutoLock<util::NonReentrantAtomicLock> guard(lock_);
    if (states_->containsKey(slaveId)) return;
    // Owns the state until put has returned, so a failing put does not leak it. The initializer is
    // positional and must follow the field order of SubAgentState.
    std::unique_ptr<SubAgentState> state(
        new SubAgentState{slaveId, subAgentId, nowSeconds(), SubAgentMetrics(), sendAtOnce, interval});
    states_->put(slaveId, state.get());
    state.release();
}

void SubAgentRegistry::updateMetrics(int32_t subAgentId, const WebserverMetricsRecord& record,
                                     SubAgentVisitor& visitor) {
    // The state may have expired since the caller looked up the id, so the entry is searched again
    // here. The subAgentId argument serves only the log line; the visitor gets the id held in the
    // state.
    util::AutoLock<util::NonReentrantAtomicLock> guard(lock_);
    States::Entry* entry = states_->getEntry(record.slaveId);
    if (entry == nullptr) {
        util::Log::logAt(log_, util::Log::INFO,
                         "Discarding webserver metrics for slave agent with id (sub/slave) %08x/%" APR_UINT64_T_HEX_FMT
                         " -- subagent has "
                         "unregistered",
                         static_cast<unsigned>(subAgentId), static_cast<apr_uint64_t>(record.slaveId));
        return;
    }
    SubAgentState& state = *entry->value;
    state.metrics.merge(record);
    // Passes the stored metrics by reference, so whatever the visitor changes is the starting
    // point for the next merge.
    if (state.sendAtOnce) visitor.visit(state.slaveId, state.subAgentId, state.metrics, state.interval);
}

void SubAgentRegistry::refreshAll() {
    util::AutoLock<util::NonReentrantAtomicLock> guard(lock_);
    // Read once, so all states get the same time and a full EXPIRY_SECONDS from now.
    const int32_t now = nowSeconds();
    for (States::Iterator it = states_->iterator(); it.hasNext();) it.next()->value->lastSeen = now;
}

void SubAgentRegistry::visitAll(SubAgentVisitor& visitor) {
    util::AutoLock<util::NonReentrantAtomicLock> guard(lock_);
    for (States::Iterator it = states_->iterator(); it.hasNext();) {
        SubAgentState& state = *it.next()->value;
        // Send-at-once states are left out because updateMetrics has already handed over their
        // values.
        if (!state.sendAtOnce) visitor.visit(state.slaveId, state.subAgentId, state.metrics, -1);
    }
}

int32_t SubAgentRegistry::expire(Callback& callback) {
    // The states leave the table under the lock; the collector and the configuration are told
    // after it, since publishing may wait seconds for the segment's spinlock while the report
    // thread spins on this lock.
    std::vector<std::unique_ptr<SubAgentState>> expired;
    {
        util::AutoLock<util::NonReentrantAtomicLock> guard(lock_);
        const int32_t now = nowSeconds();
        for (States::Iterator it = states_->iterator(); it.hasNext();) {
            SubAgentState* state = it.next()->value;
            // With lastSeen 100 a state stays at 115 and goes at 116. From here expired owns the
            // state although the table still points to it, so the lock must be held until the
            // removal below is done.
            if (now - state->lastSeen > EXPIRY_SECONDS) expired.emplace_back(state);
        }
        // A separate loop, so the table is not changed while the iterator walks it.
        for (const std::unique_ptr<SubAgentState>& state : expired) states_->remove(state->slaveId);
    }
    // The lock is free here, so add may already have registered the same slave id anew; these
    // calls therefore use only the state taken out, which is deleted when expired goes out of
    // scope.
    for (const std::unique_ptr<SubAgentState>& state : expired) {
        callback.unregisterSubAgent(state->subAgentId);
        util::Log::logAt(log_, util::Log::INFO,
                         "sub agent unregistered with id (sub/slave) %08x/%" APR_UINT64_T_HEX_FMT
                         " (UDP queue size: %u)",
                         static_cast<unsigned>(state->subAgentId), static_cast<apr_uint64_t>(state->slaveId),
                         static_cast<unsigned>(callback.getQueueSize()));
        callback.removeFromConfiguration(state->subAgentId);
    }
    return static_cast<int32_t>(expired.size());
}

// Each increase is handed out once: a repeated record yields 0, so the caller must count what it
// receives. On false both outputs are left untouched.
bool SubAgentRegistry::takeLosses(uint64_t slaveId, const ProcessLosses& losses, uint64_t& newSkippedPaths,
                                  uint64_t& newDiscarded) {
    util::AutoLock<util::NonReentrantAtomicLock> guard(lock_);
    States::Entry* entry = states_->getEntry(slaveId);
    if (entry == nullptr) return false;
    auto slave = lossesTaken_.find(slaveId);
    if (slave == lossesTaken_.end()) {
        if (lossesTaken_.size() >= MAX_LOSS_SLAVES) {
            // Falls back to the first entry in the map's unspecified order when every followed
            // slave id is still registered; otherwise the first one found without a state goes.
            auto gone = lossesTaken_.begin();
            for (auto it = lossesTaken_.begin(); it != lossesTaken_.end(); ++it) {
                if (!states_->containsKey(it->first)) {
                    gone = it;
                    break;
                }
            }
            lossesTaken_.erase(gone);
        }
        slave = lossesTaken_.emplace(slaveId, std::unordered_map<uint64_t, SubAgentState::LossesTaken>()).first;
    }
    auto& taken = slave->second;
    // Puts the pid in the upper and the token in the lower half, so a reused pid with a new token
    // is a new process: pid 7 and token 5 give 0x700000005. The widening must come before the
    // shift, as a 32-bit value cannot be shifted by 32.
    const uint64_t process = static_cast<uint64_t>(static_cast<uint32_t>(losses.pid)) << 32 | losses.token;
    auto found = taken.find(process);
    if (found == taken.end()) {
        // Processes that ended are never told of: a full table starts again.
        if (taken.size() >= MAX_LOSS_PROCESSES) taken.clear();
        found = taken.emplace(process, SubAgentState::LossesTaken{}).first;
    }
    SubAgentState::LossesTaken& held = found->second;
    // What a master acknowledged is taken, by this master or another one.
    held.skippedPaths = std::max(held.skippedPaths, std::min(losses.skippedPathsAcknowledged, losses.skippedPaths));
    held.discarded = std::max(held.discarded, std::min(losses.discardedAcknowledged, losses.discarded));
    // A record that arrives late may carry less than was taken; the comparison gives 0 instead of
    // an unsigned wrap-around.
    newSkippedPaths = losses.skippedPaths > held.skippedPaths ? losses.skippedPaths - held.skippedPaths : 0;
    newDiscarded = losses.discarded > held.discarded ? losses.discarded - held.discarded : 0;
    // Never lowered, or the next higher record would count the same losses twice.
    held.skippedPaths = std::max(held.skippedPaths, losses.skippedPaths);
    held.discarded = std::max(held.discarded, losses.discarded);
    return true;
}

uint32_t SubAgentRegistry::size() const {
    util::AutoLock<util::NonReentrantAtomicLock> guard(lock_);
    return states_->size();
}

bool SubAgentRegistry::getState(uint64_t slaveId, SubAgentState& state) const {
    util::AutoLock<util::NonReentrantAtomicLock> guard(lock_);
    States::Entry* entry = states_->getEntry(slaveId);
    if (entry == nullptr) return false;
    // Copied under the lock, because expire may delete the state as soon as the lock is free.
    state = *entry->value;
    return true;
}

}  // namespace agent::wsmaster
