/*
 * Sorts agent options by the end of their names: native ones go to the base class, managed ones to
 * the publisher once the defaults are applied.
 */
#include "technology/runtimes/dotnet/DotNetAgentOptions.h"

#include <cstring>

#include "technology/runtimes/dotnet/ManagedAgentPublisher.h"

namespace technology::dotnet {

bool isManagedAgentName(const char* name) {
    static constexpr char SUFFIX[] = "Dotnet";
    constexpr size_t suffixLength = sizeof(SUFFIX) - 1;
    if (name == nullptr) return false;
    const size_t length = std::strlen(name);
    // The length test comes first, since a name shorter than the six-character suffix would move
    // the pointer before its start.
    return length >= suffixLength && std::strcmp(name + length - suffixLength, SUFFIX) == 0;
}

DotNetAgentOptions::DotNetAgentOptions(util::Log* log, ManagedAgentPublisher* publisher)
    : agent::AgentOptions(log), publisher_(publisher) {}

DotNetAgentOptions::~DotNetAgentOptions() = default;

bool DotNetAgentOptions::setOption(const char* name, const char* value, bool flag) {
    if (!isManagedAgentName(name)) return agent::AgentOptions::setOption(name, value, flag);
    if (!isDefaultsApplied()) return true;
    // Loaded once, so the null test and the call use the same pointer even if setPublisher runs in
    // between.
    ManagedAgentPublisher* publisher = publisher_.load();
    return publisher != nullptr && publisher->publishSetting(name, value != nullptr ? value : "", false);
}

}  // namespace technology::dotnet
