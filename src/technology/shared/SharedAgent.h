// The base of the Java, .NET, native-kit and host agents: runtime-suspension timing, the
// loaded-classes registry and the forwarding of the collector's sampling commands.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/BaseAgent.h"

namespace util {
class Counter;
class Log;
class Mutex;
}  // namespace util

namespace technology::shared {

class LoadedClasses;
namespace thread {
class Sampling;
}

class SharedAgent : public agent::BaseAgent {
public:
    // As BaseAgent; also creates "GCTimeMutex" and the transformation sample counter in the
    // agent pool.
    SharedAgent(int32_t technologyType, util::Log* log);

    // Overrides of BaseAgent, in its slot order.

    ~SharedAgent() override;
    // Under "GCTimeMutex": true with the reason stored (when reason is not null) while a
    // suspension is open; otherwise 0 is stored and false returned. Any thread.
    bool getSuspensionReason(int32_t* reason) override;

    // New virtual operations, in slot order.

    // Opens a suspension at ticks unless one is open. Called by the thread reporting the
    // suspension.
    virtual void gcStarted(int32_t reason, int64_t ticks);
    // gcStarted with the time provider's current ticks.
    virtual void gcStartedNow(int32_t reason);
    // Closes the open suspension: sends the runtime-suspension event, counts reasons 2 and 7
    // in the suspension statistics and adds the duration to the total GC time. Returns the
    // duration in ticks, 0 when no suspension was open.
    virtual int64_t gcFinished();
    // Nothing in this class.
    virtual void startSampling();
    // Nothing in this class.
    virtual void stopSampling();
    // The collector's sampling commands 85 to 89; each does nothing without sampler. They store
    // into the sampler without a lock; the sampling thread takes the values up in its next cycle.
    virtual void startTransactionSampling(int32_t overheadPercentage, int64_t maximumAgeMicros) = 0;
    virtual void stopTransactionSampling() = 0;
    virtual void startAmbientSampling(int32_t intervalMicros) = 0;
    virtual void stopAmbientSampling() = 0;
    virtual void clearTransactionSamplingCache() = 0;

    // Non-virtual operations.

    // Suspensions started since construction. Any thread.
    int64_t getGCActivations() const { return gcActivations_.load(std::memory_order_relaxed); }
    // Total duration of finished suspensions in milliseconds. Any thread.
    int64_t getTotalGCTime() const { return totalGcTime_.load(std::memory_order_relaxed); }

    // Under "GCTimeMutex": the suspension count and time (ticks) of reasons 2 and 7 since the
    // last call, then both reset to 0. Called by the runtime-suspension statistics provider.
    void takeSuspensionStatistics(int32_t& count, int64_t& time);

    bool isInitialized() const { return initialized_.load(std::memory_order_acquire); }
    void setInitialized(bool initialized) { initialized_.store(initialized, std::memory_order_release); }
    // Null while the agent has no sampler.
    thread::Sampling* getSampler() const { return sampler_; }
    LoadedClasses* getLoadedClasses() const { return loadedClasses_; }

protected:
    // Fields in declaration order.
    util::Counter* transformationSampleCounter_ = nullptr;
    std::atomic<bool> initialized_{false};
    int32_t gcReason_ = 0;                   // under gcTimeMutex_
    int64_t gcStart_ = 0;                    // under gcTimeMutex_; 0 while none is open
    std::atomic<int64_t> gcActivations_{0};
    std::atomic<int64_t> totalGcTime_{0};    // milliseconds
    thread::Sampling* sampler_ = nullptr;    // not owned
    LoadedClasses* loadedClasses_ = nullptr;
    util::Mutex* gcTimeMutex_ = nullptr;
    int32_t suspensionCount_ = 0;            // under gcTimeMutex_
    int64_t suspensionTime_ = 0;             // under gcTimeMutex_; ticks

private:
    // Sends the runtime-suspension event (sub-agent -1) when the agent has an event sender.
    void sendRuntimeSuspension(int64_t start, int64_t end, int32_t reason);
};

}  // namespace technology::shared
