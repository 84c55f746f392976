// MethodEntry (1): i64 method id; i32 serialNo; i64 tickCount; i64 cpuTime; uv32 argumentsBitSet
// and the captured arguments when the list is not empty and holds as many values as the bit set
// has bits (otherwise uv32 0 alone); i32 tagId; i32 tagHopCount; the attachment set. Traced at
// debug with debugEventsNative.
//
// An entry without captured values and attachments has a payload of fixed size (PLAIN_SIZE),
// which send writes in one run with its record header.
#pragma once

#include <cstdint>
#include <typeinfo>

#include "agent/communication/EventSender.h"
#include "agent/communication/event/EventPayload.h"
#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

template <>
void AgentEventProvider<
    agent::communication::event::EVENT_METHOD_ENTRY,
    agent::communication::event::MethodEntryArguments>::writePayload(agent::communication::EventBuffer& buffer,
                                                                     const Arguments& a);

class MethodEntryEventProvider final : public AgentEventProvider<agent::communication::event::EVENT_METHOD_ENTRY,
                                                                 agent::communication::event::MethodEntryArguments> {
public:
    using AgentEventProvider::AgentEventProvider;

    // The payload of an entry without captured values and attachments: method id, serial
    // number, tick count, CPU time, the empty argument set, tag id, hop count, attachment mask 0.
    static constexpr uint32_t PLAIN_SIZE = 8 + 4 + 16 + 1 + 8 + 4;
    static bool isPlain(const Arguments& a) {
        return (a.arguments == nullptr || a.arguments->size() == 0) &&
               agent::communication::event::EventPayload::attachmentMask(a.attachments) == 0;
    }
    // The fixed fields before the arguments and after them (the attachment mask's bytes and the
    // mask).
    template <typename Out>
    static void putHead(Out& out, const Arguments& a) {
        out.putLong(a.methodId);
        out.putInt(a.serialNo);
        out.putLong2(a.tickCount, a.cpuTime);
    }
    template <typename Out>
    static void putTail(Out& out, const Arguments& a, uint64_t mask) {
        out.putInt2(a.tagId, a.tagHopCount);
        agent::communication::event::EventPayload::putAttachmentMask(out, mask);
    }

    // Sends a through sender. A plain entry goes in one run (EventSender::sendFixed) when the
    // sender's provider for it is of this class and traced (the sender's agent traces events,
    // debugEventsNative) is false; everything else through sender.send. The bytes are the same.
    __attribute__((always_inline)) static bool send(agent::communication::EventSender& sender, const Arguments& a,
                                                    bool traced) {
        agent::communication::event::EventProvider* provider = sender.inlineProvider<Arguments>();
        if (!traced && provider != nullptr && &typeid(*provider) == &typeid(MethodEntryEventProvider) && isPlain(a)) {
            return sender.sendFixed(*provider, a, PLAIN_SIZE, [&](auto& out) {
                putHead(out, a);
                out.putUnsignedVarInt(0);
                putTail(out, a, 0);
            });
        }
        return sender.send(a);
    }
};

}  // namespace event
}  // namespace shared
}  // namespace technology
