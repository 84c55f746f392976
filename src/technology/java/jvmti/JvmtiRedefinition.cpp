// The JVMTI agent's side of hot sensor placement: the redefinition itself is JniAgent's; here
// are the marks the class-file hook reads and the class loaders by id.
#include "technology/java/jvmti/JniAgent.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiLoadedClasses.h"

namespace technology::java::jvmti {

jvmtiError JvmtiAgent::ensureRedefineCapability() {
    return JniAgent(this, jvmti_, jvmtiLoadedClasses_).ensureRedefineCapability();
}

int32_t JvmtiAgent::redefineClassBatch(JNIEnv* env, RedefinitionBatch& batch, int32_t start, int32_t count) {
    return JniAgent(this, jvmti_, jvmtiLoadedClasses_).redefineClassBatch(env, batch, start, count);
}

void JvmtiAgent::markRedefinedClass(jclass klass) {
    jlong tag = 0;
    const jvmtiError error = jvmti_->GetTag(klass, &tag);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Error getting tag");
    if (tag != 0) addRedefinedClassTag(tag);
}

void JvmtiAgent::clearRedefinedClasses() {
    std::lock_guard<std::mutex> lock(redefinedClassTagsMutex_);
    redefinedClassTags_.clear();
}

jobject JvmtiAgent::getClassLoaderForId(int32_t loaderId) {
    technology::shared::LoadedClasses::AutoLock lock(jvmtiLoadedClasses_);
    return jvmtiLoadedClasses_->getClassLoaderForId(loaderId);
}

}  // namespace technology::java::jvmti
