/*
 * Logs whom the announcement is for, then hands one new connect event to the outbound target,
 * which decides from the client pointer who receives it.
 */
#include "technology/zagent/listener/ConnectAnnouncement.h"

#include "util/Log.h"

namespace zagent::listener {

void publishConnectEvent(OutboundEventTarget* target, AbstractClientSocketListenerThread* client, const char* clientId,
                         uint32_t serverId, util::Log* log) {
    if (target == nullptr) return;
    if (client != nullptr) {
        util::Log::logAt(log, util::Log::INFO, "Publishing connect message to a single Pellin Agent, id=%s. ServerID[%x]",
                         clientId != nullptr ? clientId : "", serverId);
    } else {
        util::Log::logAt(log, util::Log::INFO, "Publishing connect message to all the Pellin Agents, ServerID[%x], ",
                         serverId);
    }
    target->queueEvent(new protocol::osr::outbound::ConnectEvent(serverId), client);
    // Written as soon as queueEvent() returns; that call reports no result, so this line shows the
    // event was queued, not that it was delivered.
    util::Log::logAt(log, util::Log::INFO, "Sent connect event to the PellinAgents");
}

}  // namespace zagent::listener
