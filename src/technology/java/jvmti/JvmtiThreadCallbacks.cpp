#include "technology/java/jvmti/JvmtiAgent.h"

namespace technology::java::jvmti {

void JNICALL JvmtiAgent::ThreadEnd(jvmtiEnv*, JNIEnv*, jthread) {}

}  // namespace technology::java::jvmti
