// The calling thread's stack through JVMTI (GetStackTrace of the current thread), with a line
// number per frame from the method's line-number table, and the resolution of one frame into
// class signature, method name, source file and line texts.
//
// A factory lives for one createStackTrace call, on the thread whose stack it reads.
#pragma once

#include <jvmti.h>

#include <functional>

#include "technology/java/JavaStackFrame.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology::java::jvmti {

class JvmtiStackTraceFactory : public JavaStackTraceFactory {
public:
    // Whether a method belongs to the agent's own classes.
    using AgentMethodTest = std::function<bool(jmethodID)>;

    // jvmti is not owned; isAgentMethod may be empty (no method is the agent's).
    JvmtiStackTraceFactory(jvmtiEnv* jvmti, AgentMethodTest isAgentMethod);

    // Requests frameLimit + 16 frames, skips as asked and gives every remaining frame. Throws
    // JvmtiError "Could not get StackTrace" or, for a table that cannot be read for another
    // reason than missing information (101), a missing capability (99) or a native method (104),
    // "Could not get LineNumberTable".
    JavaStackTrace& createStackTrace(JavaStackTrace& frames, int32_t frameLimit, bool skipAgentFrames,
                                     int32_t skipCount) override;

    // The line of the last entry that starts at or before location in a table sorted by start
    // location; -1 when none does or there is no table.
    static int32_t lineLookup(jint count, const jvmtiLineNumberEntry* table, jlocation location);

    // Fills the outputs from frame; an output that cannot be resolved keeps its value. JVMTI
    // failures are logged at warning ("Could not get MethodName", "Error during
    // GetMethodDeclaringClass", "Error during GetSourceFileName" except for a class without
    // source-file information, "Error during GetClassSignature"). Out of memory while copying a
    // text logs "::parseFrameJVMTI(): Out of memory." and throws std::bad_alloc.
    static void parseFrameJVMTI(jvmtiEnv* jvmti, JNIEnv* env, util::Log* log, const JavaStackFrame& frame,
                                util::String& classText, util::String& methodText, util::String& sourceText,
                                util::String& lineText);

    // Frames requested beyond the limit, room for the agent's own frames at the top.
    static constexpr int32_t EXTRA_FRAMES = 16;

private:
    jvmtiEnv* jvmti_;
    AgentMethodTest isAgentMethod_;
};

}  // namespace technology::java::jvmti
