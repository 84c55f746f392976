// The calling thread's slot in the buffer managers: the lane of the one manager it last used.
#pragma once

#include <cstdint>
#include <mutex>

#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/ManagerRegistry.h"
#include "technology/shared/SendLane.h"

namespace technology {
namespace shared {

// The calling thread's state for the one manager it last used (its owner): the thread's lane,
// which holds its magazine of free chunks. Trivially destructible and
// initial-exec, so that every use is one thread-pointer-relative access; a thread that has
// entered a slot arms a thread_local reaper that leaves it when the thread ends.
struct FixedSizeBufferManager::ThreadSlot {
    uint64_t owner = 0;
    SendLane* lane = nullptr;
    bool armed = false;

    // Gives the magazine back to the owner as released chains and closes the lane, if the owner
    // is still alive; emptied either way.
    void leave() {
        if (lane != nullptr) {
            ManagerRegistry& managers = ManagerRegistry::instance;
            std::lock_guard<std::mutex> guard(managers.mutex);
            if (FixedSizeBufferManager* manager = managers.find(owner)) {
                while (lane->stocked > 0) manager->pushShared(lane->stock[--lane->stocked]);
                lane->closed.store(true, std::memory_order_release);
            }
        }
        lane = nullptr;
        owner = 0;
    }
    // Makes the slot manager's, leaving the one it had.
    void enter(uint64_t id) {
        if (owner == id) return;
        leave();
        owner = id;
        if (!armed) arm();
    }
    void arm();
};

}  // namespace shared
}  // namespace technology
