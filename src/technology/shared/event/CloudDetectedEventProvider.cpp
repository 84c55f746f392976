/*
 * Writes the detected cloud as a single text, with its own encoding for null.
 */
#include "technology/shared/event/CloudDetectedEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void CloudDetectedEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    if (a.cloud.text == nullptr) {
        // Handled here so that putText is reached only with a non-null text; the length of -1
        // marks the null.
        buffer.putBytes(nullptr, -1, 0);
    } else {
        EventPayload::putText(buffer, a.cloud);
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
