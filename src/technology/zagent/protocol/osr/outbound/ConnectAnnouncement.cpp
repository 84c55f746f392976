/*
 * Tells mainframe-side agents the collector's server id and picks the kind of outbound processor.
 * The two functions share no state: one hands a new ConnectEvent to the target's queue, the other
 * returns a kind and logs it without opening anything.
 */
#include "technology/zagent/protocol/osr/outbound/ConnectAnnouncement.h"

#include <apr.h>

#include "util/Log.h"

namespace zagent::protocol::osr::outbound {

void publishConnectEvent(OutboundEventTarget* target, listener::AbstractClientSocketListenerThread* client,
                         const char* clientId, uint32_t serverId, util::Log* log) {
    if (target == nullptr) return;
    if (client != nullptr) {
        // A null clientId is logged as an empty id, since %s must not be given a null pointer.
        util::Log::logAt(log, util::Log::INFO, "Publishing connect message to a single Pellin Agent, id=%s. ServerID[%x]",
                         clientId != nullptr ? clientId : "", serverId);
    } else {
        util::Log::logAt(log, util::Log::INFO, "Publishing connect message to all the Pellin Agents, ServerID[%x], ",
                         serverId);
    }
    // The target owns the new event from here on. The client pointer goes along unchanged, so null
    // reaches the queue as the mark for all agents.
    target->queueEvent(new ConnectEvent(serverId), client);
    util::Log::logAt(log, util::Log::INFO, "Sent connect event to the PellinAgents");
}

OutboundProcessorKind chooseOutboundProcessor(bool socketMode, const char* configPipeName, int64_t configPipeDescriptor,
                                              util::Log* log) {
    if (socketMode) {
        util::Log::logAt(log, util::Log::INFO, "Opening socket outbound processor.");
        return OutboundProcessorKind::SOCKET;
    }
    if (configPipeName != nullptr && *configPipeName != '\0') {
        util::Log::logAt(log, util::Log::INFO, "Opening config pipe outbound processor with name: %s", configPipeName);
        return OutboundProcessorKind::PIPE_BY_NAME;
    }
    // A descriptor of 0 counts as not set, so 0 and -1 both end in NONE.
    if (configPipeDescriptor > 0) {
        util::Log::logAt(log, util::Log::INFO, "Opening config pipe outbound processor with fd: %" APR_INT64_T_FMT,
                         configPipeDescriptor);
        return OutboundProcessorKind::PIPE_BY_DESCRIPTOR;
    }
    util::Log::logAt(log, util::Log::SEVERE,
                     "configPipeName must be specified or configPipeFD must be set to a value greater than 0.");
    return OutboundProcessorKind::NONE;
}

}  // namespace zagent::protocol::osr::outbound
