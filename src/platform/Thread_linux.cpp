#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

void yieldProcessor() { sched_yield(); }

void sleepMillis(uint32_t millis) {
    timespec remaining{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

int32_t currentThreadId() { return static_cast<int32_t>(syscall(SYS_gettid)); }

int32_t currentProcessId() { return static_cast<int32_t>(getpid()); }

bool registerForkHooks(void (*prepare)(), void (*parent)(), void (*child)()) {
    return pthread_atfork(prepare, parent, child) == 0;
}

}  // namespace platform
