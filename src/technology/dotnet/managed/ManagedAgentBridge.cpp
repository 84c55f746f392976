/*
 * Hands out identifiers to managed agents and keeps what they report: a sampling count per
 * AppDomain and a shutdown callback. Initialization calls the two prepare methods; until then
 * serial, instance and string-cache numbers come back as -1. Serial numbers run on a lock-free
 * counter opened by a release/acquire flag, while the other two and the sampling map each have a
 * mutex of their own. The sampling mutex is made in the constructor, so the map can be used before
 * initialization.
 */
#include "technology/dotnet/managed/ManagedAgentBridge.h"

#include "agent/AgentParameters.h"
#include "agent/Controller.h"
#include "platform/host/Clr.h"
#include "technology/dotnet/Profiler.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/Mutex.h"

namespace technology::dotnet::managed {

using namespace platform::host::clr;

namespace {

// The first number not given: serial numbers run from 1 to 0x7FFFFFFE.
constexpr uint32_t SERIAL_LIMIT = 0x7FFFFFFF;

}  // namespace

ManagedAgentBridge::ManagedAgentBridge(Profiler& profiler)
    : profiler_(profiler),
      appDomainSamplingMutex_(std::make_unique<util::Mutex>(profiler.getPool(), "AppDomainSamplingMutex")) {}

ManagedAgentBridge::~ManagedAgentBridge() = default;

void ManagedAgentBridge::prepareSerialNumbers() {
    // The counter is set before the flag is released, so a thread that sees the flag also sees the
    // 1.
    serialNumber_.store(1, std::memory_order_relaxed);
    serialNumbersReady_.store(true, std::memory_order_release);
    if (stringCacheIdMutex_ == nullptr) {
        stringCacheIdMutex_ = std::make_unique<util::Mutex>(profiler_.getPool(), "StringCacheIdMutex");
    }
}

void ManagedAgentBridge::prepareInstanceIds() {
    // A repeated call keeps the mutex, since another thread may be holding it, and the ids go on
    // counting.
    if (instanceIdMutex_ == nullptr)
        instanceIdMutex_ = std::make_unique<util::Mutex>(profiler_.getPool(), "InstanceIdMutex");
}

int32_t ManagedAgentBridge::createSerialNumber() {
    agent::Controller* controller = profiler_.controller_;
    if (controller == nullptr || !controller->getAgentParameters().capture.load()) return -1;
    if (!serialNumbersReady_.load(std::memory_order_acquire)) return -1;
    for (;;) {
        // Only unique numbers are asked for: nothing else is ordered by the counter.
        const uint32_t previous = serialNumber_.fetch_add(1, std::memory_order_relaxed);
        // After 0x7FFFFFFE the next claim reads 0x7FFFFFFF and is refused: the counter stands at
        // 0x80000000, is swapped to 1, and the loop then claims 1. If another thread moved the
        // counter meanwhile, the swap fails and the loop tries again.
        if (previous >= 1 && previous < SERIAL_LIMIT) return static_cast<int32_t>(previous);
        // Only the last thread that passed the limit succeeds in starting over at 1.
        uint32_t passed = previous + 1;
        serialNumber_.compare_exchange_strong(passed, 1, std::memory_order_relaxed);
    }
}

int64_t ManagedAgentBridge::nextInstanceId() {
    if (instanceIdMutex_ == nullptr) return -1;
    util::AutoLock<util::Mutex> hold(*instanceIdMutex_);
    // Added as unsigned because signed overflow is undefined: after 0x7FFFFFFF the ids go on from
    // -0x80000000.
    instanceId_ = static_cast<int32_t>(static_cast<uint32_t>(instanceId_) + 1);
    return instanceId_;
}

int32_t ManagedAgentBridge::nextStringCacheId() {
    if (stringCacheIdMutex_ == nullptr) return -1;
    util::AutoLock<util::Mutex> hold(*stringCacheIdMutex_);
    // From 2 the result is 1 % 0x7FFFFFF9 + 2 = 3; from 0x7FFFFFFA the remainder is 0 and the ids
    // go on at 2.
    stringCacheId_ = ((stringCacheId_ - 1) % 0x7FFFFFF9) + 2;
    return stringCacheId_;
}

void ManagedAgentBridge::setIdCounters(int32_t serialNumber, int32_t stringCacheId) {
    if (!serialNumbersReady_.load(std::memory_order_acquire) || stringCacheIdMutex_ == nullptr) return;
    serialNumber_.store(static_cast<uint32_t>(serialNumber), std::memory_order_relaxed);
    util::AutoLock<util::Mutex> hold(*stringCacheIdMutex_);
    stringCacheId_ = stringCacheId;
}

void ManagedAgentBridge::notifyAppDomainSampling(uint64_t appDomainId, int32_t count) {
    if (appDomainSamplingMutex_ == nullptr) return;
    util::AutoLock<util::Mutex> hold(*appDomainSamplingMutex_);
    if (count <= 0) {
        appDomainSampling_.erase(appDomainId);
    } else {
        appDomainSampling_[appDomainId] = count;
    }
}

void ManagedAgentBridge::removeAppDomainSampling(uint64_t appDomainId) {
    util::AutoLock<util::Mutex> hold(*appDomainSamplingMutex_);
    appDomainSampling_.erase(appDomainId);
}

int32_t ManagedAgentBridge::getAppDomainSamplingCount() {
    if (appDomainSamplingMutex_ == nullptr) return 0;
    util::AutoLock<util::Mutex> hold(*appDomainSamplingMutex_);
    return static_cast<int32_t>(appDomainSampling_.size());
}

void ManagedAgentBridge::setShutdownCallback(void* callback) {
    if (shutdownCallback_.load() != nullptr) {
        profiler_.logAt(util::Log::FINE, "callback already registered - doing nothing");
        return;
    }
    if (profiler_.getCorProfilerInfo() == nullptr) {
        profiler_.logAt(util::Log::WARNING, "No ICorProfilerInfo - interface present");
        return;
    }
    ThreadID thread = 0;
    ContextID context = 0;
    profiler_.getCorProfilerInfo()->GetCurrentThreadID(&thread);
    profiler_.getCorProfilerInfo()->GetThreadContext(thread, &context);
    profiler_.logAt(util::Log::INFO, "Got %i as ThreadID and %i as Context - registering Callback for shutdown",
                    static_cast<int>(thread), static_cast<int>(context));
    // The swap decides between threads that both passed the check at the top: the first callback
    // stays.
    void* none = nullptr;
    shutdownCallback_.compare_exchange_strong(none, callback);
}

}  // namespace technology::dotnet::managed
