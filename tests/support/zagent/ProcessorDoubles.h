// Stand-ins for what the package reader and the event processors ask of the remote agent, its
// address spaces, their message factories and handlers: each records what was asked of it, so
// that a test checks the reader's and the processors' calls. The transaction contexts are the
// model's own, over a recording host.
#pragma once

#include <apr_time.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/base/LogCapture.h"
#include "support/zagent/MessageDecoder.h"
#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "technology/zagent/handler/threading/HandlerWorkerThread.h"
#include "technology/zagent/handler/threading/events/CommandEvents.h"
#include "util/LogMessageThrottler.h"
#include "technology/zagent/processor/ProcessorPorts.h"
#include "technology/zagent/processor/ZEventProcessor.h"

namespace testsupport::zagent {

using ::zagent::processor::AddressSpacePort;
using ::zagent::processor::Message;

// Records every handler operation as "<operation> <event id> <sequence number>", followed by
// " ignore" for a message exempt from the sequence check. Thread-safe.
class RecordingHandler : public ::zagent::handler::MessageHandler {
public:
    void handlePingMessage(::zagent::model::AddressSpace*, oc::PingMessage* m) override { note("ping", m); }
    ::zagent::model::AddressSpace* handleInitMessage(oc::InitMessage* m) override {
        note("init", m);
        return nullptr;
    }
    void handleUnInitMessage(::zagent::model::AddressSpace*, oc::UnInitMessage* m) override { note("uninit", m); }
    void handleStatisticsMessage(::zagent::model::AddressSpace*, oc::StatisticsMessage* m) override { note("statistics", m); }
    void handleTestForSMOMessage(::zagent::model::AddressSpace*, ::zagent::context::CicsContext*, oc::TestForSMOMessage* m) override {
        note("smo", m);
    }
    void handleControlMessage(::zagent::model::AddressSpace*, oc::ControlMessage* m) override { note("control", m); }
    int32_t handleEnterMessage(::zagent::model::AddressSpace*, ::zagent::context::CicsContext*, oc::EnterMessage* m) override {
        note("enter", m);
        return enterResult;
    }
    void handleExitMessage(::zagent::model::AddressSpace*, ::zagent::context::CicsContext*, oc::ExitMessage* m) override { note("exit", m); }
    void handleExitExceptionMessage(::zagent::model::AddressSpace*, ::zagent::context::CicsContext*, oc::ExitExceptionMessage* m) override {
        note("exit", m);
    }
    void handleCaptureMessage(::zagent::model::AddressSpace*, ::zagent::context::CicsContext*, oc::CaptureMessage* m) override {
        note("capture", m);
    }
    void handleAttachmentMessage(::zagent::model::AddressSpace*, ::zagent::context::CicsContext*, oc::AttachmentMessage* m) override {
        note("attachment", m);
    }
    void handleStartPathMessage(::zagent::model::AddressSpace*, ::zagent::context::CicsContext*, oc::StartPathMessage* m) override {
        note("startPath", m);
    }
    void handleEndPathMessage(::zagent::model::AddressSpace*, ::zagent::context::CicsContext*, oc::EndPathMessage* m) override {
        note("endPath", m);
    }
    void handleStartLinkedPathMessage(::zagent::model::AddressSpace*, ::zagent::context::CicsContext*,
                                      oc::StartLinkedPathMessage* m) override {
        note("startLinkedPath", m);
    }
    void handleInsertLinkMessage(::zagent::model::AddressSpace*, ::zagent::context::CicsContext*, oc::InsertLinkMessage* m) override {
        note("insertLink", m);
    }
    void handleInternalLogMessage(::zagent::model::AddressSpace*, ::zagent::context::CicsContext*, oc::InternalLogMessage* m) override {
        note("internalLog", m);
    }
    void handleNoopMessage(oc::NoopMessage* m) override { note("noop", m); }
    void handleListLogFilesMessage(::zagent::model::AddressSpace*, oc::ListLogFilesMessage* m) override { note("listLogFiles", m); }
    void handleSendLogFileMessage(::zagent::model::AddressSpace*, oc::SendLogFileMessage* m) override { note("sendLogFile", m); }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_.size();
    }
    int32_t enterResult = 7;

private:
    void note(const char* what, Message* m) {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back(std::string(what) + " " + std::to_string(m->getType()) + " " +
                         std::to_string(m->getSequenceNumber()) + (m->isIgnoreSequenceNumber() ? " ignore" : ""));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Reads messages with the classes of one protocol version: every message is new, and a message
// given back is counted and deleted.
class DecodingFactory : public ::zagent::handler::MessageFactory {
public:
    explicit DecodingFactory(::zagent::handler::MessageHandler* handler, int32_t version = 72)
        : MessageFactory(*handler), version_(version) {}
    void createMessages() override {}
    // Every message comes back through releaseMessage, to be counted there.
    bool isQueued() const override { return false; }
    uint16_t getVersion() const override { return static_cast<uint16_t>(version_); }
    void releaseMessage(Message* message) override {
        released.fetch_add(1);
        delete message;
    }

    std::atomic<int> created{0};
    std::atomic<int> released{0};

protected:
    Message* messageFor(uint16_t eventId, const ::zagent::processor::PackageRecord& record,
                        ::zagent::handler::oc::Buffer& buffer) override {
        const uint32_t start = buffer.position() - 4;
        std::unique_ptr<Message> message = newMessage(version_, eventId, buffer);
        if (message == nullptr) {
            buffer.setPosition(start + record.wireSize);
            return nullptr;
        }
        created.fetch_add(1);
        return message.release();
    }
    // A body that failed to read was never made.
    void discard(Message* message) override {
        created.fetch_sub(1);
        delete message;
    }

private:
    int32_t version_;
};

// An address space. With a worker its pending list goes there as one batch. Its contexts are made
// over host and start with the number they were asked with.
class FakeSpace : public AddressSpacePort {
public:
    FakeSpace(uint16_t asid, ::zagent::handler::MessageFactory* factory, bool dataCollector = false)
        : asid_(asid), factory_(factory), dataCollector_(dataCollector) {}
    ~FakeSpace() override {
        for (Message* m : pending_) delete m;
    }

    ::zagent::model::AddressSpace* asModel() override { return reinterpret_cast<::zagent::model::AddressSpace*>(this); }
    static FakeSpace* from(::zagent::model::AddressSpace* space) { return reinterpret_cast<FakeSpace*>(space); }
    uint16_t getAsid() override { return asid_; }
    std::string toString() override { return "space " + std::to_string(asid_); }
    bool isSubAgent() override { return !dataCollector_; }
    int32_t getState() override { return state; }
    bool isRegistered() override { return registered; }
    int32_t getSubsystemType() override { return 0; }
    std::string getSystemId() override { return "SYS1"; }
    ::zagent::handler::MessageFactory* getMessageFactory() override {
        factoryLookups.fetch_add(1);
        return factory_;
    }
    bool isDataCollector() override { return dataCollector_; }
    void countEvent(uint16_t id) override {
        std::lock_guard<std::mutex> guard(mutex_);
        ++events[id];
    }
    void countSequenceError() override { ++sequenceErrors; }
    void countQueued() override { ++queued; }
    void recordMessageTime() override { messageTimes.fetch_add(1); }

    bool queueMessage(Message* message, ::zagent::processor::ZEventProcessor*) override {
        pending_.push_back(message);
        return true;
    }
    void dispatchPendingMessages(::zagent::processor::ZEventProcessor* processor) override {
        ++dispatches;
        if (pending_.empty()) return;
        std::vector<::zagent::base::CommandMessage*> batch(pending_.begin(), pending_.end());
        pending_.clear();
        auto* command = new ::zagent::handler::threading::events::MessageListCommandEvent(
            std::move(batch), dynamic_cast<::zagent::processor::AgentEventProcessor*>(processor));
        if (worker == nullptr || !worker->post(command)) delete command;
    }
    ::zagent::context::CicsContext* getContext(const ::zagent::processor::ContextKey& key, uint16_t startNumber) override {
        std::string id(reinterpret_cast<const char*>(key.pathId), sizeof key.pathId);
        auto& slot = contexts[id];
        if (slot == nullptr) {
            uint64_t pathId = 0;
            std::memcpy(&pathId, key.pathId, sizeof pathId);
            slot = std::make_unique<::zagent::context::CicsContext>(&host);
            slot->reset(pathId, -1);
            slot->setExpectedSequenceNumber(startNumber);
        }
        return slot.get();
    }
    void releaseContext(::zagent::context::CicsContext* context) override {
        for (auto it = contexts.begin(); it != contexts.end(); ++it) {
            if (it->second.get() == context) {
                contexts.erase(it);
                return;
            }
        }
    }
    AddressSpacePort* getSubAgentAddressSpace(uint16_t asid) override {
        const auto found = subAgents.find(asid);
        return found == subAgents.end() ? nullptr : found->second;
    }
    bool isMarkedForDeletion() override { return markedForDeletion; }

    ::zagent::context::CicsContext* context(const uint8_t* pathId) {
        const auto found = contexts.find(std::string(reinterpret_cast<const char*>(pathId), 8));
        return found == contexts.end() ? nullptr : found->second.get();
    }
    uint64_t eventCount(uint16_t id) {
        std::lock_guard<std::mutex> guard(mutex_);
        return events[id];
    }

    std::atomic<int> factoryLookups{0};
    std::atomic<int> messageTimes{0};
    int32_t state = 1;
    bool registered = true;
    bool markedForDeletion = false;
    int dispatches = 0;
    int queued = 0;
    int sequenceErrors = 0;
    ::zagent::handler::threading::HandlerWorkerThread* worker = nullptr;
    std::map<uint16_t, AddressSpacePort*> subAgents;
    testsupport::ModelTestHost host;
    std::map<std::string, std::unique_ptr<::zagent::context::CicsContext>> contexts;

private:
    uint16_t asid_;
    ::zagent::handler::MessageFactory* factory_;
    bool dataCollector_;
    std::mutex mutex_;
    std::map<uint16_t, uint64_t> events;
    std::vector<Message*> pending_;
};

class FakeAgent : public ::zagent::processor::AgentPort {
public:
    FakeAgent() : throttler_([this] { return now.load(); }) {}
    util::Log* getLog() override { return log.get(); }
    util::LogMessageThrottler& getThrottler() override { return throttler_; }
    bool isServerConnected() override { return connected; }
    bool isRunning() override { return running; }
    bool isActive() override { return active; }
    bool isTerminating() override { return false; }
    bool canSendEvents() override { return true; }
    bool forwardsLogFileRequests() override { return false; }
    bool isDebugSequenceNumbers() override { return false; }
    bool isQueuedMode() override { return true; }
    ::zagent::handler::MessageFactory* getDefaultMessageFactory() override {
        defaultFactoryLookups.fetch_add(1);
        return defaultFactory;
    }
    AddressSpacePort* getLoggerAddressSpace() override { return logger; }
    AddressSpacePort* getSubAgentByHostNameAsId(const std::string&, uint16_t) override { return nullptr; }
    int32_t getSubAgentId(AddressSpacePort&) override { return 3; }
    AddressSpacePort* portOf(::zagent::model::AddressSpace* space) override {
        portLookups.fetch_add(1);
        return FakeSpace::from(space);
    }
    void countUnsentMessage(int32_t messageType) override {
        std::lock_guard<std::mutex> hold(unsentMutex_);
        unsent_.push_back(messageType);
    }
    std::vector<int32_t> unsent() {
        std::lock_guard<std::mutex> hold(unsentMutex_);
        return unsent_;
    }

    LogCapture log;
    std::atomic<int64_t> now{1000000};
    std::atomic<bool> connected{true};
    std::atomic<bool> running{true};
    std::atomic<bool> active{true};
    // The look-ups the reader and the processors made.
    std::atomic<int> portLookups{0};
    std::atomic<int> defaultFactoryLookups{0};
    ::zagent::handler::MessageFactory* defaultFactory = nullptr;
    AddressSpacePort* logger = nullptr;

private:
    util::LogMessageThrottler throttler_;
    std::mutex unsentMutex_;
    std::vector<int32_t> unsent_;
};

class FakeReader : public ::zagent::processor::ReaderPort {
public:
    AddressSpacePort* getDataCollector() override { return collector; }
    void acceptDataCollector(AddressSpacePort* space) override { collector = space; }
    AddressSpacePort* collector = nullptr;
};

}  // namespace testsupport::zagent
