// The event types, one row each: X(Name, ID, number, route).
//
//   Name    the type's name in logs; a type the event sender sends has its argument record
//           event::Name##Arguments (SendArguments.h) and its provider
//           technology::shared::event::Name##EventProvider
//   ID      the constant event::EVENT_##ID
//   number  the type id of the record header on the wire
//   route   how the event reaches the sender:
//             SENDER      EventSender::send, written by the provider of the sender's
//                         EventProviderSet (technology::shared::StandardEventSenderParts makes it)
//             TECHNOLOGY  EventSender::send, written by a provider the technology's sender places
//                         in its slot (technology::shared::SharedEventSender); the plain sender
//                         has none and sends nothing
//             OWN         its provider sends itself (EventSender::sendEvent): the periodic
//                         providers and the records the master forwards
//
// Everything indexed by type is made from these rows: the EventType constants, the provider
// slots (ProviderSlot), the names (eventTypeName) and the type of each argument record
// (EventRow).
#pragma once

#include <cstdint>

// clang-format off
#define QV_EVENT_TYPES(X)                                                          \
    X(MethodEntry,                 METHOD_ENTRY,                   1, SENDER)     \
    X(MethodExit,                  METHOD_EXIT,                    2, SENDER)     \
    X(MethodException,             METHOD_EXCEPTION,               3, SENDER)     \
    X(Log,                         LOG,                           20, SENDER)     \
    X(Exception,                   EXCEPTION,                     27, SENDER)     \
    X(ExceptionWithErrorType,      EXCEPTION_WITH_ERROR_TYPE,     28, SENDER)     \
    X(Ping,                        PING,                          29, SENDER)     \
    X(InsertLink,                  INSERT_LINK,                   36, SENDER)     \
    X(InsertAsyncLink,             INSERT_ASYNC_LINK,             37, SENDER)     \
    X(StartRootPath,               START_ROOT_PATH,               38, SENDER)     \
    X(StartPath,                   START_PATH,                    39, SENDER)     \
    X(EndPath,                     END_PATH,                      40, SENDER)     \
    X(StartLinkedRootPath,         START_LINKED_ROOT_PATH,        42, SENDER)     \
    X(HostMetric,                  HOST_METRIC,                   48, OWN)        \
    X(OSMetric,                    OS_METRIC,                     49, OWN)        \
    X(ProcessMetric,               PROCESS_METRIC,                50, OWN)        \
    X(DeadManSwitch,               DEAD_MAN_SWITCH,               51, OWN)        \
    X(PerformanceCounter,          PERFORMANCE_COUNTER,           54, OWN)        \
    X(RuntimeSuspension,           RUNTIME_SUSPENSION,            55, SENDER)     \
    X(BufferStatistics,            BUFFER_STATISTICS,             61, OWN)        \
    X(TransformationStatistics,    TRANSFORMATION_STATISTICS,     62, OWN)        \
    X(EndUserAction,               END_USER_ACTION,               63, OWN)        \
    X(EventSenderEOF,              EVENT_SENDER_EOF,              64, SENDER)     \
    X(Sampling,                    SAMPLING,                      65, TECHNOLOGY) \
    X(MethodId,                    METHOD_ID,                     66, TECHNOLOGY) \
    X(SamplingStatistics,          SAMPLING_STATISTICS,           67, TECHNOLOGY) \
    X(ConnectionPool,              CONNECTION_POOL,               68, SENDER)     \
    X(ThreadInfo,                  THREAD_INFO,                   69, TECHNOLOGY) \
    X(AmbientSampling,             AMBIENT_SAMPLING,              70, TECHNOLOGY) \
    X(RuntimeSuspensionStatistics, RUNTIME_SUSPENSION_STATISTICS, 71, OWN)        \
    X(InsertCustomLink,            INSERT_CUSTOM_LINK,            72, SENDER)     \
    X(EndUserMobileAction,         END_USER_MOBILE_ACTION,        74, OWN)        \
    X(AgentError,                  AGENT_ERROR,                   76, SENDER)     \
    X(UnregisterSubAgent,          UNREGISTER_SUB_AGENT,          77, SENDER)     \
    X(SubAgentStatistics,          SUB_AGENT_STATISTICS,          79, OWN)        \
    X(WebserverMetrics,            WEBSERVER_METRICS,             80, SENDER)     \
    X(DBStatementAggregate,        DB_STATEMENT_AGGREGATE,        82, SENDER)     \
    X(CompilationTime,             COMPILATION_TIME,              83, SENDER)     \
    X(CloudDetected,               CLOUD_DETECTED,                84, SENDER)     \
    X(RegisterSubAgent,            REGISTER_SUB_AGENT,            87, SENDER)     \
    X(Metrics,                     METRICS,                       94, SENDER)
// clang-format on

// Expand their arguments for the rows of the routes named, nothing for the others.
#define QV_EVENT_SENT_SENDER(...) __VA_ARGS__
#define QV_EVENT_SENT_TECHNOLOGY(...) __VA_ARGS__
#define QV_EVENT_SENT_OWN(...)
#define QV_EVENT_IN_SET_SENDER(...) __VA_ARGS__
#define QV_EVENT_IN_SET_TECHNOLOGY(...)
#define QV_EVENT_IN_SET_OWN(...)

namespace agent {
namespace communication {
namespace event {

// Event type ids of the record header.
enum EventType : int32_t {
#define QV_EVENT_TYPE_CONSTANT(name, id, number, route) EVENT_##id = number,
    QV_EVENT_TYPES(QV_EVENT_TYPE_CONSTANT)
#undef QV_EVENT_TYPE_CONSTANT
};

// The provider slot of each type the sender sends (SENDER and TECHNOLOGY rows).
// clang-format off
enum ProviderSlot : int32_t {
#define QV_EVENT_SLOT_CONSTANT(name, id, number, route) QV_EVENT_SENT_##route(SLOT_##id, )
    QV_EVENT_TYPES(QV_EVENT_SLOT_CONSTANT)
#undef QV_EVENT_SLOT_CONSTANT
    PROVIDER_SLOTS
};
// clang-format on

// The row's name of type ("Ping"); "" for a type without a row.
constexpr const char* eventTypeName(int32_t type) {
    switch (type) {
#define QV_EVENT_TYPE_NAME(name, id, number, route) \
    case number:                                    \
        return #name;
        QV_EVENT_TYPES(QV_EVENT_TYPE_NAME)
#undef QV_EVENT_TYPE_NAME
        default:
            return "";
    }
}

// The records that start a path: a path goes out whole or its start is refused, and a dropped
// start is a skipped path.
constexpr bool isPathStart(int32_t type) {
    return type == EVENT_START_ROOT_PATH || type == EVENT_START_PATH || type == EVENT_START_LINKED_ROOT_PATH;
}

// The types whose send has a rule of its own in EventSender::sendTyped or a technology sender's
// override of it (SharedEventSender: SamplingStatistics); the others go the common path.
constexpr bool hasSendRule(int32_t type) {
    return type == EVENT_END_PATH || type == EVENT_CLOUD_DETECTED || type == EVENT_REGISTER_SUB_AGENT ||
           type == EVENT_SAMPLING_STATISTICS;
}

// The row of an argument record the sender sends: EventRow<Name##Arguments>::TYPE, ::SLOT and
// ::RULE (hasSendRule). Undefined for any other type, so that EventSender::send refuses it at
// compile time.
template <typename Arguments>
struct EventRow;

// clang-format off
#define QV_EVENT_ROW(name, id, number, route)                     \
    QV_EVENT_SENT_##route(                                        \
        struct name##Arguments;                                   \
        template <> struct EventRow<name##Arguments> {            \
            static constexpr EventType TYPE = EVENT_##id;         \
            static constexpr ProviderSlot SLOT = SLOT_##id;       \
            static constexpr bool RULE = hasSendRule(EVENT_##id); \
        };)
QV_EVENT_TYPES(QV_EVENT_ROW)
#undef QV_EVENT_ROW
// clang-format on

}  // namespace event
}  // namespace communication
}  // namespace agent
