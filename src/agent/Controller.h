// The controller channel of an agent: the "controller" thread keeps one collector connection of
// kind Controller open while the instrumentation channel is up, reads the collector's commands
// one at a time, executes them and answers each on the same connection.
//
// Technology controllers derive from it and override the virtual operations to hand settings to
// their runtime; the base implements the generic commands and leaves the others empty.
//
// Threads: the command loop and every virtual operation it reaches run on the controller thread,
// each command under the client's socket mutex (re-entrant).
// start, shutdown, closeConnection and the setters run on the agent's threads; shutdown ends a
// blocked read through the client's socket (under the client's socket mutex). wakeMainThread and
// sendLogFileList may come from any thread. The flags polled across threads are atomics.
// A technology controller calls shutdown in its own destructor, before its part is gone.
// Failures: nothing the collector sends ends the thread; a failed command ends the connection,
// which the thread re-establishes after the retry wait.
#pragma once

#include <apr_thread_proc.h>
#include <apr_time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/AgentParameters.h"
#include "agent/LogFileRequestHandler.h"
#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/FaultEpisode.h"
#include "util/String.h"
#include "util/VirtualizationDetectorCommon.h"

namespace util {
class Condition;
class Properties;
}  // namespace util

namespace agent {

class BaseAgent;
class Configuration;
class ControllerClient;
class SpecificInjectionSettings;

namespace communication {
class ByteBuffer;
}

class Controller {
public:
    // Command codes (the frame's first int).
    enum Command : int32_t {
        COMMAND_NOCMD = 0,
        COMMAND_CAPTURE = 1,
        COMMAND_TRACEMODE = 2,
        COMMAND_HALT = 4,
        COMMAND_GETSTATISTICS = 5,
        COMMAND_GETINFO = 6,
        COMMAND_REDEFINE_CLASSES = 7,
        COMMAND_ENABLE_LOGGING = 8,
        COMMAND_LOGGING_MESSAGE_SIZE = 9,
        COMMAND_RUNGC = 10,
        COMMAND_CREATE_MEMORY_DUMP = 11,
        COMMAND_RMIIIOP_FLAG = 12,
        COMMAND_CREATE_THREAD_DUMP = 13,
        COMMAND_SERVLET_INFO = 14,
        COMMAND_THREADSTACKTRACE = 15,
        COMMAND_GROUPIDS = 16,
        COMMAND_EXCEPTION_INFO = 19,
        COMMAND_LOGGING_INFO = 20,
        COMMAND_GETHIBERNATEOVERVIEWSTATISTICS = 21,
        COMMAND_CREATE_EXTENDED_MEMORY_DUMP = 22,
        COMMAND_WEAKREFHEAPDUMP = 23,
        COMMAND_EJB_INFO = 24,
        COMMAND_JDBC_INFO = 25,
        COMMAND_JMS_INFO = 26,
        COMMAND_ADODOTNET_INFO = 27,
        COMMAND_TIBCO_INFO = 28,
        COMMAND_HEAP_INFO = 29,
        COMMAND_MSMQ_INFO = 30,
        COMMAND_WEBSERVICE_INFO = 31,
        COMMAND_EXECPATH_PERCENTAGE = 33,
        COMMAND_SESSIONRECORDING_START = 34,
        COMMAND_SESSIONRECORDING_STOP = 35,
        COMMAND_NOOP = 36,
        COMMAND_METHOD_CAPTURE = 37,
        COMMAND_METHOD_ENTRYPOINT = 38,
        COMMAND_GLOBALSENSORTYPE_CAPTURE = 39,
        COMMAND_GLOBALSENSORTYPE_ENTRYPOINT = 40,
        COMMAND_SYNCTHRESHOLD = 41,
        COMMAND_STRINGCAPTURELENGTH = 42,
        COMMAND_ADD_JMX_SUBSCRIPTION = 43,
        COMMAND_REMOVE_JMX_SUBSCRIPTION = 44,
        COMMAND_UPDATE_JMX_SUBSCRIPTION = 45,
        COMMAND_REMOVE_ALL_JMX_SUBSCRIPTIONS = 46,
        COMMAND_REQUEST_JMX_APPSERVER_PLATFORM_ID = 47,
        COMMAND_APPLY_CHANGES = 48,
        COMMAND_CAPTURECPUTIMES = 49,
        COMMAND_SYNCENABLED = 50,
        COMMAND_INITIAL_SETUP_COMPLETED = 51,
        COMMAND_OVERRIDE_LOGLEVELS = 52,
        COMMAND_CAPTURE_EVENT_STATISTICS = 53,
        COMMAND_EXTENDED_ADD_JMX_SUBSCRIPTION = 54,
        COMMAND_EXTENDED_ADD_PMI_SUBSCRIPTION = 55,
        COMMAND_EXTENDED_REMOVE_SUBSCRIPTION = 56,
        COMMAND_EXTENDED_REMOVE_ALL_SUBSCRIPTIONS = 57,
        COMMAND_EXTENDED_ADD_PERF_MON_SUBSCRIPTION = 58,
        COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS = 59,
        COMMAND_HOT_SENSOR_PLACEMENT_RECOVERY_DATA = 61,
        COMMAND_EXTENDED_ADD_PROC_PERF_SUBSCRIPTIONS = 62,
        COMMAND_SERVER_ID = 63,
        COMMAND_MEASUREOVERHEAD = 64,
        COMMAND_CONFIGURE_MEASUREOVERHEAD = 65,
        COMMAND_REQUEST_LOGFILES = 66,
        COMMAND_START_SAMPLING = 67,
        COMMAND_STOP_SAMPLING = 68,
        COMMAND_CAPTUREDESCHEDULEDTIME = 69,
        COMMAND_REQUEST_METRIC_BROWSE_DATA = 70,
        COMMAND_CANCEL_METRIC_BROWSE = 71,
        COMMAND_TEST_METRIC_JMX = 72,
        COMMAND_TEST_METRIC_PMI = 73,
        COMMAND_TEST_METRIC_PERFMON = 74,
        COMMAND_JAVASCRIPT_INFO = 75,
        COMMAND_NETWORK_INFO = 76,
        COMMAND_SHUTDOWN = 77,
        COMMAND_ENDUSER_TAGGING_INFO = 78,
        COMMAND_GLOBALSENSORTYPE_ENABLE = 79,
        COMMAND_LIST_LOGFILES = 80,
        COMMAND_REQUEST_LOGFILE = 81,
        COMMAND_DISABLE_INSTRUMENTATION = 82,
        COMMAND_SEND_AGENT_OPTIONS = 83,
        COMMAND_SET_TIMER = 84,
        COMMAND_START_TRANSACTIONSAMPLING = 85,
        COMMAND_STOP_TRANSACTIONSAMPLING = 86,
        COMMAND_START_AMBIENTSAMPLING = 87,
        COMMAND_STOP_AMBIENTSAMPLING = 88,
        COMMAND_CLEAR_TRANSACTIONSAMPLING_CACHE = 89,
        COMMAND_COLLECTOR_RECOVERED = 90,
        COMMAND_REQUEST_ALL_MEASUREMENT_TAGS = 91,
        COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_BASE_MEASURE = 92,
        COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_SUB_MEASURE = 93,
        COMMAND_REQUEST_MEASUREMENT_TAG_VALUE = 94,
        COMMAND_JS_AGENT_INJECTION_MODE = 95,
        COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS_FINISHED = 96,
        COMMAND_CLEAR_STRING_CACHE = 97,
        COMMAND_RENDERING_PROPERTIES = 98,
        COMMAND_NOTIFY_SERVER_CONNECTED = 99,
        COMMAND_NOTIFY_HEADERS_LIST = 100,
        COMMAND_CUSTOM_SENSOR_PROPERTIES = 101,
        COMMAND_VIRTUALIZATION_AND_CLOUD_DETECTION = 102,
        COMMAND_SESSIONRECORDING_STATE = 103,
        COMMAND_CLIENTSIDE_WEBREQUEST_INFO = 104,
        COMMAND_GENERIC_PROPERTIES = 105,
        COMMAND_UPDATE_KIVO_DEBUGGING_STATE = 106,
        COMMAND_MONGODB_INFO = 107,
        COMMAND_PHP_CONFIG = 108,
        COMMAND_RESTART_AGENT = 109,
        COMMAND_HADOOP_INFO = 111,
        COMMAND_EXTENDED_ADD_HADOOP_SUBSCRIPTIONS = 112,
        COMMAND_CASSANDRA_CONFIG = 113,
        COMMAND_CLEAR_POOL_CACHE = 114,
        COMMAND_UPDATE_COLLECTOR_LIST = 115,
        COMMAND_RECONNECT_AGENT = 116,
        COMMAND_PROCESS_CONFIG_PROPERTIES = 117,
        COMMAND_RECONNECT_TO_COLLECTOR = 118,
        COMMAND_AGENT_TICKS = 119,
    };

    static constexpr int32_t REPLY_OK = 200;
    static constexpr int32_t REPLY_UNKNOWN = 400;
    static constexpr int32_t REPLY_FAILED = 500;
    // Codes the received-commands set can hold: 0 .. RECEIVED_COMMANDS - 1.
    static constexpr int32_t RECEIVED_COMMANDS = 120;
    static constexpr int32_t METHOD_LIST_BITS = 16384;
    // The connection-abort status of a connect refused before it started.
    static constexpr int32_t STATUS_CONNECTION_ABORTED = 106;
    // The wait between connection attempts.
    static constexpr int64_t RETRY_WAIT_MICROS = 10000000;
    // How long command 81 waits for a relayed sub-agent log file.
    static constexpr int64_t SUBAGENT_LOGFILE_WAIT_MICROS = 3000000;
    static constexpr int64_t POLL_MICROS = 100000;
    static constexpr int32_t STATUS_COLUMN = 30;
    // Transaction-sampling states.
    static constexpr int32_t SAMPLING_NONE = 0;
    static constexpr int32_t SAMPLING_STARTED = 1;
    static constexpr int32_t SAMPLING_STOPPED = 2;

    // agent and configuration are not owned and outlive the controller. Creates the pool, the
    // received-commands set, the parameters and their two method lists; no thread, no client.
    // Throws AprException or std::bad_alloc.
    Controller(BaseAgent* agent, Configuration* configuration);

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Virtual operations, in slot order.

    // shutdown, then releases the client, the detector, the method lists and the rest.
    virtual ~Controller();
    virtual void printStatus();
    // init_internal: 0, or the runtime's status when the client or the thread could not be
    // made (nothing thrown).
    virtual int32_t start();
    // The client is connected and the command loop may run. Takes no mutex: any thread, at once.
    virtual bool isConnected();
    // First on the controller thread; nothing here.
    virtual void initializeThread();
    // Last on the controller thread; nothing here.
    virtual void uninitializeThread();
    virtual ControllerClient* createControllerClient();
    virtual int32_t init_internal();
    // A code other than 200 or 400 is the reply and the generic action is skipped; 400 here.
    virtual int32_t handleTechnologyCommand(int32_t command, int32_t value, communication::ByteBuffer& payload);
    virtual void createWeakRefHeapDump(bool weak);
    // int32 -1, int32 -1, int64 -1, int64 -1, int64 -1.
    virtual void sendStatistics();
    // Replies 400 here.
    virtual void redefineClasses(communication::ByteBuffer& payload, int32_t value, int32_t command);
    virtual void startTransactionSampling(int32_t overheadPercentage, int64_t maximumAgeMicros);
    virtual void stopTransactionSampling();
    virtual void startAmbientSampling(int32_t intervalMicros);
    virtual void stopAmbientSampling();
    virtual void clearTransactionSamplingCache();
    // ids: count ints allocated with new[]; the callee owns and deletes them.
    virtual void clearStringCache(int32_t count, int32_t* ids);
    virtual void clearPoolCache(int32_t count, int32_t* ids);
    virtual void notifyConnected(bool lossReported);
    // After a lost connection: clears the metric string caches, then onCommandLoopEnded(0).
    virtual void cleanup();
    virtual void notifyServerConnected(bool connected);
    virtual void publishWhiteListMethodEntryPoint();
    virtual void publishWhitListGlobalSensorTypeEntryPoint();
    virtual void publishGlobalSensorTypeEnable();
    virtual void publishBlackListMethodCapture();
    virtual void publishBlackListGlobalSensorTypeCapture();
    virtual void publishIsCapture();
    // command: 0 when the connection was lost, else the command that ended the loop.
    virtual void onCommandLoopEnded(int32_t command);
    // Hands the properties to the agent's updateOptions; properties stay the caller's.
    virtual void updateAgentOptions(util::Properties* properties);
    virtual void publishServerNameHash();
    virtual void publishLoglevels(bool override, int32_t consoleLevel, int32_t fileLevel);
    // 200 and the agent's ticks.
    virtual void handleNoop();
    virtual void listSubAgentLogFiles();
    virtual void requestSubAgentLogFile(const util::String& name);
    virtual void publishStringCaptureLength();
    virtual void publishSQLProperties();
    virtual void publishMessagingProperties();
    virtual void publishChainletPercentage();
    virtual void publishInitialSetupCompleted();
    virtual void publishCaptureCpuTimes();
    // Hands the capture-event-statistics flag to the agent's event sender.
    virtual void publishCaptureEventStatistics();
    virtual void publishLoggingProperties();
    virtual void publishExceptionProperties();
    virtual void publishWebRequestProperties();
    virtual void publishWebserviceProperties();
    virtual void publishClientSideWebrequestProperties();
    virtual void publishWebRequestFlags();
    virtual void publishHeapProperties();
    virtual void publishSessionRecording();
    virtual void removeAllPerfMonSubscriptions();
    virtual void publishEndUserTaggingProperties();
    virtual void publishJsAgentInjectionSettings(const util::String& mode, bool flagA, bool flagB,
                                                 const SpecificInjectionSettings& settings);
    virtual void publishHeadersList();
    virtual void publishSessionRecordingState();
    // "hostmetrics.inclusions" and "hostmetrics.exclusions" (each defaulting to the
    // configuration's value) into the configuration and the host metrics' filter rules.
    virtual bool applyHostMetricsFilters(util::Properties* properties);
    // "processmetrics.pattern" (defaulting to the pattern applied last) into the process metrics.
    virtual bool applyProcessMetricsPattern(util::Properties* properties);
    virtual void publishPhpConfig(communication::ByteBuffer& payload);
    virtual void restartAgent();
    virtual int64_t getAgentTicks();

    // Non-virtual operations.

    // Stops the thread, interrupting a blocked read; safe to call more than once.
    void shutdown();
    bool isShutdownRequested() const { return shutdownRequested_.load(); }
    // Logs the client off; afterFork keeps the connection (it belongs to the parent).
    void closeConnection(bool afterFork);
    // Clears the capture flag and publishes it.
    void stopCapture();
    // The answer to a no-operation command: 200 and the agent's ticks. Controller thread, while
    // that command runs.
    void replyWithTime();
    void setCommunicationEnabled(bool enabled);
    bool isCommunicationEnabled() const;
    AgentParameters& getAgentParameters() { return parameters_; }
    const AgentParameters& getAgentParameters() const { return parameters_; }
    int32_t getServerId() const { return parameters_.serverId.load(); }
    void setServerId(int32_t id) { parameters_.serverId.store(id); }
    // Consumed into the client's property set, reported at every handshake. Ignored before
    // start (no client yet).
    void setAgentProperty(const util::String& key, const util::String& value);
    bool isInitialSetupCompleted() const { return initialSetupCompleted_.load() != 0; }
    // "[" ids separated by ", " up to n entries or the first 0 "]".
    static util::String formatIdList(const int32_t* ids, int32_t n);
    // A copy of files for the next listing (sub-agent log files). Any thread.
    void sendLogFileList(const LogFileRequestHandler::FileInfoList& files);
    // Delivers the file a relayed command 81 waits for. Any thread.
    void wakeMainThread(const util::Bin& file);
    // The instrumentation channel's connection-lost hook: shuts the controller's socket down so
    // that a blocked command read returns. Any thread; takes no lock.
    void onInstrumentationConnectionLost();

    ControllerClient* getControllerClient() const { return client_; }
    BaseAgent* getAgent() const { return agent_; }
    Configuration* getConfiguration() const { return configuration_; }
    int32_t getLastCommand() const { return lastCommand_.load(); }
    // Whether command has been executed by the dispatcher; false outside 0 .. 119.
    bool hasReceivedCommand(int32_t command) const;
    int32_t getTransactionSamplingState() const { return transactionSamplingState_; }

    // The name of a command code as the debug line shows it; "<unknown>" for codes without one.
    static const char* getCommandName(int32_t command);

    // Seams. Before start: the wait between connection attempts, and where command 102 looks.
    void setRetryWait(int64_t micros) { retryWaitMicros_ = micros; }
    void setVirtualizationSettings(const util::VirtualizationSettings& settings) {
        virtualizationSettings_ = settings;
    }

protected:
    // The command loop: runs until the connection fails (throws) or a command ends it.
    void runCommandLoop();
    // The technology's answer or the generic action, the flush and the received-commands set;
    // false when the command ends the loop. Under the socket mutex.
    bool dispatch(int32_t command, int32_t value, communication::ByteBuffer& payload);
    // One command through the command table (the unknown-command path for a code without a
    // handler); false when it ends the command loop.
    bool executeCommand(int32_t command, int32_t value, communication::ByteBuffer& payload);
    util::Log* getLog() const;
    bool isDebugController() const;
    // Empties the metric string caches of the host and process metrics.
    void clearMetricStringCaches();

private:
    // One command as its handler sees it.
    struct CommandCall {
        int32_t command;
        int32_t value;
        communication::ByteBuffer& payload;
        bool executedBefore;  // the command ran before on this controller
        bool debug;           // controller debugging is on and DEBUG is logged
        util::Log* log;
    };
    // False when the command ends the command loop.
    using CommandHandler = bool (*)(Controller& controller, const CommandCall& call);
    // A command is its constant in Command and one row of the table in findCommand: its code,
    // its name for the debug line (nullptr shows "<unknown>") and its handler (nullptr takes the
    // unknown-command path).
    struct CommandRow {
        int32_t code;
        const char* name;
        CommandHandler handler;
    };
    // The command table's row of a code, or nullptr.
    static const CommandRow* findCommand(int32_t command);
    // Replies 200; true.
    bool replyOk();

    // The controller thread's body: runControllerThread in the guard.
    void threadBody(apr_thread_t* thread);
    void runControllerThread(apr_thread_t* thread);
    int32_t connect();
    void disconnect();
    // Sleeps in 100 ms steps until shutdown or micros have passed (a clock going back ends it).
    void waitFor(int64_t micros);
    // The agent's instrumentation channel is connected; no mutex.
    bool isInstrumentationConnected();
    void callCleanup();
    // Runs action(client) under the client's socket mutex, or at once while the controller thread
    // is connecting (then the mutex may be held for the handshake's whole time-out); nothing
    // before start has made the client.
    template <typename Action>
    void onConnection(Action action);

    void handleCapture(int32_t value, bool executedBefore);
    void handleMemoryDump(int32_t command, int32_t value, communication::ByteBuffer& payload);
    void handleMethodList(int32_t command, communication::ByteBuffer& payload, std::atomic<util::Bitset*>& list,
                          const char* message, bool executedBefore);
    void handleSensorTypeList(communication::ByteBuffer& payload,
                              util::Published<AgentParameters::SensorTypeList>& list, const char* message,
                              bool executedBefore);
    void handleShutdown(communication::ByteBuffer& payload);
    // False when the command loop must end.
    bool handleDisableInstrumentation(communication::ByteBuffer& payload);
    void handleRequestLogFile(communication::ByteBuffer& payload);
    void handleVirtualization();
    bool handleGenericProperties(communication::ByteBuffer& payload, bool processPattern);
    void handleRecoveryData(communication::ByteBuffer& payload);
    void handleClearCache(communication::ByteBuffer& payload, bool pool);
    // Reply and flush, then the agent's reconnect; false when the loop must end.
    bool handleReconnect(int32_t command, bool toNext);
    uint64_t startChanges();
    // Until startChanges_ differs from seen, at most micros.
    void waitForStartChange(uint64_t seen, int64_t micros);
    void signalStartChange();

    util::AprPool pool_;
    util::FunctionRunnable body_{[this](apr_thread_t* thread) { threadBody(thread); }};
    std::unique_ptr<util::AprThread> thread_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> connecting_{false};  // the controller thread is inside connect
    util::FaultEpisode commandLoopFault_;  // the command loop's exception, logged once per episode
    std::atomic<bool> shutdownRequested_{false};
    std::atomic<bool> subAgentLogFileArrived_{false};
    std::atomic<bool> waitingForSubAgentLogFile_{false};
    util::Condition* condition_ = nullptr;
    // The start's wait for the handshake wakes when the connection, the initial set-up or a
    // shut-down changes startChanges_, and polls meanwhile.
    std::mutex startMutex_;
    std::condition_variable startChanged_;
    uint64_t startChanges_ = 0;
    // Guards subAgentLogFile_ between wakeMainThread and the command loop.
    std::mutex subAgentLogFileMutex_;
    util::Bin subAgentLogFile_;
    util::VirtualizationDetectorCommon* virtualizationDetector_ = nullptr;
    int32_t transactionSamplingState_ = SAMPLING_NONE;
    util::Bitset receivedCommands_{RECEIVED_COMMANDS};
    std::atomic<uint8_t> initialSetupCompleted_{0};
    BaseAgent* agent_;
    Configuration* configuration_;
    ControllerClient* client_ = nullptr;
    // client_ once made, for the connection hooks, which other threads (the instrumentation
    // channel's) may call while start makes it.
    std::atomic<ControllerClient*> hookClient_{nullptr};
    std::atomic<int32_t> lastCommand_{0};
    AgentParameters parameters_;

    std::mutex shutdownMutex_;  // serialises shutdown callers
    int64_t retryWaitMicros_ = RETRY_WAIT_MICROS;
    util::VirtualizationSettings virtualizationSettings_;
    util::String processMetricsPattern_;
};

}  // namespace agent
