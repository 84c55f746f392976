// The relay's logical thread ids and the operating-system thread each stands for, as the thread
// mapping message tells the remote agent: 10 Buffer Thread, 11 Timer Thread, 12 the thread that
// constructed the relay, 13 an event-queue reader of its processors, 14 the control-pipe runner,
// 15 the control-client listener thread (16 is reserved).
//
// Threads: each thread registers itself once as it starts while another may copy the map for a
// message; the map is guarded by the mapper's mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "technology/zagent/base/ZAgentThreadMapper.h"

namespace zagent::proxy {

class PellinThreadMapper {
public:
    static constexpr uint32_t BUFFER_THREAD = 10;
    static constexpr uint32_t TIMER_THREAD = 11;
    static constexpr uint32_t AGENT_THREAD = 12;
    static constexpr uint32_t EVENT_QUEUE_THREAD = 13;
    static constexpr uint32_t CONTROL_PIPE_THREAD = 14;
    static constexpr uint32_t CONTROL_LISTENER_THREAD = 15;
    static constexpr uint32_t RESERVED_THREAD = 16;

    PellinThreadMapper() = default;
    PellinThreadMapper(const PellinThreadMapper& other);
    PellinThreadMapper& operator=(const PellinThreadMapper&) = delete;

    // Replaces the thread id of a logical id; true.
    bool setMapping(uint32_t logicalId, uint32_t threadId);
    // Puts every pair of other into this mapper (pairs whose ids other lacks stay).
    void assignFrom(const PellinThreadMapper& other);
    // Every pair, the operating-system thread id in the upper 32 bits, the logical id in the lower.
    std::vector<uint64_t> getMappings() const;
    // A snapshot for the mapping message.
    base::ZAgentThreadMapper snapshot() const;

    // Registers the calling thread under its logical id.
    void registerBufferThread() { registerCurrent(BUFFER_THREAD); }
    void registerTimerThread() { registerCurrent(TIMER_THREAD); }
    void registerAgentThread() { registerCurrent(AGENT_THREAD); }
    void registerEventQueueThread() { registerCurrent(EVENT_QUEUE_THREAD); }
    void registerControlPipeThread() { registerCurrent(CONTROL_PIPE_THREAD); }
    void registerControlListenerThread() { registerCurrent(CONTROL_LISTENER_THREAD); }
    void registerReservedThread() { registerCurrent(RESERVED_THREAD); }

private:
    void registerCurrent(uint32_t logicalId);

    mutable std::mutex mutex_;
    base::ZAgentThreadMapper map_;
};

}  // namespace zagent::proxy
