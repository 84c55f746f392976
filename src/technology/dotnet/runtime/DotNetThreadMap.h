// The runtime's managed threads as its callbacks report them: each thread's operating-system
// thread, name and creation time, for the per-thread exports and the thread dump.
//
// Threads: the runtime's callbacks, the exports and the thread dump, at once. Every operation
// holds "DotNetThreadMapMutex" (re-entrant) for its whole work; readers get copies, so no
// entry is referenced outside the mutex. forEachThread holds it for the whole walk, so its
// function may call the map again.
#pragma once

#include <apr_pools.h>

#include <cstdint>
#include <functional>
#include <map>

#include "util/String.h"

namespace util {
class Mutex;
}

namespace technology::dotnet::runtime {

class DotNetThreadMap {
public:
    struct ThreadEntry {
        uint64_t threadId = 0;
        uint32_t osThreadId = 0;  // 0 until known
        util::String name;
        int64_t created = 0;      // microseconds since 1970
    };

    // Longest name kept, in bytes of UTF-8.
    static constexpr size_t MAX_NAME_BYTES = 1023;

    explicit DotNetThreadMap(apr_pool_t* pool);
    ~DotNetThreadMap();
    DotNetThreadMap(const DotNetThreadMap&) = delete;
    DotNetThreadMap& operator=(const DotNetThreadMap&) = delete;

    void lock();
    void unlock();

    void threadCreated(uint64_t threadId);
    // The first binding of an OS thread stays in the system-thread table; the entry shows the last.
    void threadAssignedToOSThread(uint64_t threadId, uint32_t osThreadId);
    // length UTF-16 units of name (at most 1023 are read; a longer name is cut at a whole
    // character within MAX_NAME_BYTES).
    void threadNameChanged(uint64_t threadId, uint32_t length, const char16_t* name);
    void threadDestroyed(uint64_t threadId);
    bool getThreadEntry(uint64_t threadId, ThreadEntry& entry);
    // The runtime thread bound first to osThreadId; false when none is.
    bool getThreadOfOSThread(uint32_t osThreadId, uint64_t& threadId);
    void forEachThread(const std::function<void(uint64_t)>& function);

private:
    // The entry of threadId, made when absent; caller holds the mutex.
    ThreadEntry& entryOf(uint64_t threadId);

    util::Mutex* mutex_;
    std::map<uint64_t, ThreadEntry> threads_;
    std::map<uint32_t, uint64_t> systemThreads_;
};

}  // namespace technology::dotnet::runtime
