// What the JVMTI thread classes share: the calling thread's JNI environment and the release of
// JVMTI memory and local references.
#pragma once

#include <jni.h>
#include <jvmti.h>

namespace technology::java {
class JavaAgent;
}

namespace technology::java::jvmti::thread {

// The calling thread's JNI environment of version 1.4; throws JniError with GetEnv's code (or
// -1 without a virtual machine).
JNIEnv* currentEnv(JavaAgent* agent);
// The same, null instead of the exception.
JNIEnv* currentEnvOrNull(JavaAgent* agent);

inline void deallocate(jvmtiEnv* jvmti, void* memory) {
    if (memory != nullptr) jvmti->Deallocate(static_cast<unsigned char*>(memory));
}

inline void deleteLocal(JNIEnv* env, jobject ref) {
    if (env != nullptr && ref != nullptr) env->DeleteLocalRef(ref);
}

}  // namespace technology::java::jvmti::thread
