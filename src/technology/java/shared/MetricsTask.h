// Lets the Java side of the agent send its metric events: each run calls the static
// EventSender.addEvents()V of the agent classes.
//
// Threads: runs on the metrics timer thread, which is attached to the virtual machine; the class
// and method it looks up once are kept for the process (the class as a global reference).
#pragma once

#include <jni.h>

#include "util/Runnable.h"

namespace util {
class Log;
}

namespace technology::java {
class JavaAgentAccess;
}

namespace technology::java::shared {

class MetricsTask : public util::Runnable {
public:
    static constexpr const char* EVENT_SENDER_CLASS = "com/quorvanel/diagnostics/agent/EventSender";

    // agent and log are not owned; log may be null.
    MetricsTask(JavaAgentAccess* agent, util::Log* log) : agent_(agent), log_(log) {}

    // Without a JNI environment on the calling thread nothing happens. A failed lookup or call is
    // logged; the next run tries again. Never throws.
    void* run(apr_thread_t* thread, void* arg) override;

private:
    JavaAgentAccess* agent_;
    util::Log* log_;
    JNIEnv* env_ = nullptr;  // of the thread that ran the task first
};

}  // namespace technology::java::shared
