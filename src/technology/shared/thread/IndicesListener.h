// Told by a MethodMap when it hands out an index and when it forgets all of them.
//
// Threads: both operations run under the MethodMap's mutex, on whichever thread asked for an
// index or cleared the map; they must not wait for anything that can take long.
#pragma once

#include <cstdint>

namespace technology::shared::thread {

class IndicesListener {
public:
    virtual ~IndicesListener() = default;
    // Asked before index is stored for methodId; false (or a throw) refuses it, and nothing is
    // stored.
    virtual bool indexAdded(int64_t methodId, int32_t index, void* extra) = 0;
    // Every index handed out before is void.
    virtual void indicesCleared() = 0;
};

}  // namespace technology::shared::thread
