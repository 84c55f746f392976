/*
 * Gives each live buffer manager an id in a fixed table and keeps that table usable across a fork.
 * Adding a manager installs the fork hooks; prepareFork then takes the registry lock and the lanes
 * of the live managers, and afterFork releases them.
 */
#include "technology/shared/ManagerRegistry.h"

#include <type_traits>

#include "platform/Thread.h"
#include "util/EntryGuard.h"

namespace technology {
namespace shared {

ManagerRegistry ManagerRegistry::instance;
static_assert(std::is_trivially_destructible<ManagerRegistry>::value, "the registry outlives every static object");

uint64_t ManagerRegistry::add(FixedSizeBufferManager* manager) {
    // A false result leaves the flag unset, so the next add tries again.
    if (!forkHooks) {
        forkHooks = platform::registerForkHooks(&ManagerRegistry::prepareFork, &ManagerRegistry::afterFork,
                                                &ManagerRegistry::afterFork);
    }
    for (Entry& entry : live) {
        if (entry.id == 0) {
            // Ids count up and are not reused with the slot: an entry freed from id 1 may next
            // carry id 5, and a lookup of 1 then finds nothing.
            entry.id = nextId++;
            entry.manager = manager;
            return entry.id;
        }
    }
    return 0;
}

void ManagerRegistry::prepareFork() {
    util::guardEntry({"ManagerRegistry::prepareFork", "src\\technology\\shared\\ManagerRegistry", __LINE__,
                      util::EntrySite::STANDARD_ERROR},
                     util::noLog, [&] {
                         instance.mutex.lock();
                         for (Entry& entry : instance.live) {
                             if (entry.id != 0) entry.manager->lockLanesForFork();
                         }
                     });
}

void ManagerRegistry::afterFork() {
    util::guardEntry({"ManagerRegistry::afterFork", "src\\technology\\shared\\ManagerRegistry", __LINE__,
                      util::EntrySite::STANDARD_ERROR},
                     util::noLog, [&] {
                         // Lanes go first, while the registry lock still keeps the table as
                         // prepareFork saw it.
                         for (Entry& entry : instance.live) {
                             if (entry.id != 0) entry.manager->unlockLanesAfterFork();
                         }
                         instance.mutex.unlock();
                     });
}

}  // namespace shared
}  // namespace technology
