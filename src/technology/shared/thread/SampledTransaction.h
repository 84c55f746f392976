// One registered transaction in the sampler's tables.
#pragma once

#include <cstdint>

namespace technology::shared::thread {

struct SampledTransaction {
    static constexpr int64_t YOUNG_AGE = 60000000000LL;        // always sampled up to this age
    static constexpr int64_t RECENT_SAMPLE = 1000000000LL;     // skips apply within this time
    static constexpr int64_t SKIP_PERIOD = 30000000000LL;      // one skip per period of age

    void* thread = nullptr;  // the implementation's reference to the transaction's thread
    int32_t transactionId = 0;
    int32_t skipCount = 0;
    int64_t startTime = 0;       // nanoseconds
    int64_t lastSampleTime = 0;  // nanoseconds; kept in the sampling thread's copy only
    uint8_t taken = 0;           // the sampling thread has copied the entry

    // Whether a capture at now (nanoseconds) includes this transaction: always while it is
    // young, never once it is older than maximumAge; in between, within a second of the last
    // capture it is passed over once per whole 30 s of its age. Updates the skip count.
    bool shouldSample(int64_t now, int64_t maximumAge);
};

}  // namespace technology::shared::thread
