// Threads and processes of the running system.
#pragma once

#include <cstdint>

namespace platform {

// Gives up the processor to another ready thread (sched_yield).
void yieldProcessor();
// Sleeps at least millis milliseconds.
void sleepMillis(uint32_t millis);
// The kernel id of the calling thread (gettid).
int32_t currentThreadId();
// getpid.
int32_t currentProcessId();

}  // namespace platform
