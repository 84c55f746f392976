/*
 * Turns each new capture into method indexes, keeping the leading frames that still match the last
 * sent one, so that only the changed tail is looked up again.
 */
#include "technology/shared/thread/Slice.h"

#include "technology/shared/thread/MethodMap.h"

namespace technology::shared::thread {

// The extra element keeps getNewFrames inside the array when firstChanged_ equals the capacity.
Slice::Slice(int32_t capacity)
    : indexes_(new uint32_t[static_cast<size_t>(capacity > 0 ? capacity : 0) + 1]()),
      capacity_(capacity > 0 ? capacity : 0) {}

Slice::~Slice() { delete[] indexes_; }

bool Slice::setFrames(const int64_t* methodIds, int32_t start, int32_t count, uint8_t state, MethodMap& map) {
    const bool wasSent = sent_ != 0;
    firstChanged_ = -1;
    if (!wasSent) frameCount_ = 0;
    sent_ = 0;
    if (start < 0 || start > capacity_ || count < 0 || (count > 0 && methodIds == nullptr)) {
        frameCount_ = 0;
        firstChanged_ = 0;
        return false;
    }
    if (count > capacity_ - start) count = capacity_ - start;

    for (int32_t i = start; i < start + count; ++i) {
        const int64_t methodId = methodIds[i - start];
        if (firstChanged_ < 0) {
            const uint32_t stored = indexes_[i];
            // With A B C stored and sent, a capture A B D skips two frames and sets firstChanged_
            // to 2. From there on each frame is stored without comparing.
            if (i < frameCount_ && stored != 0 && map.getMethodId(static_cast<int32_t>(stored)) == methodId) continue;
            firstChanged_ = i;
        }
        const int32_t index = map.getMethodIndex(methodId);
        if (index < 0) {
            frameCount_ = 0;
            firstChanged_ = 0;
            return false;
        }
        indexes_[i] = static_cast<uint32_t>(index);
    }
    frameCount_ = start + count;
    state_ = state;
    // No frame differed: five frames shrunk to the first three give 3, hence no new frames.
    if (firstChanged_ < 0) firstChanged_ = frameCount_;
    return true;
}

}  // namespace technology::shared::thread
