// The .NET entry's part of the hand-over to the newer agent product: the option text that product's
// .NET agent reads from the process environment.
#pragma once

#include "launcher/bootstrap/Bootstrap.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace agent {
class Configuration;
}

namespace launcher::bootstrap {

// "active=true|false,name=<agent name as configured>,server=<urls joined by ';'>", then
// "loglevel", "loglevelcon" and "logfile" when configured and "overridehostname" when set.
util::String buildDotNetVantorilOptions(const agent::Configuration& configuration, bool active,
                                        const util::ArrayList<util::String>& urls);

// Appends ",loglevel=", ",loglevelcon=" (level names) and ",logfile=" for what the configuration
// sets (levels other than -1, a non-empty log file).
void appendVantorilLogOptions(util::String& text, const agent::Configuration& configuration);

// The .NET entry's preparation: sets "QV_DOTNET_OPTIONS_<pid>" to the option text, active taken
// from QV_AGENTACTIVE ("true"/"yes" or "false"/"no" in any case; unset or invalid is false).
void prepareVantorilEnvironment(PreparationContext& context);

}  // namespace launcher::bootstrap
