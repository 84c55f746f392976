// The .NET form of the heap-dump channel (kind 104): the shared records with the runtime's
// 64-bit object and class identifiers. The .NET heap dump creates and uses it.
//
// Threads: as MemDumpClient (the dumping thread only).
#pragma once

#include "technology/shared/heap/MemDumpClient.h"

namespace technology::shared {
class SharedAgent;
}

namespace technology::dotnet {
class DotNetConfiguration;
}

namespace technology::dotnet::runtime {

class DotNetMemDumpClient : public technology::shared::heap::MemDumpClient {
public:
    // agent and configuration are not owned and outlive the client; not connected yet. Throws as
    // MemDumpClient.
    DotNetMemDumpClient(technology::shared::SharedAgent* agent, DotNetConfiguration* configuration);
    ~DotNetMemDumpClient() override;
};

}  // namespace technology::dotnet::runtime
