/*
 * Counts the embedded JVM's live Java threads that bear a given name, by listing them all through
 * JVMTI and comparing names one by one.
 */
#include "support/java/JavaThreads.h"

#include <jvmti.h>

#include <string>

#include "support/java/EmbeddedJvm.h"

namespace testsupport {

int liveJavaThreadsNamed(const char* name) {
    JavaVM* vm = EmbeddedJvm::vm();
    jvmtiEnv* jvmti = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_0) != JNI_OK) return -1;
    jint count = 0;
    jthread* threads = nullptr;
    if (jvmti->GetAllThreads(&count, &threads) != JVMTI_ERROR_NONE) return -1;
    JNIEnv* env = EmbeddedJvm::env();
    int found = 0;
    for (jint i = 0; i < count; ++i) {
        jvmtiThreadInfo info{};
        if (jvmti->GetThreadInfo(threads[i], &info) == JVMTI_ERROR_NONE) {
            // The whole name must match, and threads sharing it each count: two called "worker"
            // give 2.
            if (info.name != nullptr && std::string(info.name) == name) ++found;
            jvmti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
            // These are JNI local references, which would pile up over repeated calls from native
            // code that does not return to Java.
            if (info.thread_group != nullptr) env->DeleteLocalRef(info.thread_group);
            if (info.context_class_loader != nullptr) env->DeleteLocalRef(info.context_class_loader);
        }
        env->DeleteLocalRef(threads[i]);
    }
    // Frees only the array; the loop has already deleted the references in it.
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(threads));
    return found;
}

}  // namespace testsupport
