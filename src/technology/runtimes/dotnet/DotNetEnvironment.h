// The .NET process's environment: the command line read through the platform layer, and the
// ASP.NET worker processes recognised as application server 10 ("Microsoft IIS"): aspnet_wp.exe
// (version 5.0) and w3wp.exe (version 0.0, its application pool after "-ap" as the node name).
//
// Threads: as technology::shared::Environment.
#pragma once

#include "technology/shared/Environment.h"

namespace agent {
class Configuration;
}

namespace technology::dotnet {

class DotNetEnvironment : public technology::shared::Environment {
public:
    // log is not owned (may be null).
    explicit DotNetEnvironment(util::Log* log);
    ~DotNetEnvironment() override;

    // Only with a command line; always 0.
    apr_status_t detectAppServer() override;
    // readCommandLine, then the base check; 0, the base's failure, or 12 when memory runs out.
    apr_status_t checkEnvironment() override;
    // Copies the process command line (when none is set); warns "Could not retrieve command line"
    // when the system gives none. Always 0.
    virtual apr_status_t readCommandLine();
};

// The configuration's agent name replaced by the one the environment derives from it, letters,
// digits and "_-.[]" kept and anything else made "_". Nothing when the environment gives no
// properties.
void applyDetectedAgentName(agent::Configuration& configuration, technology::shared::Environment& environment);

}  // namespace technology::dotnet
