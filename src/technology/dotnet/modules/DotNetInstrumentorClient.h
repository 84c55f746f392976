// The .NET agent's instrumentation channel (kind 101). Each managed module the runtime loads is
// offered to the collector by its identity and the MD5 digest of its file (request 20); the file
// itself goes up only when the collector asks for it (210). The answer is the module's metadata
// delta and, while recovery is on, the class records the agent keeps for a later recovery of the
// collector's state (the loaded-classes table, the ApiStringData block). An unloaded module is
// reported with request 33.
//
// Every length and count from the collector is bounded before anything is allocated; a bad one
// closes the connection (the "instrumentor" thread reconnects it), so nothing later is read out
// of step.
//
// Threads: sendModule on any module-loading thread, releaseModule on the unloading one; both
// hold the socket mutex for their whole exchange (the file upload included). Lock order inside
// sendModule: socket mutex, then the loaded-classes lock (per class record), then the recovery
// information's mutex.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "technology/shared/SharedInstrumentorClient.h"

namespace util {
class AprFile;
class Bin;
class SocketConnection;
class String;
}  // namespace util

namespace technology::shared {
class SharedAgent;
}

namespace technology::dotnet {
class DotNetConfiguration;
}

namespace technology::dotnet::modules {

class TransformedMethodMap;

class DotNetInstrumentorClient : public technology::shared::SharedInstrumentorClient {
public:
    static constexpr int32_t REQUEST_MODULE = 20;
    static constexpr int32_t REQUEST_RELEASE_MODULE = 33;

    // The collector's answers.
    static constexpr int32_t STATUS_READY = 200;
    static constexpr int32_t STATUS_DECLINED = 401;
    static constexpr int32_t STATUS_SEND_MODULE = 210;

    // Results of sendModule besides 0 and the runtime's statuses.
    static constexpr int32_t RESULT_NOT_CONNECTED = 11;
    static constexpr int32_t RESULT_OUT_OF_MEMORY = 12;
    static constexpr int32_t RESULT_DECLINED = 20008;
    static constexpr int32_t RESULT_FAILED = 20014;

    // Bounds of what the collector sends; a larger value closes the connection.
    static constexpr uint32_t MAX_INTERFACES = 65534;
    static constexpr int32_t MAX_CLASS_RECORDS = 1 << 20;
    static constexpr int32_t DIGEST_SIZE = 16;

    // agent and configuration are not owned and outlive the client; not connected yet. Throws as
    // the base.
    DotNetInstrumentorClient(technology::shared::SharedAgent* agent, DotNetConfiguration* configuration);
    ~DotNetInstrumentorClient() override;

    // Offers the module whose file is at path (as the runtime reports it) under the low 32 bits of
    // moduleId with its assembly version. parentPool (may be null) holds the call's own pool.
    // delta is the caller's, empty; with a map it receives the collector's metadata delta (empty
    // when none came). Without a map the delta is read and dropped (delta stays empty); the
    // class records are kept either way.
    // 0 success; 11 channel not connected; the runtime's status when the file cannot be
    // examined, opened or read (also EFBIG for a file above the blob limit); 20008 the collector
    // declined instrumentation; 20014 the collector was not ready, refused the module, or sent a
    // bad blob or count; 12 out of memory (connection closed); else the connection error's code
    // (the last error then). Never throws.
    int32_t sendModule(uint64_t moduleId, const util::String& path, TransformedMethodMap* map, uint16_t major,
                       uint16_t minor, uint16_t build, uint16_t revision, apr_pool_t* parentPool, util::Bin& delta);
    // Request 33 with the time provider's ticks and the low 32 bits of moduleId. 0 (also when the
    // collector answers another status than 200, logged), 12, or the connection error's code
    // (the last error then). Never throws.
    int32_t releaseModule(uint64_t moduleId);

private:
    // Steps after the socket mutex is taken; caller holds it. Throws util::ConnectionError and
    // std::bad_alloc.
    int32_t exchangeModule(uint64_t moduleId, const util::String& path, TransformedMethodMap* map,
                           const uint16_t version[4], util::AprFile& file, uint64_t size, util::Bin& delta);
    // The class records and the API string data of a recovery-enabled answer.
    int32_t readRecoveryRecords(uint64_t moduleId);
    // A blob into *bin as util::Connection::readBin; a length the reader refuses counts as -1
    // (the connection is closed then as after a parity mismatch).
    int32_t readBlob(util::Bin** bin);
    // A collector string (16-bit length, bytes) into text (emptied first): false for a negative
    // length, with the connection closed.
    bool readName(util::String& text);
    // Logs the fault at severe level, closes the connection and answers RESULT_FAILED.
    int32_t protocolFault(const char* what, int32_t value);

    technology::shared::SharedAgent* sharedAgent_;  // not owned
};

}  // namespace technology::dotnet::modules
