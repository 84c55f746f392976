// The remote agent's housekeeping tasks, run in the order added by the server socket listener
// whenever its accept wait times out (zos::TaskManager): the reaper of timed-out transactions,
// the shut-down of silent mainframe-side agents, the deletion of dead client threads and stale
// sub-agent ids, the latency summary and the clean-up of finished ping providers.
#pragma once

#include <cstdint>

#include "util/Runnable.h"

namespace util {
class Log;
}

namespace zagent {

class ZAgent;

class AbstractZAgentTask : public util::Runnable {
public:
    explicit AbstractZAgentTask(ZAgent& agent);
    void* run(apr_thread_t* thread, void* arg) override;

protected:
    virtual void runTask() = 0;
    ZAgent& agent_;
    util::Log* log_;
};

class ReapTimedOutTransactionsTask : public AbstractZAgentTask {
public:
    explicit ReapTimedOutTransactionsTask(ZAgent& agent);

protected:
    void runTask() override;

private:
    int64_t lastReap_;
    int64_t interval_;
};

class CheckPellinConnectionsTask : public AbstractZAgentTask {
public:
    using AbstractZAgentTask::AbstractZAgentTask;

protected:
    void runTask() override;
};

class DeleteDeadListenersTask : public AbstractZAgentTask {
public:
    using AbstractZAgentTask::AbstractZAgentTask;

protected:
    void runTask() override;
};

class DumpStatisticsTask : public AbstractZAgentTask {
public:
    static constexpr uint64_t MINIMUM_SAMPLES = 60;
    using AbstractZAgentTask::AbstractZAgentTask;

protected:
    void runTask() override;
};

class DeleteRemotePingEventProvidersTask : public AbstractZAgentTask {
public:
    using AbstractZAgentTask::AbstractZAgentTask;

protected:
    void runTask() override;
};

}  // namespace zagent
