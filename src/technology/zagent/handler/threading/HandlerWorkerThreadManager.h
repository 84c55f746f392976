// The pool of handler workers of the remote agent and its general worker. Each address space is
// assigned to one handler worker from construction to destruction (the worker with the fewest
// address spaces, the first such in creation order); the general worker writes the agent's
// asynchronous log lines.
//
// Threads: assign and release take the manager's mutex, let it go, then take the worker's (never
// both at once); neither waits, so a reap may release. The other operations from the agent's own
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "technology/zagent/handler/threading/HandlerWorkerThread.h"
#include "technology/zagent/handler/threading/WorkerThread.h"
#include "util/AprPool.h"
#include "util/Mutex.h"

namespace zagent::handler::threading {

namespace events {
class AbstractCommandEvent;
}

// (1 for one processor, else half the processors) minus 1.
uint16_t defaultWorkerThreadCount(uint32_t logicalProcessors);
// The count for the logical processors the process may run on (its CPU affinity).
uint16_t defaultWorkerThreadCount();

class HandlerWorkerThreadManager {
public:
    static constexpr int64_t DRAIN_POLL_MICROS = 1000000;

    // Without a count no handler worker exists until createWorkers. ringSize is the ring of
    // every worker.
    HandlerWorkerThreadManager();
    explicit HandlerWorkerThreadManager(uint16_t count, uint32_t ringSize = WorkerThread::RING_SIZE);
    ~HandlerWorkerThreadManager();

    HandlerWorkerThreadManager(const HandlerWorkerThreadManager&) = delete;
    HandlerWorkerThreadManager& operator=(const HandlerWorkerThreadManager&) = delete;

    // 0 means defaultWorkerThreadCount().
    void createWorkers(uint16_t count);
    // The worker that serves reapable from now on; null without handler workers.
    HandlerWorkerThread* assign(Reapable* reapable);
    void release(Reapable* reapable);
    // The worker's awaitReapPasses, for a worker of this manager (nothing for any other).
    void awaitReapPasses(HandlerWorkerThread* worker);
    bool postGeneral(events::AbstractCommandEvent* command);
    // Posts one reap command to every handler worker.
    void reapAll();
    // Sets every worker draining and returns when all handler workers were idle at one poll.
    void drain();
    void shutdown();

    uint32_t getWorkerCount() const { return static_cast<uint32_t>(workers_.size()); }
    HandlerWorkerThread* getWorker(uint32_t index) const { return workers_.at(index).get(); }
    WorkerThread& getGeneralWorker() { return *general_; }

private:
    uint32_t ringSize_;
    util::AprPool pool_;
    util::Mutex mutex_;
    std::unordered_map<Reapable*, HandlerWorkerThread*> reapableWorkerMap_;
    std::vector<std::unique_ptr<HandlerWorkerThread>> workers_;
    std::unique_ptr<WorkerThread> general_;
    uint32_t lastIndex_ = 0;
};

}  // namespace zagent::handler::threading
