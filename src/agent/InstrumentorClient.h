// The instrumentation channel: the agent's first and leading connection to the collector. It
// registers the agent, exchanges the recovery information, negotiates capability sets, reports
// statistics and resource exhaustion, registers transformations and sub-agents and logs off. Its
// "instrumentor" thread pings the collector and reconnects, stepping through the collector list
// when collectors fail or send the agent on.
//
// Threads: every request runs under the socket mutex (re-entrant). The requests marked "caller
// holds the mutex" expect the caller to have taken it with lock(); the others take it
// themselves. registerWithCollector, startThread, stopBackgroundMonitoring and logOff run on the
// agent's start-up or shut-down thread; the counters are atomics that any thread may read. A
// monitored thread's request (registerSubAgent) waits for the mutex and its answer at most
// REQUEST_WAIT; the log-off at most LOGOFF_WAIT.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/Client.h"
#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/ArrayList.h"
#include "util/Connection.h"

namespace util {
struct StringParam;
class Bin;
class Bitset;
class Condition;
class Properties;
class String;
}  // namespace util

namespace technology::shared {
class ClassInfo;
}

namespace agent {

class InstrumentorClient : public Client {
public:
    // Requests.
    static constexpr int32_t REQUEST_LOGOFF = 5;
    static constexpr int32_t REQUEST_RECOVERY_INFO = 9;
    static constexpr int32_t REQUEST_PING = 10;
    static constexpr int32_t REQUEST_BITSET = 12;
    static constexpr int32_t REQUEST_BITSET_COMMAND = 13;
    static constexpr int32_t REQUEST_TRANSFORMATION = 24;
    static constexpr int32_t REQUEST_PSEUDO_METHODS = 27;
    static constexpr int32_t REQUEST_REPORT = 28;
    static constexpr int32_t REQUEST_ARGUMENTS = 29;
    static constexpr int32_t REQUEST_ARGUMENT_FLAG = 30;
    static constexpr int32_t REQUEST_AGENT_PROPERTIES = 31;
    static constexpr int32_t REQUEST_REGISTER_SUBAGENT = 34;
    static constexpr int32_t REQUEST_SUBAGENT_STATUS = 39;
    static constexpr int32_t REQUEST_NAMED_ID = 40;

    // Answers of this channel's handshake besides those of Client.
    static constexpr int32_t RESPONSE_NEEDRECOVERYINFO = 402;
    static constexpr int32_t RESPONSE_RECOVERY = 403;
    static constexpr int32_t RESPONSE_NORECOVERY = 404;
    static constexpr int32_t RESPONSE_NO_PROFILE_MATCH = 407;

    // Log-off reasons.
    static constexpr uint8_t LOGOFF_SHUTDOWN = 1;
    static constexpr uint8_t LOGOFF_RECONNECT = 2;

    // Ends the capability sets of the recovery information.
    static constexpr uint8_t END_OF_CAPABILITIES = 126;
    // Instrumentation states the channel sets.
    static constexpr int32_t STATE_NO_COLLECTOR = 1;
    static constexpr int32_t STATE_NO_PROFILE_MATCH = 2;
    static constexpr int32_t STATE_LOW_MEMORY = 4;
    // Status of sendPingRequest on a channel that is not connected.
    static constexpr apr_status_t STATUS_NOT_CONNECTED = 106;
    // Status of sendPingRequest when the collector answered something else than 200.
    static constexpr apr_status_t STATUS_PING_FAILED = 22;
    // Status of stopBackgroundMonitoring when no thread runs.
    static constexpr apr_status_t STATUS_NO_THREAD = 20012;
    // Status counted for a connect that threw.
    static constexpr int32_t STATUS_CONNECT_THREW = 11;
    // Largest pseudo-method list accepted from the collector.
    static constexpr int32_t MAX_PSEUDO_METHODS = 1 << 20;

    // Waits of the registration loop, microseconds.
    static constexpr int64_t RETRY_WAIT = 500000;
    static constexpr int64_t RETRY_WAIT_NO_CHANNEL = 5000000;
    // Consecutive failed reconnects after which the thread moves to the next collector group.
    static constexpr int32_t MAX_RECONNECT_FAILURES = 6;
    // A monitored thread's wait for the channel and for the answer to its request.
    static constexpr int64_t REQUEST_WAIT = 200000;
    // The log-off's wait for the channel and for the collector's answer: the answer carries
    // nothing the agent needs, and shut-down has spent its bounds on the event channel.
    static constexpr int64_t LOGOFF_WAIT = 250000;
    // How long a stop lets the thread finish an exchange by itself before its socket is ended.
    static constexpr int64_t STOP_GRACE = 250000;

    // The clock of the registration loop (microseconds) and its sleep; tests give their own.
    using Clock = std::function<int64_t()>;
    using Sleep = std::function<void(int64_t micros)>;
    // Called by the thread when it finds the channel down, after it has shut the event
    // sender's connection down and before it reconnects: the controller's channel is
    // disconnected there. "instrumentor" thread.
    using ConnectionLostHook = std::function<void()>;
    // Asks the collectors for their peer list once before registration; by default a
    // temporary LoadBalancingClient's readConfiguration with printing.
    using PeerListQuery = std::function<void()>;

    // As Client; no thread yet. Throws AprException or std::bad_alloc.
    InstrumentorClient(BaseAgent* agent, Configuration* configuration);

    // Overrides of Client, in its slot order.

    // The handshake properties (see the class comment of the source); under the socket mutex.
    void sendHandshakeProperties(int32_t reason) override;
    // Timer answer, ticks, the final answer, the collector's properties and the agent's own.
    // Under the socket mutex; failures throw util::ConnectionError with the connection closed.
    int32_t finishHandshake(int32_t reason) override;
    // 402 sends the recovery information, 403 receives it, 404 does nothing, 406 moves to the
    // next collector group or disables instrumentation, 407 disables instrumentation; other
    // codes go to Client.
    void handleHandshakeResponse(int32_t code) override;
    // Logs off with LOGOFF_SHUTDOWN and stops the thread.
    ~InstrumentorClient() override;
    int32_t getChannelKind() override { return CHANNEL_INSTRUMENTATION; }
    // Connect with reason 8 and the bookkeeping of the thread: 0 resets the failure count, 70025
    // moves to the next collector group with recovery required, anything else counts a failure.
    // Never throws; 20014 when the attempt did not complete.
    int32_t reconnect() override;

    // New virtual operations, in slot order.

    // sendPingRequest; a failure is logged as a lost connection and returned.
    virtual int32_t ping();
    // Request 24, each text in its own character set (cut to MAX_STRING_LENGTH bytes); caller
    // holds the mutex. Returns the answer; throws util::ConnectionError.
    virtual int32_t sendTransformation(int32_t id, const util::Connection::StringRecord& a,
                                       const util::Connection::StringRecord& b, int32_t c,
                                       const util::ArrayList<util::Connection::StringRecord>& list);
    // Request 24 with every text in the connection's character set.
    int32_t sendTransformation(int32_t id, const char* a, const char* b, int32_t c,
                               const util::ArrayList<util::String>& list);
    // Request 40; caller holds the mutex. Throws util::ConnectionError.
    virtual int32_t sendNamedId(int32_t id, const char* text);
    // Requests 24 and 40 with texts that carry their own character sets (at most 32767 bytes
    // each, checked by the caller); caller holds the mutex. Throw util::ConnectionError.
    int32_t sendTransformation(int32_t id, const util::StringParam& first, const util::StringParam& second,
                               int32_t number, const util::StringParam* texts, int32_t count);
    int32_t sendNamedId(int32_t id, const util::StringParam& text);
    // Request 29 (one byte per value, its low 8 bits; at most 32767 values); caller holds the
    // mutex. Throws util::ConnectionError, OutOfRangeException for a longer list.
    virtual int32_t sendArguments(int32_t id, const util::ArrayList<int32_t>& values);
    // Request 30; caller holds the mutex. Throws util::ConnectionError.
    virtual int32_t sendArgumentFlag(int32_t id, int32_t flag);
    // Technology properties of the handshake; nothing here.
    virtual void addTechnologyProperties(int32_t reason, util::Properties& properties);
    // The class table of the recovery information: int32 0 and int32 0 here. 0 or a status.
    virtual int32_t sendClassInfos();
    // int32 -1 here.
    virtual void sendRuntimeVersion();
    // The thread calls it in each cycle while the channel is connected, before the ping, without
    // any lock held; nothing here.
    virtual void onConnectedCycle();
    // The collector's properties of a handshake, once the base has taken its settings from them;
    // under the socket mutex. Nothing here.
    virtual void applyCollectorProperties(int32_t reason, const util::Properties& collectorProperties);

    // Non-virtual operations.

    // The blocking registration of the agent within its wait budget. shutdownCheck (may be
    // empty) answers true when the agent is shutting down. True when the channel connected;
    // false when no connection was made (logged, instrumentation disabled for managed runtimes).
    bool registerWithCollector(const std::function<bool()>& shutdownCheck);

    // Starts the "instrumentor" thread: 0, or the runtime's status (no thread then).
    apr_status_t startThread();
    // STATUS_NO_THREAD without thread; else stops and joins it and returns the join status.
    apr_status_t stopBackgroundMonitoring();
    bool isThreadRunning() const { return thread_ != nullptr; }

    // Request 5 when connected, then closes the connection (unless afterFork); stopThread stops
    // the thread first, wakeThread makes it reconnect at once with recovery. Returns the close
    // result.
    int32_t logOff(uint8_t reason, bool afterFork, bool stopThread, bool wakeThread);
    using Client::logOff;

    // Request 10: 106 when not connected, 0 for the answer 200, STATUS_PING_FAILED for another,
    // else the connection error's status (the last error then). Takes the mutex.
    int32_t sendPingRequest();
    // Request 27: the collector's method ids into ids (emptied first). Nothing is sent on a
    // disconnected channel. A refused answer, a count beyond MAX_PSEUDO_METHODS or a cut list
    // leaves ids empty (the connection is closed in the last two cases). Takes the mutex.
    void requestPseudoMethods(int32_t value, util::ArrayList<int32_t>& ids);
    // Request 28, kind 0. Takes the mutex; throws util::ConnectionError.
    void reportTransformationTime(int64_t classes, int64_t averageTime, int64_t configuredMaximum);
    // Request 28, kind 1; answer holds the collector's four bytes. Takes the mutex; throws
    // util::ConnectionError.
    void reportResourceExhausted(int32_t flags, const char* text, int32_t a, int32_t b, uint8_t answer[4]);
    // Stores each property in the agent's property set, then sends them as request 31. Takes the
    // mutex; throws util::ConnectionError.
    void sendAgentProperties(const util::Properties& properties);
    // Request 34 (with "agent.type" = "sub" first when properties lack "agent.type"; null
    // properties count as empty). The answer, or -1 after a connection error (logged, last
    // error), on a disconnected channel, or when the mutex or the answer did not come within
    // REQUEST_WAIT (an overdue answer ends the connection; a channel that did not answer is not
    // waited for again until it has). Takes the mutex.
    int32_t registerSubAgent(int32_t subAgentId, const util::Properties* properties);
    // The socket mutex within REQUEST_WAIT, at once while the channel is stalled (see
    // registerSubAgent); false, and the channel stalled, when it did not come.
    bool tryLockForRequest();
    bool isRequestStalled() const { return requestStalled_.load(); }
    // Request 39. The answer, or -1 after a connection error. Takes the mutex.
    int32_t updateSubAgentStatus(int32_t subAgentId, int32_t status);
    // Request 12: the collector's set (caller owns it). Caller holds the mutex; throws
    // util::ConnectionError.
    util::Bitset* sendBitsetRequest(uint8_t kind, const util::Bitset& bitset);
    // Request 13. Takes the mutex; throws util::ConnectionError.
    void sendBitsetCommand(uint8_t kind, const util::Bitset& bitset);

    bool isRecoveryEnabled() const { return recoveryEnabled_.load(); }
    bool isRecoveryRequired() const { return recoveryRequired_.load(); }
    int32_t getReconnectFailures() const { return reconnectFailures_.load(); }
    int32_t getLowResourceCount() const { return lowResourceCount_.load(); }
    // Adds one to the count of low-resource answers; returns the new count.
    int32_t incrementLowResourceCount() { return ++lowResourceCount_; }

    // Seams. Set before registerWithCollector or startThread.
    void setClock(Clock clock, Sleep sleep);
    // The thread's wait between cycles; by default the configured connect time-out.
    void setCycleWait(int64_t micros) { cycleWait_.store(micros); }
    // May be set or cleared while the thread runs; a clear waits for a call in progress, so the
    // hook's target can be deleted once it returns.
    void setConnectionLostHook(ConnectionLostHook hook) {
        std::lock_guard<std::mutex> guard(connectionLostHookMutex_);
        connectionLostHook_ = std::move(hook);
    }
    void setPeerListQuery(PeerListQuery query) { peerListQuery_ = std::move(query); }

protected:
    // The class table records after the two counts; caller holds the mutex. Throws
    // util::ConnectionError.
    void writeClassInfos(int32_t entries, const technology::shared::ClassInfo* const* infos, int32_t count);

private:
    // Request 9 after 402: 0; a connection error propagates.
    int32_t sendRecoveryInfo();
    // After 403: four numbers and eight blocks, kept only once all have arrived.
    void receiveRecoveryInfo();
    // The collector's buffer settings for those still at their defaults, clamped.
    void applyBufferSettings(const util::Properties& collectorProperties);
    // Sends the kept capability sets in the order 2, 1, 3, 0 as request 13 (recovery: as kind
    // byte and set each, without request code).
    void sendCapabilities(bool asRecovery);
    void run();
    // The thread's body: run in the guard.
    void threadBody();
    int64_t now() const;
    void sleepFor(int64_t micros) const;
    util::String currentCollector() const;
    void logAt(int32_t level, const char* format, ...) __attribute__((__format__(__printf__, 3, 4)));

    util::AprPool threadPool_;
    std::atomic<bool> recoveryEnabled_{false};
    std::atomic<int32_t> reconnectFailures_{0};
    std::atomic<int32_t> lowResourceCount_{0};
    int32_t pingCycle_ = 0;  // "instrumentor" thread only
    std::atomic<bool> recoveryRequired_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> inExchange_{false};  // the thread is inside a reconnect or a ping
    std::atomic<bool> requestStalled_{false};
    util::FunctionRunnable body_{[this](apr_thread_t*) { threadBody(); }};
    std::unique_ptr<util::AprThread> thread_;
    util::Condition* condition_ = nullptr;

    Clock clock_;
    Sleep sleep_;
    std::atomic<int64_t> cycleWait_{-1};
    std::mutex connectionLostHookMutex_;
    ConnectionLostHook connectionLostHook_;  // guarded by connectionLostHookMutex_
    PeerListQuery peerListQuery_;
};

}  // namespace agent
