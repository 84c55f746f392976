// Class redefinition through JVMTI for hot sensor placement: the capability it needs, one
// RedefineClasses call over a range of a batch (with the agent classes the new bytes need and
// the recovery bytes kept per class), and the halving of a refused range down to the classes
// that fail alone.
//
// A value object over the Java agent (log, configuration, instrumentation client, agent-class
// cache), the JVMTI environment and the loaded-classes registry, none of them owned. It runs on
// the Java controller's command thread; the registry is used under its lock, one class at a
// time; the class-file hook runs inside RedefineClasses on the same thread.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

#include "technology/java/ClassRedefiner.h"

namespace technology::java {
class JavaAgent;
}

namespace technology::java::jvmti {

class JvmtiLoadedClasses;

class JniAgent {
public:
    JniAgent(JavaAgent* agent, jvmtiEnv* jvmti, JvmtiLoadedClasses* registry);

    // 0 when can_redefine_classes is possessed or the request to add it (with
    // can_redefine_any_class and can_generate_all_class_hook_events where potential) succeeded;
    // else the JVMTI error, logged at warning.
    jvmtiError ensureRedefineCapability();

    // One RedefineClasses over count classes of batch from start: 0, or the JVMTI error of the
    // call; 98 while redefinition is not available (no call then); 113 when an exception (a
    // memory shortage among them) ended it. After a successful call each class with recovery
    // bytes has a copy of them as its registered byte code; a class that cannot be found in the
    // registry is logged and stays redefined.
    int32_t redefineClass(JNIEnv* env, RedefinitionBatch& batch, int32_t start, int32_t count);

    // The instrumentation client's blacklist cleared, then redefineClass over the range. A
    // refused range of several classes is split into count/2 and the rest, each handled the
    // same way; a class refused alone is logged and its error entered in batch.errors (an entry
    // already there stays). 98 and 113 are not split: every class of the range without an entry
    // gets that error. Returns the number of ranges that ended in one call (0 for count 0).
    int32_t redefineClassBatch(JNIEnv* env, RedefinitionBatch& batch, int32_t start, int32_t count);

private:
    bool isDebugHotSensorPlacement() const;
    // Stores the recovery bytes of class index as its registered byte code (registry locked).
    void storeRecoveryBytes(RedefinitionBatch& batch, int32_t index);

    JavaAgent* agent_;
    jvmtiEnv* jvmti_;
    JvmtiLoadedClasses* registry_;
};

}  // namespace technology::java::jvmti
