// The CPU sampler of one agent. The "cpuSampling" thread wakes every few ticks (10 ms each)
// and captures the stacks of the threads running registered transactions (Sampling events) and,
// independently, of every thread of the runtime (AmbientSampling events). Frames travel as
// method indexes handed out by the sampler's MethodMap, and a stack only from the frame that
// changed since the previous capture of the same thread or transaction. How stacks are obtained
// is the SamplingInterface's business.
//
// Threads:
// - The command setters are plain atomic stores from the controller thread.
// - addTransaction, removeTransaction, addThread and getMethodIndex run on monitored threads:
//   they take only short locks and never wait on the collector. When the method table is reset
//   while the event sender cannot take the reset event, the event stays pending and no new
//   index is given out until it has been sent (by the next index request or the sampling
//   thread), so the collector never sees an index before the reset that voids the old ones.
// - start/stopSamplingThread from the agent's threads (not the sampling thread).
// - getCurrentValue and the counters from the statistics provider's timer thread.
// - Everything else on the sampling thread.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "technology/shared/SamplingControl.h"
#include "technology/shared/thread/IndicesListener.h"
#include "technology/shared/thread/MethodMap.h"
#include "technology/shared/thread/SampledTransaction.h"
#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/Condition.h"
#include "util/Counter.h"
#include "util/HashMap.h"
#include "util/NonReentrantAtomicLock.h"

namespace agent::communication {
class EventSender;
}

namespace technology::shared {
class SharedAgent;
}

namespace technology::shared::thread {

class SamplingInterface;
class Slice;

class Sampling : public IndicesListener, public SamplingControl {
public:
    static constexpr int32_t TABLE_SIZE = 512;
    static constexpr int32_t MAX_TRANSACTIONS = TABLE_SIZE - 1;
    static constexpr int64_t DEFAULT_TICK = 10000;  // microseconds
    static constexpr int32_t DEFAULT_AMBIENT_INTERVAL = 1000000;
    static constexpr int32_t FIRST_TRANSACTION_COUNTDOWN = 3;
    static constexpr int32_t FIRST_AMBIENT_COUNTDOWN = 15;
    static constexpr int32_t IDLE_COUNTDOWN = 100;
    static constexpr int32_t MAX_TRANSACTION_COUNTDOWN = 500;
    static constexpr int32_t UNMEASURED_TRANSACTION_COUNTDOWN = 5;
    static constexpr int32_t STATISTICS_CYCLES = 50;
    static constexpr int32_t COUNTERS = 5;

    // The sampling thread's time and waits. The real one reads the agent's time provider and
    // waits on the condition; tests step virtual time instead. Sampling thread, except nanos
    // and ticks, which the registering threads read too.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual int64_t nanos() = 0;
        virtual int64_t ticks() = 0;
        // The calling thread's CPU time.
        virtual int64_t threadCpuTime() = 0;
        // Waits on condition for at most micros; stopSamplingThread signals it.
        virtual void waitFor(util::Condition& condition, int64_t micros) = 0;
    };

    // agent is not owned and outlives the sampler. Builds everything in a pool below the
    // agent's; the method map's limit is the option "maxsamplingmethodtablesize". Stopped, all
    // sampling off. Throws AprException or std::bad_alloc.
    explicit Sampling(SharedAgent* agent);
    // Stops a running thread, then frees the slices, the tables and the rest.
    ~Sampling() override;

    Sampling(const Sampling&) = delete;
    Sampling& operator=(const Sampling&) = delete;

    // Not owned. Set by the creating agent before startSamplingThread.
    void setImplementation(SamplingInterface* implementation) { implementation_ = implementation; }
    SamplingInterface* getImplementation() const { return implementation_; }
    // Not owned; null restores the agent clock. Only while no thread runs.
    void setClock(Clock* clock);

    // Starts "cpuSampling" in simple mode when the implementation asks for it, else in normal
    // mode. Throws AprException with the runtime's status (the running flag is then clear).
    // Nothing when a thread exists already.
    void startSamplingThread();
    // Clears the running flag, wakes the thread and joins it; also joins a thread that ended by
    // itself. Not on the sampling thread.
    void stopSamplingThread();

    // The collector's commands (SamplingControl).
    void setTransactionSamplingEnabled(bool enabled) override;
    // Values below 1 count as 1.
    void setOverheadPercentage(int32_t percentage) override;
    void setMaximumTransactionAge(int64_t nanos) override;
    void setAmbientSamplingEnabled(bool enabled) override;
    void setAmbientInterval(int32_t micros) override;
    void requestClearThreads() override;
    // Both clear requests (carried out by the next cycle that samples), then the
    // implementation's resetCache.
    void requestCacheClear() override;

    // On the transaction's own thread: false (nothing kept) while transaction sampling is off,
    // the agent is not initialized, the thread does not run, the thread has no reference or 511
    // transactions are registered.
    bool addTransaction(int32_t transactionId, void* threadArgument) override;
    // Removes the first entry of transactionId; its thread reference is released here unless
    // the sampling thread holds the entry (then that thread releases it).
    void removeTransaction(int32_t transactionId, void* threadArgument) override;
    // Forwarded to the implementation.
    int32_t getMethodIndex(int64_t methodId, int32_t value, const char* methodName, const char* signature,
                           const char* className) override;
    void cleanupTransactions(void* context, const int32_t* transactionIds, int32_t count) override;
    void addThreadSample(void* sample, int64_t first, int64_t second) override;
    void addTransactionSample(void* sample, intptr_t first, intptr_t second) override;
    // A known thread is marked seen; an unknown one is announced (registerThread, under the
    // known-thread lock) and kept when that succeeds. True when the thread is known afterwards.
    bool addThread(int64_t threadId, void* thread) override;

    // Sampling thread: the slice of a thread or of an entry's transaction, made on first use.
    // Throws std::bad_alloc.
    Slice* findSliceByThread(int32_t threadId);
    Slice* findSlice(const SampledTransaction& entry);
    // Deletes the slice findSliceByThread made for threadId, if any. Any thread.
    void removeSliceByThread(int32_t threadId) { eraseSlice(threadSlices_, threadId); }
    // Every known thread is announced again when next seen.
    void clearKnownThreads();
    // The implementation's capture time, nanoseconds.
    void addSampleDuration(int64_t nanos);
    // The sampling thread's own CPU time, refreshed every 50 cycles. Any thread.
    int64_t getCurrentValue();
    // The AmbientSampling end marker: thread id -1, everything else 0. False when not sent.
    bool sendSamplingEnd();

    // IndicesListener, under the MethodMap mutex. A new index is announced only once a pending
    // reset event has been sent.
    bool indexAdded(int64_t methodId, int32_t index, void* extra) override;
    // The implementation's resetCache, then the reset event (MethodId -1) is sent, or kept
    // pending when the event sender cannot take it now; never waits.
    void indicesCleared() override;

    // One attempt at the pending reset event; true when none is pending afterwards. Any thread.
    bool sendPendingReset();
    bool isResetPending() const {
        return resetsSent_.load(std::memory_order_acquire) < resetsRequested_.load(std::memory_order_acquire);
    }

    MethodMap& getMethodMap() { return *methodMap_; }
    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    // The normal-mode thread is sampling.
    bool isActive() const { return active_.load(std::memory_order_acquire); }
    bool isTransactionSamplingEnabled() const { return transactionFlag_.load(std::memory_order_relaxed); }
    bool isAmbientSamplingEnabled() const { return ambientFlag_.load(std::memory_order_relaxed); }
    int32_t getOverheadPercentage() const { return overheadPercentage_.load(std::memory_order_relaxed); }
    int64_t getMaximumTransactionAge() const { return maximumAge_.load(std::memory_order_relaxed); }
    int32_t getAmbientInterval() const { return ambientInterval_.load(std::memory_order_relaxed); }
    int32_t getTransactionCount();

    // The counters in the order the statistics event carries them: transaction-cycle
    // duration, ambient-cycle duration, transactions captured, the unused fourth, capture
    // duration. Durations in nanoseconds.
    void getStatisticsCounters(util::Counter* counters[COUNTERS]);

    // The sampling tick in microseconds: 10000, four times that once a sampler was made with
    // debugIncreasedTimeoutsNative (or debugIncreasedEventSenderTimeoutsNative) set.
    static int64_t getTick();
    // The largest time stamps (time-provider ticks) read so far for each kind; never decrease.
    static int64_t getTransactionTimestamp();
    static int64_t getAmbientTimestamp();

private:
    using SliceMap = util::HashMap<int32_t, Slice*>;

    class AgentClock;

    // The sampling thread's body: a sampling run in the guard; a failed one stops sampling.
    void samplingThreadBody();
    void runSampling();
    void runSimpleSampling();
    // Registration with the CPU accounting and the implementation's initialize; false when the
    // thread has to end.
    bool beginThread();
    // Sampling thread: one normal-mode loop until stop or an exception.
    void runCycles(SampledTransaction* current, int32_t& currentCount, SampledTransaction* selection,
                   SampledTransaction* snapshot);
    void applyPendingClears();
    void ambientCycle(int32_t cycle);
    // Copies the shared table into snapshot, marking its entries taken; returns the count.
    int32_t takeSnapshot(SampledTransaction* snapshot);
    void mergeTransactions(SampledTransaction* current, int32_t& currentCount, const SampledTransaction* snapshot,
                           int32_t snapshotCount);
    // The dropped entry's reference is released and its slice destroyed.
    void dropEntry(const SampledTransaction& entry);
    int32_t nextTransactionCountdown();
    void sendTransactionSlices(int64_t timestamp);
    void sendThreadSlices(int64_t timestamp);
    // After the thread ends: the shared entries it held go back to the registering side, and
    // the references of entries removed meanwhile are released.
    void releaseTaken(const SampledTransaction* current, int32_t currentCount);
    void destroySlices(SliceMap& map);
    void eraseSlice(SliceMap& map, int32_t key);
    agent::communication::EventSender* sender() const;
    bool isAgentInitialized() const;
    bool isSenderReady() const;
    bool isDebug() const;
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    SharedAgent* agent_;  // not owned
    util::AprPool pool_;
    std::unique_ptr<MethodMap> methodMap_;
    SamplingInterface* implementation_ = nullptr;  // not owned
    int32_t transactionCount_ = 0;                 // under threadsLock_
    std::unique_ptr<SampledTransaction[]> table_;  // TABLE_SIZE entries, under threadsLock_
    util::NonReentrantAtomicLock threadsLock_;
    SliceMap transactionSlices_;
    util::HashMap<int32_t, bool> knownThreads_;
    SliceMap threadSlices_;
    std::atomic<bool> clearMethods_{false};
    std::atomic<bool> clearThreads_{false};
    util::FunctionRunnable samplingRunnable_{[this](apr_thread_t*) { samplingThreadBody(); }};
    std::unique_ptr<util::AprThread> thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> active_{false};
    std::atomic<bool> ambientFlag_{false};
    std::atomic<int32_t> ambientInterval_{DEFAULT_AMBIENT_INTERVAL};
    std::atomic<bool> transactionFlag_{false};
    std::atomic<int32_t> overheadPercentage_{1};
    std::atomic<int64_t> maximumAge_{0};
    util::Counter ambientCycleDuration_;
    util::Counter transactionCycleDuration_;
    util::Counter transactionsCaptured_;
    util::Counter fourthCounter_;
    util::Counter captureDuration_;
    int64_t samplingCpuTime_ = 0;  // under statisticsLock_
    util::NonReentrantAtomicLock statisticsLock_;
    util::Condition condition_;
    // Clears of the method table, and how many of them the reset events sent so far cover.
    std::atomic<uint64_t> resetsRequested_{0};
    std::atomic<uint64_t> resetsSent_{0};
    std::atomic<bool> resetSending_{false};
    bool simpleMode_ = false;
    uint32_t ambientRound_ = 0;  // sampling thread
    std::unique_ptr<Clock> agentClock_;
    std::atomic<Clock*> clock_;
};

}  // namespace technology::shared::thread
