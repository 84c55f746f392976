// The .NET side of the sampler: the managed agent takes the stacks and hands them in through the
// exports (registerThread, getMethodIndex, threadSampled, transactionSampled,
// cleanupTransactions); this turns them into thread-info, method-id, sampling and
// ambient-sampling events, each stack as the delta against the one last sent for its thread or
// transaction. The native sampling thread, when started, runs in simple mode and asks the managed
// agents for a sample at every tick.
//
// Threads: managed threads call in concurrently; the method map's re-entrant mutex serialises all
// of it, the map's callback into onMethodIndexAdded included, and the slices' lock is taken inside
// it. resetCache takes the
// controller's callback lock inside it; sampleSimple (the sampling thread) takes only that lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "technology/shared/thread/SamplingInterface.h"

namespace technology::dotnet {
class Profiler;
}

namespace technology::dotnet::runtime::thread {

// The thread record of registerThread: the thread's name and group, zero-terminated UTF-16.
struct ThreadRecord {
    const char16_t* name;
    const char16_t* group;
};

// The sample record the managed agent passes: id (thread or transaction), thread state, frame
// count, then that many method ids, innermost frame first.
struct SampleRecord {
    int32_t id;
    int32_t state;
    int32_t count;
    int32_t methodIds[1];
};

class DotNetSamplingImpl : public technology::shared::thread::SamplingInterface {
public:
    // The state byte of the events for a managed thread state.
    static uint8_t stateByteOf(int32_t threadState);

    // owner and profiler are not owned and outlive this. Throws std::bad_alloc.
    DotNetSamplingImpl(technology::shared::thread::Sampling* owner, int64_t maxFrames, Profiler* profiler);
    ~DotNetSamplingImpl() override;

    // True; nothing; no native thread reference (the managed agent reports transactions itself);
    // nothing; nothing; nothing.
    bool initialize() override;
    void cleanup() override;
    void* getCurrentThread(void* threadArgument) override;
    void releaseThread(void* reference) override;
    void sampleAllThreads() override;
    void sampleTransactions(int32_t count, technology::shared::thread::SampledTransaction* entries) override;
    // thread is a ThreadRecord: a thread-info event with its texts.
    bool registerThread(int64_t threadId, void* thread) override;
    // The method-id event of the pending description, which it uses up; false without one.
    bool onMethodIndexAdded(int64_t methodId, int32_t index, void* extra) override;
    // The texts are UTF-16 and describe this method only: a sample's method that was never
    // described gets no index. -1 at once while the event sender is not ready.
    int32_t getMethodIndex(int64_t methodId, int32_t value, const char* methodName, const char* signature,
                           const char* className) override;
    // sample is a SampleRecord: an ambient-sampling event (with first and second) or a sampling
    // event (with the current time stamp) of the frames from the first changed one.
    void addThreadSample(void* sample, int64_t first, int64_t second) override;
    void addTransactionSample(void* sample, intptr_t first, intptr_t second) override;
    // Forgets the transactions' slices.
    void cleanupTransactions(void* context, const int32_t* transactionIds, int32_t count) override;
    // Publishes the method-cache reset (int 357 = -1) and empties the method map if it still
    // holds entries.
    void resetCache() override;
    // True; each tick publishes bool 383 = true (take a sample now).
    bool isSimpleMode() override;
    void sampleSimple(technology::shared::SharedAgent* agent) override;

private:
    struct Pending {
        bool set = false;
        int32_t value = 0;
        std::u16string methodName;
        std::u16string signature;
        std::u16string className;
    };

    // The slice update and event of one sample; ambient with first and second, else a sampling
    // event at the current time.
    void addSample(const SampleRecord* record, bool ambient, int64_t first, int64_t second);

    Profiler* profiler_;  // not owned
    std::unique_ptr<int64_t[]> scratch_;
    Pending pending_;
};

}  // namespace technology::dotnet::runtime::thread
