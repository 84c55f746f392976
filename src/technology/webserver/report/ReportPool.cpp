/*
 * Borrows, returns and counts run under one mutex, while the factory gives new writers a shared
 * log and sink.
 */
#include "technology/webserver/report/ReportPool.h"

#include "util/AutoLock.h"

namespace technology::ws {

// The lambda uses factory_, which is declared before pool_: it is built first and destroyed after
// the pool.
ReportPoolImpl::ReportPoolImpl(apr_pool_t* parent, util::Log* log, std::unique_ptr<ReportSink> sink, uint64_t slaveId)
    : memory_(parent, "ReportPool"),
      mutex_(memory_.getPool(), "ReportPool"),
      factory_(log, std::move(sink)),
      pool_(INITIAL_CAPACITY, MAXIMUM, [this] { return factory_.create(); }),
      slaveId_(slaveId) {}

ReportPoolImpl::~ReportPoolImpl() = default;

ReportProtocol* ReportPoolImpl::acquire() {
    util::AutoLock<util::Mutex> lock(mutex_);
    return pool_.acquire();
}

void ReportPoolImpl::release(ReportProtocol* report) {
    util::AutoLock<util::Mutex> lock(mutex_);
    pool_.release(report);
}

uint32_t ReportPoolImpl::getFreeCount() {
    util::AutoLock<util::Mutex> lock(mutex_);
    return pool_.size();
}

void ReportPoolImpl::afterForkChild() {
    // The inherited lock is replaced without being taken, as waiting for it could block forever.
    mutex_.create();
    if (factory_.getSink() != nullptr) factory_.getSink()->afterForkChild();
}

}  // namespace technology::ws
