#include "util/AtomicQueue.h"

#include <new>

namespace util {

AtomicQueue::AtomicQueue(apr_pool_t* pool, uint32_t capacity, LockedEnd lockedEnd)
    : slots_(nullptr),
      capacity_(capacity == 0 ? 1 : capacity == UINT32_MAX ? UINT32_MAX - 1 : capacity),
      slotCount_(capacity_ + 1),
      read_(lockedEnd == LOCKED_POP ? &lockedIndex_ : &unlockedIndex_),
      write_(lockedEnd == LOCKED_POP ? &unlockedIndex_ : &lockedIndex_),
      pops_(lockedEnd == LOCKED_POP ? &lockedCount_ : &unlockedCount_),
      pushes_(lockedEnd == LOCKED_POP ? &unlockedCount_ : &lockedCount_),
      lock_(pool, "QueueLock") {
    slots_ = new std::atomic<void*>[slotCount_];
    for (uint32_t i = 0; i < slotCount_; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
}

AtomicQueue::~AtomicQueue() { delete[] slots_; }

bool AtomicQueue::isEmpty() const {
    return slots_[read_->load(std::memory_order_relaxed)].load(std::memory_order_acquire) == nullptr;
}

bool AtomicQueue::isEmptyLocked() {
    AutoLock<NonReentrantAtomicLock> guard(&lock_);
    return isEmpty();
}

uint32_t AtomicQueue::size() const {
    // A pop is counted after its item was taken and a push before its item can be, so a count of
    // pops read (acquire) is never above the count of pushes read after it. When the pushes did
    // not move across the read of the pops, the difference is the ring's content at that moment
    // (with at most one push and one pop under way); otherwise look again, a few times at most.
    constexpr int TRIES = 8;
    uint32_t pushed = pushes_->load(std::memory_order_acquire);
    uint32_t n = 0;
    for (int attempt = 1;; ++attempt) {
        const uint32_t popped = pops_->load(std::memory_order_acquire);
        const uint32_t again = pushes_->load(std::memory_order_acquire);
        n = again - popped;
        if (again == pushed || attempt == TRIES) break;
        pushed = again;
    }
    return n > capacity_ ? capacity_ : n;
}

}  // namespace util
