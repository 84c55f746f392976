// The native kit's function tables: their sizes by version and the entry functions in their
// slots. Each entry only checks the agent handle (null: -1 for entries with a result, nothing
// otherwise) and forwards to the agent's operation; nothing escapes an entry.
#pragma once

#include <qvnxi.h>

#include <cstdint>

namespace technology {
namespace sdk {

class SDKAgent;

class SDKFunctionTable {
public:
    // The table size of version in bytes; 0 for a version that is not supported.
    static uint64_t getTableSize(int32_t version);
    // Writes the operation slots of version into a zero-filled table of getTableSize(version)
    // bytes; the header fields (version, agent) are left to the caller. False for a version that
    // is not supported (nothing written).
    static bool fill(NxiFunctionTable* table, int32_t version);

    static SDKAgent* agentOf(NxiAgentHandle handle) { return reinterpret_cast<SDKAgent*>(handle); }
    static NxiAgentHandle handleOf(SDKAgent* agent) { return reinterpret_cast<NxiAgentHandle>(agent); }

private:
    SDKFunctionTable() = delete;
};

}  // namespace sdk
}  // namespace technology
