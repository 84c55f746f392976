// The native kit's exports: getNXI, releaseNXI and reinitializeNXI (declared in qvnxi.h).
// Nothing escapes them: a caught exception is logged and gives null (or is ignored by releaseNXI).
#include <qvnxi.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKFunctionTable.h"
#include "util/EntryGuard.h"

using technology::sdk::SDKAgent;
using technology::sdk::SDKFunctionTable;

namespace {

constexpr const char* SOURCE = "src\\technology\\sdk\\NativeKitExports";

struct FreeTable {
    void operator()(NxiFunctionTable* table) const { free(table); }
};

// The log of the agent that agent holds when the guard reports.
auto logOf(const std::unique_ptr<SDKAgent>& agent) {
    return [&agent]() -> util::Log* { return agent != nullptr ? agent->getLog() : nullptr; };
}

}  // namespace

extern "C" {

NxiFunctionTable* getNXI(int32_t version, int32_t optionCount, const char* const* options) {
    const uint64_t size = SDKFunctionTable::getTableSize(version);
    if (size == 0) return nullptr;
    std::unique_ptr<NxiFunctionTable, FreeTable> table(static_cast<NxiFunctionTable*>(calloc(1, size)));
    if (table == nullptr) return nullptr;
    std::unique_ptr<SDKAgent> agent;
    return util::guardEntry<NxiFunctionTable*>(
        {"getNXI", SOURCE, __LINE__}, logOf(agent), nullptr, [&]() -> NxiFunctionTable* {
            SDKFunctionTable::fill(table.get(), version);
            // A negative count, a missing array and null entries are left out rather than read.
            std::vector<const char*> given;
            if (options != nullptr) {
                for (int32_t i = 0; i < optionCount; ++i) {
                    if (options[i] != nullptr) given.push_back(options[i]);
                }
            }
            agent.reset(new SDKAgent(nullptr));
            if (!agent->init(static_cast<int32_t>(given.size()), given.empty() ? nullptr : given.data(),
                             SDKAgent::SUBTECHNOLOGY_NATIVE)) {
                return nullptr;
            }
            table->version = version;
            table->agent = SDKFunctionTable::handleOf(agent.release());
            return table.release();
        });
}

void releaseNXI(NxiFunctionTable* table) {
    if (table == nullptr) return;
    SDKAgent* agent = SDKFunctionTable::agentOf(table->agent);
    util::guardEntry(
        {"releaseNXI", SOURCE, __LINE__}, [agent] { return agent != nullptr ? agent->getLog() : nullptr; },
        [&] {
            // In a forked child the inherited agent's threads and connections are the
            // parent's: nothing there can be stopped or joined, so it stays allocated.
            if (agent != nullptr && !agent->isForkedChild()) delete agent;
        });
    table->agent = nullptr;
    free(table);
}

NxiFunctionTable* reinitializeNXI(NxiFunctionTable* table) {
    if (table == nullptr || table->agent == nullptr) return nullptr;
    SDKAgent* oldAgent = SDKFunctionTable::agentOf(table->agent);
    std::unique_ptr<SDKAgent> agent;
    NxiFunctionTable* result = util::guardEntry<NxiFunctionTable*>(
        {"reinitializeNXI", SOURCE, __LINE__}, logOf(agent), nullptr, [&]() -> NxiFunctionTable* {
            agent.reset(new SDKAgent(nullptr));
            if (!agent->initFromAgent(oldAgent)) return nullptr;
            // The old agent stays allocated: it is shut down, and its configuration now serves
            // the new agent.
            table->agent = SDKFunctionTable::handleOf(agent.release());
            return table;
        });
    if (result == nullptr) free(table);
    return result;
}

}  // extern "C"
