/*
 * Keeps pairs of logical id and thread id behind one mutex and gives out copies, so that callers
 * work on them without the lock.
 */
#include "technology/zagent/proxy/PellinThreadMapper.h"

#include "platform/Thread.h"

namespace zagent::proxy {

// The mutex cannot be copied; the new mapper starts with its own and takes only the pairs.
PellinThreadMapper::PellinThreadMapper(const PellinThreadMapper& other) { assignFrom(other); }

bool PellinThreadMapper::setMapping(uint32_t logicalId, uint32_t threadId) {
    std::lock_guard<std::mutex> lock(mutex_);
    map_.setMapping(logicalId, threadId);
    return true;
}

void PellinThreadMapper::assignFrom(const PellinThreadMapper& other) {
    if (&other == this) return;
    // The copy is made before the own mutex is taken, so two mappers assigned from each other
    // cannot deadlock.
    const base::ZAgentThreadMapper copy = other.snapshot();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& pair : copy.pairs()) map_.setMapping(pair.first, pair.second);
}

std::vector<uint64_t> PellinThreadMapper::getMappings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> list;
    list.reserve(map_.pairs().size());
    // Logical id 10 on thread 0x1234 gives 0x000012340000000A. The cast comes before the shift,
    // which would otherwise lose the thread id.
    for (const auto& pair : map_.pairs()) list.push_back((static_cast<uint64_t>(pair.second) << 32) | pair.first);
    return list;
}

base::ZAgentThreadMapper PellinThreadMapper::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    base::ZAgentThreadMapper copy;
    copy.assignFrom(map_);
    return copy;
}

void PellinThreadMapper::registerCurrent(uint32_t logicalId) {
    setMapping(logicalId, static_cast<uint32_t>(platform::currentThreadId()));
}

}  // namespace zagent::proxy
