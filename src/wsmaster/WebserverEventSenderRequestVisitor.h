// The master's reader side of the report records: WebserverEventSenderRequestVisitor collects
// each record's fields by data identifier; WebserverEventSenderRequestVisitorImpl turns entry and
// exit records (and proxy enter and exit records) into the path events of the sub-agent that sent
// them, StartPath / StartRootPath / StartLinkedRootPath, MethodEntry of pseudo method 1 (13 for
// proxies) and InsertLink at the entry, MethodExit and EndPath at the exit; it forwards end-user
// actions, registrations, status changes and web-server metrics, and replays event blocks through
// its LightweightChainletParser.
//
// Under back-pressure a path goes out whole or not at all: the event sender holds path starts
// back once its pool is saturated, keeping the rest for the paths already started; a path whose
// start was refused is not remembered, so its exit sends nothing (the sender counted it as a
// skipped path). A started path whose entry was refused all the same gets no exit, and its end
// counts what did not go out.
//
// A path whose start went out is remembered until its exit; every start is also queued in order,
// and the queue is cleaned (at most every 6 s, at once beyond 10000 finished paths): finished
// paths and paths older than one hour leave it, and a path whose exit never came leaves the
// started paths with its queue entry.
//
// Threads: the report thread only, one record at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/ClientWebRequestAttachment.h"
#include "agent/WebRequestAttachment.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/event/EventPayload.h"
#include "agent/communication/event/SendArguments.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "wsmaster/LightweightChainletParser.h"
#include "wsmaster/WebserverAttachments.h"

namespace agent::communication {
class EventSender;
}

namespace agent::wsmaster {

class WebserverAgent;

// The values of one record, by data identifier; the end calls do nothing here.
class WebserverEventSenderRequestVisitor : public technology::ws::RequestVisitor {
public:
    // The status of an identifier a field call does not accept.
    static constexpr int32_t INVALID_IDENTIFIER = 70024;
    static constexpr uint32_t EVENT_BLOCK_SIZE = 0x10000;

    WebserverEventSenderRequestVisitor();
    ~WebserverEventSenderRequestVisitor() override = default;

    void beginWebRequestEntry(uint64_t slaveId) override;
    void endWebRequestEntry() override {}
    void beginWebRequestExit(uint64_t slaveId) override;
    void endWebRequestExit() override {}
    void beginEndUserAction(uint64_t slaveId) override;
    void endEndUserAction() override {}
    void beginMobileEndUserAction(uint64_t slaveId) override;
    void endMobileEndUserAction() override {}
    void sendProxyEnter(const technology::ws::ProxyEnterReport&) override {}
    void sendProxyExit(const technology::ws::ProxyExitReport&) override {}
    void sendSubAgentProperties(const technology::ws::SubAgentProperties&) override {}
    void sendWebserverMetrics(const technology::ws::WebserverMetricsReport&) override {}
    void sendSubAgentStatus(uint64_t, uint32_t) override {}
    // Both string calls copy the text; an identifier of another field type throws
    // util::ConnectionError INVALID_IDENTIFIER "Invalid data identifier: %d".
    void putString(uint16_t key, const char* text) override;
    void putUtf8String(uint16_t key, const char* text) override;
    void putStringPair(uint16_t key, const char* name, const char* value) override;
    void putLong(uint16_t key, int64_t value) override;
    void putInt(uint16_t key, int32_t value) override;
    void putBlob(uint16_t key, const util::Bin& blob) override;
    communication::ByteBuffer* beginEventBlock() override;
    void ensureSpace() override {}
    void endEventBlock() override {}

protected:
    // The entry record's values that become the path's start.
    struct Entry {
        uint64_t slaveId = 0;
        int32_t pathId = 0;
        int32_t tagId = 0;
        int32_t agentId = 0;
        int32_t sequence = -1;
        int32_t originTagId = 0;
        int32_t originAgentId = 0;
        bool async = false;
        int32_t serverId = -1;
        bool serverIdGiven = false;
        std::string loadTestName;
        std::string foreignTag;
        int64_t time = 0;
        int64_t cpuTime = 0;
        int32_t requestNumber = 0;
    };
    struct Exit {
        uint64_t slaveId = 0;
        int32_t pathId = 0;
        int64_t time = 0;
        int64_t furtherValue = 0;
        int64_t cpuTime = 0;
        int32_t requestNumber = 0;
        int32_t status = 0;
        int32_t bytesSent = -1;
        int32_t headerSize = -1;
    };
    struct Action {
        uint64_t slaveId = 0;
        std::string sessionId, userAgent, referer, query, remoteAddress, applicationName;
        int64_t tickCount = 0;
        int32_t latency = 0;
        std::vector<uint8_t> body;
    };
    struct MobileAction {
        uint64_t slaveId = 0;
        std::string url, payload, applicationName, remoteAddress;
        int64_t tickCount = 0;
        int32_t crashReportState = 0;
        std::vector<uint8_t> body;
    };

    // Entry, end-user, mobile and application attachments.
    void resetEntryAttachments();
    void resetActions();

    Entry entry_;
    WebRequestEntryAttachment entryAttachment_{false};
    int32_t entrySizes_[2] = {-1, -1};
    Exit exit_;
    WebRequestExitAttachment exitAttachment_{false};
    EuWebRequestAttachment endUserAttachment_;
    EuMobileWebRequestAttachment mobileAttachment_;
    Action action_;
    MobileAction mobileAction_;
    ApplicationAttachment applicationAttachment_;
    ClientWebRequestAttachment clientAttachment_{false};
    communication::ByteBuffer eventBlock_{EVENT_BLOCK_SIZE};
    // -1 when the record carries none.
    int32_t sharedCounter_ = -1;
    // Which record's fields the calls fill.
    uint16_t record_ = technology::ws::ReportProtocol::WEB_REQUEST_ENTRY;

private:
    [[noreturn]] static void invalid(uint16_t key);
    void putText(uint16_t key, const char* text);
};

struct StartedEvent {
    int32_t pathId;
    bool entryFailed;
    int64_t time;  // nanoseconds of the agent's clock
};

class WebserverEventSenderRequestVisitorImpl : public WebserverEventSenderRequestVisitor {
public:
    // Nanoseconds; -1 when there is no clock.
    using Clock = std::function<int64_t()>;

    static constexpr int64_t CLEANUP_INTERVAL_NANOS = 6000000000LL;
    static constexpr uint32_t FINISHED_CLEANUP_THRESHOLD = 10000;
    static constexpr int64_t STARTED_EXPIRY_NANOS = 3600000000000LL;
    static constexpr int32_t WEB_REQUEST_METHOD = 1;
    static constexpr int32_t PROXY_REQUEST_METHOD = 13;

    // agent is not owned and outlives the visitor; clock null: the agent's time provider.
    explicit WebserverEventSenderRequestVisitorImpl(WebserverAgent* agent, Clock clock = nullptr);
    ~WebserverEventSenderRequestVisitorImpl() override = default;

    void endWebRequestEntry() override;
    void endWebRequestExit() override;
    void endEndUserAction() override;
    void endMobileEndUserAction() override;
    void sendProxyEnter(const technology::ws::ProxyEnterReport& report) override;
    void sendProxyExit(const technology::ws::ProxyExitReport& report) override;
    void sendSubAgentProperties(const technology::ws::SubAgentProperties& properties) override;
    void sendWebserverMetrics(const technology::ws::WebserverMetricsReport& report) override;
    void sendSubAgentStatus(uint64_t slaveId, uint32_t status) override;
    void endEventBlock() override;

    size_t getStartedCount() const { return started_.size(); }
    size_t getQueuedCount() const { return queue_.size(); }
    size_t getFinishedCount() const { return finished_.size(); }
    bool isStarted(int32_t pathId) const { return started_.count(pathId) != 0; }
    // Event blocks received and handed to the parser.
    uint64_t getEventBlockCount() const { return eventBlocks_; }
    LightweightChainletParser& getChainletParser() { return parser_; }

private:
    bool debugEvents() const;
    bool debugSkippedEvents() const;
    void log(int32_t level, const char* format, ...);
    int64_t now() const;
    void record(int32_t pathId, bool entryFailed);
    // The exit of a started path: its method exit (unless its entry was refused), then in any
    // case its end, whose skipped count tells the collector how many of the path's method events
    // did not go out. False when no method exit went out.
    bool endStartedPath(communication::EventSender& sender, const StartedEvent& started,
                        const communication::event::MethodExitArguments& exit);
    void finish(int32_t pathId);
    void forgetStarted(std::unordered_map<int32_t, StartedEvent>::iterator found);
    void forgetFinished(int32_t pathId);
    void cleanUp();
    void clearAttachments();

    WebserverAgent* agent_;  // not owned
    Clock clock_;
    communication::event::EventPayload::Attachments attachments_;
    std::unordered_map<int32_t, StartedEvent> started_;
    std::unordered_set<int32_t> finished_;
    // The started paths in start order, compacted in place by the clean-up: its room is kept
    // (unless mostly empty), so it allocates only to grow.
    std::vector<StartedEvent> queue_;
    // Nodes of started_ and finished_ taken out, kept for the next inserts (up to SPARE_NODES
    // each), so that a request's bookkeeping allocates nothing once the tables have their room.
    static constexpr size_t SPARE_NODES = 1024;
    std::vector<std::unordered_map<int32_t, StartedEvent>::node_type> spareStarted_;
    std::vector<std::unordered_set<int32_t>::node_type> spareFinished_;
    int64_t lastCleanUp_ = 0;
    uint64_t eventBlocks_ = 0;
    LightweightChainletParser parser_;
};

}  // namespace agent::wsmaster
