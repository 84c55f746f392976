// The buffer managers alive, by id: a thread that ends, or turns to another manager, gives its
// magazine back and closes its lane only on a manager that is still here. Constant-initialised and
// trivially destructible, so that it is valid for as long as the library's code can run (threads
// may end after static destruction, and a library that is unloaded leaves nothing behind). Its
// lock is held across fork, so a child never inherits it taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "technology/shared/FixedSizeBufferManager.h"

namespace technology {
namespace shared {

struct ManagerRegistry {
    static constexpr size_t CAPACITY = FixedSizeBufferManager::REGISTRY_CAPACITY;
    struct Entry {
        uint64_t id;  // 0: free
        FixedSizeBufferManager* manager;
    };
    std::mutex mutex;
    uint64_t nextId = 1;
    bool forkHooks = false;
    Entry live[CAPACITY] = {};

    // Under the lock. The new id, or 0 when every entry is taken (that manager has no lanes and
    // no magazines).
    uint64_t add(FixedSizeBufferManager* manager);
    // Around fork: the registry's lock, then each live manager's lane lock (no thread takes them
    // the other way round), released in the parent and in the child.
    static void prepareFork();
    static void afterFork();
    // Under the lock.
    FixedSizeBufferManager* find(uint64_t id) const {
        for (const Entry& entry : live) {
            if (entry.id == id) return entry.manager;
        }
        return nullptr;
    }
    // Under the lock.
    void remove(uint64_t id) {
        for (Entry& entry : live) {
            if (entry.id == id) entry = Entry{};
        }
    }

    static ManagerRegistry instance;
};

}  // namespace shared
}  // namespace technology
