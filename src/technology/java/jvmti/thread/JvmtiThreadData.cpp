/*
 * Creates the per-thread records that JVMTI thread-local storage points to, and fills them with
 * name, group and priority. getOrCreate returns the stored record or goes through attachNew, which
 * constructs, refreshes and then stores a new one. Each record holds a global reference to its
 * thread, which later refresh calls use to query the virtual machine. The two environment lookups
 * differ only in how they fail: one returns null, the other throws.
 */
#include "technology/java/jvmti/thread/JvmtiThreadData.h"

#include <memory>

#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JniError.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/thread/JvmtiThreadSupport.h"
#include "util/Log.h"

namespace technology::java::jvmti::thread {

// Does not attach the thread: without a virtual machine, or on an unattached thread, the result is
// null and callers must cope with it.
JNIEnv* currentEnvOrNull(JavaAgent* agent) {
    JavaVM* vm = agent != nullptr ? agent->getJavaVM() : nullptr;
    JNIEnv* env = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) return nullptr;
    return env;
}

JNIEnv* currentEnv(JavaAgent* agent) {
    JavaVM* vm = agent != nullptr ? agent->getJavaVM() : nullptr;
    if (vm == nullptr) throw JniError(-1);
    JNIEnv* env = nullptr;
    const jint result = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4);
    if (result != JNI_OK) throw JniError(result);
    // Guards against a lookup that reports success but yields no environment, so callers can use
    // the result unchecked.
    if (env == nullptr) throw JniError(-1);
    return env;
}

JvmtiThreadData::JvmtiThreadData(JavaAgent* agent, jthread thread, jvmtiEnv* jvmti, JNIEnv* env, int64_t id)
    : ThreadData(agent, env, id), javaAgent_(agent), jvmti_(jvmti) {
    util::Log* log = agent != nullptr ? agent->getLog() : nullptr;
    // A JNI local reference is valid only in its own thread and call, so the record needs a global
    // one to outlive the caller.
    threadRef_ = env->NewGlobalRef(thread);
    if (env->ExceptionCheck()) {
        util::Log::logAt(log, util::Log::WARNING, "An exception occurred while allocating memory for a new Thread");
        // A pending exception would make most further JNI calls illegal. Construction goes on with
        // a null reference, which refresh() answers with the unknown names.
        env->ExceptionClear();
    }
    if (threadRef_ == nullptr) util::Log::logAt(log, util::Log::WARNING, "Not enough memory!");
}

JvmtiThreadData::~JvmtiThreadData() {
    JNIEnv* env = static_cast<JNIEnv*>(getThread());
    if (env != nullptr && threadRef_ != nullptr) env->DeleteGlobalRef(threadRef_);
}

// Name and priority are read on each call, the group only on the first successful thread query. If
// that query fails, the record gets placeholder names and priority -1 instead of an exception.
void JvmtiThreadData::refresh() {
    util::Log* log = javaAgent_ != nullptr ? javaAgent_->getLog() : nullptr;
    jvmtiThreadInfo info{};
    const jvmtiError error = threadRef_ != nullptr ? jvmti_->GetThreadInfo(threadRef_, &info)
                                                   : JVMTI_ERROR_INVALID_THREAD;
    if (error != JVMTI_ERROR_NONE) {
        util::Log::logAt(log, util::Log::WARNING, "%s",
                         JvmtiError::format(jvmti_, error, "Getting thread information failed").c_str());
        setThreadName(UNKNOWN_NAME);
        setThreadGroupName(UNKNOWN_NAME);
        setPriority(-1);
        return;
    }
    // The texts and the local references go on every path.
    struct Held {
        jvmtiEnv* jvmti;
        JNIEnv* env;
        jvmtiThreadInfo& info;
        char* groupName = nullptr;
        ~Held() {
            deallocate(jvmti, info.name);
            deallocate(jvmti, groupName);
            deleteLocal(env, info.thread_group);
            deleteLocal(env, info.context_class_loader);
        }
    } held{jvmti_, currentEnvOrNull(javaAgent_), info};
    setPriority(info.priority);
    setThreadName(info.name);
    if (isGroupFetched()) return;
    // Set before the query, so a failed group lookup is not repeated and the group stays
    // UNKNOWN_NAME until the thread query itself fails or succeeds again without touching it.
    setGroupFetched(true);
    jvmtiThreadGroupInfo group{};
    const jvmtiError groupError =
        info.thread_group != nullptr ? jvmti_->GetThreadGroupInfo(info.thread_group, &group) : JVMTI_ERROR_INVALID_THREAD_GROUP;
    // Handed to the guard before the error check; group starts zeroed, so the name is null if
    // nothing was delivered.
    held.groupName = group.name;
    if (groupError != JVMTI_ERROR_NONE) {
        if (util::Log::isLoggable(log, util::Log::FINER)) {
            log->log(util::Log::FINER, "Getting thread group information for thread %s failed. (%d)",
                     info.name != nullptr ? info.name : UNKNOWN_NAME, static_cast<int>(groupError));
        }
        setThreadGroupName(UNKNOWN_NAME);
        return;
    }
    // The parent group is a further local reference that the guard does not cover.
    deleteLocal(held.env, group.parent);
    setThreadGroupName(group.name);
}

JvmtiThreadData* JvmtiThreadData::attachNew(JavaAgent* agent, jvmtiEnv* jvmti, JNIEnv* env, jthread thread,
                                            int64_t id) {
    // The unique_ptr deletes the record if storing it fails. After release() the storage slot
    // refers to it and nothing here deletes it.
    std::unique_ptr<JvmtiThreadData> data(new JvmtiThreadData(agent, thread, jvmti, env, id));
    // Filled before it is stored, so that a reader of the slot does not meet a record without
    // names.
    data->refresh();
    const jvmtiError error = jvmti->SetThreadLocalStorage(thread, data.get());
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti, error, "Error setting ThreadLocalStorage");
    return data.release();
}

JvmtiThreadData* JvmtiThreadData::getOrCreate(JavaAgent* agent, jvmtiEnv* jvmti, jthread thread) {
    void* stored = nullptr;
    const jvmtiError error = jvmti->GetThreadLocalStorage(thread, &stored);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti, error, "Error getting ThreadLocalStorage");
    if (stored != nullptr) return static_cast<JvmtiThreadData*>(stored);
    JNIEnv* env = currentEnv(agent);
    jthread target = thread;
    jthread current = nullptr;
    // A null thread is fine for the storage call but cannot be turned into a global reference, so
    // the calling thread's object is fetched.
    if (target == nullptr) {
        const jvmtiError got = jvmti->GetCurrentThread(&current);
        if (got != JVMTI_ERROR_NONE) throw JvmtiError(jvmti, got, "Error getting ThreadLocalStorage");
        target = current;
    }
    // Wraps only the reference obtained here; one passed in by the caller remains the caller's to
    // release.
    AutoJniLocalRef<jthread> local(env, current);
    return attachNew(agent, jvmti, env, target, agent->getStartTicks());
}

}  // namespace technology::java::jvmti::thread
