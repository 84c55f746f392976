// The event processors: the base of every processor, the agent-side base, and the two
// processors of inbound mainframe messages. AgentInstrumentationEventProcessor handles each
// message at once on the reader's thread under its "zAgentMutex";
// AgentInstrumentationThreadedEventProcessor queues the messages on their address space, whose
// worker thread hands them back to handleMessage. Handling a message validates it, finds its
// address space, handler and context, checks its sequence number, dispatches it by event id and
// counts it; every rejection drops that message only and is counted (getRefusedCount).
//
// Threads: see the classes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "technology/zagent/base/MessageTarget.h"
#include "technology/zagent/processor/ProcessorPorts.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "util/AprPool.h"
#include "util/Mutex.h"

namespace zagent::base {
class CommandMessage;
}
namespace zagent::base {
class ZEventType;
}

namespace zagent::processor {

class AgentInstrumentationEventProcessor;

class ZEventProcessor {
public:
    explicit ZEventProcessor(ReaderPort* owner = nullptr);
    virtual ~ZEventProcessor() = default;

    ZEventProcessor(const ZEventProcessor&) = delete;
    ZEventProcessor& operator=(const ZEventProcessor&) = delete;

    virtual void processRawBlock(const uint8_t* /*bytes*/, uint32_t /*length*/) {}
    // Takes the event.
    virtual void processEvent(base::ZEventType* event) = 0;
    virtual void handleEvent(base::ZEventType* event) = 0;
    virtual void deleteEvent(base::ZEventType* event);
    // Writes the block to the dump file (opening it when file is null) and answers the file the
    // caller keeps; one that does not dump answers the file it was given.
    virtual FILE* dumpBlock(FILE* file, const uint8_t* /*bytes*/, uint32_t /*length*/, model::OsrAddressSpace*) {
        return file;
    }
    virtual bool openConnection() { return true; }
    virtual void stop() {}
    virtual bool accepts(const base::ZEventType* /*event*/) { return true; }
    virtual void cleanUp(int64_t /*now*/) {}
    // The count of the messages it took that are not handled yet (each taken message leaves it
    // once, handled or dropped).
    virtual void addPending() {}
    virtual void removePending() {}
    void touch();
    void setLastActivity(int64_t time) { lastActivity_.store(time, std::memory_order_relaxed); }
    int64_t getLastActivity() const { return lastActivity_.load(std::memory_order_relaxed); }
    ReaderPort* getOwner() const { return owner_; }

private:
    std::atomic<int64_t> lastActivity_;
    ReaderPort* owner_;
};

class AgentEventProcessor : public ZEventProcessor, public base::MessageTarget {
public:
    static constexpr int64_t DEFAULT_REAP_INTERVAL = 60LL * 1000 * 1000;

    AgentEventProcessor(AgentPort* service, uint32_t capacity, ReaderPort* owner);

    // The message handling; takes nothing (the caller keeps the message).
    void handleMessage(base::CommandMessage* message) override = 0;
    // Waits, within a bound, until the messages already taken are handled (a connection that
    // ended cleanly); false when some are still pending.
    virtual bool drain() { return true; }
    void stop() override {}
    bool accepts(const base::ZEventType*) override { return true; }
    // Whether it keeps the messages handed to it (queued for a worker), and the processor that
    // resolves a package's handler rows: false and null for the relay's processors.
    virtual bool takesMessages() const { return false; }
    virtual AgentInstrumentationEventProcessor* asInstrumentationProcessor() { return nullptr; }
    // Within a frame's hand-over the batch is held for it; else it goes to the worker as one command.
    bool postMessages(void* thread, std::vector<base::CommandMessage*>& batch) override;
    void removePending() override {}

    // Counts a command that names this processor; the command keeps the answer and leaves it
    // once it ran or was deleted unrun. The processor may be freed only when none is in flight.
    std::shared_ptr<base::CommandsInFlight> enterCommand() override;
    // True once no command naming this processor is in flight; false when micros passed first.
    bool awaitCommands(int64_t micros) { return commands_->awaitNone(micros); }
    int32_t getCommandsInFlight() const { return commands_->count(); }

    AgentPort* getService() const { return service_; }
    uint32_t getCapacity() const { return capacity_; }
    void setReapInterval(int64_t micros) { reapInterval_ = micros; }
    int64_t getReapInterval() const { return reapInterval_; }

protected:
    // now > last reap + interval; then the last reap becomes now.
    bool isReapDue(int64_t now);

    util::AprPool pool_;
    AgentPort* service_;
    util::Mutex mutex_;

private:
    uint32_t capacity_;
    int64_t reapInterval_ = DEFAULT_REAP_INTERVAL;
    int64_t lastReap_;
    std::shared_ptr<base::CommandsInFlight> commands_ = std::make_shared<base::CommandsInFlight>();
};

// Threads: processEvent, handleEvent, dumpBlock and cleanUp hold "zAgentMutex".
class AgentInstrumentationEventProcessor : public AgentEventProcessor {
public:
    AgentInstrumentationEventProcessor(AgentPort* agent, uint32_t capacity, ReaderPort* owner);

    // Handles the message at once; the caller keeps it.
    void processEvent(base::ZEventType* event) override;
    void handleEvent(base::ZEventType* event) override;
    FILE* dumpBlock(FILE* file, const uint8_t* bytes, uint32_t length, model::OsrAddressSpace* space) override;
    void cleanUp(int64_t now) override;
    void handleMessage(base::CommandMessage* message) override;
    AgentInstrumentationEventProcessor* asInstrumentationProcessor() override { return this; }

    AgentPort* getAgent() const { return getService(); }
    // Messages that reached a handler operation.
    uint64_t getHandledCount() const { return handled_.load(std::memory_order_relaxed); }
    // Messages dropped before a handler operation: refused by a check, their reason logged.
    uint64_t getRefusedCount() const { return refused_.load(std::memory_order_relaxed); }
    // The handler of the factory that reads the messages of handler row (a message header's,
    // made by protocolVersionRow), which the reader names when it takes the factory; a row it
    // never named is looked up through the agent.
    void setRowHandler(uint8_t row, handler::MessageHandler* handler) {
        if (row == 0 || row > ROWS) return;
        std::atomic<handler::MessageHandler*>& held = rowHandlers_[row - 1];
        if (held.load(std::memory_order_relaxed) != handler) held.store(handler, std::memory_order_release);
    }

private:
    static constexpr size_t ROWS = protocol::osr::communication::PROTOCOL_VERSION_COUNT;

    void handle(Message& message);
    // The steps that may drop a message in the normal course answer false or nothing for a
    // drop; the reason is logged where it was found, the drop counted by countRefused.
    bool validateMessage(Message& message);
    std::optional<model::AddressSpace*> findAddressSpace(Message& message);
    handler::MessageHandler* findHandler(Message& message, model::AddressSpace* space);
    std::optional<context::CicsContext*> findContext(Message& message, model::AddressSpace* space);
    void noteEndPath(Message& message, context::CicsContext* context);
    std::optional<uint16_t> verifySequenceNumber(Message& message, context::CicsContext* context,
                                                 model::AddressSpace* space);
    void countRefused(Message& message);
    void dispatch(Message& message, handler::MessageHandler& handler, model::AddressSpace* space,
                  context::CicsContext* context);
    void countEvent(Message& message, context::CicsContext* context, model::AddressSpace* space, uint16_t number);
    // "minutes" of a throttled text; 0 when the throttler suppresses id now.
    int64_t throttle(const char* id);

    std::atomic<uint64_t> handled_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<handler::MessageHandler*> rowHandlers_[ROWS] = {};
};

// Threads: processEvent runs on the connection's one reader thread and takes no lock;
// handleMessage runs on the address space's worker; the pending count is atomic.
class AgentInstrumentationThreadedEventProcessor : public AgentInstrumentationEventProcessor {
public:
    AgentInstrumentationThreadedEventProcessor(AgentPort* agent, uint32_t capacity, ReaderPort* owner);

    // Queues the message on its address space (which owns it from then on); a message that is
    // not queued is deleted.
    void processEvent(base::ZEventType* event) override;
    void stop() override;
    bool drain() override;
    bool accepts(const base::ZEventType*) override { return accepting_.load(std::memory_order_acquire); }
    bool takesMessages() const override { return true; }
    // How long stop waits for the worker threads to handle the messages still queued.
    static constexpr int64_t FLUSH_WAIT = 10000000;
    static constexpr int64_t SHUTDOWN_FLUSH_WAIT = 1000000;
    void addPending() override { pending_.fetch_add(1, std::memory_order_acq_rel); }
    void removePending() override { pending_.fetch_sub(1, std::memory_order_acq_rel); }
    int32_t getPendingCount() const { return pending_.load(std::memory_order_acquire); }
    // Messages deleted because they could not be queued.
    uint64_t getDroppedCount() const { return dropped_.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> pending_{0};
    std::atomic<bool> accepting_{true};
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace zagent::processor
