// The profiler's services for the managed agents: identifiers, the AppDomain sampling map and
// the stored callbacks.
#include "agent/AgentParameters.h"
#include "agent/Controller.h"
#include "platform/host/Clr.h"
#include "technology/dotnet/Profiler.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/Mutex.h"

namespace technology::dotnet {

using namespace platform::host::clr;

int32_t Profiler::createSerialNumber() {
    agent::Controller* controller = controller_;
    if (controller == nullptr || !controller->getAgentParameters().capture.load()) return -1;
    if (serialNoMutex_ == nullptr) return -1;
    util::AutoLock<util::Mutex> hold(*serialNoMutex_);
    if (serialNumber_ <= 0 || serialNumber_ == 0x7FFFFFFF) serialNumber_ = 1;
    return serialNumber_++;
}

int64_t Profiler::nextInstanceId() {
    if (instanceIdMutex_ == nullptr) return -1;
    util::AutoLock<util::Mutex> hold(*instanceIdMutex_);
    instanceId_ = static_cast<int32_t>(static_cast<uint32_t>(instanceId_) + 1);
    return instanceId_;
}

int32_t Profiler::nextStringCacheId() {
    if (stringCacheIdMutex_ == nullptr) return -1;
    util::AutoLock<util::Mutex> hold(*stringCacheIdMutex_);
    stringCacheId_ = ((stringCacheId_ - 1) % 0x7FFFFFF9) + 2;
    return stringCacheId_;
}

void Profiler::setIdCounters(int32_t serialNumber, int32_t stringCacheId) {
    if (serialNoMutex_ == nullptr || stringCacheIdMutex_ == nullptr) return;
    {
        util::AutoLock<util::Mutex> hold(*serialNoMutex_);
        serialNumber_ = serialNumber;
    }
    util::AutoLock<util::Mutex> hold(*stringCacheIdMutex_);
    stringCacheId_ = stringCacheId;
}

void Profiler::notifyAppDomainSampling(uint64_t appDomainId, int32_t count) {
    if (appDomainSamplingMutex_ == nullptr) return;
    util::AutoLock<util::Mutex> hold(*appDomainSamplingMutex_);
    if (count <= 0) {
        appDomainSampling_.erase(appDomainId);
    } else {
        appDomainSampling_[appDomainId] = count;
    }
}

int32_t Profiler::getAppDomainSamplingCount() {
    if (appDomainSamplingMutex_ == nullptr) return 0;
    util::AutoLock<util::Mutex> hold(*appDomainSamplingMutex_);
    return static_cast<int32_t>(appDomainSampling_.size());
}

void Profiler::setShutdownCallback(void* callback) {
    if (shutdownCallback_.load() != nullptr) {
        logAt(util::Log::FINE, "callback already registered - doing nothing");
        return;
    }
    if (corProfilerInfo_ == nullptr) {
        logAt(util::Log::WARNING, "No ICorProfilerInfo - interface present");
        return;
    }
    ThreadID thread = 0;
    ContextID context = 0;
    corProfilerInfo_->GetCurrentThreadID(&thread);
    corProfilerInfo_->GetThreadContext(thread, &context);
    logAt(util::Log::INFO, "Got %i as ThreadID and %i as Context - registering Callback for shutdown",
          static_cast<int>(thread), static_cast<int>(context));
    void* none = nullptr;
    shutdownCallback_.compare_exchange_strong(none, callback);
}

}  // namespace technology::dotnet
