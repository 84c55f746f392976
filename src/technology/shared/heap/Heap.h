// The base of the heap-dump producers: owns the heap-dump channel client for the duration of one
// dump and writes the records that frame it (start, statistics update, end, abort). The records
// that carry the heap's content are written by the producers through getClient().
//
// A dump follows one order: connectClient, sendHeapDumpStart, optionally sendStatisticsUpdate,
// the content records, then sendHeapDumpEnd or (when the dump fails after its start record)
// sendAbortDump, and finally deleteClient.
//
// Threads: one thread at a time (the thread executing the dump); no lock.
#pragma once

#include <cstdint>

#include "util/AprPool.h"

namespace agent {
class BaseAgent;
}
namespace util {
class OSPerformanceMetrics;
}

namespace technology {
namespace shared {
namespace heap {

class MemDumpClient;

class Heap {
public:
    // Dump kinds carried by the start record: the high four bits name the runtime family (1 the
    // older profiling interface and Java 1.4, 2 the tool interface and later Java, 3 .NET, 0 not
    // determined), the low four bits the dump type (1 simple, 2 extended, 3 weak references or
    // heap data).
    static constexpr uint8_t DUMP_KIND_UNDETERMINED_WEAK_REFERENCES = 0x03;
    static constexpr uint8_t DUMP_KIND_PROFILER_SIMPLE = 0x11;
    static constexpr uint8_t DUMP_KIND_PROFILER_EXTENDED = 0x12;
    static constexpr uint8_t DUMP_KIND_JAVA14_WEAK_REFERENCES = 0x13;
    static constexpr uint8_t DUMP_KIND_TOOL_SIMPLE = 0x21;
    static constexpr uint8_t DUMP_KIND_TOOL_EXTENDED = 0x22;
    static constexpr uint8_t DUMP_KIND_JAVA_WEAK_REFERENCES = 0x23;
    static constexpr uint8_t DUMP_KIND_DOTNET_SIMPLE = 0x31;
    static constexpr uint8_t DUMP_KIND_DOTNET_EXTENDED = 0x32;
    static constexpr uint8_t DUMP_KIND_DOTNET_HEAP_DATA = 0x33;

    // The count of a start record that carries none (simple and weak-reference dumps).
    static constexpr int32_t NO_COUNT = -1;
    // connectClient's answer when the client cannot be made.
    static constexpr int32_t STATUS_OUT_OF_MEMORY = 12;

    // agent is not owned and outlives the heap. Creates the pool "Heap_mp"; throws
    // std::bad_alloc when it cannot.
    explicit Heap(agent::BaseAgent* agent);

    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;

    // Virtual operations, in slot order.

    // Destroys the client, if any, which closes its channel.
    virtual void deleteClient();
    // A new, unconnected heap-dump client of the technology; null when it cannot be made.
    virtual MemDumpClient* createClient() = 0;
    virtual ~Heap();

    // Creates the client (an existing one is deleted first) and connects it; 0 when connected,
    // else the connection's status; STATUS_OUT_OF_MEMORY when the client cannot be made.
    int32_t connectClient();
    // The client for the content records; null when none exists.
    MemDumpClient* getClient() const { return client_; }

    // Each answers the client's status (0 written; MemDumpClient::STATUS_NOT_CONNECTED without
    // a client or connection) and logs a warning when the record was not written.
    int32_t sendHeapDumpStart(uint8_t dumpKind, int64_t startTicks, int32_t count);
    int32_t sendStatisticsUpdate(int32_t count);
    // The end values, in order: end time in ticks, maximum, total and free heap in bytes (0 when
    // unknown), and the process's working set (see readWorkingSet).
    int32_t sendHeapDumpEnd(int64_t endTicks, int64_t maxHeap, int64_t totalHeap, int64_t freeHeap,
                            int64_t workingSet);
    // Connects first when no client exists (then only this record reaches the collector).
    int32_t sendAbortDump(int32_t code);
    // Already encoded bytes, passed through unchanged; length 0 writes nothing and answers 0.
    // Null bytes with a length answer APR_EINVAL.
    int32_t writeWeakRefDump(const void* bytes, uint32_t length);

    // Set by a producer's callbacks to stop the dump with that code; 0 while it runs.
    int32_t getAbortCode() const { return abortCode_; }
    void setAbortCode(int32_t code) { abortCode_ = code; }

    // The end record's working set: -1 without OS metrics, 0 when the system cannot report it,
    // else the resident bytes of the process.
    static int64_t readWorkingSet(util::OSPerformanceMetrics* metrics);
    // The agent's current time in ticks (0 without a time provider).
    int64_t currentTicks() const;

protected:
    agent::BaseAgent* getAgent() const { return agent_; }
    apr_pool_t* getPool() { return pool_.getPool(); }

private:
    bool isMemDumpDebug() const;
    void logAt(int32_t level, const char* text) const;

    util::AprPool pool_;
    agent::BaseAgent* agent_;
    MemDumpClient* client_ = nullptr;
    int32_t abortCode_ = 0;
};

}  // namespace heap
}  // namespace shared
}  // namespace technology
