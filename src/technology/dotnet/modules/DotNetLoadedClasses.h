// The .NET agent's loaded-classes table: one class loader per module (its id the low 32 bits of
// the module's id), holding the class records that arrived with the module.
//
// Locking: as technology::shared::LoadedClasses; removeModule takes the table's lock itself.
#pragma once

#include <cstdint>

#include "technology/shared/LoadedClasses.h"

namespace technology::dotnet::modules {

class DotNetLoadedClasses : public technology::shared::LoadedClasses {
public:
    // agent is not owned (may be null). Throws as LoadedClasses.
    explicit DotNetLoadedClasses(agent::BaseAgent* agent);
    ~DotNetLoadedClasses() override;

    // The loader id that stands for moduleId.
    static int32_t loaderIdOf(uint64_t moduleId) { return static_cast<int32_t>(static_cast<uint32_t>(moduleId)); }

    // Removes and deletes the module's class records and its loader; nothing for a module without
    // records.
    void removeModule(uint64_t moduleId);
};

}  // namespace technology::dotnet::modules
