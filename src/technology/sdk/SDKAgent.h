// The agent of a native application that uses the native development kit, and the base of the
// host agent. It watches no runtime of its own: everything it reports comes through the kit's
// function table. It owns the kit's configuration, instrumentation client, controller and event
// sender, and the method registry (method list, method map, next method id) that get_method_id
// fills.
//
// Threads: init, initFromAgent and the destructor run on the caller's thread. The kit operations
// run on any application thread. The method registry and the registered bytes of its records are
// guarded by the transformation lock; the map also takes its own mutex. The shutdown flag and the
// sensor-capturing byte are plain atomics written by the controller thread or a shutting-down
// caller.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/SettingsVersion.h"
#include "agent/TagData.h"
#include "technology/sdk/SDKMethodIndex.h"
#include "technology/sdk/SDKMethodInfo.h"
#include "technology/shared/SharedAgent.h"
#include "technology/shared/event/StandardProviders.h"
#include "util/ArrayList.h"
#include "util/HashMap.h"

namespace util {
class Log;
class NonReentrantAtomicLock;
class StringCache;
class TimeProvider;
}  // namespace util

namespace agent {
class Controller;
class InstrumentorClient;
namespace communication {
class EventSender;
}
}  // namespace agent

namespace technology::sdk {

class SDKConfiguration;
class SDKController;
class SDKInstrumentorClient;

class SDKAgent : public technology::shared::SharedAgent, public agent::TagDataFactory {
public:
    // Sub-technologies; names by getSubTechnologyName.
    static constexpr int32_t SUBTECHNOLOGY_UNKNOWN = 0;
    static constexpr int32_t SUBTECHNOLOGY_NATIVE = 1;
    static constexpr int32_t SUBTECHNOLOGY_WSMB = 2;
    static constexpr int32_t SUBTECHNOLOGY_HOST = 3;
    static constexpr int32_t SUBTECHNOLOGY_Z = 4;
    // Also technology::php::KIT_SUBTECHNOLOGY (technology/webserver/php/PhpIdentity.h).
    static constexpr int32_t SUBTECHNOLOGY_PHP = 5;

    // The kit's sensor type in the collector's global capture blacklist.
    static constexpr int32_t NXI_SENSOR_TYPE = 0x6A402B52;
    // The host agent's collector wait budget, microseconds.
    static constexpr int64_t HOST_CONNECTION_WAIT = 5000000;
    // The host agent's configuration file in the configuration directory.
    static constexpr const char* HOST_INI_FILE = "qvhostagent.ini";
    // Wait between registration attempts, microseconds.
    static constexpr int64_t REGISTRATION_RETRY_WAIT = 500000;

    // What a sub-technology decides in this agent. One row per sub-technology, at its number;
    // the kit application (SUBTECHNOLOGY_NATIVE) and the host agent (SUBTECHNOLOGY_HOST) are the
    // ones started here, the other rows behave as the kit application's.
    struct Profile {
        int32_t subTechnology;
        // The "agent.subtechtype" property.
        const char* name;
        // Technology label of the start-up information.
        const char* label;
        // Set before the options are parsed; null keeps the executable's name.
        const char* agentName;
        // Collector wait budget (microseconds) set before the options are parsed; 0 keeps the
        // configuration's default.
        int64_t connectionWait;
        // Read from the configuration directory and applied with applyHostConfiguration before
        // the options are parsed; null: none.
        const char* hostConfigurationFile;
        // The get_method_id registry (method list, map and index).
        bool methodRegistry;
        // A forked child is told that the inherited agent is inactive there.
        bool forkWarning;
        // The standard periodic providers of the event sender.
        technology::shared::event::StandardProviders providers;
    };

    // The row of subTechnology; the "unknown" row outside 0..5.
    static const Profile& getProfile(int32_t subTechnology);
    // "unknown", "vanilla", "wsmb", "host", "z", "php"; "unknown" outside 0..5.
    static const char* getSubTechnologyName(int32_t subTechnology) { return getProfile(subTechnology).name; }

    // Takes ownership of log (may be null: the agent makes its own). Throws as SharedAgent.
    explicit SDKAgent(util::Log* log);

    // Overrides of SharedAgent, in slot order.

    // Shuts down and deletes controller, event sender and instrumentation client (in that
    // order), then the method registry and the configuration it owns.
    ~SDKAgent() override;
    agent::InstrumentorClient* getInstrumentorClient() override;
    // A plain event sender for the agent and configuration.
    agent::communication::EventSender* createEventSender() override;
    // The base operation, then takes the transformation lock (before a fork).
    void lockTransformation() override;
    // Releases the transformation lock, then the base operation.
    void unlockTransformation() override;
    // Releases the transformation lock, then the base operation (shutdown after fork).
    void shutdownAfterTransformation() override;

    // New virtual operations, in slot order.

    // A new instrumentation client for the agent and configuration.
    virtual SDKInstrumentorClient* createSDKInstrumentorClient();
    // A new controller for the agent and configuration.
    virtual SDKController* createSDKController();
    // createSDKController, stored as the base agent's controller; null when none was made.
    virtual agent::Controller* createAgentController();
    // Stores reason as the shutdown flag, then BaseAgent::shutdown(reason != 0).
    virtual void shutdownWithReason(uint8_t reason);

    // Tag data factory: a new SDKTagData (defined with the tag data).
    agent::TagData* create() override;

    // Non-virtual operations.

    // Initialisation for getNXI (SUBTECHNOLOGY_NATIVE) and the host agent (SUBTECHNOLOGY_HOST),
    // as the sub-technology's profile says: configuration, log file, timer, registration,
    // controller, event sender and its periodic providers. False when the instrumentation
    // channel's thread or the controller cannot be started; the caller then destroys the agent.
    // Never throws (exceptions are logged and give false).
    bool init(int32_t optionCount, const char* const* options, int32_t subTechnology);
    // Re-initialisation from oldAgent for reinitializeNXI: shuts the old agent down (after-fork
    // form) unless it is already, shares its configuration and time provider, takes its method
    // registry over (the old agent is left without one; the configuration is deleted by this
    // agent from then on) and connects anew. True only when the event sender connected.
    // Ownership: in the process that made oldAgent, its threads are stopped and this agent
    // deletes it with itself (also after a failed re-initialisation); in a forked child it stays
    // allocated, never deleted. Either way the caller must not delete oldAgent any more.
    bool initFromAgent(SDKAgent* oldAgent);

    // Controller and event sender exist, shutdown flag 0, the collector's capture flag and
    // the sensor-capturing byte are on. Any thread.
    bool isActive() const;

    // What the kit's operations look at on every call, read together: the activity
    // (isActive), the CPU-time switch (isCpuTimeCaptured), the debug flags of their lines
    // (debugChainletNXINative, debugTaggingNXINative) and the trace of the events they send
    // (getEventTraceLog).
    class KitSettings {
    public:
        static constexpr uint32_t ACTIVE = 1;
        static constexpr uint32_t CPU_TIME = 2;
        static constexpr uint32_t CHAINLET_DEBUG = 4;
        static constexpr uint32_t TAGGING_DEBUG = 8;
        static constexpr uint32_t EVENT_TRACE = 16;

        explicit KitSettings(uint32_t bits) : bits_(bits) {}
        bool isActive() const { return (bits_ & ACTIVE) != 0; }
        bool isCpuTimeCaptured() const { return (bits_ & CPU_TIME) != 0; }
        bool isChainletDebug() const { return (bits_ & CHAINLET_DEBUG) != 0; }
        bool isTaggingDebug() const { return (bits_ & TAGGING_DEBUG) != 0; }
        bool isEventTrace() const { return (bits_ & EVENT_TRACE) != 0; }
        uint32_t bits() const { return bits_; }

    private:
        uint32_t bits_;
    };
    // The agent's snapshot of them, taken anew whenever the settings version has moved since
    // (agent::SettingsVersion: the capture switches and debug flags bump it on every store, this
    // agent on every change of its own that isActive reads). Any thread.
    KitSettings getKitSettings() const {
        const uint32_t version = agent::SettingsVersion::current();
        const uint64_t snapshot = kitSettings_.load(std::memory_order_relaxed);
        if (static_cast<uint32_t>(snapshot >> 32) == version) return KitSettings(static_cast<uint32_t>(snapshot));
        return refreshKitSettings(version);
    }
    bool isSensorCapturing() const { return sensorCapturing_.load(std::memory_order_relaxed) != 0; }
    // Stores the byte and logs "NXI sensor capturing" active/inactive. Controller thread.
    void setSensorCapturing(bool capturing);
    // A controller exists and its "Capture CPU times" setting is not off.
    bool isCpuTimeCaptured() const;

    // get_method_id: the id (1, 2, ... in order of first request) of the method with these
    // texts, or -1 (agent inactive, or an error, which is logged). A null source file stands
    // for "unknown" (length 7, character set 367); a null name or api, or a negative length,
    // stands for the empty text. A new method is announced on the instrumentation channel
    // (request 24). Any thread; takes the transformation lock.
    int32_t getMethodId(const char* methodName, int32_t nameLength, uint16_t nameCharset, const char* sourceFile,
                        int32_t sourceLength, uint16_t sourceCharset, int32_t line, const char* apiName,
                        int32_t apiLength, uint16_t apiCharset, int32_t artificial);
    // The record of method id, or null (logged at fine). Records live as long as the registry.
    // Callers that read or change the registered bytes hold the transformation lock.
    SDKMethodInfo* getMethodInfo(int32_t methodId);
    // The record of method id as published to lock-free readers, or null (unknown, not yet
    // published, or no registry). Any thread, no lock; nothing logged. A record whose
    // registered flags are set needs no lock for the events.
    SDKMethodInfo* findPublishedMethod(int32_t methodId) const {
        const SDKMethodIndex* index = methodIndex_.load(std::memory_order_acquire);
        return index != nullptr ? index->find(methodId) : nullptr;
    }
    // Adds one sample to the class-hook statistic. Any thread.
    void addClassHookTime(int64_t ticks);
    // Number of registered methods; 0 without a method list (host agent). Any thread; takes the
    // transformation lock.
    uint64_t getMethodCount();

    // One record as the reconnection re-send sees it: the record (immutable texts) and a copy
    // of its registration state.
    struct MethodSnapshot {
        int32_t methodId = 0;
        const SDKMethodInfo* info = nullptr;
        bool argumentsRegistered = false;
        util::ArrayList<int32_t> captureTypes;
        bool returnTypeRegistered = false;
        int32_t returnType = 0;
    };
    // A copy of the registry in id order, taken under the transformation lock; false (and
    // snapshot empty) without a method list. The caller must not hold the transformation lock.
    bool snapshotMethods(util::ArrayList<MethodSnapshot>& snapshot);

    // This agent was inherited by a forked child (its channels and threads are the parent's).
    bool isForkedChild() const { return forkedChild_.load(); }
    int32_t getSubTechnology() const { return subTechnology_; }
    const Profile& getProfile() const { return getProfile(subTechnology_); }
    uint8_t getShutdownFlag() const { return shutdownFlag_.load(std::memory_order_relaxed); }
    SDKConfiguration* getSDKConfiguration() const { return sdkConfiguration_; }
    SDKInstrumentorClient* getSDKInstrumentorClient() const { return sdkInstrumentorClient_; }
    // Null before init. Taken around registry changes and first type registrations.
    util::NonReentrantAtomicLock* getTransformationLock() const { return transformationLock_; }
    // Ticks within which a thread's cached CPU time is reused.
    int64_t getCpuTimeReuseInterval() const { return cpuTimeReuseInterval_; }

protected:
    // Registration with the collector within the wait budget ("wait" less the bootstrap's
    // consumed wait), then the controller (createAgentController), the event sender with its
    // providers, the controller's start and the instrumentation channel's reconnect thread, in
    // that order, so that every channel thread finds the objects it reads. False when the
    // controller or event sender is missing, the controller does not start, or the thread
    // cannot start (client deleted then).
    bool registerWithCollector(bool reconnect);
    // createEventSender and the profile's standard periodic providers (the kit application:
    // ping, host metrics, process metrics on debugEnableProcessMetricsNative, OS metrics,
    // transformation and buffer statistics; the host agent: ping, host and process metrics,
    // buffer statistics). False when no sender was made.
    bool createEventSenderWithProviders();
    // The event-statistics switch and the event sender's connect. False without controller or
    // event sender; connected tells whether the connect returned 0.
    bool startChannels(bool& connected);
    // Stops the instrumentation thread, then shuts down and deletes controller, event sender
    // and instrumentation client. Idempotent. The most derived destructor calls it first, so
    // that no channel thread calls into an agent whose destruction has begun.
    void shutdownChannels();
    // Technology label of the start-up information: "NXI" for 0 and 1, else the name upper-cased.
    const char* getTechnologyLabel() const { return getProfile().label; }
    // Logs at level when the log takes it.
    void logAt(int32_t level, const char* format, ...) __attribute__((__format__(__printf__, 3, 4)));

private:
    // Stops the instrumentation thread, the controller and the event sender.
    void stopThreads();
    // The profile's host configuration file applied to the configuration; problems are logged,
    // never thrown.
    void readHostConfiguration();
    // Ticks of ten thread-CPU-time reads divided by ten, plus 5 microseconds.
    void measureCpuTimeReuseInterval();
    bool isChainletDebug() const;
    // Reads the settings of getKitSettings and stores them with version.
    KitSettings refreshKitSettings(uint32_t version) const;
    // A change that isActive reads (a channel, the shutdown flag, the sensor-capturing byte, the
    // configuration): snapshots are taken anew.
    static void kitSettingsChanged() { agent::SettingsVersion::bump(); }
    // A new record over interned copies of the texts (null or negative-length texts as
    // described at getMethodId). Caller holds the transformation lock. Throws std::bad_alloc.
    SDKMethodInfo* makeMethodInfo(const char* methodName, int32_t nameLength, uint16_t nameCharset,
                                  const char* sourceFile, int32_t sourceLength, uint16_t sourceCharset, int32_t line,
                                  const char* apiName, int32_t apiLength, uint16_t apiCharset);
    // Gives the record's interned texts back and deletes it. Caller holds the transformation lock.
    void releaseMethodInfo(SDKMethodInfo* info);

protected:
    // Fields in declaration order. Owned unless marked.
    int32_t subTechnology_ = SUBTECHNOLOGY_UNKNOWN;
    SDKConfiguration* sdkConfiguration_ = nullptr;
    SDKInstrumentorClient* sdkInstrumentorClient_ = nullptr;
    util::NonReentrantAtomicLock* transformationLock_ = nullptr;
    std::atomic<uint32_t> nextMethodId_{1};
    util::ArrayList<SDKMethodInfo*>* methodList_ = nullptr;  // under transformationLock_
    util::HashMap<SDKMethodInfo*, int>* methodMap_ = nullptr;
    // The list's records for the events' lock-free lookup; written under transformationLock_,
    // moved with the list.
    std::atomic<SDKMethodIndex*> methodIndex_{nullptr};
    int64_t cpuTimeReuseInterval_ = 0;
    std::atomic<uint8_t> shutdownFlag_{0};
    std::atomic<uint8_t> sensorCapturing_{1};
    // Cleared when an agent made by initFromAgent takes the configuration over.
    bool ownsConfiguration_ = true;
    // Interns the registry's texts: this agent's string cache, or the one of the agent the
    // registry came from (its records point there). Not owned.
    util::StringCache* methodStrings_ = nullptr;
    // The time provider the base made, while the one of an old agent is used instead.
    util::TimeProvider* ownTimeProvider_ = nullptr;
    // lockTransformation took the lock (around a fork); the thread that forks only.
    bool forkLockHeld_ = false;
    // Set by the after-fork shutdown in a child process.
    std::atomic<bool> forkedChild_{false};
    // The agent this one was re-initialised from, deleted with this one (same process only).
    SDKAgent* retiredAgent_ = nullptr;
    // getKitSettings: the settings version (high half) and the bits read at it (low half).
    // Written only when the version moved: a line of its own, away from the serial counter.
    alignas(64) mutable std::atomic<uint64_t> kitSettings_{0};
};

}  // namespace technology::sdk
