/*
 * Supplies the instrumentation handshake with data held by the agent: detected environment
 * properties and the loaded-class table. Both are reached through the agent pointer, and a missing
 * link in that chain means that no properties are added or that the base class answers instead.
 * The table is copied completely before the first write, so a failed copy returns a status with
 * the stream untouched.
 */
#include "technology/shared/SharedInstrumentorClient.h"

#include <exception>
#include <new>
#include <vector>

#include "technology/shared/ClassInfo.h"
#include "technology/shared/Environment.h"
#include "technology/shared/LoadedClasses.h"
#include "technology/shared/SharedAgent.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace technology::shared {

SharedInstrumentorClient::SharedInstrumentorClient(SharedAgent* agent, agent::Configuration* configuration)
    : InstrumentorClient(agent, configuration), sharedAgent_(agent) {}

void SharedInstrumentorClient::addTechnologyProperties(int32_t, util::Properties& properties) {
    if (sharedAgent_ == nullptr) return;
    Environment* environment = sharedAgent_->getEnvironment();
    if (environment == nullptr) return;
    util::Properties* detected = environment->getProperties();
    if (detected != nullptr) properties.putAll(*detected);
}

int32_t SharedInstrumentorClient::sendClassInfos() {
    LoadedClasses* registry = sharedAgent_ != nullptr ? sharedAgent_->getLoadedClasses() : nullptr;
    if (registry == nullptr) return InstrumentorClient::sendClassInfos();
    LoadedClasses::Copy copy;
    // Holds raw pointers to records that copy keeps alive, so copy has to outlive the
    // writeClassInfos call below.
    std::vector<const ClassInfo*> table;
    try {
        registry->copyClasses(copy);
        table.reserve(copy.classes.size());
        for (const auto& info : copy.classes) table.push_back(info.get());
    } catch (const std::bad_alloc&) {
        // sharedAgent_ needs no null check in either handler: a non-null registry can only have
        // come from a non-null agent.
        util::Log* log = sharedAgent_->getLog();
        if (log != nullptr) log->log(util::Log::SEVERE, "SharedInstrumentorClient::sendClassInfos(): Out of memory.");
        return STATUS_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        util::Log* log = sharedAgent_->getLog();
        if (log != nullptr) log->log(util::Log::SEVERE, "SharedInstrumentorClient::sendClassInfos(): %s", e.what());
        return STATUS_GENERAL_FAILURE;
    }
    // The records are those copied: a registry whose count disagrees with its loaders still
    // gives a consistent stream.
    writeClassInfos(copy.registrationCount, table.data(), static_cast<int32_t>(table.size()));
    return 0;
}

}  // namespace technology::shared
