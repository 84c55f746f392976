// The native methods of the Java-side agent classes, grouped by the class that declares them.
#pragma once

#include <jni.h>

namespace technology::java {

struct NativeClassTable {
    const char* className;
    const JNINativeMethod* methods;
    int count;
    const char* logBefore;
    const char* warning;
};

// The five classes in registration order.
const NativeClassTable* getNativeClassTables(int* count);

}  // namespace technology::java
