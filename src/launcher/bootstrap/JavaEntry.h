// The common road of the bootstrap's Java entries (JVM_OnLoad, Agent_OnLoad, Agent_OnAttach): the
// family's single Bootstrap, the configuration from the option string, the agent library load and
// the lookup of the export to forward to. The entries themselves hold the virtual machine's types.
#pragma once

#include <vector>

#include "launcher/bootstrap/BootstrapFamily.h"

namespace launcher::bootstrap {

enum class JavaEntryKind {
    JVMPI_LOAD,    // JVM_OnLoad
    JVMTI_LOAD,    // Agent_OnLoad
    JVMTI_ATTACH,  // Agent_OnAttach
};

// Creates the family's Bootstrap unless it exists, loads the agent library and resolves the export
// named after the entry. Returns its address, with forwarded holding the zero-terminated option
// string to pass (empty for none); null when the entry is to return 0 at once. Never throws; failures are
// logged as the entry's, exceptions with source as the entry family's source path.
// The hand-over preparation of the Java entries: the option string forwarded to a library of the
// newer product is the received one without its collector options ("server", "collector",
// "serverhost", "serverport", "port", "collectorlist", "usehttp" with a value) and, with endpoint
// URLs, with "server=" and the URLs joined by ';' appended. The option holder is a JavaOptionPair.
void prepareVantorilOptionString(PreparationContext& context);

void* prepareJavaEntry(BootstrapFamily& family, JavaEntryKind kind, const char* options, const char* source,
                       std::vector<char>& forwarded);

}  // namespace launcher::bootstrap
