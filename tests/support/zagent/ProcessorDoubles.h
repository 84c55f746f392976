// Stand-ins for what the package reader and the event processors ask of the remote agent, the
// connection, the message factories and handlers: each records what was asked of it, so that a
// test checks the reader's and the processors' calls. The address spaces and their transaction
// contexts are the model's own, over a recording host.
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
#include "technology/zagent/handler/threading/FrameHandOver.h"
#include "technology/zagent/handler/threading/HandlerWorkerThreadManager.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "util/LogMessageThrottler.h"
#include "technology/zagent/processor/ProcessorPorts.h"
#include "technology/zagent/processor/ZEventProcessor.h"

namespace testsupport::zagent {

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

// Reads messages with the classes of one protocol version (by default 07.01's, whose factory reads
// the 07.01 and 07.02 address spaces): every message is new, and a message given back is counted
// and deleted.
class DecodingFactory : public ::zagent::handler::MessageFactory {
public:
    explicit DecodingFactory(::zagent::handler::MessageHandler* handler, int32_t version = 71)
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

// The host of the tests' model address spaces: the model's recording host, whose handler worker
// threads are real ones once a test gives it a manager (before it makes its address spaces): the
// processor that took an address space's pending messages posts them to its worker as one batch.
class SpaceHost : public ModelTestHost {
public:
    void* assignHandlerThread(::zagent::model::AddressSpace* space) override {
        if (workers == nullptr) return nullptr;
        std::lock_guard<std::mutex> hold(mutex_);
        std::unique_ptr<NothingToReap>& reapable = reapables_[space];
        reapable = std::make_unique<NothingToReap>();
        return workers->assign(reapable.get());
    }
    void releaseHandlerThread(::zagent::model::AddressSpace* space, void*) override {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = reapables_.find(space);
        if (found == reapables_.end()) return;
        workers->release(found->second.get());
        reapables_.erase(found);
    }

    ::zagent::handler::threading::HandlerWorkerThreadManager* workers = nullptr;

private:
    class NothingToReap : public ::zagent::handler::threading::Reapable {
    public:
        void reap(int64_t) override {}
    };
    std::mutex mutex_;
    std::map<::zagent::model::AddressSpace*, std::unique_ptr<NothingToReap>> reapables_;
};

// A model address space of the tests, registered (its init handled) in protocol 07.02.00, that
// counts the message times recorded on it.
template <typename Model>
class TestSpace : public Model {
public:
    TestSpace(::zagent::model::AddressSpaceHost& host, uint16_t asid, const char* version = "07.02.00")
        : Model(&host, asid) {
        this->parseVersion(version);
        this->setRegistered(true);
    }
    using Model::touch;
    void touch(bool flag) override {
        messageTimes.fetch_add(1);
        Model::touch(flag);
    }
    ::zagent::context::CicsContext* context(const uint8_t* pathId) {
        uint64_t key = 0;
        std::memcpy(&key, pathId, sizeof key);
        return this->getContextCount() == 0 ? nullptr : this->getContext(key, 0);
    }
    std::atomic<int> messageTimes{0};
};

using TestCollector = TestSpace<::zagent::model::OsrAddressSpace>;
using TestRegion = TestSpace<::zagent::model::CicsAddressSpace>;

// A CICS region registered with collector, which owns it.
inline TestRegion* addRegion(TestCollector& collector, ::zagent::model::AddressSpaceHost& host, uint16_t asid) {
    auto* region = new TestRegion(host, asid);
    region->setDataCollector(&collector);
    collector.registerSubAgent(region);
    return region;
}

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
    // The reader's factories: defaultFactory, then those of factories, as they are at the first
    // look-up (null without a default factory).
    ::zagent::handler::MessageFactoryList* getMessageFactories() override {
        factoryListLookups.fetch_add(1);
        if (defaultFactory == nullptr) return nullptr;
        std::call_once(listMade_, [this] {
            list_ = std::make_unique<::zagent::handler::MessageFactoryList>(*defaultFactory, factories);
        });
        return list_.get();
    }
    ::zagent::model::AddressSpace* getLoggerAddressSpace() override { return logger; }
    ::zagent::model::AddressSpace* getSubAgentByHostNameAsId(const std::string&, uint16_t) override { return nullptr; }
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
    // The look-ups of the factories the reader and the processors made.
    std::atomic<int> factoryListLookups{0};
    ::zagent::handler::MessageFactory* defaultFactory = nullptr;
    // Found by their versions (an 07.02 address space reads through 07.01's factory, as the
    // agent's list would).
    std::vector<::zagent::handler::MessageFactory*> factories;
    ::zagent::model::AddressSpace* logger = nullptr;

private:
    util::LogMessageThrottler throttler_;
    std::once_flag listMade_;
    std::unique_ptr<::zagent::handler::MessageFactoryList> list_;
    std::mutex unsentMutex_;
    std::vector<int32_t> unsent_;
};

class FakeReader : public ::zagent::processor::ReaderPort {
public:
    ::zagent::model::OsrAddressSpace* getDataCollector() override { return collector; }
    void acceptDataCollector(::zagent::model::OsrAddressSpace* space) override { collector = space; }
    ::zagent::model::OsrAddressSpace* collector = nullptr;
};

}  // namespace testsupport::zagent
