#include "util/AtomicQueue.h"

#include <new>

#include "util/AutoLock.h"

namespace util {

AtomicQueue::AtomicQueue(apr_pool_t* pool, uint32_t capacity)
    : slots_(nullptr), capacity_(capacity == 0 ? 1 : capacity), lock_(pool, "QueueLock") {
    slots_ = new std::atomic<void*>[capacity_];
    for (uint32_t i = 0; i < capacity_; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
}

AtomicQueue::~AtomicQueue() { delete[] slots_; }

bool AtomicQueue::pushUnlocked(void* item) {
    if (item == nullptr) return false;
    const uint32_t at = write_.load(std::memory_order_relaxed);
    if (slots_[at].load(std::memory_order_acquire) != nullptr) return false;
    slots_[at].store(item, std::memory_order_release);
    write_.store(at + 1 == capacity_ ? 0 : at + 1, std::memory_order_relaxed);
    return true;
}

void* AtomicQueue::popUnlocked() {
    const uint32_t at = read_.load(std::memory_order_relaxed);
    void* item = slots_[at].load(std::memory_order_acquire);
    if (item == nullptr) return nullptr;
    slots_[at].store(nullptr, std::memory_order_release);
    read_.store(at + 1 == capacity_ ? 0 : at + 1, std::memory_order_relaxed);
    return item;
}

bool AtomicQueue::push(void* item) {
    AutoLock<NonReentrantAtomicLock> guard(&lock_);
    return pushUnlocked(item);
}

void* AtomicQueue::pop() {
    AutoLock<NonReentrantAtomicLock> guard(&lock_);
    return popUnlocked();
}

bool AtomicQueue::isEmpty() const {
    return slots_[read_.load(std::memory_order_relaxed)].load(std::memory_order_acquire) == nullptr;
}

bool AtomicQueue::isEmptyLocked() {
    AutoLock<NonReentrantAtomicLock> guard(&lock_);
    return isEmpty();
}

uint32_t AtomicQueue::size() const {
    const int64_t n = static_cast<int64_t>(write_.load(std::memory_order_relaxed)) -
                      static_cast<int64_t>(read_.load(std::memory_order_relaxed));
    return static_cast<uint32_t>(n < 0 ? n + capacity_ : n);
}

}  // namespace util
