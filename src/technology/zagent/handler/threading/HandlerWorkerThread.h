// A worker that serves a set of address spaces: their message batches and their reaping run on
// its thread, so the messages of one address space are handled in order by one thread.
//
// Threads: the set is guarded by the worker's mutex; reapAll holds it while it reaps.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_set>

#include "technology/zagent/handler/threading/Reapable.h"
#include "technology/zagent/handler/threading/WorkerThread.h"
#include "util/Mutex.h"

namespace zagent::handler::threading {

class HandlerWorkerThread : public WorkerThread {
public:
    explicit HandlerWorkerThread(uint32_t ringSize = RING_SIZE);
    ~HandlerWorkerThread() override;

    void addReapable(Reapable* reapable);
    void removeReapable(Reapable* reapable);
    // reap(now) of every reapable served.
    void reapAll(int64_t now);
    // The number of reapables served (without the lock, which a reap pass holds).
    uint32_t getLoad() const { return load_.load(); }

private:
    util::AprPool setPool_;
    util::Mutex mutex_;
    std::unordered_set<Reapable*> reapables_;
    std::atomic<uint32_t> load_{0};
};

}  // namespace zagent::handler::threading
