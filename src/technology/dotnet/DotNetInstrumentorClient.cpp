/*
 * Passes agent and configuration straight to SharedInstrumentorClient; the destructor is defined
 * here, where the full types are included, and adds no work.
 */
#include "technology/dotnet/DotNetInstrumentorClient.h"

#include "technology/dotnet/DotNetConfiguration.h"

namespace technology::dotnet {

DotNetInstrumentorClient::DotNetInstrumentorClient(technology::shared::SharedAgent* agent,
                                                   DotNetConfiguration* configuration)
    : SharedInstrumentorClient(agent, configuration) {}

DotNetInstrumentorClient::~DotNetInstrumentorClient() = default;

}  // namespace technology::dotnet
