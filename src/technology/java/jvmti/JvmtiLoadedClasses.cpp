/*
 * Ties classes and class loaders to JVMTI object tags and finds them again by tag, loader id or
 * class object. A new object takes the tag that a counter holds ready, and the counter moves on to
 * the next free one. classLoaderToId sets a loader's tag itself, while registerClass stores the
 * tag in the ClassInfo and the classes-by-tag map and leaves tagging the class object to the
 * caller. When a tagged object is freed, removeClass goes from the bare tag back to the ClassInfo,
 * takes it out of the map and its loader, and drops a loader left without classes.
 */
#include "technology/java/jvmti/JvmtiLoadedClasses.h"

#include <cinttypes>
#include <cstring>
#include <memory>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiUtil.h"
#include "technology/shared/ClassInfo.h"
#include "util/AutoLock.h"
#include "util/Log.h"

namespace technology::java::jvmti {

using technology::shared::ClassInfo;

JvmtiLoadedClasses::ClassLoader::ClassLoader(JvmtiLoadedClasses* registry, apr_pool_t* parentPool)
    : technology::shared::LoadedClasses::ClassLoader(parentPool), registry_(registry) {}

// The tag is read after the base removal, so the base must leave info alive. The class-tag check
// keeps a class that was never registered (tag 0) away from the tag map. When the registry's own
// removeClass is the caller, the map entry is already gone and the second removal finds nothing.
void JvmtiLoadedClasses::ClassLoader::removeClass(const ClassInfo* info) {
    technology::shared::LoadedClasses::ClassLoader::removeClass(info);
    if (info != nullptr && isClassTag(info->getTag())) registry_->classesByTag_.remove(info->getTag());
}

JvmtiLoadedClasses::JvmtiLoadedClasses(agent::BaseAgent* agent, jvmtiEnv* jvmti, ReportedMessageIds* reported)
    : LoadedClasses(agent),
      jvmti_(jvmti),
      reported_(reported),
      classesByTag_(pool_.getPool(), true, "JvmtiLoadedClasses_classesByTag") {
    // The counters hold the next tag to hand out, not the last one used. The first loader tag is
    // 0x4000000000000001 and the first class tag 0x2000000000000001; the untracked tag
    // 0x2000000000000000 is a class tag with id 0, which the class counter skips.
    nextClassLoaderTag_ = makeTag(1, 0, false, true);
    nextClassTag_ = makeTag(1, 0, true, false);
    untrackedClassTag_ = makeTag(0, 0, true, false);
}

JvmtiLoadedClasses::~JvmtiLoadedClasses() {
    try {
        // An exception that left a destructor would end the process, so whatever the clean-up
        // throws stops here.
        JvmtiLoadedClasses::clearClassLoaders();
    } catch (...) {
    }
}

void JvmtiLoadedClasses::clearClassLoaders() {
    LoadedClasses::clearClassLoaders();
    classesByTag_.clear();
    // The start values are set without the check for ids in use that nextClassTag makes, which
    // relies on the map having been emptied just before.
    nextClassLoaderTag_ = makeTag(1, 0, false, true);
    nextClassTag_ = makeTag(1, 0, true, false);
    untrackedClassTag_ = makeTag(0, 0, true, false);
}

JvmtiLoadedClasses::ClassLoader* JvmtiLoadedClasses::createClassLoader(int32_t loaderId) {
    std::unique_ptr<ClassLoader> loader(new ClassLoader(this, pool_.getPool()));
    // putIfAbsent fails when the id already has a loader: the new object then dies with its
    // unique_ptr and the existing one is returned. On success the loader map holds the pointer, so
    // the unique_ptr has to let go of it.
    if (!loaders_.putIfAbsent(loaderId, loader.get())) {
        return static_cast<ClassLoader*>(getClassLoader(loaderId));
    }
    return loader.release();
}

// Id and field are masked, so an oversized value loses its high bits instead of spilling into the
// flags. makeTag(5, 0, true, false) gives 0x2000000000000005, and an id of 0x80000001 would come
// out as 1.
int64_t JvmtiLoadedClasses::makeTag(int64_t id, int64_t field, bool isClass, bool isLoader) {
    return (isLoader ? LOADER_BIT : 0) | (isClass ? CLASS_BIT : 0) | ((field & FIELD_MASK) << FIELD_SHIFT) |
           (id & ID_MASK);
}

// Steps on until the id is free. From id 0x7FFFFFFF advance gives 0, which is skipped, and then 1,
// which is taken unless a class registered long ago still holds it. The loop needs at least one
// free id to end.
int64_t JvmtiLoadedClasses::nextClassTag(int64_t tag) const {
    int64_t next = advance(tag);
    while (idOf(next) == 0 || classesByTag_.containsKey(next)) next = advance(next);
    return next;
}

// The same walk as nextClassTag, but an id counts as held when the registry has a ClassLoader
// entry for it.
int64_t JvmtiLoadedClasses::nextLoaderTag(int64_t tag) const {
    int64_t next = advance(tag);
    while (idOf(next) == 0 || getClassLoader(static_cast<int32_t>(idOf(next))) != nullptr) next = advance(next);
    return next;
}

util::Log* JvmtiLoadedClasses::log() const { return agent_ != nullptr ? agent_->getLog() : nullptr; }

// Without an agent or a configuration the debug output is off.
bool JvmtiLoadedClasses::debugLoadedClasses() const {
    agent::Configuration* configuration = agent_ != nullptr ? agent_->getConfiguration() : nullptr;
    return configuration != nullptr && configuration->getDebugFlags()->debugLoadedClassesNative;
}

bool JvmtiLoadedClasses::debugLoaderTagging() const {
    agent::Configuration* configuration = agent_ != nullptr ? agent_->getConfiguration() : nullptr;
    return configuration != nullptr && configuration->getDebugFlags()->debugClassLoaderTaggingNative;
}

int32_t JvmtiLoadedClasses::classLoaderToId(jobject loader) {
    if (loader == nullptr) return 0;
    jlong tag = 0;
    jvmtiError error = jvmti_->GetTag(loader, &tag);
    if (error != JVMTI_ERROR_NONE) {
        JvmtiUtil::logOnceIfError(log(), util::Log::WARNING, jvmti_, error,
                                  "Couldn't get tag of classLoader. Hot sensor placement might not work as expected. "
                                  "This warning is reported only once.",
                                  *reported_, "JvmtiLoadedClasses::classLoaderToId/GetTag", true);
        return 0;
    }
    // A tag without the loader bit, including the 0 of an object not yet tagged, falls through to
    // the code below, where a loader tag replaces it.
    if (isLoaderTag(tag)) {
        if (debugLoaderTagging()) {
            util::Log::logAt(log(), util::Log::DEBUG,
                             "JvmtiLoadedClasses::classLoaderToId() ... classLoader with id %" PRIu64 ". Tag %" PRIu64,
                             static_cast<uint64_t>(idOf(tag)), static_cast<uint64_t>(tag));
        }
        return static_cast<int32_t>(idOf(tag));
    }
    // The counter moves on before SetTag is tried, so an id whose SetTag fails is skipped rather
    // than given to the next loader.
    const int64_t taken = nextClassLoaderTag_;
    nextClassLoaderTag_ = nextLoaderTag(taken);
    error = jvmti_->SetTag(loader, taken);
    if (JvmtiUtil::logIfError(log(), util::Log::WARNING, jvmti_, error,
                              "Couldn't set tag of classLoader. Hot sensor placement might not work as expected.",
                              true)) {
        return 0;
    }
    if (debugLoaderTagging()) {
        util::Log::logAt(log(), util::Log::DEBUG,
                         "JvmtiLoadedClasses::classLoaderToId() ... new classLoader got id %" PRIu64 ". Tag %" PRIu64,
                         static_cast<uint64_t>(idOf(taken)), static_cast<uint64_t>(taken));
    }
    return static_cast<int32_t>(idOf(taken));
}

jobject JvmtiLoadedClasses::getClassLoaderForId(int32_t id) {
    const jlong tag = makeTag(id, 0, false, true);
    jint count = 0;
    JvmtiMemory<jobject> objects(jvmti_);
    // Only one tag is asked for, so the array that pairs each object with its tag is not
    // requested.
    const jvmtiError error = jvmti_->GetObjectsWithTags(1, &tag, &count, &objects.pointer, nullptr);
    const char* message = "Couldn't get classLoader. Hot sensor placement will not work as expected.";
    if (JvmtiUtil::logIfError(log(), util::Log::WARNING, jvmti_, error, message, true)) {
        throw JvmtiError(jvmti_, error, message);
    }
    if (count == 0 || objects.pointer == nullptr) {
        if (debugLoaderTagging()) {
            util::Log::logAt(log(), util::Log::DEBUG,
                             "JvmtiLoadedClasses::getClassLoaderForId() ... no classloader found for id %" PRIu64
                             ". Tag %" PRIu64,
                             static_cast<uint64_t>(id), static_cast<uint64_t>(tag));
        }
        return nullptr;
    }
    // JVMTI does not keep tags unique: several objects may carry the same one. Nothing here tells
    // which is the wanted loader, so several matches are treated like none.
    if (count > 1) {
        util::Log::logAt(log(), util::Log::INFO,
                         "JvmtiLoadedClasses::getClassLoaderForId() ... more than 1 object found for id %" PRIu64
                         ". Tag %" PRIu64,
                         static_cast<uint64_t>(id), static_cast<uint64_t>(tag));
        return nullptr;
    }
    return objects.pointer[0];
}

int64_t JvmtiLoadedClasses::registerClass(ClassInfo* info) {
    if (info == nullptr) return 0;
    // Makes repeated calls harmless: a class that has its tag uses up no second id and keeps its
    // one map entry.
    if (info->getTag() != 0) return info->getTag();
    // The following tag is worked out before this one is in the map. That works because the search
    // starts one id further on, so it does not come back to the tag just taken.
    const int64_t taken = nextClassTag_;
    nextClassTag_ = nextClassTag(taken);
    info->setTag(taken);
    if (debugLoadedClasses()) {
        util::Log::logAt(log(), util::Log::DEBUG,
                         "JvmtiLoadedClasses::registerClass() ... class %s of classLoader %d got classId %" PRIu64,
                         info->getName().c_str(), static_cast<int>(info->getValue()),
                         static_cast<uint64_t>(idOf(taken)));
    }
    classesByTag_.putIfAbsent(taken, info);
    util::Log::logAt(log(), util::Log::FINER, "JvmtiLoadedClasses::registerClass() ... Class %s was registered with id %d.",
                     info->getName().c_str(), static_cast<int>(idOf(taken)));
    return taken;
}

// Does not use the class object's own tag: the loader's tag gives the loader id, and the class is
// then looked up by name among that loader's classes. Unlike classLoaderToId it tags nothing, so a
// lookup leaves the counters alone.
ClassInfo* JvmtiLoadedClasses::getClassInfo(jclass clazz) {
    jobject loader = nullptr;
    jvmtiError error = jvmti_->GetClassLoader(clazz, &loader);
    if (JvmtiUtil::logOnceIfError(log(), util::Log::WARNING, jvmti_, error,
                                  "JvmtiLoadedClasses::getClassInfo(jclass) ... Couldn't get the classloader. This "
                                  "warning is reported only once.",
                                  *reported_, "JvmtiLoadedClasses::getClassInfo/GetClassLoader", true)) {
        return nullptr;
    }
    int32_t loaderId = 0;
    if (loader != nullptr) {
        jlong tag = 0;
        error = jvmti_->GetTag(loader, &tag);
        if (JvmtiUtil::logOnceIfError(log(), util::Log::WARNING, jvmti_, error,
                                      "JvmtiLoadedClasses::getClassInfo(jclass) ... Couldn't get tag of class. This "
                                      "warning is reported only once.",
                                      *reported_, "JvmtiLoadedClasses::getClassInfo/GetTag", true)) {
            return nullptr;
        }
        // A loader without a loader tag leaves the id at 0, the same id that classLoaderToId
        // returns for a loader it cannot tag.
        if (isLoaderTag(tag)) loaderId = static_cast<int32_t>(idOf(tag));
    }
    technology::shared::LoadedClasses::ClassLoader* registered = getClassLoader(loaderId);
    if (registered == nullptr) return nullptr;
    JvmtiMemory<char> signature(jvmti_);
    error = jvmti_->GetClassSignature(clazz, &signature.pointer, nullptr);
    if (JvmtiUtil::logOnceIfError(log(), util::Log::WARNING, jvmti_, error,
                                  "JvmtiLoadedClasses::getClassInfo(jclass) ... Couldn't get signature of class. This "
                                  "warning is reported only once.",
                                  *reported_, "JvmtiLoadedClasses::getClassInfo/GetClassSignature", true)) {
        return nullptr;
    }
    const char* text = signature.pointer;
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    // Strips the L and the semicolon of a class signature: "Ljava/lang/String;" has 18 characters
    // and yields the 16 of "java/lang/String". Primitive types such as "I" are too short, and
    // arrays start with a bracket; neither is looked up.
    if (length < 3 || text[0] == '[') return nullptr;
    return registered->findClass(util::String(text + 1, static_cast<int32_t>(length - 2)));
}

ClassInfo* JvmtiLoadedClasses::findClassByTag(int64_t tag) const {
    if (!isClassTag(tag)) return nullptr;
    // The mutex is held from the lookup until the value has been read, so the entry cannot be
    // removed in between.
    util::AutoLock<util::Mutex> hold(classesByTag_.getMutex());
    auto* entry = classesByTag_.getEntry(tag);
    return entry != nullptr ? entry->value : nullptr;
}

void JvmtiLoadedClasses::forEachClassLoader(
    const std::function<void(int32_t id, const LoadedClasses::ClassLoader& loader)>& visit) const {
    // The iterator runs over the live loader map, so visit must not add or remove loaders.
    for (auto it = loaders_.iterator(); it.hasNext();) {
        auto* entry = it.next();
        visit(entry->key, *entry->value);
    }
}

ClassInfo* JvmtiLoadedClasses::removeClass(int64_t tag) {
    if (isLoaderTag(tag) && debugLoaderTagging()) {
        util::Log::logAt(log(), util::Log::DEBUG,
                         "JvmtiLoadedClasses::removeClass() ... classLoader with id %" PRIu64 " was freed. Tag %" PRIu64,
                         static_cast<uint64_t>(idOf(tag)), static_cast<uint64_t>(tag));
    }
    if (!isClassTag(tag)) return nullptr;
    // Untracked classes share the one tag with id 0, so there is no ClassInfo to find; the
    // reporter, if one is set, learns only that some such class went away.
    if (idOf(tag) == 0) {
        if (untrackedUnload_) untrackedUnload_();
        return nullptr;
    }
    ClassInfo* info = nullptr;
    bool found = false;
    {
        util::AutoLock<util::Mutex> hold(classesByTag_.getMutex());
        if (auto* entry = classesByTag_.getEntry(tag)) {
            found = true;
            info = entry->value;
        }
    }
    // A missing entry and an entry without a ClassInfo both end here. The first is logged at FINE
    // only; the second is logged as a warning and its useless entry is removed.
    if (info == nullptr) {
        util::Log::logAt(log(), found ? util::Log::WARNING : util::Log::FINE,
                         "JvmtiLoadedClasses::removeClass() ... Can't find class with TagId %" PRIu64,
                         static_cast<uint64_t>(tag));
        if (found) classesByTag_.remove(tag);
        return nullptr;
    }
    if (debugLoadedClasses()) {
        util::Log::logAt(log(), util::Log::DEBUG, "JvmtiLoadedClasses::removeClass() ... classId %" PRIu64,
                         static_cast<uint64_t>(idOf(tag)));
        util::Log::logAt(log(), util::Log::DEBUG,
                         "JvmtiLoadedClasses::removeClass() ... class name %s of classLoader %d",
                         info->getName().c_str(), static_cast<int>(info->getValue()));
    }
    --classCount_;
    // The entry goes before info is deleted, here or by the caller, so that a later lookup by tag
    // cannot return a dangling pointer.
    classesByTag_.remove(tag);
    technology::shared::LoadedClasses::ClassLoader* loader = getClassLoader(info->getValue());
    // With the loader's entry gone, info is deleted here. The null result keeps the caller from
    // using it, and so from reporting this unload.
    if (loader == nullptr) {
        util::Log::logAt(log(), util::Log::FINER,
                         "JvmtiLoadedClasses::removeClass() ... Couldn't find JvmtiLoadedClasses for classLoaderId %d",
                         static_cast<int>(info->getValue()));
        info->release();
        delete info;
        return nullptr;
    }
    loader->removeClass(info);
    if (debugLoadedClasses()) {
        util::Log::logAt(log(), util::Log::DEBUG, "JvmtiLoadedClasses::removeClass() ... classloader has %d classes loaded",
                         static_cast<int>(loader->getClassCount()));
    }
    // The loader pointer must not be used after this call. The info stays valid, and the caller
    // now has to delete it.
    if (loader->getClassCount() == 0) removeClassLoader(info->getValue());
    return info;
}

}  // namespace technology::java::jvmti
