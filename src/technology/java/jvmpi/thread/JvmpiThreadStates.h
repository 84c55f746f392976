// What the JVMPI thread code makes of a thread's status and names: the thread-dump state, the
// sample state, and the suspension filter of heap and thread dumps.
#pragma once

#include <cstdint>

namespace technology::java::jvmpi::thread {

// JVMPI thread status codes and the two bits that may be added to them.
constexpr int32_t THREAD_STATUS_RUNNABLE = 1;
constexpr int32_t THREAD_STATUS_MONITOR_WAIT = 2;
constexpr int32_t THREAD_STATUS_CONDVAR_WAIT = 3;
constexpr int32_t THREAD_STATUS_SUSPENDED = 0x8000;
constexpr int32_t THREAD_STATUS_INTERRUPTED = 0x4000;

// The sample state's addition for an interrupted thread.
constexpr int32_t SAMPLE_STATE_INTERRUPTED = 64;

// The thread-dump state of a status, both bits cleared first: 0 stays 0, runnable 2, monitor
// wait 3 (blocked), condition-variable wait 4 (waiting), anything else 255.
int32_t dumpStateOf(int32_t status);

// The state a sample carries: monitor wait 3, condition-variable wait 1, anything else 0, plus
// 64 for an interrupted thread. The suspended bit is cleared first: the sampler itself suspends
// the thread before it reads the status.
int32_t sampleStateOf(int32_t status);

// Whether a dump suspends a thread (true) or leaves it running: nothing is suspended without the
// suspend flag; in the "system" group the threads named "GC Helper..." and the "DG event write
// thread" keep running. A null name or group counts as empty.
bool suspensionFilter(bool suspend, const char* threadName, const char* groupName);

}  // namespace technology::java::jvmpi::thread
