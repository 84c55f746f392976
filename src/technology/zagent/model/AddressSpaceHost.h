// What the address-space model asks of the remote agent that owns it: the log, the clock, the
// configuration switches and debug flags, the handler worker threads, the
// chainlet registry, the sub-agent registry, the outbound channel to the mainframe side, the
// asynchronous log, the event sender's metrics and pings, and the event dump. The remote agent
// implements it; tests play it with a recording host.
//
// Threads: every operation may be called from any handler worker, reader or client-manager
// thread; an implementation guards its own state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/Chainlet.h"
#include "agent/communication/event/SendArguments.h"

namespace util {
class Log;
}
namespace zagent::context {
class CicsContext;
}

namespace zagent::model {

class AddressSpace;
class AbstractSubAgentAddressSpace;

// Metric id to value, in key order.
using MetricMap = std::map<uint32_t, uint64_t>;

// One connection pool the agent registered for a sub-agent: its id, the pool name, database
// name, URL, host, user name and path, and the maximum thread count.
struct ConnectionPoolRecord {
    static constexpr int TEXTS = 6;
    int32_t poolId = 0;
    std::string texts[TEXTS];
    int32_t maxThreads = 0;
};

class AddressSpaceHost {
public:
    virtual ~AddressSpaceHost() = default;

    virtual util::Log* getLog() = 0;
    // Microseconds since 1970.
    virtual int64_t now() = 0;

    // Configuration: a boolean key ("testdb2agg", "testdliagg", "autoimsdisable"), and
    // "transactiontimeout" in seconds.
    virtual bool getBoolean(const char* key, bool defaultValue) = 0;
    virtual int32_t getTransactionTimeout() { return 60; }
    // A development debug flag by name ("debugZosTimeoutsNative", "debugHostMetricsNative", ...).
    virtual bool isDebugFlag(const char* /*name*/) { return false; }

    // The settings the message road reads for every message or transaction, as RoadSetting bits.
    enum RoadSetting : uint32_t {
        DEBUG_CHAINLET = 1u << 0,          // debugChainletNXINative
        DEBUG_TAGGING = 1u << 1,           // debugTaggingNXINative
        DEBUG_SEQUENCE_NUMBERS = 1u << 2,  // debugTolvarSequenceNumbersNative
        TEST_DB2_ROLLUP = 1u << 3,         // testdb2agg
        TEST_DLI_ROLLUP = 1u << 4,         // testdliagg
    };
    // A host that keeps a snapshot of them answers it; this one reads them by name each time.
    virtual uint32_t getRoadSettings() { return readRoadSettings(); }
    bool hasRoadSetting(uint32_t bits) { return (getRoadSettings() & bits) != 0; }
    // The bits read anew by name.
    uint32_t readRoadSettings() {
        return (isDebugFlag("debugChainletNXINative") ? DEBUG_CHAINLET : 0u) |
               (isDebugFlag("debugTaggingNXINative") ? DEBUG_TAGGING : 0u) |
               (isDebugFlag("debugTolvarSequenceNumbersNative") ? DEBUG_SEQUENCE_NUMBERS : 0u) |
               (getBoolean("testdb2agg", false) ? TEST_DB2_ROLLUP : 0u) |
               (getBoolean("testdliagg", false) ? TEST_DLI_ROLLUP : 0u);
    }

    // Handler worker threads: the thread an address space is assigned to (null without workers)
    // and its release; the processor that took an address space's messages posts them there.
    virtual void* assignHandlerThread(AddressSpace* /*space*/) { return nullptr; }
    virtual void releaseHandlerThread(AddressSpace* /*space*/, void* /*thread*/) {}
    // Returns once no reap pass of thread that another thread began can still be in a space that
    // left it (at once inside a reap pass); before such a space is deleted.
    virtual void awaitReapPasses(void* /*thread*/) {}
    // space is fully built: from now on its handler thread's reap passes reach it.
    virtual void publishAddressSpace(AddressSpace* /*space*/) {}

    // The agent's chainlet registry and the chainlet operations the model uses.
    virtual agent::Chainlet* getOrCreateChainlet(const agent::ChainletId& key, int32_t subAgentId) = 0;
    virtual void removeChainlet(const agent::ChainletId& key) = 0;
    virtual void endPath(agent::Chainlet* chainlet) = 0;
    virtual void sendDBStatementAggregate(agent::Chainlet* chainlet, const std::string& name, int32_t poolId,
                                          uint8_t kind, int32_t blockCount,
                                          const agent::Chainlet::StatisticsBlock* blocks, int32_t entryCount,
                                          const agent::Chainlet::ExtraEntry* entries) = 0;
    virtual bool sendConnectionPool(agent::Chainlet* chainlet,
                                    const agent::communication::event::ConnectionPoolArguments& arguments) = 0;

    // The agent's sub-agent registry towards the collector.
    virtual bool unregisterSubAgent(int32_t subAgentId) = 0;
    virtual bool hasInstrumentorClient() { return true; }

    // Queues the uninit event (type 7) for an ASID on the outbound processor.
    virtual void queueUnInit(uint16_t asid) = 0;
    // A line a handler worker thread writes to the log.
    virtual void logAsync(int32_t level, const std::string& text) = 0;
    // Ends what is left of a context's path and releases the context (the remote agent's
    // endCorruptContext); the default runs model::endCorruptContext.
    virtual void endCorruptContext(AbstractSubAgentAddressSpace* space, context::CicsContext* context, bool force);

    // The event sender: whether there is one, a metrics event, an immediate ping event.
    virtual bool hasEventSender() { return true; }
    virtual bool sendMetrics(uint32_t subAgentId, uint8_t subsystemType, const MetricMap& metrics) = 0;
    virtual bool sendPing(uint32_t subAgentId, int64_t time) = 0;
    // A ping that could not go now, for a later send.
    virtual void scheduleRemotePing(int64_t /*time*/, uint32_t /*subAgentId*/) {}
    // The mainframe-side agent's most recent clock report, with its clock's ticks per second (0: not
    // known).
    virtual void setPellinPingTime(int64_t /*tickCount*/, int64_t /*frequency*/) {}

    // Time modes: a remote time provider, playback or simulation (mainframe clock values are
    // shifted), test or playback mode (pings carry the agent's clock), the mainframe-side
    // simulator mode; the agent's own time.
    virtual bool isTickShiftMode() { return false; }
    virtual bool isTestOrPlaybackMode() { return false; }
    virtual bool isPlnSimMode() { return false; }
    virtual int64_t getAgentTime() { return now(); }

    // Appends bytes to the raw event dump; file is the open dump (null: opened on first write).
    // Answers the file handle.
    virtual void* appendEventDump(void* file, const std::string& /*bytes*/) { return file; }
    // Copies of the connection pools the agent registered for a sub-agent.
    virtual std::vector<ConnectionPoolRecord> getConnectionPools(int32_t /*subAgentId*/) { return {}; }
};

}  // namespace zagent::model
