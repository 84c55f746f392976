// The client threads of the socket listener, one per accepted connection. The data thread of a
// mainframe-side agent reads frames (a 32-bit big-endian payload length, a flag byte: 0x80
// compressed, 0x40 raw deflate rather than zlib format; then the payload), inflates them, walks
// the blocks inside (a 32-bit size counting the whole block, at least 16 and never past the
// frame, and a 16-bit ASID, 0 standing for the connection's registered one) and hands each block
// to its package reader; it keeps the agent's handshake data and writes the remote agent's
// outbound events to the agent's control channel. The bootstrap thread reads one bootstrap
// request and answers it with blobs; the log-file thread reads the agent's log messages (a
// 32-bit length and one block each).
//
// The client manager owns a registered client thread and deletes it once it is disconnected.
//
// Threads: each client thread reads on its own thread; sendEvent runs on the outbound
// processor's thread and serialises with other senders through "outboundSocketMutex";
// startReading, disconnect and onStop take "socketMutex". The live count of data threads is
// process-wide and atomic.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "technology/zagent/base/AbstractThread.h"
#include "technology/zagent/zos/ClientManager.h"
#include "technology/zagent/processor/ProcessorPorts.h"
#include "util/String.h"
#include "util/Version.h"

namespace agent::communication {
class ByteBuffer;
}
namespace zagent::base {
class ZHandshake;
}
namespace zagent::processor {
class AgentEventProcessor;
}
namespace zagent::protocol {
class BaseProtocol;
}
namespace zagent::zos {
class AbstractZosAgent;
}
namespace zagent::zos {
struct SubAgentClient;
}
namespace util {
class Bin;
class ConnectionError;
class SocketConnection;
class SocketReadError;
}

namespace zagent::listener {

class ListenerHost;

class AbstractClientSocketListenerThread : public base::AbstractThread,
                                           public zos::ManagedClient,
                                           public processor::ReaderPort {
public:
    // Takes the connection (null for a reader without one).
    AbstractClientSocketListenerThread(ListenerHost& host, std::unique_ptr<util::SocketConnection> connection);
    // How long deleting a client waits for the handler commands that still name its processor.
    static constexpr int64_t COMMAND_WAIT_MICROS = 5000000;

    // Deletes the connection, the processor, the protocol and the data collector's address space,
    // once no handler command names the processor; when the wait for them passes its bound the
    // processor and the data collector are kept (with a severe log line), never freed under them.
    ~AbstractClientSocketListenerThread() override;

    apr_status_t createThread() override;
    // "%s is stopped", then disconnect.
    void onStop() override;
    virtual std::unique_ptr<protocol::BaseProtocol> createProtocol() = 0;
    // Shuts the connection down in both directions.
    virtual void disconnect();
    virtual void registerOsrAddressSpace(model::OsrAddressSpace* space);
    // Sets the running flag and starts the thread when there is a connection.
    virtual void startReading();
    // Clears the running flag and stops the processor.
    void terminate() override;
    util::String getHostNamePid() const override { return util::String(); }
    // The package reader's host name; empty without a reader.
    util::String getHostName() const override;
    uint16_t getAsid() const override;
    virtual bool isBootstrap() const { return false; }
    bool canBeDisconnected() const override { return true; }
    zos::ClientDataCollector* getOsrAddressSpace() override;
    bool isStopped() const override { return AbstractThread::isStopped(); }
    // Stops and joins the thread, then waits (bounded) for the handler commands naming the
    // processor.
    void shutdown() override;
    // After a wait that passed its bound, only looks.
    bool hasCommandsInFlight() override { return !awaitProcessorCommands(); }
    util::String getName() const override = 0;

    // The package reader's view.
    model::OsrAddressSpace* getDataCollector() override { return dataCollector_.load(); }
    void acceptDataCollector(model::OsrAddressSpace* space) override { registerOsrAddressSpace(space); }

    // Holds the address space (the host releases it with the thread or when another replaces it).
    void setOsrAddressSpace(model::OsrAddressSpace* space);
    // Takes over a hold on space that the host already took for this thread.
    void adoptOsrAddressSpace(model::OsrAddressSpace* space);
    processor::AgentEventProcessor* getProcessor() const { return processor_.get(); }
    // The package reader once reading was prepared (any thread); null before.
    protocol::BaseProtocol* getProtocol() const { return publishedProtocol_.load(); }
    util::SocketConnection* getConnection() const { return connection_.get(); }
    bool isReading() const { return reading_.load(); }

    void setCommandWait(int64_t micros) { commandWait_ = micros; }

protected:
    void setReading(bool reading) { reading_.store(reading); }
    // True once no handler command names the processor (or there is none). After one wait
    // passed its bound, later calls only look.
    bool awaitProcessorCommands();
    // Replaces the data collector while no lookup of the client manager reads it; answers the
    // previous one.
    model::OsrAddressSpace* swapDataCollector(model::OsrAddressSpace* space);

    std::unique_ptr<util::SocketConnection> connection_;
    std::recursive_mutex socketMutex_;  // "socketMutex"
    std::unique_ptr<processor::AgentEventProcessor> processor_;
    std::unique_ptr<protocol::BaseProtocol> protocol_;
    // protocol_ as the other threads see it: set once it is ready.
    std::atomic<protocol::BaseProtocol*> publishedProtocol_{nullptr};
    // Set by the reader thread, read by the client manager's callers.
    std::atomic<model::OsrAddressSpace*> dataCollector_{nullptr};
    std::atomic<bool> reading_{false};
    ListenerHost& host_;
    zos::AbstractZosAgent& agent_;
    int64_t commandWait_ = COMMAND_WAIT_MICROS;
    std::atomic<bool> commandWaitPassed_{false};
};

// Creates the event processor: the threaded one when the agent forwards log-file requests and
// uses queued message factories, the plain one otherwise (capacity agentqueuesize, reap interval
// transactiontimeout seconds).
class AbstractDataClientSocketListenerThread : public AbstractClientSocketListenerThread {
public:
    AbstractDataClientSocketListenerThread(ListenerHost& host, std::unique_ptr<util::SocketConnection> connection);
};

class DataClientSocketListenerThread : public AbstractDataClientSocketListenerThread {
public:
    static constexpr uint32_t BUFFER_SIZE = 262244;
    static constexpr uint32_t FRAME_HEADER_SIZE = 5;
    static constexpr uint8_t FLAG_COMPRESSED = 0x80;
    static constexpr uint8_t FLAG_RAW_DEFLATE = 0x40;
    static constexpr uint32_t BLOCK_HEADER_SIZE = 6;
    static constexpr uint32_t MIN_BLOCK_SIZE = 16;
    static constexpr uint32_t OUTBOUND_BUFFER_SIZE = 32000;
    static constexpr int64_t READ_SOCKET_TIMEOUT = 15000000;
    static constexpr int32_t MAX_CLOCK_SECONDS = 30;
    static constexpr int32_t MAX_PROTOCOL_DUMPS = 100;
    static constexpr size_t DUMP_PATH_LIMIT = 256;

    DataClientSocketListenerThread(ListenerHost& host, std::unique_ptr<util::SocketConnection> connection,
                                   const util::String& remoteHost, int32_t processId);
    // Closes the outbound connection; the base deletes the rest.
    ~DataClientSocketListenerThread() override;

    // Reads frames until the connection fails or the thread is told to stop.
    void runOnce() override;
    // The base, terminate, the protocol dump when one is due, then removeClient unless stopped.
    void onStop() override;
    int64_t getPeriod() const override { return 1; }
    util::String getName() const override { return util::String("Data client socket listener thread"); }
    std::unique_ptr<protocol::BaseProtocol> createProtocol() override;
    void registerOsrAddressSpace(model::OsrAddressSpace* space) override;
    void startReading() override;
    util::String getHostNamePid() const override { return hostNamePid_; }
    uint16_t getAsid() const override { return registeredAsid_.load(); }
    // Writes the event to the control channel (32-bit length, then its bytes); takes the event.
    bool sendEvent(protocol::osr::outbound::BaseEvent* event) override;

    virtual DataClientSocketListenerThread* getDataThread() { return this; }
    virtual util::String getPeerName() const { return util::String("Tolvar Agent"); }

    // Stores the read time-out and creates the package reader over the thread's buffer (once).
    void prepareReading();
    // Takes the handshake's clock, properties, version and process id; on a data channel it
    // refuses a clock more than 30 s from the most recent ping (a tick frequency of 0 or less
    // skips that check).
    void applyHandshake(const base::ZHandshake& handshake);
    // Takes the control channel, then announces the agent to the mainframe side.
    void attachOutboundConnection(std::unique_ptr<util::SocketConnection> connection);
    // Takes the control channel (the one it had is closed).
    void setOutboundConnection(std::unique_ptr<util::SocketConnection> connection);
    void closeOutboundConnection();
    // Reads and walks frames while the thread reads (answers 0); raises the errors runOnce maps.
    int64_t readFrames();
    // Writes the reader's buffer (to its position) to a new protocol dump file, at most 100 per
    // agent.
    void writeProtocolDump();

    // For readers the caller drives (a playback, tests): prepares reading and sets the running
    // flag without starting the thread.
    void beginReadingInPlace();

    // Inflates in (zlib format, or raw deflate) into out; 0 with outLength set, else the zlib
    // status (logged).
    static int inflateFrame(const uint8_t* in, uint32_t inLength, bool rawDeflate, uint8_t* out, uint32_t capacity,
                            uint32_t& outLength, util::Log* log);
    static int32_t liveCount() { return liveCount_.load(); }

    // What a sub-agent's registration takes of this mainframe-side agent.
    void describe(zos::SubAgentClient& client) const;
    const util::String& getRemoteHost() const { return remoteHost_; }
    int64_t getTickCount() const { return tickCount_; }
    int64_t getTickFrequency() const { return tickFrequency_; }
    // The ping provider's two values: the peer's tick count and the agent's at the handshake.
    int64_t getPingPeerTickCount() const { return pingPeerTicks_; }
    int64_t getPingAgentTickCount() const { return pingAgentTicks_; }
    const util::Version& getPeerVersion() const { return version_; }
    int32_t getProcessId() const { return processId_; }
    bool hasOutboundConnection();
    bool isDumpDue() const { return dumpFlag_.load(); }

protected:
    // Walks the blocks of a payload of length bytes in the reader's buffer; a frame whose blocks
    // do not add up raises util::ConnectionError.
    void walkBlocks(uint32_t length);
    void mapReadError();
    // On the reader's thread once its connection ended: waits (bounded) for what was taken.
    void drainProcessor();

    std::atomic<bool> dumpFlag_{false};
    std::unique_ptr<util::SocketConnection> outbound_;
    std::mutex outboundSocketMutex_;  // "outboundSocketMutex"
    std::unique_ptr<agent::communication::ByteBuffer> outboundBuffer_;
    util::String remoteHost_;
    util::String hostNamePid_;
    int64_t tickCount_ = 0;
    int64_t tickFrequency_ = 0;
    util::String osName_;
    util::String architecture_;
    util::String osVersion_;
    util::String buildOsName_;
    util::String buildPlatform_;
    int16_t processorCount_ = 0;
    util::Version version_ = util::Version::fromParts(0, 0, 0, 0);
    int32_t processId_;
    std::vector<uint8_t> compressed_;
    std::vector<uint8_t> buffer_;  // the package reader's storage
    int64_t pingPeerTicks_ = 0;
    int64_t pingAgentTicks_ = 0;
    std::atomic<uint16_t> registeredAsid_{0};
    std::atomic<bool> stopped_{false};

private:
    int64_t readFramesCounted();
    // The failed read of a frame: format's text with the remote host, the address space id and
    // error's text, and error's status.
    util::SocketReadError readError(const char* format, const util::ConnectionError& error) const;

    static std::atomic<int32_t> liveCount_;
};

class BootstrapClientSocketListenerThread : public DataClientSocketListenerThread {
public:
    // Registers with the client manager's bootstrap clients.
    BootstrapClientSocketListenerThread(ListenerHost& host, std::unique_ptr<util::SocketConnection> connection,
                                        const util::String& remoteHost, int32_t processId);
    ~BootstrapClientSocketListenerThread() override;

    util::String getName() const override { return util::String("Bootstrap client socket listener thread"); }
    util::String getPeerName() const override { return util::String("Bootstrap request thread"); }
    bool isBootstrap() const override { return true; }
    void registerOsrAddressSpace(model::OsrAddressSpace* space) override;
    // Shuts the connection down, then the base.
    void terminate() override;
    void onStop() override;
    // Writes the blob (length, parity word, bytes) and flushes.
    void sendBlob(const util::Bin* blob);
};

// The log-file channel of a mainframe-side agent, tied to its data thread.
class PellinClientSocketListenerThread : public DataClientSocketListenerThread {
public:
    static constexpr uint32_t LOG_BUFFER_SIZE = 268435456;

    PellinClientSocketListenerThread(ListenerHost& host, std::unique_ptr<util::SocketConnection> connection,
                                     const util::String& remoteHost, int32_t processId, const util::String& channelName);
    ~PellinClientSocketListenerThread() override;

    void runOnce() override;
    void onStop() override;
    bool isQuiet() const override { return true; }
    util::String getName() const override { return util::String("Pellin Log Data Client Socket listener thread"); }
    util::String getPeerName() const override { return util::String("Pellin Agent Socket Listener"); }
    // A reader of LOG_BUFFER_SIZE bytes whose storage grows with the largest message read.
    std::unique_ptr<protocol::BaseProtocol> createProtocol() override;
    DataClientSocketListenerThread* getDataThread() override { return dataThread_; }
    void startReading() override;

    void setDataThread(DataClientSocketListenerThread* thread) { dataThread_ = thread; }
    const util::String& getChannelName() const { return channelName_; }

private:
    int64_t readLogMessages();

    util::String channelName_;
    DataClientSocketListenerThread* dataThread_ = nullptr;
};

// The client that stands for a pipe listener in the client manager: no connection, an empty
// remote host and this process's id; its package reader exists from construction. The address
// spaces that arrive through the pipe register under "<host name>.<ASID>".
class PipeClientSocketListenerThread : public DataClientSocketListenerThread {
public:
    explicit PipeClientSocketListenerThread(ListenerHost& host);
    ~PipeClientSocketListenerThread() override;

    void registerOsrAddressSpace(model::OsrAddressSpace* space) override;
    bool canBeDisconnected() const override { return false; }
};

}  // namespace zagent::listener
