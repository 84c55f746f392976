// After a late attach, the classes already loaded are retransformed on the thread
// "qvretransformer", so that each passes through the class-file hook and reaches the collector;
// after the instrumentor channel answers again, those that loaded untransformed meanwhile (a
// chooser picks them). Each chosen class carries the mark -1 (MARK) while it is retransformed;
// the class-load callback then registers and tags it again.
//
// The thread runs once per start beside the application's threads; nothing waits for it.
// It never throws: its failures are logged at info.
#pragma once

#include <apr_errno.h>
#include <jni.h>
#include <jvmti.h>

#include <functional>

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
    // Whether a modifiable loaded class is retransformed; empty for all of them. On the thread.
    using Choose = std::function<bool(JNIEnv* env, jclass klass)>;
    // Called at the end of run, on the thread, whatever happened.
    using Done = std::function<void()>;

    // agent (virtual machine, log, thread group, pool) and jvmti are not owned and outlive the
    // thread.
    JvmtiRetransformer(JavaAgent* agent, jvmtiEnv* jvmti, ClassLoad classLoad, Choose choose = nullptr,
                       Done done = nullptr);

    // The thread's body on the calling thread: attach, choose and mark the modifiable loaded
    // classes, retransform them, register them again, detach. With a chooser that picks no
    // class nothing is retransformed.
    void run();

    // Starts run on a new detached thread (1 MiB stack, the agent's pool) that frees what it was
    // given. The runtime's status of the creation (done is not called when the thread was not
    // made).
    static apr_status_t start(JavaAgent* agent, jvmtiEnv* jvmti, ClassLoad classLoad, Choose choose = nullptr,
                              Done done = nullptr);

private:
    void retransform(JNIEnv* env);

    JavaAgent* agent_;
    jvmtiEnv* jvmti_;
    ClassLoad classLoad_;
    Choose choose_;
    Done done_;
};

}  // namespace technology::java::jvmti
