// Address spaces by ASID, read without a lock: 256 pages of 256 slots, a page made when an ASID
// in it is first set and kept until the table goes, so a reader never meets a freed page. A slot
// is cleared before its address space can be deleted.
//
// Threads: get from any thread; set and clear under the owner's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace zagent::model {

class AddressSpace;

class AsidTable {
public:
    AsidTable() = default;
    ~AsidTable() {
        for (std::atomic<Page*>& page : pages_) delete page.load(std::memory_order_relaxed);
    }
    AsidTable(const AsidTable&) = delete;
    AsidTable& operator=(const AsidTable&) = delete;

    AddressSpace* get(uint16_t asid) const {
        const Page* page = pages_[asid >> 8].load(std::memory_order_acquire);
        return page == nullptr ? nullptr : page->slots[asid & 0xFF].load(std::memory_order_acquire);
    }
    // Throws std::bad_alloc when a page cannot be made.
    void set(uint16_t asid, AddressSpace* space) {
        Page* page = pages_[asid >> 8].load(std::memory_order_relaxed);
        if (page == nullptr) {
            if (space == nullptr) return;
            page = new Page();
            pages_[asid >> 8].store(page, std::memory_order_release);
        }
        page->slots[asid & 0xFF].store(space, std::memory_order_release);
    }
    void clear() {
        for (std::atomic<Page*>& page : pages_) {
            if (Page* held = page.load(std::memory_order_relaxed)) {
                for (std::atomic<AddressSpace*>& slot : held->slots) slot.store(nullptr, std::memory_order_release);
            }
        }
    }

private:
    struct Page {
        std::array<std::atomic<AddressSpace*>, 256> slots{};
    };
    std::array<std::atomic<Page*>, 256> pages_{};
};

}  // namespace zagent::model
