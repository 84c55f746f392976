// A managed thread dump in collection: the samples each AppDomain's managed agent reports, kept
// until every expected AppDomain is done.
//
// Threads: the managed agents' threads, the controller thread and the runtime's AppDomain
// callbacks; everything under "ThreadDumpDataMutex", which is taken before "AppDomainsMutex".
#pragma once

#include <apr_pools.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "util/Mutex.h"
#include "util/String.h"

namespace technology::dotnet::runtime {

// One thread's sample, every text copied.
struct ThreadSample {
    struct Frame {
        util::String className;
        util::String methodName;
        util::String signature;
    };
    int32_t threadId = 0;
    util::String name;
    util::String group;
    int64_t start = 0;
    int64_t time = 0;
    int32_t index = 0;
    int32_t state = 0;
    std::vector<Frame> frames;
    std::vector<int64_t> lockIds;
    std::vector<std::vector<int64_t>> waiterIds;
};

// A completed dump's samples: AppDomain id to its threads by id.
struct ThreadDumpContents {
    std::map<int32_t, std::map<int32_t, ThreadSample>> appDomains;
};

struct ThreadDumpData {
    explicit ThreadDumpData(apr_pool_t* pool) : mutex(new util::Mutex(pool, "ThreadDumpDataMutex")) {}
    ~ThreadDumpData() { delete mutex; }

    util::Mutex* mutex;
    bool pending = false;
    int32_t expectedAppDomains = 0;
    int64_t requestedMicros = 0;
    // An AppDomain is here once it has reported.
    ThreadDumpContents collected;
    std::set<int32_t> done;
};

}  // namespace technology::dotnet::runtime
