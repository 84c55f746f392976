// The native kit's exports: getNXI, releaseNXI and reinitializeNXI (declared in qvnxi.h).
// Nothing escapes them: a caught exception gives null (or is ignored by releaseNXI).
#include <qvnxi.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKFunctionTable.h"

using technology::sdk::SDKAgent;
using technology::sdk::SDKFunctionTable;

extern "C" {

NxiFunctionTable* getNXI(int32_t version, int32_t optionCount, const char* const* options) {
    const uint64_t size = SDKFunctionTable::getTableSize(version);
    if (size == 0) return nullptr;
    NxiFunctionTable* table = static_cast<NxiFunctionTable*>(calloc(1, size));
    if (table == nullptr) return nullptr;
    SDKAgent* agent = nullptr;
    try {
        SDKFunctionTable::fill(table, version);
        // A negative count, a missing array and null entries are left out rather than read.
        std::vector<const char*> given;
        if (options != nullptr) {
            for (int32_t i = 0; i < optionCount; ++i) {
                if (options[i] != nullptr) given.push_back(options[i]);
            }
        }
        agent = new SDKAgent(nullptr);
        if (!agent->init(static_cast<int32_t>(given.size()), given.empty() ? nullptr : given.data(),
                         SDKAgent::SUBTECHNOLOGY_NATIVE)) {
            delete agent;
            free(table);
            return nullptr;
        }
        table->version = version;
        table->agent = SDKFunctionTable::handleOf(agent);
        return table;
    } catch (...) {
        try {
            delete agent;
        } catch (...) {
        }
        free(table);
        return nullptr;
    }
}

void releaseNXI(NxiFunctionTable* table) {
    if (table == nullptr) return;
    try {
        SDKAgent* agent = SDKFunctionTable::agentOf(table->agent);
        // In a forked child the inherited agent's threads and connections are the parent's:
        // nothing there can be stopped or joined, so it stays allocated.
        if (agent != nullptr && !agent->isForkedChild()) delete agent;
    } catch (...) {
    }
    table->agent = nullptr;
    free(table);
}

NxiFunctionTable* reinitializeNXI(NxiFunctionTable* table) {
    if (table == nullptr || table->agent == nullptr) return nullptr;
    SDKAgent* oldAgent = SDKFunctionTable::agentOf(table->agent);
    SDKAgent* agent = nullptr;
    try {
        agent = new SDKAgent(nullptr);
        if (agent->initFromAgent(oldAgent)) {
            // The old agent stays allocated: it is shut down, and its configuration now serves
            // the new agent.
            table->agent = SDKFunctionTable::handleOf(agent);
            return table;
        }
    } catch (...) {
    }
    try {
        delete agent;
    } catch (...) {
    }
    free(table);
    return nullptr;
}

}  // extern "C"
