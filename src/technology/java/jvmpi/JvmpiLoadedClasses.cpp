/*
 * Keeps count of classes that share a name when the loader of each is not known. Loading asks
 * nextFakeClassLoaderId for the id under which to file a copy, and the tag of the record under
 * loader 0 remembers the highest id given out. removeClass reverses this under the lock and
 * collects records in a Removal, which report then sends and destroys once the lock is free.
 */
#include "technology/java/jvmpi/JvmpiLoadedClasses.h"

#include "agent/BaseAgent.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "util/Log.h"

namespace technology::java::jvmpi {

using technology::shared::ClassInfo;

JvmpiLoadedClasses::JvmpiLoadedClasses(agent::BaseAgent* agent) : LoadedClasses(agent) {}

int32_t JvmpiLoadedClasses::nextFakeClassLoaderId(const util::String& name) {
    AutoLock hold(this);
    ClassLoader* first = getClassLoader(0);
    ClassInfo* info = first != nullptr ? first->findClass(name) : nullptr;
    if (info == nullptr) return 0;
    // With a record under loader 0 whose tag is 0, the next copies get ids 1, 2 and so on.
    info->setTag(info->getTag() + 1);
    return static_cast<int32_t>(info->getTag());
}

void JvmpiLoadedClasses::removeClass(const util::String& name, Removal& removal) {
    ClassLoader* first = getClassLoader(0);
    if (first == nullptr) return;
    ClassInfo* info = first->findClass(name);
    if (info == nullptr) {
        removal.untracked = true;
        return;
    }
    util::Log* log = agent_ != nullptr ? agent_->getLog() : nullptr;
    if (info->getTag() > 0) {
        info->setTag(info->getTag() - 1);
        util::Log::logAt(log, util::Log::FINER,
                         "JvmpiLoadedClasses::removeClass() ... Decrementing collision count for Class %s", name.c_str());
        return;
    }
    // Reached only at tag 0. After three loads the tag is 2: two unloads lower it to 0 and the
    // third takes out the copies under 0, 1 and 2. The loop ends at the first id without the
    // class.
    for (int32_t id = 0;; ++id) {
        ClassLoader* loader = getClassLoader(id);
        ClassInfo* copy = loader != nullptr ? loader->findClass(name) : nullptr;
        if (copy == nullptr) break;
        loader->removeClass(copy);
        util::Log::logAt(log, util::Log::FINER,
                         "JvmpiLoadedClasses::removeClass() ... Unloading Class %s with (fake) classLoaderId %d",
                         name.c_str(), static_cast<int>(id));
        if (loader->getClassCount() == 0) removeClassLoader(id);
        --classCount_;
        // The removal now owns the record, so report can still read it after the lock is released.
        removal.unloaded.emplace_back(copy);
    }
}

void JvmpiLoadedClasses::report(JavaInstrumentorClient* client, Removal& removal) {
    if (client != nullptr) {
        if (removal.untracked) client->notifyUntrackedClassUnload();
        for (const auto& info : removal.unloaded) client->unloadClass(info.get());
    }
    for (auto& info : removal.unloaded) info->release();
    removal.unloaded.clear();
}

}  // namespace technology::java::jvmpi
