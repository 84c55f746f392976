// Threads and processes of the running system.
#pragma once

#include <cstdint>

namespace platform {

// Gives up the processor to another ready thread (sched_yield).
void yieldProcessor();
// Sleeps at least millis milliseconds.
void sleepMillis(uint32_t millis);
// The kernel id of the calling thread (gettid), read once per thread.
int32_t currentThreadId();
// getpid, read once per process (again in a child made by fork).
int32_t currentProcessId();
// Registers hooks run around fork (pthread_atfork): prepare before it in the forking thread,
// parent and child after it in the parent and the child. False when they could not be
// registered. A hook registered once stays for the life of the process (or of the library).
bool registerForkHooks(void (*prepare)(), void (*parent)(), void (*child)());

// A value per thread whose hook runs with it when a thread that holds one (not null) ends
// (pthread keys). An invalid key (create failed or not called) holds nothing.
class ThreadExitKey {
public:
    using Hook = void (*)(void* value);

    // False when the system has no key left.
    bool create(Hook hook);
    // The key goes: threads that end later run no hook.
    void destroy();
    bool isValid() const { return valid_; }
    void set(void* value);
    void* get() const;

private:
    unsigned int key_ = 0;
    bool valid_ = false;
};

}  // namespace platform
