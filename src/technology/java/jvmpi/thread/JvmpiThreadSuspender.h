// Suspends every other Java thread that the JVMPI agent knows (its thread-data list) for one
// heap or thread dump, through SuspendThreadList, and resumes them through ResumeThreadList.
// The suspending thread is never suspended. A thread whose suspension failed stays running and
// is not resumed later; the destructor resumes what is still suspended.
//
// Threads: the dumping thread only, which holds "AgentThreadLock" for writing (the list is read
// without its own lock then).
#pragma once

#include <jni.h>

#include <vector>

#include "agent/thread/ThreadSuspender.h"

namespace technology::java::jvmpi {

class JvmpiAgent;

namespace thread {

class JvmpiThreadSuspender : public agent::thread::ThreadSuspender {
public:
    // agent and current (the suspending thread's environment) are not owned. suspend is the flag
    // the filter is given.
    JvmpiThreadSuspender(JvmpiAgent* agent, JNIEnv* current, bool suspend);
    // Resumes; a failure is logged at severe.
    ~JvmpiThreadSuspender() override;

    // Nothing while threads are suspended already. Suspends the threads the filter chooses (all
    // others without filter, and those without a name or group); the state becomes the number
    // suspended, or stays NOT_SUSPENDED when none was chosen. A failed SuspendThreadList call
    // throws JvmpiError (the threads it suspended are still resumed later).
    void suspendAll(Filter filter) override;
    // Resumes the suspended threads; the state is NOT_SUSPENDED afterwards. A thread that could
    // not be resumed throws JvmpiError (the others were resumed with it).
    void resumeAll() override;

private:
    JvmpiAgent* agent_;
    std::vector<JNIEnv*> suspended_;
    std::vector<jint> results_;
    JNIEnv* current_;
    bool suspend_;
};

}  // namespace thread
}  // namespace technology::java::jvmpi
