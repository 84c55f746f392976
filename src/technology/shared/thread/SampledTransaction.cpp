#include "technology/shared/thread/SampledTransaction.h"

namespace technology::shared::thread {

bool SampledTransaction::shouldSample(int64_t now, int64_t maximumAge) {
    const int64_t age = now - startTime;
    if (age <= YOUNG_AGE) return true;
    // start + maximumAge <= now, written so that a huge maximum age cannot overflow.
    if (maximumAge <= age) return false;
    if (now - lastSampleTime < RECENT_SAMPLE) {
        const int32_t before = skipCount--;
        if (before > 0) return false;
    }
    skipCount = static_cast<int32_t>(age / SKIP_PERIOD);
    return true;
}

}  // namespace technology::shared::thread
