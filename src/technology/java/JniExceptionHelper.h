// Texts from Java throwables, and the exception that carries a pending Java exception into the
// agent's C++ code.
//
// Every step clears any Java exception it raises, so the helper never leaves one pending and
// never throws a JniException itself. The JNI cache of the agent (a process-wide one without an
// agent) resolves the Throwable and StackTraceElement methods. Any thread with a JNI environment.
#pragma once

#include <jni.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "util/String.h"

namespace technology::java {

class JavaAgent;
class JniCache;

class JniExceptionHelper {
public:
    // The causes walked after the first throwable at most; a throwable met again also ends the
    // walk, so a cyclic cause chain cannot loop.
    static constexpr int32_t MAX_CAUSE_DEPTH = 64;

    class JniException : public std::exception {
    public:
        // Clears the pending Java exception, then builds the text from throwable (may be null):
        //   without a throwable        "Unknown exception occurred."
        //   without stack text         "Exception " + toString
        //   with stack text            "Exception " + toString + "\n\tat " + element ... and for
        //                              each cause "\nCaused by " + toString + its elements;
        //                              an element whose text fails reads "unknown".
        // An OutOfMemoryError (or a JVM that cannot even find that class) raises the agent's
        // out-of-memory counter. agent may be null.
        JniException(JavaAgent* agent, JNIEnv* env, jthrowable throwable, bool withStackText);
        ~JniException() override;

        const char* what() const noexcept override { return text_.c_str(); }
        const util::String& getText() const { return text_; }

    private:
        util::String text_;  // shared by copies
    };

    // agent may be null.
    JniExceptionHelper(JavaAgent* agent, JNIEnv* env);

    // Throwable.toString; false (text untouched) when the call or its characters fail.
    bool getThrowableText(jthrowable throwable, util::String& text);
    // Throwable.getStackTrace, one text per element (empty when that element's text fails); false
    // when the array cannot be had.
    bool getStackTexts(jthrowable throwable, std::vector<util::String>& texts);
    // Throwable.getCause as a new local reference; null when there is none or the call fails.
    jthrowable getCause(jthrowable throwable);

    // The text of a Java string; false when the characters cannot be had.
    bool getStringText(jstring string, util::String& text);

private:
    // Clears a Java exception raised by the last call; true when there was one.
    bool cleared();

    JNIEnv* env_;
    JniCache* cache_;
};

}  // namespace technology::java
