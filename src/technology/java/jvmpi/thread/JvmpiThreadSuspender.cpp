/*
 * Stops the other known threads for a dump and lets them run again. suspendAll picks environments
 * from the agent's list, suspends them in one call and keeps only those that really stopped;
 * resumeAll works from that kept list, either when called or from the destructor. The inherited
 * state ties the two together: NOT_SUSPENDED permits a new suspension, and a positive number tells
 * resumeAll that there is work to do.
 */
#include "technology/java/jvmpi/thread/JvmpiThreadSuspender.h"

#include <cstdio>
#include <cstring>

#include "platform/host/Jvmpi.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/thread/JvmpiThreadData.h"
#include "util/Log.h"

namespace technology::java::jvmpi::thread {

namespace {

constexpr size_t MAX_ERROR_TEXT = 255;

bool isUnset(const util::String& name) {
    return std::strcmp(name.c_str(), agent::thread::ThreadData::UNKNOWN_NAME) == 0;
}

}  // namespace

JvmpiThreadSuspender::JvmpiThreadSuspender(JvmpiAgent* agent, JNIEnv* current, bool suspend)
    : agent_(agent), current_(current), suspend_(suspend) {}

JvmpiThreadSuspender::~JvmpiThreadSuspender() {
    try {
        resumeAll();
    } catch (...) {
        util::Log::logAt(agent_->getLog(), util::Log::SEVERE,
                         "JvmpiThreadSuspender::~JvmpiThreadSuspender() ... an Exception occurred while resuming "
                         "threads!");
    }
}

void JvmpiThreadSuspender::suspendAll(Filter filter) {
    if (getState() != NOT_SUSPENDED) return;
    util::Log* log = agent_->getLog();
    const std::vector<JvmpiThreadData*>& threads = agent_->getThreadDataList();
    std::vector<JNIEnv*> chosen;
    chosen.reserve(threads.size());
    for (JvmpiThreadData* data : threads) {
        // Suspending the calling thread would leave nobody to run resumeAll.
        if (data == nullptr || data->getEnv() == current_) continue;
        const util::String name = data->getThreadName();
        const util::String group = data->getThreadGroupName();
        // The filter decides by name, so it is asked only when both names are known; a thread with
        // an unset name or group is suspended without asking.
        if (filter != nullptr && !isUnset(name) && !isUnset(group) && !filter(suspend_, name.c_str(), group.c_str())) {
            continue;
        }
        util::Log::logAt(log, util::Log::FINE, "Thread[%d] '%s' will be suspended.", static_cast<int>(chosen.size()),
                         name.c_str());
        chosen.push_back(data->getEnv());
    }
    if (chosen.empty()) return;
    setState(0);
    // A result the machine leaves unwritten counts as a failed suspension.
    std::vector<jint> results(chosen.size(), platform::host::jvmpi::FAILURE);
    const jint code =
        agent_->getJvmpi()->SuspendThreadList(static_cast<jint>(chosen.size()), chosen.data(), results.data());
    suspended_.clear();
    for (size_t i = 0; i < chosen.size(); ++i) {
        // Only threads that stopped are kept, so resumeAll never resumes one that was left
        // running. With five chosen and one refused, suspended_ holds four and the state becomes
        // 4.
        if (results[i] == 0) suspended_.push_back(chosen[i]);
    }
    results_.assign(suspended_.size(), 0);
    // Must precede the throw below: resumeAll returns early at state 0, so the threads already
    // stopped would stay suspended.
    setState(static_cast<int32_t>(suspended_.size()));
    if (code != platform::host::jvmpi::SUCCESS) {
        // The threads suspended in spite of it stay held, so that they are resumed.
        char text[MAX_ERROR_TEXT + 1];
        std::snprintf(text, sizeof(text), "Couldn't suspend threads, error code: %d.", static_cast<int>(code));
        throw JvmpiError(text);
    }
    util::Log::logAt(log, util::Log::INFO, "All threads (except current) are suspended.");
}

void JvmpiThreadSuspender::resumeAll() {
    if (getState() == NOT_SUSPENDED || getState() == 0 || suspended_.empty()) return;
    util::Log* log = agent_->getLog();
    platform::host::jvmpi::Interface* jvmpi = agent_->getJvmpi();
    // Prefilled with FAILURE, so an entry the machine does not write is reported as a thread that
    // did not resume.
    results_.assign(suspended_.size(), platform::host::jvmpi::FAILURE);
    jvmpi->ResumeThreadList(static_cast<jint>(suspended_.size()), suspended_.data(), results_.data());
    std::vector<JNIEnv*> held;
    // Both lists are emptied before the loop can throw, so a later resumeAll, including the
    // destructor's, does not resume the same threads twice.
    held.swap(suspended_);
    std::vector<jint> results;
    results.swap(results_);
    for (size_t i = 0; i < held.size(); ++i) {
        // The name comes from the record in the thread's local storage, which can be null; the
        // message then carries the unknown name.
        const auto* data = static_cast<JvmpiThreadData*>(jvmpi->GetThreadLocalStorage(held[i]));
        const util::String name =
            data != nullptr ? data->getThreadName() : util::String(agent::thread::ThreadData::UNKNOWN_NAME);
        if (results[i] != 0) {
            // Reset before throwing, so the object does not go on reporting suspended threads.
            // ResumeThreadList has already been given the entire list, so leaving the loop here
            // only skips the remaining log lines.
            setState(NOT_SUSPENDED);
            char text[MAX_ERROR_TEXT + 1];
            std::snprintf(text, sizeof(text),
                          "Thread[%d] '%s' couldn't be resumed, behaviour of the SUD might be compromised. Error "
                          "code: %d.",
                          static_cast<int>(i), name.c_str(), static_cast<int>(results[i]));
            throw JvmpiError(text);
        }
        util::Log::logAt(log, util::Log::FINE, "Thread[%d] '%s' successfully resumed.", static_cast<int>(i),
                         name.c_str());
    }
    setState(NOT_SUSPENDED);
    util::Log::logAt(log, util::Log::INFO, "All threads resumed.");
}

}  // namespace technology::java::jvmpi::thread
