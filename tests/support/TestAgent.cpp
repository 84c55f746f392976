/*
 * Turns calls into text kept in a mutex-guarded list, and makes the shared agent's sampling
 * commands append their name and arguments there, so that startAmbientSampling(500) leaves the
 * entry "startAmbientSampling(500)".
 */
#include "support/TestAgent.h"

namespace test {

void CallRecorder::record(const std::string& call) {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(call);
}

std::vector<std::string> CallRecorder::calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // The copy is made while the lock is held, so the caller can walk it while other threads go on
    // recording.
    return calls_;
}

size_t CallRecorder::count(const std::string& prefix) const {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    for (const std::string& call : calls_) {
        // compare clips the range to the call's length, so a call shorter than prefix does not
        // match and an empty prefix counts every call.
        if (call.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
}

void CallRecorder::clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
}

void TestSharedAgent::startTransactionSampling(int32_t overheadPercentage, int64_t maximumAgeMicros) {
    recorder.record("startTransactionSampling(" + std::to_string(overheadPercentage) + "," +
                    std::to_string(maximumAgeMicros) + ")");
}

void TestSharedAgent::stopTransactionSampling() { recorder.record("stopTransactionSampling()"); }

void TestSharedAgent::startAmbientSampling(int32_t intervalMicros) {
    recorder.record("startAmbientSampling(" + std::to_string(intervalMicros) + ")");
}

void TestSharedAgent::stopAmbientSampling() { recorder.record("stopAmbientSampling()"); }

void TestSharedAgent::clearTransactionSamplingCache() {
    recorder.record("clearTransactionSamplingCache()");
}

}  // namespace test
