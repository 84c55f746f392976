/*
 * Each task does one short pass of housekeeping over the agent's shared parts, such as its client
 * manager, worker manager and remote clock. A pass enters through run, which calls the task's own
 * runTask and turns a standard exception into a log line, so control comes back to the caller
 * either way. The reaper alone keeps state between passes, the time of its last reap; the others
 * act on whatever the agent holds at that moment.
 */
#include "technology/zagent/ZAgentTasks.h"

#include <apr_time.h>

#include <exception>
#include <string>
#include <vector>

#include "technology/zagent/ZAgent.h"
#include "util/Log.h"

namespace zagent {

AbstractZAgentTask::AbstractZAgentTask(ZAgent& agent) : agent_(agent), log_(agent.getLog()) {}

void* AbstractZAgentTask::run(apr_thread_t* /*thread*/, void* /*arg*/) {
    // One task's failure must not keep the others (or the listener) from running.
    try {
        runTask();
    } catch (const std::exception& error) {
        util::Log::logAt(log_, util::Log::SEVERE, "Housekeeping task failed: %s", error.what());
    }
    return nullptr;
}

// The first reap waits a full interval, because lastReap_ starts at the construction time. The
// timeout is widened to 64 bits before it is multiplied: a timeout of 2148 gives 2148000000, which
// a signed 32-bit product could not hold.
ReapTimedOutTransactionsTask::ReapTimedOutTransactionsTask(ZAgent& agent)
    : AbstractZAgentTask(agent),
      lastReap_(agent.now()),
      interval_(static_cast<int64_t>(agent.getAddressSpaces().getTransactionTimeout()) * 1000000) {}

void ReapTimedOutTransactionsTask::runTask() {
    util::Log::logAt(log_, util::Log::FINER, "Starting ReapTimedOutTransactionsTask");
    const int64_t now = agent_.now();
    // The comparison is strict: with lastReap_ 1000 and interval_ 500, a pass at 1500 does nothing
    // and one at 1501 reaps.
    if (lastReap_ + interval_ < now) {
        // Passes missed meanwhile are not made up, since the next interval counts from now.
        lastReap_ = now;
        util::Log::logAt(log_, util::Log::FINE, "Scheduling reaper events");
        agent_.getMessageRoad().getWorkerManager().reapAll();
    }
    util::Log::logAt(log_, util::Log::FINER, "Finished ReapTimedOutTransactionsTask");
}

void CheckPellinConnectionsTask::runTask() {
    util::Log::logAt(log_, util::Log::FINER, "Starting getDeadPellinAgentsTask");
    std::vector<zos::ManagedClient*> dead = agent_.getClientManager().getDeadPellinAgents();
    util::Log::logAt(log_, util::Log::FINER, "Checking the dead osr list, size=%i", static_cast<int>(dead.size()));
    for (zos::ManagedClient* client : dead) {
        const util::String host = client->getHostName();
        // Names the client as host, dot, ASID: host SYSA with ASID 42 gives SYSA.42.
        const std::string description = std::string(host.c_str()) + "." + std::to_string(client->getAsid());
        agent_.getClientManager().stopClient(client, description.c_str(),
                                             "has not responded, so it is being shut down.", "is shut down.");
    }
    util::Log::logAt(log_, util::Log::FINER, "Finished getDeadPellinAgentsTask");
}

void DeleteDeadListenersTask::runTask() {
    util::Log::logAt(log_, util::Log::FINER, "Starting DeleteDeadListenersTask");
    agent_.getClientManager().deleteDisconnectedThreads();
    util::Log::logAt(log_, util::Log::FINER, "Finished DeleteDeadListenersTask");
    util::Log::logAt(log_, util::Log::FINER, "Starting unRegisterStaleSubAgentIds");
    // Without a server connection the ids are left alone, and a later pass takes them up.
    if (agent_.isServerConnected()) agent_.getAddressSpaces().getSubAgentIdManager().unregisterStaleIds();
    util::Log::logAt(log_, util::Log::FINER, "Finished unRegisterStaleSubAgentIds");
}

void DumpStatisticsTask::runTask() {
    util::Log::logAt(log_, util::Log::FINER, "Starting DumpStatisticsTask");
    agent_.getRemoteClock().getLatencyStatistic().format(MINIMUM_SAMPLES, log_);
    util::Log::logAt(log_, util::Log::FINER, "Finished DumpStatisticsTask");
}

void DeleteRemotePingEventProvidersTask::runTask() {
    util::Log::logAt(log_, util::Log::FINER, "Starting DeleteRemotePingEventProvidersTask");
    agent_.getRemoteClock().getRemotePingProviders().deleteFinished();
    util::Log::logAt(log_, util::Log::FINER, "Finished DeleteRemotePingEventProvidersTask");
}

}  // namespace zagent
