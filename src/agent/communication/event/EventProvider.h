// The encoder of one event type. The event sender owns one provider per event kind and drives
// every provider the same way:
//
//     if (!provider.prepare(args.subAgentId, args)) -> nothing to send (the send succeeds)
//     buffer = manager.acquire(provider.getEventType())
//     buffer.putInt(type); [sub-agent mode: buffer.putInt(args.subAgentId)]
//     provider.write(*buffer, args) -> commit, or release and count the event as dropped
//
// Each provider declares its own argument record (`Arguments`, derived from EventArguments and
// stamped with the provider's event type); write and prepare refuse a record made for another
// type, so a record never reaches a provider that would read it as something else.
//
// Failures: write answers true once the payload is written. Running out of chunks throws
// Buffer::BufferOverflowException and invalid UTF-8 Buffer::UTFDataFormatException; the caller
// releases the chain and counts the event. write answers false only for a foreign argument
// record.
//
// Threads: non-periodic providers are shared by every sending thread and keep no per-call
// state; the sub-agent id that prepare stores only feeds diagnostics. Periodic providers are also
// util::Runnable and run on one timer thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent {
namespace communication {

class EventBuffer;

namespace event {

// Event type ids of the record header.
enum EventType : int32_t {
    EVENT_METHOD_ENTRY = 1,
    EVENT_METHOD_EXIT = 2,
    EVENT_METHOD_EXCEPTION = 3,
    EVENT_LOG = 20,
    EVENT_EXCEPTION = 27,
    EVENT_EXCEPTION_WITH_ERROR_TYPE = 28,
    EVENT_PING = 29,
    EVENT_INSERT_LINK = 36,
    EVENT_INSERT_ASYNC_LINK = 37,
    EVENT_START_ROOT_PATH = 38,
    EVENT_START_PATH = 39,
    EVENT_END_PATH = 40,
    EVENT_START_LINKED_ROOT_PATH = 42,
    EVENT_HOST_METRIC = 48,
    EVENT_OS_METRIC = 49,
    EVENT_PROCESS_METRIC = 50,
    EVENT_DEAD_MAN_SWITCH = 51,
    EVENT_PERFORMANCE_COUNTER = 54,
    EVENT_RUNTIME_SUSPENSION = 55,
    EVENT_BUFFER_STATISTICS = 61,
    EVENT_TRANSFORMATION_STATISTICS = 62,
    EVENT_END_USER_ACTION = 63,
    EVENT_EVENT_SENDER_EOF = 64,
    EVENT_SAMPLING = 65,
    EVENT_METHOD_ID = 66,
    EVENT_SAMPLING_STATISTICS = 67,
    EVENT_CONNECTION_POOL = 68,
    EVENT_THREAD_INFO = 69,
    EVENT_AMBIENT_SAMPLING = 70,
    EVENT_RUNTIME_SUSPENSION_STATISTICS = 71,
    EVENT_INSERT_CUSTOM_LINK = 72,
    EVENT_END_USER_MOBILE_ACTION = 74,
    EVENT_AGENT_ERROR = 76,
    EVENT_UNREGISTER_SUB_AGENT = 77,
    EVENT_SUB_AGENT_STATISTICS = 79,
    EVENT_WEBSERVER_METRICS = 80,
    EVENT_DB_STATEMENT_AGGREGATE = 82,
    EVENT_COMPILATION_TIME = 83,
    EVENT_CLOUD_DETECTED = 84,
    EVENT_REGISTER_SUB_AGENT = 87,
    EVENT_METRICS = 94,
};

// The arguments of one send: the sub-agent id (-1 for the agent's own events) and, in the
// providers' derived records, the payload values. Records are built on the sending thread's
// stack; pointers in them are borrowed for the duration of the send.
struct EventArguments {
    explicit EventArguments(int32_t type, int32_t subAgent = -1)
        : eventType(type), subAgentId(subAgent) {}

    // The event type of the provider the record is made for.
    const int32_t eventType;
    int32_t subAgentId;
};

class EventProvider {
public:
    // Writes the payload (after the record header and the sub-agent id) from arguments. True when
    // written; false, with nothing written, for a record of another event type. Throws the
    // buffer exceptions (see above).
    virtual bool write(EventBuffer& buffer, const EventArguments& arguments) = 0;
    virtual ~EventProvider() = default;
    virtual int32_t getEventType() const = 0;
    // Decides whether there is an event to send (false: nothing to send, which is no failure).
    // The default stores subAgentId and answers true.
    virtual bool prepare(int32_t subAgentId, const EventArguments& arguments);

    // The sub-agent id of the latest prepare (-1 before the first); any thread.
    int32_t getSubAgentId() const { return subAgentId_.load(std::memory_order_relaxed); }

protected:
    EventProvider() = default;
    EventProvider(const EventProvider&) = delete;
    EventProvider& operator=(const EventProvider&) = delete;

    // True when arguments were made for this provider's event type.
    bool accepts(const EventArguments& arguments) const { return arguments.eventType == getEventType(); }

    std::atomic<int32_t> subAgentId_{-1};
};

}  // namespace event
}  // namespace communication
}  // namespace agent
