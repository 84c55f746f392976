/*
 * Stops Java threads for a dump and lets them run again, with the base's state as the switch
 * between the two halves. suspendAll lists the threads, filters them by the names in their
 * JvmtiThreadData and records the ones it stopped in suspended_; resumeAll works from that list
 * and returns the state to NOT_SUSPENDED. In between the state is the number of threads held, 0
 * included. The process-wide library functions back up JVMTI in both directions, so they are used
 * as a pair or not at all.
 */
#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "platform/Module.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "technology/java/jvmti/thread/JvmtiThreadSupport.h"
#include "util/Log.h"

namespace technology::java::jvmti::thread {

namespace {

constexpr const char* JVM_MODULE = "libjvm.so";
// The suspended flag within the bit set that GetThreadState returns.
constexpr jint SUSPENDED_BIT = 0x100000;

// Serializes the search and the replacement of the two functions; the pointers are atomic because
// librarySuspend and libraryResume read them after the lock is released.
std::mutex libraryMutex;
bool libraryResolved = false;  // under libraryMutex
std::atomic<JvmtiThreadSuspender::LibraryThreadFunction> suspendFunction{nullptr};
std::atomic<JvmtiThreadSuspender::LibraryThreadFunction> resumeFunction{nullptr};

// Tries the plain name only when the decorated one is not found; symbol starts as null, which
// callers take as "not available".
JvmtiThreadSuspender::LibraryThreadFunction lookUp(const char* decorated, const char* plain) {
    void* symbol = nullptr;
    if (!platform::findLoadedSymbol(JVM_MODULE, decorated, &symbol)) platform::findLoadedSymbol(JVM_MODULE, plain, &symbol);
    return reinterpret_cast<JvmtiThreadSuspender::LibraryThreadFunction>(symbol);
}

void resolveLibrary() {
    std::lock_guard<std::mutex> guard(libraryMutex);
    if (libraryResolved) return;
    suspendFunction.store(lookUp("_JVM_SuspendThread@8", "JVM_SuspendThread"));
    resumeFunction.store(lookUp("_JVM_ResumeThread@8", "JVM_ResumeThread"));
    // Set even when the search found nothing, so an unsuccessful search is not repeated on later
    // calls.
    libraryResolved = true;
}

}  // namespace

JvmtiThreadSuspender::LibraryThreadFunction JvmtiThreadSuspender::librarySuspend() {
    resolveLibrary();
    return suspendFunction.load();
}

JvmtiThreadSuspender::LibraryThreadFunction JvmtiThreadSuspender::libraryResume() {
    resolveLibrary();
    return resumeFunction.load();
}

void JvmtiThreadSuspender::setLibraryFunctions(LibraryThreadFunction suspend, LibraryThreadFunction resume) {
    std::lock_guard<std::mutex> guard(libraryMutex);
    suspendFunction.store(suspend);
    resumeFunction.store(resume);
    // Marks the search as done; otherwise the next librarySuspend or libraryResume would overwrite
    // the pointers just set.
    libraryResolved = true;
}

void JvmtiThreadSuspender::resetLibraryFunctions() {
    std::lock_guard<std::mutex> guard(libraryMutex);
    suspendFunction.store(nullptr);
    resumeFunction.store(nullptr);
    libraryResolved = false;
}

// A null group name counts as outside "system", and a null thread name there is let through. With
// suspend true, "JIT Compilation Thread" in "system" gives false, while the same name in "main"
// gives true.
bool JvmtiThreadSuspender::suspensionFilter(bool suspend, const char* threadName, const char* groupName) {
    if (!suspend) return false;
    if (groupName == nullptr || std::strcmp(groupName, "system") != 0) return true;
    return threadName == nullptr || std::strcmp(threadName, "JIT Compilation Thread") != 0;
}

JvmtiThreadSuspender::JvmtiThreadSuspender(JavaAgent* agent, jvmtiEnv* jvmti, bool suspend)
    : agent_(agent), jvmti_(jvmti), suspend_(suspend) {}

JvmtiThreadSuspender::~JvmtiThreadSuspender() {
    // An exception must not leave a destructor, since that would end the process; catching it here
    // also lets releaseArrays run after a failed resume.
    try {
        resumeAll();
    } catch (const std::exception&) {
        util::Log::logAt(agent_ != nullptr ? agent_->getLog() : nullptr, util::Log::SEVERE,
                         "JvmtiThreadSuspender::~JvmtiThreadSuspender() ... an Exception occurred while resuming threads!");
    }
    releaseArrays();
}

// Can be called repeatedly: pointer and count are reset, so the destructor's call after a
// completed resumeAll finds nothing left. The entries of suspended_ are the same local references
// as in threads_, so they are only dropped from the list and not deleted a second time.
void JvmtiThreadSuspender::releaseArrays() {
    JNIEnv* env = currentEnvOrNull(agent_);
    if (threads_ != nullptr) {
        for (jint i = 0; i < threadCount_; ++i) deleteLocal(env, threads_[i]);
    }
    deallocate(jvmti_, threads_);
    threads_ = nullptr;
    threadCount_ = 0;
    suspended_.clear();
}

void JvmtiThreadSuspender::suspendAll(Filter filter) {
    if (getState() != NOT_SUSPENDED) return;
    util::Log* log = agent_ != nullptr ? agent_->getLog() : nullptr;
    releaseArrays();
    jvmtiError error = jvmti_->GetAllThreads(&threadCount_, &threads_);
    if (error != JVMTI_ERROR_NONE) {
        // Resets the output values, so that a later releaseArrays does not walk or free an array
        // that was never delivered.
        threads_ = nullptr;
        threadCount_ = 0;
        throw JvmtiError(jvmti_, error, "Could not get all threads");
    }
    JNIEnv* env = currentEnvOrNull(agent_);
    if (env == nullptr) return;
    // From here on the state differs from NOT_SUSPENDED, so a second suspendAll returns at once
    // until resumeAll has run, even if no thread ends up held.
    setState(0);
    JvmtiThreadData* own = JvmtiThreadData::getOrCreate(agent_, jvmti_, nullptr);
    const LibraryThreadFunction suspendInLibrary = librarySuspend();
    // Both functions are required before the first thread is stopped: one suspended through the
    // library without a matching resume function could not be started again.
    const bool libraryAvailable = suspendInLibrary != nullptr && libraryResume() != nullptr;
    for (jint i = 0; i < threadCount_; ++i) {
        jthread thread = threads_[i];
        // Declared outside the try block so that the handlers can name the thread; it stays
        // UNKNOWN_NAME if the failure comes before the record is read.
        util::String name(agent::thread::ThreadData::UNKNOWN_NAME);
        try {
            JvmtiThreadData* data = JvmtiThreadData::getOrCreate(agent_, jvmti_, thread);
            // Records are compared instead of references, because two local references to one
            // thread can differ. Suspending the calling thread would stop the dump itself.
            if (data == own) continue;
            data->refresh();
            name = data->getThreadName();
            const util::String group = data->getThreadGroupName();
            if (filter != nullptr && !filter(suspend_, name.c_str(), group.c_str())) continue;
            if (util::Log::isLoggable(log, util::Log::FINE)) {
                log->log(util::Log::FINE, "Thread[%d] '%s' will be suspended.", static_cast<int>(suspended_.size()),
                         name.c_str());
            }
            error = jvmti_->SuspendThread(thread);
            if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY && libraryAvailable) {
                jint state = 0;
                // The library function returns no result, so a thread suspended by someone else
                // must be recognised beforehand. It is left out of suspended_, otherwise resumeAll
                // would wake a thread that this object did not stop.
                if (jvmti_->GetThreadState(thread, &state) == JVMTI_ERROR_NONE && (state & SUSPENDED_BIT) != 0) continue;
                suspendInLibrary(env, thread);
                error = JVMTI_ERROR_NONE;
            }
            if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Error suspending Thread");
            // Only threads stopped here enter the list, and the state follows its size: after the
            // third success it is 3.
            suspended_.push_back(thread);
            setState(static_cast<int32_t>(suspended_.size()));
        } catch (const JvmtiError& e) {
            // Already suspended by someone else: skipped without a log entry and not recorded, as
            // in the library branch above.
            if (e.getCode() == JVMTI_ERROR_THREAD_SUSPENDED) continue;
            if (e.getCode() == JVMTI_ERROR_THREAD_NOT_ALIVE) {
                util::Log::logAt(log, util::Log::FINE, "Cannot suspend thread that is not alive, skipped.");
                continue;
            }
            const std::string label = " '" + std::string(name.c_str()) + "'";
            util::Log::logAt(log, util::Log::WARNING, "Error while suspending thread%s: %s", label.c_str(), e.what());
        } catch (const std::exception& e) {
            const std::string label = " '" + std::string(name.c_str()) + "'";
            util::Log::logAt(log, util::Log::WARNING, "Error while suspending thread%s: %s", label.c_str(), e.what());
        }
    }
    if (util::Log::isLoggable(log, util::Log::INFO)) {
        log->log(util::Log::INFO, "%d threads are suspended", static_cast<int>(getState()));
    }
}

void JvmtiThreadSuspender::resumeAll() {
    if (getState() == NOT_SUSPENDED) return;
    // Nothing was stopped, so only the state and the thread list need resetting.
    if (suspended_.empty() || getState() == 0) {
        setState(NOT_SUSPENDED);
        releaseArrays();
        return;
    }
    JNIEnv* env = currentEnvOrNull(agent_);
    if (env == nullptr) return;
    util::Log* log = agent_ != nullptr ? agent_->getLog() : nullptr;
    const jint count = static_cast<jint>(suspended_.size());
    // One result per thread, at the same index as in suspended_; the return value of
    // ResumeThreadList covers the call as a whole.
    std::vector<jvmtiError> results(suspended_.size(), JVMTI_ERROR_NONE);
    jvmtiError error = jvmti_->ResumeThreadList(count, suspended_.data(), results.data());
    if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY && librarySuspend() != nullptr && libraryResume() != nullptr) {
        const LibraryThreadFunction resume = libraryResume();
        for (jthread thread : suspended_) resume(env, thread);
        // The library reports no outcome, so each thread is taken as resumed in the loop below.
        results.assign(suspended_.size(), JVMTI_ERROR_NONE);
        error = JVMTI_ERROR_NONE;
    }
    if (error != JVMTI_ERROR_NONE) {
        // The threads' state is unknown now: the held list stays for another attempt.
        throw JvmtiError(jvmti_, error, "Error resuming Threads");
    }
    // The resuming is already done; this loop only reports. It stops at the first thread with an
    // error, so later threads get no log entry although their resume was attempted too.
    for (size_t i = 0; i < suspended_.size(); ++i) {
        util::String name(agent::thread::ThreadData::UNKNOWN_NAME);
        void* stored = nullptr;
        if (jvmti_->GetThreadLocalStorage(suspended_[i], &stored) == JVMTI_ERROR_NONE && stored != nullptr) {
            name = static_cast<JvmtiThreadData*>(stored)->getThreadName();
        }
        if (results[i] == JVMTI_ERROR_NONE) {
            if (util::Log::isLoggable(log, util::Log::FINE)) {
                log->log(util::Log::FINE, "Thread[%d] '%s' successfully resumed.", static_cast<int>(i), name.c_str());
            }
            continue;
        }
        // The text is built before releaseArrays, which clears the list; a long thread name is cut
        // to fit the buffer.
        char text[256];
        std::snprintf(text, sizeof text,
                      "Thread[%d] '%s' could not be resumed, behavior of the SUD might be compromised.",
                      static_cast<int>(i), name.c_str());
        setState(NOT_SUSPENDED);
        releaseArrays();
        throw JvmtiError(jvmti_, results[i], text);
    }
    releaseArrays();
    setState(NOT_SUSPENDED);
    util::Log::logAt(log, util::Log::INFO, "All threads resumed");
}

}  // namespace technology::java::jvmti::thread
