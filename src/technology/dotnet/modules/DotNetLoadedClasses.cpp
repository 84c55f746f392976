/*
 * Drops a module's share of the loaded-classes table: first its class records, then the class
 * loader that stood for the module.
 */
#include "technology/dotnet/modules/DotNetLoadedClasses.h"

#include <vector>

#include "technology/shared/ClassInfo.h"
#include "util/String.h"

namespace technology::dotnet::modules {

DotNetLoadedClasses::DotNetLoadedClasses(agent::BaseAgent* agent) : technology::shared::LoadedClasses(agent) {}

DotNetLoadedClasses::~DotNetLoadedClasses() = default;

void DotNetLoadedClasses::removeModule(uint64_t moduleId) {
    const int32_t loaderId = loaderIdOf(moduleId);
    if (getClassLoader(loaderId) == nullptr) return;
    AutoLock lock(this);
    ClassLoader* loader = getClassLoader(loaderId);
    if (loader == nullptr) return;
    // The names are gathered before anything is removed, so removeClass() does not take entries
    // out of the map while it is being iterated.
    std::vector<util::String> names;
    if (technology::shared::ClassInfo* single = loader->getSingleClass()) {
        names.push_back(single->getName());
    } else if (loader->isMapForm()) {
        for (auto it = loader->iterate().iterator(); it.hasNext();) names.push_back(it.next()->key);
    }
    for (const util::String& name : names) removeClass(name, loaderId);
    removeClassLoader(loaderId);
}

}  // namespace technology::dotnet::modules
