// Doubles for the sampler's tests: a clock that steps virtual time one permitted wait at a time,
// a technology implementation with scripted stacks that checks its thread references, and an
// event sender that records the sampler's events instead of writing them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/communication/EventSender.h"
#include "support/agent/SharedChannelAgent.h"
#include "technology/shared/SharedAgent.h"
#include "technology/shared/event/AmbientSamplingEventProvider.h"
#include "technology/shared/event/MethodIdEventProvider.h"
#include "technology/shared/event/SamplingEventProvider.h"
#include "technology/shared/event/ThreadInfoEventProvider.h"
#include "technology/shared/thread/SampledTransaction.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/SamplingInterface.h"
#include "technology/shared/thread/Slice.h"
#include "util/Condition.h"

namespace samplingtest {

using technology::shared::thread::SampledTransaction;
using technology::shared::thread::Sampling;
using technology::shared::thread::SamplingInterface;
using technology::shared::thread::Slice;

// Waits reach the clock in microseconds and are recorded divided by this. With a tick of 10000 us,
// a wait of 30000 is recorded as 3 and moves the time by 30000000 ns.
constexpr int64_t TICK = Sampling::DEFAULT_TICK;
// Not zero, so elapsedTicks() subtracts it to turn an absolute time back into ticks.
constexpr int64_t START_NANOS = 1000000000000LL;

// Virtual time: each wait the test permits advances it by the wait's length and returns at
// once; without permission the sampling thread parks (polling the sampler's condition, so that
// a stop still ends it).
class StepClock : public Sampling::Clock {
public:
    // Read without the mutex, which is why now_ is atomic: the sampling thread and the test both
    // ask for the time.
    int64_t nanos() override { return now_.load(); }
    int64_t ticks() override { return now_.load() / 1000; }
    // A fixed value that a test can recognize when the sampler reports its own CPU time.
    int64_t threadCpuTime() override { return 4242; }
    // Runs on the sampling thread. The budget is checked again on each pass, so a permit granted
    // while the thread is parked is picked up after the current short wait on the condition.
    void waitFor(util::Condition& condition, int64_t micros) override {
        int index = 0;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (budget_ > 0) {
                    --budget_;
                    waits_.push_back(micros / TICK);
                    now_ += micros * 1000;
                    // Taken after the push, so the index starts at 1, and under the lock because
                    // waits_ is shared.
                    index = static_cast<int>(waits_.size());
                    break;
                }
                // Reached only with the budget used up, so parked_ also tells that the work after
                // the last permitted wait is finished.
                parked_ = true;
                parkedChanged_.notify_all();
            }
            // Leaving here uses no permit: no time is added, nothing goes into waits_ and onWait
            // is not called.
            if (condition.waitFor(1000)) return;
        }
        // Called without the mutex, so the callback may use waits(), which locks it.
        if (onWait) onWait(index);
    }

    // Lets the sampling thread run count more waits, then waits (bounded) until it parks again.
    bool step(int count, int seconds = 20) {
        // Budget and flag change under one lock, so the previous parking cannot satisfy this wait.
        // After step(2) two waits take the permits, the third call finds a budget of 0, sets
        // parked_ and wakes the test, which can then read the results of both cycles. On a timeout
        // the result is false and unused permits stay in the budget.
        std::unique_lock<std::mutex> guard(mutex_);
        budget_ += count;
        parked_ = false;
        return parkedChanged_.wait_for(guard, std::chrono::seconds(seconds), [this] { return parked_; });
    }
    // Unlike step() this leaves parked_ as it is, so it returns at once if the thread has parked
    // and no step has cleared the flag since.
    bool waitParked(int seconds = 20) {
        std::unique_lock<std::mutex> guard(mutex_);
        return parkedChanged_.wait_for(guard, std::chrono::seconds(seconds), [this] { return parked_; });
    }
    // Virtual time in ticks since the start.
    int64_t elapsedTicks() const { return (now_.load() - START_NANOS) / 1000 / TICK; }
    std::vector<int64_t> waits() {
        std::lock_guard<std::mutex> guard(mutex_);
        return waits_;
    }
    // Moves the time without a wait: elapsedTicks() shows the difference, waits() does not.
    void advance(int64_t nanos) { now_ += nanos; }

    // Runs on the sampling thread after wait number index (1, 2, ...) advanced the time.
    std::function<void(int index)> onWait;

private:
    std::atomic<int64_t> now_{START_NANOS};
    std::mutex mutex_;
    std::condition_variable parkedChanged_;
    // Permits not yet used; guarded by mutex_ like parked_ and waits_.
    int budget_ = 0;
    bool parked_ = false;
    std::vector<int64_t> waits_;
};

// Scripted stacks; thread references are heap cells whose release is checked to happen once.
class FakeImplementation : public SamplingInterface {
public:
    struct Capture {
        int64_t atTicks;
        std::vector<int32_t> ids;  // transaction ids, or thread ids for ambient captures
    };

    FakeImplementation(Sampling* owner, StepClock* clock, int64_t maxFrames = 64)
        : SamplingInterface(owner, maxFrames), clock_(clock) {}
    ~FakeImplementation() override {
        // Frees the references still held at the end, so a test finds a missing release by
        // comparing acquired() with released().
        for (int* cell : live_) delete cell;
    }

    // The argument points to an int that is copied into a new cell, so two registrations with the
    // same argument get two references, each needing its own release. A null argument gives null
    // and does not count as acquired.
    void* getCurrentThread(void* threadArgument) override {
        if (threadArgument == nullptr) return nullptr;
        std::lock_guard<std::mutex> guard(mutex_);
        int* cell = new int(*static_cast<int*>(threadArgument));
        live_.insert(cell);
        ++acquired_;
        return cell;
    }
    void releaseThread(void* reference) override {
        std::lock_guard<std::mutex> guard(mutex_);
        int* cell = static_cast<int*>(reference);
        // An address that is not in live_ is reported and left alone, because deleting it would
        // corrupt the heap.
        if (live_.erase(cell) == 0) {
            ADD_FAILURE() << "thread reference released twice or never handed out";
            return;
        }
        delete cell;
        ++released_;
    }
    void sampleAllThreads() override {
        std::vector<int32_t> seen;
        std::map<int32_t, std::vector<int64_t>> threads;
        {
            // The stacks are copied so that the lock is gone before the calls to owner_:
            // registerThread() takes the same non-recursive mutex, and a callback into it would
            // deadlock.
            std::lock_guard<std::mutex> guard(mutex_);
            threads = threadStacks_;
        }
        for (auto& thread : threads) {
            // A thread the sampler does not take is left out of the capture's ids too.
            if (!owner_->addThread(thread.first, nullptr)) continue;
            Slice* slice = owner_->findSliceByThread(thread.first);
            slice->setFrames(thread.second.data(), 0, static_cast<int32_t>(thread.second.size()), 2,
                             owner_->getMethodMap());
            // Derived from the id, so that an event's value can be traced to its thread: thread 8
            // gets 80.
            slice->setCpuTime(thread.first * 10);
            seen.push_back(thread.first);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        ambient_.push_back({clock_->elapsedTicks(), seen});
    }
    void sampleTransactions(int32_t count, SampledTransaction* entries) override {
        std::vector<int32_t> ids;
        for (int32_t i = 0; i < count; ++i) {
            std::vector<int64_t> stack;
            {
                // The reference is only looked up, not dereferenced, so a released one gives a
                // test failure instead of a read of freed memory. The lock ends before the calls
                // to owner_.
                std::lock_guard<std::mutex> guard(mutex_);
                EXPECT_EQ(1u, live_.count(static_cast<int*>(entries[i].thread))) << "sampled a released thread";
                // An id without a script gets an empty stack here and is still captured.
                stack = transactionStacks_[entries[i].transactionId];
            }
            Slice* slice = owner_->findSlice(entries[i]);
            slice->setFrames(stack.data(), 0, static_cast<int32_t>(stack.size()), 1, owner_->getMethodMap());
            ids.push_back(entries[i].transactionId);
        }
        // Reported once per capture, whatever the number of entries. The virtual time does not
        // move by it.
        if (captureNanos > 0) owner_->addSampleDuration(captureNanos);
        std::lock_guard<std::mutex> guard(mutex_);
        transactions_.push_back({clock_->elapsedTicks(), ids});
    }
    bool registerThread(int64_t threadId, void*) override {
        {
            // Recorded before the send, so registeredThreads() also lists registrations whose
            // event the sender refused.
            std::lock_guard<std::mutex> guard(mutex_);
            registered_.push_back(static_cast<int32_t>(threadId));
        }
        if (events == nullptr) return true;
        const std::string name = "worker-" + std::to_string(threadId);
        technology::shared::event::ThreadInfoEventProvider::Arguments a;
        a.threadId = static_cast<int32_t>(threadId);
        // Points into name, which has to live until send() returns.
        a.threadName = name.c_str();
        a.threadGroupName = "main";
        return events->send(a);
    }
    // Announces the index as MethodId with the method id in its names.
    bool onMethodIndexAdded(int64_t methodId, int32_t index, void*) override {
        if (events == nullptr) return true;
        const std::string name = "m" + std::to_string(methodId);
        technology::shared::event::MethodIdEventProvider::Arguments a;
        a.methodId = index;
        a.modifiers = 1;
        a.methodName = name.c_str();
        a.signature = "()V";
        a.className = "C";
        // The sender's answer is passed on, so the sampler sees a refused announcement as a
        // failure.
        return events->send(a);
    }
    // Counted atomically, because a thread that asks for a method index can cause a reset too, not
    // just the sampling thread.
    void resetCache() override { ++resets_; }
    bool initialize() override { return initializeResult.load(); }
    bool isSimpleMode() override { return simpleMode; }
    void sampleSimple(technology::shared::SharedAgent*) override { ++simpleRounds; }

    // Replaces the whole stack. Changed while the sampling thread is parked, it is first seen by
    // the next capture.
    void setTransactionStack(int32_t id, std::vector<int64_t> stack) {
        std::lock_guard<std::mutex> guard(mutex_);
        transactionStacks_[id] = std::move(stack);
    }
    void setThreadStack(int32_t id, std::vector<int64_t> stack) {
        std::lock_guard<std::mutex> guard(mutex_);
        threadStacks_[id] = std::move(stack);
    }
    void removeThread(int32_t id) {
        std::lock_guard<std::mutex> guard(mutex_);
        threadStacks_.erase(id);
    }
    std::vector<Capture> transactionCaptures() {
        std::lock_guard<std::mutex> guard(mutex_);
        return transactions_;
    }
    std::vector<Capture> ambientCaptures() {
        std::lock_guard<std::mutex> guard(mutex_);
        return ambient_;
    }
    std::vector<int32_t> registeredThreads() {
        std::lock_guard<std::mutex> guard(mutex_);
        return registered_;
    }
    int acquired() {
        std::lock_guard<std::mutex> guard(mutex_);
        return acquired_;
    }
    int released() {
        std::lock_guard<std::mutex> guard(mutex_);
        return released_;
    }
    int resets() const { return resets_.load(); }

    std::atomic<int64_t> captureNanos{0};
    // False makes the sampling thread end by itself.
    std::atomic<bool> initializeResult{true};
    // Not atomic, so it has to be set before the sampling thread starts.
    bool simpleMode = false;
    std::atomic<int> simpleRounds{0};
    // Where registrations and indexes are announced; null: accepted silently.
    agent::communication::EventSender* events = nullptr;

private:
    StepClock* clock_;
    std::mutex mutex_;
    // References handed out and not yet released; its size is acquired_ minus released_.
    std::set<int*> live_;
    int acquired_ = 0;
    int released_ = 0;
    std::atomic<int> resets_{0};
    std::map<int32_t, std::vector<int64_t>> transactionStacks_;
    std::map<int32_t, std::vector<int64_t>> threadStacks_;
    std::vector<Capture> transactions_;
    std::vector<Capture> ambient_;
    std::vector<int32_t> registered_;
};

// One event as the sampler handed it to the sender.
struct SentEvent {
    int type;
    // -1 marks a table reset among method events and the end marker among ambient events.
    int32_t id;  // transaction, thread or method index
    // Position in the stack where frames begins; what lies before it is unchanged. Indexes 1 2 3
    // followed by 1 2 4 5 give 2 and the frames 4 5.
    int16_t firstFrame;
    std::vector<int32_t> frames;
    // Modifiers for a method, CPU time for an ambient capture, otherwise 0.
    int32_t value;
};

// Records the sampler's events; ready and accepting unless told otherwise.
class RecordingSender : public agent::communication::EventSender {
public:
    explicit RecordingSender(testsupport::SharedChannelAgent& agent)
        : EventSender(&agent, &agent.configuration()) {}

    // Only reports readiness. sendTyped() does not look at ready, so events sent while it is false
    // are still recorded; accept is what refuses them.
    bool isReady() override { return ready.load(); }
    // The type decides which argument class the reference is cast to, so each case and its cast
    // have to match. Types not listed go to the base class.
    bool sendTyped(int32_t type, agent::communication::event::EventProvider* provider,
                   const agent::communication::event::EventArguments& arguments) override {
        namespace ev = agent::communication::event;
        switch (type) {
            case ev::EVENT_METHOD_ID: {
                const auto& a = static_cast<const ev::MethodIdArguments&>(arguments);
                return record({ev::EVENT_METHOD_ID, a.methodId, 0, {}, a.modifiers});
            }
            case ev::EVENT_THREAD_INFO:
                return record(
                    {ev::EVENT_THREAD_INFO, static_cast<const ev::ThreadInfoArguments&>(arguments).threadId, 0, {}, 0});
            case ev::EVENT_SAMPLING: {
                const auto& a = static_cast<const ev::SamplingArguments&>(arguments);
                // Copied, because the test reads the event after the call has returned.
                return record({ev::EVENT_SAMPLING, a.threadId, a.firstFrame,
                               std::vector<int32_t>(a.methodIndices, a.methodIndices + a.count), 0});
            }
            case ev::EVENT_AMBIENT_SAMPLING: {
                const auto& a = static_cast<const ev::AmbientSamplingArguments&>(arguments);
                std::vector<int32_t> frames;
                // An event without a frame array is recorded with empty frames.
                if (a.methodIndices != nullptr) frames.assign(a.methodIndices, a.methodIndices + a.count);
                return record({ev::EVENT_AMBIENT_SAMPLING, a.threadId, a.firstFrame, frames, a.value});
            }
            default:
                return EventSender::sendTyped(type, provider, arguments);
        }
    }
    std::vector<SentEvent> events(int type) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<SentEvent> result;
        for (const SentEvent& e : events_) {
            if (e.type == type) result.push_back(e);
        }
        return result;
    }
    std::vector<SentEvent> all() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    // Attempts, accepted or not.
    int attempts(int type, int32_t id) {
        std::lock_guard<std::mutex> guard(mutex_);
        // A pair not seen yet gets a new entry of 0, so an event that was not attempted counts as
        // 0.
        return attempts_[{type, id}];
    }

    std::atomic<bool> ready{true};
    std::atomic<bool> accept{true};

private:
    bool record(const SentEvent& event) {
        std::lock_guard<std::mutex> guard(mutex_);
        // Counted before accept is checked: two refusals and one success give 3 attempts and 1
        // event.
        ++attempts_[{event.type, event.id}];
        if (!accept.load()) return false;
        events_.push_back(event);
        return true;
    }
    std::mutex mutex_;
    std::vector<SentEvent> events_;
    std::map<std::pair<int, int32_t>, int> attempts_;
};

// An initialized shared agent with a recording sender and a sampler on a step clock; the
// thread is started by the test.
struct Rig {
    // Members are built in declaration order, so the addresses given to the implementation belong
    // to a finished sampler and clock. The wiring is complete before a test can start the thread.
    explicit Rig(const testsupport::OptionList& options = {}, int64_t maxFrames = 64)
        : agent(options), sender(agent), sampling(&agent), implementation(&sampling, &clock, maxFrames) {
        agent.setEventSender(&sender);
        agent.setInitialized(true);
        sampling.setImplementation(&implementation);
        implementation.events = &sender;
        sampling.setClock(&clock);
        // Lets calls on the agent, such as stopAmbientSampling(), reach this sampler.
        agent.setSampler(&sampling);
    }
    ~Rig() {
        // Has to come first: the thread uses the implementation, the clock and the sender, and the
        // implementation, declared last, is destroyed first.
        sampling.stopSamplingThread();
        agent.setSampler(nullptr);
        agent.setEventSender(nullptr);
    }
    // Starts the thread and waits until it parks before its first wait.
    void start() {
        sampling.startSamplingThread();
        // A failure here returns from start() only; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(clock.waitParked());
    }

    testsupport::SharedChannelAgent agent;
    RecordingSender sender;
    StepClock clock;
    Sampling sampling;
    FakeImplementation implementation;
};

inline std::vector<int64_t> ticksOf(const std::vector<FakeImplementation::Capture>& captures) {
    std::vector<int64_t> ticks;
    for (const auto& c : captures) ticks.push_back(c.atTicks);
    return ticks;
}

}  // namespace samplingtest
