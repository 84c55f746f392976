// Lends report writers to the server threads. Each pooled ReportProtocol keeps its 65500-byte
// buffer for reuse; the pool keeps at most 128 idle ones (starting room for 100) and drops back
// to 64 when a release finds it full. The number of reports in use is not limited.
//
// Threads: acquire and release may be called from any thread; the pool's mutex serialises them.
#pragma once

#include <cstdint>
#include <memory>

#include "technology/webserver/report/ReportProtocol.h"
#include "technology/webserver/report/ReportSink.h"
#include "util/AprPool.h"
#include "util/Mutex.h"
#include "util/Pool.h"

namespace util {
class Log;
}

namespace technology::ws {

class ReportPool {
public:
    virtual ~ReportPool() = default;
    // Never null: a new report when none is free.
    virtual ReportProtocol* acquire() = 0;
    virtual void release(ReportProtocol* report) = 0;
    // The slave id that the begin operations take.
    virtual uint64_t getSubAgentId() const = 0;
};

// Makes reports bound to one log and one sink; owns the sink.
class ReportFactory {
public:
    ReportFactory(util::Log* log, std::unique_ptr<ReportSink> sink) : log_(log), sink_(std::move(sink)) {}
    ReportProtocol* create() { return new ReportProtocol(log_, sink_.get()); }
    void destroy(ReportProtocol* report) { delete report; }
    ReportSink* getSink() const { return sink_.get(); }

private:
    util::Log* log_;
    std::unique_ptr<ReportSink> sink_;
};

class ReportPoolImpl : public ReportPool {
public:
    static constexpr uint32_t INITIAL_CAPACITY = 100;
    static constexpr uint32_t MAXIMUM = 128;

    ReportPoolImpl(apr_pool_t* parent, util::Log* log, std::unique_ptr<ReportSink> sink, uint64_t slaveId);
    // Deletes the free reports, then the factory and with it the sink.
    ~ReportPoolImpl() override;

    ReportProtocol* acquire() override;
    void release(ReportProtocol* report) override;
    uint64_t getSubAgentId() const override { return slaveId_; }

    // Free reports held now.
    uint32_t getFreeCount();
    // In a child after a fork: fresh locks for the pool and its sink, since a thread of the
    // parent may have held them.
    void afterForkChild();

private:
    util::AprPool memory_;
    util::Mutex mutex_;
    ReportFactory factory_;
    util::Pool<ReportProtocol> pool_;
    const uint64_t slaveId_;
};

// Returns a borrowed report to its pool when the scope ends, also when writing throws.
class BorrowedReport {
public:
    explicit BorrowedReport(ReportPool& pool) : pool_(pool), report_(pool.acquire()) {}
    ~BorrowedReport() { pool_.release(report_); }
    BorrowedReport(const BorrowedReport&) = delete;
    BorrowedReport& operator=(const BorrowedReport&) = delete;
    ReportProtocol* operator->() const { return report_; }
    ReportProtocol& operator*() const { return *report_; }

private:
    ReportPool& pool_;
    ReportProtocol* report_;
};

}  // namespace technology::ws
