#include "technology/java/jvmti/JvmtiAgent.h"

#include "technology/java/jvmti/JvmtiError.h"

namespace technology::java::jvmti {

void JNICALL JvmtiAgent::ClassFileLoadHook(jvmtiEnv*, JNIEnv*, jclass, jobject, const char*, jobject, jint,
                                           const unsigned char*, jint*, unsigned char**) {
    // Classes load unchanged.
}

bool JvmtiAgent::isRedefinedClass(jclass klass) {
    jlong tag = 0;
    const jvmtiError error = jvmti_->GetTag(klass, &tag);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Error getting tag");
    if (tag == 0) return true;
    std::lock_guard<std::mutex> lock(redefinedClassTagsMutex_);
    return redefinedClassTags_.count(tag) != 0;
}

void JvmtiAgent::addRedefinedClassTag(jlong tag) {
    std::lock_guard<std::mutex> lock(redefinedClassTagsMutex_);
    redefinedClassTags_.insert(tag);
}

void JvmtiAgent::removeRedefinedClassTag(jlong tag) {
    std::lock_guard<std::mutex> lock(redefinedClassTagsMutex_);
    redefinedClassTags_.erase(tag);
}

}  // namespace technology::java::jvmti
