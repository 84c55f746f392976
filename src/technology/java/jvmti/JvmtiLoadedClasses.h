// The loaded-classes registry under JVMTI: class objects and class-loader objects carry JVMTI
// object tags, so that a tag alone names a class (the object-free event of an unloaded class) or
// a loader (hot sensor placement finds loaders by id).
//
// Tag layout (64 bits): bits 0-30 the id, bits 31-60 a field (0 in the agent's tags), bit 61 class,
// bit 62 class loader, bit 63 0. Ids are handed out 1, 2, ..., 0x7FFFFFFF and then from 1 again;
// an id that wraps skips 0 (the untracked-class tag's id) and every id still held by a
// registered class (class tags) or loader (loader tags).
//
// Locking: callers hold the registry's lock (lock/unlock) around every operation that reads or
// changes the registry; the id counters change only under it. The classes-by-tag map has its own
// mutex ("HashMapMutex"), so findClassByTag may run without the registry's lock.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <functional>

#include "technology/shared/LoadedClasses.h"
#include "util/HashMap.h"

namespace agent {
class BaseAgent;
}

namespace util {
class Log;
}

namespace technology::java::jvmti {

class ReportedMessageIds;

class JvmtiLoadedClasses : public technology::shared::LoadedClasses {
public:
    static constexpr int64_t ID_MASK = 0x7FFFFFFF;
    static constexpr int64_t FIELD_MASK = 0x3FFFFFFF;
    static constexpr int FIELD_SHIFT = 31;
    static constexpr int64_t CLASS_BIT = int64_t{1} << 61;
    static constexpr int64_t LOADER_BIT = int64_t{1} << 62;

    class ClassLoader : public technology::shared::LoadedClasses::ClassLoader {
    public:
        ClassLoader(JvmtiLoadedClasses* registry, apr_pool_t* parentPool);
        // The base removal, then, for a class tag, the tag's entry in the classes-by-tag map.
        void removeClass(const technology::shared::ClassInfo* info) override;

    private:
        JvmtiLoadedClasses* registry_;  // not owned
    };

    // agent (log, debug flags) is not owned and may be null; jvmti and reported are not owned and
    // outlive the registry. Throws as LoadedClasses.
    JvmtiLoadedClasses(agent::BaseAgent* agent, jvmtiEnv* jvmti, ReportedMessageIds* reported);
    ~JvmtiLoadedClasses() override;

    // The base's clear, then the classes-by-tag map emptied and both id counters back to 1.
    void clearClassLoaders() override;
    ClassLoader* createClassLoader(int32_t loaderId) override;

    // (id, field, class flag, loader flag) as a tag; the parts of a tag.
    static int64_t makeTag(int64_t id, int64_t field, bool isClass, bool isLoader);
    static int64_t idOf(int64_t tag) { return tag & ID_MASK; }
    static bool isClassTag(int64_t tag) { return (tag & CLASS_BIT) != 0; }
    static bool isLoaderTag(int64_t tag) { return (tag & LOADER_BIT) != 0; }
    // The id part replaced by (id + 1) modulo 2^31; the other bits kept.
    static int64_t advance(int64_t tag) { return (tag & ~ID_MASK) | ((tag + 1) & ID_MASK); }

    // The loader's id (0 for null, the bootstrap loader); a loader seen for the first time gets
    // the next loader tag. 0 when its tag cannot be read or set (logged).
    int32_t classLoaderToId(jobject loader);
    // The loader object with that id as a local reference, or null when none or several carry
    // its tag. A JVMTI failure is logged and throws JvmtiError.
    jobject getClassLoaderForId(int32_t id);
    // info's class tag, given on the first call and kept (info->getTag()). The caller sets it on
    // the class object.
    int64_t registerClass(technology::shared::ClassInfo* info);
    int64_t getUntrackedClassTag() const { return untrackedClassTag_; }
    // The registered class of that class object, or null.
    technology::shared::ClassInfo* getClassInfo(jclass clazz);
    // The class registered under a class tag, or null.
    technology::shared::ClassInfo* findClassByTag(int64_t tag) const;
    // For the tag of a freed object: the removed class (the caller reports the unload and
    // deletes it), or null (a loader's tag, the untracked tag, an unknown tag).
    technology::shared::ClassInfo* removeClass(int64_t tag);

    // The tag after tag (advance) whose id is neither 0 nor held by a registered class (class
    // tags) or a registered loader (loader tags): the counters move on with these.
    int64_t nextClassTag(int64_t tag) const;
    int64_t nextLoaderTag(int64_t tag) const;

    // Each class loader with its id, in the registry's order (the data-dump listing); the caller
    // holds the registry's lock.
    void forEachClassLoader(const std::function<void(int32_t id, const LoadedClasses::ClassLoader& loader)>& visit) const;

    // Called when an untracked class is unloaded; the owner reports it to the collector.
    void setUntrackedUnloadReporter(std::function<void()> reporter) { untrackedUnload_ = std::move(reporter); }

private:
    friend class ClassLoader;

    bool debugLoadedClasses() const;
    bool debugLoaderTagging() const;
    util::Log* log() const;

    jvmtiEnv* jvmti_;
    ReportedMessageIds* reported_;  // not owned
    int64_t nextClassLoaderTag_ = 0;
    int64_t nextClassTag_ = 0;
    int64_t untrackedClassTag_ = 0;
    util::HashMap<int64_t, technology::shared::ClassInfo*> classesByTag_;
    std::function<void()> untrackedUnload_;
};

}  // namespace technology::java::jvmti
