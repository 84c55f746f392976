// The run state of a watched process.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

struct ProcessState {
    enum Enum : int32_t {
        UNKNOWN = 0,
        IDLE = 1,
        RUNNING = 2,
        SLEEPING = 3,
        WAIT = 4,
        STOPPED = 5,
        ZOMBIED = 6,
        TERMINATED = 7,
    };

    // "Unknown", "Idle", "Running", "Sleeping", "Wait", "Stopped", "Zombied", "Terminated"; any
    // other value as "util::ProcessState::Enum(<n>)".
    static String toString(int32_t state);
};

}  // namespace util
