/*
 * Captures stacks at intervals on one sampling thread and sends the changed frames as events.
 * Other threads add and remove transactions in table_ under threadsLock_ and steer the sampler
 * through atomic settings; the sampling thread copies the table, merges it into a private list,
 * picks the entries to capture and passes them to implementation_. Ambient cycles capture whole
 * threads instead. Frames are kept in Slice objects, per transaction or per thread, until they are
 * sent. Method indexes come from methodMap_, which calls back here, and a reset of them must be
 * sent before any new index is accepted.
 */
#include "technology/shared/thread/Sampling.h"

#include <apr_time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/SharedAgent.h"
#include "technology/shared/event/AmbientSamplingEventProvider.h"
#include "technology/shared/event/MethodIdEventProvider.h"
#include "technology/shared/event/SamplingEventProvider.h"
#include "technology/shared/thread/SamplingInterface.h"
#include "technology/shared/thread/Slice.h"
#include "util/AprException.h"
#include "util/AutoLock.h"
#include "util/CpuConsumption.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/String.h"
#include "util/ThreadStack.h"
#include "util/TimeProvider.h"

namespace technology::shared::thread {

namespace se = technology::shared::event;
using SpinGuard = util::AutoLock<util::NonReentrantAtomicLock>;
using MutexGuard = util::AutoLock<util::Mutex>;

namespace {

// Process-wide state: the samplers of a process share the tick, the last timestamps and the mark
// that a message was logged.
std::atomic<int64_t> g_tick{Sampling::DEFAULT_TICK};
std::atomic<bool> g_tickIncreased{false};
std::atomic<int64_t> g_transactionTimestamp{0};
std::atomic<int64_t> g_ambientTimestamp{0};
std::atomic<bool> g_highOverheadLogged{false};

// Raises timestamp to now unless it is larger already; returns the value it holds.
int64_t advance(std::atomic<int64_t>& timestamp, int64_t now) {
    int64_t old = timestamp.load(std::memory_order_relaxed);
    // A failed exchange reloads old, so the loop ends either with now stored or on finding a value
    // at least as large. With 100 stored and now at 90, nothing is written and 100 is returned.
    while (now > old && !timestamp.compare_exchange_weak(old, now, std::memory_order_relaxed)) {
    }
    return std::max(old, now);
}

const char* yesNo(bool value) { return value ? "true" : "false"; }

agent::DebugFlags* debugFlagsOf(SharedAgent* agent) {
    agent::Configuration* configuration = agent != nullptr ? agent->getConfiguration() : nullptr;
    return configuration != nullptr ? configuration->getDebugFlags() : nullptr;
}

// Both must match, so an id used again on another thread counts as a new transaction.
bool sameEntry(const SampledTransaction& a, const SampledTransaction& b) {
    return a.transactionId == b.transactionId && a.thread == b.thread;
}

// The Sampling payload of the frames of slice that changed since it was last sent.
void fillSlice(se::SamplingEventProvider::Arguments& a, int32_t threadId, const Slice& slice, int64_t timestamp) {
    a.threadId = threadId;
    a.threadState = slice.getState();
    a.timeStamp = timestamp;
    a.firstFrame = static_cast<int16_t>(slice.getFirstChangedFrame());
    a.count = static_cast<int16_t>(slice.getNewFrameCount());
    // Points at the slice's own frames. The senders hold the map's mutex until send returns, and
    // eraseSlice needs that mutex before it can unlink and delete a slice.
    a.methodIndices = reinterpret_cast<const int32_t*>(slice.getNewFrames());
}

}  // namespace

// The clock in use unless setClock gives another. The time provider is looked up on each call, so
// the agent may gain one later. Without it, nanos falls back to APR's microseconds times 1000,
// ticks to plain microseconds and the CPU time to -1.
class Sampling::AgentClock : public Sampling::Clock {
public:
    explicit AgentClock(SharedAgent* agent) : agent_(agent) {}
    int64_t nanos() override {
        util::TimeProvider* time = timeProvider();
        return time != nullptr ? time->getTimeNanos() : apr_time_now() * 1000;
    }
    int64_t ticks() override {
        util::TimeProvider* time = timeProvider();
        return time != nullptr ? time->getTicks() : apr_time_now();
    }
    int64_t threadCpuTime() override {
        util::TimeProvider* time = timeProvider();
        return time != nullptr ? time->getThreadCpuTime() : -1;
    }
    void waitFor(util::Condition& condition, int64_t micros) override { condition.waitFor(micros); }

private:
    util::TimeProvider* timeProvider() const { return agent_ != nullptr ? agent_->getTimeProvider() : nullptr; }
    SharedAgent* agent_;
};

// The MethodMap gets this sampler as its listener while the sampler is still being built; its
// constructor just stores the pointer, and calls come with the first new index or clear. clock_
// starts from agentClock_'s pointer, so agentClock_ has to be declared ahead of it.
Sampling::Sampling(SharedAgent* agent)
    : agent_(agent),
      pool_(agent != nullptr ? agent->getPool() : nullptr, "Sampling"),
      methodMap_(new MethodMap(pool_.getPool(), this,
                               agent != nullptr && agent->getConfiguration() != nullptr
                                   ? agent->getConfiguration()->getMaxSamplingMethodTableSize()
                                   : MethodMap::DEFAULT_LIMIT)),
      table_(new SampledTransaction[TABLE_SIZE]()),
      threadsLock_(pool_.getPool(), "threadsLock"),
      transactionSlices_(pool_.getPool(), true, "Sampling_transactionSlices"),
      knownThreads_(pool_.getPool(), true, "Sampling_knownThreads"),
      threadSlices_(pool_.getPool(), true, "Sampling_threadSlices"),
      ambientCycleDuration_(pool_.getPool()),
      transactionCycleDuration_(pool_.getPool()),
      transactionsCaptured_(pool_.getPool()),
      fourthCounter_(pool_.getPool()),
      captureDuration_(pool_.getPool()),
      statisticsLock_(pool_.getPool(), "statisticsLock"),
      condition_(pool_.getPool()),
      agentClock_(new AgentClock(agent)),
      clock_(agentClock_.get()) {
    agent::DebugFlags* flags = debugFlagsOf(agent);
    // The increased tick applies once per process, however often a sampler is made.
    if (flags != nullptr && flags->debugIncreasedEventSenderTimeoutsNative && !g_tickIncreased.exchange(true)) {
        // The exchange lets a single sampler through, so this load and store need not be one
        // atomic step.
        g_tick.store(g_tick.load() * 4);
    }
}

// The thread is joined before the slices go, since it reads and fills them. Maps it has already
// emptied are no problem: destroySlices then finds nothing to delete.
Sampling::~Sampling() {
    stopSamplingThread();
    destroySlices(transactionSlices_);
    destroySlices(threadSlices_);
}

// Null restores the agent's clock. The loops load clock_ anew on each pass, so a wait in progress
// still ends on the old one.
void Sampling::setClock(Clock* clock) { clock_.store(clock != nullptr ? clock : agentClock_.get()); }

int64_t Sampling::getTick() { return g_tick.load(std::memory_order_relaxed); }
int64_t Sampling::getTransactionTimestamp() { return g_transactionTimestamp.load(std::memory_order_relaxed); }
int64_t Sampling::getAmbientTimestamp() { return g_ambientTimestamp.load(std::memory_order_relaxed); }

// ---- the thread ---------------------------------------------------------------------------

void Sampling::startSamplingThread() {
    // thread_ stays set when the thread has ended by itself, so a restart needs stopSamplingThread
    // first.
    if (thread_ != nullptr) return;
    simpleMode_ = implementation_ != nullptr && implementation_->isSimpleMode();
    debug(simpleMode_ ? "Running Simple Mode Sampling" : "Running Normal Mode Sampling");
    // Set before the thread starts, because its loops end as soon as they read false; a failed
    // start takes it back.
    running_.store(true);
    try {
        std::unique_ptr<util::AprThread> thread(new util::AprThread(&samplingRunnable_, nullptr, pool_.getPool()));
        thread->start(util::getRequiredThreadStackSize());
        thread_ = std::move(thread);
    } catch (...) {
        running_.store(false);
        throw;
    }
}

void Sampling::stopSamplingThread() {
    debug("Sampling::stopSamplingThread() called");
    if (thread_ == nullptr) return;
    debug("Sampling::stopSamplingThread() shutting down sampling");
    // Cleared before the signal, so that the woken thread reads false and leaves its loop instead
    // of waiting again.
    running_.store(false);
    condition_.signal();
    debug("Sampling::stopSamplingThread() sampling thread notified - waiting for shutdown");
    try {
        if (thread_->isRunning()) thread_->join();
    } catch (const util::AprException&) {
    }
    thread_.reset();
    debug("Sampling::stopSamplingThread() sampling thread shutdown complete");
}

void Sampling::samplingThreadBody() {
    const bool ran = util::guardEntry(
        {"Sampling::threadMain", "src\\technology\\shared\\thread\\Sampling", __LINE__},
        [this] { return agent_ != nullptr ? agent_->getLog() : nullptr; }, false,
        [&] {
            if (simpleMode_) {
                runSimpleSampling();
            } else {
                runSampling();
            }
            return true;
        });
    // The body answers true when it finishes, so false stands for one that did not; the loops may
    // then have missed clearing running_ themselves.
    if (!ran) running_.store(false);
}

// First step of both loops, run on the sampling thread itself. Answers false when the
// implementation is missing, declines or throws; running_ is then cleared and the caller returns
// without entering its loop.
bool Sampling::beginThread() {
    // A signal left from an earlier stop must not cut the first wait short; running_ is read
    // after this, so a stop that comes now is still seen.
    while (condition_.waitFor(0)) {
    }
    debug("Starting sampling Thread");
    if (util::CpuConsumption* cpu = agent_ != nullptr ? agent_->getCpuConsumption() : nullptr) {
        cpu->registerCurrentThread(util::String("cpuSampling"));
    }
    try {
        if (implementation_ != nullptr && implementation_->initialize()) return true;
    } catch (const std::exception& e) {
        info("Exception occurred during sampling: %s", e.what());
    } catch (...) {
        info("Exception occurred during sampling: %s", "unknown exception");
    }
    running_.store(false);
    return false;
}

// Calls sampleSimple once per tick, without tables, slices or countdowns. An exception ends the
// loop instead of being retried.
void Sampling::runSimpleSampling() {
    if (!beginThread()) return;
    try {
        while (running_.load()) {
            clock_.load()->waitFor(condition_, getTick());
            // Tested again because stopSamplingThread also ends the wait.
            if (running_.load()) implementation_->sampleSimple(agent_);
        }
    } catch (const std::exception& e) {
        info("Exception occurred during sampling: %s", e.what());
        running_.store(false);
    } catch (...) {
        info("Exception occurred during sampling: %s", "unknown exception");
        running_.store(false);
    }
}

void Sampling::runSampling() {
    if (!beginThread()) return;
    // current is the sampling thread's own list, which keeps skip counts and last capture times
    // between cycles; selection and snapshot are scratch space. A failed allocation is logged and
    // takes the same way out as a finished loop.
    std::unique_ptr<SampledTransaction[]> current(new (std::nothrow) SampledTransaction[TABLE_SIZE]());
    std::unique_ptr<SampledTransaction[]> selection(new (std::nothrow) SampledTransaction[TABLE_SIZE]());
    std::unique_ptr<SampledTransaction[]> snapshot(new (std::nothrow) SampledTransaction[TABLE_SIZE]());
    int32_t currentCount = 0;
    if (current && selection && snapshot) {
        active_.store(true);
        runCycles(current.get(), currentCount, selection.get(), snapshot.get());
    } else {
        info("Exception occurred during sampling: %s", "bad allocation");
    }
    // Needed here as well, because runCycles also returns after an exception, with running_ still
    // true.
    running_.store(false);
    try {
        implementation_->cleanup();
    } catch (...) {
    }
    debug("Sampling Thread finished");
    active_.store(false);
    try {
        // currentCount was updated through the reference, so it is right even after an exception
        // in runCycles. This call and cleanup have a try each, so that a failure in one does not
        // skip the steps after it.
        releaseTaken(current.get(), currentCount);
    } catch (...) {
    }
    destroySlices(transactionSlices_);
    destroySlices(threadSlices_);
}

// Counts time in ticks with two countdowns. A pass waits for the smaller one and subtracts it from
// both; the kind that reaches 0 is due. With transactions at 5 and ambient at 3, the pass waits 3
// ticks, leaves 2 and 0, and runs an ambient capture. The tick is read once, so one run keeps the
// same tick throughout.
void Sampling::runCycles(SampledTransaction* current, int32_t& currentCount, SampledTransaction* selection,
                         SampledTransaction* snapshot) {
    const int64_t tick = getTick();
    int32_t cycle = 0;
    int32_t transactionCountdown = FIRST_TRANSACTION_COUNTDOWN;
    int32_t ambientCountdown = FIRST_AMBIENT_COUNTDOWN;
    bool previousAmbient = false;
    util::CpuConsumption* cpu = agent_ != nullptr ? agent_->getCpuConsumption() : nullptr;
    try {
        while (running_.load()) {
            // A countdown is still 0 here when its capture was due but the pass gave up early, for
            // example because the sender was not ready. The next try then comes after
            // IDLE_COUNTDOWN ticks, not at once in a busy loop.
            if (transactionCountdown < 1) transactionCountdown = IDLE_COUNTDOWN;
            if (ambientCountdown < 1) ambientCountdown = IDLE_COUNTDOWN;
            const int32_t waited = std::min(transactionCountdown, ambientCountdown);
            Clock* clock = clock_.load();
            clock->waitFor(condition_, waited * tick);
            if (!running_.load()) break;
            // True on the first pass and then once per STATISTICS_CYCLES passes. The CPU time is
            // fetched before the spin lock is taken, so that the lock covers a single store.
            if (cycle++ % STATISTICS_CYCLES == 0) {
                const int64_t cpuTime = clock->threadCpuTime();
                SpinGuard guard(statisticsLock_);
                samplingCpuTime_ = cpuTime;
            }
            if (cpu != nullptr) cpu->updateCurrentThread();
            // waited is the smaller countdown, so the subtraction cannot go below 0. A disabled
            // kind is held at IDLE_COUNTDOWN and counts down from there once enabled.
            transactionCountdown = isTransactionSamplingEnabled() ? transactionCountdown - waited : IDLE_COUNTDOWN;
            ambientCountdown = isAmbientSamplingEnabled() ? ambientCountdown - waited : IDLE_COUNTDOWN;

            const bool ambientNow = isAmbientSamplingEnabled();
            // Switching ambient sampling off has to be announced to the collector. While the end
            // event cannot be sent, previousAmbient stays true and the pass is abandoned, so the
            // next pass tries again; transaction captures wait as well.
            if (previousAmbient && !ambientNow && !sendSamplingEnd()) continue;
            previousAmbient = ambientNow;

            if ((transactionCountdown != 0 && ambientCountdown != 0) || !isAgentInitialized() || !isSenderReady()) {
                continue;
            }
            // Indexes given out after a reset must not reach the collector before it.
            if (!sendPendingReset()) continue;
            // Done between captures, so that a requested clear does not void indexes in the middle
            // of one.
            applyPendingClears();
            const int64_t cycleStart = clock->nanos();
            int64_t transactionPartStart = cycleStart;

            // The ambient capture goes first when both are due; moving transactionPartStart keeps
            // its time out of the transaction cycle's duration.
            if (ambientCountdown == 0) {
                ambientCycle(cycle);
                transactionPartStart = clock->nanos();
                ambientCycleDuration_.add(transactionPartStart - cycleStart);
                // Both values are microseconds: an interval of 100000 with a tick of 10000 would
                // give 10. An interval shorter than a tick gives 0, which the next pass turns into
                // IDLE_COUNTDOWN.
                ambientCountdown = static_cast<int32_t>(getAmbientInterval() / tick);
            }

            const int32_t snapshotCount = takeSnapshot(snapshot);
            // Also runs when just an ambient capture was due, so that the references of removed
            // transactions are released without waiting for the next transaction capture.
            mergeTransactions(current, currentCount, snapshot, snapshotCount);

            if (transactionCountdown != 0) continue;
            if (currentCount > 0) {
                const int64_t timestamp = advance(g_transactionTimestamp, clock->ticks());
                const int64_t maximumAge = getMaximumTransactionAge();
                int32_t selected = 0;
                for (int32_t i = 0; i < currentCount; ++i) {
                    // Works on current, where the skip count has to survive between cycles. For a
                    // transaction aged 90 s and below the maximum age, a capture sets the count to
                    // 3; if further cycles follow within a second of that capture, three pass it
                    // over and the fourth takes it.
                    if (!current[i].shouldSample(cycleStart, maximumAge)) continue;
                    // Stored in current before the copy, since shouldSample reads it there in the
                    // next cycle, while selection is refilled.
                    current[i].lastSampleTime = cycleStart;
                    selection[selected++] = current[i];
                }
                debug("Capture stacktrace of %d/%d transactions.", selected, currentCount);
                if (selected > 0) {
                    implementation_->sampleTransactions(selected, selection);
                    sendTransactionSlices(timestamp);
                    transactionCycleDuration_.add(clock->nanos() - transactionPartStart);
                    transactionsCaptured_.add(selected);
                }
            }
            transactionCountdown = nextTransactionCountdown();
        }
    } catch (const std::exception& e) {
        info("Exception occurred during sampling: %s", e.what());
    } catch (...) {
        info("Exception occurred during sampling: %s", "unknown exception");
    }
}

// Spaces the captures so that their cost stays within the overhead percentage. The average capture
// time in microseconds is scaled to the period it may cost that share of, then turned into ticks.
// For an average of 2000, 5 percent and a tick of 10000: 2000 * 100 / 5 = 40000, which is 4 ticks,
// plus 1 makes 5. Without a measured average, or with one below a microsecond, a fixed countdown
// is used.
int32_t Sampling::nextTransactionCountdown() {
    const uint64_t count = captureDuration_.getCount();
    const int64_t total = captureDuration_.getTotal();
    const int64_t average = count > 0 ? total / static_cast<int64_t>(count) / 1000 : 0;
    if (average <= 0) return UNMEASURED_TRANSACTION_COUNTDOWN;
    const int64_t overhead = std::max<int32_t>(1, getOverheadPercentage());
    const int64_t tick = getTick();
    const int64_t huge = std::numeric_limits<int32_t>::max();
    // An average beyond the int32 range skips the multiplication by 100, which could overflow for
    // a huge value; below that range the product fits easily. The result is large either way and
    // the maximum below limits it.
    int64_t countdown = average > huge ? huge : average * 100 / overhead / tick + 1;
    if (countdown > MAX_TRANSACTION_COUNTDOWN) {
        if (!g_highOverheadLogged.exchange(true)) {
            info("Found high autosensor overhead, might hint to time drift problem, tsCounter: %d",
                 static_cast<int>(std::min(countdown, huge)));
        }
        countdown = MAX_TRANSACTION_COUNTDOWN;
    }
    return static_cast<int32_t>(countdown);
}

void Sampling::applyPendingClears() {
    // The exchange takes the request and resets it in one step, so a request made during the
    // clearing stays set for a later cycle. Clearing methodMap_ calls indicesCleared, which asks
    // for the reset event.
    if (clearMethods_.exchange(false)) {
        info("Sampling Cache (%d methods) cleared ...", methodMap_->getNextIndex() - 1);
        methodMap_->clear();
    }
    if (clearThreads_.exchange(false)) {
        knownThreads_.clear();
        destroySlices(threadSlices_);
    }
}

void Sampling::ambientCycle(int32_t cycle) {
    // Numbers this round. findSliceByThread stamps the number on the slices it hands out, which
    // tells captured threads from the rest further down.
    ++ambientRound_;
    {
        MutexGuard guard(knownThreads_.getMutex());
        // Lowered before the capture and raised again by addThread, so false afterwards means the
        // thread was not seen this round.
        for (auto it = knownThreads_.iterator(); it.hasNext();) it.next()->value = false;
    }
    const int64_t timestamp = advance(g_ambientTimestamp, clock_.load()->ticks());
    // Called without the knownThreads_ mutex, which is why the marking and the evaluation take it
    // in two separate blocks.
    implementation_->sampleAllThreads();
    std::vector<int32_t> forgotten;
    {
        MutexGuard guard(knownThreads_.getMutex());
        const bool announceAgain = cycle % STATISTICS_CYCLES == 0;
        for (auto it = knownThreads_.iterator(); it.hasNext();) {
            auto* entry = it.next();
            // A forgotten thread is registered again by its next addThread. This happens to the
            // unseen threads, and on some cycles to all of them. The keys are gathered first, so
            // that the map does not change under its iterator.
            if (!entry->value || announceAgain) forgotten.push_back(entry->key);
        }
        for (int32_t threadId : forgotten) knownThreads_.remove(threadId);
    }
    sendThreadSlices(timestamp);
    // The slices of threads that were not captured this round are kept only until sent, so
    // that ended threads do not pile up.
    std::vector<int32_t> stale;
    {
        MutexGuard guard(threadSlices_.getMutex());
        for (auto it = threadSlices_.iterator(); it.hasNext();) {
            auto* entry = it.next();
            if (entry->value->getCaptureRound() != ambientRound_ && entry->value->isSent()) stale.push_back(entry->key);
        }
    }
    for (int32_t threadId : stale) eraseSlice(threadSlices_, threadId);
}

int32_t Sampling::takeSnapshot(SampledTransaction* snapshot) {
    SpinGuard guard(threadsLock_);
    for (int32_t i = 0; i < transactionCount_; ++i) {
        // Moves the duty to release the thread reference: from now on removeTransaction leaves it
        // alone, and the sampling thread releases it once mergeTransactions finds the entry gone.
        table_[i].taken = 1;
        snapshot[i] = table_[i];
    }
    return transactionCount_;
}

// Brings current in line with the snapshot while keeping the skip counts and capture times of
// entries that stay. It relies on the table's order: additions go to the end and removals close
// the gap. For current A B C and snapshot A C D, the first round finds C in B's place and drops B,
// leaving A C; the second finds C in the same place in both lists and appends D.
void Sampling::mergeTransactions(SampledTransaction* current, int32_t& currentCount,
                                 const SampledTransaction* snapshot, int32_t snapshotCount) {
    for (;;) {
        if (currentCount == 0 && snapshotCount == 0) return;
        // With both counts 0 already handled, equal counts are above 0 and the index is valid. An
        // equal last entry means no change, because a removal would have shifted it.
        if (currentCount == snapshotCount && sameEntry(current[currentCount - 1], snapshot[snapshotCount - 1])) return;
        if (currentCount < snapshotCount &&
            (currentCount == 0 || sameEntry(current[currentCount - 1], snapshot[currentCount - 1]))) {
            std::copy(snapshot + currentCount, snapshot + snapshotCount, current + currentCount);
            currentCount = snapshotCount;
            return;
        }
        bool dropped = false;
        for (int32_t i = 0; i < currentCount;) {
            if (i < snapshotCount && sameEntry(current[i], snapshot[i])) {
                ++i;
                continue;
            }
            // Copied out because the shift overwrites its slot. The entry leaves the list before
            // dropEntry runs, so that an exception from there does not let releaseTaken release
            // the same thread a second time.
            const SampledTransaction gone = current[i];
            std::copy(current + i + 1, current + currentCount, current + i);
            --currentCount;
            dropped = true;
            dropEntry(gone);
        }
        if (!dropped) return;  // cannot happen for a table that only grows at its end
    }
}

// Discards the transaction's slice, including frames not sent yet, and gives back the reference
// that takeSnapshot made this thread responsible for.
void Sampling::dropEntry(const SampledTransaction& entry) {
    eraseSlice(transactionSlices_, entry.transactionId);
    if (entry.thread != nullptr) implementation_->releaseThread(entry.thread);
}

// Settles the thread references when sampling ends. Entries that have left the table are released
// here; those still listed get taken back to 0, which returns the duty to removeTransaction. The
// references are gathered under the spin lock and released after it, so that no call into the
// implementation runs while other threads spin.
void Sampling::releaseTaken(const SampledTransaction* current, int32_t currentCount) {
    std::vector<void*> released;
    {
        SpinGuard guard(threadsLock_);
        for (int32_t i = 0; i < currentCount; ++i) {
            bool listed = false;
            for (int32_t j = 0; j < transactionCount_ && !listed; ++j) listed = sameEntry(current[i], table_[j]);
            if (!listed && current[i].thread != nullptr) released.push_back(current[i].thread);
        }
        for (int32_t j = 0; j < transactionCount_; ++j) table_[j].taken = 0;
    }
    for (void* thread : released) implementation_->releaseThread(thread);
}

// ---- slices and events ----------------------------------------------------------------------

Slice* Sampling::findSliceByThread(int32_t threadId) {
    MutexGuard guard(threadSlices_.getMutex());
    Slice* slice = nullptr;
    if (auto* entry = threadSlices_.getEntry(threadId)) {
        slice = entry->value;
    } else {
        std::unique_ptr<Slice> made(new Slice(implementation_ != nullptr ? implementation_->getMaxFrames()
                                                                           : SamplingInterface::DEFAULT_MAX_FRAMES));
        // The unique_ptr keeps ownership until the map has accepted the pointer, so a throwing put
        // does not leak the slice. Afterwards the map's entry owns it, and the caller must not
        // delete it.
        threadSlices_.put(threadId, made.get());
        slice = made.release();
    }
    slice->setCaptureRound(ambientRound_);
    return slice;
}

Slice* Sampling::findSlice(const SampledTransaction& entry) {
    // As findSliceByThread, but without a round stamp: a transaction's slice is removed by
    // dropEntry when its transaction goes.
    MutexGuard guard(transactionSlices_.getMutex());
    if (auto* found = transactionSlices_.getEntry(entry.transactionId)) return found->value;
    std::unique_ptr<Slice> made(new Slice(implementation_ != nullptr ? implementation_->getMaxFrames()
                                                                       : SamplingInterface::DEFAULT_MAX_FRAMES));
    transactionSlices_.put(entry.transactionId, made.get());
    return made.release();
}

// Unlinks the slice under the map's mutex and deletes it after the mutex is free. An unknown key
// leaves the pointer null, and the delete does nothing.
void Sampling::eraseSlice(SliceMap& map, int32_t key) {
    Slice* slice = nullptr;
    {
        MutexGuard guard(map.getMutex());
        if (auto* entry = map.getEntry(key)) {
            slice = entry->value;
            map.remove(key);
        }
    }
    delete slice;
}

void Sampling::destroySlices(SliceMap& map) {
    // The pointers are saved before clear, which would lose the last reference to them.
    std::vector<Slice*> slices;
    {
        MutexGuard guard(map.getMutex());
        for (auto it = map.iterator(); it.hasNext();) slices.push_back(it.next()->value);
        map.clear();
    }
    for (Slice* slice : slices) delete slice;
}

void Sampling::sendTransactionSlices(int64_t timestamp) {
    agent::communication::EventSender* events = sender();
    MutexGuard guard(transactionSlices_.getMutex());
    for (auto it = transactionSlices_.iterator(); it.hasNext();) {
        auto* entry = it.next();
        Slice* slice = entry->value;
        // Goes through the whole map, not just the current selection, so a slice left unsent by an
        // earlier capture gets another try, under the new timestamp.
        if (slice->getFrameCount() <= 0 || slice->isSent()) continue;
        se::SamplingEventProvider::Arguments a;
        fillSlice(a, entry->key, *slice, timestamp);
        const bool sent = events != nullptr && events->send(a);
        // A failed send, or the lack of a sender, leaves the slice marked unsent for the next
        // round.
        slice->setSent(sent);
        debug("%s slice of transaction %d, %d new frames", sent ? "sent" : "couldn't send", entry->key,
              slice->getNewFrameCount());
    }
}

void Sampling::sendThreadSlices(int64_t timestamp) {
    agent::communication::EventSender* events = sender();
    MutexGuard guard(threadSlices_.getMutex());
    for (auto it = threadSlices_.iterator(); it.hasNext();) {
        auto* entry = it.next();
        Slice* slice = entry->value;
        // Unlike for transactions, a slice without frames is sent too, and the event also carries
        // the thread's CPU time.
        if (slice->isSent()) continue;
        se::AmbientSamplingEventProvider::Arguments a;
        fillSlice(a, entry->key, *slice, timestamp);
        a.value = slice->getCpuTime();
        const bool sent = events != nullptr && events->send(a);
        slice->setSent(sent);
        debug("%s slice of thread %d, %d new frames", sent ? "sent" : "couldn't send", entry->key,
              slice->getNewFrameCount());
    }
}

// Tells the collector that ambient sampling stopped, by an event with both ids at -1 and no frames
// filled in. runCycles repeats it until send succeeds.
bool Sampling::sendSamplingEnd() {
    agent::communication::EventSender* events = sender();
    if (events == nullptr) return false;
    se::AmbientSamplingEventProvider::Arguments a;
    a.subAgentId = -1;
    a.threadId = -1;
    return events->send(a);
}

// ---- method indexes -------------------------------------------------------------------------

bool Sampling::indexAdded(int64_t methodId, int32_t index, void* extra) {
    // Called by methodMap_ under its mutex. While a reset is pending the index is refused and
    // getMethodIndex answers -1, so that the collector cannot match a new index against the table
    // from before the reset.
    if (!sendPendingReset()) return false;
    return implementation_ != nullptr && implementation_->onMethodIndexAdded(methodId, index, extra);
}

void Sampling::indicesCleared() {
    // Indexes cached by the implementation are void as well. The request is counted first and sent
    // afterwards, so a sender that is not ready delays the event without losing it.
    if (implementation_ != nullptr) implementation_->resetCache();
    resetsRequested_.fetch_add(1, std::memory_order_acq_rel);
    if (!sendPendingReset()) debug("Method index reset event pending until the event sender takes it");
}

bool Sampling::sendPendingReset() {
    if (!isResetPending()) return true;
    // Works as a lock that is tried but not waited for: a second thread gets false at once, and
    // its index is refused for now.
    if (resetSending_.exchange(true, std::memory_order_acq_rel)) return false;
    // Read before sending, so a reset requested during the send is not marked as sent. One event
    // covers the requests counted so far: with 5 requested and 3 sent, a single event raises the
    // sent count to 5.
    const uint64_t requested = resetsRequested_.load(std::memory_order_acquire);
    if (resetsSent_.load(std::memory_order_acquire) < requested) {
        agent::communication::EventSender* events = sender();
        se::MethodIdEventProvider::Arguments a;
        a.methodId = -1;
        a.modifiers = 0;
        a.methodName = "";
        a.signature = "";
        a.className = "";
        if (events != nullptr && events->isReady() && events->send(a)) {
            resetsSent_.store(requested, std::memory_order_release);
        }
    }
    resetSending_.store(false, std::memory_order_release);
    return !isResetPending();
}

// ---- commands and registration ----------------------------------------------------------------

void Sampling::setTransactionSamplingEnabled(bool enabled) { transactionFlag_.store(enabled, std::memory_order_relaxed); }

void Sampling::setOverheadPercentage(int32_t percentage) {
    // Kept at 1 or more because nextTransactionCountdown divides by it.
    overheadPercentage_.store(percentage < 1 ? 1 : percentage, std::memory_order_relaxed);
}

void Sampling::setMaximumTransactionAge(int64_t nanos) { maximumAge_.store(nanos, std::memory_order_relaxed); }

void Sampling::setAmbientSamplingEnabled(bool enabled) { ambientFlag_.store(enabled, std::memory_order_relaxed); }

void Sampling::setAmbientInterval(int32_t micros) { ambientInterval_.store(micros, std::memory_order_relaxed); }

void Sampling::requestClearThreads() { clearThreads_.store(true); }

// The two flags wait for applyPendingClears, so the maps are cleared by the sampling thread before
// its next capture. The implementation's cache is reset at once, on the caller's thread.
void Sampling::requestCacheClear() {
    clearMethods_.store(true);
    clearThreads_.store(true);
    if (implementation_ != nullptr) implementation_->resetCache();
}

bool Sampling::addTransaction(int32_t transactionId, void* threadArgument) {
    const bool enabled = isTransactionSamplingEnabled();
    const bool initialized = isAgentInitialized();
    const bool running = isRunning();
    if (!enabled || !initialized || !running || implementation_ == nullptr) {
        debug("Not adding transaction %d: enabled? %s, agent initialized? %s, in progress? %s", transactionId,
              yesNo(enabled), yesNo(initialized), yesNo(running));
        return false;
    }
    const int64_t start = clock_.load()->nanos();
    // Returns a reference this method must pass on or give back: it goes into the table, or is
    // released below when the table is full. The call is made before the spin lock is taken.
    void* thread = implementation_->getCurrentThread(threadArgument);
    if (thread == nullptr) {
        debug("Not adding transaction %d: could not get current thread", transactionId);
        return false;
    }
    bool added = false;
    {
        SpinGuard guard(threadsLock_);
        if (transactionCount_ < MAX_TRANSACTIONS) {
            SampledTransaction& entry = table_[transactionCount_++];
            // Reset first because the slot may hold values left over from a removal; taken must
            // start at 0 or the thread reference would not be released.
            entry = SampledTransaction();
            entry.thread = thread;
            entry.transactionId = transactionId;
            entry.startTime = start;
            added = true;
        }
    }
    if (added) {
        debug("Added transaction %d to autosensors.", transactionId);
        return true;
    }
    implementation_->releaseThread(thread);
    debug("Not adding transaction %d: maximum transactions reached", transactionId);
    return false;
}

void Sampling::removeTransaction(int32_t transactionId, void*) {
    // The entry goes even while sampling is off or stopped, so that no entry outlives its
    // transaction's thread.
    bool empty = false;
    bool found = false;
    void* release = nullptr;
    {
        SpinGuard guard(threadsLock_);
        empty = transactionCount_ == 0;
        for (int32_t i = 0; i < transactionCount_ && !found; ++i) {
            if (table_[i].transactionId != transactionId) continue;
            found = true;
            // Not yet copied by the sampling thread, so the reference is released here, after the
            // spin lock. Otherwise the sampling thread may still be using it and releases it
            // itself in a later merge.
            if (table_[i].taken == 0) release = table_[i].thread;
            // Closes the gap and keeps the order. Moving the last entry into the gap would be
            // quicker but would break the comparison by position in mergeTransactions.
            std::copy(table_.get() + i + 1, table_.get() + transactionCount_, table_.get() + i);
            --transactionCount_;
        }
    }
    if (release != nullptr && implementation_ != nullptr) implementation_->releaseThread(release);
    if (!found && (!isTransactionSamplingEnabled() || !isAgentInitialized() || !isRunning())) {
        debug("Not removing transaction %d: enabled? %s, agent initialized? %s, in progress? %s", transactionId,
              yesNo(isTransactionSamplingEnabled()), yesNo(isAgentInitialized()), yesNo(isRunning()));
    } else if (empty) {
        debug("Not removing transaction %d: no transaction exist", transactionId);
    } else {
        debug("Removed transaction %d: found? %s, released? %s", transactionId, yesNo(found),
              yesNo(release != nullptr));
    }
}

int32_t Sampling::getTransactionCount() {
    SpinGuard guard(threadsLock_);
    return transactionCount_;
}

int32_t Sampling::getMethodIndex(int64_t methodId, int32_t value, const char* methodName, const char* signature,
                                 const char* className) {
    return implementation_ != nullptr
               ? implementation_->getMethodIndex(methodId, value, methodName, signature, className)
               : -1;
}

// Does nothing without an implementation, like the two forwarding methods below.
void Sampling::cleanupTransactions(void* context, const int32_t* transactionIds, int32_t count) {
    if (implementation_ != nullptr) implementation_->cleanupTransactions(context, transactionIds, count);
}

void Sampling::addThreadSample(void* sample, int64_t first, int64_t second) {
    if (implementation_ != nullptr) implementation_->addThreadSample(sample, first, second);
}

void Sampling::addTransactionSample(void* sample, intptr_t first, intptr_t second) {
    if (implementation_ != nullptr) implementation_->addTransactionSample(sample, first, second);
}

// Marks a known thread as seen in this round and registers an unknown one. A thread the
// implementation declines is not stored, so it is offered again next time. The map's key is the
// low 32 bits of the id, while registerThread gets the full value.
bool Sampling::addThread(int64_t threadId, void* thread) {
    const int32_t key = static_cast<int32_t>(threadId);
    MutexGuard guard(knownThreads_.getMutex());
    if (auto* entry = knownThreads_.getEntry(key)) {
        entry->value = true;
        return true;
    }
    if (implementation_ == nullptr || !implementation_->registerThread(threadId, thread)) return false;
    knownThreads_.put(key, true);
    return true;
}

void Sampling::clearKnownThreads() { knownThreads_.clear(); }

void Sampling::addSampleDuration(int64_t nanos) { captureDuration_.add(nanos); }

// Answers the value runCycles stored last, since the CPU time has to be read on the sampling
// thread itself. It can lag by up to STATISTICS_CYCLES passes and is -1 when the agent has no time
// provider.
int64_t Sampling::getCurrentValue() {
    SpinGuard guard(statisticsLock_);
    return samplingCpuTime_;
}

// Fills in pointers to the sampler's own counters, so they are valid as long as the sampler lives.
// The array needs room for COUNTERS entries, and their order is part of the contract with the
// caller.
void Sampling::getStatisticsCounters(util::Counter* counters[COUNTERS]) {
    counters[0] = &transactionCycleDuration_;
    counters[1] = &ambientCycleDuration_;
    counters[2] = &transactionsCaptured_;
    counters[3] = &fourthCounter_;
    counters[4] = &captureDuration_;
}

// ---- the agent ------------------------------------------------------------------------------

agent::communication::EventSender* Sampling::sender() const {
    return agent_ != nullptr ? agent_->getEventSender() : nullptr;
}

bool Sampling::isAgentInitialized() const { return agent_ != nullptr && agent_->isInitialized(); }

bool Sampling::isSenderReady() const {
    agent::communication::EventSender* events = sender();
    return events != nullptr && events->isReady();
}

bool Sampling::isDebug() const {
    agent::DebugFlags* flags = debugFlagsOf(agent_);
    // debug relies on this answer when it uses agent_ and its log: flags are non-null only with an
    // agent, and the log is tested here.
    return flags != nullptr && flags->debugSamplingNative && agent_->getLog() != nullptr;
}

void Sampling::debug(const char* format, ...) const {
    if (!isDebug()) return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    // Cuts a longer message to 1023 characters plus the final zero.
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    agent_->getLog()->logText(util::Log::DEBUG, text);
}

void Sampling::info(const char* format, ...) const {
    util::Log* log = agent_ != nullptr ? agent_->getLog() : nullptr;
    // Depends on the log alone, not on the debug flag, so failures of the sampling thread show up
    // in normal operation.
    if (log == nullptr) return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    log->logText(util::Log::INFO, text);
}

}  // namespace technology::shared::thread
