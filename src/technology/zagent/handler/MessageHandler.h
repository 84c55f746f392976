// The handler operations of a protocol version as the event processor calls them, one per kind of
// MessageKinds.def with a handler: handle<Kind>Message, handed the message as its row's class and
// the address space and the transaction context as its row's Args say. A version that does not
// know a kind keeps the empty default. handleEnterMessage answers the serial number of the node
// entered, or -1; handleInitMessage the address space of the init, or null;
// handleRegisterTransformationMessage the agent's method id of the transformation, 0 when none was
// obtained. The handlers of the protocol versions implement it (Message43Handler and those after
// it), and so do the tests' doubles.
//
// Threads: the messages of one address space are handled by one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>

#include "agent/LinkId.h"
#include "technology/zagent/protocol/osr/communication/MessageKinds.h"

namespace zagent::model {
class AddressSpace;
}
namespace zagent::context {
class CicsContext;
}
namespace zagent::protocol::osr::communication {
class PathIdMessage;
struct TagData;
}  // namespace zagent::protocol::osr::communication

namespace zagent::handler {

// What an operation takes besides the message (its row's Args) and what it answers (its Result).
#define Z_HANDLER_PARAMS_NONE(Class) protocol::osr::communication::Class*
#define Z_HANDLER_PARAMS_SPACE(Class) model::AddressSpace*, protocol::osr::communication::Class*
#define Z_HANDLER_PARAMS_PATH(Class) \
    model::AddressSpace*, context::CicsContext*, protocol::osr::communication::Class*
#define Z_HANDLER_RESULT_NONE void
#define Z_HANDLER_RESULT_SERIAL int32_t
#define Z_HANDLER_RESULT_METHOD_ID int32_t
#define Z_HANDLER_RESULT_SPACE model::AddressSpace*
#define Z_HANDLER_DEFAULT_NONE
#define Z_HANDLER_DEFAULT_SERIAL -1
#define Z_HANDLER_DEFAULT_METHOD_ID 0
#define Z_HANDLER_DEFAULT_SPACE nullptr

class MessageHandler {
public:
    virtual ~MessageHandler() = default;
#define Z_MESSAGE_KIND(Kind, Id, Class, Name, NeedsSpace, Made, Args, Result, Road)                               \
    Z_IF_HANDLED_##Road(virtual Z_HANDLER_RESULT_##Result handle##Kind##Message(Z_HANDLER_PARAMS_##Args(Class)) { \
        return Z_HANDLER_DEFAULT_##Result;                                                                        \
    })
#include "technology/zagent/protocol/osr/communication/MessageKinds.def"

    // The failure of the operation that handled message: logged, nothing else.
    virtual void reportFailure(model::AddressSpace*, context::CicsContext*, protocol::osr::communication::MessageHeader*,
                               const std::exception&) {}
    // The link id of a start-linked-path or insert-link message for the chainlet filter, owning its
    // bytes; an empty link id (no bytes) or null when the tag is missing or does not parse. Never
    // throws.
    virtual std::unique_ptr<agent::LinkId> buildLinkId(model::AddressSpace*, protocol::osr::communication::PathIdMessage*,
                                                       context::CicsContext*, const protocol::osr::communication::TagData*) {
        return nullptr;
    }
};

// One handler operation, call: a failure (an exception) is reported by the handler with the
// address space and context given, and the operation answers null for a pointer and -1 for a
// number (the serial number of an enter, a registered transformation's id), whatever its kind's
// default. The one catch of the handler operations.
template <typename Call>
auto guarded(MessageHandler& handler, model::AddressSpace* space, context::CicsContext* context,
             protocol::osr::communication::MessageHeader& message, Call call) -> decltype(call()) {
    using Result = decltype(call());
    try {
        return call();
    } catch (const std::exception& error) {
        handler.reportFailure(space, context, &message, error);
    }
    if constexpr (std::is_pointer_v<Result>) {
        return nullptr;
    } else if constexpr (!std::is_void_v<Result>) {
        return -1;
    }
}

}  // namespace zagent::handler
