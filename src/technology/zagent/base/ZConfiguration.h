// The settings of the mainframe remote agent and of the processes that talk to it: the listening
// port for the mainframe-side agents, the proxy's pipes, the mainframe-side agent's buffer and
// compression sizes, time-outs, the address of a remote agent to connect to, and the test,
// playback and simulation switches. Every general agent option applies too.
//
// Threads: as agent::Configuration (filled on the start-up thread, read afterwards).
#pragma once

#include <cstdint>

#include "agent/Configuration.h"
#include "agent/EndPoint.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace zagent::base {

class ZConfiguration : public agent::Configuration {
public:
    static constexpr int64_t DEFAULT_LISTENER_PORT = 8898;
    static constexpr int64_t MAX_BUFFER_SIZE = 262144;
    static constexpr int64_t MAX_BUFFER_SIZE_LIMIT = 261120;  // above: the maximum
    static constexpr int64_t MIN_BUFFER_SIZE = 8192;

    // The portable runtime's file-open flags of parsePipeFlags.
    static constexpr int32_t OPEN_READ = 0x1;
    static constexpr int32_t OPEN_WRITE = 0x2;
    static constexpr int32_t OPEN_CREATE = 0x4;
    static constexpr int32_t OPEN_APPEND = 0x8;
    static constexpr int32_t OPEN_TRUNCATE = 0x10;
    static constexpr int32_t OPEN_BINARY = 0x20;

    // log is not owned (may be null). The agent name becomes "qvzagent".
    ZConfiguration(util::Log* log, const util::String& name, const util::String& programPath);
    ~ZConfiguration() override;

    void registerOptions(OptionTable& table) override;
    // The base parsing, then the limits: an Osr listener port outside 1024..65535 becomes 0,
    // the pipe modes from their flags, the buffer sizes from KiB to bytes within 8 KiB..256 KiB,
    // a compression boundary above the buffer size (or negative) half the buffer size, the
    // heartbeat interval from seconds to microseconds.
    void parseOptions(int32_t count, const char* const* arguments, bool override) override;
    // The base printout, then the remote agent's lines. A configured remote agent host clears
    // the Osr listener port once its block is printed.
    void printOptions() override;

    // The open-mode bits of an fopen-style mode text: "r" read, "r+" read|write, "w"
    // write|create|truncate, "w+" also read, "a" write|create|append, "a+" also read, "b" binary.
    static int32_t parsePipeFlags(const util::String& flags);

    const util::String& getProgramPath() const { return programPath_; }
    int64_t getTransactionTimeout() const { return transactionTimeout_; }
    int64_t getOsrListenerPort() const { return osrListenerPort_; }
    const util::String& getConfigPipeName() const { return configPipeName_; }
    int64_t getConfigPipeDescriptor() const { return configPipeDescriptor_; }
    int32_t getConfigPipeOpenMode() const { return configPipeOpenMode_; }
    const util::String& getConfigPipeFlags() const { return configPipeFlags_; }
    const util::String& getDataPipeName() const { return dataPipeName_; }
    int64_t getDataPipeDescriptor() const { return dataPipeDescriptor_; }
    int32_t getDataPipeOpenMode() const { return dataPipeOpenMode_; }
    const util::String& getDataPipeFlags() const { return dataPipeFlags_; }
    bool isUseMemoryObject() const { return useMemoryObject_ != 0; }
    bool isUseTransactionBuffers() const { return useTransactionBuffers_ != 0; }
    int64_t getAgentQueueSize() const { return agentQueueSize_; }
    int64_t getPellinBufferSize() const { return pellinBufferSize_; }
    int64_t getPellinCompressionBoundary() const { return pellinCompressionBoundary_; }
    int64_t getGivenBufferSize() const { return givenBufferSize_; }
    int64_t getGivenCompressionBoundary() const { return givenCompressionBoundary_; }
    int64_t getPellinLatencyTimeout() const { return pellinLatencyTimeout_; }
    bool isReconnectImmediately() const { return reconnectImmediately_ != 0; }
    bool isTestMode() const { return testMode_ != 0; }
    bool isZiipEnabled() const { return ziipEnabled_ != 0; }
    bool isPlaybackMode() const { return playbackMode_ != 0; }
    bool isPellinSimulationMode() const { return pellinSimulationMode_ != 0; }
    int64_t getTestSimulator() const { return testSimulator_; }
    int64_t getCommandPort() const { return commandPort_; }
    // The remote agent to connect to: empty host when none is configured.
    const agent::EndPoint& getRemoteAgent() const { return remoteAgent_; }
    bool hasRemoteAgent() const { return !remoteAgent_.host.isEmpty(); }
    int64_t getOsrHeartbeatInterval() const { return osrHeartbeatInterval_; }
    bool isQueuedMessageFactory() const { return queuedMessageFactory_ != 0; }
    bool isQueuedPooledMessageFactory() const { return queuedPooledMessageFactory_ != 0; }
    int64_t getWorkerThreadCount() const { return workerThreadCount_; }
    int64_t getPlaybackLoops() const { return playbackLoops_; }
    bool isTestDb2Aggregation() const { return testDb2Aggregation_ != 0; }
    bool isTestDliAggregation() const { return testDliAggregation_ != 0; }
    bool isAutomaticImsDisable() const { return automaticImsDisable_ != 0; }
    // The fields the relay's control pipe changes while it runs.
    int64_t* runtimeField(const char* name);

private:
    void printValue(const char* label, const char* format, ...) __attribute__((__format__(__printf__, 3, 4)));

    util::String programPath_;
    int64_t transactionTimeout_ = 60;
    int64_t osrListenerPort_ = DEFAULT_LISTENER_PORT;
    util::String configPipeName_;
    int64_t configPipeDescriptor_ = 0;
    int32_t configPipeOpenMode_ = 0;
    util::String configPipeFlags_;
    util::String dataPipeName_;
    int64_t dataPipeDescriptor_ = 0;
    int32_t dataPipeOpenMode_ = 0;
    util::String dataPipeFlags_;
    uint8_t useMemoryObject_ = 0;
    uint8_t useTransactionBuffers_ = 0;
    int64_t agentQueueSize_ = 1000000;
    // The option values as given (KiB, seconds); parsing derives the fields in bytes and
    // microseconds from them, so parsing again converts nothing twice.
    int64_t pellinBufferSizeOption_ = 32;
    int64_t pellinCompressionBoundaryOption_ = 32;
    int64_t osrHeartbeatIntervalOption_ = 60;
    int64_t pellinBufferSize_ = 32;
    int64_t pellinCompressionBoundary_ = 32;
    int64_t givenBufferSize_ = 0;
    int64_t givenCompressionBoundary_ = 0;
    int64_t pellinLatencyTimeout_ = 10;
    uint8_t reconnectImmediately_ = 0;
    uint8_t testMode_ = 0;
    uint8_t ziipEnabled_ = 0;
    uint8_t playbackMode_ = 0;
    uint8_t pellinSimulationMode_ = 0;
    int64_t testSimulator_ = 0;
    int64_t commandPort_ = 0;
    agent::EndPoint remoteAgent_{util::String(), DEFAULT_LISTENER_PORT};
    int64_t osrHeartbeatInterval_ = 60;
    uint8_t queuedMessageFactory_ = 1;
    uint8_t queuedPooledMessageFactory_ = 0;
    int64_t workerThreadCount_ = 0;
    int64_t playbackLoops_ = 0;
    uint8_t testDb2Aggregation_ = 0;
    uint8_t testDliAggregation_ = 0;
    uint8_t automaticImsDisable_ = 1;
};

}  // namespace zagent::base
