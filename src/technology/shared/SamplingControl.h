// What the shared agent drives of its CPU sampler: the fields the collector's sampling commands
// set and the operations monitored threads and technology code forward to it. The sampler
// (technology::shared::thread::Sampling) implements it; SharedAgent holds it, not owned.
//
// Threads: the setters are plain stores made from the controller thread without a lock; the
// sampling thread picks the values up in its next cycle. The other operations are called from
// monitored threads and may throw; SharedAgent catches and logs what they throw.
#pragma once

#include <cstdint>

namespace technology::shared {

class SamplingControl {
public:
    virtual ~SamplingControl() = default;

    virtual void setTransactionSamplingEnabled(bool enabled) = 0;
    // The share of time transaction capture may take; always 1 or more.
    virtual void setOverheadPercentage(int32_t percentage) = 0;
    virtual void setMaximumTransactionAge(int64_t nanos) = 0;
    virtual void setAmbientSamplingEnabled(bool enabled) = 0;
    virtual void setAmbientInterval(int32_t micros) = 0;
    // Asks the sampling thread to forget its known threads and thread slices.
    virtual void requestClearThreads() = 0;
    // Both clear requests, then the implementation's cache reset.
    virtual void requestCacheClear() = 0;

    // On the transaction's own thread; threadArgument identifies the calling thread to the
    // technology (the Java natives pass the JNI environment). True when registered.
    virtual bool addTransaction(int32_t transactionId, void* threadArgument) = 0;
    virtual void removeTransaction(int32_t transactionId, void* threadArgument) = 0;
    // The method's index in the sampler's method map, -1 when none is given out.
    virtual int32_t getMethodIndex(int64_t methodId, int32_t value, const char* methodName,
                                   const char* signature, const char* className) = 0;
    virtual void cleanupTransactions(void* context, const int32_t* transactionIds, int32_t count) = 0;
    virtual void addThreadSample(void* sample, int64_t first, int64_t second) = 0;
    virtual void addTransactionSample(void* sample, intptr_t first, intptr_t second) = 0;
    // Announces a thread once; true when it is known afterwards.
    virtual bool addThread(int64_t threadId, void* thread) = 0;
};

}  // namespace technology::shared
