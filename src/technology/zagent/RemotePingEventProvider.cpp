/*
 * Keeps ping providers alive until their event has been written and then deletes them in two
 * sweeps. add registers a provider with its tick count and pending flag, write resets both, and
 * deleteFinished marks a provider whose count is 0 and deletes it on a later call. The collection
 * owns its providers in a hash set keyed by address, and its mutex covers both the buckets and
 * count_.
 */
#include "technology/zagent/RemotePingEventProvider.h"

#include <memory>

#include "agent/communication/EventBuffer.h"
#include "util/AutoLock.h"

namespace zagent {

RemotePingEventProvider::RemotePingEventProvider(agent::BaseAgent* agent, agent::communication::EventSender* sender)
    : PingEventProvider(agent, sender),
      pool_(static_cast<apr_pool_t*>(nullptr), nullptr),
      mutex_(pool_.getPool(), "remoteProviderMutex") {}

RemotePingEventProvider::~RemotePingEventProvider() = default;

bool RemotePingEventProvider::write(agent::communication::EventBuffer& buffer,
                                    const agent::communication::event::EventArguments& arguments) {
    // Refused arguments leave the pending flag and the tick count as they are, so the provider
    // does not look finished.
    if (!accepts(arguments)) return false;
    writePing(buffer, static_cast<int64_t>(getTickCount()));
    pendingWrite_.store(false, std::memory_order_release);
    // This store comes last: a count of 0 lets deleteFinished mark the provider, so the ping must
    // be written and the pending flag reset before it.
    tickCount_.store(0, std::memory_order_release);
    return true;
}

RemotePingProviders::RemotePingProviders()
    : pool_(static_cast<apr_pool_t*>(nullptr), nullptr), mutex_(pool_.getPool()), buckets_(INITIAL_BUCKETS) {}

RemotePingProviders::~RemotePingProviders() {
    util::AutoLock<util::Mutex> guard(mutex_);
    for (Bucket& bucket : buckets_) {
        for (RemotePingEventProvider* provider : bucket) delete provider;
        bucket.clear();
    }
    count_ = 0;
}

// The mask works as a modulo only while the bucket count is a power of two, which doubling
// preserves. Low address bits 0x1234 give bucket 4 of 16 and bucket 20 of 32.
size_t RemotePingProviders::bucketOf(const RemotePingEventProvider* provider, size_t buckets) const {
    const uint32_t low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(provider));
    return low & (buckets - 1);
}

// The caller holds mutex_. With 16 buckets the table grows to 32 when 12 providers are in it,
// before the next goes in. Each element is placed anew, because its bucket depends on the number
// of buckets.
void RemotePingProviders::insert(RemotePingEventProvider* provider) {
    if (count_ >= buckets_.size() * 3 / 4) {
        std::vector<Bucket> grown(buckets_.size() * 2);
        for (Bucket& bucket : buckets_) {
            for (RemotePingEventProvider* element : bucket) grown[bucketOf(element, grown.size())].push_back(element);
        }
        buckets_.swap(grown);
    }
    Bucket& bucket = buckets_[bucketOf(provider, buckets_.size())];
    for (RemotePingEventProvider* element : bucket) {
        if (element == provider) return;
    }
    bucket.push_back(provider);
    ++count_;
}

// Takes the provider out without deleting it; the caller holds mutex_ and frees the object. The
// erase invalidates the iterator, so the method returns straight after it.
bool RemotePingProviders::remove(RemotePingEventProvider* provider) {
    Bucket& bucket = buckets_[bucketOf(provider, buckets_.size())];
    for (auto walk = bucket.begin(); walk != bucket.end(); ++walk) {
        if (*walk == provider) {
            bucket.erase(walk);
            --count_;
            return true;
        }
    }
    return false;
}

RemotePingEventProvider* RemotePingProviders::add(agent::BaseAgent* agent, uint64_t tickCount,
                                                  agent::communication::EventSender* sender) {
    std::unique_ptr<RemotePingEventProvider> provider(new RemotePingEventProvider(agent, sender));
    // Count and flag are set before the provider becomes visible to deleteFinished, which would
    // take a count of 0 for a finished one. The unique_ptr frees the provider if the insertion
    // throws.
    provider->setTickCount(tickCount);
    provider->setPending(true);
    util::AutoLock<util::Mutex> guard(mutex_);
    insert(provider.get());
    return provider.release();
}

// A provider whose count is 0 is marked by the first call, which does not count it, and deleted by
// the second, which does. The gap gives a write that has just reset the count time to return.
// Deletion waits for a second loop because remove would invalidate the iterators of the first.
size_t RemotePingProviders::deleteFinished() {
    std::vector<RemotePingEventProvider*> finished;
    util::AutoLock<util::Mutex> guard(mutex_);
    for (Bucket& bucket : buckets_) {
        for (RemotePingEventProvider* provider : bucket) {
            if (provider->isMarked()) {
                finished.push_back(provider);
            } else if (provider->getTickCount() == 0) {
                provider->mark();
            }
        }
    }
    for (RemotePingEventProvider* provider : finished) {
        remove(provider);
        delete provider;
    }
    return finished.size();
}

// Compares addresses only and does not dereference the argument, so it may be asked about a
// provider that has been deleted.
bool RemotePingProviders::contains(const RemotePingEventProvider* provider) {
    util::AutoLock<util::Mutex> guard(mutex_);
    for (RemotePingEventProvider* element : buckets_[bucketOf(provider, buckets_.size())]) {
        if (element == provider) return true;
    }
    return false;
}

size_t RemotePingProviders::size() {
    util::AutoLock<util::Mutex> guard(mutex_);
    return count_;
}

size_t RemotePingProviders::bucketCount() {
    util::AutoLock<util::Mutex> guard(mutex_);
    return buckets_.size();
}

}  // namespace zagent
