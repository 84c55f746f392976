/*
 * Drives one thread dump from collection to release, taking data from a Thread and sending it
 * through the client. The order is fixed: start, then each thread's record followed by its stack
 * trace, then monitors, then end. An exception on the way is logged instead of passed on, and
 * skips the records that remain.
 */
#include "agent/thread/ThreadDump.h"

#include <exception>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/thread/Thread.h"
#include "agent/thread/ThreadDumpClient.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace agent {
namespace thread {

namespace {

// Without a time provider the dump records carry time 0.
int64_t currentTicks(BaseAgent& agent) {
    util::TimeProvider* time = agent.getTimeProvider();
    return time != nullptr ? time->getTicks() : 0;
}

bool isDebug(BaseAgent& agent) {
    Configuration* configuration = agent.getConfiguration();
    DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    return flags != nullptr && flags->debugThreadDumpNative;
}

void logFailure(BaseAgent& agent, const char* text) {
    util::Log* log = agent.getLog();
    if (log != nullptr) log->log(util::Log::WARNING, "Thread::createThreadDump(): %s", text);
}

}  // namespace

void ThreadDump::write(BaseAgent& agent, void* context, ThreadDumpClient& client, Thread* thread, bool flag) {
    if (thread == nullptr) return;
    bool releaseAttempted = false;
    try {
        const bool debug = isDebug(agent);
        // Inside the try, so a collection that fails halfway is still followed by a release.
        thread->collectThreads(context, flag);
        client.sendDumpStart(thread->getDumpCapability(), currentTicks(agent));
        const int32_t count = thread->getThreadCount();
        if (debug && agent.getLog() != nullptr) {
            agent.getLog()->log(util::Log::DEBUG, "[ThreadDump] %d threads", static_cast<int>(count));
        }
        for (int32_t index = 0; index < count; ++index) {
            thread->writeThreadInfo(&client, index);
            thread->writeStackTrace(&client, index);
        }
        thread->writeMonitors(&client);
        client.sendDumpEnd(currentTicks(agent));
        // Set before the call, not after it, so that a releaseThreads that throws counts as
        // attempted.
        releaseAttempted = true;
        thread->releaseThreads();
        return;
    } catch (const std::exception& e) {
        logFailure(agent, e.what() != nullptr ? e.what() : "");
    } catch (...) {
        logFailure(agent, "unknown exception");
    }
    // A release that failed itself is not repeated: resuming twice could wake threads that the
    // runtime suspended for its own reasons.
    if (releaseAttempted) return;
    // Reached only when an earlier step failed. That failure is already logged, so one from the
    // release is dropped to keep it from reaching the caller.
    try {
        thread->releaseThreads();
    } catch (...) {
    }
}

}  // namespace thread
}  // namespace agent
