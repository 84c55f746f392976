// The argument records of the event sender's send operations, one per event kind. Each is
// stamped with its event type and read by the provider of that type, whose `Arguments` it is
// (technology::shared::event::StartPathEventProvider::Arguments is StartPathArguments, and so
// on); the layout of each payload is described with its provider. A record is built on the
// sending thread's stack; the pointers in it are borrowed for the duration of the send.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventPayload.h"
#include "agent/communication/event/EventProvider.h"
#include "util/HashMap.h"
#include "util/String.h"
#include "util/StringParam.h"

namespace util {
// Forward declarations are enough here because the records hold only pointers to these types; a
// member held by value would need the full header.
class Counter;
class Properties;
}

namespace agent {

struct CapturedArgument;

namespace communication {
namespace event {

// The struct name has to match its row in QV_EVENT_TYPES, because EventTypes.h declares
// RuntimeSuspensionArguments from that row and specializes EventRow for it. The constructor sets
// only the type, so subAgentId stays -1 until whoever fills the record assigns it; eventType is
// const and can't be changed later.
struct RuntimeSuspensionArguments : EventArguments {
    RuntimeSuspensionArguments() : EventArguments(EVENT_RUNTIME_SUSPENSION) {}
    int64_t start = 0;
    int64_t end = 0;
    uint8_t reason = 0;
};

// The public constructor stamps type 36. The protected one lets a derived record reuse these
// fields under its own type, which the provider's accepts() compares with getEventType().
struct InsertLinkArguments : EventArguments {
    InsertLinkArguments() : EventArguments(EVENT_INSERT_LINK) {}

protected:
    explicit InsertLinkArguments(int32_t type) : EventArguments(type) {}

public:
    int32_t tagId = 0;
    int32_t entryTagHopCount = 0;
    // Starts at -1 while entryTagHopCount starts at 0, so an exit count that was never set differs
    // from a count of zero.
    int32_t exitTagHopCount = -1;
    uint8_t taggingSensorId = 0;
    int64_t tickCount = 0;
};

// Adds no field to its base, only the stamp 37. EventRow is specialized for the exact record type,
// so this record has its own slot and is not treated as an InsertLinkArguments.
struct InsertAsyncLinkArguments : InsertLinkArguments {
    InsertAsyncLinkArguments() : InsertLinkArguments(EVENT_INSERT_ASYNC_LINK) {}
};

// Not derived from InsertLinkArguments, so a field added there doesn't appear here.
struct InsertCustomLinkArguments : EventArguments {
    InsertCustomLinkArguments() : EventArguments(EVENT_INSERT_CUSTOM_LINK) {}
    int32_t tagId = 0;
    int32_t entryTagHopCount = 0;
    uint8_t taggingSensorId = 0;
    int64_t tickCount = 0;
    int32_t linkType = 0;
    // Borrowed.
    const void* customTag = nullptr;
    // Must be set together with customTag, since a void pointer carries no size; the defaults,
    // null and 0, describe no tag.
    int32_t tagSize = 0;
};

// One of the three path starts named by isPathStart (38, 39 and 42), where a dropped record means
// a skipped path rather than a single lost event.
struct StartRootPathArguments : EventArguments {
    StartRootPathArguments() : EventArguments(EVENT_START_ROOT_PATH) {}
    // Kinds of the custom tag record.
    static constexpr int32_t CUSTOM_TAG_NONE = 0;
    static constexpr int32_t CUSTOM_TAG_TEXT = 1;
    static constexpr int32_t CUSTOM_TAG_RAW = 2;

    uint8_t kind = 0;
    int32_t tagId = 0;
    int32_t value = 0;
    util::StringParam tagInfo{nullptr, 0, 367};
    util::StringParam text{nullptr, 0, 367};
    int64_t tickCount = 0;
    // The shorter send form: -1, and nothing else is sent.
    int32_t cross[4] = {-1, -1, -1, -1};
    // Tells which of the CUSTOM_TAG_ kinds customTag holds. Set it along with the pointer and
    // customTagLength: it starts as CUSTOM_TAG_NONE, so filling only the pointer leaves the record
    // saying that there is no tag.
    int32_t customTagKind = CUSTOM_TAG_NONE;
    // Borrowed.
    const void* customTag = nullptr;
    int32_t customTagLength = 0;
    int16_t customTagTag = 0;
};

// Stamps type 39 when used directly; the protected constructor takes the type of a derived record
// instead.
struct StartPathArguments : EventArguments {
    StartPathArguments() : EventArguments(EVENT_START_PATH) {}

protected:
    explicit StartPathArguments(int32_t type) : EventArguments(type) {}

public:
    int32_t tagId = 0;
    int32_t prevAgentId = 0;
    int32_t prevTagId = 0;
    int32_t prevTagHopCount = 0;
    int32_t rootAgentId = 0;
    int32_t rootTagId = 0;
    uint8_t originCode = 0;
    int32_t threadId = 0;
    util::StringParam text{nullptr, 0, 367};
    int64_t tickCount = 0;
    // Borrowed.
    const void* customTag = nullptr;
    // Goes with customTag as in StartRootPathArguments, but this record has no kind field to tell
    // text from raw data.
    int32_t customTagLength = 0;
};

// Carries the same fields as StartPathArguments under type 42; isPathStart lists both types, so
// the rule for dropped starts covers this one too.
struct StartLinkedRootPathArguments : StartPathArguments {
    StartLinkedRootPathArguments() : StartPathArguments(EVENT_START_LINKED_ROOT_PATH) {}
};

// hasSendRule is true for this type, so EventRow<EndPathArguments>::RULE is true and the send
// doesn't take the common path.
struct EndPathArguments : EventArguments {
    EndPathArguments() : EventArguments(EVENT_END_PATH) {}
    int32_t tagId = 0;
    int32_t skippedEvents = 0;
    int32_t flags = 0;
};

struct MethodEntryArguments : EventArguments {
    MethodEntryArguments() : EventArguments(EVENT_METHOD_ENTRY) {}
    int64_t methodId = 0;
    int32_t serialNo = 0;
    int64_t tickCount = 0;
    int64_t cpuTime = 0;
    // Borrowed; null for none.
    const EventPayload::Arguments* arguments = nullptr;
    uint32_t argumentsBitSet = 0;
    int32_t tagId = 0;
    int32_t tagHopCount = 0;
    // Borrowed; null for none.
    const EventPayload::Attachments* attachments = nullptr;
};

// Shared by normal and exceptional exits: type 2 when built directly, type 3 through
// MethodExceptionArguments.
struct MethodExitArguments : EventArguments {
    MethodExitArguments() : EventArguments(EVENT_METHOD_EXIT) {}

protected:
    explicit MethodExitArguments(int32_t type) : EventArguments(type) {}

public:
    int32_t serialNo = 0;
    int64_t tickCount = 0;
    int64_t cpuTime = 0;
    // Borrowed; null for none.
    const CapturedArgument* result = nullptr;
    int32_t tagHopCount = 0;
    // Borrowed; null for none.
    const EventPayload::Attachments* attachments = nullptr;
};

// Differs from its base in the type stamp alone, so a field added to MethodExitArguments shows up
// in both records.
struct MethodExceptionArguments : MethodExitArguments {
    MethodExceptionArguments() : MethodExitArguments(EVENT_METHOD_EXCEPTION) {}
};

struct ExceptionArguments : EventArguments {
    ExceptionArguments() : EventArguments(EVENT_EXCEPTION) {}

protected:
    explicit ExceptionArguments(int32_t type) : EventArguments(type) {}

public:
    // Number of parallel text columns per frame; it sizes the three pointer arrays below, whose
    // initializers name three entries each.
    static constexpr int FRAME_TEXTS = 3;

    int64_t methodId = 0;
    int64_t tickCount = 0;
    util::StringParam message{nullptr, 0, 367};
    util::StringParam className{nullptr, 0, 367};
    // 0 without stack trace. Frame i is frameTexts[k][i] (k = 0..2) with its length and tag,
    // and frameNumbers[i]; every array holds frameCount items. All borrowed.
    int32_t frameCount = 0;
    // Indexed by column first, then by frame. With frameCount 5, the second text of the last frame
    // is frameTexts[1][4], its length frameTextLengths[1][4] and its tag frameTextTags[1][4].
    const char* const* frameTexts[FRAME_TEXTS] = {nullptr, nullptr, nullptr};
    const int32_t* frameTextLengths[FRAME_TEXTS] = {nullptr, nullptr, nullptr};
    const uint16_t* frameTextTags[FRAME_TEXTS] = {nullptr, nullptr, nullptr};
    const int32_t* frameNumbers = nullptr;
    int32_t tagId = 0;
    int32_t tagHopCount = 0;
};

// Extends the type 27 record with errorType and stamps 28 through the protected base constructor.
struct ExceptionWithErrorTypeArguments : ExceptionArguments {
    ExceptionWithErrorTypeArguments() : ExceptionArguments(EVENT_EXCEPTION_WITH_ERROR_TYPE) {}
    int32_t errorType = 0;
};

struct LogArguments : EventArguments {
    LogArguments() : EventArguments(EVENT_LOG) {}
    int64_t methodId = 0;
    int64_t tickCount = 0;
    // Each with its own tag; a null text is sent as null (length -1).
    util::StringParam message{nullptr, 0, 367};
    util::StringParam loggerName{nullptr, 0, 367};
    int32_t level = 0;
    int32_t tagId = 0;
    int32_t serialNo = 0;
};

struct ConnectionPoolArguments : EventArguments {
    ConnectionPoolArguments() : EventArguments(EVENT_CONNECTION_POOL) {}
    static constexpr int TEXTS = 6;

    int32_t poolId = 0;
    int32_t kind = 0;
    // The initializer spells out all six elements because one left out would be initialized from
    // an empty list and not get 367. Raising TEXTS therefore means extending this list as well.
    util::StringParam texts[TEXTS] = {{nullptr, 0, 367}, {nullptr, 0, 367}, {nullptr, 0, 367},
                                      {nullptr, 0, 367}, {nullptr, 0, 367}, {nullptr, 0, 367}};
    int32_t number = 0;
    util::StringParam lastText{nullptr, 0, 367};
};

struct AgentErrorArguments : EventArguments {
    AgentErrorArguments() : EventArguments(EVENT_AGENT_ERROR) {}
    // Only declared here: neither the constructor nor the message member applies the limit, so a
    // longer message can be stored in the record.
    static constexpr int32_t MAX_LENGTH = 32767;

    int32_t status = 0;
    int32_t level = 0;
    util::String message;
};

// hasSendRule names this type, so its RULE is true, unlike that of UnregisterSubAgentArguments,
// which takes the common path.
struct RegisterSubAgentArguments : EventArguments {
    RegisterSubAgentArguments() : EventArguments(EVENT_REGISTER_SUB_AGENT) {}
    // Borrowed; null for none.
    const util::Properties* properties = nullptr;
    int16_t tag = 1209;
};

// Has no payload field of its own; the sub-agent is identified by the inherited subAgentId, which
// must be assigned after construction because it starts at -1.
struct UnregisterSubAgentArguments : EventArguments {
    UnregisterSubAgentArguments() : EventArguments(EVENT_UNREGISTER_SUB_AGENT) {}
};

struct CompilationTimeArguments : EventArguments {
    CompilationTimeArguments() : EventArguments(EVENT_COMPILATION_TIME) {}
    int32_t value = 0;
    int64_t longs[3] = {0, 0, 0};
    util::StringParam text{nullptr, 0, 367};
};

// Holds 18 numbers in four groups of 4, 5, 2 and 7, told apart only by array and index. All start
// at 0, so a value left unset can't be distinguished from a measured zero.
struct WebserverMetricsArguments : EventArguments {
    WebserverMetricsArguments() : EventArguments(EVENT_WEBSERVER_METRICS) {}
    int64_t firstLongs[4] = {0, 0, 0, 0};
    int32_t firstInts[5] = {0, 0, 0, 0, 0};
    int64_t secondLongs[2] = {0, 0};
    int32_t secondInts[7] = {0, 0, 0, 0, 0, 0, 0};
};

// Another type with RULE true. Its text starts with 0 as the third value, where the other records'
// texts start with 367.
struct CloudDetectedArguments : EventArguments {
    CloudDetectedArguments() : EventArguments(EVENT_CLOUD_DETECTED) {}
    util::StringParam cloud{nullptr, 0, 0};
};

struct DBStatementAggregateArguments : EventArguments {
    DBStatementAggregateArguments() : EventArguments(EVENT_DB_STATEMENT_AGGREGATE) {}
    // Has no default member initializers, so a block declared without an initializer holds
    // indeterminate values; fill in every member before pointing blocks at it.
    struct StatisticsBlock {
        int32_t kind;
        int64_t values[3];
    };
    // As with StatisticsBlock, each member needs a value from the caller. The array must outlive
    // the send, since entries only borrows it.
    struct ExtraEntry {
        int32_t kind;
        int64_t value;
        int32_t first;
        int32_t second;
    };

    int32_t tagId = 0;
    int32_t sequenceNumber = 0;
    util::String statement;
    int32_t poolId = 0;
    uint8_t kind = 0;
    // blockCount and entryCount items; borrowed.
    int32_t blockCount = 0;
    const StatisticsBlock* blocks = nullptr;
    int32_t entryCount = 0;
    const ExtraEntry* entries = nullptr;
};

struct MetricsArguments : EventArguments {
    MetricsArguments() : EventArguments(EVENT_METRICS) {}
    using Map = util::HashMap<int32_t, int64_t>;

    uint8_t flag = 0;
    // Borrowed; null for none.
    const Map* metrics = nullptr;
};

// Keeps methodId in 32 bits, whereas MethodEntryArguments, ExceptionArguments and LogArguments use
// 64. Its row has the TECHNOLOGY route, so the plain sender has no provider for it and sends
// nothing.
struct MethodIdArguments : EventArguments {
    MethodIdArguments() : EventArguments(EVENT_METHOD_ID) {}
    // Counts characters, not bytes: the strings below are UTF-8, where one character can take
    // several bytes. The record itself doesn't enforce it.
    static constexpr int32_t MAX_CHARACTERS = 16384;

    int32_t methodId = 0;
    int32_t modifiers = 0;
    // Zero-terminated UTF-8; borrowed.
    const char* methodName = nullptr;
    const char* signature = nullptr;
    const char* className = nullptr;
};

// Also on the TECHNOLOGY route. The names carry no length field, so each one set must end in a
// zero byte.
struct ThreadInfoArguments : EventArguments {
    ThreadInfoArguments() : EventArguments(EVENT_THREAD_INFO) {}
    static constexpr int32_t MAX_CHARACTERS = 2048;

    int32_t threadId = 0;
    // Zero-terminated UTF-8; borrowed.
    const char* threadName = nullptr;
    const char* threadGroupName = nullptr;
};

struct SamplingArguments : EventArguments {
    SamplingArguments() : EventArguments(EVENT_SAMPLING) {}

protected:
    explicit SamplingArguments(int32_t type) : EventArguments(type) {}

public:
    int32_t threadId = 0;
    uint8_t threadState = 0;
    int64_t timeStamp = 0;
    int16_t firstFrame = 0;
    // Must not exceed the number of items behind methodIndices; being 16 bits wide, it limits one
    // record to 32767 indices.
    int16_t count = 0;
    // count items; borrowed.
    const int32_t* methodIndices = nullptr;
};

// Reuses the sampling fields under type 70 and adds value.
struct AmbientSamplingArguments : SamplingArguments {
    AmbientSamplingArguments() : SamplingArguments(EVENT_AMBIENT_SAMPLING) {}
    int32_t value = 0;
};

// Takes the sub-agent id at construction, with -1 for the agent's own event. The constructor is
// explicit so that a bare integer doesn't turn into a record by accident.
struct SamplingStatisticsArguments : EventArguments {
    explicit SamplingStatisticsArguments(int32_t subAgent = -1) : EventArguments(EVENT_SAMPLING_STATISTICS, subAgent) {}
    static constexpr int32_t COUNTERS = 5;

    int64_t value = 0;
    // Borrowed; a null entry is written as an empty counter.
    util::Counter* counters[COUNTERS] = {};
};

// Carries nothing but the type and the sub-agent id, which the constructor accepts directly.
struct PingArguments : EventArguments {
    explicit PingArguments(int32_t subAgent = -1) : EventArguments(EVENT_PING, subAgent) {}
};

struct EventSenderEOFArguments : EventArguments {
    EventSenderEOFArguments() : EventArguments(EVENT_EVENT_SENDER_EOF) {}
};

}  // namespace event
}  // namespace communication
}  // namespace agent
