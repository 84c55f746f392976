// Pings (event type 29) of the mainframe sub-agents, whose time is the mainframe's tick count
// rather than this agent's clock: a RemotePingEventProvider carries one such tick count and writes
// it in place of the local time. A ping the event sender cannot take at once is parked in the
// agent's RemotePingProviders and handed to the sender's pending queue; the registry deletes a
// provider on the second clean-up after its ping was written, so that the sending thread never
// sees a deleted provider.
//
// Threads: handler threads add, the event sender's thread writes, the housekeeping thread cleans
// up; the registry's mutex guards the set, the tick count is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <vector>

#include "technology/shared/event/PingEventProvider.h"
#include "util/AprPool.h"
#include "util/Mutex.h"

namespace zagent {

class RemotePingEventProvider : public technology::shared::event::PingEventProvider {
public:
    // agent (time provider) and sender are not owned and may be null.
    explicit RemotePingEventProvider(agent::BaseAgent* agent, agent::communication::EventSender* sender = nullptr);
    ~RemotePingEventProvider() override;

    // The ping with the stored tick count as its time and, with a sender, the counts and
    // records of what the sender dropped (taken from it, as the agent's own ping takes them);
    // the tick count becomes 0.
    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;

    void setTickCount(uint64_t tickCount) { tickCount_.store(tickCount, std::memory_order_release); }
    uint64_t getTickCount() const { return tickCount_.load(std::memory_order_acquire); }
    void mark() { marked_ = true; }
    bool isMarked() const { return marked_; }
    // The pending flag a registered provider carries until its ping is written.
    void setPending(bool pending) { pendingWrite_.store(pending, std::memory_order_release); }
    bool isPendingWrite() const { return pendingWrite_.load(std::memory_order_acquire); }

private:
    util::AprPool pool_;
    std::atomic<uint64_t> tickCount_{0};
    std::atomic<bool> pendingWrite_{false};
    bool marked_ = false;  // under the registry's mutex
    util::Mutex mutex_;
};

class RemotePingProviders {
public:
    static constexpr size_t INITIAL_BUCKETS = 16;

    RemotePingProviders();
    // Deletes every provider still registered.
    ~RemotePingProviders();

    RemotePingProviders(const RemotePingProviders&) = delete;
    RemotePingProviders& operator=(const RemotePingProviders&) = delete;

    // A new provider for agent and sender with tickCount, pending and registered; the registry
    // owns it.
    RemotePingEventProvider* add(agent::BaseAgent* agent, uint64_t tickCount,
                                 agent::communication::EventSender* sender = nullptr);
    // Deletes the providers marked by the previous run and marks those whose ping was written
    // since; providers still to be written stay. Answers how many were deleted.
    size_t deleteFinished();

    bool contains(const RemotePingEventProvider* provider);
    size_t size();
    size_t bucketCount();

private:
    using Bucket = std::list<RemotePingEventProvider*>;

    size_t bucketOf(const RemotePingEventProvider* provider, size_t buckets) const;
    // Caller holds the mutex.
    void insert(RemotePingEventProvider* provider);
    bool remove(RemotePingEventProvider* provider);

    util::AprPool pool_;
    util::Mutex mutex_;
    std::vector<Bucket> buckets_;
    size_t count_ = 0;
};

}  // namespace zagent
