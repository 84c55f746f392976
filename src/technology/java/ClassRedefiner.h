// Hot sensor placement's view of the interface agent that redefines loaded classes: the marks of
// the classes being redefined, class loaders by id, and the redefinition in batches. The JVMTI
// agent implements it; the Java controller calls it on its command thread; tests hand in doubles.
//
// RedefinitionBatch holds one request's classes as parallel arrays (one element per class) and
// the error map that the redefinition fills. Not synchronised: one thread uses a batch.
#pragma once

#include <jni.h>

#include <cstdint>
#include <map>
#include <vector>

#include "util/Bin.h"
#include "util/String.h"

namespace technology::java {

struct RedefinitionBatch {
    // The class names (for the log) and the classes (JNI local references of the caller).
    std::vector<util::String> names;
    std::vector<jclass> classes;
    // The new class files.
    std::vector<util::Bin> bytes;
    // Per class, the agent classes that must be defined in its class loader first.
    std::vector<std::vector<util::String>> agentClasses;
    // Per class, the loader id of the JVMTI registry.
    std::vector<uint32_t> loaderIds;
    // Per class, the recovery bytes kept as the class's byte code once it is redefined (may be
    // empty).
    std::vector<util::Bin> recovery;
    // Class index to JVMTI error code, for the classes that failed alone.
    std::map<int32_t, int32_t> errors;

    int32_t size() const { return static_cast<int32_t>(classes.size()); }
};

class ClassRedefiner {
public:
    virtual ~ClassRedefiner() = default;

    // Forgets the classes marked for the previous request.
    virtual void clearRedefinedClasses() = 0;
    // The class's tag, when it has one, marks it as carrying instrumented bytes already; throws
    // jvmti::JvmtiError "Error getting tag".
    virtual void markRedefinedClass(jclass klass) = 0;
    // A local reference to the class loader of that loader id, or null when it is gone; throws
    // jvmti::JvmtiError when the virtual machine cannot be asked.
    virtual jobject getClassLoaderForId(int32_t loaderId) = 0;
    // Redefines count classes from start, halving a refused range down to single classes whose
    // errors go into batch.errors; the number of ranges that ended in one redefinition call.
    virtual int32_t redefineClassBatch(JNIEnv* env, RedefinitionBatch& batch, int32_t start, int32_t count) = 0;
};

}  // namespace technology::java
