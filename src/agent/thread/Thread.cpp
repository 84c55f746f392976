/*
 * Gives neutral defaults for the dump operations: the zero thread count keeps the dump driver's
 * per-thread loop from running, so without overrides a dump holds just its start and end records.
 */
#include "agent/thread/Thread.h"

namespace agent {
namespace thread {

void Thread::collectThreads(void*, bool) {}

void Thread::releaseThreads() {}

int32_t Thread::getDumpState(int32_t) { return DUMP_STATE_OTHER; }

bool Thread::getDumpCapability() { return false; }

void Thread::writeThreadInfo(ThreadDumpClient*, int32_t) {}

void Thread::writeStackTrace(ThreadDumpClient*, int32_t) {}

void Thread::writeMonitors(ThreadDumpClient*) {}

Thread::~Thread() = default;

int32_t Thread::getThreadCount() { return 0; }

ThreadSuspender* Thread::createThreadSuspender() { return nullptr; }

}  // namespace thread
}  // namespace agent
