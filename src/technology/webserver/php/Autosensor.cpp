/*
 * Samples the PHP call stacks of running requests and sends them on as stack trace events. Request
 * threads push and pop frames on their own SampledStack; the sampler thread copies the registered
 * stacks into a queue, and the worker thread encodes the copies into reports. Frames carry only a
 * key, whose names lie in a cache emptied when the recovery revision changes, so the revision is
 * compared at several points on the way. The registry lock guards the stack list and the queue,
 * the cache lock the names. The factory's threads must be joined or detached before its parts are
 * freed.
 */
#include "technology/webserver/php/Autosensor.h"

#include <apr_time.h>

#include <algorithm>
#include <new>

#include "agent/communication/ByteBuffer.h"
#include "platform/Thread.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/foundation/FrameKey.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/php/PhpAgentGlobals.h"
#include "technology/webserver/php/PhpEventSender.h"
#include "technology/webserver/php/PhpEventWriter.h"
#include "technology/webserver/report/ReportPool.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology::php::autosensor {

using agent::communication::Buffer;
using agent::communication::ByteBuffer;
using ws::WebserverDebugFlags;

namespace {

// One word for each value of a key's upper 16 bits, 65536 words of 32 bits or 256 KiB in all.
constexpr size_t BITMAP_WORDS = 65536;

bool debugOn() { return WebserverDebugFlags::isSet(DEBUG_AUTOSENSOR); }

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Sleeps microseconds in slices, so that a stop is seen within one slice.
void pause(int64_t microseconds, const std::atomic<int32_t>& stop) {
    while (microseconds > 0 && stop.load(std::memory_order_acquire) == 0) {
        const int64_t slice = std::min<int64_t>(microseconds, IDLE_POLL);
        apr_sleep(static_cast<apr_interval_time_t>(slice));
        microseconds -= slice;
    }
}

// Gives -1 when there is no configuration or no selected time provider; the snapshot is then
// queued with that value as its time.
int64_t timeOf(const ws::config::WebserverConfiguration* configuration) {
    if (configuration == nullptr || !configuration->getTimeProvider().isSelected()) return -1;
    return configuration->currentTime();
}

}  // namespace

// AutoSensor

void* AutoSensor::run(apr_thread_t*, void*) {
    while (stop_.load(std::memory_order_acquire) == 0) {
        if (factory_.getInterval() > 0) factory_.takeSnapshots();
        // Read again because setInterval may have run on another thread meanwhile. An interval of
        // 0 waits IDLE_POLL instead, so the loop neither samples nor spins.
        const int64_t interval = factory_.getInterval();
        pause(interval > 0 ? interval : IDLE_POLL, stop_);
    }
    return nullptr;
}

// SnapShotWorker

SnapShotWorker::SnapShotWorker(Factory& factory, ws::SubAgentCore& core)
    : factory_(factory), core_(core), revision_(factory.getRevision()), log_(core.getLog()) {}

void* SnapShotWorker::run(apr_thread_t*, void*) {
    std::unique_ptr<ByteBuffer> buffer;
    try {
        // One buffer serves every snapshot of this thread; encode clears it before each use.
        buffer = std::make_unique<ByteBuffer>(ENCODE_BUFFER_SIZE);
    } catch (const std::bad_alloc&) {
        util::Log::logAt(log_, util::Log::SEVERE, "SnapShotWorker: no memory for its buffer; the autosensor stops");
        return nullptr;
    }
    revision_ = factory_.getRevision();
    while (stop_.load(std::memory_order_acquire) == 0) {
        // Empties the queue before sleeping; takeOldest ends the loop with null.
        while (std::unique_ptr<Snapshot> snapshot = factory_.takeOldest()) {
            process(*snapshot, *buffer);
            // Checked after each snapshot so that a long queue does not hold up the join in
            // Factory::stop. What is left in the queue is deleted by release.
            if (stop_.load(std::memory_order_acquire) != 0) break;
        }
        pause(WORKER_POLL, stop_);
    }
    return nullptr;
}

// Sends one snapshot or drops it whole. A snapshot of another revision is dropped at once, since
// its keys may no longer have names in the cache.
void SnapShotWorker::process(const Snapshot& snapshot, ByteBuffer& buffer) {
    const int32_t current = factory_.getRevision();
    if (current != snapshot.revision) {
        if (debugOn()) {
            util::Log::logAt(log_, util::Log::DEBUG,
                             "discarding snapshot(1): recovery revision does not match: %d != %d", current,
                             snapshot.revision);
        }
        return;
    }
    std::vector<int32_t> pending;
    try {
        if (!encode(snapshot, buffer, pending)) return;
        // Turns the buffer from writing to reading: the limit marks the end of the event and
        // position 0 its start, so remaining() in sendEvent is the event's size.
        buffer.setLimit(buffer.position());
        buffer.setPosition(0);
        if (!sendEvent(buffer, revision_)) return;
    } catch (const Buffer::BufferOverflowException&) {
        util::Log::logAt(log_, util::Log::WARNING, "BufferOverflowException: discarding stack trace");
        return;
    }
    // Names count as sent only once their event went out: a dropped event leaves them to the
    // next snapshot, so the master never meets a key it was not told about.
    sentKeys_.insert(pending.begin(), pending.end());
}

// Writes path id, time and depth, then one record per frame. A frame whose key was sent before is
// a flag byte of 0 or 1 and the key; a first mention is the flag byte with 0x80 added, followed by
// the names and no key. A traced frame thus starts with 0x01 or 0x81. False means that the
// buffer's content must not be sent.
bool SnapShotWorker::encode(const Snapshot& snapshot, ByteBuffer& buffer, std::vector<int32_t>& pending) {
    const int32_t current = factory_.getRevision();
    if (current != revision_) {
        if (debugOn()) {
            util::Log::logAt(log_, util::Log::DEBUG, "SnapShotWorker: clearing method cache; revision changed %d != %d",
                             current, revision_);
        }
        // Names sent under the old revision do not count for the new one, so each key is spelled
        // out again at its next use.
        sentKeys_.clear();
        revision_ = current;
    }
    buffer.clear();
    const int64_t depth = std::min<int64_t>(snapshot.depth, SampledStack::MAX_FRAMES);
    buffer.putInt(snapshot.pathId);
    buffer.putLong(snapshot.time);
    buffer.putShort(static_cast<int16_t>(depth));
    MethodNames names;
    for (int64_t i = 0; i < depth; ++i) {
        const int32_t key = static_cast<int32_t>(snapshot.keys[i]);
        const uint8_t traced = snapshot.traced[i] != 0 ? 1 : 0;
        // Pending is searched too, so that recursion names a function once: for the keys A, B, A
        // the third frame is written as a key only.
        if (sentKeys_.count(key) != 0 || std::find(pending.begin(), pending.end(), key) != pending.end()) {
            buffer.put(traced);
            buffer.putInt(key);
            continue;
        }
        // One frame without names spoils the whole stack. This can happen when the cache was
        // cleared after the frame was pushed.
        if (!factory_.lookupNames(snapshot.keys[i], names)) {
            if (debugOn()) {
                util::Log::logAt(log_, util::Log::DEBUG,
                                 "discarding snapshot(2): the class/method could not be found; the hash is invalid?");
            }
            return false;
        }
        pending.push_back(key);
        buffer.put(static_cast<uint8_t>(traced | 0x80));
        PhpEventWriter::putText(buffer, names.file.c_str());
        PhpEventWriter::putQualifiedName(buffer, names.className.c_str(), names.function.c_str());
    }
    // Another request may have switched the revision while the names were being looked up, one
    // lock hold at a time. The event is then given up, as its names could come from two revisions.
    const int32_t after = factory_.getRevision();
    if (after != revision_) {
        if (debugOn()) {
            util::Log::logAt(log_, util::Log::DEBUG,
                             "discarding snapshot(3): recovery revision does not match: %d != %d", after,
                             snapshot.revision);
        }
        return false;
    }
    return true;
}

// Frames the encoded stack with type, sub-agent id and revision and copies it into a borrowed
// report. False leaves the names unsent in the caller's books.
bool SnapShotWorker::sendEvent(ByteBuffer& encoded, int32_t revision) {
    ws::ReportPool* pool = core_.getReportPool();
    if (pool == nullptr) return false;
    ws::BorrowedReport report(*pool);
    ByteBuffer* block = report->beginEventBlock();
    const uint32_t n = encoded.remaining();
    // The 16 bytes are the header written below: 4 for the type, 8 for the id and 4 for the
    // revision. The test comes before the first put, so that no partial event gets into the block.
    if (static_cast<uint64_t>(n) + 16 > block->remaining()) {
        util::Log::logAt(log_, util::Log::WARNING, "BufferOverflowException: discarding stack trace");
        return false;
    }
    block->putInt(PhpEventWriter::STACK_TRACE);
    block->putLong(static_cast<int64_t>(pool->getSubAgentId()));
    block->putInt(revision);
    block->put(encoded.array() + encoded.position(), n);
    report->endEventBlock();
    return true;
}

// Factory

Factory::Factory(ws::SubAgentCore& core, apr_pool_t* parent) : core_(core), parent_(parent) { build(); }

// The threads use the locks, the queue and the cache, so they are joined before release frees
// these.
Factory::~Factory() {
    stop();
    release();
}

// Makes all parts but starts no thread; the constructor uses it, and so does checkFork after a
// release.
void Factory::build() {
    pool_ = std::make_unique<util::AprPool>(parent_, "php autosensor");
    log_ = core_.getLog();
    registryLock_ = std::make_unique<util::NonReentrantAtomicLock>(*pool_, "php autosensor factory");
    cacheLock_ = std::make_unique<util::NonReentrantAtomicLock>(*pool_, "php autosensor factory (mid)");
    methodBits_ = std::make_unique<std::atomic<uint32_t>[]>(BITMAP_WORDS);
    for (size_t i = 0; i < BITMAP_WORDS; ++i) methodBits_[i].store(0, std::memory_order_relaxed);
    sampler_ = std::make_unique<AutoSensor>(*this);
    samplerThread_ = std::make_unique<util::AprThread>(sampler_.get(), nullptr, *pool_);
    // The worker's constructor calls getRevision, which takes cacheLock_, so the locks have to
    // exist by now.
    worker_ = std::make_unique<SnapShotWorker>(*this, core_);
    workerThread_ = std::make_unique<util::AprThread>(worker_.get(), nullptr, *pool_);
    ownerPid_ = platform::currentProcessId();
}

// Frees everything build made and deletes the stacks still registered. It does not stop the
// threads: the caller has joined or detached them. The thread objects go before the runnables they
// point to, and the pool goes last because locks and threads were created from it.
void Factory::release() {
    for (Snapshot* snapshot : snapshots_) delete snapshot;
    snapshots_.clear();
    for (SampledStack* stack : stacks_) delete stack;
    stacks_.clear();
    methodCache_.clear();
    workerThread_.reset();
    samplerThread_.reset();
    worker_.reset();
    sampler_.reset();
    cacheLock_.reset();
    registryLock_.reset();
    methodBits_.reset();
    pool_.reset();
}

void Factory::start() {
    samplerThread_->start(THREAD_STACK_SIZE);
    workerThread_->start(THREAD_STACK_SIZE);
}

// Stops the sampler first, so that nothing new is queued while the worker winds down.
// deleteFactory calls this and the destructor calls it again, hence the tests for a running
// thread.
void Factory::stop() {
    if (samplerThread_ != nullptr && samplerThread_->isRunning()) {
        sampler_->requestStop();
        samplerThread_->join();
    }
    if (workerThread_ != nullptr && workerThread_->isRunning()) {
        worker_->requestStop();
        workerThread_->join();
    }
}

// Takes effect when the sampler next reads the interval, at the latest after its current pause.
// With 0, createSampledStack also stops handing out stacks.
void Factory::setInterval(int64_t microseconds) {
    if (debugOn() && util::Log::isLoggable(log_, util::Log::DEBUG)) {
        util::Log::logAt(log_, util::Log::DEBUG, "setting new autosensor rate to %lld",
                         static_cast<long long>(microseconds));
    }
    interval_.store(microseconds, std::memory_order_release);
}

// Rebuilds the factory in a forked child, recognised by a process id other than the one build
// stored. The interval is left as it is, so the child goes on sampling at the parent's rate.
void Factory::checkFork() {
    if (platform::currentProcessId() == ownerPid_) return;
    // The parent's threads do not exist here; their objects are forgotten without a join.
    if (samplerThread_ != nullptr) samplerThread_->detach();
    if (workerThread_ != nullptr) workerThread_->detach();
    // The stacks stay with their request threads: the one that forked goes on in this process
    // and deletes its stack at its end; the others' threads do not exist here. None of them is
    // sampled again. No lock is taken: a thread of the parent may have held it.
    stacks_.clear();
    const int32_t revision = revision_;
    // release deletes whatever stacks_ still lists, which is why the list was emptied first.
    release();
    build();
    revision_ = revision;
    // Comes last because the worker's run begins by reading the revision.
    start();
}

// Makes a request's stack with its root frame and registers it for sampling. Null means that the
// request is not sampled, because the interval is 0 or memory ran out; push, pop and
// deleteSampledStack accept that null.
SampledStack* Factory::createSampledStack(int32_t pathId,
                                          const std::shared_ptr<ws::config::WebserverConfiguration>& configuration,
                                          const char* rootFunction, const char* rootClass, const char* rootFile) {
    if (getInterval() == 0) {
        if (debugOn()) {
            util::Log::logAt(log_, util::Log::DEBUG, "autosensor sampling rate == 0 => will not create new stacktrace");
        }
        return nullptr;
    }
    const int32_t wanted = configuration != nullptr ? configuration->phpConfig.recoveryRevision.get() : 0;
    int32_t revision;
    {
        util::AutoLock<util::NonReentrantAtomicLock> guard(*cacheLock_);
        // Clearing for size alone keeps the revision, so the worker goes on using the keys it has
        // already sent.
        if (wanted != revision_ || methodCache_.size() > MAX_CACHED_METHODS) {
            revision_ = wanted;
            methodCache_.clear();
            // The bitmap has to be emptied together with the cache. A bit left set would make push
            // take the key for cached and not register its names again.
            for (size_t i = 0; i < BITMAP_WORDS; ++i) methodBits_[i].store(0, std::memory_order_relaxed);
            if (debugOn()) {
                util::Log::logAt(log_, util::Log::DEBUG, "clearing autosensor cache; new recovery revision = %d",
                                 revision_);
            }
        }
        revision = revision_;
    }
    SampledStack* stack = new (std::nothrow) SampledStack();
    if (stack == nullptr) return nullptr;
    stack->log = log_;
    stack->pathId = pathId;
    stack->configuration = configuration;
    // Travels with each snapshot, so that process can tell stacks begun under an older revision.
    stack->revision = revision;
    // All three names are needed; if one is null, the fixed root names are used. The push below
    // takes cacheLock_ through registerKey, and that lock is not reentrant, so it must have been
    // released above.
    const bool named = rootFunction != nullptr && rootClass != nullptr && rootFile != nullptr;
    uint32_t key = 0;
    bool known = false;
    if (named) {
        push(stack, rootFunction, rootFile, rootClass, true, &key, &known);
    } else {
        push(stack, ROOT_FUNCTION, ROOT_FILE, nullptr, true, &key, &known);
    }
    // Registered only now, so that the sampler finds the stack with its root frame already in
    // place.
    util::AutoLock<util::NonReentrantAtomicLock> guard(*registryLock_);
    stacks_.push_back(stack);
    return stack;
}

// The sampler reads stacks under the same lock, so once the stack is off the list no copy of it
// can be under way. A stack that is not listed, as after checkFork, is deleted all the same.
void Factory::deleteSampledStack(SampledStack* stack) {
    if (stack == nullptr) return;
    {
        util::AutoLock<util::NonReentrantAtomicLock> guard(*registryLock_);
        const auto found = std::find(stacks_.begin(), stacks_.end(), stack);
        if (found != stacks_.end()) stacks_.erase(found);
    }
    delete stack;
}

void Factory::registerKey(uint32_t key, const char* file, const char* className, const char* function) {
    util::AutoLock<util::NonReentrantAtomicLock> guard(*cacheLock_);
    // The bitmap proves only absence: a hit is confirmed in the cache before the key counts as
    // known; a key already cached keeps its first names.
    if (mayBeCached(key) && methodCache_.count(key) != 0) return;
    methodCache_.emplace(key, MethodNames{orEmpty(file), orEmpty(className), orEmpty(function)});
    // Set after the names are stored, because push tests the bit without the lock. The key
    // 0x00031A2B sets its bits in word 3.
    methodBits_[key >> 16].fetch_or(bitsOf(key), std::memory_order_relaxed);
}

// Adds a frame to the calling thread's own stack. keyCell and keyKnown belong to the call site and
// outlive the call there, so the key is computed from the names once and later pushes usually take
// no lock.
void Factory::push(SampledStack* stack, const char* function, const char* file, const char* className, bool traced,
                   uint32_t* keyCell, bool* keyKnown) {
    if (stack == nullptr) return;
    if (debugOn() && util::Log::isLoggable(stack->log, util::Log::FINER)) {
        util::Log::logAt(stack->log, util::Log::FINER, "pushing(%d): %s %s::%s",
                         stack->depth.load(std::memory_order_relaxed), orEmpty(file), orEmpty(className),
                         orEmpty(function));
    }
    if (!*keyKnown) {
        *keyKnown = true;
        *keyCell = ws::frameKey(file, className, function);
        registerKey(*keyCell, file, className, function);
    } else if (!mayBeCached(*keyCell)) {
        // The cache was cleared (new revision, its bound, a fork) since the call site registered.
        registerKey(*keyCell, file, className, function);
    }
    const int32_t depth = stack->depth.load(std::memory_order_relaxed);
    // Frames beyond MAX_FRAMES are counted but not stored, which keeps push and pop balanced. At a
    // depth of MAX_FRAMES + 2, two pops lead back to MAX_FRAMES with the stored slots untouched.
    if (depth >= 0 && depth < SampledStack::MAX_FRAMES) {
        stack->keys[depth].store(*keyCell, std::memory_order_relaxed);
        stack->traced[depth].store(traced ? 1 : 0, std::memory_order_relaxed);
    }
    // The release pairs with the acquire in takeSnapshots: a sampler that sees the new depth also
    // sees the slot written before it.
    stack->depth.fetch_add(1, std::memory_order_release);
}

void Factory::pop(SampledStack* stack) {
    if (stack == nullptr) return;
    if (debugOn() && util::Log::isLoggable(stack->log, util::Log::FINER)) {
        util::Log::logAt(stack->log, util::Log::FINER, "pop(%d)", stack->depth.load(std::memory_order_relaxed) - 1);
    }
    stack->depth.fetch_sub(1, std::memory_order_release);
}

// Copies every registered stack that has frames into the queue. The lock keeps stacks from being
// deleted meanwhile, but their owners go on pushing and popping, which is why the slots are
// atomic.
void Factory::takeSnapshots() {
    util::AutoLock<util::NonReentrantAtomicLock> guard(*registryLock_);
    for (SampledStack* stack : stacks_) {
        const int32_t depth = stack->depth.load(std::memory_order_acquire);
        if (depth <= 0) continue;
        Snapshot* snapshot = new (std::nothrow) Snapshot();
        // Lack of memory costs only this stack's sample; the others are still tried.
        if (snapshot == nullptr) continue;
        // The depth may exceed the number of stored frames, so it is capped before it bounds the
        // copy.
        snapshot->depth = std::min<int32_t>(depth, SampledStack::MAX_FRAMES);
        snapshot->pathId = stack->pathId;
        for (int64_t i = 0; i < snapshot->depth; ++i) {
            snapshot->keys[i] = stack->keys[i].load(std::memory_order_relaxed);
            snapshot->traced[i] = stack->traced[i].load(std::memory_order_relaxed);
        }
        snapshot->revision = stack->revision;
        snapshot->time = timeOf(stack->configuration.get());
        try {
            snapshots_.push_back(snapshot);
        } catch (const std::bad_alloc&) {
            delete snapshot;
        }
    }
}

// Hands over the snapshots in the order they were queued; the caller owns the result.
std::unique_ptr<Snapshot> Factory::takeOldest() {
    util::AutoLock<util::NonReentrantAtomicLock> guard(*registryLock_);
    if (snapshots_.empty()) return nullptr;
    std::unique_ptr<Snapshot> oldest(snapshots_.front());
    snapshots_.pop_front();
    return oldest;
}

size_t Factory::getQueuedCount() {
    util::AutoLock<util::NonReentrantAtomicLock> guard(*registryLock_);
    return snapshots_.size();
}

// Takes cacheLock_, so it must not be called while that lock is held.
int32_t Factory::getRevision() {
    util::AutoLock<util::NonReentrantAtomicLock> guard(*cacheLock_);
    return revision_;
}

bool Factory::lookupNames(uint32_t key, MethodNames& names) {
    util::AutoLock<util::NonReentrantAtomicLock> guard(*cacheLock_);
    const auto found = methodCache_.find(key);
    if (found == methodCache_.end()) return false;
    // Copied out under the lock, because a request may clear the cache as soon as it is released.
    names = found->second;
    return true;
}

size_t Factory::getCachedCount() {
    util::AutoLock<util::NonReentrantAtomicLock> guard(*cacheLock_);
    return methodCache_.size();
}

// The process's factory

namespace {

std::atomic<Factory*> processFactory{nullptr};
// 0 while nobody has begun, 1 from the moment a caller is elected, CREATION_FAILED when the
// constructor threw.
std::atomic<int32_t> creating{0};
constexpr int32_t CREATION_FAILED = 2;

}  // namespace

// Returns the one factory of the process, made by the first caller while others wait. After a
// failed creation it returns null without another try, until deleteFactory sets creating back to
// 0.
Factory* getFactory(ws::SubAgentCore& core) {
    Factory* factory = processFactory.load(std::memory_order_acquire);
    if (factory != nullptr) return factory;
    int32_t expected = 0;
    if (creating.compare_exchange_strong(expected, 1)) {
        try {
            factory = new Factory(core, nullptr);
            // Published before the threads start, so a failing start still leaves a factory that
            // is returned and can be deleted.
            processFactory.store(factory, std::memory_order_release);
            factory->start();
        } catch (const std::exception& e) {
            util::Log::logAt(core.getLog(), util::Log::SEVERE, "The autosensor could not start: %s", e.what());
            if (factory == nullptr) creating.store(CREATION_FAILED);
        }
        return factory;
    }
    // The waiters give up when the elected caller could not make the factory.
    while ((factory = processFactory.load(std::memory_order_acquire)) == nullptr &&
           creating.load(std::memory_order_acquire) != CREATION_FAILED) {
        apr_sleep(1000);
    }
    return factory;
}

Factory* existingFactory() { return processFactory.load(std::memory_order_acquire); }

void deleteFactory() {
    // Taken out of the pointer first, so that later callers of existingFactory no longer get it.
    Factory* factory = processFactory.exchange(nullptr);
    if (factory != nullptr) {
        factory->stop();
        delete factory;
    }
    creating.store(0);
}

// Applies a changed rate and then gives the request a stack if it can be sampled.
void startRequestSampling(PhpAgentGlobals& globals, ws::SubAgentCore& core, bool configurationChanged,
                          int32_t configuredRate, long overrideRate) {
    // A stack a request left behind (its end never ran) is not sampled on.
    endRequestSampling(globals);
    if (configurationChanged) {
        int32_t rate = configuredRate;
        if (WebserverDebugFlags::isSet(DEBUG_OVERRIDE_RATE) && overrideRate >= 1) {
            // Bounded before the cast, as long may be wider than 32 bits.
            rate = static_cast<int32_t>(std::min<long>(overrideRate, INT32_MAX));
            util::Log::logAt(core.getLog(), util::Log::DEBUG,
                             "overriding autosensor rate; new rate = %d stack traces per second", rate);
        }
        // A rate above 0 creates the factory if needed; any other rate only reaches one that
        // already exists, so switching off does not start threads.
        Factory* factory = rate > 0 ? getFactory(core) : existingFactory();
        if (factory != nullptr) factory->setInterval(Factory::intervalOfRate(rate));
    }
    PhpEventSender* sender = globals.request.sender.get();
    Factory* factory = existingFactory();
    if (globals.mode != PhpAgentGlobals::MODE_NORMAL || factory == nullptr || sender == nullptr ||
        sender->getConfiguration() == nullptr) {
        return;
    }
    globals.autosensor = factory->createSampledStack(sender->getPathId(), sender->getConfiguration(), nullptr,
                                                     nullptr, nullptr);
}

void endRequestSampling(PhpAgentGlobals& globals) {
    if (globals.autosensor == nullptr) return;
    // Without the factory (deleted at module shut-down) the stack went with it.
    if (Factory* factory = existingFactory()) factory->deleteSampledStack(globals.autosensor);
    // Makes a second call do nothing, such as the one at the start of the next request.
    globals.autosensor = nullptr;
}

}  // namespace technology::php::autosensor
