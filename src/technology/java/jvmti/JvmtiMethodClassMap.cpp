#include "technology/java/jvmti/JvmtiAgent.h"

#include "technology/java/jvmti/JvmtiError.h"

namespace technology::java::jvmti {

jclass JvmtiAgent::getMethodDeclaringClass(JNIEnv*, jmethodID method) {
    jclass declaring = nullptr;
    const jvmtiError error = jvmti_->GetMethodDeclaringClass(method, &declaring);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Could not get method declaring class");
    return declaring;
}

}  // namespace technology::java::jvmti
