// A bounded ring of pointers between many threads on one side and one thread on the other.
//
// Contract: the locked operations (push, pop, isEmptyLocked) take the spinning "QueueLock" and
// may be called by any number of threads at once. The unlocked operations (pushUnlocked,
// popUnlocked) may be used by exactly one thread at a time, and only on the end that no locked
// operation uses: a ring whose producers push under the lock has one unlocked consumer, and a ring
// whose consumers pop under the lock has one unlocked producer. A slot holding null is empty; the
// item's bytes written before the push are visible to the thread that pops it. isEmpty and size
// may be called from any thread and answer a recent state: size what the ring held at one moment
// of the call (an operation under way may count either way), never more than its capacity.
//
// The ring operations are inline: they sit on every event's path. Each costs the lock's one
// compare-and-swap (locked forms only) and plain loads and stores otherwise.
#pragma once

#include <apr_pools.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "util/AutoLock.h"
#include "util/NonReentrantAtomicLock.h"

namespace util {

class AtomicQueue {
public:
    // The end that the locked operations use; its index shares the lock's line.
    enum LockedEnd { LOCKED_PUSH, LOCKED_POP };

    // Room for capacity items (at least 1), empty. The ring keeps one spare slot of its own, so
    // that a full ring and an empty one differ: size and isEmpty agree in both. Throws
    // AprException (lock) or std::bad_alloc.
    AtomicQueue(apr_pool_t* pool, uint32_t capacity, LockedEnd lockedEnd = LOCKED_PUSH);
    ~AtomicQueue();

    AtomicQueue(const AtomicQueue&) = delete;
    AtomicQueue& operator=(const AtomicQueue&) = delete;

    // False, and nothing stored, for a null item or when the ring holds capacity items (the slot
    // after the write index, the oldest item's, is occupied; the spare slot stays empty).
    bool push(void* item) {
        if (item == nullptr) return false;
        AutoLock<NonReentrantAtomicLock> guard(&lock_);
        return pushUnlocked(item);
    }
    bool pushUnlocked(void* item) {
        if (item == nullptr) return false;
        const uint32_t at = write_->load(std::memory_order_relaxed);
        const uint32_t next = at + 1 == slotCount_ ? 0 : at + 1;
        if (slots_[at].load(std::memory_order_acquire) != nullptr ||
            slots_[next].load(std::memory_order_acquire) != nullptr) {
            return false;
        }
        // Counted before the item can be taken, so that no count of pops passes the pushes.
        pushes_->store(pushes_->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        slots_[at].store(item, std::memory_order_release);
        write_->store(next, std::memory_order_relaxed);
        return true;
    }
    // The item at the read index, or null when the ring is empty.
    void* pop() {
        AutoLock<NonReentrantAtomicLock> guard(&lock_);
        return popUnlocked();
    }
    // Up to max items into out, oldest first, under one taking of the lock; answers how many.
    uint32_t popSome(void** out, uint32_t max) {
        AutoLock<NonReentrantAtomicLock> guard(&lock_);
        uint32_t at = read_->load(std::memory_order_relaxed);
        uint32_t n = 0;
        for (; n < max; ++n) {
            void* item = slots_[at].load(std::memory_order_acquire);
            if (item == nullptr) break;
            slots_[at].store(nullptr, std::memory_order_release);
            out[n] = item;
            at = at + 1 == slotCount_ ? 0 : at + 1;
        }
        if (n == 0) return 0;
        read_->store(at, std::memory_order_relaxed);
        pops_->store(pops_->load(std::memory_order_relaxed) + n, std::memory_order_release);
        return n;
    }
    void* popUnlocked() {
        const uint32_t at = read_->load(std::memory_order_relaxed);
        void* item = slots_[at].load(std::memory_order_acquire);
        if (item == nullptr) return nullptr;
        slots_[at].store(nullptr, std::memory_order_release);
        read_->store(at + 1 == slotCount_ ? 0 : at + 1, std::memory_order_relaxed);
        pops_->store(pops_->load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return item;
    }

    bool isEmpty() const;
    bool isEmptyLocked();
    // The pushes minus the pops, both counted at one moment: the count of pushes is read on either
    // side of the count of pops, again while it moves (a few times at most, then the pushes read
    // last are taken). Not from the slot indexes: a popper can take an item before the pusher has
    // moved its index past it, and a reader can see the two indexes at different times; either
    // made an empty ring look full.
    uint32_t size() const;
    uint32_t getCapacity() const { return capacity_; }

private:
    // The lock and the index of the locked end share a line, which moves between the threads
    // that take the lock; the other end's index has a line of its own, so that the single thread
    // at that end does not take the lock's line away from them (nor they its). Each end counts
    // its operations on its index's line (wrapping; only their difference is used). read_,
    // write_, pops_ and pushes_ point at those fields and never change.
    static constexpr size_t LINE = 64;
    std::atomic<void*>* slots_;
    uint32_t capacity_;
    uint32_t slotCount_;  // capacity_ + 1
    std::atomic<uint32_t>* read_;
    std::atomic<uint32_t>* write_;
    std::atomic<uint32_t>* pops_;
    std::atomic<uint32_t>* pushes_;
    alignas(LINE) NonReentrantAtomicLock lock_;
    std::atomic<uint32_t> lockedIndex_{0};
    std::atomic<uint32_t> lockedCount_{0};
    alignas(LINE) std::atomic<uint32_t> unlockedIndex_{0};
    std::atomic<uint32_t> unlockedCount_{0};
};

}  // namespace util
