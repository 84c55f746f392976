// The native kit's data per trace tag: the values captured for the next method event and the
// thread's last CPU-time reading.
//
// Owned by its trace tag and used only by the tag's thread.
#pragma once

#include <cstdint>

#include "agent/CapturedArgument.h"
#include "agent/TagData.h"
#include "util/ArrayList.h"

namespace technology {
namespace sdk {

class SDKTagData : public agent::TagData {
public:
    SDKTagData() = default;

    // Empties the captured values; owned texts are not freed here (the method events free them
    // after sending).
    void reset() override;

    util::ArrayList<agent::CapturedArgument>& getCapturedValues() { return capturedValues_; }

    int64_t getLastCpuReadingTime() const { return lastCpuReadingTime_; }
    int64_t getCachedCpuTime() const { return cachedCpuTime_; }
    void setCpuReading(int64_t ticks, int64_t cpuTime) {
        lastCpuReadingTime_ = ticks;
        cachedCpuTime_ = cpuTime;
    }

private:
    util::ArrayList<agent::CapturedArgument> capturedValues_;
    int64_t lastCpuReadingTime_ = 0;  // ticks; 0 = never read
    int64_t cachedCpuTime_ = 0;
};

}  // namespace sdk
}  // namespace technology
