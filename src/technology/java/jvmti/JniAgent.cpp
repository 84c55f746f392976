/*
 * Replaces the bytecode of loaded classes through JVMTI and records which classes were refused.
 * redefineClassBatch drives the work: it hands a range of the batch to redefineClass, and when the
 * machine refuses the range it halves it until the offending classes stand alone. redefineClass
 * obtains the capability, has agent classes defined in the target's loader, redefines the range in
 * one call and then stores recovery bytes in the class registry. Registry access takes the
 * registry's lock, and per-class failures end up in the batch's errors.
 */
#include "technology/java/jvmti/JniAgent.h"

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "agent/DebugFlags.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiLoadedClasses.h"
#include "technology/java/jvmti/JvmtiUtil.h"
#include "technology/shared/ClassInfo.h"
#include "util/Log.h"

namespace technology::java::jvmti {

namespace {

constexpr const char* SOURCE = "src/technology/java/jvmti/JniAgent.cpp";

// Releases a string the JVMTI environment allocated.
struct JvmtiText {
    explicit JvmtiText(jvmtiEnv* jvmti) : jvmti(jvmti) {}
    ~JvmtiText() {
        // JVMTI hands out memory that must go back through the same environment's Deallocate, not
        // free or delete; text stays null when the query fails, and nothing is released then.
        if (text != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(text));
    }
    JvmtiText(const JvmtiText&) = delete;
    JvmtiText& operator=(const JvmtiText&) = delete;

    jvmtiEnv* jvmti;
    char* text = nullptr;
};

// A local reference deleted at the end of the scope.
struct LocalReference {
    LocalReference(JNIEnv* env, jobject object) : env(env), object(object) {}
    ~LocalReference() {
        if (env != nullptr && object != nullptr) env->DeleteLocalRef(object);
    }
    LocalReference(const LocalReference&) = delete;
    LocalReference& operator=(const LocalReference&) = delete;

    JNIEnv* env;
    jobject object;
};

}  // namespace

JniAgent::JniAgent(JavaAgent* agent, jvmtiEnv* jvmti, JvmtiLoadedClasses* registry)
    : agent_(agent), jvmti_(jvmti), registry_(registry) {}

bool JniAgent::isDebugHotSensorPlacement() const {
    const JavaConfiguration* configuration = agent_->getJavaConfiguration();
    // Without a configuration the flag counts as off, so callers need no null check of their own.
    return configuration != nullptr && configuration->getDebugFlags()->debugHotSensorPlacementNative;
}

jvmtiError JniAgent::ensureRedefineCapability() {
    util::Log* log = agent_->getLog();
    jvmtiCapabilities possessed;
    std::memset(&possessed, 0, sizeof possessed);
    jvmtiError error = jvmti_->GetCapabilities(&possessed);
    if (JvmtiUtil::logIfError(log, util::Log::WARNING, jvmti_, error, "Could not get capabilities.", true)) {
        return error;
    }
    // Once the capability is held, later calls end here and request nothing.
    if (possessed.can_redefine_classes) return JVMTI_ERROR_NONE;
    jvmtiCapabilities potential;
    std::memset(&potential, 0, sizeof potential);
    error = jvmti_->GetPotentialCapabilities(&potential);
    if (JvmtiUtil::logIfError(log, util::Log::WARNING, jvmti_, error, "Could not get potential capabilities.",
                              true)) {
        return error;
    }
    jvmtiCapabilities request = possessed;
    // Copied from the potential set, because AddCapabilities rejects the entire request if it
    // names a capability the machine cannot grant.
    request.can_redefine_classes = potential.can_redefine_classes;
    request.can_redefine_any_class = potential.can_redefine_any_class;
    request.can_generate_all_class_hook_events = potential.can_generate_all_class_hook_events;
    error = jvmti_->AddCapabilities(&request);
    JvmtiUtil::logIfError(log, util::Log::WARNING, jvmti_, error, "Could not set capabilities. ", true);
    return error;
}

// Redefines the batch entries from start to start + count - 1 in one step and returns a JVMTI
// error code; exceptions are logged and turned into JVMTI_ERROR_INTERNAL rather than reaching the
// caller.
int32_t JniAgent::redefineClass(JNIEnv* env, RedefinitionBatch& batch, int32_t start, int32_t count) {
    util::Log* log = agent_->getLog();
    try {
        const JavaConfiguration* configuration = agent_->getJavaConfiguration();
        if (configuration == nullptr || !configuration->isRedefinitionAvailable()) return JVMTI_ERROR_NOT_AVAILABLE;
        const jvmtiError capability = ensureRedefineCapability();
        if (capability != JVMTI_ERROR_NONE) return capability;
        util::Log::logAt(log, util::Log::FINER, "Trying to redefine %i classes.", static_cast<int>(count));

        std::vector<jvmtiClassDefinition> definitions(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            const int32_t index = start + i;
            jvmtiClassDefinition& definition = definitions[static_cast<size_t>(i)];
            definition.klass = batch.classes[index];
            definition.class_byte_count = static_cast<jint>(batch.bytes[index].getLength());
            // The definition only points at the batch's bytes, so the batch must stay unchanged
            // until RedefineClasses returns.
            definition.class_bytes = batch.bytes[index].getData();
            const std::vector<util::String>& agentClasses = batch.agentClasses[index];
            if (agentClasses.empty()) continue;
            jobject loader = nullptr;
            {
                // The lock covers just the lookup and is released before agent classes are
                // defined, so that longer work does not run while the registry is held.
                technology::shared::LoadedClasses::AutoLock lock(registry_);
                loader = registry_->getClassLoaderForId(static_cast<int32_t>(batch.loaderIds[index]));
            }
            // Deletes the loader reference at the end of each pass; otherwise a large batch would
            // pile up local references until the native call returns.
            LocalReference loaderReference(env, loader);
            for (const util::String& name : agentClasses) agent_->defineCachedAgentClass(env, loader, name.c_str());
        }

        // JVMTI applies the list as a whole: on an error none of these classes has its new
        // definition. That is what lets redefineClassBatch retry the same range in halves.
        const jvmtiError error = jvmti_->RedefineClasses(count, definitions.data());
        // A Java exception left pending would make most later JNI calls on this thread invalid.
        if (env != nullptr) env->ExceptionClear();
        // Thrown to the handler below, which turns it into JVMTI_ERROR_INTERNAL. The caller does
        // not split on that code, so running out of memory does not set off a series of further
        // attempts.
        if (error == JVMTI_ERROR_OUT_OF_MEMORY) throw JvmtiError(jvmti_, error, "Could not redefine classes.");
        if (error != JVMTI_ERROR_NONE) return error;

        // The classes are redefined: what follows only records their recovery bytes.
        for (int32_t i = 0; i < count; ++i) storeRecoveryBytes(batch, start + i);
        return JVMTI_ERROR_NONE;
    } catch (const std::exception& e) {
        util::Log::logAt(log, util::Log::SEVERE, "Caught exception at %s:%i - %s", SOURCE, __LINE__, e.what());
    } catch (...) {
        util::Log::logAt(log, util::Log::SEVERE, "Caught exception at %s:%i - %s", SOURCE, __LINE__,
                         "unknown exception");
    }
    return JVMTI_ERROR_INTERNAL;
}

// Finds the registry's entry for a redefined class, first by its tag and then by loader and name,
// and gives it the recovery bytes. Failures are only logged, since the class is already redefined
// by then.
void JniAgent::storeRecoveryBytes(RedefinitionBatch& batch, int32_t index) {
    util::Log* log = agent_->getLog();
    jlong tag = 0;
    const jvmtiError tagError = jvmti_->GetTag(batch.classes[index], &tag);
    if (tagError != JVMTI_ERROR_NONE) {
        util::Log::logAt(
            log, util::Log::WARNING, "%s",
            JvmtiError::format(jvmti_, tagError, "Could not get tag of class! Setting recovery info failed.").c_str());
        return;
    }
    // Held to the end of the method, because info points into the registry and is still used by
    // setBytecode.
    technology::shared::LoadedClasses::AutoLock lock(registry_);
    technology::shared::ClassInfo* info = registry_->findClassByTag(tag);
    if (info == nullptr) {
        JvmtiText signature(jvmti_);
        const jvmtiError error = jvmti_->GetClassSignature(batch.classes[index], &signature.text, nullptr);
        if (JvmtiUtil::logIfError(log, util::Log::WARNING, jvmti_, error, "Could not get signature of class!", true)) {
            return;
        }
        std::string name = signature.text != nullptr ? signature.text : "";
        // Turns a signature into the internal name used for the lookup: "Lfoo/Bar;" becomes
        // "foo/Bar".
        if (!name.empty() && name.back() == ';') name.pop_back();
        if (!name.empty() && name.front() == 'L') name.erase(0, 1);
        technology::shared::LoadedClasses::ClassLoader* loader =
            registry_->getClassLoader(static_cast<int32_t>(batch.loaderIds[index]));
        if (loader != nullptr) info = loader->findClass(util::String(name.c_str()));
        if (info == nullptr) {
            util::Log::logAt(log, util::Log::WARNING,
                             "JniAgent::redefineClass() ... Class %s not tagged, and not found in the LoadedClasses "
                             "map. Setting recovery info failed.",
                             name.c_str());
            return;
        }
    }
    const util::Bin& recovery = batch.recovery[index];
    // An entry without recovery bytes leaves the stored bytecode as it was. The copy keeps the
    // batch's own bytes independent of the registry's.
    if (recovery.getLength() > 0) info->setBytecode(new util::Bin(recovery));
}

// Returns how many ranges reached a final outcome, whether redefined or given up, not how many
// classes succeeded; callers find refusals in batch.errors. With four classes of which only the
// third is refused, the full range fails, the first pair succeeds (1), the second pair fails and
// splits into a refusal (1) and a success (1), so the result is 3.
int32_t JniAgent::redefineClassBatch(JNIEnv* env, RedefinitionBatch& batch, int32_t start, int32_t count) {
    // Comes before the count check, so it happens even for an empty range, and again for each half
    // of a split.
    if (JavaInstrumentorClient* client = agent_->getJavaInstrumentorClient()) client->clearBlacklist();
    if (count <= 0) return 0;
    const int32_t result = redefineClass(env, batch, start, count);
    util::Log* log = agent_->getLog();
    if (result == JVMTI_ERROR_NONE) {
        const bool debug = isDebugHotSensorPlacement();
        // With the debug flag on, the names are logged at DEBUG even if FINE is not loggable;
        // otherwise the check avoids a pointless loop.
        if (debug || util::Log::isLoggable(log, util::Log::FINE)) {
            for (int32_t i = start; i < start + count; ++i) {
                util::Log::logAt(log, debug ? util::Log::DEBUG : util::Log::FINE, "%s successfully redefined.",
                                 batch.names[i].c_str());
            }
        }
        return 1;
    }
    if (result == JVMTI_ERROR_NOT_AVAILABLE || result == JVMTI_ERROR_INTERNAL) {
        // Not a refusal of these classes: no split; none of them counts as redefined.
        for (int32_t i = start; i < start + count; ++i) batch.errors.emplace(i, result);
        return 1;
    }
    if (count > 1) {
        // Rounds down, with the remainder going to the second half: five classes split into two
        // and three. As count is at least 2 here, both halves are non-empty and smaller, so the
        // recursion ends at single classes.
        const int32_t half = count / 2;
        return redefineClassBatch(env, batch, start, half) + redefineClassBatch(env, batch, start + half, count - half);
    }
    util::Log::logAt(log, util::Log::WARNING, "%s not redefined. Error code %i.", batch.names[start].c_str(),
                     static_cast<int>(result));
    batch.errors.emplace(start, result);
    return 1;
}

}  // namespace technology::java::jvmti
