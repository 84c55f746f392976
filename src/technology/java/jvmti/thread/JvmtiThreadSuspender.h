// Suspends the other Java threads for the length of one thread dump, through JVMTI
// SuspendThread and ResumeThreadList, or, when the environment lacks the suspend capability,
// through the virtual machine library's JVM_SuspendThread and JVM_ResumeThread (looked up once,
// in the libjvm.so already loaded, by their decorated names first, then their plain ones).
//
// Threads: the dump thread only; it is never suspended itself. The thread arrays are local
// references of that thread, valid until its local frame is popped.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <vector>

#include "agent/thread/ThreadSuspender.h"

namespace technology::java {
class JavaAgent;
}

namespace technology::java::jvmti::thread {

class JvmtiThreadSuspender : public agent::thread::ThreadSuspender {
public:
    using LibraryThreadFunction = void (*)(JNIEnv* env, jobject thread);

    // agent and jvmti are not owned; suspend is the flag given to the filter.
    JvmtiThreadSuspender(JavaAgent* agent, jvmtiEnv* jvmti, bool suspend);
    // Resumes what is still suspended; an exception is logged at severe.
    ~JvmtiThreadSuspender() override;

    // Every thread but the calling one that the filter (when given, for threads with both names)
    // lets through. Nothing when threads are held already. Throws JvmtiError ("Could not get all
    // threads") when the threads cannot be listed; a thread that cannot be suspended is logged
    // and skipped.
    void suspendAll(Filter filter) override;
    // Resumes the held threads and frees the arrays. Throws JvmtiError ("Error resuming
    // Threads", or for a thread that stays suspended "Thread[%d] '%s' could not be resumed, ...").
    void resumeAll() override;

    // The filter of JVMTI thread dumps: false with suspend false; true outside the group
    // "system"; in "system" false only for "JIT Compilation Thread".
    static bool suspensionFilter(bool suspend, const char* threadName, const char* groupName);

    // The library functions in use (resolved on the first call; null when not found).
    static LibraryThreadFunction librarySuspend();
    static LibraryThreadFunction libraryResume();
    // Test seam: replaces both (null pointers stand for "not found"); restore with
    // resetLibraryFunctions.
    static void setLibraryFunctions(LibraryThreadFunction suspend, LibraryThreadFunction resume);
    static void resetLibraryFunctions();

private:
    void releaseArrays();

    JavaAgent* agent_;  // not owned
    jvmtiEnv* jvmti_;
    bool suspend_;
    std::vector<jthread> suspended_;
    jthread* threads_ = nullptr;  // JVMTI memory
    jint threadCount_ = 0;
};

}  // namespace technology::java::jvmti::thread
