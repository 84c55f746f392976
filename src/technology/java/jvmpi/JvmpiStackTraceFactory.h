// The calling thread's stack through JVMPI GetCallTrace: frame limit + 16 frames asked, the
// agent's own leading frames and the skip count dropped; JVMPI gives each frame's line directly.
//
// A factory lives for one createStackTrace call, on the thread whose stack it reads.
#pragma once

#include <jni.h>

#include "technology/java/JavaStackFrame.h"

namespace technology::java::jvmpi {

class JvmpiAgent;

class JvmpiStackTraceFactory : public JavaStackTraceFactory {
public:
    static constexpr int32_t EXTRA_FRAMES = 16;
    // A larger frame limit is taken as this one (frame counts travel as 16-bit values).
    static constexpr int32_t MAX_FRAME_LIMIT = 32767;

    // Neither is owned; env is the thread's whose stack is read.
    JvmpiStackTraceFactory(JvmpiAgent* agent, JNIEnv* env) : agent_(agent), env_(env) {}

    JavaStackTrace& createStackTrace(JavaStackTrace& frames, int32_t frameLimit, bool skipAgentFrames,
                                     int32_t skipCount) override;

private:
    JvmpiAgent* agent_;
    JNIEnv* env_;
};

}  // namespace technology::java::jvmpi
