/*
 * Gathers process and machine figures from a ProcessSource and packs the subscribed ones into a
 * byte buffer. getValues is the hub: holding the mutex, it calls just the getters its
 * subscriptions need, works out utilisation from the change since the previous sample, then writes
 * each value it obtained and marks it in the delivered set. The previous sample belongs to the
 * object and is guarded by that mutex, while the thread counter is an atomic shared by all
 * objects. A getter that fails leaves its measures out of the buffer instead of sending zeros.
 */
#include "util/OSPerformanceMetrics.h"

#include <cinttypes>
#include <memory>
#include <new>
#include <string>

#include "platform/ProcessSource.h"
#include "util/AutoLock.h"
#include "util/Bitset.h"
#include "util/Log.h"
#include "util/MetricsOwner.h"
#include "util/Mutex.h"
#include "util/PlatformInfo.h"
#include "util/TimeProvider.h"
#include "util/TimeUnits.h"

namespace util {

// One counter for all objects. adjustProcessCounter moves it between reads, and the next
// successful getThreadCount overwrites it with the number it read.
std::atomic<uint32_t> OSPerformanceMetrics::processThreadCounter_{0};

namespace {

// ticks / perSecond seconds in nanoseconds without overflowing for any realistic tick count.
int64_t ticksToNanos(uint64_t ticks, int64_t perSecond) {
    // Whole seconds and leftover ticks are converted apart, because multiplying all ticks by a
    // billion first could wrap. 12345 ticks at 100 per second are 123 s and 45 ticks, giving
    // 123000000000 + 450000000 ns. perSecond is the divisor, so it must be positive.
    const uint64_t hz = static_cast<uint64_t>(perSecond);
    const uint64_t whole = ticks / hz;
    const uint64_t rest = ticks % hz;
    if (whole > static_cast<uint64_t>(INT64_MAX / NANOS_PER_SECOND)) return INT64_MAX;
    return static_cast<int64_t>(whole) * NANOS_PER_SECOND +
           static_cast<int64_t>(rest * static_cast<uint64_t>(NANOS_PER_SECOND) / hz);
}

int64_t clampToInt64(uint64_t value) {
    return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

// Fills from the last byte backwards, taking the low byte each time: 0x01020304 with width 4
// becomes 01 02 03 04. Higher bytes that do not fit the width are dropped.
void writeBigEndian(uint8_t* target, uint64_t value, int32_t width) {
    for (int32_t i = width - 1; i >= 0; --i) {
        target[i] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

}  // namespace

// Fields are initialised in the order the class declares them, and this depends on it: owner_ must
// be set before it is asked for its pool, and source_ before it is asked for the current process
// id.
OSPerformanceMetrics::OSPerformanceMetrics(std::unique_ptr<MetricsOwner> owner, int32_t processId,
                                           const platform::ProcessSource* source)
    : owner_(std::move(owner)),
      pool_(owner_ != nullptr ? owner_->getPool() : static_cast<apr_pool_t*>(nullptr),
            "OSPerformanceMetrics_mPool"),
      source_(source != nullptr ? source : &platform::ProcessSource::system()),
      processId_(processId != 0 ? processId : source_->currentProcessId()) {
    mutex_ = new Mutex(pool_.getPool(), "OSPerformanceMetricsMutex");
}

// The body runs before the fields are destroyed, so the mutex goes while the pool it was made from
// still exists. pool_ in turn goes before owner_, which may have supplied its parent pool.
OSPerformanceMetrics::~OSPerformanceMetrics() {
    delete subscriptions_;
    delete mutex_;
}

// Start time and uptime are both counted from boot, so their difference is the age of the process:
// a start at 5000 ticks of 100 per second is 50 s, and with an uptime of 80 s the time base is 30
// s. On false the three outputs are left untouched.
bool OSPerformanceMetrics::getProcessTimes(int64_t& userNanos, int64_t& kernelNanos,
                                           int64_t& timeBaseNanos) {
    platform::ProcessStat stat;
    if (source_->readStat(processId_, stat) != 0) return false;
    uint64_t uptime = 0;
    if (source_->readUptime(uptime) != 0) return false;
    const int64_t hz = source_->clockTicksPerSecond();
    const int64_t started = ticksToNanos(stat.startTicks, hz);
    const int64_t now = clampToInt64(uptime);
    if (now < started) return false;
    userNanos = ticksToNanos(stat.userTicks, hz);
    kernelNanos = ticksToNanos(stat.systemTicks, hz);
    timeBaseNanos = now - started;
    return true;
}

bool OSPerformanceMetrics::getMemoryValues(int64_t& workingSet, int64_t& totalPhysical,
                                           int64_t& usedPhysical) {
    platform::MemoryInfo memory;
    int status = source_->readMemoryStatus(memory);
    if (status != 0) {
        logWarning("OSPerformanceMetrics::getMemoryValues - GlobalMemoryStatusEx Error: %s",
                   platform::describeReadStatus(status).c_str());
    } else {
        // The machine's figures are read first, and the process is looked at only when they were
        // obtained. All three outputs are set together, so a caller never gets a mix of fresh and
        // zeroed values.
        uint64_t pages = 0;
        status = source_->readResidentPages(processId_, pages);
        const uint64_t pageSize = static_cast<uint64_t>(source_->pageSize());
        if (status > 0) {
            // A positive status is logged with its own description. Other failures, and a page
            // count whose size in bytes would overflow, are logged as READ_MALFORMED.
            logWarning("OSPerformanceMetrics::getMemoryValues - OpenProcess Error: %s",
                       platform::describeReadStatus(status).c_str());
        } else if (status != 0 || pages > UINT64_MAX / pageSize) {
            logWarning("OSPerformanceMetrics::getMemoryValues - GetProcessMemoryInfo Error: %s",
                       platform::describeReadStatus(platform::READ_MALFORMED).c_str());
        } else {
            workingSet = clampToInt64(pages * pageSize);
            totalPhysical = clampToInt64(memory.totalBytes);
            usedPhysical = clampToInt64(memory.totalBytes - memory.availableBytes);
            return true;
        }
    }
    workingSet = 0;
    totalPhysical = 0;
    usedPhysical = 0;
    return false;
}

bool OSPerformanceMetrics::getThreadCount(int32_t& count) {
    int64_t threads = 0;
    const int status = source_->readStatusThreads(source_->currentProcessId(), threads);
    if (status == 0 && threads >= 0) {
        const uint32_t value = threads > INT32_MAX ? static_cast<uint32_t>(INT32_MAX)
                                                   : static_cast<uint32_t>(threads);
        // The counter is stored before the flag is cleared, so a thread that sees the flag cleared
        // also finds a count to fall back on.
        processThreadCounter_.store(value);
        firstThreadCount_.store(false);
        count = static_cast<int32_t>(value);
        return true;
    }
    // The fallback includes adjustments made since the last good read: after reading 40 and one
    // positive adjustment, a failed read answers 41. No warning is logged on this way out.
    if (!firstThreadCount_.load()) {
        const uint32_t value = processThreadCounter_.load();
        count = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
        return true;
    }
    logWarning("OSPerformanceMetrics::getThreadCount - CreateToolhelp32Snapshot Error: %s",
               platform::describeReadStatus(status != 0 ? status : platform::READ_MALFORMED).c_str());
    return false;
}

void OSPerformanceMetrics::adjustProcessCounter(int32_t delta) {
    if (delta > 0) {
        processThreadCounter_.fetch_add(1);
        return;
    }
    // A plain subtraction at 0 would wrap to 4294967295. The exchange succeeds only if the counter
    // still holds current; otherwise current is reloaded and the test for 0 is made again.
    uint32_t current = processThreadCounter_.load();
    while (current > 0 && !processThreadCounter_.compare_exchange_weak(current, current - 1)) {
    }
}

uint32_t OSPerformanceMetrics::getProcessCounter() { return processThreadCounter_.load(); }

// Fails without logging, unlike the page fault and handle getters, and leaves the outputs
// untouched.
bool OSPerformanceMetrics::getIoCounters(int64_t& bytesRead, int64_t& bytesWritten,
                                         int64_t& readOperations, int64_t& writeOperations) {
    platform::ProcessIo io;
    if (source_->readIo(source_->currentProcessId(), io) != 0) return false;
    bytesRead = clampToInt64(io.bytesRead);
    bytesWritten = clampToInt64(io.bytesWritten);
    readOperations = clampToInt64(io.readOperations);
    writeOperations = clampToInt64(io.writeOperations);
    return true;
}

bool OSPerformanceMetrics::getPageFaults(int64_t& count) {
    platform::ProcessStat stat;
    const int status = source_->readStat(source_->currentProcessId(), stat);
    if (status != 0) {
        logWarning("OSPerformanceMetrics::getPageFaults - GetProcessMemoryInfo Error: %s",
                   platform::describeReadStatus(status).c_str());
        return false;
    }
    // The sum is tested by subtraction before it is made, because signed overflow is undefined; a
    // sum that would exceed the range becomes INT64_MAX.
    count = clampToInt64(stat.minorFaults) > INT64_MAX - clampToInt64(stat.majorFaults)
                ? INT64_MAX
                : clampToInt64(stat.minorFaults) + clampToInt64(stat.majorFaults);
    return true;
}

bool OSPerformanceMetrics::getHandleCount(int32_t& count) {
    int64_t entries = 0;
    const int status = source_->countOpenFiles(source_->currentProcessId(), entries);
    if (status != 0) {
        logWarning("OSPerformanceMetrics::getHandleCount - GetProcessHandleCount Error: %s",
                   platform::describeReadStatus(status).c_str());
        return false;
    }
    count = entries > INT32_MAX ? INT32_MAX : static_cast<int32_t>(entries);
    return true;
}

bool OSPerformanceMetrics::getGuiResources(int32_t& total, int32_t& gdi, int32_t& user) {
    total = 0;
    gdi = 0;
    user = 0;
    return false;
}

// Answers the logical count and discards the core count. count is assigned even when the result is
// false, so callers must test the result before using it.
bool OSPerformanceMetrics::getNumberOfPhysicalCPUs(int32_t& count) {
    uint32_t cores = 0;
    uint32_t logical = 0;
    const bool result = getLogicalProcessorInformation(cores, logical);
    count = logical > INT32_MAX ? INT32_MAX : static_cast<int32_t>(logical);
    return result;
}

void OSPerformanceMetrics::setProcessPerformanceSubscriptions(Bitset* subscriptions) {
    // getValues works on the current set by reference for its whole run, so the old set may be
    // deleted only while the mutex is held.
    AutoLock<Mutex> guard(mutex_);
    delete subscriptions_;
    subscriptions_ = subscriptions;
}

void OSPerformanceMetrics::getValues(int64_t& timestamp, uint8_t* area, int32_t capacity,
                                     int32_t& length, Bitset*& delivered) {
    AutoLock<Mutex> guard(mutex_);
    TimeProvider* time = owner_ != nullptr ? owner_->getTimeProvider() : nullptr;
    timestamp = time != nullptr ? time->getTicks() : 0;
    length = 0;
    if (subscriptions_ == nullptr || subscriptions_->size() == 0) {
        delete delivered;
        delivered = nullptr;
        return;
    }
    if (delivered != nullptr && delivered->size() >= subscriptions_->size()) {
        delivered->clearAll();
    } else {
        delete delivered;
        // Set to null before the allocation, so that a throwing new does not leave the caller with
        // a pointer to the deleted set.
        delivered = nullptr;
        delivered = new Bitset(subscriptions_->size());
    }
    // With capacity 0 no value passes the room tests below, so a null area is never written to,
    // yet the measures are still read and marked as delivered.
    if (area == nullptr || capacity < 0) capacity = 0;
    const Bitset& wanted = *subscriptions_;
    auto subscribed = [&wanted](int32_t index) { return wanted.isSet(index); };

    // Each group of measures is read at most once per call, and only if one of them is subscribed.
    // User, kernel and total CPU time in one event therefore come from the same reading.
    int64_t user = 0, kernel = 0, timeBase = 0;
    bool timesOk = false;
    if (subscribed(CPU_UTILISATION) || subscribed(USER_TIME) || subscribed(KERNEL_TIME) ||
        subscribed(TIME_BASE) || subscribed(CPU_TIME)) {
        timesOk = getProcessTimes(user, kernel, timeBase);
    }
    int64_t workingSet = 0, totalPhysical = 0, usedPhysical = 0;
    const bool memoryOk =
        subscribed(WORKING_SET) && getMemoryValues(workingSet, totalPhysical, usedPhysical);
    int32_t threads = 0;
    const bool threadsOk = subscribed(THREAD_COUNT) && getThreadCount(threads);
    int64_t bytesRead = 0, bytesWritten = 0, readOps = 0, writeOps = 0;
    bool ioOk = false;
    if (subscribed(BYTES_READ) || subscribed(BYTES_WRITTEN) || subscribed(READ_OPERATIONS) ||
        subscribed(WRITE_OPERATIONS)) {
        ioOk = getIoCounters(bytesRead, bytesWritten, readOps, writeOps);
    }
    int64_t pageFaults = 0;
    const bool faultsOk = subscribed(PAGE_FAULTS) && getPageFaults(pageFaults);
    int32_t handles = 0;
    const bool handlesOk = subscribed(HANDLE_COUNT) && getHandleCount(handles);
    int32_t guiTotal = 0, gdi = 0, userObjects = 0;
    bool guiOk = false;
    if (subscribed(WINDOW_OBJECTS) || subscribed(GDI_OBJECTS) || subscribed(USER_OBJECTS)) {
        guiOk = getGuiResources(guiTotal, gdi, userObjects);
    }
    int32_t processors = 0;
    bool processorsOk = false;
    // Utilisation also needs the processor count, as its divisor, even when the count itself is
    // not subscribed.
    if (subscribed(LOGICAL_PROCESSORS) || subscribed(CPU_UTILISATION)) {
        processorsOk = getNumberOfPhysicalCPUs(processors);
    }

    const bool debug = isDebugEnabled() && Log::isLoggable(getLog(), Log::DEBUG);
    const bool aixDebug = isAixDebugEnabled() && Log::isLoggable(getLog(), Log::INFO);

    // An unchanged time base would mean dividing by zero. The previous values start at 0, so the
    // first sample averages over the whole life of the process.
    const bool timeBaseChanged = timeBase != previousTimeBase_;
    if (subscribed(CPU_UTILISATION) && timesOk && timeBaseChanged) {
        // Percent of one processor at first: 2 s of CPU time over 1 s is 200. On 4 processors the
        // division below makes it 50, which is sent as 50000. Without a processor count it stays
        // relative to one processor.
        double x = static_cast<double>(user + kernel - previousCpuTime_) * 100.0 /
                   static_cast<double>(timeBase - previousTimeBase_);
        if (processorsOk && processors > 0) {
            x /= processors;
        } else if (aixDebug) {
            getLog()->log(Log::INFO, "OSPerformanceMetricsCommon: receivedOnlineCpuCount == 0!");
        }
        // Moved on even if the value does not fit the area. While utilisation is unsubscribed or
        // the times cannot be read they stand still, so the next sample covers the whole gap.
        previousCpuTime_ = user + kernel;
        previousTimeBase_ = timeBase;
        if (!(x > 0)) x = 0;  // also NaN
        if (capacity - length > 8) {
            const double scaled = x * 1000.0;
            // Converting a double beyond the int64_t range is undefined, so large values are
            // capped before the cast.
            const int64_t value = scaled >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(scaled);
            writeBigEndian(area + length, static_cast<uint64_t>(value), 8);
            length += 8;
        }
        delivered->set(CPU_UTILISATION);
        if (debug) getLog()->log(Log::DEBUG, "OSPC[%d] = %f", 0, x);
    } else if (aixDebug) {
        // Also reached when utilisation is simply not subscribed. The three numbers show, as 1 or
        // 0, whether it was subscribed, the times were read and the time base moved.
        getLog()->log(Log::INFO, "OSPerformanceMetricsCommon: getNumberOfPhysicalCPUs failed! %d, %d, %d",
                      subscribed(CPU_UTILISATION) ? 1 : 0, timesOk ? 1 : 0, timeBaseChanged ? 1 : 0);
    }

    struct Value {
        int32_t index;
        bool obtained;
        int64_t value;
        int32_t width;
    };
    // The order of the rows is the order in the area: ascending index, following utilisation at
    // index 0. A new measure must go in at the place its index gives it, with the width its reader
    // expects.
    const Value values[] = {
        {WORKING_SET, memoryOk, workingSet, 8},
        {THREAD_COUNT, threadsOk, threads, 4},
        {BYTES_READ, ioOk, bytesRead, 8},
        {BYTES_WRITTEN, ioOk, bytesWritten, 8},
        {READ_OPERATIONS, ioOk, readOps, 8},
        {WRITE_OPERATIONS, ioOk, writeOps, 8},
        {PAGE_FAULTS, faultsOk, pageFaults, 8},
        {HANDLE_COUNT, handlesOk, handles, 4},
        {WINDOW_OBJECTS, guiOk, guiTotal, 4},
        {USER_TIME, timesOk, user, 8},
        {KERNEL_TIME, timesOk, kernel, 8},
        {TIME_BASE, timesOk, timeBase, 8},
        {GDI_OBJECTS, guiOk, gdi, 4},
        {USER_OBJECTS, guiOk, userObjects, 4},
        {LOGICAL_PROCESSORS, processorsOk, processors, 4},
        {CPU_TIME, timesOk, user + kernel, 8},
    };
    for (const Value& v : values) {
        if (!subscribed(v.index) || !v.obtained) continue;
        // The comparison is strict, so an 8-byte value needs 9 free bytes. The delivered bits do
        // not show what was left out for lack of room, so the area should hold every subscribed
        // value plus one byte.
        if (capacity - length > v.width) {
            writeBigEndian(area + length, static_cast<uint64_t>(v.value), v.width);
            length += v.width;
        }
        delivered->set(v.index);
        if (debug) getLog()->log(Log::DEBUG, "OSPC[%d] = %" PRId64, v.index, v.value);
    }
}

bool OSPerformanceMetrics::isDebugEnabled() const {
    return owner_ != nullptr && owner_->isDebugEnabled(MetricsOwner::DEBUG_OS_PERFORMANCE_COUNTERS);
}

bool OSPerformanceMetrics::isAixDebugEnabled() const {
    return owner_ != nullptr && owner_->isDebugEnabled(MetricsOwner::DEBUG_AIX_PROCESS_METRICS);
}

Log* OSPerformanceMetrics::getLog() const { return owner_ != nullptr ? owner_->getLog() : nullptr; }

// format must contain exactly one %s, which detail fills.
void OSPerformanceMetrics::logWarning(const char* format, const char* detail) const {
    Log* log = getLog();
    if (Log::isLoggable(log, Log::WARNING)) log->log(Log::WARNING, format, detail);
}

}  // namespace util
