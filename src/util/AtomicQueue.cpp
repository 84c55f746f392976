#include "util/AtomicQueue.h"

#include <new>

namespace util {

AtomicQueue::AtomicQueue(apr_pool_t* pool, uint32_t capacity, LockedEnd lockedEnd)
    : slots_(nullptr),
      capacity_(capacity == 0 ? 1 : capacity == UINT32_MAX ? UINT32_MAX - 1 : capacity),
      slotCount_(capacity_ + 1),
      read_(lockedEnd == LOCKED_POP ? &lockedIndex_ : &unlockedIndex_),
      write_(lockedEnd == LOCKED_POP ? &unlockedIndex_ : &lockedIndex_),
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
    const int64_t n = static_cast<int64_t>(write_->load(std::memory_order_relaxed)) -
                      static_cast<int64_t>(read_->load(std::memory_order_relaxed));
    return static_cast<uint32_t>(n < 0 ? n + slotCount_ : n);
}

}  // namespace util
