// MethodExit (2), and through MethodExceptionEventProvider MethodException (3): i32 serialNo; i64
// tickCount; i64 cpuTime; the result (u8 0 without a result or for a result of type 0, else the
// captured value); i32 tagHopCount; the attachment set. Traced at debug with debugEventsNative.
//
// An exit without result and attachments has a payload of fixed size (PLAIN_SIZE), which send
// writes in one run with its record header.
#pragma once

#include <cstdint>
#include <typeinfo>

#include "agent/CapturedArgument.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/event/EventPayload.h"
#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace agent {
struct CapturedArgument;
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

template <>
void AgentEventProvider<
    agent::communication::event::EVENT_METHOD_EXIT,
    agent::communication::event::MethodExitArguments>::writePayload(agent::communication::EventBuffer& buffer,
                                                                    const Arguments& a);

class MethodExitEventProvider : public AgentEventProvider<agent::communication::event::EVENT_METHOD_EXIT,
                                                          agent::communication::event::MethodExitArguments> {
public:
    using AgentEventProvider::AgentEventProvider;

    // The payload of an exit without result and attachments: serial number, tick count, CPU
    // time, no result, hop count, attachment mask 0.
    static constexpr uint32_t PLAIN_SIZE = 4 + 16 + 1 + 4 + 4;
    static bool isPlain(const Arguments& a) {
        return (a.result == nullptr || (a.result->type & 0x7F) == agent::CapturedArgument::TYPE_NONE) &&
               agent::communication::event::EventPayload::attachmentMask(a.attachments) == 0;
    }
    // The fixed fields before the result and after it (the attachment mask's bytes and the mask).
    template <typename Out>
    static void putHead(Out& out, const Arguments& a) {
        out.putInt(a.serialNo);
        out.putLong2(a.tickCount, a.cpuTime);
    }
    template <typename Out>
    static void putTail(Out& out, const Arguments& a, uint64_t mask) {
        out.putInt(a.tagHopCount);
        agent::communication::event::EventPayload::putAttachmentMask(out, mask);
    }

    // Sends a MethodExit through sender. A plain exit goes in one run (EventSender::sendFixed)
    // when the sender's provider for it is of this class and traced (the sender's agent traces
    // events, debugEventsNative) is false; everything else through sender.send. The bytes are
    // the same.
    __attribute__((always_inline)) static bool send(agent::communication::EventSender& sender, const Arguments& a,
                                                    bool traced) {
        agent::communication::event::EventProvider* provider = sender.inlineProvider<Arguments>();
        if (!traced && provider != nullptr && &typeid(*provider) == &typeid(MethodExitEventProvider) && isPlain(a)) {
            return sender.sendFixed(*provider, a, PLAIN_SIZE, [&](auto& out) {
                putHead(out, a);
                out.putByte(0);
                putTail(out, a, 0);
            });
        }
        return sender.send(a);
    }
};

}  // namespace event
}  // namespace shared
}  // namespace technology
