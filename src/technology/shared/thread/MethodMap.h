// The small method indexes that sampled stacks and stack-trace events refer to: index 1, 2, ...
// per method id, up to a limit; the method that would pass the limit resets the whole table and
// gets no index.
//
// Threads: any thread. getMethodIndex, getMethodId and clear take the "MethodMap Mutex"
// (re-entrant), then the map's own mutex; the listener is called under the former.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "util/AprPool.h"
#include "util/HashMap.h"
#include "util/Mutex.h"

namespace technology::shared::thread {

class IndicesListener;

class MethodMap {
public:
    static constexpr int32_t INITIAL_CAPACITY = 0x4000;
    static constexpr int32_t CAPACITY_STEP = 16384;
    static constexpr int32_t DEFAULT_LIMIT = 65536;

    // listener is not owned and may be null (every index is then accepted). A limit below 1 or
    // beyond the int32 range falls back to DEFAULT_LIMIT. Throws AprException or std::bad_alloc.
    MethodMap(apr_pool_t* parent, IndicesListener* listener, int64_t limit);
    virtual ~MethodMap();

    MethodMap(const MethodMap&) = delete;
    MethodMap& operator=(const MethodMap&) = delete;

    // The method's index; a new method gets the next one once the listener accepted it. -1 when
    // the listener refuses, memory runs out, or the table passed its limit (it is then cleared).
    int32_t getMethodIndex(int64_t methodId, void* extra = nullptr);
    // The method id stored under an index handed out; 0 for any other index.
    int64_t getMethodId(int32_t index);
    // Forgets every index (the next one is 1 again) and tells the listener.
    void clear();

    // The index the next new method gets.
    int32_t getNextIndex();
    int32_t getLimit() const { return limit_; }
    // The "MethodMap Mutex", for a caller that keeps its own state consistent with the map's.
    util::Mutex& getMutex() { return mutex_; }

private:
    // Under mutex_. False when the larger array cannot be had.
    bool ensureCapacity();

    util::AprPool pool_;
    util::HashMap<int64_t, int32_t> map_;
    int64_t* ids_ = nullptr;  // by index; under mutex_
    int32_t capacity_ = INITIAL_CAPACITY;
    int32_t nextIndex_ = 1;
    IndicesListener* listener_;  // not owned
    int32_t limit_;
    util::Mutex mutex_;
};

}  // namespace technology::shared::thread
