/*
 * Owns the handler workers and the general worker, and keeps the map that binds each reapable to
 * one handler worker. Its mutex guards that map, and it is let go before a call that takes a
 * worker's own lock. Shutting down goes in fixed steps: drain, stop, join, then drop the workers.
 */
#include "technology/zagent/handler/threading/HandlerWorkerThreadManager.h"

#include <apr_time.h>

#include <algorithm>

#include "technology/zagent/handler/threading/events/CommandEvents.h"
#include "util/AutoLock.h"
#include "util/PlatformInfo.h"

namespace zagent::handler::threading {

uint16_t defaultWorkerThreadCount(uint32_t logicalProcessors) {
    // Processors 0 and 1 both give half = 1 and so the count 0; 2 gives 0 as well, 8 gives 4 - 1 =
    // 3.
    const uint32_t half = logicalProcessors <= 1 ? 1 : logicalProcessors / 2;
    // The result is at most 0xFFFE: half = 0xFFFF gives that by subtraction and larger values are
    // capped to it, so the cast cuts nothing off.
    return static_cast<uint16_t>(half > 0xFFFF ? 0xFFFE : half - 1);
}

uint16_t defaultWorkerThreadCount() {
    // The processors the agent may run on, not the machine's: pinned to two it gets no more
    // workers than a two-processor machine.
    return defaultWorkerThreadCount(util::getUsableProcessorCount());
}

HandlerWorkerThreadManager::HandlerWorkerThreadManager() : HandlerWorkerThreadManager(0) {}

HandlerWorkerThreadManager::HandlerWorkerThreadManager(uint16_t count, uint32_t ringSize)
    : ringSize_(ringSize),
      pool_(static_cast<apr_pool_t*>(nullptr), "HandlerWorkerThreadManager"),
      mutex_(pool_.getPool(), "HandlerWorkerThreadManagerMutex"),
      general_(std::make_unique<WorkerThread>(ringSize)) {
    workers_.reserve(16);
    if (count > 0) createWorkers(count);
}

HandlerWorkerThreadManager::~HandlerWorkerThreadManager() {
    shutdown();
    general_.reset();
}

void HandlerWorkerThreadManager::createWorkers(uint16_t count) {
    // On one or two processors the default is 0: no handler worker is created and assign answers
    // null.
    const uint16_t n = count == 0 ? defaultWorkerThreadCount() : count;
    util::AutoLock<util::Mutex> guard(&mutex_);
    for (uint16_t i = 0; i < n; ++i) workers_.push_back(std::make_unique<HandlerWorkerThread>(ringSize_));
}

HandlerWorkerThread* HandlerWorkerThreadManager::assign(Reapable* reapable) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    if (workers_.empty() || reapable == nullptr) return nullptr;
    const auto known = reapableWorkerMap_.find(reapable);
    // A repeated assign keeps the first worker; moving to another one would let two threads handle
    // the same reapable's messages.
    if (known != reapableWorkerMap_.end()) return known->second;
    uint32_t chosen = 0;
    const uint32_t firstLoad = workers_[0]->getLoad();
    for (uint32_t i = 1; i < workers_.size(); ++i) {
        if (workers_[i]->getLoad() < firstLoad) {
            chosen = i;
            break;
        }
    }
    lastIndex_ = chosen;
    HandlerWorkerThread* worker = workers_[chosen].get();
    reapableWorkerMap_.emplace(reapable, worker);
    guard.unlock();
    worker->addReapable(reapable);
    return worker;
}

void HandlerWorkerThreadManager::release(Reapable* reapable) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    const auto found = reapableWorkerMap_.find(reapable);
    if (found == reapableWorkerMap_.end()) return;
    HandlerWorkerThread* worker = found->second;
    // Erased under the mutex, so of two releases of one reapable the second finds nothing and
    // returns.
    reapableWorkerMap_.erase(found);
    guard.unlock();
    worker->removeReapable(reapable);
}

void HandlerWorkerThreadManager::awaitReapPasses(HandlerWorkerThread* worker) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    const bool ours = std::any_of(workers_.begin(), workers_.end(),
                                  [worker](const std::unique_ptr<HandlerWorkerThread>& own) { return own.get() == worker; });
    // A pass may release reapables here: it must find the manager's mutex free.
    guard.unlock();
    // Until it has matched, the pointer is only compared by address, not followed.
    if (ours) worker->awaitReapPasses();
}

bool HandlerWorkerThreadManager::postGeneral(events::AbstractCommandEvent* command) {
    return general_ != nullptr && general_->post(command);
}

void HandlerWorkerThreadManager::reapAll() {
    for (const auto& worker : workers_) {
        auto* command = new events::ReapCommandEvent(worker.get());
        // A refused command still belongs to the caller.
        if (!worker->post(command)) delete command;
    }
}

void HandlerWorkerThreadManager::drain() {
    // After a first shutdown no workers are left, so the destructor's second one passes straight
    // through.
    if (workers_.empty()) return;
    for (const auto& worker : workers_) worker->setDraining();
    general_->setDraining();
    bool busy = true;
    while (busy) {
        busy = false;
        for (const auto& worker : workers_) busy = busy || !worker->isIdle();
        // Sleeps after the idle poll too, so draining existing workers takes at least one second.
        apr_sleep(DRAIN_POLL_MICROS);
    }
}

void HandlerWorkerThreadManager::shutdown() {
    drain();
    // All are told to stop before any is joined, so they wind down side by side.
    for (const auto& worker : workers_) worker->stop();
    general_->stop();
    for (const auto& worker : workers_) worker->join();
    general_->join();
    std::vector<std::unique_ptr<HandlerWorkerThread>> stopped;
    util::AutoLock<util::Mutex> guard(&mutex_);
    // Swapped out so that the workers' destructors run without the mutex held.
    stopped.swap(workers_);
    reapableWorkerMap_.clear();
    guard.unlock();
}

}  // namespace zagent::handler::threading
