// The JVMPI agent's record of one Java thread: JVMPI offers no thread enumeration, so the
// record is made at the thread's start event, kept in the thread's JVMPI thread-local storage
// and in the agent's thread-data list, and deleted at its end. The thread handle is the thread's
// JNIEnv; the id is the time provider's ticks at the thread's start.
#pragma once

#include <jni.h>

#include <cstdint>

#include "agent/thread/ThreadData.h"

namespace technology::java::jvmpi {

class JvmpiAgent;

namespace thread {

class JvmpiThreadData : public agent::thread::ThreadData {
public:
    // agent and env are not owned.
    JvmpiThreadData(JvmpiAgent* agent, JNIEnv* env, int64_t id);
    ~JvmpiThreadData() override;

    // Rereads the names through a thread-start request for the thread's object, with GC
    // disabled from taking the object id to the request's end; the handler stores them here.
    void refresh() override;

    JNIEnv* getEnv() const { return static_cast<JNIEnv*>(getThread()); }
    JvmpiAgent* getJvmpiAgent() const { return jvmpiAgent_; }

private:
    JvmpiAgent* jvmpiAgent_;
};

}  // namespace thread
}  // namespace technology::java::jvmpi
