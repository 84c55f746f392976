// An address space's transaction contexts by path id: each context holds a slot for its life (a
// message header names it by that slot, plus one), a released context stays in its slot as a
// spare for the next transaction, and the path ids are kept in an open-addressing index of slot
// numbers, so that a transaction that reuses a spare makes no allocation. The free slots (spares
// and those without a context) are chained through the slots themselves, last freed first: a
// transaction that takes a spare reads the table and its slot's line, and writes one index line.
//
// Threads: the owning address space's handler worker thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "technology/zagent/context/CicsContext.h"

namespace zagent::model {

class ContextTable {
public:
    ContextTable() = default;
    ContextTable(const ContextTable&) = delete;
    ContextTable& operator=(const ContextTable&) = delete;

    // The slot (plus one) of pathId's context; 0 when none.
    uint32_t find(uint64_t pathId) const;
    // The live context in slot (plus one); null for 0, a spare or an unknown slot.
    context::CicsContext* at(uint32_t slot) const;
    // A spare context now in use for pathId (the caller renews it), with its slot; null when
    // there is none.
    context::CicsContext* reuseSpare(uint64_t pathId, uint32_t& slot);
    // Keeps context (owned from now) for pathId, which has none; answers its slot (plus one).
    uint32_t insert(uint64_t pathId, std::unique_ptr<context::CicsContext> context);
    // Takes context out of use, kept as a spare while fewer than spareLimit are, else deleted;
    // false when it is not one of the table's live contexts.
    bool release(context::CicsContext* context, size_t spareLimit);
    // Keeps a context made outside the table as a spare, or deletes it at the limit.
    void adoptSpare(std::unique_ptr<context::CicsContext> context, size_t spareLimit);
    size_t size() const { return live_; }
    size_t spareCount() const { return spareCount_; }
    // f(context) for every live context.
    template <class F>
    void forEachLive(F f) const {
        for (const Slot& slot : slots_) {
            if (slot.live) f(slot.context.get());
        }
    }
    // Deletes every context, live and spare.
    void clear();

private:
    static constexpr uint32_t NONE = UINT32_MAX;
    struct Slot {
        std::unique_ptr<context::CicsContext> context;
        uint32_t next = NONE;  // the next free slot of its chain, while free
        bool live = false;
    };
    struct Entry {
        uint64_t pathId = 0;
        uint32_t slot = 0;  // plus one; 0: empty
    };

    size_t home(uint64_t pathId) const;
    // entry in the first empty place from its home on (the index has one).
    void place(const Entry& entry);
    // entry at its home, in an index that holds no other.
    void placeAlone(const Entry& entry);
    void index(uint64_t pathId, uint32_t slot);
    void unindex(uint64_t pathId);
    // A free slot without a context, made when there is none; answers its position.
    uint32_t emptySlot();

    std::vector<Slot> slots_;
    std::vector<Entry> index_;  // a power of two long, at most half full
    uint32_t live_ = 0;
    uint32_t spareCount_ = 0;
    uint32_t spares_ = NONE;   // the first free slot that holds a context
    uint32_t empties_ = NONE;  // the first free slot that holds none
};

}  // namespace zagent::model
