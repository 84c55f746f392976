#include "agent/communication/SendStrategy.h"

#include "agent/communication/EventChannel.h"

namespace agent {
namespace communication {

SendStrategy::SendStrategy(EventChannel* eventSender) : eventSender_(eventSender) {}

SendStrategy::~SendStrategy() = default;

bool SendStrategy::isReady() { return eventSender_ != nullptr && eventSender_->isReady(); }

void SendStrategy::attach() { attachCount_.fetch_add(1, std::memory_order_acq_rel); }

void SendStrategy::abort() {}

}  // namespace communication
}  // namespace agent
