// The frame every provider of this folder shares: its event type, its argument record, and the
// refusal of a record made for another type. A provider with state names itself as Provider and
// defines only
//
//     void writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);
//
// which write calls, without a virtual call, once the record is known to be its own; one without
// state is a PayloadEventProvider or an AgentEventProvider. The payload writer throws the buffer
// exceptions as EventProvider::write says.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"

// The agent and the buffer every provider's interface names.
namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

// The record of an event type whose payload the provider takes from its own state.
template <int32_t Type>
struct TypeArguments : agent::communication::event::EventArguments {
    explicit TypeArguments(int32_t subAgent = -1) : EventArguments(Type, subAgent) {}
};

template <typename Provider, int32_t Type, typename ArgumentsT = TypeArguments<Type>>
class TypedEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = Type;

    using Arguments = ArgumentsT;

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override {
        if (!accepts(arguments)) return false;
        static_cast<Provider*>(this)->writePayload(buffer, static_cast<const Arguments&>(arguments));
        return true;
    }
    int32_t getEventType() const override { return EVENT_TYPE; }
};

// A provider without state of its own: the one class of its event type, whose writePayload is
// specialised in the type's source file and declared beside the alias that names it:
//
//     using LogEventProvider = PayloadEventProvider<EVENT_LOG, LogArguments>;
//     template <>
//     void LogEventProvider::writePayload(EventBuffer& buffer, const Arguments& a);
template <int32_t Type, typename ArgumentsT>
class PayloadEventProvider : public TypedEventProvider<PayloadEventProvider<Type, ArgumentsT>, Type, ArgumentsT> {
public:
    using Arguments = ArgumentsT;

    static void writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);
};

// The same for a provider that reads the agent's time provider, debug flags and log while it
// writes.
template <int32_t Type, typename ArgumentsT>
class AgentEventProvider : public TypedEventProvider<AgentEventProvider<Type, ArgumentsT>, Type, ArgumentsT> {
public:
    using Arguments = ArgumentsT;

    // agent (time provider, debug flags, log) is not owned and may be null.
    explicit AgentEventProvider(agent::BaseAgent* agent) : agent_(agent) {}

    void writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

protected:
    agent::BaseAgent* agent_;  // not owned
};

// Family's payload under another event type, from a record derived from Family's. Family writes
// with getEventType() telling the two apart where its trace line names the event.
template <typename Family, int32_t Type, typename ArgumentsT>
class RetypedEventProvider final : public Family {
public:
    static constexpr int32_t EVENT_TYPE = Type;

    using Arguments = ArgumentsT;

    using Family::Family;

    int32_t getEventType() const override { return EVENT_TYPE; }
};

}  // namespace event
}  // namespace shared
}  // namespace technology
