/*
 * Passes native debug flags to the base class and, once the defaults are applied, hands those
 * ending in "Dotnet" to the publisher.
 */
#include "technology/runtimes/dotnet/DotNetDebugFlags.h"

#include "technology/runtimes/dotnet/DotNetAgentOptions.h"
#include "technology/runtimes/dotnet/ManagedAgentPublisher.h"

namespace technology::dotnet {

DotNetDebugFlags::DotNetDebugFlags(util::Log* log, ManagedAgentPublisher* publisher)
    : agent::DebugFlags(log), publisher_(publisher) {}

DotNetDebugFlags::~DotNetDebugFlags() = default;

bool DotNetDebugFlags::setOption(const char* name, const char* value, bool flag) {
    if (!isManagedAgentName(name)) return agent::DebugFlags::setOption(name, value, flag);
    if (!isDefaultsApplied()) return true;
    ManagedAgentPublisher* publisher = publisher_.load();
    // The final true marks the setting as a debug flag, where DotNetAgentOptions passes false; a
    // null value is published as empty text.
    return publisher != nullptr && publisher->publishSetting(name, value != nullptr ? value : "", true);
}

}  // namespace technology::dotnet
