// A Java string for the length of a scope: either made from C text (NewStringUTF; the local
// reference is deleted at the end) or the modified-UTF-8 characters of a given Java string
// (GetStringUTFChars; released at the end). Construction runs the JNI exception test with the
// full stack text, so a failed creation throws a JniException.
#pragma once

#include <jni.h>

namespace technology::java {

class JavaAgent;

class AutoJniString {
public:
    // agent may be null; text null gives a null Java string.
    AutoJniString(JavaAgent* agent, JNIEnv* env, const char* text);
    // string null gives null characters.
    AutoJniString(JavaAgent* agent, JNIEnv* env, jstring string);
    ~AutoJniString();
    AutoJniString(const AutoJniString&) = delete;
    AutoJniString& operator=(const AutoJniString&) = delete;

    jstring getJavaString() const { return string_; }
    const char* getCharacters() const { return characters_; }

private:
    enum Mode { CREATED, BORROWED };

    JNIEnv* env_;
    jstring string_ = nullptr;
    const char* characters_ = nullptr;
    Mode mode_;
};

}  // namespace technology::java
