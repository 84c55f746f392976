// The common base of the two agents the service entry runs (the remote agent and the relay for
// the mainframe side): the listener threads that accept the mainframe agents' connections, the
// client manager, the outbound channel through which events go back to the mainframe side, the
// start, run and terminate steps both agents share, the ping-delay message, the package writer
// and the raw event dump files ("zosevent-%Y%m%d-%H%M%S-<system id>-<SMF id>.dmp" in the log
// directory, written while the debug flag debugLogZosEventsNative is set).
//
// Threads: start and run on the service thread, terminate on the service's control thread
// while run is blocked; terminate only sets flags and closes and joins the listeners. The client
// bookkeeping is locked by the client manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "technology/zagent/base/AbstractThread.h"
#include "technology/zagent/zos/ClientManager.h"
#include "util/LogMessageThrottler.h"
#include "util/AprPool.h"
#include "util/String.h"

namespace agent::communication {
class AbstractByteBuffer;
}
namespace zagent::base {
class ZConfiguration;
}
namespace zagent::protocol::osr::communication {
class MessageHeader;
}
namespace zagent::protocol::osr::outbound {
class BaseEvent;
}
namespace util {
class Condition;
class Log;
class TimeProvider;
}  // namespace util

namespace zagent::zos {

// A listener thread of an agent: closes its listening channel on terminate; the playback pipe
// listener says so.
class ZosListenerThread : public base::AbstractThread {
public:
    using base::AbstractThread::AbstractThread;
    virtual void close() = 0;
    virtual bool isPipeListener() const { return false; }
    // Still trying, within its own bound, to open the channel it listens on.
    virtual bool isOpening() const { return false; }
    // The channel it listens on is open.
    virtual bool isOpen() { return true; }
    // It gave up opening its channel: it receives nothing until the agent ends.
    virtual bool hasFailed() const { return false; }
};

// Where the agent's outbound events go (the outbound processor): takes the event over,
// addressed to one listener (null: the data collector's config pipe).
class OutboundChannel {
public:
    virtual ~OutboundChannel() = default;
    virtual void sendEvent(protocol::osr::outbound::BaseEvent* event, void* listener) = 0;
};

// The address space whose blocks are dumped: its system id and SMF id as received (EBCDIC).
class DumpedAddressSpace {
public:
    virtual ~DumpedAddressSpace() = default;
    virtual std::string getSystemIdEbcdic() const = 0;
    virtual std::string getSmfIdEbcdic() const = 0;
};

// One reading of the process's own figures (from the platform's process metrics) and the part of
// the channel statistics that the agent fills from it.
struct ProcessSample {
    uint64_t workingSetBytes = 0;
    int64_t kernelNanos = 0;
    int64_t userNanos = 0;
    int64_t elapsedNanos = 0;   // the process's elapsed time
    int32_t physicalProcessors = 0;  // 0 or less: not known
};
struct ProcessUsage {
    uint64_t memoryMiB = 0;
    double cpuPercent = 0;
};

class AbstractZosAgent {
public:
    static constexpr int32_t DEFAULT_PING_DELAY = 500;
    static constexpr uint16_t MAX_PING_DELAY = 65535;
    static constexpr int32_t PACKAGE_HEADER_SIZE = 16;
    static constexpr int32_t DUMP_PATH_LIMIT = 256;
    // How often the start looks again at a listener that is still opening its channel.
    static constexpr int64_t OPENING_POLL = 100000;

    // configuration and log are not owned; both outlive the agent.
    AbstractZosAgent(base::ZConfiguration* configuration, util::Log* log);
    virtual ~AbstractZosAgent();

    AbstractZosAgent(const AbstractZosAgent&) = delete;
    AbstractZosAgent& operator=(const AbstractZosAgent&) = delete;

    // Called when all listener threads have been started.
    virtual void onStarted() {}
    // Writes the address space's init message at the start of a dump file; answers the file
    // to go on with, or null when nothing is to be written.
    virtual FILE* writeInitMessage(FILE* file, DumpedAddressSpace* space) = 0;
    virtual bool start();
    virtual void terminate();
    virtual void stop() { terminate(); }
    virtual bool forwardsLogFileRequests() const = 0;
    // Blocks until the agent has shut down; true on failure.
    virtual bool run() = 0;
    virtual bool isServerConnected() const = 0;
    virtual bool isRunning() const { return running_.load(); }
    virtual void onStopped() {}
    virtual void logClients() = 0;
    virtual util::Log* getLog() const = 0;
    virtual util::TimeProvider* getTimeProvider() = 0;
    virtual base::ZConfiguration* getConfiguration() const { return configuration_; }
    virtual void publishConnectEvent(void* /*listener*/) {}
    virtual bool removeClient(ManagedClient* client) { return clientManager_.unRegisterClient(client); }
    virtual void runTasks() {}

    // The ping delay in milliseconds for a ping interval in seconds: interval * 1000 - 1000,
    // 500 for 0 and 1, at most 65535.
    static uint16_t computePingDelay(int32_t intervalSeconds);
    // Appends one package holding message to buffer: the total size (wire size + 16), asid, a
    // sequence number 0, 8 zero bytes, the message. A message whose size its 16-bit field cannot
    // hold is refused before anything is written: false, counted, logged folded (one line a
    // minute with the count).
    static bool writePackage(protocol::osr::communication::MessageHeader& message, agent::communication::AbstractByteBuffer& buffer,
                             uint16_t asid, util::Log* log = nullptr);
    // The messages writePackage refused, process-wide.
    static uint64_t getRefusedMessages();

    // Takes the listener over.
    void addListener(ZosListenerThread* listener);
    size_t getListenerCount() const { return listeners_.size(); }
    void startListeners();
    // True when every listener's thread runs and its channel is open; waits while one is still
    // opening its channel and the agent runs.
    bool allListenersStarted();
    // True when there are listeners and every one gave up opening its channel.
    bool allListenersFailed() const;
    void joinListeners();
    void terminateListeners();
    void deleteListeners();
    void waitForPlaybackPipeListener();
    bool hasDataPipe() const;
    bool isTestMode() const;
    void waitForOperatorStart();
    void waitForOperatorStop();
    // Sends the ping delay of the configured ping interval to one mainframe-side agent.
    void sendPingDelay(void* listener);
    // The ping interval (seconds) the ping event provider uses; 0 until set.
    void setPingEventInterval(int32_t seconds) { pingEventInterval_ = seconds; }

    // Memory in MiB and the CPU percentage since the previous call (per physical processor when
    // their number is known; never below 0; 0 when no time passed).
    void collectProcessMetrics(const ProcessSample& sample, ProcessUsage& usage);

    FILE* openEventDumpFile(DumpedAddressSpace* space);
    // Appends a received block to the event dump (opening it first); answers the file the
    // caller keeps for the next block, or null.
    FILE* dumpEvents(FILE* file, const uint8_t* data, size_t length, DumpedAddressSpace* space);
    void signalPipeListenerFinished();

    ClientManager& getClientManager() { return clientManager_; }
    util::LogMessageThrottler& getThrottler() { return throttler_; }
    // Takes the outbound channel over.
    void setOutboundChannel(OutboundChannel* channel) { outbound_.reset(channel); }
    OutboundChannel* getOutboundChannel() const { return outbound_.get(); }
    bool isStarted() const { return started_; }
    bool isTerminating() const { return terminating_.load(); }

    // Client bookkeeping, forwarded to the client manager.
    uint16_t getNumberOfClients() { return clientManager_.getNumberOfClients(); }
    bool addDeadClientListener(ManagedClient* client) { return clientManager_.addDeadClientListener(client); }
    bool registerClient(ManagedClient* client, const util::String& hostNamePid) {
        return clientManager_.registerClient(client, hostNamePid);
    }
    bool registerClientAsid(ManagedClient* client, uint16_t asid) { return clientManager_.registerClientAsid(client, asid); }
    uint16_t getAsid(ManagedClient* client) { return clientManager_.getAsid(client); }
    ManagedClient* getClientByHostNamePid(const util::String& hostNamePid) {
        return clientManager_.getClientByHostNamePid(hostNamePid);
    }
    ManagedClient* getClientByAsid(const util::String& hostName, uint16_t asid) {
        return clientManager_.getClientByAsid(hostName, asid);
    }
    void markAllDisconnected() { clientManager_.markAllDisconnected(); }
    bool registerBootstrapClient(ManagedClient* client) { return clientManager_.registerBootstrapClient(client); }
    bool unRegisterBootstrapClient(ManagedClient* client) { return clientManager_.unRegisterBootstrapClient(client); }
    bool sendEventToAll(protocol::osr::outbound::BaseEvent* event) { return clientManager_.sendEventToAll(event); }
    bool sendEventToClient(ManagedClient* client, protocol::osr::outbound::BaseEvent* event) {
        return clientManager_.sendEventToClient(client, event);
    }

protected:
    // The directory of the dump files: the configuration's log directory.
    virtual util::String getDumpDirectory();
    void setRunning(bool running) { running_.store(running); }
    // Marks the agent running as run begins. A terminate that came while start ran (it raises
    // terminating before it clears running) stays in force: the agent is then not running.
    void beginRunning() {
        running_.store(true);
        if (terminating_.load()) running_.store(false);
    }
    util::AprPool& getPool() { return pool_; }
    util::Condition& getWakeUp() { return *wakeUp_; }

private:
    bool dumpFlag() const;

    util::AprPool pool_;
    std::unique_ptr<util::Condition> wakeUp_;
    std::atomic<bool> pipeListenerFinished_{false};
    ClientManager clientManager_;
    std::vector<std::unique_ptr<ZosListenerThread>> listeners_;
    std::unique_ptr<OutboundChannel> outbound_;
    std::atomic<bool> terminating_{false};
    base::ZConfiguration* configuration_;
    bool started_ = false;
    std::atomic<bool> running_{false};
    util::LogMessageThrottler throttler_;
    int32_t pingEventInterval_ = 0;
    int64_t previousCpuNanos_ = 0;
    int64_t previousElapsedNanos_ = 0;
};

}  // namespace zagent::zos
