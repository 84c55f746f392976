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
// Registers hooks run around fork (pthread_atfork): prepare before it in the forking thread,
// parent and child after it in the parent and the child. False when they could not be
// registered. A hook registered once stays for the life of the process (or of the library).
bool registerForkHooks(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace platform
