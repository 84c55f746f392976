// The native methods of the Java-side agent classes (package com/quorvanel/diagnostics/agent):
// one table per class, registered by JavaAgent::registerNatives in the order given here.
//
// Every native reaches the current Java agent (JavaAgent::getCurrent) and catches at its
// boundary: no C++ exception reaches the virtual machine. The EventBuffer natives throw the Java
// BufferOverflowException instead when a write fails; the others give their failure value (0,
// null, false or -1). Any Java thread may call any native at any time; the natives take no lock
// of their own.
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
