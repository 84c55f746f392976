/*
 * Gives send strategies their default behaviour: readiness follows the event channel, and attach
 * counts connects.
 */
#include "agent/communication/SendStrategy.h"

#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventChannel.h"

namespace agent {
namespace communication {

SendStrategy::SendStrategy(EventChannel* eventSender) : eventSender_(eventSender) {}

SendStrategy::~SendStrategy() = default;

bool SendStrategy::isReady() { return eventSender_ != nullptr && eventSender_->isReady(); }

void SendStrategy::attach() { attachCount_.fetch_add(1, std::memory_order_acq_rel); }

// An empty buffer brings no onWriting call, yet the send still runs, through the one-argument send
// that the subclass supplies.
uint32_t SendStrategy::send(ByteBuffer& buffer, WriteListener* listener) {
    if (listener != nullptr && buffer.remaining() > 0) listener->onWriting(buffer.limit());
    return send(buffer);
}

void SendStrategy::abort() {}

}  // namespace communication
}  // namespace agent
