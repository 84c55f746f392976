#include "agent/Controller.h"

#include "agent/PerfMonSubscriptionRepository.h"
#include "agent/PerformanceCounters.h"
#include "util/AutoLock.h"
#include "agent/communication/EventBuffer.h"
#include "util/SimpleStringCacheWriter.h"

#include <apr_portable.h>

#include <algorithm>
#include <cinttypes>
#include <exception>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/ControllerClient.h"
#include "agent/ControllerLogFileRequestHandler.h"
#include "agent/DebugFlags.h"
#include "agent/InstrumentorClient.h"
#include "agent/JsAgentFeature.h"
#include "agent/SpecificInjectionSettings.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventSender.h"
#include "platform/Thread.h"
#include "technology/shared/RecoveryInformation.h"
#include "technology/shared/event/CloudDetectedEventProvider.h"
#include "util/Apr.h"
#include "util/AprException.h"
#include "util/Condition.h"
#include "util/CpuConsumption.h"
#include "util/HostMetricsImpl.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/ProcessMetricsImpl.h"
#include "util/Properties.h"
#include "util/ThreadStack.h"
#include "util/TimeProvider.h"

namespace agent {

namespace {

// The agent's event sender as the receiver of the CloudDetected event.
class EventSenderCloudSender : public util::CloudDetectedSender {
public:
    explicit EventSenderCloudSender(communication::EventSender* sender) : sender_(sender) {}
    bool sendCloudDetected(const util::Connection::StringRecord* name) override {
        technology::shared::event::CloudDetectedEventProvider::Arguments arguments;
        if (name != nullptr) arguments.cloud = util::StringParam{name->bytes, name->length, name->ccsid};
        return sender_->sendCloudDetected(arguments);
    }

private:
    communication::EventSender* sender_;
};

util::String errorText(apr_status_t status) {
    util::String text = util::getAprErrorText(status);
    if (text.length() > 256) text.setLength(256);
    return text;
}

const char* captureCpuTimesName(int32_t mode) {
    switch (mode) {
        case 0:
            return "disabled";
        case 1:
            return "enabled";
        case 2:
            return "automatic";
        default:
            return "<unknown>";
    }
}

}  // namespace

Controller::Controller(BaseAgent* agent, Configuration* configuration)
    : pool_(static_cast<apr_pool_t*>(nullptr), "Controller_mpPool"),
      agent_(agent),
      configuration_(configuration),
      virtualizationSettings_(util::VirtualizationSettings::forMetadataEndpoint()) {
    util::Bitset* capture = new util::Bitset(METHOD_LIST_BITS);
    util::Bitset* entryPoint = nullptr;
    try {
        entryPoint = new util::Bitset(METHOD_LIST_BITS);
    } catch (...) {
        delete capture;
        throw;
    }
    parameters_.methodCaptureList.store(capture);
    parameters_.methodEntryPointList.store(entryPoint);
}

Controller::~Controller() {
    shutdown();
    delete client_;
    client_ = nullptr;
    delete virtualizationDetector_;
    virtualizationDetector_ = nullptr;
    delete parameters_.methodCaptureList.exchange(nullptr);
    delete parameters_.methodEntryPointList.exchange(nullptr);
}

util::Log* Controller::getLog() const { return agent_ != nullptr ? agent_->getLog() : nullptr; }

bool Controller::isDebugController() const {
    return configuration_ != nullptr && configuration_->getDebugFlags() != nullptr &&
           configuration_->getDebugFlags()->debugControllerNative;
}

const char* Controller::getCommandName(int32_t command) {
    switch (command) {
        case COMMAND_NOCMD: return "COMMAND_NOCMD";
        case COMMAND_CAPTURE: return "COMMAND_CAPTURE";
        case COMMAND_TRACEMODE: return "COMMAND_TRACEMODE";
        case 3: case 17: case 18: case 32: return "<obsolete>";
        case COMMAND_HALT: return "COMMAND_HALT";
        case COMMAND_GETSTATISTICS: return "COMMAND_GETSTATISTICS";
        case COMMAND_GETINFO: return "COMMAND_GETINFO";
        case COMMAND_REDEFINE_CLASSES: return "COMMAND_REDEFINE_CLASSES";
        case COMMAND_ENABLE_LOGGING: return "COMMAND_ENABLE_LOGGING";
        case COMMAND_LOGGING_MESSAGE_SIZE: return "COMMAND_LOGGING_MESSAGE_SIZE";
        case COMMAND_RUNGC: return "COMMAND_RUNGC";
        case COMMAND_CREATE_MEMORY_DUMP: return "COMMAND_CREATE_MEMORY_DUMP";
        case COMMAND_RMIIIOP_FLAG: return "COMMAND_RMIIIOP_FLAG";
        case COMMAND_CREATE_THREAD_DUMP: return "COMMAND_CREATE_THREAD_DUMP";
        case COMMAND_SERVLET_INFO: return "COMMAND_SERVLET_INFO";
        case COMMAND_THREADSTACKTRACE: return "COMMAND_THREADSTACKTRACE";
        case COMMAND_GROUPIDS: return "COMMAND_GROUPIDS";
        case COMMAND_EXCEPTION_INFO: return "COMMAND_EXCEPTION_INFO";
        case COMMAND_LOGGING_INFO: return "COMMAND_LOGGING_INFO";
        case COMMAND_GETHIBERNATEOVERVIEWSTATISTICS: return "COMMAND_GETHIBERNATEOVERVIEWSTATISTICS";
        case COMMAND_CREATE_EXTENDED_MEMORY_DUMP: return "COMMAND_CREATE_EXTENDED_MEMORY_DUMP";
        case COMMAND_WEAKREFHEAPDUMP: return "COMMAND_WEAKREFHEAPDUMP";
        case COMMAND_EJB_INFO: return "COMMAND_EJB_INFO";
        case COMMAND_JDBC_INFO: return "COMMAND_JDBC_INFO";
        case COMMAND_JMS_INFO: return "COMMAND_JMS_INFO";
        case COMMAND_ADODOTNET_INFO: return "COMMAND_ADODOTNET_INFO";
        case COMMAND_TIBCO_INFO: return "COMMAND_TIBCO_INFO";
        case COMMAND_HEAP_INFO: return "COMMAND_HEAP_INFO";
        case COMMAND_MSMQ_INFO: return "COMMAND_MSMQ_INFO";
        case COMMAND_WEBSERVICE_INFO: return "COMMAND_WEBSERVICE_INFO";
        case COMMAND_EXECPATH_PERCENTAGE: return "COMMAND_EXECPATH_PERCENTAGE";
        case COMMAND_SESSIONRECORDING_START: return "COMMAND_SESSIONRECORDING_START";
        case COMMAND_SESSIONRECORDING_STOP: return "COMMAND_SESSIONRECORDING_STOP";
        case COMMAND_NOOP: return "COMMAND_NOOP";
        case COMMAND_METHOD_CAPTURE: return "COMMAND_METHOD_CAPTURE";
        case COMMAND_METHOD_ENTRYPOINT: return "COMMAND_METHOD_ENTRYPOINT";
        case COMMAND_GLOBALSENSORTYPE_CAPTURE: return "COMMAND_GLOBALSENSORTYPE_CAPTURE";
        case COMMAND_GLOBALSENSORTYPE_ENTRYPOINT: return "COMMAND_GLOBALSENSORTYPE_ENTRYPOINT";
        case COMMAND_SYNCTHRESHOLD: return "COMMAND_SYNCTHRESHOLD";
        case COMMAND_STRINGCAPTURELENGTH: return "COMMAND_STRINGCAPTURELENGTH";
        case COMMAND_ADD_JMX_SUBSCRIPTION: return "COMMAND_ADD_JMX_SUBSCRIPTION";
        case COMMAND_REMOVE_JMX_SUBSCRIPTION: return "COMMAND_REMOVE_JMX_SUBSCRIPTION";
        case COMMAND_UPDATE_JMX_SUBSCRIPTION: return "COMMAND_UPDATE_JMX_SUBSCRIPTION";
        case COMMAND_REMOVE_ALL_JMX_SUBSCRIPTIONS: return "COMMAND_REMOVE_ALL_JMX_SUBSCRIPTIONS";
        case COMMAND_REQUEST_JMX_APPSERVER_PLATFORM_ID: return "COMMAND_REQUEST_JMX_APPSERVER_PLATFORM_ID";
        case COMMAND_APPLY_CHANGES: return "COMMAND_APPLY_CHANGES";
        case COMMAND_CAPTURECPUTIMES: return "COMMAND_CAPTURECPUTIMES";
        case COMMAND_SYNCENABLED: return "COMMAND_SYNCENABLED";
        case COMMAND_INITIAL_SETUP_COMPLETED: return "COMMAND_INITIAL_SETUP_COMPLETED";
        case COMMAND_OVERRIDE_LOGLEVELS: return "COMMAND_OVERRIDE_LOGLEVELS";
        case COMMAND_CAPTURE_EVENT_STATISTICS: return "COMMAND_CAPTURE_EVENT_STATISTICS";
        case COMMAND_EXTENDED_ADD_JMX_SUBSCRIPTION: return "COMMAND_EXTENDED_ADD_JMX_SUBSCRIPTION";
        case COMMAND_EXTENDED_ADD_PMI_SUBSCRIPTION: return "COMMAND_EXTENDED_ADD_PMI_SUBSCRIPTION";
        case COMMAND_EXTENDED_REMOVE_SUBSCRIPTION: return "COMMAND_EXTENDED_REMOVE_SUBSCRIPTION";
        case COMMAND_EXTENDED_REMOVE_ALL_SUBSCRIPTIONS: return "COMMAND_EXTENDED_REMOVE_ALL_SUBSCRIPTIONS";
        case COMMAND_EXTENDED_ADD_PERF_MON_SUBSCRIPTION: return "COMMAND_EXTENDED_ADD_PERF_MON_SUBSCRIPTION";
        case COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS: return "COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS";
        case COMMAND_HOT_SENSOR_PLACEMENT_RECOVERY_DATA: return "COMMAND_HOT_SENSOR_PLACEMENT_RECOVERY_DATA";
        case COMMAND_EXTENDED_ADD_PROC_PERF_SUBSCRIPTIONS: return "COMMAND_EXTENDED_ADD_PROC_PERF_SUBSCRIPTIONS";
        case COMMAND_SERVER_ID: return "COMMAND_SERVER_ID";
        case COMMAND_MEASUREOVERHEAD: return "COMMAND_MEASUREOVERHEAD";
        case COMMAND_CONFIGURE_MEASUREOVERHEAD: return "COMMAND_CONFIGURE_MEASUREOVERHEAD";
        case COMMAND_REQUEST_LOGFILES: return "COMMAND_REQUEST_LOGFILES";
        case COMMAND_START_SAMPLING: return "COMMAND_START_SAMPLING";
        case COMMAND_STOP_SAMPLING: return "COMMAND_STOP_SAMPLING";
        case COMMAND_CAPTUREDESCHEDULEDTIME: return "COMMAND_CAPTUREDESCHEDULEDTIME";
        case COMMAND_REQUEST_METRIC_BROWSE_DATA: return "COMMAND_REQUEST_METRIC_BROWSE_DATA";
        case COMMAND_CANCEL_METRIC_BROWSE: return "COMMAND_CANCEL_METRIC_BROWSE";
        case COMMAND_TEST_METRIC_JMX: return "COMMAND_TEST_METRIC_JMX";
        case COMMAND_TEST_METRIC_PMI: return "COMMAND_TEST_METRIC_PMI";
        case COMMAND_TEST_METRIC_PERFMON: return "COMMAND_TEST_METRIC_PERFMON";
        case COMMAND_JAVASCRIPT_INFO: return "COMMAND_JAVASCRIPT_INFO";
        case COMMAND_NETWORK_INFO: return "COMMAND_NETWORK_INFO";
        case COMMAND_SHUTDOWN: return "COMMAND_SHUTDOWN";
        case COMMAND_ENDUSER_TAGGING_INFO: return "COMMAND_ENDUSER_TAGGING_INFO";
        case COMMAND_GLOBALSENSORTYPE_ENABLE: return "COMMAND_GLOBALSENSORTYPE_ENABLE";
        case COMMAND_LIST_LOGFILES: return "COMMAND_LIST_LOGFILES";
        case COMMAND_REQUEST_LOGFILE: return "COMMAND_REQUEST_LOGFILE";
        case COMMAND_DISABLE_INSTRUMENTATION: return "COMMAND_DISABLE_INSTRUMENTATION";
        case COMMAND_SEND_AGENT_OPTIONS: return "COMMAND_SEND_AGENT_OPTIONS";
        case COMMAND_SET_TIMER: return "COMMAND_SET_TIMER";
        case COMMAND_START_TRANSACTIONSAMPLING: return "COMMAND_START_TRANSACTIONSAMPLING";
        case COMMAND_STOP_TRANSACTIONSAMPLING: return "COMMAND_STOP_TRANSACTIONSAMPLING";
        case COMMAND_START_AMBIENTSAMPLING: return "COMMAND_START_AMBIENTSAMPLING";
        case COMMAND_STOP_AMBIENTSAMPLING: return "COMMAND_STOP_AMBIENTSAMPLING";
        case COMMAND_CLEAR_TRANSACTIONSAMPLING_CACHE: return "COMMAND_CLEAR_TRANSACTIONSAMPLING_CACHE";
        case COMMAND_COLLECTOR_RECOVERED: return "COMMAND_COLLECTOR_RECOVERED";
        case COMMAND_REQUEST_ALL_MEASUREMENT_TAGS: return "COMMAND_REQUEST_ALL_MEASUREMENT_TAGS";
        case COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_BASE_MEASURE:
            return "COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_BASE_MEASURE";
        case COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_SUB_MEASURE:
            return "COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_SUB_MEASURE";
        case COMMAND_REQUEST_MEASUREMENT_TAG_VALUE: return "COMMAND_REQUEST_MEASUREMENT_TAG_VALUE";
        case COMMAND_JS_AGENT_INJECTION_MODE: return "COMMAND_JS_AGENT_INJECTION_MODE";
        case COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS_FINISHED:
            return "COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS_FINISHED";
        case COMMAND_CLEAR_STRING_CACHE: return "COMMAND_CLEAR_STRING_CACHE";
        case COMMAND_RENDERING_PROPERTIES: return "COMMAND_RENDERING_PROPERTIES";
        case COMMAND_NOTIFY_SERVER_CONNECTED: return "COMMAND_NOTIFY_SERVER_CONNECTED";
        case COMMAND_NOTIFY_HEADERS_LIST: return "COMMAND_NOTIFY_HEADERS_LIST";
        case COMMAND_CUSTOM_SENSOR_PROPERTIES: return "COMMAND_CUSTOM_SENSOR_PROPERTIES";
        case COMMAND_VIRTUALIZATION_AND_CLOUD_DETECTION: return "COMMAND_VIRTUALIZATION_AND_CLOUD_DETECTION";
        case COMMAND_SESSIONRECORDING_STATE: return "COMMAND_SESSIONRECORDING_STATE";
        case COMMAND_CLIENTSIDE_WEBREQUEST_INFO: return "COMMAND_CLIENTSIDE_WEBREQUEST_INFO";
        case COMMAND_GENERIC_PROPERTIES: return "COMMAND_GENERIC_PROPERTIES";
        case COMMAND_UPDATE_KIVO_DEBUGGING_STATE: return "COMMAND_UPDATE_KIVO_DEBUGGING_STATE";
        case COMMAND_MONGODB_INFO: return "COMMAND_MONGODB_INFO";
        case COMMAND_PHP_CONFIG: return "COMMAND_PHP_CONFIG";
        case COMMAND_RESTART_AGENT: return "COMMAND_RESTART_AGENT";
        case COMMAND_HADOOP_INFO: return "COMMAND_HADOOP_INFO";
        case COMMAND_EXTENDED_ADD_HADOOP_SUBSCRIPTIONS: return "COMMAND_EXTENDED_ADD_HADOOP_SUBSCRIPTIONS";
        case COMMAND_CASSANDRA_CONFIG: return "COMMAND_CASSANDRA_CONFIG";
        case COMMAND_CLEAR_POOL_CACHE: return "COMMAND_CLEAR_POOL_CACHE";
        case COMMAND_UPDATE_COLLECTOR_LIST: return "COMMAND_UPDATE_COLLECTOR_LIST";
        case COMMAND_RECONNECT_AGENT: return "COMMAND_RECONNECT_AGENT";
        case COMMAND_PROCESS_CONFIG_PROPERTIES: return "COMMAND_PROCESS_CONFIG_PROPERTIES";
        case COMMAND_RECONNECT_TO_COLLECTOR: return "COMMAND_RECONNECT_TO_COLLECTOR";
        default: return "<unknown>";
    }
}

util::String Controller::formatIdList(const int32_t* ids, int32_t n) {
    util::String text("[");
    for (int32_t i = 0; ids != nullptr && i < n && ids[i] != 0; ++i) {
        if (i > 0) text += ", ";
        text += util::String::valueOf(ids[i]);
    }
    text += "]";
    return text;
}

bool Controller::hasReceivedCommand(int32_t command) const { return receivedCommands_.isSet(command); }

// Lifecycle

int32_t Controller::start() {
    try {
        return init_internal();
    } catch (const std::bad_alloc&) {
        return APR_ENOMEM;
    } catch (const util::AprException& error) {
        return error.getStatus() != APR_SUCCESS ? error.getStatus() : APR_EGENERAL;
    } catch (const std::exception& error) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Controller::start(): %s", error.what());
        }
        return APR_EGENERAL;
    }
}

ControllerClient* Controller::createControllerClient() { return new ControllerClient(agent_, configuration_, this); }

int32_t Controller::init_internal() {
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, "Controller::init_internal called");
    if (client_ == nullptr) client_ = createControllerClient();
    if (condition_ == nullptr) {
        util::Condition* condition = new util::Condition(pool_.getPool());
        std::lock_guard<std::mutex> guard(subAgentLogFileMutex_);
        condition_ = condition;
    }
    if (thread_ != nullptr) return 0;
    apr_threadattr_t* attributes = nullptr;
    apr_status_t status = apr_threadattr_create(&attributes, pool_.getPool());
    if (status == APR_SUCCESS) status = apr_threadattr_detach_set(attributes, 0);
    if (status == APR_SUCCESS) {
        util::applyThreadStackSize(attributes, util::getRequiredThreadStackSize());
        shutdownRequested_.store(false);
        status = apr_thread_create(&thread_, attributes, &Controller::threadMain, this, pool_.getPool());
    }
    if (status != APR_SUCCESS) {
        thread_ = nullptr;
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Controller::init_internal(): Error creating Thread #0x%x - %s",
                     static_cast<unsigned>(status), errorText(status).c_str());
        }
        return status;
    }

    if (!isInstrumentationConnected()) return 0;
    const apr_time_t begin = apr_time_now();
    const int64_t timeout = configuration_ != nullptr ? configuration_->getConnectTimeout() : 0;
    // On the start-up road the wait also ends with its budget.
    const int64_t deadline = configuration_ != nullptr ? configuration_->getStartupDeadline()->load() : 0;
    while (!shutdownRequested_.load()) {
        if (isConnected() && isInitialSetupCompleted()) return 0;
        if (deadline != 0 && apr_time_now() >= deadline) return 0;
        if (apr_time_now() - begin >= timeout) {
            if (util::Log::isLoggable(log, util::Log::WARNING)) {
                log->log(util::Log::WARNING,
                         "Controller::start(): waited for %" APR_UINT64_T_FMT
                         " seconds - controller did not finish handshake",
                         static_cast<apr_uint64_t>(timeout / 1000000));
            }
            return 0;
        }
        apr_sleep(POLL_MICROS);
    }
    return 0;
}

void Controller::shutdown() {
    std::lock_guard<std::mutex> serial(shutdownMutex_);
    if (shutdownRequested_.load() && thread_ == nullptr && condition_ == nullptr) return;
    util::Log* log = getLog();
    try {
        if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, "Shutting down Controller");
        if (thread_ != nullptr) {
            shutdownRequested_.store(true);
            // A connect stalled in the handshake holds the socket mutex: end its read first.
            if (client_ != nullptr && connecting_.load()) client_->shutdownConnection();
            if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, "Acquiring Controller client lock");
            if (client_ != nullptr) {
                client_->lock();
                if (util::Log::isLoggable(log, util::Log::FINE)) {
                    log->log(util::Log::FINE, "Interrupting Controller connection");
                }
                client_->shutdownConnection();
                client_->unlock();
            }
            apr_os_thread_t self = apr_os_thread_current();
            apr_os_thread_t* own = nullptr;
            const bool onOwnThread = apr_os_thread_get(&own, thread_) == APR_SUCCESS && own != nullptr &&
                                     apr_os_thread_equal(self, *own);
            if (onOwnThread) {
                // The thread ends by itself once the command in progress returns; it is never
                // joined from itself.
                return;
            }
            if (util::Log::isLoggable(log, util::Log::FINE)) {
                log->log(util::Log::FINE, "Waiting for Controller thread to exit");
            }
            apr_status_t result = APR_SUCCESS;
            apr_thread_join(&result, thread_);
            if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, "Acquiring Controller client lock");
            if (client_ != nullptr) {
                client_->lock();
                if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, "Closing Controller connection");
                client_->closeChannelConnection();
                client_->unlock();
            }
            thread_ = nullptr;
        }
        shutdownRequested_.store(true);
        std::lock_guard<std::mutex> guard(subAgentLogFileMutex_);
        delete condition_;
        condition_ = nullptr;
    } catch (...) {
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Controller::shutdown(): unable to shutdown socket - native exception thrown!!");
        }
    }
}

void Controller::closeConnection(bool afterFork) {
    // After a fork the connection and its mutex belong to the parent (a thread there may have
    // held the mutex when the child was made); the log-off keeps the connection anyway.
    if (afterFork) {
        if (client_ != nullptr) client_->logOff(true);
        return;
    }
    onConnection([this] { client_->logOff(false); });
}

void Controller::stopCapture() {
    parameters_.capture.store(false);
    publishIsCapture();
}

void Controller::setCommunicationEnabled(bool enabled) {
    if (client_ != nullptr) client_->setCommunicationEnabled(enabled);
}

bool Controller::isCommunicationEnabled() const { return client_ != nullptr && client_->isCommunicationEnabled(); }

void Controller::setAgentProperty(const util::String& key, const util::String& value) {
    if (client_ != nullptr) client_->putAgentProperty(key, value);
}

void Controller::sendLogFileList(const LogFileRequestHandler::FileInfoList& files) {
    if (client_ == nullptr || client_->getLogFileRequestHandler() == nullptr) return;
    LogFileRequestHandler::FileInfoList* copy = new LogFileRequestHandler::FileInfoList();
    try {
        for (LogFileRequestHandler::FileInfoList::Iterator it = files.iterator(); it.hasNext();) {
            apr_finfo_t* record = it.next();
            if (record == nullptr) continue;
            apr_finfo_t* duplicate = LogFileRequestHandler::copyFileInfo(*record);
            try {
                copy->add(duplicate);
            } catch (...) {
                LogFileRequestHandler::freeFileInfo(duplicate);
                throw;
            }
        }
    } catch (...) {
        for (LogFileRequestHandler::FileInfoList::Iterator it = copy->iterator(); it.hasNext();) {
            LogFileRequestHandler::freeFileInfo(it.next());
        }
        delete copy;
        throw;
    }
    LogFileRequestHandler* handler = client_->getLogFileRequestHandler();
    handler->setRemoteFiles(copy);
}

void Controller::wakeMainThread(const util::Bin& file) {
    util::Log* log = getLog();
    std::lock_guard<std::mutex> guard(subAgentLogFileMutex_);
    subAgentLogFile_.assign(file);
    subAgentLogFileArrived_.store(true);
    if (waitingForSubAgentLogFile_.load() && condition_ != nullptr) {
        condition_->signal();
        if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, "Woke up main thread");
    } else if (util::Log::isLoggable(log, util::Log::FINE)) {
        log->log(util::Log::FINE, "Skipping waking up main thread, he's already awake");
    }
}

template <typename Action>
void Controller::onConnection(Action action) {
    if (client_ == nullptr) return;
    if (connecting_.load()) {
        // The connect in progress re-checks the shut-down flag and the instrumentation channel
        // under the mutex, or fails once its socket is closed; waiting for the mutex could take
        // the handshake's whole time-out.
        action();
        return;
    }
    client_->lock();
    try {
        action();
    } catch (...) {
        client_->unlock();
        throw;
    }
    client_->unlock();
}

void Controller::onInstrumentationConnectionLost() {
    onConnection([this] { client_->shutdownConnection(); });
}

bool Controller::isConnected() { return client_ != nullptr && client_->isConnectedLocked() && connected_.load(); }

bool Controller::isInstrumentationConnected() {
    InstrumentorClient* instrumentation = agent_ != nullptr ? agent_->getInstrumentorClient() : nullptr;
    return instrumentation != nullptr && instrumentation->isConnectedLocked();
}

// The controller thread

void* APR_THREAD_FUNC Controller::threadMain(apr_thread_t* thread, void* data) {
    Controller* self = static_cast<Controller*>(data);
    try {
        self->runControllerThread(thread);
    } catch (...) {
        util::Log* log = self->getLog();
        if (util::Log::isLoggable(log, util::Log::SEVERE)) {
            log->log(util::Log::SEVERE, "Exception in controller thread; the thread ends");
        }
    }
    apr_thread_exit(thread, APR_SUCCESS);
    return nullptr;
}

void Controller::runControllerThread(apr_thread_t* thread) {
    util::Log* log = getLog();
    const bool debugCpu = configuration_ != nullptr && configuration_->getDebugFlags() != nullptr &&
                          configuration_->getDebugFlags()->debugLogInternalCPUMetricsNative;
    if ((log != nullptr && (log->getConsoleLevel() <= util::Log::FINE || log->getFileLevel() <= util::Log::FINE)) ||
        debugCpu) {
        if (util::Log::isLoggable(log, util::Log::INFO)) log->log(util::Log::INFO, "Starting controller");
    }
    util::CpuConsumption* cpu = agent_->getCpuConsumption();
    if (cpu != nullptr) cpu->registerCurrentThread(util::String("controller"));
    try {
        initializeThread();
    } catch (const std::exception& error) {
        if (util::Log::isLoggable(log, util::Log::SEVERE)) {
            log->log(util::Log::SEVERE, "Could not initialize controller thread: %s", error.what());
        }
    }
    apr_pool_t* threadPool = apr_thread_pool_get(thread);

    bool lossReported = false;
    while (!shutdownRequested_.load() && client_->isCommunicationEnabled()) {
        if (isInstrumentationConnected()) {
            const int32_t result = connect();
            if (result != 0) {
                if (util::Log::isLoggable(log, util::Log::FINE)) {
                    log->log(util::Log::FINE, "runControllerThread() - Connect failed: 0x%08X: %s",
                             static_cast<unsigned>(result), errorText(result).c_str());
                }
                if (!lossReported) {
                    if (util::Log::isLoggable(log, util::Log::WARNING)) {
                        EndPoint collector = configuration_->getCollector();
                        log->log(util::Log::WARNING,
                                 "Control channel connection to %s:%d lost. Retrying every 10 seconds.",
                                 collector.host.c_str(), static_cast<int>(collector.port));
                    }
                    lossReported = true;
                }
                waitFor(retryWaitMicros_);
                continue;
            }
            if (util::Log::isLoggable(log, util::Log::INFO)) {
                log->log(util::Log::INFO, "Control channel connected successfully");
            }
            try {
                notifyConnected(lossReported);
            } catch (const std::exception& error) {
                if (util::Log::isLoggable(log, util::Log::SEVERE)) {
                    log->log(util::Log::SEVERE, "Exception while notifying control channel connected: %s", error.what());
                }
            }
            lossReported = false;
            try {
                runCommandLoop();
            } catch (const std::exception& error) {
                if (!shutdownRequested_.load() && client_->isCommunicationEnabled()) {
                    // Once per episode: a command that succeeds ends it.
                    if (commandLoopFault_.first() && util::Log::isLoggable(log, util::Log::SEVERE)) {
                        log->log(util::Log::SEVERE, "Exception in controller: %s. Retrying every 10 seconds.",
                                 error.what());
                    }
                    callCleanup();
                }
            } catch (...) {
                if (!shutdownRequested_.load() && client_->isCommunicationEnabled()) {
                    if (util::Log::isLoggable(log, util::Log::SEVERE)) {
                        log->log(util::Log::SEVERE, "Exception in controller: %s. Retrying every 10 seconds.",
                                 "unknown exception");
                    }
                    callCleanup();
                }
            }
        }
        if (isConnected()) {
            callCleanup();
            disconnect();
        }
        connected_.store(false);
        waitFor(retryWaitMicros_);
    }
    if (isConnected()) disconnect();
    if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, "Exiting controller thread");
    try {
        uninitializeThread();
    } catch (const std::exception& error) {
        if (util::Log::isLoggable(log, util::Log::SEVERE)) {
            log->log(util::Log::SEVERE, "Could not uninitialize controller thread: %s", error.what());
        }
    }
    apr_pool_t* current = apr_thread_pool_get(thread);
    if (current != threadPool && util::Log::isLoggable(log, util::Log::SEVERE)) {
        log->log(util::Log::SEVERE, "Pool inside thread has been modified (from 0x%08X to 0x%08X)",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(threadPool)),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(current)));
        log->log(util::Log::SEVERE, "cannot terminate normally - we would risk a segfault!");
    }
}

void Controller::callCleanup() {
    try {
        cleanup();
    } catch (const std::exception& error) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::SEVERE)) {
            log->log(util::Log::SEVERE, "Exception while cleaning up controller: %s", error.what());
        }
    }
}

int32_t Controller::connect() {
    if (shutdownRequested_.load()) return STATUS_CONNECTION_ABORTED;
    InstrumentorClient* instrumentation = agent_->getInstrumentorClient();
    if (instrumentation != nullptr && instrumentation->isConnectedLocked()) instrumentation->ping();
    // Set before the mutex is taken: shutdown and the connection-lost hook then either see it
    // or are seen by the checks below.
    connecting_.store(true);
    client_->lock();
    int32_t result = 0;
    try {
        if (shutdownRequested_.load() || !isInstrumentationConnected()) {
            result = STATUS_CONNECTION_ABORTED;
        } else {
            result = client_->connect(Client::REASON_FIRST_CONNECT);
            if (result == 0 && shutdownRequested_.load()) result = STATUS_CONNECTION_ABORTED;
        }
    } catch (...) {
        client_->unlock();
        connecting_.store(false);
        throw;
    }
    client_->unlock();
    connecting_.store(false);
    if (result == 0) connected_.store(true);
    return result;
}

void Controller::disconnect() {
    client_->lock();
    try {
        if (connected_.load() && client_->isConnectedLocked()) {
            client_->logOff(false);
            connected_.store(false);
        }
    } catch (...) {
        client_->unlock();
        throw;
    }
    client_->unlock();
}

void Controller::waitFor(int64_t micros) {
    const apr_time_t begin = apr_time_now();
    while (!shutdownRequested_.load()) {
        const apr_time_t now = apr_time_now();
        if (now < begin || now - begin >= micros) return;
        const int64_t left = micros - (now - begin);
        apr_sleep(left < POLL_MICROS ? left : POLL_MICROS);
    }
}

// The command loop

void Controller::runCommandLoop() {
    util::Log* log = getLog();
    util::CpuConsumption* cpu = agent_->getCpuConsumption();
    for (;;) {
        int32_t command = 0;
        int32_t value = 0;
        int32_t size = 0;
        client_->readCommand(command, value, size);
        lastCommand_.store(command);
        if (isDebugController() && util::Log::isLoggable(log, util::Log::DEBUG)) {
            log->log(util::Log::DEBUG, "Controller: command %3i %s, value = %i, size = %i", static_cast<int>(command),
                     getCommandName(command), static_cast<int>(value), static_cast<int>(size));
        }
        // readCommand refused negative and oversized sizes before anything was allocated.
        communication::ByteBuffer payload(static_cast<uint32_t>(size));
        client_->readPayload(payload, size);
        payload.flip();
        const uint32_t repeats = commandLoopFault_.end();
        if (repeats > 0 && util::Log::isLoggable(log, util::Log::INFO)) {
            log->log(util::Log::INFO, "Exception in controller repeated %u more times", static_cast<unsigned>(repeats));
        }
        if (cpu != nullptr) cpu->updateCurrentThread();

        // The command runs under the socket mutex, so that a shut-down or the connection-lost
        // hook never closes the connection while a reply is being written.
        client_->lock();
        bool goOn = true;
        try {
            goOn = dispatch(command, value, payload);
        } catch (...) {
            client_->unlock();
            throw;
        }
        client_->unlock();
        if (!goOn) return;
    }
}

bool Controller::dispatch(int32_t command, int32_t value, communication::ByteBuffer& payload) {
    const int32_t technologyReply = handleTechnologyCommand(command, value, payload);
    if (technologyReply != REPLY_OK && technologyReply != REPLY_UNKNOWN) {
        client_->writeReply(technologyReply);
        client_->flush();
        return true;
    }
    if (!executeCommand(command, value, payload)) return false;
    client_->flush();
    // Codes outside the set raise its range exception here, which ends the loop.
    if (!receivedCommands_.isSet(command)) receivedCommands_.set(command);
    return true;
}

bool Controller::executeCommand(int32_t command, int32_t value, communication::ByteBuffer& payload) {
    util::Log* log = getLog();
    const bool flag = value != 0;
    const bool executedBefore = receivedCommands_.isSet(command);
    const bool debug = isDebugController() && util::Log::isLoggable(log, util::Log::DEBUG);
    switch (command) {
        case COMMAND_CAPTURE:
            handleCapture(value, executedBefore);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_GETSTATISTICS:
            sendStatistics();
            break;
        case COMMAND_REDEFINE_CLASSES:
            redefineClasses(payload, value, command);
            break;
        case COMMAND_RUNGC:
            if (debug) log->log(util::Log::DEBUG, "Got RunGC command");
            client_->writeReply(agent_->runGarbageCollector() ? REPLY_OK : REPLY_FAILED);
            break;
        case COMMAND_CREATE_MEMORY_DUMP:
        case COMMAND_CREATE_EXTENDED_MEMORY_DUMP:
            handleMemoryDump(command, value, payload);
            break;
        case COMMAND_CREATE_THREAD_DUMP:
            agent_->createThreadDump(value == 0);
            break;
        case COMMAND_SERVLET_INFO:
            client_->readAspnetProperties(payload, parameters_);
            publishWebRequestProperties();
            publishWebRequestFlags();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_EXCEPTION_INFO:
            if (client_->readExceptionProperties(payload, parameters_)) publishExceptionProperties();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_LOGGING_INFO:
            if (client_->readLoggingProperties(payload, parameters_)) publishLoggingProperties();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_WEAKREFHEAPDUMP:
            if (debug) log->log(util::Log::DEBUG, "Got Weak Reference Heap Dump command");
            createWeakRefHeapDump(value == 1);
            break;
        case COMMAND_EJB_INFO:
            client_->readEjbProperties(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_JDBC_INFO:
        case COMMAND_ADODOTNET_INFO:
            client_->readSqlProperties(payload, parameters_);
            publishSQLProperties();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_JMS_INFO:
            client_->readJmsProperties(payload);
            publishMessagingProperties();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_TIBCO_INFO:
            client_->readTibcoProperties(payload);
            publishMessagingProperties();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_HEAP_INFO:
            client_->readHeapProperties(payload, parameters_);
            publishHeapProperties();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_MSMQ_INFO:
            client_->readMsmqProperties(payload, parameters_);
            publishMessagingProperties();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_WEBSERVICE_INFO:
            if (client_->readWebserviceProperties(payload, parameters_)) publishWebserviceProperties();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_EXECPATH_PERCENTAGE:
            if (value != parameters_.chainletPercentage.load()) {
                parameters_.chainletPercentage.store(value);
                if (executedBefore && util::Log::isLoggable(log, util::Log::INFO)) {
                    log->log(util::Log::INFO, "Execpath Percentage properties changed (new value: %d)",
                             static_cast<int>(value));
                }
            }
            publishChainletPercentage();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_SESSIONRECORDING_START:
            client_->readSessionRecordingName(payload, parameters_);
            publishSessionRecording();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_SESSIONRECORDING_STOP:
            parameters_.sessionRecordingName.publish(util::String());
            publishSessionRecording();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_NOOP:
            handleNoop();
            if (virtualizationDetector_ != nullptr && virtualizationDetector_->isDetectionDone()) {
                communication::EventSender* sender = agent_->getEventSender();
                if (sender != nullptr) {
                    EventSenderCloudSender cloudSender(sender);
                    virtualizationDetector_->sendCloudDetected(&cloudSender);
                } else {
                    virtualizationDetector_->sendCloudDetected(nullptr);
                }
            }
            break;
        case COMMAND_METHOD_CAPTURE:
            handleMethodList(command, payload, parameters_.methodCaptureList, "Method Capture list (Blacklist) changed.",
                             executedBefore);
            publishBlackListMethodCapture();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_METHOD_ENTRYPOINT:
            handleMethodList(command, payload, parameters_.methodEntryPointList,
                             "Method Entrypoint list (Whitelist) changed.", executedBefore);
            publishWhiteListMethodEntryPoint();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_GLOBALSENSORTYPE_CAPTURE:
            handleSensorTypeList(payload, parameters_.sensorTypeCaptureList,
                                 "Global Sensortype Capture list (BlackList) changed.", executedBefore);
            publishBlackListGlobalSensorTypeCapture();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_GLOBALSENSORTYPE_ENTRYPOINT:
            handleSensorTypeList(payload, parameters_.sensorTypeEntryPointList,
                                 "Global Sensortype Entrypoint list (WhiteList) changed.", executedBefore);
            publishWhitListGlobalSensorTypeEntryPoint();
            publishIsCapture();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_GLOBALSENSORTYPE_ENABLE:
            handleSensorTypeList(payload, parameters_.sensorTypeEnableList, nullptr, executedBefore);
            publishGlobalSensorTypeEnable();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_STRINGCAPTURELENGTH: {
            const int16_t length = static_cast<int16_t>(value & 0xffff);
            if (length != parameters_.stringCaptureLength.load()) {
                parameters_.stringCaptureLength.store(length);
                if (executedBefore && util::Log::isLoggable(log, util::Log::INFO)) {
                    log->log(util::Log::INFO, "String Capture Length option changed (new value: %d)",
                             static_cast<int>(length));
                }
            }
            if (debug) {
                log->log(util::Log::DEBUG, "max. string capture length = %i",
                         static_cast<int>(parameters_.stringCaptureLength.load()));
            }
            publishStringCaptureLength();
            client_->writeReply(REPLY_OK);
            break;
        }
        case COMMAND_ADD_JMX_SUBSCRIPTION:
            client_->addJmxSubscription(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_REMOVE_JMX_SUBSCRIPTION:
            client_->removeJmxSubscription(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_UPDATE_JMX_SUBSCRIPTION:
            client_->updateJmxSubscription(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_REMOVE_ALL_JMX_SUBSCRIPTIONS:
        case COMMAND_REQUEST_JMX_APPSERVER_PLATFORM_ID:
        case COMMAND_COLLECTOR_RECOVERED:
        case COMMAND_REQUEST_ALL_MEASUREMENT_TAGS:
        case COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_BASE_MEASURE:
        case COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_SUB_MEASURE:
        case COMMAND_REQUEST_MEASUREMENT_TAG_VALUE:
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_APPLY_CHANGES:
            client_->applyChanges(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_CAPTURECPUTIMES:
            if (value != parameters_.captureCpuTimesMode.load()) {
                parameters_.captureCpuTimesMode.store(value);
                parameters_.captureCpuTimes.store(flag);
                if (executedBefore && util::Log::isLoggable(log, util::Log::INFO)) {
                    log->log(util::Log::INFO, "Capture CPU Times option changed (new value: %s)",
                             captureCpuTimesName(value));
                }
            }
            publishCaptureCpuTimes();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_INITIAL_SETUP_COMPLETED:
            initialSetupCompleted_.store(1);
            printStatus();
            client_->writeReply(REPLY_OK);
            publishInitialSetupCompleted();
            break;
        case COMMAND_OVERRIDE_LOGLEVELS: {
            int32_t consoleLevel = 0;
            int32_t fileLevel = 0;
            client_->readLogLevels(payload, consoleLevel, fileLevel);
            publishLoglevels(flag, consoleLevel, fileLevel);
            client_->writeReply(REPLY_OK);
            break;
        }
        case COMMAND_CAPTURE_EVENT_STATISTICS:
            parameters_.captureEventStatistics.store(value == 1);
            publishCaptureEventStatistics();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_EXTENDED_ADD_JMX_SUBSCRIPTION:
            client_->addExtendedJmxSubscription(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_EXTENDED_ADD_PMI_SUBSCRIPTION:
            client_->addExtendedPmiSubscription(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_EXTENDED_REMOVE_SUBSCRIPTION:
            client_->removeSubscription(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_EXTENDED_REMOVE_ALL_SUBSCRIPTIONS:
            removeAllPerfMonSubscriptions();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_EXTENDED_ADD_PERF_MON_SUBSCRIPTION:
            client_->addPerfMonSubscription(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS:
            client_->addBulkSubscriptions(payload, value, command);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_HOT_SENSOR_PLACEMENT_RECOVERY_DATA:
            handleRecoveryData(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_SERVER_ID:
            parameters_.serverId.store(value);
            publishServerNameHash();
            if (debug) log->log(util::Log::DEBUG, "ServerID = %i", static_cast<int>(value));
            break;
        case COMMAND_MEASUREOVERHEAD:
            if (debug) log->log(util::Log::DEBUG, "MeasureOverhead = %s", flag ? "true" : "false");
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_CONFIGURE_MEASUREOVERHEAD:
            client_->readMeasureOverheadConfiguration(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_REQUEST_METRIC_BROWSE_DATA:
            agent_->browseMetrics(value);
            break;
        case COMMAND_CANCEL_METRIC_BROWSE:
            agent_->cancelBrowseMetrics();
            break;
        case COMMAND_TEST_METRIC_JMX:
        case COMMAND_TEST_METRIC_PMI:
            break;
        case COMMAND_TEST_METRIC_PERFMON:
            client_->writeString(util::String());
            break;
        case COMMAND_JAVASCRIPT_INFO:
            client_->readJavaScriptInfo(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_NETWORK_INFO:
            client_->readNetworkInfo(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_SHUTDOWN:
            handleShutdown(payload);
            break;
        case COMMAND_ENDUSER_TAGGING_INFO:
            client_->readEndUserTaggingInfo(payload, parameters_);
            publishEndUserTaggingProperties();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_LIST_LOGFILES:
            listSubAgentLogFiles();
            client_->sendLogFileList(flag);
            break;
        case COMMAND_REQUEST_LOGFILE:
            handleRequestLogFile(payload);
            break;
        case COMMAND_DISABLE_INSTRUMENTATION:
            return handleDisableInstrumentation(payload);
        case COMMAND_SEND_AGENT_OPTIONS: {
            util::Properties* options = client_->readAgentOptions(payload);
            try {
                updateAgentOptions(options);
            } catch (...) {
                delete options;
                throw;
            }
            delete options;
            client_->writeReply(REPLY_OK);
            break;
        }
        case COMMAND_START_TRANSACTIONSAMPLING: {
            int32_t mode = 0;
            int64_t interval = 0;
            client_->readTransactionSamplingParameters(payload, mode, interval);
            startTransactionSampling(mode, interval);
            client_->writeReply(static_cast<int32_t>(configuration_->getMaxSamplingMethodTableSize() & 0xffffffff));
            if (transactionSamplingState_ != SAMPLING_STARTED) {
                if (util::Log::isLoggable(log, util::Log::INFO)) log->log(util::Log::INFO, "Transaction sampling started.");
                transactionSamplingState_ = SAMPLING_STARTED;
            }
            break;
        }
        case COMMAND_STOP_TRANSACTIONSAMPLING:
            stopTransactionSampling();
            if (transactionSamplingState_ != SAMPLING_STOPPED) {
                if (util::Log::isLoggable(log, util::Log::INFO)) log->log(util::Log::INFO, "Transaction sampling stopped.");
                transactionSamplingState_ = SAMPLING_STOPPED;
            }
            break;
        case COMMAND_START_AMBIENTSAMPLING:
            startAmbientSampling(client_->readAmbientSamplingInterval(payload));
            client_->writeReply(static_cast<int32_t>(configuration_->getMaxSamplingMethodTableSize() & 0xffffffff));
            break;
        case COMMAND_STOP_AMBIENTSAMPLING:
            stopAmbientSampling();
            break;
        case COMMAND_CLEAR_TRANSACTIONSAMPLING_CACHE:
            clearTransactionSamplingCache();
            break;
        case COMMAND_JS_AGENT_INJECTION_MODE: {
            util::String mode("auto");
            bool flagA = false;
            bool flagB = true;
            SpecificInjectionSettings settings;
            client_->readInjectionMode(payload, mode, flagA, flagB, settings);
            publishJsAgentInjectionSettings(mode, flagA, flagB, settings);
            client_->writeReply(REPLY_OK);
            break;
        }
        case COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS_FINISHED:
            client_->finishBulkSubscriptions(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_CLEAR_STRING_CACHE:
            handleClearCache(payload, false);
            break;
        case COMMAND_CLEAR_POOL_CACHE:
            handleClearCache(payload, true);
            break;
        case COMMAND_RENDERING_PROPERTIES:
            client_->readRenderingProperties(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_NOTIFY_SERVER_CONNECTED:
            notifyServerConnected(flag);
            break;
        case COMMAND_NOTIFY_HEADERS_LIST:
            client_->readHeadersList(payload, parameters_);
            publishHeadersList();
            break;
        case COMMAND_CUSTOM_SENSOR_PROPERTIES:
            client_->readCustomSensorProperties(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_VIRTUALIZATION_AND_CLOUD_DETECTION:
            handleVirtualization();
            break;
        case COMMAND_SESSIONRECORDING_STATE:
            client_->readSessionRecordingState(payload, parameters_);
            publishSessionRecordingState();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_CLIENTSIDE_WEBREQUEST_INFO:
            client_->readClientSideWebrequestProperties(payload, parameters_);
            publishClientSideWebrequestProperties();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_GENERIC_PROPERTIES:
            client_->writeReply(handleGenericProperties(payload, false) ? REPLY_OK : REPLY_FAILED);
            break;
        case COMMAND_PROCESS_CONFIG_PROPERTIES:
            client_->writeReply(handleGenericProperties(payload, true) ? REPLY_OK : REPLY_FAILED);
            break;
        case COMMAND_UPDATE_KIVO_DEBUGGING_STATE:
            client_->readKivoDebuggingState(payload, parameters_);
            publishClientSideWebrequestProperties();
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_MONGODB_INFO:
            client_->readMongoDbInfo(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_PHP_CONFIG:
            publishPhpConfig(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_RESTART_AGENT:
            restartAgent();
            break;
        case COMMAND_HADOOP_INFO:
            client_->readHadoopInfo(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_CASSANDRA_CONFIG:
            client_->readCassandraConfig(payload);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_UPDATE_COLLECTOR_LIST:
            client_->readCollectorList(payload, false);
            client_->writeReply(REPLY_OK);
            break;
        case COMMAND_RECONNECT_AGENT:
            return handleReconnect(command, flag);
        case COMMAND_RECONNECT_TO_COLLECTOR:
            client_->readCollectorList(payload, true);
            return handleReconnect(command, false);
        case COMMAND_AGENT_TICKS:
            client_->writeReply(REPLY_OK);
            client_->writeLong(getAgentTicks());
            client_->writeLong(agent_->getTimeProvider() != nullptr ? agent_->getTimeProvider()->getTicks() : 0);
            break;
        default:
            if (util::Log::isLoggable(log, util::Log::SEVERE)) {
                log->log(util::Log::SEVERE, "Controller: Received unknown command %i", static_cast<int>(command));
            }
            client_->writeReply(REPLY_UNKNOWN);
            break;
    }
    return true;
}

void Controller::handleCapture(int32_t value, bool executedBefore) {
    const bool capture = value != 0;
    if (!executedBefore) {
        parameters_.capture.store(capture);
        publishIsCapture();
        return;
    }
    if (capture == parameters_.capture.load()) return;
    parameters_.capture.store(capture);
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::INFO)) {
        log->log(util::Log::INFO, "Capture option changed (new value: %d)", static_cast<int>(value));
    }
    publishIsCapture();
}

void Controller::handleMemoryDump(int32_t command, int32_t value, communication::ByteBuffer& payload) {
    util::Log* log = getLog();
    const bool extended = command == COMMAND_CREATE_EXTENDED_MEMORY_DUMP;
    if (isDebugController() && util::Log::isLoggable(log, util::Log::DEBUG)) {
        log->log(util::Log::DEBUG, extended ? "Got Memory Dump receive command" : "Got Simple Memory Dump receive command");
    }
    int32_t a = 0;
    int32_t b = 0;
    if (extended) {
        a = payload.getInt();
        b = payload.getInt();
    }
    if (configuration_->isEnforcePci()) {
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Prevented memory dump due to pci mode.");
        }
        client_->writeReply(REPLY_FAILED);
        return;
    }
    const int32_t code = agent_->prepareMemoryDump();
    client_->writeReply(code);
    client_->flush();
    if (code != REPLY_OK) return;
    if (extended) {
        agent_->createExtendedMemoryDump(value != 0, a != 0 ? 1 : 0, b != 0 ? 1 : 0);
    } else {
        agent_->createSimpleMemoryDump(value != 0);
    }
}

void Controller::handleMethodList(int32_t, communication::ByteBuffer& payload, std::atomic<util::Bitset*>& list,
                                  const char* message, bool executedBefore) {
    util::Bitset* bits = list.load();
    if (bits == nullptr) return;
    const util::Bitset before(*bits);
    client_->readMethodList(payload, *bits);
    if (!before.equals(*bits) && executedBefore && message != nullptr) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::INFO)) log->log(util::Log::INFO, "%s", message);
    }
}

void Controller::handleSensorTypeList(communication::ByteBuffer& payload,
                                      util::Published<AgentParameters::SensorTypeList>& list, const char* message,
                                      bool executedBefore) {
    const int32_t result = client_->readSensorTypeList(payload, list);
    if (result == ControllerClient::LIST_CHANGED && executedBefore && message != nullptr) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::INFO)) log->log(util::Log::INFO, "%s", message);
    }
}

void Controller::handleShutdown(communication::ByteBuffer& payload) {
    const int32_t reason = payload.get();
    util::Log* log = getLog();
    if (reason == 1 || reason == 2) {
        if (util::Log::isLoggable(log, util::Log::SEVERE)) {
            log->log(util::Log::SEVERE, "%s",
                     reason == 1 ? "Shutting down Agent due to low Collector memory. Please configure Agent to use a "
                                   "different Collector."
                                 : "Shutting down Agent due to incompatible JVM options. Please check agent's command "
                                   "line.");
        }
        agent_->shutdown(false);
        return;
    }
    if (util::Log::isLoggable(log, util::Log::WARNING)) {
        log->log(util::Log::WARNING, "Received unknown shutdown reason %d. Refusing to shutdown.", static_cast<int>(reason));
    }
}

bool Controller::handleDisableInstrumentation(communication::ByteBuffer& payload) {
    const int32_t reason = payload.get();
    client_->flush();
    if (agent_->handleDisableInstrumentationCommand(reason)) {
        onCommandLoopEnded(COMMAND_DISABLE_INSTRUMENTATION);
        return false;
    }
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::WARNING)) {
        log->log(util::Log::WARNING, "Controller: received disable instrumentation command from collector (reason=%i)",
                 static_cast<int>(reason));
    }
    agent_->setInstrumentationEnabled(reason);
    return true;
}

bool Controller::handleReconnect(int32_t command, bool toNext) {
    client_->writeReply(REPLY_OK);
    client_->flush();
    if (agent_->reconnect(toNext, true)) {
        onCommandLoopEnded(command);
        return false;
    }
    return true;
}

void Controller::handleRequestLogFile(communication::ByteBuffer& payload) {
    const util::String name = payload.getString();
    payload.setLimit(payload.position());
    payload.setPosition(0);
    if (client_->handleLogFileRequest(payload)) return;

    requestSubAgentLogFile(name);
    subAgentLogFileArrived_.store(false);
    const apr_time_t begin = apr_time_now();
    bool signalled = false;
    {
        std::lock_guard<std::mutex> guard(subAgentLogFileMutex_);
        // Signals left over from an earlier request do not end this wait.
        while (condition_ != nullptr && condition_->waitFor(0)) {
        }
    }
    while (!subAgentLogFileArrived_.load() && !signalled && !shutdownRequested_.load()) {
        const apr_time_t now = apr_time_now();
        if (now < begin || now - begin >= SUBAGENT_LOGFILE_WAIT_MICROS) break;
        int64_t left = SUBAGENT_LOGFILE_WAIT_MICROS - (now - begin);
        // Short steps so that a shut-down is noticed.
        if (left > POLL_MICROS) left = POLL_MICROS;
        util::Condition* condition = nullptr;
        {
            std::lock_guard<std::mutex> guard(subAgentLogFileMutex_);
            condition = condition_;
            waitingForSubAgentLogFile_.store(true);
        }
        if (condition == nullptr) break;
        signalled = condition->waitFor(left);
        waitingForSubAgentLogFile_.store(false);
    }
    waitingForSubAgentLogFile_.store(false);

    util::Bin file;
    bool arrived = false;
    {
        std::lock_guard<std::mutex> guard(subAgentLogFileMutex_);
        arrived = subAgentLogFileArrived_.load() && subAgentLogFile_.getLength() > 0;
        if (arrived) {
            file.assign(subAgentLogFile_);
            subAgentLogFile_.clear();
        }
    }
    if (arrived) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, "Received remote agent log file");
        client_->sendSubAgentLogFile(file);
    } else {
        client_->sendLogFileUnavailable();
    }
}

void Controller::handleVirtualization() {
    if (virtualizationDetector_ == nullptr) {
        virtualizationDetector_ = new util::VirtualizationDetectorCommon(getLog(), virtualizationSettings_);
        virtualizationDetector_->detect();
    }
    client_->sendVirtualizationInfo(virtualizationDetector_->getCloudType(), virtualizationDetector_->getHypervisorType());
}

bool Controller::handleGenericProperties(communication::ByteBuffer& payload, bool processPattern) {
    util::Properties properties(static_cast<apr_pool_t*>(nullptr), false);
    client_->readProperties(payload, properties);
    return processPattern ? applyProcessMetricsPattern(&properties) : applyHostMetricsFilters(&properties);
}

void Controller::handleRecoveryData(communication::ByteBuffer& payload) {
    util::Bin* blocks[5] = {};
    try {
        for (util::Bin*& block : blocks) {
            block = new util::Bin();
            payload.getBin(*block);
        }
    } catch (...) {
        for (util::Bin* block : blocks) delete block;
        throw;
    }
    technology::shared::RecoveryInformation* recovery = agent_->getRecoveryInformation();
    if (recovery == nullptr) {
        for (util::Bin* block : blocks) delete block;
        return;
    }
    recovery->setInstrumentation(blocks[0]);
    recovery->setClassRuleCache(blocks[1]);
    recovery->setMethodRuleCache(blocks[2]);
    recovery->setSensors(blocks[3]);
    recovery->setDelegationGroupCache(blocks[4]);
}

void Controller::handleClearCache(communication::ByteBuffer& payload, bool pool) {
    int32_t count = 0;
    int32_t* ids = client_->readClearCacheIds(payload, count);
    if (pool) {
        clearPoolCache(count, ids);
    } else {
        clearStringCache(count, ids);
    }
}

// Virtual operations of the base

void Controller::printStatus() {
    util::Log* log = getLog();
    if (log == nullptr) return;
    auto level = [](bool isDefault) { return isDefault ? util::Log::FINE : util::Log::INFO; };
    log->logAligned(util::Log::INFO, STATUS_COLUMN, "Agent ID", "%08x", static_cast<unsigned>(agent_->getAgentId()));
    log->logAligned(util::Log::INFO, STATUS_COLUMN, "Server ID", "%d", static_cast<int>(parameters_.serverId.load()));
    log->logAligned(util::Log::INFO, STATUS_COLUMN, "Process ID", "%d", static_cast<int>(platform::currentProcessId()));
    const int32_t percentage = parameters_.chainletPercentage.load();
    log->logAligned(level(percentage == 100000), STATUS_COLUMN, "Chainlet percentage", "%3.1f%%",
                    static_cast<double>(percentage) / 1000.0);
    const bool capture = parameters_.capture.load();
    log->logAligned(level(capture), STATUS_COLUMN, "Capture", "%s", capture ? "enabled" : "disabled");
    const int32_t bufferCount = configuration_->getBufferCount();
    const uint32_t bufferSize = configuration_->getBufferSize();
    log->logAligned(level(bufferCount == 100000 && bufferSize == 96), STATUS_COLUMN, "Buffers", "%dx%d bytes",
                    static_cast<int>(bufferCount), static_cast<int>(bufferSize));
    const uint32_t saturation = configuration_->getBufferSaturationPercent();
    log->logAligned(level(saturation == 80), STATUS_COLUMN, "Buffer saturation threshold", "%d%%",
                    static_cast<int>(saturation));
    const int32_t cpuMode = parameters_.captureCpuTimesMode.load();
    log->logAligned(level(parameters_.captureCpuTimes.load()), STATUS_COLUMN, "Capture CPU times", "%s",
                    cpuMode == 1 ? "enabled" : (cpuMode != 0 ? "automatic" : "disabled"));
    if (log->isLoggable(util::Log::FINE)) {
        util::Bitset* captureList = parameters_.methodCaptureList.load();
        util::Bitset* entryList = parameters_.methodEntryPointList.load();
        log->logAligned(util::Log::FINE, STATUS_COLUMN, "Blacklist (method, capture)", "%s",
                        captureList != nullptr ? captureList->toString().c_str() : "");
        log->logAligned(util::Log::FINE, STATUS_COLUMN, "Whitelist (method, entrypoint)", "%s",
                        entryList != nullptr ? entryList->toString().c_str() : "");
        log->logAligned(util::Log::FINE, STATUS_COLUMN, "Blacklist (sensor, capture)", "%s",
                        formatIdList(parameters_.sensorTypeCaptureList.get()->ids, AgentParameters::SENSOR_TYPE_SLOTS)
                            .c_str());
        log->logAligned(util::Log::FINE, STATUS_COLUMN, "Whitelist (sensor, entrypoint)", "%s",
                        formatIdList(parameters_.sensorTypeEntryPointList.get()->ids,
                                     AgentParameters::SENSOR_TYPE_SLOTS)
                            .c_str());
        log->logAligned(util::Log::FINE, STATUS_COLUMN, "Whitelist (sensor, enable)", "%s",
                        formatIdList(parameters_.sensorTypeEnableList.get()->ids, AgentParameters::SENSOR_TYPE_SLOTS)
                            .c_str());
    }
    InstrumentorClient* instrumentation = agent_->getInstrumentorClient();
    const bool recovery = instrumentation != nullptr && instrumentation->isRecoveryEnabled();
    log->logAligned(recovery ? util::Log::INFO : util::Log::FINE, STATUS_COLUMN, "Recovery", "%s",
                    recovery ? "enabled" : "disabled");
    auto features = parameters_.jsAgentFeatures.get();
    log->logAligned(util::Log::FINE, STATUS_COLUMN, "JS Agent feature count", "%d", static_cast<int>(features->size()));
    for (uint64_t i = 0; i < features->size(); ++i) features->get(i).print(log);
}

void Controller::initializeThread() {}
void Controller::uninitializeThread() {}

int32_t Controller::handleTechnologyCommand(int32_t, int32_t, communication::ByteBuffer&) { return REPLY_UNKNOWN; }

void Controller::createWeakRefHeapDump(bool) {}

void Controller::sendStatistics() {
    client_->writeReply(-1);
    client_->writeReply(-1);
    client_->writeLong(-1);
    client_->writeLong(-1);
    client_->writeLong(-1);
}

void Controller::redefineClasses(communication::ByteBuffer&, int32_t, int32_t) { client_->writeReply(REPLY_UNKNOWN); }

void Controller::startTransactionSampling(int32_t, int64_t) {}
void Controller::stopTransactionSampling() {}
void Controller::startAmbientSampling(int32_t) {}
void Controller::stopAmbientSampling() {}
void Controller::clearTransactionSamplingCache() {}
void Controller::clearStringCache(int32_t, int32_t* ids) { delete[] ids; }
void Controller::clearPoolCache(int32_t, int32_t* ids) { delete[] ids; }

void Controller::clearMetricStringCaches() {
    // The metric events' string-id caches live in their event providers; each forgets its texts
    // before its next write.
    util::SimpleStringCacheWriter<communication::EventBuffer>::invalidateAll();
}

void Controller::notifyConnected(bool) { clearMetricStringCaches(); }

void Controller::cleanup() {
    clearMetricStringCaches();
    onCommandLoopEnded(0);
}

void Controller::notifyServerConnected(bool) { clearMetricStringCaches(); }

void Controller::publishWhiteListMethodEntryPoint() {}
void Controller::publishWhitListGlobalSensorTypeEntryPoint() {}
void Controller::publishGlobalSensorTypeEnable() {}
void Controller::publishBlackListMethodCapture() {}
void Controller::publishBlackListGlobalSensorTypeCapture() {}
void Controller::publishIsCapture() {}
void Controller::onCommandLoopEnded(int32_t) {}

void Controller::updateAgentOptions(util::Properties* properties) {
    if (properties != nullptr) agent_->updateOptions(properties);
}

void Controller::publishServerNameHash() {}

void Controller::publishLoglevels(bool override, int32_t consoleLevel, int32_t fileLevel) {
    util::Log* log = getLog();
    if (log == nullptr) return;
    int32_t console = configuration_->getConsoleLogLevel();
    int32_t file = configuration_->getFileLogLevel();
    if (override) {
        // A level outside the known range keeps the configured one.
        if (util::Log::isValidLevel(consoleLevel)) console = std::min(consoleLevel, console);
        if (util::Log::isValidLevel(fileLevel)) file = std::min(fileLevel, file);
    }
    if (console != log->getConsoleLevel()) {
        log->setConsoleLevel(console);
        if (util::Log::isLoggable(log, util::Log::INFO)) {
            log->log(util::Log::INFO, "Console Log Level changed to %s", util::Log::getLevelName(console));
        }
    }
    if (file != log->getFileLevel()) {
        log->setFileLevel(file);
        if (util::Log::isLoggable(log, util::Log::INFO)) {
            log->log(util::Log::INFO, "Logfile Log Level changed to %s", util::Log::getLevelName(file));
        }
    }
}

void Controller::handleNoop() { replyWithTime(); }

void Controller::replyWithTime() {
    client_->writeReply(REPLY_OK);
    client_->writeLong(agent_->getTimeProvider() != nullptr ? agent_->getTimeProvider()->getTicks() : 0);
}

void Controller::listSubAgentLogFiles() {}
void Controller::requestSubAgentLogFile(const util::String&) {}
void Controller::publishStringCaptureLength() {}
void Controller::publishSQLProperties() {}
void Controller::publishMessagingProperties() {}
void Controller::publishChainletPercentage() {}
void Controller::publishInitialSetupCompleted() {}
void Controller::publishCaptureCpuTimes() {}

void Controller::publishCaptureEventStatistics() {
    communication::EventSender* sender = agent_->getEventSender();
    if (sender != nullptr) sender->setCaptureEventStatistics(parameters_.captureEventStatistics.load());
}

void Controller::publishLoggingProperties() {}
void Controller::publishExceptionProperties() {}
void Controller::publishWebRequestProperties() {}
void Controller::publishWebserviceProperties() {}
void Controller::publishClientSideWebrequestProperties() {}
void Controller::publishWebRequestFlags() {}
void Controller::publishHeapProperties() {}
void Controller::publishSessionRecording() {}

void Controller::removeAllPerfMonSubscriptions() {
    util::Mutex* mutex = agent_->getPerfMonSubscriptionMutex();
    if (mutex == nullptr) return;
    util::AutoLock<util::Mutex> guard(mutex);
    if (PerfMonSubscriptionRepository* repository = agent_->getPerfMonSubscriptionRepository()) repository->clear();
    // The counters are opened again for the subscriptions that follow.
    if (PerformanceCounters* counters = agent_->getPerformanceCounters()) counters->removeAll();
}

void Controller::publishEndUserTaggingProperties() {}
void Controller::publishJsAgentInjectionSettings(const util::String&, bool, bool, const SpecificInjectionSettings&) {}
void Controller::publishHeadersList() {}
void Controller::publishSessionRecordingState() {}

bool Controller::applyHostMetricsFilters(util::Properties* properties) {
    if (agent_ == nullptr || configuration_ == nullptr || properties == nullptr) return false;
    const util::String inclusions =
        properties->getStringCopy("hostmetrics.inclusions", configuration_->getHostMetricsInclusions().c_str());
    const util::String exclusions =
        properties->getStringCopy("hostmetrics.exclusions", configuration_->getHostMetricsExclusions().c_str());
    configuration_->setHostMetricsInclusions(inclusions);
    configuration_->setHostMetricsExclusions(exclusions);
    auto* metrics = agent_->getHostMetrics();
    if (metrics == nullptr) return false;
    return metrics->setFilterRules(inclusions, exclusions);
}

bool Controller::applyProcessMetricsPattern(util::Properties* properties) {
    if (agent_ == nullptr || configuration_ == nullptr || properties == nullptr) return false;
    const util::String pattern = properties->getStringCopy("processmetrics.pattern", processMetricsPattern_.c_str());
    processMetricsPattern_ = pattern;
    auto* metrics = agent_->getProcessMetrics();
    if (metrics == nullptr) return false;
    return metrics->setPattern(pattern);
}

void Controller::publishPhpConfig(communication::ByteBuffer&) {}
void Controller::restartAgent() {}

int64_t Controller::getAgentTicks() {
    return agent_->getTimeProvider() != nullptr ? agent_->getTimeProvider()->getTicks() : 0;
}

}  // namespace agent
