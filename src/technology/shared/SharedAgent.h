// The base of the Java, .NET, native-kit and host agents: runtime-suspension timing, the one-time
// check of the average transformation time, the loaded-classes registry and the forwarding of
// the collector's sampling commands to the agent's sampler.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/BaseAgent.h"
#include "technology/shared/StandardEventSenderParts.h"

namespace util {
class Counter;
class Log;
class Mutex;
}  // namespace util

namespace technology::shared {

class LoadedClasses;
class SamplingControl;

class SharedAgent : public agent::BaseAgent {
public:
    // Suspension reasons that feed the suspension statistics.
    static constexpr int32_t REASON_GARBAGE_COLLECTION = 2;
    static constexpr int32_t REASON_SEVEN = 7;

    // As BaseAgent; also creates "GCTimeMutex", the transformation-check mutex and the
    // transformation sample counter in the agent pool, and names the standard event sender parts.
    SharedAgent(int32_t technologyType, util::Log* log);

    // Overrides of BaseAgent, in its slot order.

    // Deletes the loaded-classes registry, the sample counter and the mutexes.
    ~SharedAgent() override;
    // The base's test.
    bool isTscEnabled() override;
    // Under "GCTimeMutex": true with the reason stored (when reason is not null) while a
    // suspension is open; otherwise 0 is stored and false returned. Any thread.
    bool getSuspensionReason(int32_t* reason) override;
    // The base's shut-down of the metrics.
    void shutdownMetrics() override;
    // The base's calibration; the pending transformation samples are rescaled from the old to
    // the new tick frequency.
    bool calibrateTimeProvider(int32_t timerKind, int32_t value) override;
    // The base's start-up information, then "Agent library" with the agent library's path
    // ("unknown" when it cannot be determined).
    void logStartupInfo(const char* technology) override;
    // A SharedEventSender (null without configuration).
    agent::communication::EventSender* createEventSender() override;

    // New virtual operations, in slot order.

    // Opens a suspension at ticks unless one is open (a start at or before tick 0 is ignored).
    // Called by the thread reporting the suspension.
    virtual void gcStarted(int32_t reason, int64_t ticks);
    // gcStarted with the time provider's current ticks.
    virtual void gcStartedNow(int32_t reason);
    // Closes the open suspension: sends the runtime-suspension event (a failure is logged),
    // counts reasons 2 and 7 in the suspension statistics and adds the duration to the total GC
    // time. Returns the duration in ticks, 0 when no suspension was open.
    virtual int64_t gcFinished();
    // Nothing in this class; the technology agents create and start their sampler.
    virtual void startSampling();
    virtual void stopSampling();
    // The collector's sampling commands 85 to 89; each does nothing without sampler. Plain stores
    // into the sampler without a lock. Controller thread.
    // 85: the age is given in microseconds and stored in nanoseconds (saturated); a percentage
    // below 1 is stored as 1, so that the sampler never divides by it.
    virtual void startTransactionSampling(int32_t overheadPercentage, int64_t maximumAgeMicros);
    // 86.
    virtual void stopTransactionSampling();
    // 87.
    virtual void startAmbientSampling(int32_t intervalMicros);
    // 88: also asks the sampler to forget its threads.
    virtual void stopAmbientSampling();
    // 89.
    virtual void clearTransactionSamplingCache();
    // Forwarding to the sampler. Without sampler nothing happens; whatever the sampler throws is
    // logged at warning and never reaches the caller.
    // False without sampler or on failure.
    virtual bool addTransaction(int32_t transactionId, void* threadArgument);
    virtual void removeTransaction(int32_t transactionId, void* threadArgument);
    // -1 without sampler or on failure.
    virtual int32_t getMethodIndex(int64_t methodId, int32_t value, const char* methodName,
                                   const char* signature, const char* className);
    virtual void cleanupTransactions(void* context, const int32_t* transactionIds, int32_t count);
    virtual void addThreadSample(void* sample, int64_t first, int64_t second);
    virtual void addTransactionSample(void* sample, intptr_t first, intptr_t second);
    // The sampler's addThread; false without sampler or on failure.
    virtual bool registerThread(int64_t threadId, void* thread);

    // Non-virtual operations.

    // Records one transformation from start to end ticks in the transformation statistic and,
    // until the one-time average check has run, in the sample counter (options
    // "transformationsamples" and "transformationmaxavgwait"). Any thread; the check runs once
    // and its report to the collector is made outside every lock of this class.
    void addTransformationTime(int64_t startTicks, int64_t endTicks);

    // Suspensions started since construction. Any thread.
    int64_t getGCActivations() const { return gcActivations_.load(std::memory_order_relaxed); }
    // Total duration of finished suspensions in milliseconds. Any thread.
    int64_t getTotalGCTime() const { return totalGcTime_.load(std::memory_order_relaxed); }

    // Under "GCTimeMutex": the suspension count and time (ticks) of reasons 2 and 7 since the
    // last call, then both reset to 0. Called by the runtime-suspension statistics provider.
    void takeSuspensionStatistics(int32_t& count, int64_t& time);

    bool isInitialized() const { return initialized_.load(std::memory_order_acquire); }
    void setInitialized(bool initialized) { initialized_.store(initialized, std::memory_order_release); }

    // Null while the agent has no sampler. The sampler is not owned; the technology agent sets
    // it before it starts the sampling thread and clears it only after that thread has ended.
    SamplingControl* getSampler() const { return sampler_.load(std::memory_order_acquire); }
    void setSampler(SamplingControl* sampler) { sampler_.store(sampler, std::memory_order_release); }

    // Null until the technology agent has created its registry.
    LoadedClasses* getLoadedClasses() const { return loadedClasses_; }
    // Takes ownership; deletes a registry set before. Start-up thread, before any class arrives.
    void setLoadedClasses(LoadedClasses* loadedClasses);

    // True while the one-time transformation check has not run yet.
    bool isTransformationCheckPending() const {
        return transformationSampleCounter_.load(std::memory_order_acquire) != nullptr;
    }

protected:
    // Fields in declaration order.
    std::atomic<util::Counter*> transformationSampleCounter_{nullptr};  // under transformationCheckMutex_
    std::atomic<bool> initialized_{false};
    int32_t gcReason_ = 0;                   // under gcTimeMutex_
    int64_t gcStart_ = 0;                    // under gcTimeMutex_; 0 while none is open
    std::atomic<int64_t> gcActivations_{0};
    std::atomic<int64_t> totalGcTime_{0};    // milliseconds
    std::atomic<SamplingControl*> sampler_{nullptr};  // not owned
    LoadedClasses* loadedClasses_ = nullptr;
    util::Mutex* gcTimeMutex_ = nullptr;
    int32_t suspensionCount_ = 0;            // under gcTimeMutex_
    int64_t suspensionTime_ = 0;             // under gcTimeMutex_; ticks
    // Serialises the steps of the one-time transformation check and the rescaling.
    util::Mutex* transformationCheckMutex_ = nullptr;

private:
    StandardEventSenderParts standardParts_;

    // Sends the runtime-suspension event (sub-agent -1) when the agent has an event sender.
    void sendRuntimeSuspension(int64_t start, int64_t end, int32_t reason);
    // Logs the result of the check and reports an exceeded maximum to the collector.
    void reportTransformationCheck(int64_t count, int64_t averageMillis, int64_t maximumMillis);
};

}  // namespace technology::shared
