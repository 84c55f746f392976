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

ManagedAgentBridge::ManagedAgentBridge(Profiler& profiler)
    : profiler_(profiler),
      appDomainSamplingMutex_(std::make_unique<util::Mutex>(profiler.getPool(), "AppDomainSamplingMutex")) {}

ManagedAgentBridge::~ManagedAgentBridge() = default;

void ManagedAgentBridge::prepareSerialNumbers() {
    serialNumber_ = 1;
    if (serialNoMutex_ == nullptr) serialNoMutex_ = std::make_unique<util::Mutex>(profiler_.getPool(), "SerialNoMutex");
    if (stringCacheIdMutex_ == nullptr) {
        stringCacheIdMutex_ = std::make_unique<util::Mutex>(profiler_.getPool(), "StringCacheIdMutex");
    }
}

void ManagedAgentBridge::prepareInstanceIds() {
    if (instanceIdMutex_ == nullptr)
        instanceIdMutex_ = std::make_unique<util::Mutex>(profiler_.getPool(), "InstanceIdMutex");
}

int32_t ManagedAgentBridge::createSerialNumber() {
    agent::Controller* controller = profiler_.controller_;
    if (controller == nullptr || !controller->getAgentParameters().capture.load()) return -1;
    if (serialNoMutex_ == nullptr) return -1;
    util::AutoLock<util::Mutex> hold(*serialNoMutex_);
    if (serialNumber_ <= 0 || serialNumber_ == 0x7FFFFFFF) serialNumber_ = 1;
    return serialNumber_++;
}

int64_t ManagedAgentBridge::nextInstanceId() {
    if (instanceIdMutex_ == nullptr) return -1;
    util::AutoLock<util::Mutex> hold(*instanceIdMutex_);
    instanceId_ = static_cast<int32_t>(static_cast<uint32_t>(instanceId_) + 1);
    return instanceId_;
}

int32_t ManagedAgentBridge::nextStringCacheId() {
    if (stringCacheIdMutex_ == nullptr) return -1;
    util::AutoLock<util::Mutex> hold(*stringCacheIdMutex_);
    stringCacheId_ = ((stringCacheId_ - 1) % 0x7FFFFFF9) + 2;
    return stringCacheId_;
}

void ManagedAgentBridge::setIdCounters(int32_t serialNumber, int32_t stringCacheId) {
    if (serialNoMutex_ == nullptr || stringCacheIdMutex_ == nullptr) return;
    {
        util::AutoLock<util::Mutex> hold(*serialNoMutex_);
        serialNumber_ = serialNumber;
    }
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
    void* none = nullptr;
    shutdownCallback_.compare_exchange_strong(none, callback);
}

}  // namespace technology::dotnet::managed
