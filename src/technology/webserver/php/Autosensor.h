// The autosensor: samples the PHP call stacks of the process's running requests. Each request
// thread keeps a SampledStack of 32-bit frame keys (ws::frameKey of file, class and function),
// pushed and popped around every user-function call; a sampler thread copies every registered
// stack at the configured interval into a snapshot; a worker thread encodes the snapshots, sends
// a method's names only with the first appearance of its key per recovery revision, and ships
// each snapshot as a stack-trace event (type 65) in an event block of its own. The master maps
// the keys to its method ids by computing the same key from the names.
//
// Threads: a stack's owner thread pushes and pops (depth is atomic, keys and traced bits are
// read by the sampler without a lock); registryLock guards the registered stacks and the
// snapshot queue, cacheLock the method cache, its presence bitmap and the revision; no path
// holds both. The sampler and the worker run on threads of 4 MiB stacks; stop joins them within
// about 50 ms plus one pass.
#pragma once

#include <apr_pools.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/Runnable.h"

namespace agent::communication {
class ByteBuffer;
}
namespace util {
class Log;
}
namespace technology::ws {
class SubAgentCore;
namespace config {
class WebserverConfiguration;
}
}  // namespace technology::ws

namespace technology::php {

struct PhpAgentGlobals;

class SampledStack {
public:
    static constexpr int32_t MAX_FRAMES = 1024;

    util::Log* log = nullptr;
    std::atomic<int32_t> depth{0};
    // Written by the owner thread, read by the sampler while they may change (relaxed words).
    std::atomic<uint32_t> keys[MAX_FRAMES] = {};
    std::atomic<uint8_t> traced[MAX_FRAMES] = {};
    int32_t pathId = 0;
    std::shared_ptr<ws::config::WebserverConfiguration> configuration;
    int32_t revision = 0;
};

namespace autosensor {

constexpr apr_size_t THREAD_STACK_SIZE = 0x400000;
constexpr uint64_t DEBUG_AUTOSENSOR = 0x200;
constexpr uint64_t DEBUG_OVERRIDE_RATE = 0x400;
// The sampler's poll while sampling is off, the worker's wait on an empty queue (microseconds).
constexpr int64_t IDLE_POLL = 50000;
constexpr int64_t WORKER_POLL = 20000;
constexpr uint32_t ENCODE_BUFFER_SIZE = 0x10000;
// Past this many entries the method cache starts again.
constexpr size_t MAX_CACHED_METHODS = 100000;
// The root frame of a stack without names of its own.
constexpr const char* ROOT_FUNCTION = "PHP Execution";
constexpr const char* ROOT_FILE = "-";

struct Snapshot {
    int64_t depth = 0;
    int64_t cursor = 0;
    int32_t pathId = 0;
    uint32_t keys[SampledStack::MAX_FRAMES];
    uint8_t traced[SampledStack::MAX_FRAMES];
    int64_t time = -1;
    int32_t revision = 0;
};

struct MethodNames {
    std::string file;
    std::string className;
    std::string function;
};

class Factory;

// The sampler thread's body.
class AutoSensor : public util::Runnable {
public:
    explicit AutoSensor(Factory& factory) : factory_(factory) {}
    void* run(apr_thread_t* thread, void* arg) override;
    void requestStop() { stop_.exchange(1); }

private:
    Factory& factory_;
    std::atomic<int32_t> stop_{0};
};

// The encoder thread's body.
class SnapShotWorker : public util::Runnable {
public:
    SnapShotWorker(Factory& factory, ws::SubAgentCore& core);
    void* run(apr_thread_t* thread, void* arg) override;
    void requestStop() { stop_.exchange(1); }
    // Encodes snapshot into buffer (cleared first); false when it is to be dropped. The keys
    // whose names it wrote are added to pending.
    bool encode(const Snapshot& snapshot, agent::communication::ByteBuffer& buffer, std::vector<int32_t>& pending);
    // The stack-trace event of the encoded bytes in an event block of its own; false when it did
    // not fit.
    bool sendEvent(agent::communication::ByteBuffer& encoded, int32_t revision);
    // Handles one queued snapshot as the thread does (encode, send, remember the names sent).
    void process(const Snapshot& snapshot, agent::communication::ByteBuffer& buffer);
    int32_t getRevision() const { return revision_; }
    bool wasSent(int32_t key) const { return sentKeys_.count(key) != 0; }

private:
    Factory& factory_;
    ws::SubAgentCore& core_;
    std::set<int32_t> sentKeys_;
    int32_t revision_ = 0;
    std::atomic<int32_t> stop_{0};
    util::Log* log_;
};

class Factory {
public:
    // parent may be null; the threads do not start until start.
    Factory(ws::SubAgentCore& core, apr_pool_t* parent);
    virtual ~Factory();
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;

    // Starts the sampler and the worker, each on a thread of THREAD_STACK_SIZE bytes of stack.
    virtual void start();
    // Stops and joins the sampler, then the worker.
    virtual void stop();

    // Microseconds between samples; 0 stops sampling.
    void setInterval(int64_t microseconds);
    int64_t getInterval() const { return interval_.load(std::memory_order_acquire); }
    // 1000000 / rate, 0 for a rate of 0 or less.
    static int64_t intervalOfRate(int32_t rate) { return rate > 0 ? 1000000 / rate : 0; }

    // In a child process after a fork: forgets the parent's threads, builds everything anew and
    // starts fresh threads. Nothing in the process that made the threads.
    void checkFork();

    // None while sampling is off.
    SampledStack* createSampledStack(int32_t pathId,
                                     const std::shared_ptr<ws::config::WebserverConfiguration>& configuration,
                                     const char* rootFunction, const char* rootClass, const char* rootFile);
    void deleteSampledStack(SampledStack* stack);
    // keyCell and keyKnown belong to the call site: its key is computed and registered once.
    // A null stack (sampling off) is left alone.
    void push(SampledStack* stack, const char* function, const char* file, const char* className, bool traced,
              uint32_t* keyCell, bool* keyKnown);
    void pop(SampledStack* stack);

    // Sampler: a snapshot of every registered stack that is not empty.
    void takeSnapshots();
    // Worker: the oldest queued snapshot, none when the queue is empty.
    std::unique_ptr<Snapshot> takeOldest();
    size_t getQueuedCount();
    int32_t getRevision();
    // The names of a registered key, under the cache lock.
    bool lookupNames(uint32_t key, MethodNames& names);
    size_t getCachedCount();
    int32_t getOwnerPid() const { return ownerPid_; }
    util::Log* getLog() const { return log_; }
    bool isStarted() const { return samplerThread_ != nullptr && samplerThread_->isRunning(); }

    // Registers a key's names (used by push on a call site's first call, and again once the cache
    // was cleared since).
    void registerKey(uint32_t key, const char* file, const char* className, const char* function);
    // A key's bits in its bitmap word: its low 16 bits and bit 16, so that no key has none.
    static uint32_t bitsOf(uint32_t key) { return (key & 0xFFFFU) | 0x10000U; }
    // False only when key is surely not cached.
    bool mayBeCached(uint32_t key) const {
        const uint32_t bits = bitsOf(key);
        return (methodBits_[key >> 16].load(std::memory_order_relaxed) & bits) == bits;
    }

private:
    void build();
    void release();

    ws::SubAgentCore& core_;
    apr_pool_t* parent_;
    std::unique_ptr<util::AprPool> pool_;
    util::Log* log_ = nullptr;
    std::vector<SampledStack*> stacks_;
    std::unique_ptr<util::NonReentrantAtomicLock> registryLock_;
    std::unique_ptr<util::NonReentrantAtomicLock> cacheLock_;
    std::deque<Snapshot*> snapshots_;
    std::atomic<int64_t> interval_{0};
    std::unique_ptr<AutoSensor> sampler_;
    std::unique_ptr<util::AprThread> samplerThread_;
    std::unique_ptr<SnapShotWorker> worker_;
    std::unique_ptr<util::AprThread> workerThread_;
    std::unordered_map<uint32_t, MethodNames> methodCache_;
    int32_t revision_ = 0;
    // Presence filter of the cached keys: word key >> 16 holds bitsOf(key) for every key cached
    // since the last clear. Read without the lock (it proves only absence), written under it.
    std::unique_ptr<std::atomic<uint32_t>[]> methodBits_;
    int32_t ownerPid_ = 0;
};

// The process's factory: made and started by the first caller, which the others wait for; null
// when it could not be made (logged once).
Factory* getFactory(ws::SubAgentCore& core);
// The process's factory when one was made; null otherwise (never makes one).
Factory* existingFactory();
// Module shut-down: stops and deletes the process's factory.
void deleteFactory();

// Request start, once the request is monitored: when the configuration changed, the interval of
// the configured rate (or, with the debug flag DEBUG_OVERRIDE_RATE, of overrideRate when it is 1
// or more); in mode 0 the request's stack under the request's path. The factory is made when a
// rate first asks for sampling, so that a process that never samples runs no threads of it.
void startRequestSampling(PhpAgentGlobals& globals, ws::SubAgentCore& core, bool configurationChanged,
                          int32_t configuredRate, long overrideRate);
// Request end, whatever the request's state: the request's stack goes.
void endRequestSampling(PhpAgentGlobals& globals);

}  // namespace autosensor
}  // namespace technology::php
