// The web-server metrics of an IIS worker process: requests and response bytes per cycle, the
// worker thread counts of the server's thread pool, and the server's start time and uptime, as
// one web-server metrics record per cycle.
//
// The server exports nothing for its thread counts: its thread-pool library ("w3tp") is searched
// for the variable g_pThreadPool by matching the start of its ThreadPoolTerminate against the
// byte signature of the server generation and decoding the instruction-pointer-relative operand
// that follows. The library is read, never called; every read of its memory is checked, so a
// wrong guess costs the thread counts and never the process.
//
// Threads: the constructor on the server thread that makes the module context; run (trigger) on
// the trigger receiver's thread; addRequest and addTraffic on request threads, each counter under
// its own lock. The server's record is read without a lock.
#pragma once

#include <cstdint>

#include "platform/host/Iis.h"
#include "technology/webserver/config/IWebserverConfigurationHost.h"
#include "util/AtomicFlag.h"

namespace platform {
class ProcessSource;
class SystemInfo;
}  // namespace platform

namespace util {
class Log;
}

namespace technology::ws {
class ReportPool;
}

namespace technology::iis {

// The code expected at the start of a function and how the reference after it is read.
struct CodeSignature {
    // 0: every byte must match; 1: 0x99 matches any byte and 0xDD stands for a zero byte.
    uint32_t wildcardType;
    const char* functionName;
    // Zero-terminated, so a zero byte is written 0xDD.
    const char* pattern;
    // The operand after the pattern: 0 u32 and 1 u64 absolute address; 2, 3, 4 signed 8-, 16-,
    // 32-bit displacement from the operand's end; 5 a 32-bit displacement followed by a one-byte
    // immediate; 6 a 64-bit displacement.
    uint32_t refType;
    const char* referenceName;
};

// IIS 7.0 and 7.5; IIS 8.0 and 8.5, and the first try for IIS 10; the second try for IIS 10.
extern const CodeSignature SIGNATURE_A;
extern const CodeSignature SIGNATURE_B;
extern const CodeSignature SIGNATURE_C;

class IIS7Metrics : public ws::config::Triggerable {
public:
    static constexpr uint32_t THREAD_POOL_MAGIC = 0x41445054;  // "TPDA"
    static constexpr uint32_t TOTAL_THREADS_OFFSET = 16;
    static constexpr uint32_t ACTIVE_THREADS_OFFSET = 20;
    static constexpr uint32_t MAX_THREADS_OFFSET = 52;
    static constexpr uint32_t FAULT_ACCESS_VIOLATION = 0xC0000005;
    static constexpr uint32_t FAULT_CPP_THROW = 0xE06D7363;

    // Finds the thread pool (known versions) and the start time of the running system.
    IIS7Metrics(util::Log* log, ws::ReportPool* reportPool, platform::host::iis::GlobalServer* server,
                uint32_t serverVersion);
    // The start time from the process facts of the given sources.
    IIS7Metrics(util::Log* log, ws::ReportPool* reportPool, platform::host::iis::GlobalServer* server,
                uint32_t serverVersion, const platform::ProcessSource& processes, const platform::SystemInfo& system);
    virtual ~IIS7Metrics();
    IIS7Metrics(const IIS7Metrics&) = delete;
    IIS7Metrics& operator=(const IIS7Metrics&) = delete;

    // One collection cycle: one record to the report pool unless a fault stopped it. 0.
    int32_t run();
    void trigger() override { run(); }

    void addRequest();
    void addTraffic(int64_t bytes);

    // The address the signature's reference resolves to; throws RevEngException, or on an
    // unreadable code byte the fault that the guard reports as an access violation.
    static uintptr_t resolveSignature(const uint8_t* code, const CodeSignature& signature);
    // The signature (or signatures, B then C for IIS 10) of the server version resolved.
    static uintptr_t resolveForVersion(const uint8_t* code, uint32_t serverVersion);
    // The creation time of this process's parent in microseconds since 1970; -1 with a warning
    // when it cannot be found.
    static int64_t readStartTime(util::Log* log, const platform::ProcessSource& processes,
                                 const platform::SystemInfo& system);
    // Ticks after boot in microseconds since 1970.
    static int64_t creationTimeMicros(int64_t bootSeconds, uint64_t startTicks, int64_t ticksPerSecond);

    // The address of g_pThreadPool; null while unknown or after a failed check.
    void** getThreadPoolReference() const { return threadPool_; }
    int64_t getStartTime() const { return startTime_; }
    bool isKnownVersion() const { return knownVersion_; }

private:
    void init(uint32_t serverVersion, const platform::ProcessSource& processes, const platform::SystemInfo& system);
    void locateThreadPool(const uint8_t* function);
    void collect();

    util::Log* log_;
    ws::ReportPool* reportPool_;
    uint32_t serverVersion_;
    void** threadPool_ = nullptr;
    int64_t startTime_ = -1;
    int64_t requestCount_ = 0;
    util::AtomicFlag requestCountLock_;
    int64_t lastRequests_ = 0;
    int64_t traffic_ = 0;
    util::AtomicFlag trafficLock_;
    int64_t lastTraffic_ = 0;
    bool knownVersion_ = false;
};

}  // namespace technology::iis
