// The start of a runtime suspension, kept per operating-system thread from the runtime's
// "suspend started" to its "suspend finished" (both arrive on the suspending thread).
//
// Threads: any; each thread acts on its own entry only, under the map's "HashMapMutex".
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "platform/Thread.h"
#include "util/HashMap.h"

namespace technology::dotnet::runtime {

struct RuntimeSuspensionContext {
    int32_t reason = 0;
    int64_t ticks = -1;  // the time provider's ticks at the start; -1 for none
};

// One value per operating-system thread; every operation acts on the calling thread's entry.
template <typename T>
class ThreadBoundDataProvider {
public:
    ThreadBoundDataProvider(apr_pool_t* pool, const char* name) : map_(pool, true, name) {}
    virtual ~ThreadBoundDataProvider() = default;
    ThreadBoundDataProvider(const ThreadBoundDataProvider&) = delete;
    ThreadBoundDataProvider& operator=(const ThreadBoundDataProvider&) = delete;

    bool has() const { return map_.containsKey(self()); }
    // A copy of the calling thread's value, or a default one.
    T get() const {
        util::AutoLock<util::Mutex> hold(map_.getMutex());
        const auto* entry = map_.getEntry(self());
        return entry != nullptr ? entry->value : T();
    }
    // Stores value unless the calling thread has one already.
    void store(const T& value) { map_.putIfAbsent(self(), value); }
    void remove() { map_.remove(self()); }

private:
    static uint32_t self() { return static_cast<uint32_t>(platform::currentThreadId()); }

    util::HashMap<uint32_t, T> map_;
};

using RuntimeSuspensionContextProvider = ThreadBoundDataProvider<RuntimeSuspensionContext>;

// The collection reason of the agent for a runtime suspension reason, and the reason's name (null
// for an unknown one).
int32_t gcReasonOf(int32_t suspendReason);
const char* suspendReasonName(int32_t suspendReason);

}  // namespace technology::dotnet::runtime
