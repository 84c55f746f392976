// The JVMTI agent's record of one Java thread: a global reference to the thread, its name, group
// and priority as last read, and the marked flag. The record lives in the thread's JVMTI
// thread-local storage from the thread's start event (or the first dump, suspender or sampler
// that meets the thread) until its end event deletes it.
//
// Threads: created by whichever thread meets the Java thread first; refreshed by the dump
// thread or the creator; read by the dump and sampling threads. The base's thread handle is the
// JNI environment through which the destructor deletes the global reference: the creator's
// until the end event sets the ending thread's.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>

#include "agent/thread/ThreadData.h"

namespace technology::java {
class JavaAgent;
}

namespace technology::java::jvmti::thread {

class JvmtiThreadData : public agent::thread::ThreadData {
public:
    // Makes the global reference through env. A pending Java exception is logged at warning ("An
    // exception occurred while allocating memory for a new Thread") and cleared; a null
    // reference is logged ("Not enough memory!"). agent, jvmti and env are not owned.
    JvmtiThreadData(JavaAgent* agent, jthread thread, jvmtiEnv* jvmti, JNIEnv* env, int64_t id);
    // Deletes the global reference through the thread handle's environment.
    ~JvmtiThreadData() override;

    // Name and priority from GetThreadInfo, the group's name the first time only. A failure of
    // GetThreadInfo is logged at warning and leaves "-", "-" and priority -1.
    void refresh() override;

    // Null when the reference could not be made.
    jobject getThreadReference() const { return threadRef_; }
    bool isMarked() const { return marked_.load(std::memory_order_relaxed) != 0; }
    void mark() { marked_.store(1, std::memory_order_relaxed); }

    // The thread's record (null: the calling thread), made when it has none: an id of the Java
    // agent's start ticks, refreshed, stored as the thread's thread-local storage. Throws
    // JvmtiError ("Error getting ThreadLocalStorage", "Error setting ThreadLocalStorage") or
    // JniError (no JNI environment of version 1.4 for the calling thread).
    static JvmtiThreadData* getOrCreate(JavaAgent* agent, jvmtiEnv* jvmti, jthread thread);
    // A new record for thread made through env, refreshed and stored as its thread-local storage
    // (deleted again and JvmtiError "Error setting ThreadLocalStorage" thrown when that fails).
    static JvmtiThreadData* attachNew(JavaAgent* agent, jvmtiEnv* jvmti, JNIEnv* env, jthread thread, int64_t id);

private:
    JavaAgent* javaAgent_;  // not owned
    jobject threadRef_ = nullptr;
    jvmtiEnv* jvmti_;
    std::atomic<uint8_t> marked_{1};
};

}  // namespace technology::java::jvmti::thread
