// One frame of a Java stack: the virtual machine's method id and the line number (-1 when not
// available). Stack traces are lists of frames, top of the stack first.
#pragma once

#include <jni.h>

#include <cstdint>

#include "util/ArrayList.h"

namespace technology::java {

struct JavaStackFrame {
    jmethodID methodId = nullptr;
    int32_t lineNumber = -1;
};

using JavaStackTrace = util::ArrayList<JavaStackFrame>;

// Fills a stack trace of the calling thread.
class JavaStackTraceFactory {
public:
    virtual ~JavaStackTraceFactory() = default;
    // Fills frames (cleared first) and returns it. frameLimit bounds the frames requested;
    // skipAgentFrames drops the leading frames of the agent's own classes, then skipCount more.
    virtual JavaStackTrace& createStackTrace(JavaStackTrace& frames, int32_t frameLimit, bool skipAgentFrames,
                                             int32_t skipCount) = 0;
};

}  // namespace technology::java
