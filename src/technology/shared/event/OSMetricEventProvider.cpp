/*
 * Collects operating system metrics on a timer run and sends them as one event. prepare fills the
 * time stamp, value area and delivered set, and writePayload then copies those members out, so it
 * relies on a prepare that returned true.
 */
#include "technology/shared/event/OSMetricEventProvider.h"

#include "agent/BaseAgent.h"
#include "agent/communication/EventBuffer.h"
#include "technology/shared/event/ProcessMetricEventProvider.h"
#include "technology/shared/event/TimerSend.h"
#include "util/Bitset.h"
#include "util/OSPerformanceMetrics.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;

OSMetricEventProvider::OSMetricEventProvider(agent::BaseAgent* agent, util::OSPerformanceMetrics* source)
    : agent_(agent), source_(source) {}

OSMetricEventProvider::~OSMetricEventProvider() { delete delivered_; }

void* OSMetricEventProvider::run(apr_thread_t*, void* arg) {
    if (!ProcessMetricEventProvider::isDisabled(agent_)) sendOnTimer(arg, *this, Arguments(-1));
    return nullptr;
}

bool OSMetricEventProvider::prepare(int32_t subAgentId, const EventArguments& arguments) {
    EventProvider::prepare(subAgentId, arguments);
    if (source_ == nullptr) return false;
    // Reset first, so that a collection that leaves the length untouched counts as empty instead
    // of reusing the previous one.
    length_ = 0;
    source_->getValues(timeStamp_, area_, AREA_SIZE, length_, delivered_);
    if (length_ <= 0 || delivered_ == nullptr) return false;
    // writePayload copies length_ bytes out of area_, so the length must not exceed the array.
    if (length_ > AREA_SIZE) length_ = AREA_SIZE;
    deliveredBits_ = delivered_->size();
    return true;
}

void OSMetricEventProvider::writePayload(EventBuffer& buffer, const Arguments&) {
    buffer.putLong(timeStamp_);
    buffer.putInt(deliveredBits_);
    // Every byte that holds a bit, also a last partly used one, so no delivered bit is cut off.
    const int32_t bytes = (deliveredBits_ + 7) / 8;
    // For example, 17 bits give (17 + 7) / 8 = 3 bytes, and 16 bits give 2.
    for (int32_t i = 0; i < bytes; ++i) buffer.putByte(delivered_ != nullptr ? delivered_->getByte(i) : 0);
    if (length_ > 0) buffer.put(area_, static_cast<uint32_t>(length_));
}

}  // namespace event
}  // namespace shared
}  // namespace technology
