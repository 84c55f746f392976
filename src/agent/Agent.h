// The agent of processes that report on behalf of others (the web-server master, the
// message-broker agent, the mainframe remote agent): a shared technology agent with a registry
// of sub-agents, a registry of instrumented methods it announces on the instrumentation channel,
// a map of open traced transactions (chainlets), per-sensor-type states and the collector
// notifications its owner receives as callbacks.
//
// A technology agent derives from it, constructs it with its technology name and calls
// initialize once; shutdownChannels before the agent goes.
//
// Threads: the agent has no thread of its own. The notifiers and the sensor-state operations run
// on the "controller" thread; the chainlet map, the thread chainlet and the registrations on the
// owner's threads; onEventChannelReconnected (sub-agent recovery) on the "eventSender" thread;
// the sub-agent statistics and registration retry on "nativeTimer"; the method re-send on the
// "instrumentor" thread. Lock order: "transformationLock", then the instrumentation channel's
// socket mutex, never the other way; the callbacks' own mutex is never held while one is called.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>

#include "agent/MethodInfo.h"
#include "agent/SubAgentInfo.h"
#include "technology/shared/SharedAgent.h"
#include "util/ArrayList.h"
#include "util/HashFunctions.h"
#include "util/HashMap.h"
#include "util/StringParam.h"

namespace util {
class Counter;
class Log;
class NonReentrantAtomicLock;
class Properties;
}  // namespace util

namespace agent {

class Chainlet;
class ChainletId;

// Answers whether a waiting start-up is to be abandoned.
class AbortFlag {
public:
    virtual ~AbortFlag() = default;
    virtual bool isAborted() = 0;
};

using SensorStateFunction = void (*)(int32_t sensorTypeId, int32_t state, void* context);

// One sensor type's state (bit value 1 enabled, 2 captured) and its callback.
struct SensorStateCallback {
    int32_t sensorTypeId = 0;
    int32_t state = 0;
    SensorStateFunction function = nullptr;
    void* context = nullptr;
};

}  // namespace agent

namespace util {

// The chainlet map hashes and compares the bytes a key reports, not the key's address.
template <>
struct HashMapKey<agent::ChainletId*> {
    static const void* bytes(agent::ChainletId* const& key);
    static apr_ssize_t length(agent::ChainletId* const& key);
    static bool usable(agent::ChainletId* const& key) { return key != nullptr; }
};

}  // namespace util

namespace agent {

class Agent : public technology::shared::SharedAgent {
public:
    class Controller;
    class ControllerClient;

    class NullAbortFlag : public AbortFlag {
    public:
        bool isAborted() override { return false; }
    };

    // Collector notifications: a function and an opaque context each, called on the
    // "controller" thread; a null function means the owner does not want the notification.
    using CaptureCallback = void (*)(bool capture, void* context);
    using ServerIdCallback = void (*)(void* context);
    using DisconnectCallback = void (*)(void* context, int32_t commandCode);
    using NoopCallback = void (*)(void* context);
    using LogFileRequestCallback = void (*)(const char* fileName, void* context);
    using LogFileListCallback = void (*)(void* context);
    using RestartCallback = void (*)(void* context);
    using ChainletPercentageCallback = void (*)(int32_t percentage, void* context);

    // Longest text of a method description (the channel's string limit).
    static constexpr int32_t MAX_TEXT_LENGTH = 32767;
    // Most argument texts of one description.
    static constexpr int32_t MAX_ARGUMENT_TEXTS = 4096;

    // technologyName and subTechnologyName are borrowed (the latter may be null); log is owned
    // (null: the agent makes its own). Enters the agent itself as sub-agent -1. Throws as
    // SharedAgent, AprException or std::bad_alloc.
    Agent(const char* technologyName, int32_t technologyType, const char* subTechnologyName, util::Log* log);

    // Overrides of SharedAgent, in slot order.

    // Deletes controller, event sender and instrumentation client, the method descriptions,
    // the sub-agent records, the locks, the configuration and the chainlets still mapped.
    ~Agent() override;
    // The configuration, made on the first call through createConfiguration and kept.
    Configuration* getConfiguration() override;
    // An INXIInstrumentorClient for this agent; null without configuration.
    InstrumentorClient* createInstrumentorClient() override;
    // An Agent::Controller for this agent; null without configuration.
    agent::Controller* createController() override;
    void setCommunicationEnabled(bool enabled) override;
    // Consumes the recovery-pending flag (set after the methods were sent again on a new
    // instrumentation connection). "eventSender" thread.
    void onEventChannelReconnected() override;

    // New virtual operations, in slot order.

    // A new chainlet for this agent, key (borrowed, may be null) and subAgentId.
    virtual Chainlet* createChainlet(const ChainletId* key, int32_t subAgentId);
    // A new configuration over the agent's log for "qvagentcore".
    virtual Configuration* createConfiguration();
    // Brings the channels up: log file, timer, registration (polling abortFlag), background
    // monitoring, controller, event sender and its periodic jobs, the event channel's connect.
    // False when the instrumentation channel, the controller or the event sender could not be
    // brought up (what was made stays). Call once. Never throws.
    virtual bool initialize(AbortFlag& abortFlag);
    // Shuts the controller and the event sender down and logs the instrumentation channel off
    // ("Shutting down ...", "Shutdown successful"); the objects stay until destruction. Never
    // throws.
    virtual void shutdownChannels();
    // The message to the agent's log at level, when there is a log.
    virtual void log(int32_t level, const char* format, ...) __attribute__((__format__(__printf__, 3, 4)));
    virtual void log(int32_t level, const char* format, va_list arguments);
    // Whether a log file that is not this agent's own may be listed and served; false here.
    virtual bool includeLogFile(const apr_finfo_t& fileInfo);
    // The time provider's current ticks.
    virtual int64_t getTimestamp();

    // Non-virtual operations.

    // The startup header for the technology name, then the configuration's options.
    void logStartup();
    const char* getTechnologyName() const { return technologyName_; }
    const char* getSubTechnologyName() const { return subTechnologyName_; }

    // Instrumentation client exists and reports connected, the capture flag is set and
    // instrumentation was not disabled. Any thread.
    bool isActive();
    // A controller and an event sender exist, isActive, and the event sender is ready.
    bool canSendEvents();
    // A controller exists and its capture flag is set.
    bool isCapturing() const;
    bool getCaptureFlag() const { return capture_.load(); }
    // Ids of -1 and above unchanged; a smaller one is logged "Invalid method id %d" (warning)
    // and returned with its sign bit cleared.
    int32_t checkMethodId(int32_t id);

    // Chainlet map, guarded by "chainletsLock". Any thread.
    // The chainlet of key; null when none.
    Chainlet* getChainlet(const ChainletId& key);
    // The chainlet mapped for key, made (for a copy of key) when there is none. When another
    // thread mapped one meanwhile, the new chainlet goes again and the mapped one is returned.
    // Null when none could be made (logged).
    Chainlet* getOrCreateChainlet(const ChainletId& key, int32_t subAgentId);
    // Removes key's entry and deletes the stored key and the chainlet.
    void removeChainlet(const ChainletId& key);
    uint32_t getChainletCount() const;

    // The calling thread's chainlet (no key, sub-agent -1). The owner releases it before the
    // thread ends.
    Chainlet* getThreadChainlet();
    // Null when none could be made (logged).
    Chainlet* getOrCreateThreadChainlet();
    void releaseThreadChainlet();

    // Sensor states. ids ends with 0; ids already present keep their record; null does nothing.
    void registerSensorStateCallbacks(const int32_t* sensorTypeIds, SensorStateFunction function, void* context);
    // Every state becomes 2; false when no sensor type is registered.
    bool resetSensorStates();
    // The id's state becomes state XOR bits; unknown ids are skipped.
    void toggleSensorState(int32_t sensorTypeId, int32_t bits);
    // function(id, state, context) for every record with function and context; called outside
    // the map's mutex, over a copy.
    void fireSensorStateCallbacks();
    // The state of a sensor type; -1 when it is not registered.
    int32_t getSensorState(int32_t sensorTypeId) const;

    // Collector notifications. Each setter replaces its pair; each notifier calls the function
    // with the context unless the function is null. Controller thread for the notifiers.
    void setCaptureCallback(CaptureCallback function, void* context);
    void setServerIdCallback(ServerIdCallback function, void* context);
    void setDisconnectCallback(DisconnectCallback function, void* context);
    void setNoopCallback(NoopCallback function, void* context);
    void setLogFileRequestCallback(LogFileRequestCallback function, void* context);
    void setLogFileListCallback(LogFileListCallback function, void* context);
    void setRestartCallback(RestartCallback function, void* context);
    void setChainletPercentageCallback(ChainletPercentageCallback function, void* context);
    // Stores flag as the capture flag, then the callback.
    void setCapture(bool flag);
    void notifyServerId();
    void notifyDisconnect(int32_t commandCode);
    // Without a callback the controller answers itself (200 and its time).
    void notifyNoop();
    void notifyLogFileRequest(const char* fileName);
    void notifyLogFileList();
    void notifyRestart();
    void notifyChainletPercentage(int32_t percentage);

    // Method registry. None of these throws: failures are logged ("Exception during ...") and
    // answered -1 or false.
    // Registers a description under id (-1: an id of the agent's, or the id of an equal
    // description registered before) and announces it on the instrumentation channel
    // (request 24, then 40 with an external-call text, 29 and 30 with capture and return types).
    // argumentCaptureTypes, argumentTexts and externalCallText may be null; returnType 0 is
    // none. The id, or -1 (agent not active, a text longer than MAX_TEXT_LENGTH, more than
    // MAX_ARGUMENT_TEXTS texts, or a channel failure).
    int32_t registerTransformation(int32_t id, const util::StringParam& secondText,
                                   const util::StringParam& firstText,
                                   const util::ArrayList<CaptureType>* argumentCaptureTypes, int32_t returnType,
                                   int32_t number, const util::ArrayList<const util::StringParam*>* argumentTexts,
                                   const util::StringParam* externalCallText);
    // The same with id -1.
    int32_t registerTransformation(const util::StringParam& secondText, const util::StringParam& firstText,
                                   const util::ArrayList<CaptureType>* argumentCaptureTypes, int32_t returnType,
                                   int32_t number, const util::ArrayList<const util::StringParam*>* argumentTexts,
                                   const util::StringParam* externalCallText);
    // The explicit-id form without external call: id passes checkMethodId first; true when the
    // description is registered under that id (also when the id was taken already).
    bool registerTransformation(int32_t id, const util::StringParam& secondText, const util::StringParam& firstText,
                                const util::ArrayList<CaptureType>* argumentCaptureTypes, int32_t returnType,
                                int32_t number, const util::ArrayList<const util::StringParam*>* argumentTexts);
    // The description of id; null when none.
    MethodInfo* getMethodInfo(int32_t id) const;
    // Number of registered descriptions.
    uint32_t getMethodCount() const;
    // Request 29 once per method; true when sent now or before, false when not active, for a
    // null list or an unknown id.
    bool registerSensorMetaDataArguments(int32_t methodId, const util::ArrayList<CaptureType>* captureTypes);
    bool isSensorMetaDataArgumentsRegistered(int32_t methodId) const;
    // Request 30 once per method; false when not active or for an unknown id.
    bool registerSensorMetaDataReturnType(int32_t methodId, int32_t returnType);
    // Request 40 when active and the text has at least one byte.
    void registerExternalCall(int32_t methodId, const util::StringParam& text);

    // The re-send of every description on a new instrumentation connection (reconnect form of
    // the handshake): called by INXIInstrumentorClient with the channel's socket mutex held.
    // Throws util::ConnectionError.
    void resendTransformations();
    bool isRecoveryPending() const { return recoveryPending_.load(); }

    // Null before initialize.
    util::NonReentrantAtomicLock* getTransformationLock() const { return transformationLock_; }

    // Sub-agent registry. The map is synchronised by its re-entrant mutex, which every operation
    // below holds for its walk or lookup; none of them throws (failures are logged "Exception
    // on ..." and answered -1, null or false).
    using SubAgents = util::HashMap<int, SubAgentInfo*, util::intHashFunc>;
    // Draws a number from 0 to 32767 for a sub-agent the collector gave no id.
    using RandomSource = std::function<int32_t()>;

    // id -1 asks the collector for an id (request 34); another id is announced with the
    // RegisterSubAgent event. charset 0 is the instrumentation connection's. Without the
    // collector's answer the sub-agent keeps the asked id, or for -1 a drawn one that no record
    // has; the record is then kept as not registered and the registration task retries it. The
    // id in use, or -1 when the id is registered already or no id is left.
    int32_t registerSubAgent(int32_t subAgentId, const util::Properties* properties, uint16_t charset);
    // Sends UnregisterSubAgent; the record goes when it is accepted. False when the event channel
    // refused it (the record stays).
    bool unregisterSubAgent(int32_t subAgentId);
    // The sub-agent's counter of counterId (made on first use); null for an unknown sub-agent.
    util::Counter* registerCounter(int32_t subAgentId, int32_t counterId);
    util::Counter* getCounter(int32_t subAgentId, int32_t counterId) const;
    void unregisterCounter(int32_t subAgentId, int32_t counterId);
    // Stores the registration with the sub-agent's record (when there is one) and sends the
    // ConnectionPool event; its result. False at once while the agent cannot send events.
    bool registerConnectionPool(int32_t poolId, int32_t poolKind, const util::StringParam (&texts)[6], int32_t number,
                                const util::StringParam& lastText, int32_t subAgentId);
    // Null for an unknown sub-agent or one without registrations. Used under the map's mutex.
    SubAgentInfo::ConnectionPools* getConnectionPools(int32_t subAgentId) const;
    SubAgentInfo::ConnectionPoolRegistration* getConnectionPool(int32_t subAgentId, int32_t poolId) const;
    // The sub-agent record of id; null when none. The record is used under the map's mutex.
    SubAgentInfo* getSubAgentInfo(int32_t subAgentId) const;
    uint32_t getSubAgentCount() const;
    SubAgents* getSubAgents() const { return subAgents_; }
    // The instrumentation connection's character-set number; 0 without instrumentation client.
    uint16_t getInstrumentationCharset() const;
    // Replaces the source of fallback ids (null: the C library's rand). Not while another thread
    // registers a sub-agent.
    void setRandomSource(RandomSource source);

protected:
    // Set before initialize: a failed registration does not end the start; the controller, the
    // event sender and the background reconnect are made as with a collector, so the agent runs
    // on, counts what it cannot send and reaches the collector once it answers.
    void setStartsWithoutCollector(bool starts) { startsWithoutCollector_ = starts; }

    using ChainletMap = util::HashMap<ChainletId*, Chainlet*>;
    using MethodsById = util::HashMap<int, MethodInfo*, util::intHashFunc>;
    using IdsByMethod = util::HashMap<MethodInfo*, int>;
    using SensorStates = util::HashMap<int, SensorStateCallback, util::intHashFunc>;

    // Fields in declaration order. Owned unless marked.
    std::atomic<bool> capture_{true};
    std::atomic<uint32_t> nextTransformationId_{1};
    const char* technologyName_;     // borrowed
    const char* subTechnologyName_;  // borrowed, may be null
    ChainletMap* chainlets_ = nullptr;
    util::NonReentrantAtomicLock* chainletsLock_ = nullptr;
    util::NonReentrantAtomicLock* transformationLock_ = nullptr;
    MethodsById* methodsById_ = nullptr;
    IdsByMethod* idsByMethod_ = nullptr;
    SubAgents* subAgents_ = nullptr;
    std::atomic<bool> recoveryPending_{false};
    bool startsWithoutCollector_ = false;
    SensorStates* sensorStates_ = nullptr;
    apr_threadkey_t* threadChainletKey_ = nullptr;
    Configuration* ownConfiguration_ = nullptr;

private:
    template <typename Function>
    struct Notification {
        Function function = nullptr;
        void* context = nullptr;
    };

    // The pair of notification under the callbacks' mutex.
    template <typename Function>
    Notification<Function> take(const Notification<Function>& notification) const;
    template <typename Function>
    void store(Notification<Function>& notification, Function function, void* context);

    // Interns a text's bytes; an empty text for a null one. Caller holds the transformation lock.
    util::StringParam intern(const util::StringParam& text);
    // Gives a description's interned texts and array back and deletes it. Caller holds the
    // transformation lock.
    void releaseMethodInfo(MethodInfo* info);
    void releaseText(const util::StringParam& text);
    // Throws OutOfRangeException for a text the channel cannot carry.
    static void checkText(const util::StringParam* text);
    // Sends request 24 of a description with the texts given; caller holds the socket mutex.
    void sendDescription(int32_t id, const MethodInfo& info, const util::StringParam* texts, int32_t count);
    // Step 5 to 8 of a registration, under the socket mutex; the description is kept from here.
    void announce(int32_t id, MethodInfo* info, const util::ArrayList<const util::StringParam*>* argumentTexts,
                  const util::ArrayList<CaptureType>* argumentCaptureTypes, int32_t returnType);
    void deleteMethodMaps();
    // A fallback id from 0 to 32767 that no record has: the drawn one or the next free one above
    // it (wrapping); -1 when every one is taken. Caller holds the sub-agent map's mutex.
    int32_t freeFallbackId();
    // Steps 13 to 15 of initialize: ping, metrics (unless "mainframe.type"), statistics.
    void registerEventProviders();

    RandomSource randomSource_;
    mutable std::mutex callbacksMutex_;
    Notification<CaptureCallback> captureCallback_;
    Notification<ServerIdCallback> serverIdCallback_;
    Notification<DisconnectCallback> disconnectCallback_;
    Notification<NoopCallback> noopCallback_;
    Notification<LogFileRequestCallback> logFileRequestCallback_;
    Notification<LogFileListCallback> logFileListCallback_;
    Notification<RestartCallback> restartCallback_;
    Notification<ChainletPercentageCallback> chainletPercentageCallback_;
};

}  // namespace agent
