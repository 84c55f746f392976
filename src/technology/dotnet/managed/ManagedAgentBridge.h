// What the managed agents ask of the profiler besides the thread and heap dumps: identifiers,
// the AppDomain sampling map and the stored callbacks. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

namespace util {
class Mutex;
}

namespace technology::dotnet {
class Profiler;
}

namespace technology::dotnet::managed {

class ManagedAgentBridge {
public:
    explicit ManagedAgentBridge(Profiler& profiler);
    ~ManagedAgentBridge();
    ManagedAgentBridge(const ManagedAgentBridge&) = delete;
    ManagedAgentBridge& operator=(const ManagedAgentBridge&) = delete;

    // Initialize's steps: the serial number starts at 1 again and is given from then on (the
    // string-cache id's lock is made once), and, for an active agent, the instance ids' lock is
    // made once.
    void prepareSerialNumbers();
    void prepareInstanceIds();

    // The next serial number (1 to 0x7FFFFFFE, then 1 again); -1 without controller or while the
    // collector's capture flag is off (the counter stays), and before Initialize.
    int32_t createSerialNumber();
    // 0 first, then 1, 2, ...; -1 before an active Initialize.
    int64_t nextInstanceId();
    // 3 first, then 4, ... up to 0x7FFFFFFA, then 2, 3, ...; -1 before Initialize.
    int32_t nextStringCacheId();
    // Test seam: the serial number given next and the string-cache id given last.
    void setIdCounters(int32_t serialNumber, int32_t stringCacheId);
    // 1 first.
    int32_t nextNativePoolId() { return nativePoolId_.fetch_add(1) + 1; }
    // 0 first.
    int32_t nextNativeTagId() { return nextTagId_.fetch_add(1); }

    // A count of 0 or less forgets the AppDomain, a positive one stores it.
    void notifyAppDomainSampling(uint64_t appDomainId, int32_t count);
    int32_t getAppDomainSamplingCount();
    void removeAppDomainSampling(uint64_t appDomainId);

    // Stores the managed agent's shut-down function once (never called by the agent).
    void setShutdownCallback(void* callback);
    void setTestCallback(void* callback) { testCallback_.store(callback); }

private:
    Profiler& profiler_;
    // The next serial number, 1 before the profiler publishes itself; at 0 or past 0x7FFFFFFE
    // (the seam may set either) it starts over at 1.
    std::atomic<uint32_t> serialNumber_{1};
    std::atomic<bool> serialNumbersReady_{false};  // set by prepareSerialNumbers
    std::unique_ptr<util::Mutex> stringCacheIdMutex_;
    int32_t stringCacheId_ = 2;  // under stringCacheIdMutex_
    std::unique_ptr<util::Mutex> instanceIdMutex_;
    int32_t instanceId_ = -1;  // under instanceIdMutex_
    std::atomic<int32_t> nativePoolId_{0};
    std::atomic<int32_t> nextTagId_{0};
    std::unique_ptr<util::Mutex> appDomainSamplingMutex_;  // "AppDomainSamplingMutex"
    std::map<uint64_t, int32_t> appDomainSampling_;        // under appDomainSamplingMutex_
    std::atomic<void*> shutdownCallback_{nullptr};
    std::atomic<void*> testCallback_{nullptr};
};

}  // namespace technology::dotnet::managed
