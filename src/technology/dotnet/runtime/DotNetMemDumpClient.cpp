/*
 * Binds the shared heap-dump client to 64-bit identifiers by handing ID_INT64 to its base; agent
 * and configuration pass through and no state is added.
 */
#include "technology/dotnet/runtime/DotNetMemDumpClient.h"

#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "technology/shared/SharedAgent.h"

namespace technology::dotnet::runtime {

DotNetMemDumpClient::DotNetMemDumpClient(technology::shared::SharedAgent* agent, DotNetConfiguration* configuration)
    : MemDumpClient(agent, configuration, ID_INT64) {}

DotNetMemDumpClient::~DotNetMemDumpClient() = default;

}  // namespace technology::dotnet::runtime
