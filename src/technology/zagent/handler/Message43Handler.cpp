/*
 * Carries out the messages of protocol 04.03 and is the base on which the later versions build by
 * overriding single methods. An init message comes first: it creates the address space, registers
 * it with the agent, links a sub-agent to its data collector and queues the answer. Registrations,
 * statistics and clock ticks that follow are looked up through that space and passed on to the
 * agent or the collector. Agent, throttler, outbound queue and id manager are all reached through
 * agent_, and much of the code returns quietly while it is null. Two mutexes guard the handler's
 * own shared state, the set of warned sub-agents and the statement cache.
 */
#include "technology/zagent/handler/Message43Handler.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "agent/Agent.h"
#include "agent/CapturedArgument.h"
#include "agent/Chainlet.h"
#include "agent/LinkId.h"
#include "agent/SQLNodeAttachment.h"
#include "agent/TraceTag.h"
#include "technology/zagent/zos/SubAgentIdManager.h"
#include "technology/zagent/zos/SubAgentProperties.h"
#include "technology/zagent/handler/HandlerAgent.h"
#include "technology/zagent/handler/HandlerText.h"
#include "technology/zagent/model/AbstractSubAgentAddressSpace.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/model/MessageSide.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "util/LogMessageThrottler.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/CaptureType.h"
#include "technology/zagent/protocol/osr/communication/Attachments.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "util/Counter.h"
#include "util/Properties.h"

namespace zagent::handler {

namespace oc = protocol::osr::communication;

using namespace text;

namespace {

// Masks off the top bit, so that an unsigned 64-bit time stamp fits a signed one without turning
// negative.
constexpr uint64_t TOP_BIT_CLEAR = 0x7FFFFFFFFFFFFFFFULL;
constexpr int64_t MICROS_PER_MINUTE = 60000000;

// Text beyond 2047 characters is cut; vsnprintf still ends it with a NUL. The argument list is
// used up by the call, so the caller may only end it afterwards.
std::string formatText(const char* format, va_list arguments) {
    char buffer[2048];
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    return buffer;
}

}  // namespace

// The order of the rows is part of the protocol: row n belongs to bit 1 << n of a registration's
// API type. MQ is bit 1, DB2 bit 2, DL/I bit 4 and IMSDB2 bit 8, so a new row may only go at the
// end.
Message43Handler::Message43Handler(HandlerAgent* agent) : apiMappings_(16), agent_(agent) {
    apiMappings_.add({"MQ", "MQSeries"});
    apiMappings_.add({"SQL", "DB2"});
    apiMappings_.add({"SQL", "DL/I"});
    apiMappings_.add({"SQL", "IMSDB2"});
    // The copy takes its length from the constant and not from the string, so the text and
    // LAST_NODE_NAME_SIZE have to change together.
    const std::string lastNode = protocol::osr::StringConv::toEbcdic("LastNode");
    std::memcpy(lastNodeName_, lastNode.data(), LAST_NODE_NAME_SIZE);
}

Message43Handler::~Message43Handler() = default;

// --- shared rules -------------------------------------------------------------------------------

void Message43Handler::log(int32_t level, const char* format, ...) {
    // A line logged while there is no agent is dropped, so callers need no check of their own.
    if (agent_ == nullptr || agent_->getAgent() == nullptr) return;
    // Formatted only when the agent's log will write it.
    if (!agent_->writesLog(level)) return;
    va_list arguments;
    va_start(arguments, format);
    const std::string text = formatText(format, arguments);
    va_end(arguments);
    // The finished text goes in as an argument and not as the format, because it can hold percent
    // signs that came from message data and must not be expanded a second time.
    agent_->getAgent()->log(level, "%s", text.c_str());
}

// The setting is read anew on each call rather than kept in the handler.
bool Message43Handler::isDebugChainlet() const {
    return agent_ != nullptr && (agent_->getRoadSettings() & model::AddressSpaceHost::DEBUG_CHAINLET) != 0;
}

bool Message43Handler::isDebugTagging() const {
    return agent_ != nullptr && (agent_->getRoadSettings() & model::AddressSpaceHost::DEBUG_TAGGING) != 0;
}

std::string Message43Handler::messageContext(model::AddressSpace* space, Message* message,
                                             context::CicsContext* context) {
    // A missing message gives an empty text rather than a failure, while space and context are
    // passed on as they are, null included.
    return message == nullptr ? std::string() : model::formatMessageContext(space, *message, context);
}

namespace {

// The failure line of a kind: two texts, the message's context and the error's, or the error's
// first when errorFirst.
struct FailureText {
    // Needs exactly two %s and no other conversion, since fillIn replaces the first two and copies
    // the rest as it stands.
    const char* format;
    // Set for the two registration kinds, whose texts carry the error in the brackets and the
    // message's context at the end.
    bool errorFirst;
};

// The texts are literals, so the pointer in the result stays valid for the life of the program. A
// new message kind works without a row here; it then gets the general text of the default case.
FailureText failureText(int32_t kind) {
    using oc::EventId;
    switch (kind) {
        case EventId::Init:
            return {"Exception while handling an init message[%s]: %s", false};
        case EventId::UnInit:
            return {"Exception while handling an uninit message[%s]: %s", false};
        case EventId::Ping:
            return {"Exception while handling a ping message[%s]: %s", false};
        case EventId::TestForSMO:
            return {"Exception while handling a test for SMO access message[%s]: %s", false};
        case EventId::Control:
            return {"Exception while handling a control message[%s]: %s", false};
        case EventId::RegisterTransformation:
            return {"Exception[%s] occurred while registering a method: %s", true};
        case EventId::RegisterConnectionPool:
            return {"Exception[%s] occured while registering a connection pool: %s", true};
        case EventId::Enter:
            return {"Exception while handling an enter message[%s]: %s", false};
        // Both ways of leaving a method share one text; the kind is still told apart in the
        // throttling key of reportDropped.
        case EventId::Exit:
        case EventId::ExitException:
            return {"Exception during exit message[%s]: %s", false};
        case EventId::Capture:
            return {"Exception while handling a capture message[%s]: %s", false};
        case EventId::Attachment:
            return {"Exception during attachment processing. Message: %s Error:%s", false};
        case EventId::StartPath:
            return {"Exception while handling a Start Path message[%s]: %s", false};
        case EventId::EndPath:
            return {"Exception while handling an End Path message[%s]: %s", false};
        case EventId::StartLinkedPath:
            return {"Exception while handling a Start Linked Path message[%s]: %s", false};
        case EventId::InsertLink:
            return {"Exception while handling an Insert Linked Path message[%s]: %s", false};
        case EventId::InternalLog:
            return {"Exception while handling an internal logging message[%s]: %s", false};
        case EventId::ListLogFiles:
            return {"Exception while handling a list log files message[%s]: %s", false};
        case EventId::SendLogFile:
            return {"Exception while handling a send log file message[%s]: %s", false};
        case EventId::LogInfo:
            return {"Exception while handling a log info message[%s]: %s", false};
        case EventId::Metric:
            return {"Exception while handling a metric message[%s]: %s", false};
        case EventId::ThreadMapping:
            return {"Exception while handling a thread mapping message[%s]: %s", false};
        case EventId::BootstrapRequest:
            return {"Exception while handling a bootstrap request message[%s]: %s", false};
        default:
            return {"Exception while handling a message[%s]: %s", false};
    }
}

// format with its two %s replaced by first and second.
std::string fillIn(const char* format, const std::string& first, const std::string& second) {
    // Built by hand and not with snprintf, so the inserted texts can be of any length. They are
    // appended whole and not scanned again: a "%s" inside the first text is not taken for the
    // second place.
    std::string out;
    const std::string* next[] = {&first, &second};
    size_t filled = 0;
    for (const char* at = format; *at != '\0'; ++at) {
        // Looking one character ahead stays inside the string, as a trailing percent sign is
        // followed by the closing NUL. After two replacements a further %s is copied literally.
        if (at[0] == '%' && at[1] == 's' && filled < 2) {
            out += *next[filled++];
            // Steps onto the 's'; the loop's own increment then steps past it.
            ++at;
        } else {
            out += *at;
        }
    }
    return out;
}

}  // namespace

void Message43Handler::reportFailure(model::AddressSpace* space, context::CicsContext* context, Message* message,
                                     const std::exception& error) {
    // The error's text is only borrowed for the call, which is enough because reportDropped builds
    // its line before it returns.
    reportDropped(space, context, message, error.what());
}

// Reports a message that was given up, throttled by message kind: a flood of failing captures does
// not silence a failing init. Without a message there is no kind to throttle by, so nothing is
// logged.
void Message43Handler::reportDropped(model::AddressSpace* space, context::CicsContext* context, Message* message,
                                     const char* reason) {
    if (message == nullptr || agent_ == nullptr) return;
    const int32_t kind = message->getType();
    std::string folded;
    // Asked before the context is looked up and formatted, so that a suppressed failure costs
    // little. What the throttler puts into folded is appended to the line that does pass.
    if (!agent_->getThrottler().passFolded(util::String(("ZHANDLERFAILURE" + std::to_string(kind)).c_str()), folded)) {
        return;
    }
    // The caller's context and space win; those attached to the message only fill the gaps.
    if (context == nullptr) context = model::contextOf(*message);
    if (space == nullptr) space = model::spaceOf(*message);
    const FailureText text = failureText(kind);
    const std::string where = messageContext(space, message, context);
    const std::string line =
        text.errorFirst ? fillIn(text.format, reason, where) : fillIn(text.format, where, reason);
    log(SEVERE, "%s%s", line.c_str(), folded.c_str());
}

// True tells the caller to drop the message, since a data collector runs no traced work of its
// own. A null space answers false, so callers still have to check for it themselves.
bool Message43Handler::isDataCollectorGuarded(model::AddressSpace* space, Message* message,
                                              context::CicsContext* context) {
    if (space == nullptr || !space->isDataCollector()) return false;
    // The ASID is shown as a signed 16-bit number, as in the key of checkInstrumentorInactive:
    // 0x8001 appears as -32767.
    log(SEVERE, "Address space is a Osr. Should not receive any events. message[%s], asid:%i",
        messageContext(space, message, context).c_str(), static_cast<int16_t>(message->getAsid()));
    return true;
}

// True tells the caller to stop. It tests the context attached to the message, not one the caller
// may hold, and the message itself must not be null. The kind is only wording for the log line.
bool Message43Handler::isContextMissing(model::AddressSpace* space, Message* message, const char* kind) {
    if (model::contextOf(*message) != nullptr) return false;
    log(SEVERE, "No valid context while handling %s[%s], asid:%i", kind, messageContext(space, message, nullptr).c_str(),
        static_cast<int16_t>(message->getAsid()));
    return true;
}

// The result is at least 1, so a time stamp that was sent cannot be mistaken for zero:
// 0x8000000000000005 gives 5, and 0x8000000000000000 gives 1.
int64_t Message43Handler::clientTicks(uint64_t timeStamp) {
    const auto ticks = static_cast<int64_t>(timeStamp & TOP_BIT_CLEAR);
    return ticks == 0 ? 1 : ticks;
}

// Converts the mainframe's clock format, in which 4096 units are one microsecond, to nanoseconds:
// 4096 gives 4096 * 1000 / 4096 = 1000. The result is cut, not rounded, and at least 1: 4 units
// would be 0 and are answered as 1.
int64_t Message43Handler::cpuNanos(uint64_t stck) {
    const uint64_t value = stck & TOP_BIT_CLEAR;
    // (value * 1000) >> 12 from the two halves: the high half's product shifted left by 32 has
    // no bits in the 12 that the shift drops.
    const uint64_t high = (value >> 32) * 1000;
    // The split avoids overflow: value * 1000 in one step would leave 64 bits once value passes
    // about 1.8e16. For 2^32 the high half is 1, giving 1000 << 20 = 1048576000, and the low half
    // adds nothing.
    const uint64_t low = (value & 0xFFFFFFFFULL) * 1000;
    const auto nanos = static_cast<int64_t>((high << 20) + (low >> 12));
    return nanos == 0 ? 1 : nanos;
}

// Answers -1 when the line must not be logged, otherwise the throttling window in minutes for use
// in its text. A window of 300000000 microseconds gives 5; one below a minute gives 0, which still
// means that the line may be logged, so callers must test for -1 and not for zero.
int64_t Message43Handler::throttledMinutes(const char* key) {
    if (agent_ == nullptr) return -1;
    const int64_t window = agent_->getThrottler().shouldLog(util::String(key));
    return window == 0 ? -1 : window / MICROS_PER_MINUTE;
}

// The key alone decides what is throttled together, so two different texts under one key would
// suppress each other.
void Message43Handler::logFolded(const util::String& key, const char* text) {
    if (agent_ == nullptr) return;
    std::string folded;
    if (agent_->getThrottler().passFolded(key, folded)) log(SEVERE, "%s%s", text, folded.c_str());
}

// A context keeps the chainlet of its running path; only a context without one gets a new one by
// key. The context must not be null, nor the space when there is no path yet. Null comes back
// without an agent, and callers must expect it.
agent::Chainlet* Message43Handler::takeChainlet(model::AddressSpace* space, context::CicsContext* context,
                                                Message* message) {
    if (context->getPath() != nullptr) return context->getPath();
    if (agent_ == nullptr) return nullptr;
    // The key: the first four bytes of the path id, then the sub-agent id.
    uint8_t key[8];
    // Only half of the path id fits the key. Adding the sub-agent id keeps equal path beginnings
    // from two sub-agents apart.
    std::memcpy(key, message->getPathId(), 4);
    const uint32_t subAgentId = space->getSubAgentId();
    std::memcpy(key + 4, &subAgentId, 4);
    return context->getOrCreateChainletId(agent_->getHost(), key, space);
}

// The key has to be in the form that checkInstrumentorInactive builds, the host name, a dot and
// the signed ASID.
bool Message43Handler::isWarned(const std::string& key) {
    std::lock_guard<std::mutex> guard(warnedMutex_);
    return warnedSubAgents_.count(key) != 0;
}

// Equal texts answer the same pointer, which points into the cache itself and is used after the
// lock is released. Entries therefore must not be erased while the handler lives, and the
// container has to be one that keeps its elements in place as it grows.
const std::string* Message43Handler::internStatement(const std::string& text) {
    std::lock_guard<std::mutex> guard(statementMutex_);
    return &*statementCache_.insert(text).first;
}

std::string Message43Handler::formatCapturedValue(const agent::CapturedArgument& argument) {
    // The full qualification is needed: the bare name would find this member first and call itself
    // without end.
    return protocol::osr::communication::formatCapturedValue(argument);
}

// Sets level only for the ids named here and leaves it alone for the rest, so the caller must put
// its default in before the call.
std::string Message43Handler::messageId(const std::string& ebcdicId, int32_t& level) {
    const std::string id = untilNul(protocol::osr::StringConv::toAscii(ebcdicId));
    if (id == "ZQVC010I" || id == "ZQVL001I") {
        level = FINE;
    } else if (id == "OSR951I") {
        level = CONFIG;
    }
    return id;
}

// --- slots without behaviour in this version ----------------------------------------------------

bool Message43Handler::registerBuiltInTransformations(model::AddressSpace* /*space*/) { return true; }
// The empty bodies accept their messages without effect until a later version overrides them. The
// true of registerBuiltInTransformations above matters, though: handleInitMessage takes false as
// the end of a sub-agent's init.
void Message43Handler::handleBootstrapRequestMessage(oc::BootstrapRequestMessage* /*message*/) {}
void Message43Handler::handleControlMessage(model::AddressSpace* /*space*/, oc::ControlMessage* /*message*/) {}
void Message43Handler::handleListLogFilesMessage(model::AddressSpace* /*space*/, oc::ListLogFilesMessage* /*message*/) {
}
void Message43Handler::handleLogInfoMessage(oc::LogInfoMessage* /*message*/) {}
void Message43Handler::handleNoopMessage(oc::NoopMessage* /*message*/) {}
void Message43Handler::handleSendLogFileMessage(model::AddressSpace* /*space*/, oc::SendLogFileMessage* /*message*/) {}
void Message43Handler::handleTestForSMOMessage(model::AddressSpace* /*space*/, context::CicsContext* /*context*/,
                                               oc::TestForSMOMessage* /*message*/) {}
void Message43Handler::handleMetricMessage(model::AddressSpace* /*space*/, oc::MetricMessage* /*message*/) {}
void Message43Handler::handleThreadMappingMessage(model::AddressSpace* /*space*/,
                                                  oc::PellinThreadMappingMessage* /*message*/) {}

void Message43Handler::handleStartPathMessage(model::AddressSpace* /*space*/, context::CicsContext* /*context*/,
                                              oc::StartPathMessage* /*message*/) {
    // No path is started here, and the line is throttled because a client that sends one such
    // message will probably send many.
    logFolded("USS00015", "StartPathMessage is not supported in version 4.3 of the USS Agent protocol.");
}

void Message43Handler::handleEndPathMessage(model::AddressSpace* space, context::CicsContext* context,
                                            oc::EndPathMessage* message) {
    logFolded("USS00016", "EndPathMessage is not supported in version 4.3 of the USS Agent protocol.");
    // A 04.03 path ends with the exit of its last open method, which gives its context back; an End
    // Path after it finds a context made for itself alone, which nothing but the reaper would end.
    if (context == nullptr && message != nullptr) context = model::contextOf(*message);
    // subAgentOf may give null, for instance for a null space; the context is then left alone, as
    // ending it needs its sub-agent.
    model::AbstractSubAgentAddressSpace* subAgent = subAgentOf(space);
    // A context with open methods is not touched, as its path still ends with the exit of the last
    // of them.
    if (context != nullptr && context->getMethodDepth() == 0 && subAgent != nullptr && agent_ != nullptr) {
        agent_->getHost()->endCorruptContext(subAgent, context, false);
    }
}

// --- registrations ------------------------------------------------------------------------------

void Message43Handler::fillSubAgentProperties(util::Properties& properties, model::AddressSpace* space,
                                              const oc::InitMessage& message) {
    // Adds to the caller's properties in place. Later versions extend the set by overriding this,
    // so handleInitMessage calls it for sub-agents and data collectors alike.
    if (agent_ != nullptr && space != nullptr) agent_->buildSubAgentProperties(properties, *space, message);
}

// Types and values go together by position: the program name as text, then the source line and the
// section as numbers. An override that appends types has to answer the new total, and its
// addStaticSqlArguments has to supply the values in the same order.
int32_t Message43Handler::addStaticSqlArgumentTypes(util::ArrayList<agent::CaptureType>& types) {
    types.add(static_cast<agent::CaptureType>(agent::CapturedArgument::TYPE_TEXT));
    types.add(static_cast<agent::CaptureType>(agent::CapturedArgument::TYPE_INT32));
    types.add(static_cast<agent::CaptureType>(agent::CapturedArgument::TYPE_INT32));
    return 3;
}

void Message43Handler::addStaticSqlArguments(context::CicsContext* context, const oc::StaticSqlNodeOSRAttachment& sql,
                                             agent::SQLNodeAttachment* pooled, uint16_t /*ccsid*/) {
    if (context == nullptr) return;
    auto* space = subAgentOf(model::spaceOf(sql));
    // Interned, so that the many statements of one program share a single string whose address
    // outlives the message.
    const std::string* program = internStatement(sql.getSqlProgramName());
    // The section and the verb are cut to their low 16 bits, so 0x00010005 becomes 5. The static
    // SQL pool is null when the message's space is no sub-agent.
    context->setStaticSqlStatement(program, sql.getSrcProgramLine(), static_cast<uint16_t>(sql.getSrcProgramSection()),
                                   static_cast<uint16_t>(sql.getSqlVerb()), pooled,
                                   space != nullptr ? space->getStaticSqlPool() : nullptr, *program);
}

// Answers true even when there is no sub-agent and out is emptied, so the result does not say
// whether a name was found.
bool Message43Handler::getMethodName(model::AddressSpace* space, uint32_t methodId, std::string& out) {
    auto* subAgent = subAgentOf(space);
    out = subAgent != nullptr ? subAgent->getMethodName(methodId) : std::string();
    return true;
}

// Registers the method with the agent first and then ties the agent's id to the transformation id
// the mainframe side uses. Answers the agent's method id, or 0 when the message was not processed.
int32_t Message43Handler::handleRegisterTransformationMessage(model::AddressSpace* space,
                                                              oc::RegisterTransformationMessage* message) {
    if (isDataCollectorGuarded(space, message, nullptr)) return 0;
    auto* subAgent = subAgentOf(space);
    if (message == nullptr || subAgent == nullptr || agent_ == nullptr) return 0;
    const uint16_t ccsid = ccsidOf(space);
    std::string className = message->getClassName();
    const std::string& methodName = message->getMethodName();
    const uint32_t mask = message->getApiType();

    std::unique_ptr<util::ArrayList<agent::CaptureType>> captureTypes;
    int32_t argumentCount = 0;
    // Bit 2 is the DB2 row of the mappings. Only with it does the method declare captured
    // arguments; bits 4 and 8 alone, though they are SQL rows as well, pass a null list.
    if ((mask & 2) != 0) {
        captureTypes.reset(new util::ArrayList<agent::CaptureType>());
        argumentCount = addStaticSqlArgumentTypes(*captureTypes);
    }
    std::vector<std::string> technologies;
    // Collects a technology for each set bit. A class name is taken from the mappings only if the
    // message has none, and then the highest set bit wins: mask 5 lists the technologies of rows 0
    // and 2 and takes the class name of row 2.
    for (uint64_t bit = 0; bit < apiMappings_.size(); ++bit) {
        if ((mask & (1U << bit)) == 0) continue;
        technologies.push_back(apiMappings_.get(bit).technologyName);
        if (message->getClassName().empty()) className = apiMappings_.get(bit).apiTypeName;
    }
    // A class name taken from the mappings is ASCII.
    const uint16_t classCcsid = message->getClassName().empty() && mask != 0 ? AGENT_CCSID : ccsid;
    // Each text is handed over with its own CCSID, because the class name may be ASCII from the
    // mappings while the method name is still in the code page of the address space.
    const int32_t methodId = agent_->registerTransformation(param(className, classCcsid), param(methodName, ccsid),
                                                            captureTypes.get(), technologies);
    if (isDebugChainlet()) {
        // Converted for the log line alone. A class name from the mappings is already ASCII and
        // would be garbled by the conversion, hence the test of both CCSIDs; other code pages are
        // logged as they came.
        const std::string classText = ccsid == 37 && classCcsid == 37 ? protocol::osr::StringConv::toAscii(className) : className;
        const std::string methodText = ccsid == 37 ? protocol::osr::StringConv::toAscii(methodName) : methodName;
        log(INFO,
            "nxi.Registered method name for asid[%i] from transformationId, className=%s, methodName=%s, "
            "methodIdFromCics=%X, method_id=%d, %d arguments, ccsid=%d",
            static_cast<int16_t>(message->getAsid()), classText.c_str(), methodText.c_str(),
            message->getTransformationId(), methodId, argumentCount, ccsid);
    }
    // Comes last because it needs the id the agent has just given.
    subAgent->registerTransformation(methodName.data(), static_cast<uint32_t>(methodName.size()), ccsid, methodId,
                                     message->getTransformationId());
    return methodId;
}

// --- init and uninit ----------------------------------------------------------------------------

bool Message43Handler::checkInstrumentorInactive(const oc::InitMessage& message, const std::string& hostName) {
    // True refuses the init. Data collectors are let through even while the instrumentor is
    // inactive, since sub-agents cannot register without one.
    if (message.getSubsystemType() == model::AddressSpace::DATA_COLLECTOR || agent_ == nullptr) return false;
    char key[320];
    std::snprintf(key, sizeof key, "%s.%i", hostName.c_str(), static_cast<int16_t>(message.getAsid()));
    if (agent_->getAgent()->isActive()) {
        std::lock_guard<std::mutex> guard(warnedMutex_);
        // Forgetting the key makes the warning appear again if the instrumentor later becomes
        // inactive once more.
        warnedSubAgents_.erase(key);
        return false;
    }
    std::string jobName = untilNul(protocol::osr::StringConv::toAscii(message.getJobname()));
    // Cuts the blanks that pad the name. For a name of blanks alone the search gives npos, and
    // npos + 1 wraps to 0, so the whole text is erased.
    jobName.erase(jobName.find_last_not_of(' ') + 1);
    char text[1024];
    std::snprintf(text, sizeof text,
                  "The subagent[%s-%s] could not be registered, since the instrumentor is not active. This is "
                  "probably due to the TolvarAgent not matching a system profile, or capture being disabled for "
                  "this TolvarAgent.",
                  jobName.c_str(), key);
    // Each refused attempt leaves a fine line; the severe one below appears once per host and ASID
    // until the instrumentor is active again.
    log(FINE, "%s", text);
    bool first;
    {
        std::lock_guard<std::mutex> guard(warnedMutex_);
        // The insert tests and records in one step under the lock, so of two threads refusing the
        // same sub-agent just one logs the severe line. Logging itself happens after the lock is
        // released.
        first = warnedSubAgents_.insert(key).second;
    }
    if (first) log(SEVERE, "%s", text);
    return true;
}

// Answers the address space, or null when the init is refused or broken off. A space that comes
// back is not proof of a full registration: it is also returned without an outbound processor or
// while no sub-agent id is available.
model::AddressSpace* Message43Handler::handleInitMessage(oc::InitMessage* message) {
    if (message == nullptr || agent_ == nullptr) return nullptr;
    const HandlerAgent::InitOrigin origin = agent_->getInitOrigin(*message);
    if (checkInstrumentorInactive(*message, origin.hostName)) return nullptr;
    uint16_t collectorAsid = 0;
    // collectorAsid is filled in by this call and is later sent back in the InitD event.
    model::AddressSpace* space = agent_->createAddressSpaceForInit(*message, origin.hostName, collectorAsid);
    if (space == nullptr) return nullptr;
    // A sub-agent is usable only through its data collector, so one arriving before it is turned
    // away here, ahead of being marked as registered.
    if (space->isSubAgent() && origin.dataCollector == nullptr) return nullptr;
    space->setRegistered(true);
    // From here on lookups that start from the message, such as those for log lines, find the new
    // space.
    model::setSpaceOf(*message, space);
    // Without an outbound processor no answer can be sent, so the init ends before ids and
    // properties are dealt with.
    if (!agent_->hasOutboundProcessor()) return space;

    util::Properties properties(nullptr, false);
    const char* version =
        "%s, subagentid[%x] %s[%s], %s release %s was successfully registered with osr[%i] "
        "using protocol version=%d.%d.%d";
    if (message->getSubsystemType() != model::AddressSpace::DATA_COLLECTOR) {
        fillSubAgentProperties(properties, space, *message);
        log(INFO, "Attempting to register subagent %s", space->toString().c_str());
        const int32_t subAgentId = agent_->getSubAgentId(*space);
        // Nothing can be registered under -1. The method leaves before linking the collector and
        // before queueing an InitD event, so the client gets no confirmation.
        if (subAgentId == -1) {
            log(WARNING, "%s: No valid subAgentId available yet!", "handler::Message43Handler::handleInitMessage");
            return space;
        }
        const int32_t result = agent_->registerSubAgent(subAgentId, properties);
        if (agent_->isPlaybackMode()) registerBuiltInTransformations(space);
        if (auto* subAgent = subAgentOf(space)) {
            uint64_t pathId;
            // Copied bytewise, as the path id is a byte field and need not be aligned for a 64-bit
            // read.
            std::memcpy(&pathId, message->getPathId(), sizeof pathId);
            subAgent->setTransactionContext(pathId);
        }
        if (auto* subAgent = subAgentOf(space)) {
            model::OsrAddressSpace* collector = origin.dataCollector;
            // The link is made in both directions: the collector reaches its sub-agents for pings,
            // and handleUnInitMessage finds the collector through the sub-agent.
            collector->registerSubAgent(space);
            subAgent->setDataCollector(collector);
            log(INFO, version, space->toString().c_str(), static_cast<uint32_t>(subAgentId),
                space->getSubAgentName().c_str(),
                untilNul(protocol::osr::StringConv::toAscii(message->getSubsystem())).c_str(),
                model::AddressSpace::getSubsystemTypeName(space->getSubsystemType()), space->getVersionText().c_str(),
                static_cast<int16_t>(collector->getAsid()), space->getMajor(), space->getMinor(), space->getPatch());
            log(FINE, "just registered subagent with osr");
            // Queued only after both links are in place, on the connection the init came in on. It
            // carries the agent's registration result back to the client.
            agent_->queueEvent(new protocol::osr::outbound::InitDEvent(
                                   message->getAsid(), message->getJobname(), message->getSubsystem(),
                                   message->getSnaId(), result, collectorAsid, message->getSubsystemType()),
                               origin.connection);
            log(INFO, "Osr task notified of successful subagent[%x] registration.", static_cast<uint32_t>(subAgentId));
            agent_->getSubAgentIdManager().addId(subAgentId);
            // The InitD event is already queued and the id already added by now; a false only
            // makes this method answer null.
            if (!registerBuiltInTransformations(space)) return nullptr;
        }
    } else if (!space->isBootstrapConnection()) {
        // A data collector is registered twice, once for itself and once for the PellinAgent
        // beside it, under two ids that are then recorded as a pair. Bootstrap connections skip
        // all of this.
        auto* collector = model::osrOf(space);
        if (collector == nullptr) return space;
        fillSubAgentProperties(properties, space, *message);
        // Old ids are cleared before the new pair is added further down, so that the new one is
        // not among those examined.
        agent_->getSubAgentIdManager().unregisterStaleIds();
        zos::putEbcdicProperty(properties, "mainframe.subsystem", message->getSubsystem());

        const int32_t osrId = agent_->getSubAgentId(*space);
        // The same properties object serves both registrations. The type has to be set before each
        // of them, and what is added after the first registration, such as the agent version,
        // belongs to the second.
        zos::putIntProperty(properties, "mainframe.type", model::AddressSpace::DATA_COLLECTOR);
        collector->setOsrSubAgentId(static_cast<uint32_t>(osrId));
        agent_->registerSubAgent(osrId, properties);

        HandlerAgent::ClientInfo client;
        std::string agentVersion = agent_->getAgentVersion();
        // The version and ASID of the connected client are preferred. In playback mode, or when no
        // client is found, the agent's own version stays and no ASID is added.
        if (agent_->getClientByAsid(origin.hostName, message->getAsid(), client) && !agent_->isPlaybackMode()) {
            agentVersion = client.version;
            zos::putIntProperty(properties, "mainframe.asid", client.asid);
        }
        // Converted first because putEbcdicProperty expects EBCDIC, as the subsystem above already
        // is.
        zos::putEbcdicProperty(properties, "agent.version", protocol::osr::StringConv::toEbcdic(agentVersion));

        const uint32_t pellinId = space->generateAgentId();
        collector->setPellinSubAgentId(pellinId);
        zos::putIntProperty(properties, "mainframe.type", model::AddressSpace::PELLIN_AGENT);
        agent_->registerSubAgent(static_cast<int32_t>(pellinId), properties);
        agent_->getSubAgentIdManager().addPair(static_cast<uint32_t>(osrId), pellinId);
        log(INFO, "The osr address space[%x] and PellinAgent[%x] have been registered, protocol version=%d.%d.%d",
            static_cast<uint32_t>(osrId), pellinId, space->getMajor(), space->getMinor(), space->getPatch());
        // A collector's answer carries -1 where a sub-agent's carries its registration result.
        agent_->queueEvent(new protocol::osr::outbound::InitDEvent(message->getAsid(), message->getJobname(),
                                                                   message->getSubsystem(), message->getSnaId(), -1,
                                                                   collectorAsid, message->getSubsystemType()),
                           origin.connection);
        log(INFO, "Sending log info data to the PellinAgent");
        // Queued after the InitD event on the same connection, so the registration answer goes in
        // first.
        agent_->queueEvent(new protocol::osr::outbound::LogInfoEvent(agent_->getLogFileName(), agent_->getAgentName(),
                                                                     agent_->getLogTimeStamp()),
                           origin.connection);
    }
    return space;
}

// Undoes the links of handleInitMessage for a sub-agent; for a data collector it may stop the
// agent's handler altogether.
void Message43Handler::handleUnInitMessage(model::AddressSpace* space, oc::UnInitMessage* message) {
    if (space == nullptr || agent_ == nullptr) return;
    if (auto* subAgent = subAgentOf(space)) {
        model::OsrAddressSpace* collector = subAgent->getDataCollector();
        // A sub-agent whose init ended before the linking has no collector, so there is nothing to
        // undo.
        if (collector == nullptr) return;
        agent_->getSubAgentIdManager().removeId(static_cast<int32_t>(space->getSubAgentId()));
        // Marked before the collector lets go of the space, so that the unregistration already
        // sees that the sub-agent signed off by itself.
        space->setUnInitReceived();
        collector->unregisterSubAgent(space, true);
        log(FINE, "SubAgent UNIT, so send the UNINIT");
        if (agent_->hasOutboundProcessor()) {
            agent_->queueEvent(new protocol::osr::outbound::UnInitEvent(message->getAsid()), nullptr);
        }
        log(FINE, "Finished unregistering the sub agent");
    } else if (space->isDataCollector()) {
        // The listener ends with its collector only in normal operation. In test mode, or when log
        // file requests are forwarded, it has to outlive the collector.
        if (!agent_->isTestMode() && !agent_->forwardsLogFileRequests()) {
            log(FINE, "Osr UNINIT for USSAgents so terminating the listener");
            agent_->stop();
        } else {
            log(FINE, "Osr UNINIT for TolvarAgent.");
        }
    }
}

void Message43Handler::handlePingMessage(model::AddressSpace* space, oc::PingMessage* message) {
    if (message == nullptr || agent_ == nullptr || !agent_->hasOutboundProcessor()) return;
    auto* event = new protocol::osr::outbound::PingEvent(message->getData(), 0);
    // The event is read for the log line before it is queued and not touched afterwards, since the
    // queue may hand it to another thread.
    log(INFO, "%s Ping data=%s", space != nullptr ? space->toString().c_str() : "", event->toString().c_str());
    agent_->queueEvent(event, nullptr);
}

void Message43Handler::handleRemoteTimeProviderMessage(oc::RemoteTimeProviderMessage* message) {
    if (message == nullptr || agent_ == nullptr) return;
    model::AddressSpace* space = model::spaceOf(*message);
    auto* collector = model::osrOf(space);
    // The message may come from the collector itself or from one of its sub-agents; in the second
    // case the tick goes to the collector that the sub-agent was linked to at init.
    if (collector == nullptr && space != nullptr) collector = space->getDataCollector();
    if (collector == nullptr) {
        if (space != nullptr) {
            log(WARNING, "Failed to locate Osr AddressSpace for address space: %s. Timings may be inaccurate.",
                space->toString().c_str());
        }
        return;
    }
    const uint64_t tick = message->getClockTick();
    HandlerAgent::ClientInfo client;
    if (!agent_->getClientByAsid(collector->getHostName(), collector->getAsid(), client)) {
        log(WARNING, "Failed to locate client for address space: %s. Timings may be inaccurate.",
            collector->toString().c_str());
    } else {
        log(FINER, "Client tick frequency=%lld", static_cast<long long>(client.tickFrequency));
        // 4096000000 ticks a second is the mainframe clock's rate, 4096 units a microsecond times
        // 1000000. Another rate means the collector does not run on z/OS.
        if (client.tickFrequency != 4096000000LL) {
            // On such a collector a tick with 0x4E as its top byte is taken for a mainframe tick
            // and dropped, because it does not fit the client's rate: 0x4E00000000000001 is
            // ignored, 0x0000000000000001 is passed on unchanged.
            if ((tick >> 56) == 0x4E) {
                log(FINER,
                    "IGNORING handleRemoteTimeProviderMessage[Osr ASID=%i not on z/OS], since it's a mainframe tick "
                    "count[%llu] from a Pellin playback:",
                    static_cast<int16_t>(collector->getAsid()), static_cast<unsigned long long>(tick));
                return;
            }
            log(FINER,
                "Do NOT adjust tickcount for handleRemoteTimeProviderMessage[Osr ASID=%i not on z/OS], since it's a "
                "Pellin playback tick count[%llu] from a Pellin playback:",
                static_cast<int16_t>(collector->getAsid()), static_cast<unsigned long long>(tick));
        }
    }
    // One message updates the whole group, as the collector passes tick and frequency on to its
    // sub-agents.
    collector->pingSubAgents(static_cast<int64_t>(tick), client.tickFrequency);
}

void Message43Handler::handleStatisticsMessage(model::AddressSpace* space, oc::StatisticsMessage* message) {
    if (message == nullptr || space == nullptr || agent_ == nullptr) return;
    agent::Agent* agent = agent_->getAgent();
    if (agent == nullptr) return;
    // The data collector's counters belong to no sub-agent; their default maximum is its buffer
    // size (known from a 05.06 or later registration, else 0).
    const bool collector = space->isDataCollector();
    const int32_t subAgentId = collector ? -1 : static_cast<int32_t>(space->getSubAgentId());
    auto* osr = collector ? model::osrOf(space) : nullptr;
    const int64_t defaultMaximum = osr != nullptr ? osr->getBufferSize() : 0;
    for (const oc::StatisticsMessage::Entry& entry : message->getEntries()) {
        const int32_t counterId = static_cast<int32_t>(entry.id);
        util::Counter* counter = agent->getCounter(subAgentId, counterId);
        // Counters are registered on their first sample. One that cannot be registered skips its
        // own entry only, and the rest of the message is still counted.
        if (counter == nullptr) counter = agent->registerCounter(subAgentId, counterId);
        if (counter == nullptr) continue;
        // Counter 0 does not use the maximum that was sent: with a collector buffer size of
        // 1024000 it gets 1024000, and for a sub-agent it gets 0. Other ids keep the value of
        // their entry.
        counter->addSamples(entry.count, static_cast<int64_t>(entry.sum), static_cast<int64_t>(entry.minimum),
                            counterId != 0 ? static_cast<int64_t>(entry.maximum) : defaultMaximum);
    }
}

void Message43Handler::handleRegisterConnectionPoolMessage(model::AddressSpace* space,
                                                           oc::RegisterConnectionPoolMessage* message) {
    if (message == nullptr || space == nullptr || agent_ == nullptr) return;
    const uint16_t ccsid = ccsidOf(space);
    std::string path = message->getPath();
    // From CICS, eight 0xFF bytes stand for a path that is not set. They are replaced by an empty
    // path, and the database name is also recorded with the sub-agent.
    if (space->isCics() && path == std::string(8, '\xFF')) {
        path.clear();
        if (auto* subAgent = subAgentOf(space)) {
            subAgent->registerConnectionPool(message->getDbName().data(),
                                             static_cast<uint32_t>(message->getDbName().size()), ccsid);
        }
    }
    // The texts point into their strings, which outlive the registration.
    const std::string technology = "DB2";
    // The agent reads these by position, so the order is fixed. The technology is an ASCII literal
    // and carries the agent's CCSID; the others are still in the code page of the address space.
    const util::StringParam texts[6] = {param(message->getHost(), ccsid), param(message->getDbName(), ccsid),
                                        param(technology, AGENT_CCSID),   param(message->getPoolName(), ccsid),
                                        param(message->getUrl(), ccsid),  param(message->getUserName(), ccsid)};
    // The kind 15 is the same number as Message60Handler::POOL_KIND, so the two have to stay
    // equal.
    const bool registered = agent_->getAgent()->registerConnectionPool(
        static_cast<int32_t>(message->getConnectionPoolId()), 15, texts, static_cast<int32_t>(message->getMaxThreads()),
        param(path, ccsid), static_cast<int32_t>(space->getSubAgentId()));
    // A refused pool is only logged; the client is not told and nothing is tried again here.
    if (!registered) {
        log(SEVERE, "Error while registering connection pool. Message=%s",
            messageContext(space, message, nullptr).c_str());
    } else if (isDebugChainlet()) {
        log(INFO, "nxi.Registered connection pool, message=%s", message->toString().c_str());
    }
}

}  // namespace zagent::handler
