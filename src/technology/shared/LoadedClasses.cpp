/*
 * Keeps the registry of loaded classes, grouped by class loader id, and owns the ClassInfo objects
 * registered in it. A loader holds its first class in a plain pointer and moves to a map when a
 * second one arrives, and the iterator walks both forms. Registration finds or creates the loader
 * and then adds the class; removal unlinks the class and destroys it. Callers that need several
 * steps to act as one hold the registry's AutoLock around them, as copyClasses does to take a
 * consistent copy.
 */
#include "technology/shared/LoadedClasses.h"

#include "agent/BaseAgent.h"
#include "technology/shared/ClassInfo.h"
#include "util/Bin.h"
#include "util/Log.h"

namespace technology::shared {

namespace {

void destroyClass(ClassInfo* info) {
    if (info == nullptr) return;
    info->release();
    delete info;
}

// A ClassInfo of its own with the same fields and byte code as info.
std::unique_ptr<ClassInfo> copyOf(const ClassInfo& info) {
    std::unique_ptr<ClassInfo> copy(new ClassInfo(info.getName().c_str(), info.getBytes(), info.getLength(),
                                                  info.getSourceName().c_str(), info.getInterfaces(),
                                                  info.getModifiers()));
    copy->setValue(info.getValue());
    // The byte code gets a Bin of its own, so the copy does not share the registry's object.
    if (info.getBytecode() != nullptr) copy->setBytecode(new util::Bin(*info.getBytecode()));
    return copy;
}

}  // namespace

// --- ClassLoader ----------------------------------------------------------------------------------

LoadedClasses::ClassLoader::ClassLoader(apr_pool_t* parentPool) : parentPool_(parentPool) {}

// Frees only the containers, the map before the pool it was built on. The classes are destroyed by
// releaseClasses, which has to run first.
LoadedClasses::ClassLoader::~ClassLoader() {
    delete map_;
    map_ = nullptr;
    delete ownPool_;
    ownPool_ = nullptr;
}

// Only unlinks the entry that has this name; destroying the ClassInfo is left to the caller.
void LoadedClasses::ClassLoader::removeClass(const ClassInfo* info) {
    if (info == nullptr) return;
    if (map_ != nullptr) {
        map_->remove(info->getName());
    } else if (single_ != nullptr && single_->getName().equals(info->getName())) {
        single_ = nullptr;
    }
}

ClassInfo* LoadedClasses::ClassLoader::findClass(const util::String& name) const {
    if (map_ != nullptr) {
        ClassMap::Entry* entry = map_->getEntry(name);
        return entry != nullptr ? entry->value : nullptr;
    }
    return single_ != nullptr && single_->getName().equals(name) ? single_ : nullptr;
}

int32_t LoadedClasses::ClassLoader::getClassCount() const {
    if (map_ != nullptr) return static_cast<int32_t>(map_->size());
    return single_ != nullptr ? 1 : 0;
}

// Returns false when the name is already present, and the caller then still owns info. Adding A to
// an empty loader sets single_; adding B next builds the map with A and puts B beside it.
bool LoadedClasses::ClassLoader::addClass(const util::String& name, ClassInfo* info) {
    if (info == nullptr) return false;
    if (map_ == nullptr && single_ == nullptr) {
        single_ = info;
        return true;
    }
    if (map_ == nullptr) {
        // Checked before the switch, so a duplicate name does not cost a map and a pool.
        if (single_->getName().equals(name)) return false;
        switchToMapForm();
    }
    return map_->putIfAbsent(name, info);
}

// Forces the map form, even for a loader with one class or none, so that there is a map to return.
// A loader does not go back to the single form afterwards.
LoadedClasses::ClassLoader::ClassMap& LoadedClasses::ClassLoader::iterate() {
    if (map_ == nullptr) switchToMapForm();
    return *map_;
}

void LoadedClasses::ClassLoader::releaseClasses() {
    if (map_ != nullptr) {
        {
            util::AutoLock<util::Mutex> guard(map_->getMutex());
            for (ClassMap::Iterator it(*map_); it.hasNext();) destroyClass(it.next()->value);
        }
        map_->clear();
    } else {
        destroyClass(single_);
        single_ = nullptr;
    }
}

// The new pool and map stay in local owners until the single class has been put in. If a step
// throws, they are freed and the loader is still in its single form.
void LoadedClasses::ClassLoader::switchToMapForm() {
    std::unique_ptr<util::AprPool> pool(new util::AprPool(parentPool_, "LoadedClasses_ClassLoader"));
    std::unique_ptr<ClassMap> map(new ClassMap(pool->getPool(), true, ""));
    if (single_ != nullptr) map->put(single_->getName(), single_);
    map_ = map.release();
    ownPool_ = pool.release();
    single_ = nullptr;
}

// --- AutoLock -------------------------------------------------------------------------------------

LoadedClasses::AutoLock::AutoLock(LoadedClasses* registry) : registry_(registry) {
    if (registry_ != nullptr) registry_->lock();
}

LoadedClasses::AutoLock::~AutoLock() {
    if (registry_ == nullptr) return;
    // An exception leaving a destructor would end the process, so a failed unlock is swallowed.
    try {
        registry_->unlock();
    } catch (...) {
    }
}

// --- Iterator -------------------------------------------------------------------------------------

std::unique_ptr<LoadedClasses::Iterator> LoadedClasses::Iterator::create(LoadedClasses* registry) {
    return std::unique_ptr<Iterator>(new Iterator(registry));
}

LoadedClasses::Iterator::Iterator(LoadedClasses* registry) : registry_(registry), loaders_(registry->loaders_) {}

bool LoadedClasses::Iterator::hasNext() const {
    // The count is read anew on each call, so the walk ends once as many classes were returned as
    // are registered now.
    if (returned_ >= registry_->getClassCount()) return false;
    // A count that disagrees with the loaders must not make a caller loop for ever.
    return loaders_.hasNext() || atSingle_ || (inner_ != nullptr && inner_->hasNext());
}

// A null result does not mean the end: a loader whose only class was removed yields null once,
// uncounted, and the next call goes on to the following loader. Callers loop on hasNext and skip
// nulls.
ClassInfo* LoadedClasses::Iterator::next() {
    if (!atSingle_ && (inner_ == nullptr || !inner_->hasNext())) {
        inner_.reset();
        if (!loaders_.hasNext()) return nullptr;
        ClassLoader* loader = loaders_.next()->value;
        // Only a loader already in map form is asked for its map; iterate would convert a single
        // one just for being visited.
        if (loader->isMapForm()) {
            inner_.reset(new ClassLoader::ClassMap::Iterator(loader->iterate()));
        } else {
            single_ = loader->getSingleClass();
            atSingle_ = true;
        }
    }
    if (atSingle_) {
        atSingle_ = false;
        ClassInfo* info = single_;
        single_ = nullptr;
        if (info != nullptr) ++returned_;
        return info;
    }
    if (!inner_->hasNext()) return nullptr;
    ++returned_;
    return inner_->next()->value;
}

// --- LoadedClasses --------------------------------------------------------------------------------

LoadedClasses::LoadedClasses(agent::BaseAgent* agent)
    : agent_(agent),
      pool_(agent != nullptr ? agent->getPool() : nullptr, "LoadedClasses_memoryPool"),
      mutex_(pool_.getPool(), "LoadedClassesMutex"),
      loaders_(pool_.getPool(), true, "LoadedClasses_loaders") {
    // The qualified call names this class's own version, which also sets both counters to zero.
    LoadedClasses::clearClassLoaders();
}

LoadedClasses::~LoadedClasses() {
    try {
        LoadedClasses::clearClassLoaders();
    } catch (...) {
    }
}

LoadedClasses::ClassLoader* LoadedClasses::createClassLoader(int32_t loaderId) {
    std::unique_ptr<ClassLoader> loader(new ClassLoader(pool_.getPool()));
    // If the id is already taken, the new loader is freed on return and the existing one is handed
    // back.
    if (!loaders_.putIfAbsent(loaderId, loader.get())) return getClassLoader(loaderId);
    return loader.release();
}

void LoadedClasses::clearClassLoaders() {
    {
        util::AutoLock<util::Mutex> guard(loaders_.getMutex());
        for (auto it = loaders_.iterator(); it.hasNext();) destroyLoader(it.next()->value);
        loaders_.clear();
    }
    classCount_.store(0);
    registrationCount_.store(0);
}

void LoadedClasses::lock() { mutex_.lock(); }

void LoadedClasses::unlock() { mutex_.unlock(); }

LoadedClasses::ClassLoader* LoadedClasses::getClassLoader(int32_t loaderId) const {
    util::AutoLock<util::Mutex> guard(loaders_.getMutex());
    auto* entry = loaders_.getEntry(loaderId);
    return entry != nullptr ? entry->value : nullptr;
}

// The loader id comes from the value stored in info. On success the registry owns info and the id
// is returned; on -1, for null or a name the loader already has, info was not stored and stays
// with the caller.
int32_t LoadedClasses::registerClass(ClassInfo* info) {
    if (info == nullptr) return -1;
    const int32_t loaderId = info->getValue();
    ClassLoader* loader = getClassLoader(loaderId);
    if (loader == nullptr) loader = createClassLoader(loaderId);
    if (loader->findClass(info->getName()) != nullptr) return -1;
    if (!loader->addClass(info->getName(), info)) return -1;
    ++classCount_;
    // Unlike classCount_, this does not fall on removal: three registrations and one removal leave
    // 2 classes and 3 registrations.
    ++registrationCount_;
    return loaderId;
}

void LoadedClasses::removeClass(const util::String& name, int32_t loaderId) {
    ClassLoader* loader = getClassLoader(loaderId);
    if (loader == nullptr) return;
    ClassInfo* info = loader->findClass(name);
    if (info == nullptr) return;
    --classCount_;
    // Unlinking reads the name from info, so it has to come before the destruction.
    loader->removeClass(info);
    destroyClass(info);
}

void LoadedClasses::removeClassLoader(int32_t loaderId) {
    ClassLoader* loader = getClassLoader(loaderId);
    if (loader == nullptr) return;
    classCount_ -= destroyLoader(loader);
    loaders_.remove(loaderId);
    util::Log* log = agent_ != nullptr ? agent_->getLog() : nullptr;
    if (log != nullptr) {
        log->log(util::Log::FINER, "LoadedClasses::removeClassLoader() ... Removing ClassLoader with id %d",
                 static_cast<int>(loaderId));
    }
}

// The lock is held from reading the counts to the last copy, so they match as long as writers hold
// it too. The copies belong to the caller and outlive later removals.
void LoadedClasses::copyClasses(Copy& copy) {
    AutoLock hold(this);
    copy.registrationCount = getCount();
    copy.classCount = getClassCount();
    copy.classes.clear();
    copy.classes.reserve(static_cast<size_t>(copy.classCount > 0 ? copy.classCount : 0));
    for (std::unique_ptr<Iterator> it = Iterator::create(this); it->hasNext();) {
        ClassInfo* info = it->next();
        if (info != nullptr) copy.classes.push_back(copyOf(*info));
    }
}

int32_t LoadedClasses::destroyLoader(ClassLoader* loader) {
    if (loader == nullptr) return 0;
    // Taken first, because releaseClasses empties the loader; removeClassLoader subtracts this
    // number from classCount_.
    const int32_t count = loader->getClassCount();
    loader->releaseClasses();
    delete loader;
    return count;
}

}  // namespace technology::shared
