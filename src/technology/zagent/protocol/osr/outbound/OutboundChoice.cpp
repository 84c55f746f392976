/*
 * Picks one kind of outbound processor from the settings and logs the pick. The tests run in order
 * of precedence and the first match returns; nothing is opened here.
 */
#include "technology/zagent/protocol/osr/outbound/OutboundChoice.h"

#include <apr.h>

#include "util/Log.h"

namespace zagent::protocol::osr::outbound {

OutboundProcessorKind chooseOutboundProcessor(bool socketMode, const char* configPipeName, int64_t configPipeDescriptor,
                                              util::Log* log) {
    if (socketMode) {
        util::Log::logAt(log, util::Log::INFO, "Opening socket outbound processor.");
        return OutboundProcessorKind::SOCKET;
    }
    // An empty name counts like a null one, so an empty name with descriptor 5 goes on to
    // PIPE_BY_DESCRIPTOR.
    if (configPipeName != nullptr && *configPipeName != '\0') {
        util::Log::logAt(log, util::Log::INFO, "Opening config pipe outbound processor with name: %s", configPipeName);
        return OutboundProcessorKind::PIPE_BY_NAME;
    }
    if (configPipeDescriptor > 0) {
        // The APR macro supplies the printf conversion that fits a 64-bit integer on the platform
        // being built.
        util::Log::logAt(log, util::Log::INFO, "Opening config pipe outbound processor with fd: %" APR_INT64_T_FMT,
                         configPipeDescriptor);
        return OutboundProcessorKind::PIPE_BY_DESCRIPTOR;
    }
    util::Log::logAt(log, util::Log::SEVERE,
                     "configPipeName must be specified or configPipeFD must be set to a value greater than 0.");
    return OutboundProcessorKind::NONE;
}

}  // namespace zagent::protocol::osr::outbound
