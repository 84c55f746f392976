// After a late attach, the classes already loaded are retransformed on the thread
// "qvretransformer", so that each passes through the class-file hook and reaches the collector.
// Each chosen class carries the mark -1 (MARK) while it is retransformed; the class-load callback
// then registers and tags it again.
//
// The thread runs once per late attach beside the application's threads; nothing waits for it.
// It never throws: its failures are logged at info.
#pragma once

#include <apr_errno.h>
#include <jni.h>
#include <jvmti.h>

namespace technology::java {
class JavaAgent;
}

namespace technology::java::jvmti {

class JvmtiRetransformer {
public:
    static constexpr const char* THREAD_NAME = "qvretransformer";
    static constexpr jlong MARK = -1;
    // The class-load callback that registers and tags a retransformed class; may be null.
    using ClassLoad = void(JNICALL*)(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jclass klass);

    // agent (virtual machine, log, thread group, pool) and jvmti are not owned and outlive the
    // thread.
    JvmtiRetransformer(JavaAgent* agent, jvmtiEnv* jvmti, ClassLoad classLoad);

    // The thread's body on the calling thread: attach, choose and mark the modifiable loaded
    // classes, retransform them, register them again, detach.
    void run();

    // Starts run on a new detached thread (1 MiB stack, the agent's pool) that frees what it was
    // given. The runtime's status of the creation.
    static apr_status_t start(JavaAgent* agent, jvmtiEnv* jvmti, ClassLoad classLoad);

private:
    void retransform(JNIEnv* env);

    JavaAgent* agent_;
    jvmtiEnv* jvmti_;
    ClassLoad classLoad_;
};

}  // namespace technology::java::jvmti
