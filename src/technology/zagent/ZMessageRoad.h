// The road the mainframe side's messages take through the remote agent: the message factory list
// (with each reader's own in the reused family), the agent as its handlers see it, the entries of
// the address spaces, the Chainlet filter, and the handler worker threads the address spaces are
// assigned to.
//
// Threads: the factories and entries from the reader and worker threads (the entries under their
// own mutex; each reader's list in its thread's slot); the worker threads are made at start and
// shut down by the agent's destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "technology/zagent/handler/threading/HandlerWorkerThreadManager.h"

namespace util {
class Log;
}
namespace zagent::base {
class ZConfiguration;
}
namespace zagent::handler {
class ChainletFilterHandler;
class HandlerAgent;
class MessageFactoryList;
}  // namespace zagent::handler
namespace zagent::model {
class AddressSpace;
class AddressSpaceHost;
}  // namespace zagent::model

namespace zagent {

class ReaderFactoryRegistry;
class ZAgent;
class ZAddressSpaceTable;
class ZHandlerAgent;

class ZMessageRoad {
public:
    explicit ZMessageRoad(ZAgent& agent);
    ~ZMessageRoad();

    // Start: the handler worker threads when the configuration wants them (true then), then the
    // handlers, the address spaces' entries and the factories.
    bool createWorkers();
    void createHandlers();
    // Stop, in the agent's order: the workers drained; the workers shut down.
    void drainWorkers();
    void shutdownWorkers() { workers_.shutdown(); }
    // In playback, three rounds of drain and a second's pause; else one drain.
    void flushHandlerQueues();

    // The factory list (the default factory the version-72 one), the agent as its handlers see
    // it, the entries of the address spaces.
    handler::MessageFactoryList& getMessageFactories() { return *factories_; }
    handler::HandlerAgent& getHandlerAgent();
    ZAddressSpaceTable& getSpaceTable() { return *spaceTable_; }
    // The chainlet filter that every reader and worker asks before a transaction message of a
    // linked path reaches its handler.
    handler::ChainletFilterHandler& getChainletFilter() { return *chainletFilter_; }
    // The factories of the reader running on this thread. In the reused family each reader (one
    // connection) has a list of its own, made when it first asks and given up when its thread
    // ends, as a reused message object is valid only until its factory's next read; the queued
    // family's list is the agent's.
    handler::MessageFactoryList& getReaderFactories();
    // The default factory's handler registers its built-in transformations with a temporary CICS
    // address space of host.
    void registerBuiltInTransformations(model::AddressSpaceHost* host);

    // The handler worker threads: an address space's assignment, its publication once built, its
    // release (its entry given up on its worker, after the reap passes other threads run there),
    // the wait for those passes, a context's end.
    handler::threading::HandlerWorkerThreadManager& getWorkerManager() { return workers_; }
    void* assignHandlerThread(model::AddressSpace* space);
    void publishAddressSpace(model::AddressSpace* space);
    void releaseHandlerThread(model::AddressSpace* space, void* thread);
    void awaitReapPasses(void* thread);
    // The log line written on the general worker thread.
    void queueLogCommand(const std::string& text, int32_t level);

private:
    bool workerThreadsWanted() const;

    ZAgent& agent_;
    util::Log* log_;
    base::ZConfiguration* configuration_;
    handler::threading::HandlerWorkerThreadManager workers_;
    std::unique_ptr<ZHandlerAgent> handlerAgent_;
    std::unique_ptr<ZAddressSpaceTable> spaceTable_;
    std::unique_ptr<handler::MessageFactoryList> factories_;
    std::unique_ptr<handler::ChainletFilterHandler> chainletFilter_;
    std::shared_ptr<ReaderFactoryRegistry> readerFactories_;
};

}  // namespace zagent
