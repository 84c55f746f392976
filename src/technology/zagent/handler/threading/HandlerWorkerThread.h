// A worker that serves a set of address spaces: their message batches and their reaping run on
// its thread, so the messages of one address space are handled in order by one thread.
//
// Threads: the worker's mutex guards the set and the record of the reap passes running; it is
// never held while a reapable is reaped, nor while anything outside this class is called. A
// reap may release reapables of this or any other worker. A reapable that has left the set is
// not reaped by a pass that has not reached it yet; one that a pass may still be reaping is
// deleted only once awaitReapPasses has returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "technology/zagent/handler/threading/Reapable.h"
#include "technology/zagent/handler/threading/WorkerThread.h"

namespace zagent::handler::threading {

class HandlerWorkerThread : public WorkerThread {
public:
    explicit HandlerWorkerThread(uint32_t ringSize = RING_SIZE);
    ~HandlerWorkerThread() override;

    void addReapable(Reapable* reapable);
    // Never waits, so a reap may call it.
    void removeReapable(Reapable* reapable);
    // reap(now) of every reapable served, each only while it is still served.
    void reapAll(int64_t now);
    // Returns once every reap pass that another thread had begun on this worker at the call has
    // ended; before what left the set is deleted, with no lock held that a reap takes. Called
    // inside a reap pass (of any worker) it returns at once, and the one who deletes waits.
    void awaitReapPasses();
    // The number of reapables served.
    uint32_t getLoad() const { return load_.load(); }

private:
    void endPass(uint64_t serial);

    std::mutex mutex_;
    std::condition_variable passEnded_;
    std::unordered_set<Reapable*> reapables_;
    // The serials of the passes running, in the order they began.
    std::vector<uint64_t> passes_;
    uint64_t lastPass_ = 0;
    std::atomic<uint32_t> load_{0};
};

}  // namespace zagent::handler::threading
