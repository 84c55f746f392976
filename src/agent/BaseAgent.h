// The root of every technology agent.
//
// The agent owns its memory pool, properties, statistics and metric objects and registers itself
// in a process-wide list of agents. It connects nothing by itself: the technology agent creates
// the configuration, the instrumentation client, the controller and the event sender, stores them
// in the protected members below and deletes them itself.
//
// Threads: accessors and the property lookups may be called from any thread; the operations the
// controller invokes run on the controller thread unless said otherwise.
#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "agent/PropertyCallback.h"
#include "agent/SettingsVersion.h"
#include "agent/TraceTag.h"
#include "util/Apr.h"
#include "util/AprPool.h"
#include "util/HashMap.h"
#include "util/String.h"

namespace util {
class Counter;
class CpuConsumption;
class HostMetrics;
class Log;
class Mutex;
class OSPerformanceMetrics;
class ProcessMetricsImpl;
class Properties;
class StringCache;
class TimeProvider;
}  // namespace util

namespace technology::shared {
class Environment;
class RecoveryInformation;
}  // namespace technology::shared

namespace agent {

class Configuration;
class Controller;
class InstrumentorClient;
class PerfMonSubscriptionRepository;
class PerformanceCounters;
class TagDataFactory;
class TraceTag;
namespace communication {
class EventSender;
class EventSenderParts;
}  // namespace communication
namespace thread {
class Thread;
class ThreadDumpClient;
}  // namespace thread

class BaseAgent {
public:
    // Technology types.
    static constexpr int32_t TECHNOLOGY_JAVA = 1;
    static constexpr int32_t TECHNOLOGY_DOTNET = 2;
    static constexpr int32_t TECHNOLOGY_NATIVE = 4;

    // The instrumentation state before the first registration has finished.
    static constexpr int32_t INSTRUMENTATION_STATE_UNREGISTERED = -1;

    // Takes ownership of log; without one the agent creates its own. Throws AprException or
    // std::bad_alloc after releasing what was built (a given log is deleted then too).
    BaseAgent(int32_t technologyType, util::Log* log);

    BaseAgent(const BaseAgent&) = delete;
    BaseAgent& operator=(const BaseAgent&) = delete;

    // Virtual operations, in slot order.

    virtual ~BaseAgent();
    // Calls the callback registered for name, if any; the caller keeps value.
    virtual void callPropertyCallback(const util::String& name, util::TypedLinkedList<CustomSensorProperty>* value);
    // False without configuration. With the debug flag debugDisableTscCalibrationNative the
    // process-wide flag is cleared for good (for every agent of the process).
    virtual bool isTscEnabled();
    // Null until the technology agent has stored its configuration.
    virtual Configuration* getConfiguration();
    // Made on the first call (once, also when threads race) with the agent's log; null when it
    // cannot be made. Owned by the agent.
    virtual technology::shared::Environment* getEnvironment();
    // Null until the technology agent has stored its instrumentation client.
    virtual InstrumentorClient* getInstrumentorClient();
    // New channels and controller for this agent and its configuration; the caller owns them.
    // Null without configuration (the event sender also without event sender parts).
    virtual InstrumentorClient* createInstrumentorClient();
    virtual Controller* createController();
    virtual communication::EventSender* createEventSender();
    // Heap dump with object references; nothing in the base.
    virtual void createExtendedMemoryDump(bool runGarbageCollection, int32_t captureStrings, int32_t captureValues);
    // The reply code for a heap-dump request; 200 lets the dump proceed.
    virtual int32_t prepareMemoryDump();
    // Per-class statistics heap dump; nothing in the base.
    virtual void createSimpleMemoryDump(bool runGarbageCollection);
    // True when a collection was forced; false in the base.
    virtual bool runGarbageCollector();
    // Nothing in the base.
    virtual void createThreadDump(bool flag);
    // Logs "BaseAgent::browseMetrics()." at info in the base.
    virtual void browseMetrics(int32_t kind);
    // Nothing in the base.
    virtual void cancelBrowseMetrics();
    // True while the managed runtime is suspended, with the reason stored in reason (when not
    // null). The base stores 0 and answers false.
    virtual bool getSuspensionReason(int32_t* reason);
    // Passes the flag to the instrumentation client, the event sender and the controller
    // (absent ones skipped); false also stops the controller's capture.
    virtual void setCommunicationEnabled(bool enabled);
    // Communication off, log-off of the instrumentation channel, close of the event channel,
    // close of the controller connection (each failure logged, the sequence goes on), the final
    // line, then the log file is closed (the log stays usable for the console). Does not delete
    // the channels: the technology agent that made them does.
    virtual void shutdown(bool afterFork);
    // Logs the thread timing table, then shuts the host and process metrics down unless the
    // event sender may still read them (then only logs a warning).
    virtual void shutdownMetrics();
    // 0 asks to enable instrumentation again, which is refused (logged at severe) and changes
    // nothing; any other value becomes the instrumentation state and is reported to a connected
    // collector.
    virtual void setInstrumentationEnabled(int32_t state);
    // True for the Java and .NET technology types.
    virtual bool isManagedRuntime();
    // Selects the time provider's timer for the kind the collector announced (timer flags and
    // RDPMC counter or -1); true when a high-resolution timer was chosen.
    virtual bool calibrateTimeProvider(int32_t timerKind, int32_t value);
    // Nothing in the base.
    virtual void lockTransformation();
    // Nothing in the base.
    virtual void unlockTransformation();
    // shutdown(true).
    virtual void shutdownAfterTransformation();
    // Applies options to the configuration's agent options, then to its debug flags. Null
    // options or no configuration: nothing.
    virtual void updateOptions(util::Properties* options);
    // The start-up banner for technology, then (with debugSSLNative) the TLS ciphers, the agent
    // host and, when "build.os.name" is overridden, the "Overriding OS" line.
    virtual void logStartupInfo(const char* technology);
    // The performance-monitor subscriptions, made at construction.
    virtual PerfMonSubscriptionRepository* getPerfMonSubscriptionRepository();
    // "PerfMonSubscriptionMutex": held while the subscriptions or the counters change.
    virtual util::Mutex* getPerfMonSubscriptionMutex();
    // The agent's performance counters, made on the first call and kept (also when their
    // initialisation failed, which is logged); null without configuration or when they are
    // disabled ("disableperfcounters", debugDisablePerformanceCountersNative). Call it with
    // "PerfMonSubscriptionMutex" held.
    virtual PerformanceCounters* getPerformanceCounters();
    // "UNKNOWN" in the base.
    virtual util::String getRuntimeVersion();
    // Called on the event sender's send thread after it has reconnected the event channel;
    // nothing in the base.
    virtual void onEventChannelReconnected();

    // Non-virtual operations.

    // Opens the log file the configuration names (by default the log directory's
    // "qv_<agent name>.log", the process id put before the extension) and sets the file and
    // console thresholds from the configuration. 0 on success, also when no file is wanted
    // (file level off) or the agent has no configuration; else the status of util::Log::setFile.
    apr_status_t openLogFile();
    // Puts the runtime and host description into the agent properties.
    void collectRuntimeProperties();
    // The configured host name ("overridehostname") when one is set, else the machine's host
    // name, else "unknown" (logged at warning).
    util::String getHostName();
    // "agent.version" and "build.os.name" (the agent property, else the build's operating
    // system); keys compare exactly. False and value unchanged for any other key.
    bool getBuildInfo(const char* key, util::String& value);
    // The value of name in the agent properties, else in the environment's properties, else the
    // build information; copied under the owning map's lock. False and value unchanged when none
    // knows the name or name is null.
    bool getProperty(const char* name, util::String& value);

    // The agent property "agent.id" read as hexadecimal and kept once it is not 0; 0 while the
    // property is missing or is not a 32-bit hexadecimal number.
    uint32_t getAgentId();
    // The collector's server id as the controller knows it; -1 without controller.
    int32_t getServerId();

    communication::EventSender* getEventSender() const { return eventSender_.load(std::memory_order_acquire); }
    // What this agent's event senders are built from; null when the agent makes none (the
    // technology agent that derives from this class names them).
    const communication::EventSenderParts* getEventSenderParts() const { return eventSenderParts_; }
    Controller* getController() const { return controller_; }
    thread::Thread* getThread() const { return thread_; }
    void setThread(thread::Thread* thread) { thread_ = thread; }

    void setConnectTickCount(int64_t ticks) { connectTickCount_ = ticks; }
    int64_t getConnectTickCount() const { return connectTickCount_; }
    void setConnectTimeStamp(int64_t time) { connectTimeStamp_ = time; }
    int64_t getConnectTimeStamp() const { return connectTimeStamp_; }

    // Adds one class-hook handling time to the class-hook statistic. Any thread.
    void addClassHookTime(int64_t ticks);
    // Copy the transformation statistic (1) or the class-hook statistic (2) into target and
    // reset it, under the statistic's lock.
    void takeStatisticsSnapshot1(util::Counter& target);
    void takeStatisticsSnapshot2(util::Counter& target);

    // Registers function and context under name; false and nothing changed when name already
    // has a callback.
    bool registerPropertyCallback(const util::String& name, PropertyCallbackFunction function, void* context);

    // Collector switching on the controller's commands (controller thread).
    // Logs the instrumentation channel off so that its thread reconnects, with useNext to the
    // collector list's next group. False without instrumentation client, or when the next group
    // names the current collector (logged, nothing else done).
    bool reconnect(bool useNext, bool resetRegistration);
    // Counts the command on the instrumentation client; for reason 5 (low memory) reconnects to
    // the next group while groups remain and returns reconnect's answer. False otherwise: the
    // controller then disables instrumentation.
    bool handleDisableInstrumentationCommand(int32_t reason);

    // The thread-dump driver; nothing without client. Never throws.
    void writeThreadDump(void* context, thread::ThreadDumpClient* client, thread::Thread* threadImplementation,
                         bool flag);

    // The calling thread's trace tag (on this agent's thread key); null when there is none.
    TraceTag* getCurrentTraceTag() { return TraceTag::getCurrent(traceTagKey_); }
    // The calling thread's tag, made (with tag data from factory when given) when there is
    // none; null when the key cannot be used or memory runs out.
    TraceTag* getOrCreateCurrentTraceTag(TagDataFactory* factory);
    // Deletes the calling thread's tag and clears the key.
    void removeCurrentTraceTag();
    // The tag-id counter's value before an atomic increment: 0, 1, 2, ... Any thread.
    int32_t nextTagId();

    // 1, 2, ..., 0x7FFFFFFE, then 1 again; never 0 or negative. Any thread.
    int32_t nextSerialNumber();

    // Clears the process-wide time-stamp-counter flag for good.
    static void disableTsc();

    // Walk the process-wide agent list in order and call lockTransformation,
    // unlockTransformation or shutdownAfterTransformation on each agent (before a fork, in the
    // parent after it, in the child after it). Nothing while no agent exists. The first agent
    // registers the same walks with the platform's fork hooks (atFork*), which also hold the
    // list lock and each agent's log lock from before the fork to its end.
    static void forkPrepare();
    static void forkParent();
    static void forkChild();

    int32_t getTechnologyType() const { return technologyType_; }
    // Milliseconds since the epoch at construction.
    int64_t getStartTime() const { return startTime_; }
    int32_t getInstrumentationState() const;
    // Stores state as it is (also 0), without reporting it; the instrumentation channel's
    // registration and handshake use it.
    void setInstrumentationState(int32_t state);
    util::Log* getLog() const { return log_; }
    // The log while the debug flag debugEventsNative of getConfiguration() is set, else null:
    // what every event's writer asks before its trace line. The flag comes from a snapshot taken
    // anew whenever the settings version moved (SettingsVersion); none is kept while there is no
    // configuration. Any thread.
    util::Log* getEventTraceLog() {
        if (log_ == nullptr) return nullptr;
        const uint32_t version = SettingsVersion::current();
        const uint64_t snapshot = eventTraceSnapshot_.load(std::memory_order_relaxed);
        const bool on =
            static_cast<uint32_t>(snapshot >> 32) == version ? (snapshot & 1) != 0 : refreshEventTrace(version);
        return on ? log_ : nullptr;
    }
    util::TimeProvider* getTimeProvider() const { return timeProvider_; }
    util::CpuConsumption* getCpuConsumption() const { return cpuConsumption_; }
    // Null when the metric object could not be made.
    util::HostMetrics* getHostMetrics() const { return hostMetrics_; }
    util::ProcessMetricsImpl* getProcessMetrics() const { return processMetrics_; }
    util::OSPerformanceMetrics* getOSPerformanceMetrics() const { return osPerformanceMetrics_; }
    technology::shared::RecoveryInformation* getRecoveryInformation() const { return recoveryInformation_; }
    // The agent's client TLS context, made on the first call (loading the trust store is costly
    // and most agents never use TLS); null when none can be made. Any thread.
    SSL_CTX* getSslContext();
    util::StringCache* getStringCache() const { return stringCache_; }
    util::Properties* getProperties() const { return properties_; }
    apr_pool_t* getPool() const { return pool_.getPool(); }

protected:
    // Fields in declaration order. Pointers are owned unless marked "not owned".
    util::AprInitializer aprInitializer_;
    SSL_CTX* sslContext_ = nullptr;
    const int32_t technologyType_;
    thread::Thread* thread_ = nullptr;  // not owned
    util::CpuConsumption* cpuConsumption_ = nullptr;
    volatile apr_uint32_t agentId_ = 0;
    // One more than the properties' revision at which "agent.id" was last found missing or
    // unusable; 0 before the first look.
    std::atomic<uint64_t> agentIdMissedAt_{0};
    // Not owned; made on the start-up road while the agent's own threads may already look at it.
    std::atomic<communication::EventSender*> eventSender_{nullptr};
    const communication::EventSenderParts* eventSenderParts_ = nullptr;  // not owned
    Controller* controller_ = nullptr;                                   // not owned
    InstrumentorClient* instrumentorClient_ = nullptr;                   // not owned
    int64_t startTime_ = 0;
    int64_t connectTickCount_ = 0;
    int64_t connectTimeStamp_ = 0;
    util::Mutex* perfMonSubscriptionMutex_ = nullptr;
    PerfMonSubscriptionRepository* perfMonSubscriptions_ = nullptr;
    PerformanceCounters* performanceCounters_ = nullptr;
    technology::shared::Environment* environment_ = nullptr;
    util::HashMap<util::String, PropertyCallback>* propertyCallbacks_ = nullptr;
    util::Counter* transformationStatistic_ = nullptr;
    util::Counter* classHookStatistic_ = nullptr;
    util::AprPool pool_;
    volatile apr_uint32_t instrumentationState_;
    Configuration* configuration_ = nullptr;  // not owned
    util::TimeProvider* timeProvider_ = nullptr;
    technology::shared::RecoveryInformation* recoveryInformation_ = nullptr;
    util::StringCache* stringCache_ = nullptr;
    // Written on every path start and method call from any thread: a line of their own, so that
    // the fields every event reads stay in the other threads' caches.
    alignas(64) volatile apr_uint32_t tagIdCounter_ = 0;
    volatile apr_uint32_t serialCounter_ = 1;
    alignas(64) apr_threadkey_t* traceTagKey_ = nullptr;
    // getEventTraceLog: the settings version (high half) and the flag read at it (bit 0).
    std::atomic<uint64_t> eventTraceSnapshot_{0};
    util::Properties* properties_ = nullptr;
    util::OSPerformanceMetrics* osPerformanceMetrics_ = nullptr;
    util::HostMetrics* hostMetrics_ = nullptr;
    util::ProcessMetricsImpl* processMetrics_ = nullptr;
    util::Log* log_ = nullptr;

    // Sends the instrumentation client's lost-connection notices to the controller stored now;
    // nothing unless both are stored. The technology agent calls it once it has both, and clears
    // the hook (setConnectionLostHook(nullptr)) before it deletes that controller.
    void wireConnectionLostHook();

    // The steps of a technology agent's channel shut-down, in this order: the controller's
    // thread ("Shutting down Controller"), the event sender ("Shutting down EventSender"), the
    // instrumentation channel's log-off with its thread ("Shutting down Instrumentor"; a failure
    // logs the channel's last error and "Unable to log off from server"). Each is logged at info,
    // skipped when absent and never throws; the objects stay for their owner to delete.
    void shutdownController();
    void shutdownEventSender();
    void logOffInstrumentor();

private:
    // Reads the flag of getEventTraceLog and keeps it with version once there is a configuration.
    bool refreshEventTrace(uint32_t version);
    // Starts the portable runtime for aprInitializer_; throws AprException on failure.
    static bool startRuntime();
    // Step 3 of the construction: the warning about a small thread stack.
    void checkStackSize();
    // Logs at level when the log takes it.
    void logAt(int32_t level, const char* format, ...) __attribute__((__format__(__printf__, 3, 4)));
    void releaseOwned();
    static void atForkPrepare();
    static void atForkParent();
    static void atForkChild();
    void registerAgent();
    void unregisterAgent();
    // The configured host name ("overridehostname"); false when none is set.
    bool findConfiguredHostName(util::String& name);
    // name in the environment's properties; false without environment or entry.
    bool findEnvironmentProperty(const char* name, util::String& value);
    // Sends "agent.instrumentationState" when the instrumentation client is connected.
    void reportInstrumentationState(int32_t state);

    // Guard the lazy creation of environment_ and sslContext_.
    std::mutex environmentMutex_;
    std::once_flag sslContextOnce_;
};

}  // namespace agent
