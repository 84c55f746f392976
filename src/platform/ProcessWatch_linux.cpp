#include "platform/ProcessWatch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

ProcessWatch::~ProcessWatch() { forget(); }

void ProcessWatch::forget() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pid_ = 0;
}

ProcessWatch::State ProcessWatch::check(int32_t pid) {
    if (pid <= 0) return State::UNKNOWN;
    if (pid != pid_ || fd_ < 0) {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        pid_ = pid;
        // The main thread's stat file says what the process's says of its state, without the
        // sums over all its threads that the process's file adds up at every read.
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(pid));
        fd_ = open(path, O_RDONLY | O_CLOEXEC);
        // A /proc that hides other users' processes says ENOENT too: only the kernel's answer
        // to a signal check says gone.
        if (fd_ < 0) return processGone(pid) ? State::GONE : State::UNKNOWN;
    }
    // "pid (name) S ...": the name may hold anything, the state follows the last ')'.
    char text[512];
    const ssize_t length = pread(fd_, text, sizeof text - 1, 0);
    if (length < 0) {
        if (errno != ESRCH) return State::UNKNOWN;
        close(fd_);
        fd_ = -1;
        return State::GONE;
    }
    text[length] = '\0';
    const char* end = std::strrchr(text, ')');
    if (end == nullptr || end[1] != ' ' || end[2] == '\0') return State::UNKNOWN;
    switch (end[2]) {
        case 'T':
        case 't':
            return State::STOPPED;
        case 'Z':
        case 'X':
        case 'x':
            return State::GONE;
        default:
            return State::RUNNING;
    }
}

bool processGone(int32_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace platform
