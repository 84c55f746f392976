/*
 * Maps path ids to transaction contexts through two structures: slots that own the contexts, and a
 * hash index with linear probing that holds slot numbers. A context comes into use by insert or
 * reuseSpare and leaves by release, which chains its slot either as a spare or as an empty one.
 * Each live slot has one index entry and live_ counts them; find and index rely on that count.
 */
#include "technology/zagent/model/ContextTable.h"

#include <utility>

namespace zagent::model {

// The multiplication spreads neighbouring path ids. The mask works only for an index whose length
// is a power of two and not zero.
size_t ContextTable::home(uint64_t pathId) const {
    return static_cast<size_t>((pathId * 0x9E3779B97F4A7C15ULL) >> 32) & (index_.size() - 1);
}

uint32_t ContextTable::find(uint64_t pathId) const {
    // Without a live context the index holds no entry: a transaction of a space whose last one
    // ended reads none of its lines.
    if (live_ == 0) return 0;
    // Ends because the index is never more than half full, so an empty place turns up. That place
    // also proves the id absent, which is why unindex must not leave a gap inside a run.
    for (size_t at = home(pathId);; at = (at + 1) & (index_.size() - 1)) {
        const Entry& entry = index_[at];
        if (entry.slot == 0) return 0;
        if (entry.pathId == pathId) return entry.slot;
    }
}

context::CicsContext* ContextTable::at(uint32_t slot) const {
    if (slot == 0 || slot > slots_.size()) return nullptr;
    const Slot& held = slots_[slot - 1];
    return held.live ? held.context.get() : nullptr;
}

void ContextTable::place(const Entry& entry) {
    size_t at = home(entry.pathId);
    while (index_[at].slot != 0) at = (at + 1) & (index_.size() - 1);
    index_[at] = entry;
}

void ContextTable::placeAlone(const Entry& entry) { index_[home(entry.pathId)] = entry; }

void ContextTable::index(uint64_t pathId, uint32_t slot) {
    // live_ already includes the new context. With 16 places the eighth gives 18 > 16 and doubles
    // the index to 32; the first gives 4 > 0 and creates it with 16.
    if ((live_ + 1) * 2 > index_.size()) {
        const std::vector<Entry> old(std::move(index_));
        index_.assign(old.empty() ? 16 : old.size() * 2, Entry());
        for (const Entry& entry : old) {
            if (entry.slot != 0) place(entry);
        }
    }
    // The first live context finds every place empty: its entry is written, none read.
    if (live_ == 1) {
        placeAlone(Entry{pathId, slot});
    } else {
        place(Entry{pathId, slot});
    }
}

void ContextTable::unindex(uint64_t pathId) {
    if (index_.empty()) return;
    const size_t mask = index_.size() - 1;
    size_t hole = home(pathId);
    while (index_[hole].slot != 0 && index_[hole].pathId != pathId) hole = (hole + 1) & mask;
    if (index_[hole].slot == 0) return;
    // Backward shift: an entry after the hole moves into it unless its home lies between them.
    for (size_t next = (hole + 1) & mask; index_[next].slot != 0; next = (next + 1) & mask) {
        const size_t want = home(index_[next].pathId);
        // The second form covers a run that wraps round the end. With 16 places, hole 14 and next
        // 1, an entry with home 15 stays, while one with home 13 moves, since a probe from 13
        // would stop at the hole.
        const bool between = hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
        if (between) continue;
        index_[hole] = index_[next];
        hole = next;
    }
    index_[hole] = Entry();
}

uint32_t ContextTable::emptySlot() {
    if (empties_ != NONE) {
        const uint32_t position = empties_;
        empties_ = slots_[position].next;
        slots_[position].next = NONE;
        return position;
    }
    // May move the slots, so callers take their Slot reference only afterwards; the contexts
    // themselves keep their addresses.
    slots_.emplace_back();
    return static_cast<uint32_t>(slots_.size() - 1);
}

context::CicsContext* ContextTable::reuseSpare(uint64_t pathId, uint32_t& slot) {
    if (spares_ == NONE) return nullptr;
    const uint32_t position = spares_;
    Slot& held = slots_[position];
    spares_ = held.next;
    held.next = NONE;
    --spareCount_;
    held.live = true;
    ++live_;
    slot = position + 1;
    index(pathId, slot);
    return held.context.get();
}

uint32_t ContextTable::insert(uint64_t pathId, std::unique_ptr<context::CicsContext> context) {
    const uint32_t position = emptySlot();
    Slot& held = slots_[position];
    held.context = std::move(context);
    held.live = true;
    // Counted before index runs, which expects live_ to include this context.
    ++live_;
    index(pathId, position + 1);
    return position + 1;
}

bool ContextTable::release(context::CicsContext* context, size_t spareLimit) {
    if (context == nullptr) return false;
    const uint32_t slot = find(context->getPathId());
    // The path id may belong to a different context, so the pointer decides. The context must
    // still carry the path id it was indexed under.
    if (slot == 0 || slots_[slot - 1].context.get() != context) return false;
    unindex(context->getPathId());
    Slot& held = slots_[slot - 1];
    held.live = false;
    --live_;
    if (spareCount_ < spareLimit) {
        held.next = spares_;
        spares_ = slot - 1;
        ++spareCount_;
    } else {
        held.context.reset();
        held.next = empties_;
        empties_ = slot - 1;
    }
    return true;
}

void ContextTable::adoptSpare(std::unique_ptr<context::CicsContext> context, size_t spareLimit) {
    if (context == nullptr || spareCount_ >= spareLimit) return;
    const uint32_t position = emptySlot();
    Slot& held = slots_[position];
    held.context = std::move(context);
    held.next = spares_;
    spares_ = position;
    ++spareCount_;
}

void ContextTable::clear() {
    slots_.clear();
    index_.clear();
    live_ = 0;
    spareCount_ = 0;
    spares_ = NONE;
    empties_ = NONE;
}

}  // namespace zagent::model
