// A JNI local frame of capacity 1 for the length of a scope: pushed on construction, popped
// (without a result) on destruction, also when an exception leaves the scope.
#pragma once

#include <jni.h>

namespace technology::java {

class AutoJniLocalFrame {
public:
    // Throws JniError "Could not create local frame for JNI references" when PushLocalFrame fails.
    explicit AutoJniLocalFrame(JNIEnv* env);
    ~AutoJniLocalFrame();
    AutoJniLocalFrame(const AutoJniLocalFrame&) = delete;
    AutoJniLocalFrame& operator=(const AutoJniLocalFrame&) = delete;

private:
    JNIEnv* env_;
};

}  // namespace technology::java
