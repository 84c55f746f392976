/*
 * Numbers method ids from 1 upward and finds them in both directions: map_ gives the index for an
 * id, ids_ the id for an index. Both change together with nextIndex_ under mutex_, which
 * getMethodIndex still holds when it calls clear, so the mutex must be re-entrant. Slot 0 of ids_
 * stays unused.
 */
#include "technology/shared/thread/MethodMap.h"

#include <algorithm>
#include <limits>
#include <new>

#include "technology/shared/thread/IndicesListener.h"
#include "util/AutoLock.h"

namespace technology::shared::thread {

namespace {

int32_t limitOf(int64_t limit) {
    // INT32_MAX itself falls back too, so that nextIndex_ can reach limit + 1 without overflowing.
    if (limit < 1 || limit >= std::numeric_limits<int32_t>::max()) return MethodMap::DEFAULT_LIMIT;
    return static_cast<int32_t>(limit);
}

}  // namespace

MethodMap::MethodMap(apr_pool_t* parent, IndicesListener* listener, int64_t limit)
    : pool_(parent, "MethodMap"),
      map_(pool_.getPool(), true, "MethodMap_map"),
      listener_(listener),
      limit_(limitOf(limit)),
      mutex_(pool_.getPool(), "MethodMap Mutex") {
    ids_ = new int64_t[static_cast<size_t>(capacity_)]();
}

MethodMap::~MethodMap() { delete[] ids_; }

int32_t MethodMap::getMethodIndex(int64_t methodId, void* extra) {
    util::AutoLock<util::Mutex> guard(mutex_);
    if (const auto* entry = map_.getEntry(methodId)) return entry->value;
    // With a limit of 3, indexes 1 to 3 are handed out and the fourth new method clears the table.
    if (nextIndex_ > limit_) {
        clear();
        return -1;
    }
    const int32_t index = nextIndex_;
    try {
        // Asked before anything is stored, so after a refusal the same index is offered to the
        // next new method.
        if (listener_ != nullptr && !listener_->indexAdded(methodId, index, extra)) return -1;
    } catch (...) {
        return -1;
    }
    if (!ensureCapacity()) return -1;
    try {
        map_.put(methodId, index);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    ids_[index] = methodId;
    ++nextIndex_;
    return index;
}

int64_t MethodMap::getMethodId(int32_t index) {
    util::AutoLock<util::Mutex> guard(mutex_);
    if (index < 1 || index >= nextIndex_) return 0;
    return ids_[index];
}

void MethodMap::clear() {
    util::AutoLock<util::Mutex> guard(mutex_);
    map_.clear();
    std::fill(ids_, ids_ + capacity_, 0);
    nextIndex_ = 1;
    if (listener_ != nullptr) listener_->indicesCleared();
}

int32_t MethodMap::getNextIndex() {
    util::AutoLock<util::Mutex> guard(mutex_);
    return nextIndex_;
}

bool MethodMap::ensureCapacity() {
    // 16384 slots hold the indexes 1 to 16383; index 16384 makes the array grow to 32768.
    if (nextIndex_ < capacity_) return true;
    const int32_t larger = capacity_ + CAPACITY_STEP;
    int64_t* grown = new (std::nothrow) int64_t[static_cast<size_t>(larger)]();
    if (grown == nullptr) return false;
    std::copy(ids_, ids_ + capacity_, grown);
    delete[] ids_;
    ids_ = grown;
    capacity_ = larger;
    return true;
}

}  // namespace technology::shared::thread
