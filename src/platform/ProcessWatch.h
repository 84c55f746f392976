// Whether another process of the machine runs, is stopped or is gone, read at each call from the
// stat file of its main thread, which stays open between calls (one read a call). Not thread-safe:
// one caller at a time.
#pragma once

#include <cstdint>

namespace platform {

class ProcessWatch {
public:
    enum class State { UNKNOWN, RUNNING, STOPPED, GONE };

    ProcessWatch() = default;
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // The state of pid now; UNKNOWN for a pid of 0 or below or when the system does not say
    // (a stat file that may not be read, of a process that exists). A zombie is GONE, a process stopped by a signal or
    // a tracer STOPPED. Another pid than the last one's opens its file anew.
    State check(int32_t pid);
    // Closes the stat file; the next call opens it anew. A child after a fork calls it: the file
    // it inherited is the parent's, whose reads the kernel serialises with those of every process
    // that shares it.
    void forget();

private:
    int fd_ = -1;
    int32_t pid_ = 0;
};

// Whether no process of that id exists (one that exists under another account is not gone).
bool processGone(int32_t pid);

}  // namespace platform
