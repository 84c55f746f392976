/*
 * Writes a flag and a map of metric values, holding the map's lock from the count to the last
 * entry.
 */
#include "technology/shared/event/MetricsEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"
#include "util/AutoLock.h"
#include "util/Mutex.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void MetricsEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    buffer.putByte(a.flag);
    // The mutex belongs to the map, so this case must return before locking; the zero count still
    // completes the payload.
    if (a.metrics == nullptr) {
        buffer.putInt(0);
        return;
    }
    util::AutoLock<util::Mutex> guard(a.metrics->getMutex());
    const uint32_t size = a.metrics->size();
    buffer.putInt(static_cast<int32_t>(size));
    uint32_t written = 0;
    // The bound keeps the entries from exceeding the count already written.
    for (auto it = a.metrics->iterator(); it.hasNext() && written < size; ++written) {
        const auto* entry = it.next();
        buffer.putInt(entry->key);
        buffer.putLong(entry->value);
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
