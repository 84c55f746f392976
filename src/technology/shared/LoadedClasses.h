// The registry of the classes (or .NET types) the agent has seen loaded, per class loader. The
// technology agents add classes as they load and remove them, or whole loaders, as they unload;
// the instrumentation channel resends the whole table to the collector after a reconnect.
//
// Locking: every sequence of operations runs under the registry's "LoadedClassesMutex", taken
// through LoadedClasses::AutoLock; the registry's own operations do not take it (copyClasses
// excepted). Lock order: a technology's own data lock (the Java agent's "AgentDataLock") first,
// then this lock, then the "HashMapMutex" of the loader map and of each loader's name map. Never
// take a channel's socket mutex while holding this lock.
//
// Ownership: the registry owns every ClassInfo registered and every ClassLoader.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/AprPool.h"
#include "util/HashMap.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace agent {
class BaseAgent;
}

namespace technology::shared {

class ClassInfo;

class LoadedClasses {
public:
    // The classes of one class loader: no class, one class (single form), or a name map in a
    // pool of its own (map form). A loader switches to map form on its second class or when it
    // is iterated, and never back.
    class ClassLoader {
    public:
        using ClassMap = util::HashMap<util::String, ClassInfo*>;

        // parentPool is the registry's pool; the map form's pool is made under it.
        explicit ClassLoader(apr_pool_t* parentPool);
        // Destroys the name map and the loader's own pool; the ClassInfo objects are not
        // touched (releaseClasses destroys them).
        virtual ~ClassLoader();
        // Forgets the class of info's name without destroying it.
        virtual void removeClass(const ClassInfo* info);

        ClassLoader(const ClassLoader&) = delete;
        ClassLoader& operator=(const ClassLoader&) = delete;

        // The class of exactly that name, or null.
        ClassInfo* findClass(const util::String& name) const;
        int32_t getClassCount() const;
        // Adds info under name unless the name is present; false then (the caller keeps info).
        // Throws AprException or std::bad_alloc when the map form cannot be made.
        bool addClass(const util::String& name, ClassInfo* info);
        // Switches to map form and returns the name map for walking (under the registry's lock).
        ClassMap& iterate();
        // Releases and destroys every class; the loader is empty afterwards.
        void releaseClasses();

        bool isMapForm() const { return map_ != nullptr; }
        // The single class in single form (null when empty or in map form).
        ClassInfo* getSingleClass() const { return single_; }

    private:
        void switchToMapForm();

        apr_pool_t* parentPool_;
        util::AprPool* ownPool_ = nullptr;  // map form only
        ClassInfo* single_ = nullptr;      // single form only
        ClassMap* map_ = nullptr;          // map form only
    };

    // Holds the registry's lock for its scope.
    class AutoLock {
    public:
        explicit AutoLock(LoadedClasses* registry);
        virtual ~AutoLock();
        AutoLock(const AutoLock&) = delete;
        AutoLock& operator=(const AutoLock&) = delete;

    private:
        LoadedClasses* registry_;
    };

    // Walks every class of every loader; the caller holds the registry's lock throughout and
    // changes nothing meanwhile.
    class Iterator {
    public:
        static std::unique_ptr<Iterator> create(LoadedClasses* registry);
        explicit Iterator(LoadedClasses* registry);

        // True while fewer classes were returned than the registry counts and loaders remain.
        bool hasNext() const;
        // The next class, or null when the current loader holds none (call again).
        ClassInfo* next();

    private:
        using LoaderMap = util::HashMap<int32_t, ClassLoader*>;

        LoadedClasses* registry_;
        int32_t returned_ = 0;
        LoaderMap::Iterator loaders_;
        std::unique_ptr<ClassLoader::ClassMap::Iterator> inner_;  // map-form position
        ClassInfo* single_ = nullptr;                             // single-form position
        bool atSingle_ = false;
    };

    // Deep copies of the registered classes and the two counts, for sending them without the
    // registry's lock.
    struct Copy {
        int32_t registrationCount = 0;
        int32_t classCount = 0;
        std::vector<std::unique_ptr<ClassInfo>> classes;
    };

    // The pool "LoadedClasses_memoryPool" is a child of the agent's pool (agent not owned, may be
    // null). Throws AprException or std::bad_alloc.
    explicit LoadedClasses(agent::BaseAgent* agent);

    // Virtual operations, in slot order.

    // Called only for an id without loader: a new loader, stored under the id.
    virtual ClassLoader* createClassLoader(int32_t loaderId);
    // Clears every loader, then the map, the lock and the pool.
    virtual ~LoadedClasses();
    // Releases and destroys every class and every loader; both counts become 0.
    virtual void clearClassLoaders();

    LoadedClasses(const LoadedClasses&) = delete;
    LoadedClasses& operator=(const LoadedClasses&) = delete;

    // The registry's lock (re-entrant); failures throw AprException.
    void lock();
    void unlock();

    ClassLoader* getClassLoader(int32_t loaderId) const;
    // Registers info under its loader id (info->getValue()), creating the loader if needed.
    // Returns the loader id, the registry owning info; or -1 when the loader has a class of that
    // name already, the caller keeping info (also for a null info).
    int32_t registerClass(ClassInfo* info);
    // Releases and destroys the class of that name in that loader; nothing when there is none.
    void removeClass(const util::String& name, int32_t loaderId);
    // Releases and destroys every class of the loader and the loader; nothing for an unknown id.
    void removeClassLoader(int32_t loaderId);

    // The number of classes currently registered.
    int32_t getClassCount() const { return classCount_.load(); }
    // The number of registrations since the last clear; removals do not lower it.
    int32_t getCount() const { return registrationCount_.load(); }

    // Under the registry's lock (taken here): the two counts and a deep copy of every class,
    // through the iterator. Throws std::bad_alloc.
    void copyClasses(Copy& copy);

    agent::BaseAgent* getAgent() const { return agent_; }

protected:
    agent::BaseAgent* agent_;  // not owned
    util::AprPool pool_;
    util::Mutex mutex_;
    std::atomic<int32_t> classCount_{0};
    std::atomic<int32_t> registrationCount_{0};
    util::HashMap<int32_t, ClassLoader*> loaders_;

private:
    // Releases and destroys one loader's classes and the loader; returns how many classes it held.
    static int32_t destroyLoader(ClassLoader* loader);
};

}  // namespace technology::shared
