/*
 * Counts requests and traffic and sends them, together with the server's thread figures, as a
 * metrics report on each run(). For the thread figures, construction looks up ThreadPoolTerminate,
 * matches its code bytes against a signature for the server version and follows the reference
 * behind them to a variable holding the pool's address. threadPool_ keeps the address of that
 * variable, and collect() goes through it anew each time. Reads of foreign structures pass through
 * readChecked(), whose exception guarded() turns into a log line. addRequest() and addTraffic()
 * feed totals, of which each report carries the growth since the last one sent.
 */
#include "technology/webserver/iis/IIS7Metrics.h"

#include <apr.h>

#include <cstring>
#include <exception>

#include "platform/Clock.h"
#include "platform/OwnMemory.h"
#include "platform/ProcessSource.h"
#include "platform/SystemInfo.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/iis/IisExceptions.h"
#include "technology/webserver/report/ReportPool.h"
#include "util/Dso.h"
#include "util/Log.h"
#include "util/String.h"

namespace technology::iis {

// resolveSignature() measures the pattern with strlen, so it cannot contain a zero byte; 0xDD
// stands in its place. The 4 at the end says that a 32-bit displacement follows the pattern
// directly.
const CodeSignature SIGNATURE_A = {1, "ThreadPoolTerminate",
                                   "\x48\x83\xEC\x38\x48\x83\x3D\x99\x99\x99\x99\xDD\x74\x0C\x48\x8B\x0D", 4,
                                   "g_pThreadPool"};
const CodeSignature SIGNATURE_B = {1, "ThreadPoolTerminate",
                                   "\x48\x89\x5C\x24\x08\x55\x48\x83\xEC\x70\x48\x8D\x6C\x24\x70\x48\x83\xE5\xC0"
                                   "\x48\x83\x3D\x99\x99\x99\x99\xDD\x74\x11\x48\x8B\x0D",
                                   4, "g_pThreadPool"};
// Agrees with SIGNATURE_B in the first 27 bytes. Code that fits this one therefore fails there
// with a mismatch at offset 1b, expected 74, actual f.
const CodeSignature SIGNATURE_C = {1, "ThreadPoolTerminate",
                                   "\x48\x89\x5C\x24\x08\x55\x48\x83\xEC\x70\x48\x8D\x6C\x24\x70\x48\x83\xE5\xC0"
                                   "\x48\x83\x3D\x99\x99\x99\x99\xDD\x0F\x85\x99\x99\x99\x99\x83\xC8\xFF\xF0\x0F"
                                   "\xC1\x05\x99\x99\x99\x99\x83\xF8\x01\x0F\x89\x99\x99\x99\x99\x48\x8B\x0D",
                                   4, "g_pThreadPool"};

namespace {

constexpr uint64_t DEBUG_REPORT_PROTOCOL = 0x4;
// With wildcardType 1 these two values lose their literal meaning, so a pattern cannot demand a
// code byte of 0x99 or 0xDD.
constexpr uint8_t WILDCARD_ANY = 0x99;
constexpr uint8_t WILDCARD_ZERO = 0xDD;
constexpr int64_t MICROS_PER_SECOND = 1000000;
// The pool record is copied up to the end of its max-threads field, so the other offsets read from
// the copy must lie before that field.
constexpr uint32_t RECORD_BYTES = IIS7Metrics::MAX_THREADS_OFFSET + 4;

// A read of memory that is not there: reported as the access violation it would be.
class MemoryFault : public std::exception {
public:
    const char* what() const noexcept override { return "access violation"; }
};

// Throws instead of returning a status, so no caller goes on with an unfilled buffer. MemoryFault
// is not a RevEngException and passes the handlers for that type on its way up to guarded().
void readChecked(uintptr_t address, void* buffer, size_t size) {
    if (!platform::readOwnMemory(reinterpret_cast<const void*>(address), buffer, size)) throw MemoryFault();
}

[[noreturn]] void fail(const util::String& detail) {
    util::String message("Unable to process code: ");
    message.append(detail);
    throw RevEngException(message);
}

// Has to list the same versions as the switch in resolveForVersion(): one missing here is never
// tried, one missing there ends in a failure.
bool isKnown(uint32_t serverVersion) {
    return serverVersion == 0x7 || serverVersion == 0x50007 || serverVersion == 0x80000 || serverVersion == 0x80005 ||
           serverVersion == 0xA0000;
}

// Runs body; a fault or an exception it lets through is logged and ends it. False then.
template <typename Body>
bool guarded(util::Log* log, Body body) {
    const char* kind = nullptr;
    uint32_t code = 0;
    // The two handlers differ in what they log; both swallow the exception, so a failure in the
    // metrics does not reach the caller.
    try {
        body();
        return true;
    } catch (const MemoryFault&) {
        kind = "access violation";
        code = IIS7Metrics::FAULT_ACCESS_VIOLATION;
    } catch (...) {
        kind = "C++ throw";
        code = IIS7Metrics::FAULT_CPP_THROW;
    }
    util::Log::logAt(log, util::Log::WARNING, "Unable to retrieve IIS web server metrics, SEH exception: %s, %08x",
                     kind, code);
    return false;
}

// Copies the bytes because the record is a plain byte array, with no promise that offset is
// aligned for an int32_t.
int32_t readInt(const uint8_t* record, uint32_t offset) {
    int32_t value = 0;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

}  // namespace

// Takes process and system data from the running machine; the other constructor lets the caller
// supply both sources.
IIS7Metrics::IIS7Metrics(util::Log* log, ws::ReportPool* reportPool, platform::host::iis::GlobalServer* server,
                         uint32_t serverVersion)
    : IIS7Metrics(log, reportPool, server, serverVersion, platform::ProcessSource::system(),
                  platform::SystemInfo::system()) {}

IIS7Metrics::IIS7Metrics(util::Log* log, ws::ReportPool* reportPool, platform::host::iis::GlobalServer*,
                         uint32_t serverVersion, const platform::ProcessSource& processes,
                         const platform::SystemInfo& system)
    : log_(log), reportPool_(reportPool), serverVersion_(serverVersion) {
    init(serverVersion, processes, system);
}

IIS7Metrics::~IIS7Metrics() {}

void IIS7Metrics::init(uint32_t serverVersion, const platform::ProcessSource& processes,
                       const platform::SystemInfo& system) {
    knownVersion_ = isKnown(serverVersion);
    if (!knownVersion_) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Some IIS web server metrics will be unavailable, unknown IIS version 0x%X", serverVersion);
    } else {
        static const char* const modules[] = {"w3tp"};
        void* function = nullptr;
        if (util::Dso::findSymbol("ThreadPoolTerminate", false, 1, modules, &function)) {
            // locateThreadPool() handles a failed match itself. The guard is for memory faults,
            // which would otherwise leave the constructor.
            guarded(log_, [&] { locateThreadPool(static_cast<const uint8_t*>(function)); });
        } else {
            util::Log::logAt(log_, util::Log::WARNING,
                             "Some IIS web server metrics will be unavailable, unable to obtain ThreadPoolTerminate");
        }
    }
    // Read for unknown versions too, since the start time does not depend on the thread pool.
    startTime_ = readStartTime(log_, processes, system);
}

// Compares the code with the pattern byte by byte and then decodes the reference that follows it,
// as refType says. A mismatch or an unknown type throws RevEngException, an unreadable byte
// MemoryFault.
uintptr_t IIS7Metrics::resolveSignature(const uint8_t* code, const CodeSignature& signature) {
    if (code == nullptr) fail(util::String(signature.functionName).append(" is NULL"));
    const auto base = reinterpret_cast<uintptr_t>(code);
    const size_t length = std::strlen(signature.pattern);
    for (size_t i = 0; i < length; ++i) {
        const auto expected = static_cast<uint8_t>(signature.pattern[i]);
        uint8_t wanted = expected;
        if (signature.wildcardType == 1) {
            if (expected == WILDCARD_ANY) continue;
            if (expected == WILDCARD_ZERO) wanted = 0;
        } else if (signature.wildcardType != 0) {
            fail(util::String("Unknown wildcardType in signature"));
        }
        uint8_t actual = 0;
        // Reads one byte at a time, so nothing behind the first mismatch is touched.
        readChecked(base + i, &actual, 1);
        if (actual != wanted) {
            util::String detail;
            detail.format("%s signature mismatch @%x, expected: %x actual: %x", signature.functionName,
                          static_cast<unsigned>(i), static_cast<unsigned>(wanted), static_cast<unsigned>(actual));
            fail(detail);
        }
    }
    // The reference starts right after the pattern. SIGNATURE_A has 17 bytes, so for code at
    // 0x1000 the displacement lies at 0x1011; a value of 0x200 gives 0x1011 + 4 + 0x200 = 0x1215.
    const uintptr_t cursor = base + length;
    // Used for the two absolute forms, where a stored 0 would come back as a null address.
    auto absolute = [&](uintptr_t address) {
        if (address == 0) fail(util::String(signature.referenceName).append(" resolves to NULL"));
        return address;
    };
    switch (signature.refType) {
        case 0: {
            uint32_t address = 0;
            readChecked(cursor, &address, sizeof(address));
            return absolute(address);
        }
        case 1: {
            uint64_t address = 0;
            readChecked(cursor, &address, sizeof(address));
            return absolute(static_cast<uintptr_t>(address));
        }
        case 2: {
            // Relative forms count from behind the displacement, hence the 1 here and the 2, 4 and
            // 8 below. The value is signed: -16 leads to cursor - 15.
            int8_t d = 0;
            readChecked(cursor, &d, sizeof(d));
            return cursor + 1 + static_cast<intptr_t>(d);
        }
        case 3: {
            int16_t d = 0;
            readChecked(cursor, &d, sizeof(d));
            return cursor + 2 + static_cast<intptr_t>(d);
        }
        case 4:
        case 5: {
            int32_t d = 0;
            readChecked(cursor, &d, sizeof(d));
            // Type 5 counts from one byte further on than type 4, with the same 32-bit
            // displacement.
            return cursor + (signature.refType == 4 ? 4 : 5) + static_cast<intptr_t>(d);
        }
        case 6: {
            int64_t d = 0;
            readChecked(cursor, &d, sizeof(d));
            return cursor + 8 + static_cast<uintptr_t>(d);
        }
        default:
            fail(util::String("Unknown refType in signature"));
    }
}

uintptr_t IIS7Metrics::resolveForVersion(const uint8_t* code, uint32_t serverVersion) {
    switch (serverVersion) {
        case 0x7:
        case 0x50007:
            return resolveSignature(code, SIGNATURE_A);
        case 0x80000:
        case 0x80005:
            return resolveSignature(code, SIGNATURE_B);
        case 0xA0000:
            try {
                return resolveSignature(code, SIGNATURE_B);
            } catch (const RevEngException& first) {
                // A failed match leads to the second signature; a MemoryFault from the first
                // leaves at once, without this try.
                try {
                    return resolveSignature(code, SIGNATURE_C);
                } catch (const RevEngException& second) {
                    // Joins both messages, so that the log shows where each signature failed.
                    util::String both(first.what());
                    both.append("\n").append(second.what());
                    throw RevEngException(both);
                }
            }
        default:
            fail(util::String("Unsupported IIS version"));
    }
}

// Sets threadPool_ as the last step, after the variable, the pool pointer and the magic number
// have been read and checked. On each earlier exit the thread figures stay out of the reports
// while the counters still work.
void IIS7Metrics::locateThreadPool(const uint8_t* function) {
    try {
        const uintptr_t variable = resolveForVersion(function, serverVersion_);
        uintptr_t pool = 0;
        readChecked(variable, &pool, sizeof(pool));
        if (pool == 0) {
            util::Log::logAt(log_, util::Log::WARNING,
                             "IIS web server metrics: thread metrics will be unavailable, g_pThreadPool==NULL");
            return;
        }
        uint32_t magic = 0;
        readChecked(pool, &magic, sizeof(magic));
        if (magic != THREAD_POOL_MAGIC) {
            util::Log::logAt(
                log_, util::Log::WARNING,
                "IIS web server metrics: thread metrics will be unavailable, THREAD_POOL_DATA magic number "
                "mismatch");
            return;
        }
        // Keeps the variable's address, not the pool's, so that collect() notices when the server
        // clears or replaces the pool.
        threadPool_ = reinterpret_cast<void**>(variable);
    } catch (const RevEngException& e) {
        util::Log::logAt(log_, util::Log::WARNING, "Unable to initialize from ThreadPoolInitialize: %s", e.what());
    }
}

// Turns ticks since boot into microseconds on the scale of bootSeconds. With boot at 1000 s and
// 12345 ticks at 100 per second, 123 s and 45 ticks give 1123450000. A rate of zero or less is
// taken as 100.
int64_t IIS7Metrics::creationTimeMicros(int64_t bootSeconds, uint64_t startTicks, int64_t ticksPerSecond) {
    const auto perSecond = static_cast<uint64_t>(ticksPerSecond > 0 ? ticksPerSecond : 100);
    const uint64_t seconds = startTicks / perSecond;
    const uint64_t rest = startTicks % perSecond;
    // Whole seconds and remainder are scaled apart, because startTicks times a million could
    // overflow for a large tick count.
    return bootSeconds * MICROS_PER_SECOND + static_cast<int64_t>(seconds) * MICROS_PER_SECOND +
           static_cast<int64_t>(rest * MICROS_PER_SECOND / perSecond);
}

// Takes the parent process's start as the server's start time. Each failure gives -1, which
// collect() treats as unknown.
int64_t IIS7Metrics::readStartTime(util::Log* log, const platform::ProcessSource& processes,
                                   const platform::SystemInfo& system) {
    platform::ProcessStat self;
    // A parent PID of 0 counts as having no parent and ends the search like a failed read.
    if (processes.readStat(processes.currentProcessId(), self) != 0 || self.parentPid == 0) {
        util::Log::logAt(log, util::Log::WARNING, "Unable to retrieve IIS start time, cannot establish parent PID");
        return -1;
    }
    util::Log::logAt(log, util::Log::FINE, "Parent PID (for IIS start time): %u",
                     static_cast<unsigned>(self.parentPid));
    platform::ProcessStat parent;
    if (processes.readStat(self.parentPid, parent) != 0) {
        util::Log::logAt(log, util::Log::WARNING, "Unable to retrieve IIS start time, cannot find parent process");
        return -1;
    }
    int64_t boot = 0;
    if (!system.readBootTime(boot)) {
        util::Log::logAt(log, util::Log::WARNING,
                         "Unable to retrieve IIS start time, inconsistent SYSTEM_PROCESS_INFORMATION");
        return -1;
    }
    return creationTimeMicros(boot, parent.startTicks, processes.clockTicksPerSecond());
}

void IIS7Metrics::addRequest() {
    util::AtomicFlagGuard guard(requestCountLock_);
    guard.tryAcquire(util::AtomicFlagGuard::UNLIMITED);
    ++requestCount_;
}

// Has a lock of its own, so counting bytes does not wait for threads that count requests.
void IIS7Metrics::addTraffic(int64_t bytes) {
    util::AtomicFlagGuard guard(trafficLock_);
    guard.tryAcquire(util::AtomicFlagGuard::UNLIMITED);
    traffic_ += bytes;
}

// Returns 0 even when collect() failed; the failure shows in the log alone.
int32_t IIS7Metrics::run() {
    guarded(log_, [this] { collect(); });
    return 0;
}

void IIS7Metrics::collect() {
    ws::WebserverMetricsReport record;
    // The server's record first: a fault there leaves the counters for the next cycle.
    if (threadPool_ != nullptr) {
        uintptr_t pool = 0;
        // The pool pointer is fetched on each run. If it is null now, the thread figures are left
        // out of this report but threadPool_ stays, so the next run looks again.
        readChecked(reinterpret_cast<uintptr_t>(threadPool_), &pool, sizeof(pool));
        if (pool != 0) {
            uint8_t data[RECORD_BYTES];
            // One copy serves both the magic check and the three counts, so the values used come
            // from the same read that was checked.
            readChecked(pool, data, sizeof(data));
            uint32_t magic = 0;
            std::memcpy(&magic, data, sizeof(magic));
            if (magic == THREAD_POOL_MAGIC) {
                const int32_t total = readInt(data, TOTAL_THREADS_OFFSET);
                const int32_t active = readInt(data, ACTIVE_THREADS_OFFSET);
                const int32_t maximum = readInt(data, MAX_THREADS_OFFSET);
                QV_REQUEST_DEBUG(log_, DEBUG_REPORT_PROTOCOL,
                                    "(web server metrics) raw data: active/total/max threads: %ld/%ld/%ld",
                                    static_cast<long>(active), static_cast<long>(total), static_cast<long>(maximum));
                // The record holds total and active threads, and idle ones are the difference: 20
                // in total with 5 active gives 15.
                record.idleWorkers = static_cast<uint32_t>(total - active);
                record.busyWorkers = static_cast<uint32_t>(active);
                record.maxWorkers = static_cast<uint32_t>(maximum);
            } else {
                util::Log::logAt(
                    log_, util::Log::WARNING,
                    "IIS web server metrics: THREAD_POOL_DATA magic number mismatch, discarding reference");
                // Nothing sets the reference again after construction, so later reports go without
                // thread figures too.
                threadPool_ = nullptr;
            }
        }
    }
    int64_t requests = 0;
    {
        util::AtomicFlagGuard guard(requestCountLock_);
        guard.tryAcquire(util::AtomicFlagGuard::UNLIMITED);
        // The total is copied under the lock and the copy used from here on. Requests added while
        // the report is being built fall into the next one.
        requests = requestCount_;
    }
    int64_t traffic = 0;
    {
        util::AtomicFlagGuard guard(trafficLock_);
        guard.tryAcquire(util::AtomicFlagGuard::UNLIMITED);
        traffic = traffic_;
    }
    record.id = reportPool_->getSubAgentId();
    // Sends the growth, not the total: with 100 at the last report and 130 now, the record says
    // 30.
    record.requests = static_cast<uint64_t>(requests - lastRequests_);
    record.bytes = static_cast<uint64_t>(traffic - lastTraffic_);
    QV_REQUEST_DEBUG(log_, DEBUG_REPORT_PROTOCOL,
                        "(web server metrics) raw data: traffic==%" APR_INT64_T_FMT ", lastTraffic==%" APR_INT64_T_FMT,
                        traffic, lastTraffic_);
    const int64_t now = platform::Clock::system().nowMicros();
    record.startTime = static_cast<uint64_t>(startTime_);
    record.sampleTime = static_cast<uint64_t>(now);
    // An unknown start time gives -1 here, which the cast turns into the largest uint64_t value;
    // startTime above does the same.
    record.uptime = static_cast<uint64_t>(startTime_ < 0 ? -1 : now - startTime_);
    if (startTime_ >= 0) {
        QV_REQUEST_DEBUG(log_, DEBUG_REPORT_PROTOCOL,
                            "(web server metrics) raw data: currentTime==%" APR_INT64_T_FMT
                            ", restartTime==%" APR_INT64_T_FMT ", uptimeMicrosecs=%" APR_INT64_T_FMT,
                            now, startTime_, now - startTime_);
    }
    ws::ReportProtocol* report = reportPool_->acquire();
    // Gives the report back to the pool on leaving the function, also when sending throws.
    struct Release {
        ws::ReportPool* pool;
        ws::ReportProtocol* report;
        ~Release() { pool->release(report); }
    } release{reportPool_, report};
    report->sendWebserverMetrics(record);
    // Moved forward after sending, so a throw loses nothing. If the send at 130 fails after one at
    // 100, the next at 150 reports 50.
    lastRequests_ = requests;
    lastTraffic_ = traffic;
}

}  // namespace technology::iis
