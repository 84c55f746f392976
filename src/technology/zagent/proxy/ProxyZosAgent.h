// The relay: plays the mainframe-side agent toward a remote agent (the host and port of
// tolvaragent). The data collector's blocks, and the relay's own messages, go as packages into
// the send buffer of the proxy event processor, which sends them on the data channel (type 1);
// the remote agent's outbound events come back on the control channel (type 2) and go to the
// data collector's config pipe; the control pipe carries the data collector's commands; log-file
// requests are answered over one-shot log channels (type 3).
//
// The channels are connected at start and by the Timer Thread's connect task every 10 seconds
// while they are down, spaced out by the reconnection state after a loss. A block forwarded while
// the data channel is down, or while the relay is not running, is dropped and counted
// (getDroppedBlocks, reported with the statistics).
//
// Threads: start, run and destruction on the service thread, terminate also on the service's
// control thread; connect and the tasks on the Timer Thread; disconnect also on the Buffer Thread
// and on the thread that sends a buffer; the relay operations on the threads of the processors,
// listeners and control pipe. The connection mutex "PellinConnectionMutex" (recursive) serialises
// connect, disconnect, the writes on the data channel, the use of the control channel client and
// the first computation of the log-channel agent id. The status fields and counters are atomic.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "technology/zagent/zos/AbstractZosAgent.h"
#include "technology/zagent/proxy/Client.h"
#include "technology/zagent/proxy/ConnectionState.h"
#include "technology/zagent/proxy/PellinControlPipe.h"
#include "technology/zagent/proxy/PellinControlSenderInterface.h"
#include "technology/zagent/proxy/PellinDynamicConfig.h"
#include "technology/zagent/proxy/PellinThreadMapper.h"
#include "technology/zagent/proxy/ProxyPorts.h"
#include "util/Version.h"

namespace zagent::protocol::osr::communication {
class MessageHeader;
}

namespace zagent::proxy {

class BufferThread;
class PellinLogChannelSender;
class TimerThread;

class ProxyZosAgent : public zos::AbstractZosAgent, public Client, public PellinControlSenderInterface {
public:
    static constexpr const char* REMOTE_AGENT_NAME = "quorVanel Tolvar Agent";
    static constexpr const char* AGENT_NAME = "quorVanel Pellin Agent";
    static constexpr int64_t CONNECT_TIMEOUT = 60000000;
    static constexpr int64_t SOCKET_TIMEOUT = 10000000;
    static constexpr int64_t DATA_TIMEOUT_CONNECTED = 20000000;
    static constexpr int64_t CONTROL_TIMEOUT = 2000000;
    static constexpr uint32_t DATA_BUFFER = 0x800000;
    static constexpr uint32_t CONTROL_BUFFER = 0x4000;
    static constexpr int32_t SOCKET_BUFFER = 0x100000;
    static constexpr int64_t METRICS_AFTER_CONNECT = 10;  // seconds

    // configuration and log are not owned and outlive the agent; pool may be null.
    ProxyZosAgent(base::ZConfiguration* configuration, util::Log* log, util::AprPool* pool);
    ~ProxyZosAgent() override;

    // The parts other rooms build; each is taken over. Set before start.
    void setBlockSink(ProxyBlockSink* sink) { blockSink_.reset(sink); }
    void setConfigPipe(ConfigPipeSink* sink) { configPipe_.reset(sink); }
    void setControlChannelReader(ControlChannelReader* reader) { controlReader_.reset(reader); }
    void setListenerFactory(ProxyListenerFactory* factory) { listenerFactory_.reset(factory); }
    void setBlockActivity(BlockActivity* activity) { blockActivity_.reset(activity); }
    // Test seam: the process sample of the metrics task.
    void setProcessSampler(std::function<zos::ProcessSample()> sampler) { sampler_ = std::move(sampler); }

    // The agent.
    FILE* writeInitMessage(FILE* /*file*/, zos::DumpedAddressSpace* /*space*/) override { return nullptr; }
    bool start() override;
    void terminate() override;
    bool forwardsLogFileRequests() const override { return false; }
    bool run() override;
    bool isServerConnected() const override;
    void logClients() override;
    util::Log* getLog() const override { return log_; }
    util::TimeProvider* getTimeProvider() override { return timeProvider_.get(); }
    bool isTerminated() const { return isTerminating(); }

    // The data channel.
    void connect() override;
    void disconnect() override;

    // The control pipe's sender.
    void onRunnerStarted() override { threadMapper_.registerControlPipeThread(); }
    void toggleSleepMode() override;
    void setLogLevel(int32_t level) override;
    void log(int32_t level, const char* format, va_list arguments) override;
    void applySetting(const std::string& key, const std::string& value) override;

    // Relay operations.
    void writeMessage(protocol::osr::communication::MessageHeader& message);
    void forwardBlock(const uint8_t* bytes, uint32_t length);
    // Under the connection mutex; a connection error passes to the caller.
    void sendOnDataChannel(const uint8_t* bytes, uint32_t length);
    // No shared memory object here: 0.
    // The status of handing a block to the memory-object listener (0 delivered).
    static constexpr int64_t NO_MEMORY_OBJECT = -1;
    int64_t sendEventToSmo(const uint8_t* bytes, uint32_t length);
    void sendLogInfo();
    void handleLogInfo(const std::string& remoteLogFile, const std::string& remoteAgentName,
                       const std::string& remoteTimeStamp);
    void provideTickCount();
    void requestRestart() { restartRequested_.store(true); }
    void forceOsrConnect();
    void sendTerminationToSelf();
    void provideMetrics();
    void listLogFiles(bool allProcesses);
    void sendLogFile(const std::string& name, int32_t ccsid);
    std::string getLogChannelAgentId();
    void sendThreadMapping();

    // The events of the remote agent that the config-pipe processor hands to the relay.
    void setOsrInitialized(bool initialized) { osrInitialized_.store(initialized); }
    bool isOsrInitialized() const { return osrInitialized_.load(); }
    void setServerId(uint32_t id) { serverId_.store(id); }
    uint32_t getServerId() const { return serverId_.load(); }
    bool isRestartRequested() const { return restartRequested_.load(); }
    bool isIssueDisconnected() const { return issueDisconnected_.load(); }

    std::recursive_mutex& getConnectionMutex() { return connectionMutex_; }
    ConnectionState& getConnectionState() { return connectionState_; }
    PellinThreadMapper& getThreadMapper() { return threadMapper_; }
    PellinDynamicConfig& getDynamicConfig() { return dynamicConfig_; }
    PellinControlPipe& getControlPipe() { return controlPipe_; }
    TimerThread* getTimerThread() const { return timerThread_.get(); }
    BufferThread* getBufferThread() const { return bufferThread_.get(); }
    ProxyBlockSink* getBlockSink() const { return blockSink_.get(); }
    BlockActivity* getBlockActivity() const { return blockActivity_.get(); }
    // Under the connection mutex.
    Client* getControlClient() const { return controlClient_.get(); }
    const std::string& getRemoteHost() const { return remoteHost_; }
    uint16_t getRemotePort() const { return remotePort_; }
    const util::Version& getOsrVersion() const { return osrVersion_; }
    int64_t getBytesSent() const { return bytesSent_.load(); }
    int64_t getBuffersSent() const { return buffersSent_.load(); }
    int64_t getDroppedBlocks() const { return droppedBlocks_.load(); }
    // One warning with the data collector's blocks dropped since the last one (and in all): at
    // once for the first, then at most once a minute while more are dropped, and at shut-down.
    void reportDroppedBlocks(bool atShutdown);
    void resetSendCounters() {
        bytesSent_.store(0);
        buffersSent_.store(0);
    }

private:
    void createProcessorsAndTasks();
    void chooseConfigPipe();
    void logBanner();
    // Opens the configured log file (qv_<agent name>.log in the log directory when none is named).
    void openLogFile();
    // Clears the data channel's connected flag and closes its connection.
    void dropDataChannel() { dropChannel(); }
    void connectChannels();
    void setChannelOptions(util::SocketConnection& connection);
    zos::ProcessSample sampleProcess() const;

    util::Log* log_;
    PellinControlPipe controlPipe_;
    ConnectionState connectionState_;
    std::string remoteHost_;
    uint16_t remotePort_ = 0;
    std::string logChannelAgentId_;
    std::unique_ptr<TimerThread> timerThread_;
    std::unique_ptr<BufferThread> bufferThread_;
    // Declared before the parts that may call it (the block sink, the config pipe): ends after them.
    std::unique_ptr<BlockActivity> blockActivity_;
    std::unique_ptr<ProxyBlockSink> blockSink_;
    std::unique_ptr<util::TimeProvider> timeProvider_;
    std::unique_ptr<Client> controlClient_;
    std::unique_ptr<ControlChannelReader> controlReader_;
    bool controlReaderAttached_ = false;
    std::unique_ptr<ConfigPipeSink> configPipe_;
    std::unique_ptr<ProxyListenerFactory> listenerFactory_;
    std::string localHostName_;
    std::atomic<bool> issueDisconnected_{false};
    std::atomic<bool> restartRequested_{false};
    std::atomic<bool> osrInitialized_{false};
    std::atomic<uint32_t> serverId_{0};
    std::recursive_mutex connectionMutex_;
    std::atomic<int64_t> bytesSent_{0};
    std::atomic<int64_t> buffersSent_{0};
    std::atomic<int64_t> droppedBlocks_{0};
    std::mutex dropReportMutex_;
    int64_t droppedBlocksReported_ = 0;
    int64_t lastDropReport_ = 0;
    std::atomic<bool> smoRefused_{false};
    std::unique_ptr<PellinLogChannelSender> logChannelSender_;
    util::Version osrVersion_{util::Version::fromParts(0, 0, 0, 0)};
    PellinThreadMapper threadMapper_;
    std::function<zos::ProcessSample()> sampler_;
    PellinDynamicConfig dynamicConfig_;
};

}  // namespace zagent::proxy
