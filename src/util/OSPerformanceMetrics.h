// The monitored process as the operating system sees it: CPU times and utilisation, memory,
// threads, I/O counters, page faults, open handles and the machine's processor count, packed for
// the OS metric event by the measures the collector subscribed to.
//
// Threads: getValues (the event sender's timer thread) and setProcessPerformanceSubscriptions
// (the controller thread or a Java thread) take "OSPerformanceMetricsMutex"; the getters that
// other components call directly take no lock and may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "util/AprPool.h"
#include "util/MetricsOwner.h"

namespace platform {
class ProcessSource;
}

namespace util {


class Bitset;
class Log;
class Mutex;

class OSPerformanceMetrics {
public:
    // Measure indexes: bit numbers of the subscription and delivered sets, and the order of the
    // values in the packed area.
    enum Measure : int32_t {
        CPU_UTILISATION = 0,  // i64, thousandths of a percent of the whole machine
        WORKING_SET = 1,      // i64, bytes
        THREAD_COUNT = 2,     // i32
        BYTES_READ = 3,       // i64
        BYTES_WRITTEN = 4,    // i64
        READ_OPERATIONS = 5,  // i64
        WRITE_OPERATIONS = 6, // i64
        PAGE_FAULTS = 7,      // i64
        HANDLE_COUNT = 8,     // i32
        WINDOW_OBJECTS = 9,   // i32
        USER_TIME = 10,       // i64, ns
        KERNEL_TIME = 11,     // i64, ns
        TIME_BASE = 12,       // i64, ns since the process started
        GDI_OBJECTS = 13,     // i32
        USER_OBJECTS = 14,    // i32
        LOGICAL_PROCESSORS = 17,  // i32
        CPU_TIME = 18,        // i64, user plus kernel ns
    };
    static constexpr int32_t MEASURE_COUNT = 19;

    // owner may be null (no log, no debug flags, time stamps 0). processId 0
    // means the current process; it applies to getProcessTimes and getMemoryValues only. source
    // (not owned, null: the running system) is where process facts are read. Throws
    // AprException or std::bad_alloc when the pool or the mutex cannot be made.
    OSPerformanceMetrics(std::unique_ptr<MetricsOwner> owner, int32_t processId,
                         const platform::ProcessSource* source = nullptr);
    virtual ~OSPerformanceMetrics();

    OSPerformanceMetrics(const OSPerformanceMetrics&) = delete;
    OSPerformanceMetrics& operator=(const OSPerformanceMetrics&) = delete;

    // CPU times and the time since the process started, in nanoseconds. False when the
    // process's stat or the machine's uptime cannot be read.
    bool getProcessTimes(int64_t& userNanos, int64_t& kernelNanos, int64_t& timeBaseNanos);
    // Resident set of the process and the machine's total and used (total minus available)
    // physical memory, in bytes. On failure logs a warning, sets all three to 0 and answers false.
    bool getMemoryValues(int64_t& workingSet, int64_t& totalPhysical, int64_t& usedPhysical);
    // Threads of the current process, read afresh on every call and kept in the process-wide
    // counter; when a read fails after one has succeeded, the counter answers instead.
    bool getThreadCount(int32_t& count);
    // Adds 1 to the process-wide thread counter for a positive delta, else subtracts 1 (never
    // below 0). Any thread.
    static void adjustProcessCounter(int32_t delta);
    static uint32_t getProcessCounter();
    // Bytes and calls of read and write of the current process.
    bool getIoCounters(int64_t& bytesRead, int64_t& bytesWritten, int64_t& readOperations,
                       int64_t& writeOperations);
    // Minor plus major page faults of the current process.
    bool getPageFaults(int64_t& count);
    // Open file descriptors of the current process.
    bool getHandleCount(int32_t& count);
    // Window-system objects do not exist on this platform: all 0 and false, so the measures 9,
    // 13 and 14 are never delivered.
    bool getGuiResources(int32_t& total, int32_t& gdi, int32_t& user);
    // Logical processors of the machine.
    bool getNumberOfPhysicalCPUs(int32_t& count);

    // Takes ownership of subscriptions (may be null) and deletes the previous set, under the
    // mutex.
    void setProcessPerformanceSubscriptions(Bitset* subscriptions);

    // Packs the subscribed measures big-endian into area (capacity bytes; the last byte is never
    // used) and marks each delivered measure in delivered, also one that did not fit. delivered
    // is owned by the caller across calls: it is cleared and reused when it is large enough, else
    // deleted and replaced; without subscriptions it is deleted and becomes null and length is 0.
    // timestamp becomes the agent's time-provider ticks. Under the mutex.
    void getValues(int64_t& timestamp, uint8_t* area, int32_t capacity, int32_t& length,
                   Bitset*& delivered);

    // debugOsPerformanceCountersNative; false without owner or configuration.
    bool isDebugEnabled() const;
    // The agent's log; null without owner.
    Log* getLog() const;
    int32_t getProcessId() const { return processId_; }

private:
    bool isAixDebugEnabled() const;
    void logWarning(const char* format, const char* detail) const;

    std::unique_ptr<MetricsOwner> owner_;
    AprPool pool_;
    const platform::ProcessSource* source_;  // not owned
    int32_t processId_;
    Bitset* subscriptions_ = nullptr;
    Mutex* mutex_ = nullptr;
    int64_t previousCpuTime_ = 0;
    int64_t previousTimeBase_ = 0;
    std::atomic<bool> firstThreadCount_{true};

    static std::atomic<uint32_t> processThreadCounter_;
};

}  // namespace util
