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
    // User plus system CPU time of the process's thread with the kernel's thread id in
    // nanoseconds (its procfs stat record); -1 when the thread is gone or the record unreadable.
    virtual int64_t threadCpuTimeNanos(int32_t threadId);
};

}  // namespace platform
