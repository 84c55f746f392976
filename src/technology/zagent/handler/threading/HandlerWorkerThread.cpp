#include "technology/zagent/handler/threading/HandlerWorkerThread.h"

#include <algorithm>

namespace zagent::handler::threading {

namespace {

// The reap passes this thread is inside (a reap of one worker may reach another's fence).
thread_local int reapDepth = 0;

}  // namespace

HandlerWorkerThread::HandlerWorkerThread(uint32_t ringSize) : WorkerThread(ringSize) { reapables_.reserve(16); }

HandlerWorkerThread::~HandlerWorkerThread() {
    // The thread may still be reaping: stop and join it before the set goes.
    setDraining();
    stop();
    join();
}

void HandlerWorkerThread::addReapable(Reapable* reapable) {
    if (reapable == nullptr) return;
    std::lock_guard<std::mutex> hold(mutex_);
    reapables_.insert(reapable);
    load_.store(static_cast<uint32_t>(reapables_.size()));
}

void HandlerWorkerThread::removeReapable(Reapable* reapable) {
    std::lock_guard<std::mutex> hold(mutex_);
    reapables_.erase(reapable);
    load_.store(static_cast<uint32_t>(reapables_.size()));
}

void HandlerWorkerThread::reapAll(int64_t now) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t serial = ++lastPass_;
    passes_.push_back(serial);
    // Ends the pass however a reap leaves it.
    struct PassEnd {
        HandlerWorkerThread& worker;
        std::unique_lock<std::mutex>& lock;
        uint64_t serial;
        ~PassEnd() {
            --reapDepth;
            if (lock.owns_lock()) lock.unlock();
            worker.endPass(serial);
        }
    } end{*this, lock, serial};
    ++reapDepth;
    // A reap may take reapables out of the set (its own among them): walk a copy, skipping those.
    const std::vector<Reapable*> served(reapables_.begin(), reapables_.end());
    for (Reapable* reapable : served) {
        if (reapables_.count(reapable) == 0) continue;
        lock.unlock();
        reapable->reap(now);
        lock.lock();
    }
}

void HandlerWorkerThread::endPass(uint64_t serial) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        passes_.erase(std::find(passes_.begin(), passes_.end(), serial));
    }
    passEnded_.notify_all();
}

void HandlerWorkerThread::awaitReapPasses() {
    // Inside a reap a wait could close a circle of passes waiting for each other; outside one,
    // every pass running is another thread's.
    if (reapDepth > 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // Passes begun later do not reach what left the set before the call.
    const uint64_t begun = lastPass_;
    passEnded_.wait(lock, [&] { return passes_.empty() || passes_.front() > begun; });
}

}  // namespace zagent::handler::threading
