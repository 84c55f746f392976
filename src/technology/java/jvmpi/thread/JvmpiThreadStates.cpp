/*
 * Maps raw thread status words and thread names to the values dumps and samples use. The functions
 * keep no state; both state functions first strip the suspended and interrupted bits, so the
 * switch sees the bare code.
 */
#include "technology/java/jvmpi/thread/JvmpiThreadStates.h"

#include <cstring>

#include "agent/thread/Thread.h"

namespace technology::java::jvmpi::thread {

namespace {

constexpr int32_t STATUS_BITS = THREAD_STATUS_SUSPENDED | THREAD_STATUS_INTERRUPTED;

}  // namespace

int32_t dumpStateOf(int32_t status) {
    switch (status & ~STATUS_BITS) {
        case 0:
            return 0;
        case THREAD_STATUS_RUNNABLE:
            return agent::thread::Thread::DUMP_STATE_RUNNABLE;
        case THREAD_STATUS_MONITOR_WAIT:
            return agent::thread::Thread::DUMP_STATE_BLOCKED;
        case THREAD_STATUS_CONDVAR_WAIT:
            return agent::thread::Thread::DUMP_STATE_WAITING;
        default:
            return agent::thread::Thread::DUMP_STATE_OTHER;
    }
}

int32_t sampleStateOf(int32_t status) {
    int32_t state = 0;
    switch (status & ~STATUS_BITS) {
        case THREAD_STATUS_MONITOR_WAIT:
            state = 3;
            break;
        case THREAD_STATUS_CONDVAR_WAIT:
            state = 1;
            break;
        default:
            break;
    }
    // Added after the switch, so it combines with each state: 0x4002 strips to 2, a monitor wait,
    // giving 3 + 64 = 67.
    if ((status & THREAD_STATUS_INTERRUPTED) != 0) state += SAMPLE_STATE_INTERRUPTED;
    return state;
}

bool suspensionFilter(bool suspend, const char* threadName, const char* groupName) {
    if (!suspend) return false;
    if (groupName == nullptr || std::strcmp(groupName, "system") != 0) return true;
    if (threadName == nullptr) return true;
    // Compares nine characters only, so a numbered helper such as "GC Helper 2" matches too; the
    // event writer below must match in full.
    if (std::strncmp(threadName, "GC Helper", 9) == 0) return false;
    return std::strcmp(threadName, "DG event write thread") != 0;
}

}  // namespace technology::java::jvmpi::thread
