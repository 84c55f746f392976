// The technology side of the sampler: how threads, stacks and method names are obtained from
// the monitored runtime. The base class gives the defaults of the optional operations.
//
// Threads: getCurrentThread runs on the monitored thread that registers a transaction;
// releaseThread on that thread or on the sampling thread; initialize, cleanup, the captures and
// sampleSimple on the sampling thread; registerThread and onMethodIndexAdded on any thread,
// under the sampler's known-thread lock and the MethodMap mutex respectively, so they must not
// wait for long (sending an event never does).
#pragma once

#include <cstdint>

namespace technology::shared {
class SharedAgent;
}

namespace technology::shared::thread {

class Sampling;
struct SampledTransaction;

class SamplingInterface {
public:
    static constexpr int32_t DEFAULT_MAX_FRAMES = 2048;
    // Frame counts travel as 16-bit values.
    static constexpr int32_t MAX_FRAMES_LIMIT = 32767;

    // owner is not owned. maxFrames is the option "maxsamplingstackdepth"; a value below 1
    // falls back to DEFAULT_MAX_FRAMES, one above MAX_FRAMES_LIMIT is cut to it.
    SamplingInterface(Sampling* owner, int64_t maxFrames);
    virtual ~SamplingInterface();

    SamplingInterface(const SamplingInterface&) = delete;
    SamplingInterface& operator=(const SamplingInterface&) = delete;

    // Before the first cycle; false ends the sampling thread. True here.
    virtual bool initialize();
    // After the last normal-mode cycle. Nothing here.
    virtual void cleanup();
    // A reference to the calling thread made from what the caller of addTransaction passed;
    // null when there is none.
    virtual void* getCurrentThread(void* threadArgument) = 0;
    virtual void releaseThread(void* reference) = 0;
    // One ambient capture: per thread Sampling::addThread, findSliceByThread, Slice::setFrames
    // and the CPU time in the slice.
    virtual void sampleAllThreads() = 0;
    // One transaction capture of count entries: per entry Sampling::findSlice and
    // Slice::setFrames; capture durations go to Sampling::addSampleDuration.
    virtual void sampleTransactions(int32_t count, SampledTransaction* entries) = 0;
    // Announces a thread to the collector; true when it was announced.
    virtual bool registerThread(int64_t threadId, void* thread) = 0;
    // Announces a method index to the collector; false refuses the index.
    virtual bool onMethodIndexAdded(int64_t methodId, int32_t index, void* extra) = 0;
    // -1 here.
    virtual int32_t getMethodIndex(int64_t methodId, int32_t value, const char* methodName,
                                   const char* signature, const char* className);
    // Nothing here.
    virtual void addThreadSample(void* sample, int64_t first, int64_t second);
    virtual void addTransactionSample(void* sample, intptr_t first, intptr_t second);
    virtual void cleanupTransactions(void* context, const int32_t* transactionIds, int32_t count);
    virtual void resetCache();
    // False here: the sampler runs the normal-mode cycles.
    virtual bool isSimpleMode();
    // One simple-mode round. Nothing here.
    virtual void sampleSimple(SharedAgent* agent);

    Sampling* getOwner() const { return owner_; }
    int32_t getMaxFrames() const { return maxFrames_; }

protected:
    Sampling* owner_;  // not owned
    int32_t maxFrames_;
};

}  // namespace technology::shared::thread
