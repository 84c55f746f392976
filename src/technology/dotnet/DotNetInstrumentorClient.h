// The .NET agent's instrumentation channel.
#pragma once

#include "technology/shared/SharedInstrumentorClient.h"

namespace technology::dotnet {

// A forward declaration is enough because the constructor takes only a pointer; the .cpp includes
// the full type before passing it on.
class DotNetConfiguration;

class DotNetInstrumentorClient : public technology::shared::SharedInstrumentorClient {
public:
    DotNetInstrumentorClient(technology::shared::SharedAgent* agent, DotNetConfiguration* configuration);
    ~DotNetInstrumentorClient() override;
};

}  // namespace technology::dotnet
