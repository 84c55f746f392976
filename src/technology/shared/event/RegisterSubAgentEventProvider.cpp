/*
 * Writes the properties of a sub-agent as a counted list of key and value texts. prepare only
 * forwards to the base class; writePayload works from its arguments alone and makes sure that an
 * agent.type pair is present, adding a default one where needed.
 */
#include "technology/shared/event/RegisterSubAgentEventProvider.h"

#include <cstring>

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"
#include "util/AutoLock.h"
#include "util/Mutex.h"
#include "util/Properties.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;
using agent::communication::event::EventPayload;

namespace {

const char kAgentType[] = "agent.type";
const char kSub[] = "sub";

void putPair(EventBuffer& buffer, const char* key, int32_t keyLength, const char* value, int32_t valueLength,
             int16_t tag) {
    buffer.putBytes(key, keyLength, tag);
    buffer.putBytes(value, valueLength, tag);
}

}  // namespace

bool RegisterSubAgentEventProvider::prepare(int32_t subAgentId, const EventArguments& arguments) {
    return EventProvider::prepare(subAgentId, arguments);
}

void RegisterSubAgentEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    // The id of this send, not the stored one: another thread may have prepared meanwhile.
    if (a.properties == nullptr || a.subAgentId == -1) {
        buffer.putInt(1);
        // sizeof counts the terminating zero, hence the - 1: 10 bytes for the key and 3 for the
        // value.
        putPair(buffer, kAgentType, sizeof(kAgentType) - 1, kSub, sizeof(kSub) - 1, a.tag);
        return;
    }
    // Count and pairs under one hold of the set's lock, so that they agree.
    util::AutoLock<util::Mutex> guard(a.properties->getMutex());
    const bool hasType = a.properties->containsKey(util::String(kAgentType));
    const uint32_t size = a.properties->size();
    // The added default pair has to be counted too: three properties without agent.type give 4,
    // three that include it give 3.
    buffer.putInt(static_cast<int32_t>(size + (hasType ? 0 : 1)));
    if (!hasType) putPair(buffer, kAgentType, sizeof(kAgentType) - 1, kSub, sizeof(kSub) - 1, a.tag);
    uint32_t written = 0;
    // Bounded by the size read above, so no more pairs follow than the count announced.
    for (auto it = a.properties->iterator(); it.hasNext() && written < size; ++written) {
        const auto* entry = it.next();
        putPair(buffer, entry->key.c_str(), entry->key.length(), entry->value.c_str(), entry->value.length(), a.tag);
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
