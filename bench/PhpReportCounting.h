// The PHP benches' report side: each datagram the sub-agent would send is counted, not sent.
#pragma once

#include <atomic>
#include <cstdint>

#include "technology/webserver/RequestFixture.h"

namespace phpbench {

// Every report the pool hands out is given the pool's one sink, so the two totals add up over all
// its reports.
class CountingSink : public technology::ws::ReportSink {
public:
    bool send(const uint8_t*, uint64_t size) override {
        // Relaxed order is enough for independent totals; being atomic, they lose no counts when
        // threads send at once.
        datagrams.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(size, std::memory_order_relaxed);
        return true;
    }
    std::atomic<uint64_t> datagrams{0};
    std::atomic<uint64_t> bytes{0};
};

class CountingPool : public technology::ws::ReportPool {
public:
    // Allocates a new report per call, which release() must delete; it is given sink's address, so
    // release it before the pool goes.
    technology::ws::ReportProtocol* acquire() override { return new technology::ws::ReportProtocol(nullptr, &sink); }
    void release(technology::ws::ReportProtocol* report) override { delete report; }
    uint64_t getSubAgentId() const override { return testsupport::MemoryReportPool::SLAVE_ID; }
    CountingSink sink;
};

}  // namespace phpbench
