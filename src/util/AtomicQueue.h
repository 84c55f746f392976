// A bounded ring of pointers between many threads on one side and one thread on the other.
//
// Contract: the locked operations (push, pop, isEmptyLocked) take the spinning "QueueLock" and
// may be called by any number of threads at once. The unlocked operations (pushUnlocked,
// popUnlocked) may be used by exactly one thread at a time, and only on the end that no locked
// operation uses: a ring whose producers push under the lock has one unlocked consumer, and a ring
// whose consumers pop under the lock has one unlocked producer. A slot holding null is empty; the
// item's bytes written before the push are visible to the thread that pops it. isEmpty and size
// may be called from any thread and answer a recent state.
#pragma once

#include <apr_pools.h>

#include <atomic>
#include <cstdint>

#include "util/NonReentrantAtomicLock.h"

namespace util {

class AtomicQueue {
public:
    // capacity slots, all empty; the caller sizes the ring one above the items that can exist.
    // Throws AprException (lock) or std::bad_alloc.
    AtomicQueue(apr_pool_t* pool, uint32_t capacity);
    ~AtomicQueue();

    AtomicQueue(const AtomicQueue&) = delete;
    AtomicQueue& operator=(const AtomicQueue&) = delete;

    // False, and nothing stored, for a null item or when the slot at the write index is still
    // occupied (the ring is full).
    bool push(void* item);
    bool pushUnlocked(void* item);
    // The item at the read index, or null when the ring is empty.
    void* pop();
    void* popUnlocked();

    bool isEmpty() const;
    bool isEmptyLocked();
    uint32_t size() const;
    uint32_t getCapacity() const { return capacity_; }

private:
    std::atomic<void*>* slots_;
    uint32_t capacity_;
    std::atomic<uint32_t> read_{0};
    std::atomic<uint32_t> write_{0};
    NonReentrantAtomicLock lock_;
};

}  // namespace util
