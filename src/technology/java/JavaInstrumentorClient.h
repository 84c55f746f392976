// The Java agent's instrumentation channel: it sends every class file the virtual machine loads
// to the collector and hands back the instrumented bytes (TransformClass, requests 3 and 6),
// downloads the Java-side agent classes at registration (request 4), receives the blacklist of
// classes the collector declines (request 36 in the registration handshake), reports unloaded
// and untracked classes (7, 14, 15) and turns repeated out-of-memory errors into the disabling
// of instrumentation (ping).
//
// Every exchange holds the socket mutex from its first write to its last read. Answers from the
// collector are bounded before anything is allocated; an answer read only in part closes the
// connection (the "instrumentor" thread reconnects it), so no later exchange reads its rest.
//
// A loading thread waits at most ANSWER_WAIT (or the socket time-out when smaller) for the socket
// mutex and for the collector's answer. Past that the class loads untransformed and the channel
// counts as unresponsive: later classes are not sent (nor notices written) and no lock is taken
// for them, until the channel has answered again. The late answer stays owed on the stream; the
// "instrumentor" thread reads and drops it (onConnectedCycle), and any other exchange that takes
// the socket mutex drops it first or, when it does not come within ANSWER_WAIT, closes the
// connection, so that no answer is ever read as another's. The answered hook then tells the agent
// that the classes which went through untransformed can be retransformed.
//
// Threads: TransformClass runs on any class-loading thread; the blacklist lock is taken before
// the socket mutex. ping and onConnectedCycle run on the "instrumentor" thread. The agent class
// list is filled at registration and used by the start-up thread only. The owed answer is read
// and written under the socket mutex only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "technology/shared/MetaClassKey.h"
#include "technology/shared/SharedInstrumentorClient.h"
#include "util/ArrayList.h"
#include "util/Bin.h"
#include "util/ConnectionError.h"
#include "util/HashMap.h"
#include "util/String.h"

namespace util {
class NonReentrantAtomicLock;
}

namespace technology::shared {
class ClassInfo;
}

namespace technology::java {

class JavaAgent;
class JavaConfiguration;

class JavaInstrumentorClient : public technology::shared::SharedInstrumentorClient {
public:
    static constexpr int32_t REQUEST_TRANSFORM = 3;
    static constexpr int32_t REQUEST_AGENT_CLASSES = 4;
    static constexpr int32_t REQUEST_TRANSFORM_TIMED = 6;
    static constexpr int32_t REQUEST_CLASS_UNLOADED = 7;
    static constexpr int32_t REQUEST_UNTRACKED_LOADED = 14;
    static constexpr int32_t REQUEST_UNTRACKED_UNLOADED = 15;
    static constexpr int32_t REQUEST_BLACKLIST = 36;
    static constexpr int32_t REQUEST_BLACKLISTED_LOADED = 37;

    static constexpr int32_t STATUS_NOT_SENT = 11;
    static constexpr int32_t STATUS_NOT_TRANSFORMED = 70015;
    static constexpr int32_t STATUS_INVALID_RESPONSE = 70024;
    static constexpr int32_t DIGEST_SIZE = technology::shared::MetaClassKey::DIGEST_SIZE;
    // Out-of-memory errors between two pings from which instrumentation is disabled.
    static constexpr int32_t OUT_OF_MEMORY_LIMIT = 3;
    static constexpr int32_t STATE_OUT_OF_MEMORY = 7;

    // Bounds of what the collector sends (larger values end the exchange and the connection).
    static constexpr int32_t MAX_CLASS_LENGTH = 64 * 1024 * 1024;
    static constexpr int32_t MAX_AGENT_CLASSES = 65536;
    static constexpr int32_t MAX_BLACKLIST_ENTRIES = 1 << 20;
    // The longest a loading thread waits for the channel and its answer, microseconds.
    static constexpr int64_t ANSWER_WAIT = 2000000;

    // Called on the "instrumentor" thread, without any lock held, when the channel answers again
    // after it was unresponsive (a late answer arrived, or a new connection was made).
    using AnsweredHook = std::function<void()>;

    // The classes the agent defines at start, in the collector's order.
    struct AgentClassList {
        int32_t count = 0;
        std::vector<util::String> names;
        std::vector<util::Bin> classes;
    };

    // What one transformation hands to the caller. Filled as far as the exchange got.
    struct TransformResult {
        std::unique_ptr<uint8_t[]> bytes;  // null when the collector sent no transformed class
        int32_t length = 0;
        std::unique_ptr<uint8_t[]> digest;  // MD5 of the incoming bytes, DIGEST_SIZE bytes
        std::unique_ptr<util::Bin> transformations;
        std::unique_ptr<util::ArrayList<util::String>> additionalClasses;
        std::unique_ptr<uint8_t[]> extraClass;
        int32_t extraLength = 0;
        // The failure of this exchange (its code and text) when the status is another than 0, 11
        // and 70015. It is the caller's alone: the channel's shared last error stays with the
        // threads that own the channel (connect, ping, reconnect).
        util::ConnectionError error{"An unknown error occurred.", STATUS_INVALID};
        // The class was not transformed because the channel did not answer in time (this call or
        // an earlier one): it may be retransformed once the answered hook has run.
        bool unanswered = false;
    };

    // agent and configuration are not owned and outlive the client. Throws as the base.
    JavaInstrumentorClient(JavaAgent* agent, JavaConfiguration* configuration);

    // The base's handshake step; on the registration connect (reason 2) then the blacklist
    // (request 36) unless debugDisableBlackListNative is set, and the "agent.exclude" of the
    // collector's handshake properties handed to the agent's exclusions. Under the socket mutex.
    int32_t finishHandshake(int32_t reason) override;
    ~JavaInstrumentorClient() override;
    // Keeps the collector's "agent.exclude" of this handshake for finishHandshake.
    void applyCollectorProperties(int32_t reason, const util::Properties& collectorProperties) override;
    // The base's ping; then the agent's out-of-memory count is read and reset, and from
    // OUT_OF_MEMORY_LIMIT on instrumentation is disabled with state 7. The base's result.
    int32_t ping() override;
    // The socket mutex; an answer still owed on the stream is read and dropped first (at most
    // ANSWER_WAIT, then the connection is closed), except on the "instrumentor" thread, which
    // drops it in onConnectedCycle.
    void lock() override;
    // The base's answer; an owed answer is left for onConnectedCycle.
    bool isConnectedLocked() override;
    // Drops an owed answer that has arrived (waiting at most ANSWER_WAIT for it); a channel that
    // has owed it for longer than the socket time-out is closed (the thread reconnects it). Then,
    // once the channel answers again, the answered hook. "instrumentor" thread.
    void onConnectedCycle() override;

    // Sends one class file and receives its transformation. result must not be null.
    // collectorTime, when given, asks for the collector's processing time (request 6).
    // 0 transformed bytes in result; 11 not sent (with result->unanswered when the channel did
    // not answer within ANSWER_WAIT or was unresponsive already); 12 out of memory; 22 invalid
    // arguments;
    // 70015 no transformed class (collector or blacklist); 70024 invalid response (connection
    // closed); else the connection error's code, each failure with its error in result (22 also
    // without a result). Never throws.
    virtual int32_t TransformClass(const util::String& className, int32_t classLoaderId, const uint8_t* bytes,
                                   int32_t length, TransformResult* result, int64_t* collectorTime = nullptr);
    // Request 4: the first list into the agent class list, the second into the agent's agent
    // class cache. 0, 12, 70024 or the connection error's code. Never throws.
    int32_t requestAgentClasses();
    // Request 7 for a class the agent registered (not flushed). 0, 11 (also while the channel
    // does not answer), 22 or the connection error's code.
    int32_t unloadClass(const technology::shared::ClassInfo* info);
    // Requests 14 and 15 (not flushed): 0, 11 when not connected or while the channel does not
    // answer, or the connection error's code.
    int32_t notifyUntrackedClassLoad();
    int32_t notifyUntrackedClassUnload();

    // Null once cleared.
    AgentClassList* getAgentClassList() const { return agentClassList_.get(); }
    void clearAgentClassCache();
    // Empties the blacklist (before each class redefinition).
    void clearBlacklist();
    uint32_t getBlacklistSize() const { return blacklist_->size(); }

    JavaAgent* getJavaAgent() const { return javaAgent_; }

    // True from a transformation whose answer did not come in time until the channel answers
    // again. No lock.
    bool isUnresponsive() const { return unresponsive_.load(); }
    // Any thread; replaces the previous hook.
    void setAnsweredHook(AnsweredHook hook);

private:
    using Blacklist = util::HashMap<util::String, technology::shared::MetaClassKey>;

    // Reads the blacklist answer into the map; caller holds the blacklist lock and the mutex.
    void readBlacklist();
    // One class list of the answer to request 4; into the agent class list when list is given,
    // else into the agent's class cache.
    void readAgentClassList(AgentClassList* list);
    // A short string (signed 16-bit length, bytes).
    void readShortString(util::String& text);
    // value checked against 0 .. maximum (a negative one ends the exchange as out of memory, a
    // larger one as a protocol error; both close the connection).
    int32_t readLength(const char* what, int32_t maximum, int32_t value);
    // n bytes into a new array.
    std::unique_ptr<uint8_t[]> readBytes(int32_t n);
    // A request code alone, not flushed: 0, 11 when not connected, or the connection error's code.
    int32_t sendNotice(int32_t request);
    // Ends the exchange: closes the connection and throws std::bad_alloc.
    [[noreturn]] void failAllocation();
    // The rest of a transform answer (after its status), into result; the transformed class, 0,
    // or 70015 for none. Caller holds the mutex. Throws util::ConnectionError, std::bad_alloc.
    // keepRecovery: the API string data goes to the agent's recovery information.
    int32_t readTransformAnswer(bool timed, TransformResult* result, int64_t* collectorTime, bool keepRecovery);
    // Caller holds the mutex. Reads and drops the owed answer when its first byte comes within
    // wait: true (nothing owed any more; also when the connection is gone). False when it did not
    // come; with closeWhenSilent the connection is closed then.
    bool dropOwedAnswer(int64_t wait, bool closeWhenSilent);
    // The first byte of an answer within the connection's call deadline (the caller sets it),
    // nothing consumed when it does not come: true, or false on a time-out. Other failures close
    // the connection and throw.
    bool awaitFirstByte(uint8_t* byte);
    // ANSWER_WAIT, or the socket time-out when smaller.
    int64_t answerWait() const;
    void markUnresponsive();

    JavaAgent* javaAgent_;  // not owned
    std::unique_ptr<AgentClassList> agentClassList_;
    std::unique_ptr<Blacklist> blacklist_;
    std::unique_ptr<util::NonReentrantAtomicLock> blacklistLock_;
    // The collector's "agent.exclude" of the handshake under way; written and read only while
    // the connect holds the socket mutex.
    bool collectorExcludesGiven_ = false;
    util::String collectorExcludes_;
    // The request code (3 or 6) whose answer is still on its way; 0 for none. Under the mutex.
    int32_t owedRequest_ = 0;
    int64_t owedSince_ = 0;  // apr_time_now() of the time-out; under the mutex
    std::atomic<bool> unresponsive_{false};
    // The answered hook is due at the next cycle (a reconnect made a new connection).
    std::atomic<bool> answeredAgain_{false};
    std::mutex answeredHookMutex_;
    AnsweredHook answeredHook_;
};

}  // namespace technology::java
