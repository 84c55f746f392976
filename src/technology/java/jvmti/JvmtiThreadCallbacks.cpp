/*
 * Keeps one JvmtiThreadData record for a thread in its JVMTI thread-local storage, from creation
 * to the thread's end. createThreadData stores the record, markThreadData marks it, and ThreadEnd
 * clears the slot and deletes it. The slot is the link to the record, so its changes happen under
 * the agent's thread lock: shared for a thread's own start and end, exclusive for marking.
 */
#include <exception>
#include <new>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "util/AutoLock.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/ReadWriteLock.h"
#include "util/TimeProvider.h"

namespace technology::java::jvmti {

namespace {

constexpr const char* THREAD_CALLBACKS_SOURCE = "src/technology/java/jvmti/JvmtiThreadCallbacks.cpp";

// Without a configuration the debug output counts as off.
bool debugThreadEvents(JvmtiAgent* agent) {
    agent::Configuration* configuration = agent->getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags()->debugJavaAgentNative;
}

}  // namespace

void JvmtiAgent::createThreadData(jvmtiEnv* jvmti, JNIEnv* env, jthread thread) {
    try {
        // A dump makes the records of the threads it meets under the write lock: holding the read
        // lock from the look-up to the store keeps it from making a second record of this thread
        // meanwhile, whose store would lose one of the two.
        util::AutoReadLock<util::ReadWriteLock> guard(getAgentThreadLock());
        void* stored = nullptr;
        // A dump may have met the thread first; its record stays.
        if (jvmti->GetThreadLocalStorage(thread, &stored) == JVMTI_ERROR_NONE && stored != nullptr) return;
        util::TimeProvider* time = getTimeProvider();
        // The storage slot takes over the record once it is stored. Without a time provider its
        // tick value is 0.
        auto* data = new thread::JvmtiThreadData(this, thread, jvmti, env, time != nullptr ? time->getTicks() : 0);
        const jvmtiError error = jvmti->SetThreadLocalStorage(thread, data);
        if (error != JVMTI_ERROR_NONE) {
            // After a failed store nothing else refers to the record, so it is freed here. A wrong
            // phase is logged more quietly than other errors, as it only says that the virtual
            // machine is not in a phase that permits the call.
            delete data;
            JvmtiUtil::logIfError(log_, error == JVMTI_ERROR_WRONG_PHASE ? util::Log::FINER : util::Log::WARNING, jvmti,
                                  error, "Setting thread local storage failed.", true);
        }
    } catch (const std::bad_alloc&) {
        util::Log::logAt(log_, util::Log::SEVERE, "::ThreadStart(): Out of memory.");
    }
}

void JNICALL JvmtiAgent::ThreadEnd(jvmtiEnv* jvmti, JNIEnv* env, jthread thread) {
    // The returns below leave only the lambda, so control still goes back through guardEntry to
    // the virtual machine.
    util::guardEntry({"JvmtiAgent::ThreadEnd", THREAD_CALLBACKS_SOURCE, __LINE__}, instanceLog, [&] {
        JvmtiAgent* agent = getInstance();
        if (agent == nullptr) return;
        try {
            if (debugThreadEvents(agent)) util::Log::logAt(agent->getLog(), util::Log::DEBUG, "ThreadEnd");
            void* stored = nullptr;
            const jvmtiError error = jvmti->GetThreadLocalStorage(thread, &stored);
            if (error != JVMTI_ERROR_NONE) {
                JvmtiUtil::logIfError(agent->getLog(), util::Log::WARNING, jvmti, error,
                                      "Getting thread local storage failed.", true);
                return;
            }
            // A thread that never got a record has nothing to free.
            if (stored == nullptr) return;
            auto* data = static_cast<thread::JvmtiThreadData*>(stored);
            data->setThread(env);
            util::AutoReadLock<util::ReadWriteLock> guard(agent->getAgentThreadLock());
            // The slot is cleared before the delete and under the same lock, so that whoever takes
            // the write lock afterwards finds null and not a pointer to freed memory.
            jvmti->SetThreadLocalStorage(thread, nullptr);
            delete data;
        } catch (const std::exception& e) {
            util::Log::logAt(agent->getLog(), util::Log::SEVERE, "Caught exception at %s:%i - %s",
                             THREAD_CALLBACKS_SOURCE, __LINE__, e.what());
        }
    });
}

void JvmtiAgent::markThreadData(jthread thread) {
    // Exclusive, because ThreadEnd deletes records under the read lock: the record found here
    // cannot disappear before it is marked.
    util::AutoLock<util::ReadWriteLock> guard(getAgentThreadLock());
    void* stored = nullptr;
    // A thread without a record, or one whose storage cannot be read, is passed over silently.
    if (jvmti_->GetThreadLocalStorage(thread, &stored) != JVMTI_ERROR_NONE || stored == nullptr) return;
    static_cast<thread::JvmtiThreadData*>(stored)->mark();
}

}  // namespace technology::java::jvmti
