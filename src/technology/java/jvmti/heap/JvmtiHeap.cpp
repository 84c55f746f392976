/*
 * Supplies the steps that surround a heap dump: pausing the other threads, clearing class ids from
 * the JVMTI tags, releasing what the dump acquired, and logging. A dump takes the suspender first
 * and keeps it for its walk. At the end it calls clearClassIds before cleanup, because cleanup
 * deletes the class references that the tag calls need.
 */
#include "technology/java/jvmti/heap/JvmtiHeap.h"

#include <apr_pools.h>

#include <cstdarg>
#include <stdexcept>
#include <string>

#include "agent/thread/Thread.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "util/Log.h"

namespace technology::java::jvmti::heap {

namespace {

// Every thread but the JIT compiler's of the system group, whatever the thread-dump setting
// (the suspend flag) says: the heap and the tags must not change under a dump.
bool suspendForHeapDump(bool, const char* threadName, const char* groupName) {
    // A null group or thread name becomes an empty string, so such a thread is suspended. Only a
    // match of both names spares one.
    const std::string group = groupName != nullptr ? groupName : "";
    const std::string name = threadName != nullptr ? threadName : "";
    return group != "system" || name != "JIT Compilation Thread";
}

}  // namespace

JvmtiHeap::JvmtiHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti) : JavaHeap(agent, env), jvmti_(jvmti) {}

JvmtiHeap::~JvmtiHeap() = default;

// A missing agent, thread implementation or suspender ends in the same exception. The caller must
// keep the returned object for as long as it needs the threads stopped.
std::unique_ptr<agent::thread::ThreadSuspender> JvmtiHeap::suspendOtherThreads() {
    JavaAgent* agent = getJavaAgent();
    agent::thread::Thread* threads = agent != nullptr ? agent->getThread() : nullptr;
    std::unique_ptr<agent::thread::ThreadSuspender> suspender(threads != nullptr ? threads->createThreadSuspender()
                                                                                 : nullptr);
    if (suspender == nullptr) throw std::runtime_error("no thread suspender available");
    suspender->suspendAll(&suspendForHeapDump);
    return suspender;
}

void JvmtiHeap::deallocate(void* memory) {
    if (memory == nullptr || jvmti_ == nullptr) return;
    const jvmtiError error = jvmti_->Deallocate(static_cast<unsigned char*>(memory));
    if (error != JVMTI_ERROR_NONE) logJvmtiError(error, "JvmtiHeap::deallocate(): Heap deallocate");
}

// Clearing the pool invalidates whatever the dump allocated from it. The references are deleted
// before the list, since the list is what holds them.
void JvmtiHeap::cleanup(JNIEnv* env, jclass* classes, jint count) {
    apr_pool_clear(getPool());
    if (classes != nullptr) {
        if (env != nullptr) {
            for (jint i = 0; i < count; ++i) {
                if (classes[i] != nullptr) env->DeleteLocalRef(classes[i]);
            }
        }
        deallocate(classes);
    }
    deleteClient();
}

void JvmtiHeap::clearClassIds(jclass* classes, jint count, const char* message) {
    if (classes == nullptr || jvmti_ == nullptr) return;
    for (jint i = 0; i < count; ++i) {
        jlong tag = 0;
        jvmtiError error = jvmti_->GetTag(classes[i], &tag);
        // A class without an id needs no write. With id 5 the tag holds 5 << 31, and only those id
        // bits are zeroed. A failure on one class does not stop the loop.
        if (error == JVMTI_ERROR_NONE && idOf(tag) == 0) continue;
        if (error == JVMTI_ERROR_NONE) error = jvmti_->SetTag(classes[i], withoutId(tag));
        if (error != JVMTI_ERROR_NONE && isLoggable(util::Log::FINEST)) {
            logAt(util::Log::FINEST, "%s", JvmtiError::format(jvmti_, error, message).c_str());
        }
    }
}

void JvmtiHeap::logJvmtiError(jvmtiError error, const char* message) {
    if (isLoggable(util::Log::WARNING)) logAt(util::Log::WARNING, "%s", JvmtiError::format(jvmti_, error, message).c_str());
}

bool JvmtiHeap::isLoggable(int32_t level) const {
    JavaAgent* agent = getJavaAgent();
    return agent != nullptr && util::Log::isLoggable(agent->getLog(), level);
}

void JvmtiHeap::logAt(int32_t level, const char* format, ...) const {
    JavaAgent* agent = getJavaAgent();
    if (agent == nullptr) return;
    va_list args;
    va_start(args, format);
    util::Log::vlogAt(agent->getLog(), level, format, args);
    va_end(args);
}

}  // namespace technology::java::jvmti::heap
