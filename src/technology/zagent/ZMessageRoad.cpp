/*
 * Manages the way of a message from the reader threads to its handlers: the factory lists, the
 * worker threads and the table tying address spaces to workers. createHandlers has to run before
 * the factories are used, as it builds them together with the handler agent and the table. In
 * queued mode the threads share one factory list; otherwise each reader thread keeps its own in a
 * thread-local slot. An address space is assigned a worker, published, and at its end released,
 * its table entry being destroyed on that worker.
 */
#include "technology/zagent/ZMessageRoad.h"

#include <mutex>
#include <utility>

#include "technology/zagent/ZAgent.h"
#include "technology/zagent/ZAgentViews.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/handler/ChainletFilter.h"
#include "technology/zagent/handler/LaterMessageHandlers.h"
#include "technology/zagent/handler/MessageFactoryList.h"
#include "technology/zagent/handler/threading/HandlerWorkerThread.h"
#include "technology/zagent/handler/threading/events/CommandEvents.h"
#include "technology/zagent/model/AddressSpace.h"
#include "technology/zagent/processor/ZEventProcessor.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "util/Log.h"

namespace zagent {

// The agent a reader thread's own factory list was made for: a thread that reads for another
// agent makes its list again.
class ReaderFactoryRegistry {};

namespace {

// A thread's reader factory list and the registry of the agent it belongs to.
struct ReaderSlot {
    // Holding the registry keeps its address from being reused, so comparing pointers in
    // getReaderFactories cannot mistake a new registry for an old one.
    std::shared_ptr<ReaderFactoryRegistry> registry;
    std::unique_ptr<handler::ReaderFactories> factories;
    void release() {
        factories.reset();
        registry.reset();
    }
    // Runs when the thread ends, as the slot is thread-local.
    ~ReaderSlot() { release(); }
};

// The reader factory lists that the threads' slots hold, as the agent sees them.
thread_local ReaderSlot readerSlot;

// The entry of a deleted address space, given up on the worker thread that handled its messages:
// after everything the worker still had of that address space, and after the reap passes that
// other threads run on the worker.
class RetireEntryCommand : public handler::threading::events::AbstractCommandEvent {
public:
    RetireEntryCommand(std::unique_ptr<ZAddressSpaceEntry> entry, handler::threading::HandlerWorkerThread* worker)
        : entry_(std::move(entry)), worker_(worker) {}
    void execute() override {
        // The wait must come first: a reap pass still running could otherwise use the entry while
        // it is being freed.
        worker_->awaitReapPasses();
        entry_.reset();
    }

private:
    std::unique_ptr<ZAddressSpaceEntry> entry_;
    handler::threading::HandlerWorkerThread* worker_;
};

}  // namespace

// The filter is built from log_, so log_ must be declared before chainletFilter_ in the class. The
// cast to const selects the const overload of getConfiguration.
ZMessageRoad::ZMessageRoad(ZAgent& agent)
    : agent_(agent),
      log_(agent.getLog()),
      configuration_(static_cast<const ZAgent&>(agent).getConfiguration()),
      chainletFilter_(new handler::ChainletFilterHandler(log_)) {}

ZMessageRoad::~ZMessageRoad() = default;

void ZMessageRoad::createHandlers() {
    handlerAgent_.reset(new ZHandlerAgent(agent_));
    spaceTable_.reset(new ZAddressSpaceTable());
    const bool queued =
        configuration_ != nullptr &&
        handler::MessageFactoryList::chooseQueuedFamily(
            configuration_->isQueuedMessageFactory(), configuration_->isQueuedPooledMessageFactory(),
            configuration_->getWorkerThreadCount(), handler::threading::defaultWorkerThreadCount(), log_);
    // The factory lambda keeps this raw pointer, so the handler agent must exist before the list
    // and stay alive as long as the list can create handlers.
    handler::HandlerAgent* handlers = handlerAgent_.get();
    factories_.reset(new handler::MessageFactoryList(
        queued, [handlers](uint16_t version) { return handler::newMessageHandler(handlers, version); }));
    // A new registry makes the slots of all threads stale; each builds its own list again at its
    // next getReaderFactories.
    readerFactories_ = std::make_shared<ReaderFactoryRegistry>();
}

bool ZMessageRoad::createWorkers() {
    if (!workerThreadsWanted()) return false;
    const int64_t count = configuration_ != nullptr ? configuration_->getWorkerThreadCount() : 0;
    // Counts from 1 to 65534 are passed on, others become 0. Without the test 70000 would be cut
    // to 4464 by the 16-bit cast.
    workers_.createWorkers(static_cast<uint16_t>(count > 0 && count < 0xFFFF ? count : 0));
    return true;
}

void ZMessageRoad::drainWorkers() {
    if (workerThreadsWanted()) {
        util::Log::logAt(log_, util::Log::INFO, "Flushing all the handler worker threads.");
        workers_.drain();
        util::Log::logAt(log_, util::Log::INFO, "Handler worker thread are flushed.");
    } else {
        util::Log::logAt(log_, util::Log::INFO, "No handler worker threads are present. Flush not required.");
    }
}

bool ZMessageRoad::workerThreadsWanted() const {
    if (configuration_ == nullptr) return false;
    const int64_t count = configuration_->getWorkerThreadCount();
    // A count of 2 or more is enough in any mode. With 0 or 1, workers are wanted only for the
    // queued factory, and only if the default count is above 0.
    return (configuration_->isQueuedMessageFactory() &&
            (handler::threading::defaultWorkerThreadCount() > 0 || count > 1)) ||
           count > 1;
}

void ZMessageRoad::registerBuiltInTransformations(model::AddressSpaceHost* host) {
    handler::MessageFactory* factory = factories_->getDefaultFactory();
    if (factory == nullptr || factory->getVersionHandler() == nullptr) return;
    // Registration needs an address space to work on, so a CICS one is made for this call alone,
    // cleaned up and then freed on return.
    std::unique_ptr<model::AddressSpace> space(
        model::AddressSpace::createAddressSpace(model::AddressSpace::CICS, host, 0));
    if (space == nullptr) return;
    factory->getVersionHandler()->registerBuiltInTransformations(space.get());
    space->cleanUp();
}

handler::HandlerAgent& ZMessageRoad::getHandlerAgent() { return *handlerAgent_; }

handler::MessageFactoryList& ZMessageRoad::getReaderFactories() {
    if (factories_->isQueued()) return *factories_;
    // True on a thread's first call and after createHandlers has run again or the thread last read
    // for another agent.
    if (readerSlot.registry != readerFactories_ || readerSlot.factories == nullptr) {
        readerSlot.release();
        readerSlot.factories.reset(new handler::ReaderFactories(*factories_));
        readerSlot.registry = readerFactories_;
    }
    return readerSlot.factories->get();
}

void* ZMessageRoad::assignHandlerThread(model::AddressSpace* space) {
    // Null tells the caller that no worker handles this address space.
    if (workers_.getWorkerCount() == 0 || spaceTable_ == nullptr) return nullptr;
    ZAddressSpaceEntry* entry = spaceTable_->entryOf(space);
    return entry == nullptr ? nullptr : workers_.assign(entry);
}

void ZMessageRoad::publishAddressSpace(model::AddressSpace* space) {
    if (spaceTable_ == nullptr || space == nullptr || space->getHandlerThread() == nullptr) return;
    if (ZAddressSpaceEntry* entry = spaceTable_->find(space)) entry->publish();
}

void ZMessageRoad::releaseHandlerThread(model::AddressSpace* space, void* thread) {
    if (spaceTable_ == nullptr) return;
    // Taking the entry out of the table first means later lookups no longer find it. It is then
    // released from the workers and sent to its own worker to be destroyed behind the messages
    // still queued there. Without a worker it is freed on return.
    std::unique_ptr<ZAddressSpaceEntry> retired = spaceTable_->take(space);
    if (retired != nullptr) workers_.release(retired.get());
    auto* worker = static_cast<handler::threading::HandlerWorkerThread*>(thread);
    if (retired == nullptr || worker == nullptr) return;
    auto* command = new RetireEntryCommand(std::move(retired), worker);
    // A refused command still belongs to this method; deleting it frees the entry too, on the
    // calling thread.
    if (!worker->post(command)) delete command;
}

void ZMessageRoad::awaitReapPasses(void* thread) {
    workers_.awaitReapPasses(static_cast<handler::threading::HandlerWorkerThread*>(thread));
}

void ZMessageRoad::queueLogCommand(const std::string& text, int32_t level) {
    if (!util::Log::isLoggable(log_, level)) return;
    auto* command = new handler::threading::events::LogCommandEvent(log_, text, level);
    // If the workers do not take the command, the line is written directly by the calling thread,
    // so it is not lost.
    if (!workers_.postGeneral(command)) {
        delete command;
        util::Log::logAt(log_, level, "%s", text.c_str());
    }
}

void ZMessageRoad::flushHandlerQueues() {
    if (agent_.isPlaybackMode()) {
        util::Log::logAt(log_, util::Log::INFO, "playback: flushing the handler thread queues...");
        // Three rounds of draining and a one-second pause, so work that arrives during one pause
        // is caught by the next round's drain.
        for (int i = 0; i < 3; ++i) {
            workers_.drain();
            agent_.pause(1000000);
        }
        util::Log::logAt(log_, util::Log::INFO, "playback: ...handler thread queues are flushed");
    } else {
        workers_.drain();
    }
}

}  // namespace zagent
