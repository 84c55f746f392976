// CPU time of the running process.
#pragma once

#include <cstdint>

namespace platform {

// Behind a virtual call so that a test double can give chosen times or fail.
class ProcessTimes {
public:
    virtual ~ProcessTimes() = default;
    // The instance over the running system; thread-safe.
    static ProcessTimes& system();
    // User plus system CPU time of all threads of the process in nanoseconds (getrusage); -1 when
    // it cannot be read.
    virtual int64_t cpuTimeNanos();
};

}  // namespace platform
