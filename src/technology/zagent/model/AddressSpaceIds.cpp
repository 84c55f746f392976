#include "technology/zagent/model/AddressSpaceIds.h"

#include <atomic>
#include <mutex>

namespace zagent::model {

namespace {

// Static storage, never freed nor moved: a find never meets a released table, also while the
// library unloads. Untouched idSlots cost no memory.
constexpr uint32_t ID_SLOTS = 1u << 18;

struct IdSlot {
    std::atomic<AddressSpace*> space{nullptr};
    std::atomic<uint32_t> generation{0};
    uint32_t nextFree = 0;  // under idTableMutex; 0 ends the free list
};

IdSlot idSlots[ID_SLOTS];
std::mutex idTableMutex;
uint32_t nextIdSlot = 1;   // slot 0 names no address space
uint32_t firstFreeIdSlot = 0;  // the slot given back last

}  // namespace

AddressSpaceIds::SpaceId AddressSpaceIds::take(AddressSpace* space) {
    std::lock_guard<std::mutex> hold(idTableMutex);
    uint32_t index = firstFreeIdSlot;
    if (index != 0) {
        firstFreeIdSlot = idSlots[index].nextFree;
    } else if (nextIdSlot < ID_SLOTS) {
        index = nextIdSlot++;
    } else {
        return SpaceId();
    }
    IdSlot& slot = idSlots[index];
    slot.space.store(space, std::memory_order_release);
    return SpaceId{index, slot.generation.load(std::memory_order_relaxed)};
}

void AddressSpaceIds::giveBack(SpaceId id) {
    if (id.isNone() || id.slot >= ID_SLOTS) return;
    std::lock_guard<std::mutex> hold(idTableMutex);
    IdSlot& slot = idSlots[id.slot];
    if (slot.generation.load(std::memory_order_relaxed) != id.generation) return;
    // The generation first: a find that still reads the old space sees it no longer current.
    slot.generation.store(id.generation + 1, std::memory_order_release);
    slot.space.store(nullptr, std::memory_order_release);
    slot.nextFree = firstFreeIdSlot;
    firstFreeIdSlot = id.slot;
}

AddressSpace* AddressSpaceIds::find(SpaceId id) {
    if (id.isNone() || id.slot >= ID_SLOTS) return nullptr;
    const IdSlot& slot = idSlots[id.slot];
    AddressSpace* space = slot.space.load(std::memory_order_acquire);
    return slot.generation.load(std::memory_order_acquire) == id.generation ? space : nullptr;
}

}  // namespace zagent::model
