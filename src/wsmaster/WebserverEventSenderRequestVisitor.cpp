/*
 * Turns the reports of the sub-agents into events for the agent's sender. For requests and user
 * actions a begin call picks the record and clears its fields, put calls fill them by key, and the
 * matching end call sends the result. Proxy, metrics, property and status reports arrive whole in
 * one call, while a block of events is written into a shared buffer and replayed by endEventBlock.
 * Started paths are held in started_ and queue_, an exit moves the id to finished_, and cleanUp
 * later drops queue entries that are finished or too old.
 */
#include "wsmaster/WebserverEventSenderRequestVisitor.h"

#include <apr.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/InstrumentorClient.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/event/SendArguments.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/report/ReportKeys.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/TimeProvider.h"
#include "wsmaster/EndUserActionEvents.h"
#include "wsmaster/SubAgentRegistry.h"
#include "wsmaster/WebserverAgent.h"
#include "wsmaster/WebserverAgentConfiguration.h"

namespace agent::wsmaster {

namespace ev = communication::event;
namespace ws = technology::ws;
using technology::ws::ReportProtocol;

namespace {

// The APR format macros expect APR's own 64-bit type, which need not be the same C++ type as
// uint64_t on every platform. The cast makes the variadic argument match the format.
apr_uint64_t idHex64(uint64_t value) { return static_cast<apr_uint64_t>(value); }

// Lets a null text be stored like an empty one, so that it still overwrites what the field held
// before.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// --- collecting ------------------------------------------------------------------------------------

WebserverEventSenderRequestVisitor::WebserverEventSenderRequestVisitor() {
    // Covers the four attachments of an entry; the exit and client attachments are reset on their
    // own because they belong to other events.
    resetEntryAttachments();
    exitAttachment_.reset();
    clientAttachment_.reset();
}

// Ends every key switch below for a key of the wrong kind. The throw leaves the put call before
// anything is stored, and the error reaches whoever is feeding the record.
void WebserverEventSenderRequestVisitor::invalid(uint16_t key) {
    throw util::ConnectionError(INVALID_IDENTIFIER, "Invalid data identifier: %d", static_cast<int>(key));
}

void WebserverEventSenderRequestVisitor::resetEntryAttachments() {
    entryAttachment_.reset();
    endUserAttachment_.reset();
    mobileAttachment_.reset();
    applicationAttachment_.reset();
}

void WebserverEventSenderRequestVisitor::resetActions() {
    action_ = Action();
    mobileAction_ = MobileAction();
}

// The entry starts from fresh defaults, so a key that the report leaves out cannot keep the value
// of the previous request. Both sizes and the shared counter go back to -1, which stands for not
// received; a counter left over from the last record would otherwise be handed to the agent twice.
void WebserverEventSenderRequestVisitor::beginWebRequestEntry(uint64_t slaveId) {
    record_ = ReportProtocol::WEB_REQUEST_ENTRY;
    resetEntryAttachments();
    entry_ = Entry();
    entry_.slaveId = slaveId;
    entrySizes_[0] = entrySizes_[1] = -1;
    sharedCounter_ = -1;
}

// Sets record_ to the exit, which putInt needs to route the keys that entries and exits share. It
// must therefore run before the first put call of the record.
void WebserverEventSenderRequestVisitor::beginWebRequestExit(uint64_t slaveId) {
    record_ = ReportProtocol::WEB_REQUEST_EXIT;
    exitAttachment_.reset();
    exit_ = Exit();
    exit_.slaveId = slaveId;
    sharedCounter_ = -1;
}

void WebserverEventSenderRequestVisitor::beginEndUserAction(uint64_t slaveId) {
    record_ = ReportProtocol::END_USER_ACTION;
    action_ = Action();
    action_.slaveId = slaveId;
}

void WebserverEventSenderRequestVisitor::beginMobileEndUserAction(uint64_t slaveId) {
    record_ = ReportProtocol::MOBILE_END_USER_ACTION;
    mobileAction_ = MobileAction();
    mobileAction_.slaveId = slaveId;
}

void WebserverEventSenderRequestVisitor::putString(uint16_t key, const char* text) { putText(key, text); }

void WebserverEventSenderRequestVisitor::putUtf8String(uint16_t key, const char* text) { putText(key, text); }

// Files each text by its key alone, without looking at record_. The numbered slots of the entry
// attachment are fixed positions, so a slot number must not be changed here without its reader.
void WebserverEventSenderRequestVisitor::putText(uint16_t key, const char* text) {
    const char* value = orEmpty(text);
    switch (key) {
        case ws::REPORT_KEY_PATH: entryAttachment_.setText(0, value); break;
        case ws::REPORT_KEY_QUERY: entryAttachment_.setText(1, value); break;
        case ws::REPORT_KEY_CLIENT_IP: entryAttachment_.setText(2, value); break;
        case ws::REPORT_KEY_TAGGING_HEADER: entryAttachment_.setText(3, value); break;
        // The load test name is needed twice: as a slot of the attachment and, in
        // endWebRequestEntry, as the tag info of a root path.
        case ws::REPORT_KEY_LOAD_TEST_NAME:
            entryAttachment_.setText(4, value);
            entry_.loadTestName = value;
            break;
        case ws::REPORT_KEY_METHOD: entryAttachment_.setText(5, value); break;
        case ws::REPORT_KEY_HOST: entryAttachment_.setText(6, value); break;
        case ws::REPORT_KEY_UNKNOWN_TAGGING_HEADER: entry_.foreignTag = value; break;
        case ws::REPORT_KEY_PAGE_CONTEXT: endUserAttachment_.pageContextHeader = value; break;
        case ws::REPORT_KEY_SESSION_TEXT: endUserAttachment_.text = value; break;
        case ws::REPORT_KEY_REFERER: endUserAttachment_.referer = value; break;
        case ws::REPORT_KEY_APPLICATION: applicationAttachment_.applicationName = value; break;
        case ws::REPORT_KEY_ACTION_SESSION_ID: action_.sessionId = value; break;
        case ws::REPORT_KEY_ACTION_USER_AGENT: action_.userAgent = value; break;
        case ws::REPORT_KEY_ACTION_REFERER: action_.referer = value; break;
        case ws::REPORT_KEY_ACTION_QUERY: action_.query = value; break;
        case ws::REPORT_KEY_ACTION_CLIENT_IP: action_.remoteAddress = value; break;
        case ws::REPORT_KEY_ACTION_APPLICATION: action_.applicationName = value; break;
        case ws::REPORT_KEY_MOBILE_URL: mobileAction_.url = value; break;
        case ws::REPORT_KEY_MOBILE_PAYLOAD: mobileAction_.payload = value; break;
        case ws::REPORT_KEY_MOBILE_APPLICATION: mobileAction_.applicationName = value; break;
        case ws::REPORT_KEY_MOBILE_CLIENT_IP: mobileAction_.remoteAddress = value; break;
        case ws::REPORT_KEY_MT_TAGGING_HEADER: mobileAttachment_.taggingHeader = value; break;
        default: invalid(key);
    }
}

// Request headers travel with the method entry. Response headers and request parameters both go
// with the method exit, as its first and second list of pairs.
void WebserverEventSenderRequestVisitor::putStringPair(uint16_t key, const char* name, const char* value) {
    switch (key) {
        case ws::REPORT_KEY_REQUEST_HEADER: entryAttachment_.addRequestPair(name, value); break;
        case ws::REPORT_KEY_RESPONSE_HEADER: exitAttachment_.addFirstPair(name, value); break;
        case ws::REPORT_KEY_REQUEST_PARAMETER: exitAttachment_.addSecondPair(name, value); break;
        default: invalid(key);
    }
}

void WebserverEventSenderRequestVisitor::putLong(uint16_t key, int64_t value) {
    switch (key) {
        case ws::REPORT_KEY_REQUEST_START: entry_.time = value; break;
        case ws::REPORT_KEY_START_CPU_TIME: entry_.cpuTime = value; break;
        case ws::REPORT_KEY_REQUEST_END: exit_.time = value; break;
        case ws::REPORT_KEY_FURTHER_EXIT_TIME: exit_.furtherValue = value; break;
        case ws::REPORT_KEY_END_CPU_TIME: exit_.cpuTime = value; break;
        case ws::REPORT_KEY_ACTION_TIME: action_.tickCount = value; break;
        case ws::REPORT_KEY_MOBILE_TIME: mobileAction_.tickCount = value; break;
        default: invalid(key);
    }
}

// The tag number and the request number use the same keys in entries and exits, so record_ decides
// which of the two gets the value. After beginWebRequestExit, for example, a tag number of 12
// lands in exit_.pathId and entry_.pathId stays as it was. The other keys name their field by
// themselves.
void WebserverEventSenderRequestVisitor::putInt(uint16_t key, int32_t value) {
    const bool exit = record_ == ReportProtocol::WEB_REQUEST_EXIT;
    switch (key) {
        case ws::REPORT_KEY_TAG_NUMBER: (exit ? exit_.pathId : entry_.pathId) = value; break;
        case ws::REPORT_KEY_REQUEST_NUMBER: (exit ? exit_.requestNumber : entry_.requestNumber) = value; break;
        case ws::REPORT_KEY_SHARED_COUNTER: sharedCounter_ = value; break;
        case ws::REPORT_KEY_KIVO_REQUEST_ID: endUserAttachment_.value = value; break;
        case ws::REPORT_KEY_KIVO_RANDOM_VALUE: endUserAttachment_.secondValue = value; break;
        // Any value other than 0 becomes 1, in contrast to the async key below, which accepts
        // exactly 1.
        case ws::REPORT_KEY_NEW_SESSION: endUserAttachment_.flag = value != 0 ? 1 : 0; break;
        case ws::REPORT_KEY_TAG_ID: entry_.tagId = value; break;
        case ws::REPORT_KEY_AGENT_ID: entry_.agentId = value; break;
        case ws::REPORT_KEY_TAG_SEQUENCE: entry_.sequence = value; break;
        case ws::REPORT_KEY_ORIGIN_TAG_ID: entry_.originTagId = value; break;
        case ws::REPORT_KEY_ORIGIN_AGENT_ID: entry_.originAgentId = value; break;
        // The two sizes arrive under separate keys, but the attachment takes them as a pair.
        // Keeping both in entrySizes_ makes the order of arrival irrelevant: a body size of 500
        // alone gives (500, -1), and a header size of 80 after it gives (500, 80).
        case ws::REPORT_KEY_REQUEST_BODY_SIZE:
            entrySizes_[0] = value;
            entryAttachment_.setNumbers(entrySizes_[0], entrySizes_[1]);
            break;
        case ws::REPORT_KEY_REQUEST_HEADER_SIZE:
            entrySizes_[1] = value;
            entryAttachment_.setNumbers(entrySizes_[0], entrySizes_[1]);
            break;
        case ws::REPORT_KEY_ASYNC: entry_.async = value == 1; break;
        case ws::REPORT_KEY_RESPONSE_STATUS:
            exit_.status = value;
            exitAttachment_.setStatus(value);
            break;
        // Works like the entry sizes, with exit_ holding the number that has not arrived yet. The
        // pair is always passed as header size first, bytes sent second, whichever key came in.
        case ws::REPORT_KEY_BYTES_SENT:
            exit_.bytesSent = value;
            exitAttachment_.setNumbers(exit_.headerSize, exit_.bytesSent);
            break;
        case ws::REPORT_KEY_RESPONSE_HEADER_SIZE:
            exit_.headerSize = value;
            exitAttachment_.setNumbers(exit_.headerSize, exit_.bytesSent);
            break;
        case ws::REPORT_KEY_ACTION_LATENCY: action_.latency = value; break;
        case ws::REPORT_KEY_MOBILE_CRASH_STATE: mobileAction_.crashReportState = value; break;
        // An explicit -1 counts as no server id. Any other value, 0 included, sets serverIdGiven
        // and so makes endWebRequestEntry start a root path with cross data.
        case ws::REPORT_KEY_FOREIGN_SERVER_ID:
            entry_.serverId = value;
            entry_.serverIdGiven = value != -1;
            break;
        default: invalid(key);
    }
}

// Copies the bytes into the action, replacing an earlier body, so the action does not depend on
// the blob once this returns.
void WebserverEventSenderRequestVisitor::putBlob(uint16_t key, const util::Bin& blob) {
    const uint8_t* data = blob.getData();
    const uint32_t length = blob.getLength();
    switch (key) {
        case ws::REPORT_KEY_MOBILE_BODY: mobileAction_.body.assign(data, data + length); break;
        case ws::REPORT_KEY_ACTION_BODY: action_.body.assign(data, data + length); break;
        default: invalid(key);
    }
}

// Hands out the visitor's own buffer, which the caller fills but does not own. A call of
// endEventBlock must follow, since that is where the block is replayed and emptied for the next
// one.
communication::ByteBuffer* WebserverEventSenderRequestVisitor::beginEventBlock() { return &eventBlock_; }

// --- path events -----------------------------------------------------------------------------------

WebserverEventSenderRequestVisitorImpl::WebserverEventSenderRequestVisitorImpl(WebserverAgent* agent, Clock clock)
    : agent_(agent), clock_(std::move(clock)), attachments_(4) {
    // With this room reserved, returning a node to a spare list needs no allocation, because
    // forgetStarted and forgetFinished stop at SPARE_NODES.
    spareStarted_.reserve(SPARE_NODES);
    spareFinished_.reserve(SPARE_NODES);
}

// A clock given to the constructor takes precedence over the agent's time provider. Without either
// the result is -1. The expiry of paths is measured with this time and not with the times in the
// reports.
int64_t WebserverEventSenderRequestVisitorImpl::now() const {
    if (clock_) return clock_();
    util::TimeProvider* provider = agent_->getTimeProvider();
    return provider != nullptr ? provider->getTimeNanos() : -1;
}

bool WebserverEventSenderRequestVisitorImpl::debugEvents() const {
    Configuration* configuration = agent_->getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugEventsNative &&
           util::Log::isLoggable(agent_->getLog(), util::Log::DEBUG);
}

bool WebserverEventSenderRequestVisitorImpl::debugSkippedEvents() const {
    return technology::ws::WebserverDebugFlags::isSet(technology::ws::WebserverDebugFlags::DEBUG_SKIPPED_EVENTS) &&
           util::Log::isLoggable(agent_->getLog(), util::Log::DEBUG);
}

// The text is formatted into a fixed buffer first, so a message longer than 1023 characters is
// cut. It is then passed as an argument of "%s" because a percent sign inside it, from a name for
// instance, must not be read as a format again.
void WebserverEventSenderRequestVisitorImpl::log(int32_t level, const char* format, ...) {
    util::Log* target = agent_->getLog();
    if (target == nullptr) return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    target->log(level, "%s", text);
}

void WebserverEventSenderRequestVisitorImpl::clearAttachments() { attachments_.clear(); }

// Notes a path whose start was accepted, with the master's current time as its age mark. An id
// that is still open gets its map entry replaced, yet the queue receives one entry for each start.
// The queue thus stays in the order of the starts, and cleanUp compares times to tell an old start
// from its replacement.
void WebserverEventSenderRequestVisitorImpl::record(int32_t pathId, bool entryFailed) {
    const StartedEvent event{pathId, entryFailed, now()};
    const auto found = started_.find(pathId);
    if (found != started_.end()) {
        found->second = event;
    } else if (!spareStarted_.empty()) {
        // A node taken out of a map may have its key changed, which is not possible while it is
        // inside. Reusing one spares an allocation for each request.
        auto node = std::move(spareStarted_.back());
        spareStarted_.pop_back();
        node.key() = pathId;
        node.mapped() = event;
        started_.insert(std::move(node));
    } else {
        started_.emplace(pathId, event);
    }
    queue_.push_back(event);
}

void WebserverEventSenderRequestVisitorImpl::forgetStarted(std::unordered_map<int32_t, StartedEvent>::iterator found) {
    auto node = started_.extract(found);
    if (spareStarted_.size() < SPARE_NODES) spareStarted_.push_back(std::move(node));
}

// Extracting an id that is not in the set gives an empty node, so the check on node is needed:
// cleanUp also calls this for paths that expired without an exit.
void WebserverEventSenderRequestVisitorImpl::forgetFinished(int32_t pathId) {
    auto node = finished_.extract(pathId);
    if (node && spareFinished_.size() < SPARE_NODES) spareFinished_.push_back(std::move(node));
}

// Closes the books on a path: the id leaves started_, so a second exit for it finds nothing, and
// enters finished_. The queue entry stays behind, because finding it here would mean a search
// through the queue; cleanUp removes it by the mark in finished_.
void WebserverEventSenderRequestVisitorImpl::finish(int32_t pathId) {
    const auto found = started_.find(pathId);
    if (found != started_.end()) forgetStarted(found);
    // Inserting a spare node for an id that is already present would fail and destroy the node
    // with its handle. Leaving early keeps the spare.
    if (finished_.count(pathId) != 0) return;
    if (spareFinished_.empty()) {
        finished_.insert(pathId);
        return;
    }
    auto node = std::move(spareFinished_.back());
    spareFinished_.pop_back();
    node.value() = pathId;
    finished_.insert(std::move(node));
}

// Sends the exit and then the end of the path, in that order. Returns true only when the exit was
// accepted, so false also covers the case where the entry had failed and no exit was tried. It
// does not touch started_, which lets callers pass a reference to an element of that map.
bool WebserverEventSenderRequestVisitorImpl::endStartedPath(communication::EventSender& sender,
                                                            const StartedEvent& started,
                                                            const ev::MethodExitArguments& exit) {
    // An exit without its entry would break the path: the end counts both instead.
    const bool exited = !started.entryFailed && sender.send(exit);
    ev::EndPathArguments end;
    end.subAgentId = exit.subAgentId;
    end.tagId = started.pathId;
    // Counts the method events that are absent from the path. Entry and exit accepted gives 0, an
    // accepted entry with a refused exit gives 1, and a refused entry gives 2, as its exit is then
    // not sent.
    end.skippedEvents = started.entryFailed ? 2 : exited ? 0 : 1;
    end.flags = 0;
    sender.send(end);
    return exited;
}

// Sends a collected request entry as three events: the path start, the method entry with hop count
// 1 and a link with hop count 2. The exit later uses 3. Each event is sent only if the one before
// it was accepted.
void WebserverEventSenderRequestVisitorImpl::endWebRequestEntry() {
    // The counter is passed on before the registry lookup, so it reaches the agent even when the
    // request itself is discarded. A received 0 is passed too; only the -1 set by the begin call
    // is held back.
    if (sharedCounter_ >= 0) agent_->recordSkippedEvents(sharedCounter_);
    const int32_t subAgentId = agent_->getSubAgentRegistry().lookup(entry_.slaveId);
    if (subAgentId == -1) {
        if (debugEvents()) {
            log(util::Log::DEBUG,
                "endWebRequestEntry: discarding events of slave agent %" APR_UINT64_T_HEX_FMT
                " because it is not registered yet",
                idHex64(entry_.slaveId));
        }
        resetEntryAttachments();
        clearAttachments();
        return;
    }
    // The list gets the addresses of members, so the attachments must keep their content until the
    // method entry has been sent. They are reset at the very end for this reason.
    attachments_.add(&entryAttachment_);
    // End-user data goes along only when both the session text and a request id other than 0 were
    // reported.
    if (!endUserAttachment_.text.isEmpty() && endUserAttachment_.value != 0) attachments_.add(&endUserAttachment_);
    if (!applicationAttachment_.applicationName.isEmpty()) attachments_.add(&applicationAttachment_);
    if (mobileAttachment_.isMobileRequest()) attachments_.add(&mobileAttachment_);

    communication::EventSender* sender = agent_->getEventSender();
    // A request without a usable start time is not sent and not recorded either, so its exit finds
    // no started path and sends nothing.
    if (entry_.time <= 0) {
        if (debugEvents()) {
            log(util::Log::DEBUG, "endWebRequestEntry: skipping request because entryTime (%" APR_INT64_T_FMT ") <= 0",
                static_cast<apr_int64_t>(entry_.time));
        }
    } else if (sender != nullptr) {
        bool started;
        // Chooses the kind of path. An agent id of 0 means there is no calling agent, so a root
        // path starts. With agent id 7 and no server id the path continues that agent's path
        // below. With agent id 7 and server id 3 it is a root path again, and cross carries 3, 7,
        // the tag id and the sequence.
        if (entry_.agentId == 0 || entry_.serverIdGiven) {
            ev::StartRootPathArguments start;
            start.subAgentId = subAgentId;
            start.tagId = entry_.pathId;
            // The parameter points into entry_ and gives the length in bytes, so entry_ must not
            // change before the start is sent.
            start.tagInfo = util::StringParam{entry_.loadTestName.c_str(),
                                              static_cast<int32_t>(entry_.loadTestName.size()), ReportProtocol::UTF8_MARKER};
            start.kind = 100;
            start.value = 0;
            start.text = util::StringParam{"", 0, 367};
            start.tickCount = entry_.time;
            if (entry_.serverIdGiven) {
                start.cross[0] = entry_.serverId;
                start.cross[1] = entry_.agentId;
                start.cross[2] = entry_.tagId;
                start.cross[3] = entry_.sequence;
            }
            if (!entry_.foreignTag.empty()) {
                start.customTagKind = ev::StartRootPathArguments::CUSTOM_TAG_TEXT;
                start.customTag = entry_.foreignTag.c_str();
                start.customTagLength = static_cast<int32_t>(entry_.foreignTag.size());
                start.customTagTag = static_cast<int16_t>(ReportProtocol::UTF8_MARKER);
            }
            started = sender->send(start);
        } else {
            // Both kinds of continued path take the same fields, so they are filled through the
            // common type. Each is then sent as its own type, which is what tells the sender an
            // asynchronous call from a plain one.
            auto fill = [&](ev::StartPathArguments& start) {
                start.subAgentId = subAgentId;
                start.tagId = entry_.pathId;
                start.prevAgentId = entry_.agentId;
                start.prevTagId = entry_.tagId;
                start.prevTagHopCount = entry_.sequence;
                start.rootAgentId = entry_.originAgentId;
                start.rootTagId = entry_.originTagId;
                start.originCode = 100;
                start.threadId = 0;
                start.text = util::StringParam{"", 0, 367};
                start.tickCount = entry_.time;
            };
            if (entry_.async) {
                ev::StartLinkedRootPathArguments start;
                fill(start);
                started = sender->send(start);
            } else {
                ev::StartPathArguments start;
                fill(start);
                started = sender->send(start);
            }
        }
        if (started) {
            ev::MethodEntryArguments method;
            method.subAgentId = subAgentId;
            method.methodId = WEB_REQUEST_METHOD;
            method.serialNo = entry_.requestNumber;
            method.tickCount = entry_.time;
            method.cpuTime = entry_.cpuTime;
            method.tagId = entry_.pathId;
            method.tagHopCount = 1;
            method.attachments = &attachments_;
            const bool entered = sender->send(method);
            if (entered) {
                ev::InsertLinkArguments link;
                link.subAgentId = subAgentId;
                link.tagId = entry_.pathId;
                link.entryTagHopCount = 2;
                link.taggingSensorId = 100;
                link.tickCount = 0;
                sender->send(link);
            } else if (debugEvents()) {
                log(util::Log::DEBUG, "endWebRequestEntry: adding event failed");
            }
            // Recorded even when the method entry was refused, because the path itself has begun.
            // Without the record its exit would find nothing, and no end event would follow the
            // start.
            record(entry_.pathId, !entered);
        } else if (debugEvents()) {
            log(util::Log::DEBUG, "endWebRequestEntry: adding event failed");
        }
    }
    resetEntryAttachments();
    clearAttachments();
}

// Closes the path that endWebRequestEntry opened, matched by path id. An exit with an unknown id
// sends nothing, but the attachments are still reset so that they cannot leak into the next
// record.
void WebserverEventSenderRequestVisitorImpl::endWebRequestExit() {
    if (sharedCounter_ >= 0) agent_->recordSkippedEvents(sharedCounter_);
    const int32_t subAgentId = agent_->getSubAgentRegistry().lookup(exit_.slaveId);
    if (subAgentId == -1) {
        if (debugEvents()) {
            log(util::Log::DEBUG,
                "endWebRequestExit: discarding events of slave agent %" APR_UINT64_T_HEX_FMT
                " because it is not registered yet",
                idHex64(exit_.slaveId));
        }
        exitAttachment_.reset();
        endUserAttachment_.reset();
        mobileAttachment_.reset();
        clearAttachments();
        return;
    }
    const auto found = started_.find(exit_.pathId);
    if (found != started_.end()) {
        // A copy, so the later steps do not depend on the map entry that finish removes.
        const StartedEvent started = found->second;
        attachments_.add(&exitAttachment_);
        communication::EventSender* sender = agent_->getEventSender();
        if (exit_.time <= 0) {
            if (debugEvents()) {
                log(util::Log::DEBUG, "endWebRequestExit: discarding event because exitTime (%" APR_INT64_T_FMT ") <= 0",
                    static_cast<apr_int64_t>(exit_.time));
            }
        } else if (sender != nullptr) {
            ev::MethodExitArguments method;
            method.subAgentId = subAgentId;
            method.serialNo = exit_.requestNumber;
            method.tickCount = exit_.time;
            method.cpuTime = exit_.cpuTime;
            method.tagHopCount = 3;
            method.attachments = &attachments_;
            endStartedPath(*sender, started, method);
        }
        // Runs also when the exit time was unusable or there was no sender, so the id does not
        // stay open until it expires.
        finish(exit_.pathId);
    }
    cleanUp();
    exitAttachment_.reset();
    endUserAttachment_.reset();
    mobileAttachment_.reset();
    clearAttachments();
}

// A proxy report brings its fields complete, so no begin and put calls come before it. The path is
// started as a continuation of the request named in the report, then gets its method entry and
// link like a web request. Its id goes into the same started_ map as those of web requests, so the
// two kinds must not use one id at the same time.
void WebserverEventSenderRequestVisitorImpl::sendProxyEnter(const technology::ws::ProxyEnterReport& report) {
    clearAttachments();
    const int32_t subAgentId = agent_->getSubAgentRegistry().lookup(report.id);
    if (subAgentId == -1) {
        if (debugEvents()) {
            log(util::Log::DEBUG,
                "sendProxyEnter: discarding events of slave agent %" APR_UINT64_T_HEX_FMT
                " because it is not registered yet",
                idHex64(report.id));
        }
        clientAttachment_.reset();
        return;
    }
    const int32_t pathId = static_cast<int32_t>(report.tagNumber);
    communication::EventSender* sender = agent_->getEventSender();
    if (sender != nullptr) {
        ev::StartPathArguments start;
        start.subAgentId = subAgentId;
        start.tagId = pathId;
        start.prevAgentId = static_cast<int32_t>(report.subAgentId);
        start.prevTagId = static_cast<int32_t>(report.requestTagNumber);
        start.prevTagHopCount = static_cast<int32_t>(report.constant);
        start.rootAgentId = static_cast<int32_t>(report.originAgentId);
        start.rootTagId = static_cast<int32_t>(report.originTagId);
        start.originCode = 100;
        start.text = util::StringParam{"", 0, 367};
        start.tickCount = static_cast<int64_t>(report.start);
        if (!sender->send(start)) {
            if (debugEvents()) log(util::Log::DEBUG, "sendProxyEnter: adding start path event failed");
        } else {
            // Only the method entry decides what record notes. A refused link is logged but leaves
            // entered true, so the exit event is still sent later.
            bool entered = false;
            ev::MethodEntryArguments method;
            method.subAgentId = subAgentId;
            method.methodId = PROXY_REQUEST_METHOD;
            method.serialNo = static_cast<int32_t>(report.sequenceNumber);
            method.tickCount = static_cast<int64_t>(report.start);
            method.cpuTime = static_cast<int64_t>(report.cpuTime);
            method.tagId = pathId;
            method.tagHopCount = 1;
            method.attachments = &attachments_;
            entered = sender->send(method);
            if (!entered) {
                if (debugEvents()) log(util::Log::DEBUG, "sendProxyEnter: adding method entry event failed");
            } else {
                ev::InsertLinkArguments link;
                link.subAgentId = subAgentId;
                link.tagId = pathId;
                link.entryTagHopCount = 2;
                link.taggingSensorId = 100;
                link.tickCount = 0;
                if (!sender->send(link) && debugEvents()) {
                    log(util::Log::DEBUG, "sendProxyEnter: adding insert link event failed");
                }
            }
            // A refused start drops the whole path (counted by the sender as a skipped path):
            // its exit finds nothing started and sends nothing.
            record(pathId, !entered);
        }
    }
}

// The attachment is reset first and filled after the lookup, so it holds the data of this report
// alone. Uri, query, method and status are known to go with the exit, not with the entry.
void WebserverEventSenderRequestVisitorImpl::sendProxyExit(const technology::ws::ProxyExitReport& report) {
    clearAttachments();
    clientAttachment_.reset();
    const int32_t subAgentId = agent_->getSubAgentRegistry().lookup(report.id);
    if (subAgentId == -1) {
        if (debugEvents()) {
            log(util::Log::DEBUG,
                "sendProxyExit: discarding events of slave agent %" APR_UINT64_T_HEX_FMT
                " because it is not registered yet",
                idHex64(report.id));
        }
        return;
    }
    clientAttachment_.setText(0, report.uri.c_str());
    clientAttachment_.setText(1, report.query.c_str());
    clientAttachment_.setText(2, report.method.c_str());
    clientAttachment_.setNumber(static_cast<int32_t>(report.status));
    attachments_.add(&clientAttachment_);
    const int32_t pathId = static_cast<int32_t>(report.tagNumber);
    if (started_.count(pathId) != 0) {
        const int64_t end = static_cast<int64_t>(report.end);
        communication::EventSender* sender = agent_->getEventSender();
        if (end <= 0) {
            if (debugEvents()) {
                log(util::Log::DEBUG, "sendProxyExit: discarding event because exitTime (%" APR_INT64_T_FMT ") <= 0",
                    static_cast<apr_int64_t>(end));
            }
        } else if (sender != nullptr) {
            ev::MethodExitArguments method;
            method.subAgentId = subAgentId;
            method.serialNo = static_cast<int32_t>(report.sequenceNumber);
            method.tickCount = end;
            method.cpuTime = static_cast<int64_t>(report.cpuTime);
            method.tagHopCount = 3;
            method.attachments = &attachments_;
            // The started event is passed as a reference into the map. That holds because nothing
            // is removed until finish runs after the send; the two must stay in this order. The
            // message also appears when the entry had failed earlier, since no exit is sent then.
            if (!endStartedPath(*sender, started_.at(pathId), method) && debugEvents()) {
                log(util::Log::DEBUG, "sendProxyExit: adding method exit event failed");
            }
        }
        finish(pathId);
    }
    cleanUp();
    clientAttachment_.reset();
    clearAttachments();
}

// The arguments point into action_ and copy no text, so action_ must stay unchanged until
// sendEvent returns. No registry lookup is made, so an action is sent whether or not its sub-agent
// is registered.
void WebserverEventSenderRequestVisitorImpl::endEndUserAction() {
    communication::EventSender* sender = agent_->getEventSender();
    if (sender != nullptr) {
        EndUserActionEventProvider provider(agent_);
        EndUserActionArguments arguments;
        arguments.query = action_.query.c_str();
        arguments.sessionCookie = action_.sessionId.c_str();
        arguments.userAgent = action_.userAgent.c_str();
        arguments.remoteAddress = action_.remoteAddress.c_str();
        arguments.referer = action_.referer.c_str();
        arguments.applicationName = action_.applicationName.c_str();
        arguments.tickCount = action_.tickCount;
        arguments.latency = action_.latency;
        arguments.postBody = reinterpret_cast<const char*>(action_.body.data());
        arguments.postBodyLength = static_cast<int32_t>(action_.body.size());
        sender->sendEvent(provider, arguments);
    }
    clearAttachments();
}

// Maps the mobile fields to the event's own: the payload is sent as the query and the body as the
// crash report. As above, the pointers refer to mobileAction_ and are valid only while it is
// unchanged.
void WebserverEventSenderRequestVisitorImpl::endMobileEndUserAction() {
    communication::EventSender* sender = agent_->getEventSender();
    if (sender != nullptr) {
        EndUserMobileActionEventProvider provider(agent_);
        EndUserMobileActionArguments arguments;
        arguments.url = mobileAction_.url.c_str();
        arguments.query = mobileAction_.payload.c_str();
        arguments.applicationName = mobileAction_.applicationName.c_str();
        arguments.remoteAddress = mobileAction_.remoteAddress.c_str();
        arguments.tickCount = mobileAction_.tickCount;
        arguments.crashReportState = mobileAction_.crashReportState;
        arguments.crashReport = reinterpret_cast<const char*>(mobileAction_.body.data());
        arguments.crashReportLength = static_cast<int32_t>(mobileAction_.body.size());
        sender->sendEvent(provider, arguments);
    }
    clearAttachments();
}

// The same report serves two purposes. For an id the registry does not know it registers the
// sub-agent; for a known id the properties are taken as its losses. Path events of a sub-agent are
// discarded as long as the lookup gives -1, so its first property report has to come before them.
void WebserverEventSenderRequestVisitorImpl::sendSubAgentProperties(
    const technology::ws::SubAgentProperties& properties) {
    util::Properties map(nullptr, false);
    for (const auto& entry : properties.properties) map.put(entry.first.c_str(), entry.second.c_str());
    if (agent_->getSubAgentRegistry().lookup(properties.id) != -1) {
        agent_->takeSubAgentLosses(properties.id, map);
        return;
    }
    agent_->registerSubAgent(properties.id, properties.name, map);
}

void WebserverEventSenderRequestVisitorImpl::sendWebserverMetrics(const technology::ws::WebserverMetricsReport& report) {
    WebserverMetricsRecord record;
    record.slaveId = report.id;
    record.requests = static_cast<int64_t>(report.requests);
    record.traffic = static_cast<int64_t>(report.bytes);
    record.idleWorkers = static_cast<int32_t>(report.idleWorkers);
    record.busyWorkers = static_cast<int32_t>(report.busyWorkers);
    record.maximumWorkers = static_cast<int32_t>(report.maxWorkers);
    record.restartTime = static_cast<int64_t>(report.startTime);
    record.currentTime = static_cast<int64_t>(report.sampleTime);
    record.uptime = static_cast<int64_t>(report.uptime);
    // The six extra values are told apart by position alone, so this order must match the one in
    // which the report was filled.
    record.activeConnections = static_cast<int32_t>(report.extra[0]);
    record.accepted = static_cast<int32_t>(report.extra[1]);
    record.handled = static_cast<int32_t>(report.extra[2]);
    record.reading = static_cast<int32_t>(report.extra[3]);
    record.writing = static_cast<int32_t>(report.extra[4]);
    record.waiting = static_cast<int32_t>(report.extra[5]);
    agent_->processWebserverMetrics(record);
}

// Translates the sub-agent's 64-bit id into the 32-bit one of the registry before the status goes
// to the instrumentor client. A status for an unregistered id is logged and dropped, and without a
// client nothing is passed on.
void WebserverEventSenderRequestVisitorImpl::sendSubAgentStatus(uint64_t slaveId, uint32_t status) {
    log(util::Log::FINE, "Subagent Status changed for slave agent %" APR_UINT64_T_HEX_FMT ", new status=%d",
        idHex64(slaveId), static_cast<int>(status));
    const int32_t subAgentId = agent_->getSubAgentRegistry().lookup(slaveId);
    if (subAgentId == -1) {
        log(util::Log::FINE,
            "Subagent Status change for slave agent %" APR_UINT64_T_HEX_FMT " ignored: slave agent not found",
            idHex64(slaveId));
        return;
    }
    InstrumentorClient* client = agent_->getInstrumentorClient();
    if (client != nullptr) client->updateSubAgentStatus(subAgentId, static_cast<int32_t>(status));
}

// Replays the buffer filled since beginEventBlock. Only the position is set back here; the limit
// stands as it was left and marks the end of the data. The block is counted before parsing, so a
// refused one counts as well.
void WebserverEventSenderRequestVisitorImpl::endEventBlock() {
    ++eventBlocks_;
    // The block is left empty for the next record, also when its replay was refused part-way.
    struct Emptied {
        communication::ByteBuffer& block;
        ~Emptied() {
            block.setPosition(0);
            block.setLimit(0);
        }
    } emptied{eventBlock_};
    eventBlock_.setPosition(0);
    // The parser gets the time once, before it reads, so the whole block is handled with a single
    // current time.
    parser_.setNow(now());
    parser_.parse(eventBlock_, agent_);
    cleanUp();
}

// Called after exits and event blocks, but does its work only when more than the interval has
// passed since the last run or finished_ has grown beyond its threshold. The second condition
// bounds the set under heavy load, when many paths end within one interval.
void WebserverEventSenderRequestVisitorImpl::cleanUp() {
    const int64_t current = now();
    if (current - lastCleanUp_ <= CLEANUP_INTERVAL_NANOS && finished_.size() <= FINISHED_CLEANUP_THRESHOLD) return;
    const bool debug = debugSkippedEvents();
    if (debug) {
        log(util::Log::DEBUG, "Cleaning up startedEvents. startedEvents:%d startedEventsQueue:%d finishedEvents:%d",
            static_cast<int>(started_.size()), static_cast<int>(queue_.size()), static_cast<int>(finished_.size()));
    }
    lastCleanUp_ = current;
    parser_.expireChainlets(agent_, current);
    // Kept entries move up behind the ones read, in their order.
    size_t kept = 0;
    // Compacts the queue in one pass. With A, B and C queued and B finished, A stays at 0, C moves
    // to 1 and kept ends as 2. The write index cannot overtake the read index, so no unread entry
    // is overwritten.
    for (size_t i = 0; i < queue_.size(); ++i) {
        const StartedEvent event = queue_[i];
        const bool finished = finished_.count(event.pathId) != 0;
        if (!finished && current - event.time <= STARTED_EXPIRY_NANOS) {
            queue_[kept++] = event;
            continue;
        }
        // One finished mark pays for one queue entry. If an id was started, ended and started
        // again, the queue holds it twice with a single mark: the first entry uses up the mark and
        // goes, and the second is kept as a path that is still open.
        forgetFinished(event.pathId);
        // A path whose exit never came goes with its queue entry, unless a later start replaced it.
        const auto found = started_.find(event.pathId);
        if (!finished && found != started_.end() && found->second.time == event.time) forgetStarted(found);
    }
    queue_.resize(kept);
    // The room a burst left is given back once three quarters of it stand empty.
    if (queue_.capacity() > 4096 && kept < queue_.capacity() / 4) queue_.shrink_to_fit();
    if (debug) {
        // The duration is turned from nanoseconds into whole milliseconds, so a run of 2500000
        // nanoseconds is logged as 2.
        log(util::Log::DEBUG,
            "Finished cleaning up startedEvents. startedEvents:%d startedEventsQueue:%d finishedEvents:%d. "
            "Time:%" APR_INT64_T_FMT,
            static_cast<int>(started_.size()), static_cast<int>(queue_.size()), static_cast<int>(finished_.size()),
            static_cast<apr_int64_t>((now() - current) / 1000000));
    }
}

}  // namespace agent::wsmaster
