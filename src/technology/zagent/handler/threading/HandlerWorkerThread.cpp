#include "technology/zagent/handler/threading/HandlerWorkerThread.h"

#include <vector>

#include "util/AutoLock.h"

namespace zagent::handler::threading {

HandlerWorkerThread::HandlerWorkerThread(uint32_t ringSize)
    : WorkerThread(ringSize),
      setPool_(static_cast<apr_pool_t*>(nullptr), "HandlerWorkerThread"),
      mutex_(setPool_.getPool(), "HandlerWorkerThreadMutex") {
    reapables_.reserve(16);
}

HandlerWorkerThread::~HandlerWorkerThread() {
    // The thread may still be reaping: stop and join it before the set goes.
    setDraining();
    stop();
    join();
}

void HandlerWorkerThread::addReapable(Reapable* reapable) {
    if (reapable == nullptr) return;
    util::AutoLock<util::Mutex> guard(&mutex_);
    reapables_.insert(reapable);
    load_.store(static_cast<uint32_t>(reapables_.size()));
}

void HandlerWorkerThread::removeReapable(Reapable* reapable) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    reapables_.erase(reapable);
    load_.store(static_cast<uint32_t>(reapables_.size()));
}

void HandlerWorkerThread::reapAll(int64_t now) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    // A reap may take reapables out of the set (its own among them): walk a copy, skipping those.
    const std::vector<Reapable*> served(reapables_.begin(), reapables_.end());
    for (Reapable* reapable : served) {
        if (reapables_.count(reapable) != 0) reapable->reap(now);
    }
}

}  // namespace zagent::handler::threading
