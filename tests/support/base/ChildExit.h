// A bounded wait for a forked child, for tests.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>

#include "support/base/Eventually.h"

namespace testsupport {

// True when child ended within bound, its status in status; otherwise it is killed and reaped.
inline bool childEndsWithin(pid_t child, int& status, std::chrono::seconds bound) {
    if (eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, bound)) return true;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
}

}  // namespace testsupport
