#include "technology/zagent/handler/threading/HandlerWorkerThread.h"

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
}

void HandlerWorkerThread::removeReapable(Reapable* reapable) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    reapables_.erase(reapable);
}

void HandlerWorkerThread::reapAll(int64_t now) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    for (Reapable* reapable : reapables_) reapable->reap(now);
}

uint32_t HandlerWorkerThread::getLoad() {
    util::AutoLock<util::Mutex> guard(&mutex_);
    return static_cast<uint32_t>(reapables_.size());
}

}  // namespace zagent::handler::threading
