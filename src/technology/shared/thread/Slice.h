// The last captured stack of one thread or transaction as method indexes, outermost frame
// first, with the part that changed since the previous capture.
//
// Threads: owned by the sampler's slice maps and used only by the sampling thread (and the
// implementation's capture it calls).
#pragma once

#include <cstdint>

namespace technology::shared::thread {

class MethodMap;

class Slice {
public:
    // Room for capacity frames (at least 0). Throws std::bad_alloc.
    explicit Slice(int32_t capacity);
    virtual ~Slice();

    Slice(const Slice&) = delete;
    Slice& operator=(const Slice&) = delete;

    // Stores the frames start .. start+count-1 of a new capture (method ids, outermost first)
    // and finds the first one that differs from the previous capture; after an unsent capture
    // every frame counts as new. Frames beyond the capacity are dropped. False, with frame count
    // and first changed frame 0, when a method gets no index (the table was reset) or start is
    // outside the capacity; the capture is then not sent.
    bool setFrames(const int64_t* methodIds, int32_t start, int32_t count, uint8_t state, MethodMap& map);

    int32_t getCapacity() const { return capacity_; }
    int32_t getFrameCount() const { return frameCount_; }
    int32_t getFirstChangedFrame() const { return firstChanged_; }
    // The indexes of the frames from the first changed one; getNewFrameCount of them.
    const uint32_t* getNewFrames() const { return indexes_ + firstChanged_; }
    int32_t getNewFrameCount() const { return frameCount_ - firstChanged_; }
    const uint32_t* getIndexes() const { return indexes_; }

    int32_t getCpuTime() const { return cpuTime_; }
    void setCpuTime(int32_t millis) { cpuTime_ = millis; }
    uint8_t getState() const { return state_; }
    bool isSent() const { return sent_ != 0; }
    void setSent(bool sent) { sent_ = sent ? 1 : 0; }
    // The sampler's ambient round in which the thread was last captured.
    uint32_t getCaptureRound() const { return captureRound_; }
    void setCaptureRound(uint32_t round) { captureRound_ = round; }

private:
    uint32_t* indexes_;
    int32_t capacity_;
    int32_t frameCount_ = 0;
    int32_t firstChanged_ = 0;
    int32_t cpuTime_ = 0;  // milliseconds
    uint8_t state_ = 0;
    uint8_t sent_ = 0;
    uint32_t captureRound_ = 0;
};

}  // namespace technology::shared::thread
