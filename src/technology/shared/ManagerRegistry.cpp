#include "technology/shared/ManagerRegistry.h"

#include <type_traits>

#include "platform/Thread.h"

namespace technology {
namespace shared {

ManagerRegistry ManagerRegistry::instance;
static_assert(std::is_trivially_destructible<ManagerRegistry>::value, "the registry outlives every static object");

uint64_t ManagerRegistry::add(FixedSizeBufferManager* manager) {
    if (!forkHooks) {
        forkHooks = platform::registerForkHooks(&ManagerRegistry::prepareFork, &ManagerRegistry::afterFork,
                                                &ManagerRegistry::afterFork);
    }
    for (Entry& entry : live) {
        if (entry.id == 0) {
            entry.id = nextId++;
            entry.manager = manager;
            return entry.id;
        }
    }
    return 0;
}

void ManagerRegistry::prepareFork() {
    instance.mutex.lock();
    for (Entry& entry : instance.live) {
        if (entry.id != 0) entry.manager->lockLanesForFork();
    }
}

void ManagerRegistry::afterFork() {
    for (Entry& entry : instance.live) {
        if (entry.id != 0) entry.manager->unlockLanesAfterFork();
    }
    instance.mutex.unlock();
}

}  // namespace shared
}  // namespace technology
