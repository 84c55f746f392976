/*
 * Keeps the agent's control channel to the collector open on a background thread and carries out
 * the commands that arrive on it. start() builds the client and the thread, whose loop connects,
 * reads one command at a time, cleans up, disconnects and waits before it tries again. A command
 * passes from runCommandLoop through dispatch to its row in a sorted table; the row's handler
 * typically stores values in parameters_, calls a publish hook and writes the reply. Many hooks
 * are empty here and exist for derived controllers. The client's lock, shutdownRequested_ and
 * connecting_ coordinate this thread with shutdown and the connection-lost hook, so their order
 * matters.
 */
#include "agent/Controller.h"

#include "agent/PerfMonSubscriptionRepository.h"
#include "agent/PerformanceCounters.h"
#include "util/AutoLock.h"
#include "agent/communication/EventBuffer.h"
#include "util/SimpleStringCacheWriter.h"

#include <apr_portable.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <exception>
#include <new>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/ControllerClient.h"
#include "agent/ControllerLogFileRequestHandler.h"
#include "agent/DebugFlags.h"
#include "agent/InstrumentorClient.h"
#include "agent/JsAgentFeature.h"
#include "agent/SpecificInjectionSettings.h"
#include "agent/communication/BufferManager.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventSender.h"
#include "platform/Thread.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Apr.h"
#include "util/AprException.h"
#include "util/Condition.h"
#include "util/CpuConsumption.h"
#include "util/EntryGuard.h"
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
    // Keeps a plain pointer and does not own the sender. sendCloudDetected uses it without a test,
    // so the pointer must not be null; the COMMAND_NOOP handler builds this object only after it
    // has found an event sender.
    explicit EventSenderCloudSender(communication::EventSender* sender) : sender_(sender) {}
    bool sendCloudDetected(const util::Connection::StringRecord* name) override {
        communication::event::CloudDetectedArguments arguments;
        // A null name still sends the event, with the cloud field left as the arguments object
        // initialises it.
        if (name != nullptr) arguments.cloud = util::StringParam{name->bytes, name->length, name->ccsid};
        return sender_->send(arguments);
    }

private:
    communication::EventSender* sender_;
};

// Limits the text to 256 characters so that a long system message cannot swell a log line. The
// result is a temporary at the call sites, and its c_str() is used within the same log call.
util::String errorText(apr_status_t status) {
    util::String text = util::getAprErrorText(status);
    if (text.length() > 256) text.setLength(256);
    return text;
}

// A mode outside 0 to 2 gets a text too, so the result can go straight into a format string
// without a null test.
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

// The two method lists are plain pointers inside atomics. A constructor that throws does not get
// its destructor run, so the first list has to be freed by hand when the second allocation fails.
// Once both are stored, the destructor frees them.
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

// The thread has to be gone before the client it works with is deleted, so shutdown() comes first.
// hookClient_ is cleared before the delete so that a connection hook which loads it afterwards
// finds null and returns.
Controller::~Controller() {
    shutdown();
    hookClient_.store(nullptr);
    delete client_;
    client_ = nullptr;
    delete virtualizationDetector_;
    virtualizationDetector_ = nullptr;
    // exchange hands back the old list for deletion and leaves null behind, the value that
    // handleMethodList and printStatus test for.
    delete parameters_.methodCaptureList.exchange(nullptr);
    delete parameters_.methodEntryPointList.exchange(nullptr);
}

// Null when the controller has no agent. Callers go through the static isLoggable or test the
// pointer before they write to the log.
util::Log* Controller::getLog() const { return agent_ != nullptr ? agent_->getLog() : nullptr; }

bool Controller::isDebugController() const {
    return configuration_ != nullptr && configuration_->getDebugFlags() != nullptr &&
           configuration_->getDebugFlags()->debugControllerNative;
}

// The list ends at the first 0 or after n entries, whichever comes first. For example {5, 9, 0, 7}
// with n = 4 gives "[5, 9]", and a null pointer gives "[]".
util::String Controller::formatIdList(const int32_t* ids, int32_t n) {
    util::String text("[");
    for (int32_t i = 0; ids != nullptr && i < n && ids[i] != 0; ++i) {
        if (i > 0) text += ", ";
        text += util::String::valueOf(ids[i]);
    }
    text += "]";
    return text;
}

// dispatch sets the bit after the handler has returned true and the reply is flushed. While a
// command runs for the first time the answer is therefore still false, and a command that ended
// the loop or threw leaves its bit as it was.
bool Controller::hasReceivedCommand(int32_t command) const { return receivedCommands_.isSet(command); }

// Lifecycle

int32_t Controller::start() {
    // Turns exceptions into status codes, so a caller has a single error path. bad_alloc is caught
    // ahead of std::exception, its base class, because the first matching handler wins.
    try {
        return init_internal();
    } catch (const std::bad_alloc&) {
        return APR_ENOMEM;
    } catch (const util::AprException& error) {
        // An exception that carries APR_SUCCESS would look like a successful start to the caller,
        // so it is replaced with the general error.
        return error.getStatus() != APR_SUCCESS ? error.getStatus() : APR_EGENERAL;
    } catch (const std::exception& error) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Controller::start(): %s", error.what());
        }
        return APR_EGENERAL;
    }
}

// The controller owns the result and deletes it in its destructor. init_internal calls this only
// while client_ is null, so one client serves later restarts of the thread as well.
ControllerClient* Controller::createControllerClient() { return new ControllerClient(agent_, configuration_, this); }

// Can be called again: client, condition and thread are each created only when missing. After a
// shutdown the thread and the condition are built anew while the client is kept. A call made while
// the thread exists returns 0 at once, without waiting for the handshake.
int32_t Controller::init_internal() {
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, "Controller::init_internal called");
    if (client_ == nullptr) {
        client_ = createControllerClient();
        // The release store pairs with the acquire load in onConnection, so a hook on another
        // thread that sees the pointer also sees a fully built client.
        hookClient_.store(client_, std::memory_order_release);
    }
    if (condition_ == nullptr) {
        // The condition is built before the mutex is taken, and just the pointer is stored under
        // it. wakeMainThread and handleRequestLogFile read condition_ under the same mutex.
        util::Condition* condition = new util::Condition(pool_.getPool());
        std::lock_guard<std::mutex> guard(subAgentLogFileMutex_);
        condition_ = condition;
    }
    if (thread_ != nullptr) return 0;
    // Has to be cleared before the thread starts. A flag left set by an earlier shutdown would
    // make the new thread leave its loop before it connects.
    shutdownRequested_.store(false);
    const apr_status_t status =
        util::AprThread::startInto(thread_, &body_, pool_.getPool(), util::getRequiredThreadStackSize());
    // Client and condition stay in place on failure, so a later start() reuses them and tries just
    // the thread again.
    if (status != APR_SUCCESS) {
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Controller::init_internal(): Error creating Thread #0x%x - %s",
                     static_cast<unsigned>(status), errorText(status).c_str());
        }
        return status;
    }

    // The thread connects only while the instrumentation channel is up. Without that channel there
    // is nothing to wait for, so start() returns success and the thread goes on trying in the
    // background.
    if (!isInstrumentationConnected()) return 0;
    // Times are in microseconds: a time-out of 5000000 is logged as 5 seconds. Without a
    // configuration the time-out is 0, so the loop tests the state once and then gives up with the
    // warning. Running out of time is not an error; the result is 0 and the thread keeps working.
    const apr_time_t begin = apr_time_now();
    const int64_t timeout = configuration_ != nullptr ? configuration_->getConnectTimeout() : 0;
    // The wait also ends with the start-up budget, also when the road's reads are released
    // already.
    const int64_t deadline = configuration_ != nullptr ? configuration_->getStartupBudgetEnd() : 0;
    while (!shutdownRequested_.load()) {
        // The counter is read before the state is tested. A change that falls between the test and
        // the wait makes the counter differ from seen, so the wait returns at once and the change
        // is not missed.
        const uint64_t seen = startChanges();
        if (isConnected() && isInitialSetupCompleted()) return 0;
        // A deadline of 0 means that there is none. Reaching it ends the wait quietly, unlike the
        // connect time-out below, which logs a warning.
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
        // The wait is limited to one poll step because time-out and deadline raise no signal; the
        // loop has to come round by itself to check them.
        waitForStartChange(seen, POLL_MICROS);
    }
    return 0;
}

uint64_t Controller::startChanges() {
    std::lock_guard<std::mutex> guard(startMutex_);
    return startChanges_;
}

// The predicate compares counters, so a spurious wake-up goes back to waiting, and a change made
// before the call ends the wait immediately. The return value is not needed because the caller
// tests the state again.
void Controller::waitForStartChange(uint64_t seen, int64_t micros) {
    std::unique_lock<std::mutex> lock(startMutex_);
    startChanged_.wait_for(lock, std::chrono::microseconds(micros), [&] { return startChanges_ != seen; });
}

// The counter goes up under the mutex, so a waiter sees it either in its predicate or through the
// notification. Callers store their new state first and signal afterwards, since the woken thread
// reads that state at once. The notification comes after the unlock so that woken threads do not
// run into a held mutex.
void Controller::signalStartChange() {
    {
        std::lock_guard<std::mutex> guard(startMutex_);
        ++startChanges_;
    }
    startChanged_.notify_all();
}

// Works in a fixed order: raise the flag, end the connection to free a blocked read, join the
// thread, close the channel, and delete the condition last. Closing or deleting earlier would take
// these objects away from a thread that still uses them.
void Controller::shutdown() {
    // Serialises concurrent calls. A later call finds the flag set and both pointers null and
    // returns. A controller that was not started still passes through once, which sets the flag.
    std::lock_guard<std::mutex> serial(shutdownMutex_);
    if (shutdownRequested_.load() && thread_ == nullptr && condition_ == nullptr) return;
    util::Log* log = getLog();
    try {
        if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, "Shutting down Controller");
        if (thread_ != nullptr) {
            // Set before the signal so that init_internal, waiting for the handshake, finds the
            // flag when it wakes and stops waiting.
            shutdownRequested_.store(true);
            signalStartChange();
            // A connect stalled in the handshake holds the socket mutex: end its read first.
            if (client_ != nullptr && connecting_.load()) client_->shutdownConnection();
            if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, "Acquiring Controller client lock");
            // Commands run under this lock, so taking it lets a reply in progress finish. The
            // command loop reads without it, so a thread blocked in readCommand does not hold up
            // this point; shutting the connection down then ends that read.
            if (client_ != nullptr) {
                client_->lock();
                if (util::Log::isLoggable(log, util::Log::FINE)) {
                    log->log(util::Log::FINE, "Interrupting Controller connection");
                }
                client_->shutdownConnection();
                client_->unlock();
            }
            // handleShutdown calls the agent's shutdown from the controller thread, so this code
            // has to be ready to run on the thread it wants to join. thread_ stays set in that
            // case, and a later call from another thread can still join it and finish the
            // clean-up.
            apr_os_thread_t self = apr_os_thread_current();
            apr_os_thread_t* own = nullptr;
            const bool onOwnThread = apr_os_thread_get(&own, thread_->getThread()) == APR_SUCCESS && own != nullptr &&
                                     apr_os_thread_equal(self, *own);
            if (onOwnThread) {
                // The thread ends by itself once the command in progress returns; it is never
                // joined from itself.
                return;
            }
            if (util::Log::isLoggable(log, util::Log::FINE)) {
                log->log(util::Log::FINE, "Waiting for Controller thread to exit");
            }
            // A failed join is ignored so that the channel is still closed and thread_ still
            // reset.
            try {
                if (thread_->isRunning()) thread_->join();
            } catch (const util::AprException&) {
            }
            if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, "Acquiring Controller client lock");
            // The channel is closed only now, after the join step, because the thread could still
            // be reading from it or writing to it before.
            if (client_ != nullptr) {
                client_->lock();
                if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, "Closing Controller connection");
                client_->closeChannelConnection();
                client_->unlock();
            }
            // A null thread_ is what allows init_internal to start a new thread and what the early
            // return above looks for.
            thread_.reset();
        }
        // Repeated for the path without a thread, where the flag has not been set yet.
        shutdownRequested_.store(true);
        // wakeMainThread signals the condition while it holds this mutex, so the delete cannot
        // overlap a signal. The wait in handleRequestLogFile uses the pointer outside the mutex,
        // which is why the controller thread is joined first.
        std::lock_guard<std::mutex> guard(subAgentLogFileMutex_);
        delete condition_;
        // The destructor calls shutdown(), and an exception that left it there would end the
        // process. All exceptions therefore stop at the handler below.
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
    // The ordinary log-off goes through onConnection and so runs under the client's lock, except
    // while a connect is in progress.
    onConnection([](ControllerClient* client) { client->logOff(false); });
}

// The flag is stored first because the hook takes no argument and has to find the new value in
// parameters_. A later COMMAND_CAPTURE with a value other than 0 is then compared with false, so
// it counts as a change and is published again.
void Controller::stopCapture() {
    parameters_.capture.store(false);
    publishIsCapture();
}

// Has no effect before init_internal has created the client. Once communication is disabled, the
// controller thread leaves its main loop at the next test of the condition.
void Controller::setCommunicationEnabled(bool enabled) {
    if (client_ != nullptr) client_->setCommunicationEnabled(enabled);
}

bool Controller::isCommunicationEnabled() const { return client_ != nullptr && client_->isCommunicationEnabled(); }

// A property set before the client exists is dropped, not kept for later, so callers have to set
// it after start().
void Controller::setAgentProperty(const util::String& key, const util::String& value) {
    if (client_ != nullptr) client_->putAgentProperty(key, value);
}

// Copies each record because the caller keeps its own list; the finished copy passes to the log
// file handler. Nothing is handed over until the copy is complete, so a failure part-way leaves
// the handler's list as it was.
void Controller::sendLogFileList(const LogFileRequestHandler::FileInfoList& files) {
    if (client_ == nullptr || client_->getLogFileRequestHandler() == nullptr) return;
    LogFileRequestHandler::FileInfoList* copy = new LogFileRequestHandler::FileInfoList();
    try {
        for (LogFileRequestHandler::FileInfoList::Iterator it = files.iterator(); it.hasNext();) {
            apr_finfo_t* record = it.next();
            // Null entries are skipped, so the copy can be shorter than the source.
            if (record == nullptr) continue;
            apr_finfo_t* duplicate = LogFileRequestHandler::copyFileInfo(*record);
            // Until add() succeeds the duplicate belongs to no list, so it is freed here. The
            // outer handler frees the records that were already added and then the list itself.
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

// Stores the file and its flag first and signals only if handleRequestLogFile is waiting. Without
// a signal the waiter still finds the flag, because it tests it before each poll step; a file that
// arrives just before the wait begins costs at most one such step. A second file replaces the
// first.
void Controller::wakeMainThread(const util::Bin& file) {
    util::Log* log = getLog();
    std::lock_guard<std::mutex> guard(subAgentLogFileMutex_);
    subAgentLogFile_.assign(file);
    subAgentLogFileArrived_.store(true);
    // After shutdown() has deleted the condition there is nothing to signal. The mutex keeps the
    // pointer valid from this test to the signal.
    if (waitingForSubAgentLogFile_.load() && condition_ != nullptr) {
        condition_->signal();
        if (util::Log::isLoggable(log, util::Log::FINE)) log->log(util::Log::FINE, "Woke up main thread");
    } else if (util::Log::isLoggable(log, util::Log::FINE)) {
        log->log(util::Log::FINE, "Skipping waking up main thread, he's already awake");
    }
}

// Runs an action on the client under its lock, or without the lock while connect() is at work. An
// action passed in here therefore has to be one that can run beside a connect, as
// shutdownConnection and logOff do.
template <typename Action>
void Controller::onConnection(Action action) {
    ControllerClient* client = hookClient_.load(std::memory_order_acquire);
    if (client == nullptr) return;
    if (connecting_.load()) {
        // The connect in progress re-checks the shut-down flag and the instrumentation channel
        // under the mutex, or fails once its socket is closed; waiting for the mutex could take
        // the handshake's whole time-out.
        action(client);
        return;
    }
    // The lock is released on the exception path too; otherwise the command loop and shutdown()
    // would block at their next lock().
    client->lock();
    try {
        action(client);
    } catch (...) {
        client->unlock();
        throw;
    }
    client->unlock();
}

// The control channel is kept only while the instrumentation channel lives. Ending the connection
// makes the pending read fail, which takes the controller thread out of its command loop; it
// connects again once instrumentation is back.
void Controller::onInstrumentationConnectionLost() {
    onConnection([](ControllerClient* client) { client->shutdownConnection(); });
}

// Neither state waits for a socket mutex: a connect or request in progress on another thread
// may hold it for a socket time-out.
bool Controller::isConnected() { return client_ != nullptr && client_->isConnected() && connected_.load(); }

// A missing agent or missing instrumentation client counts as not connected, so the controller
// thread makes no connect attempt and start() does not wait.
bool Controller::isInstrumentationConnected() {
    InstrumentorClient* instrumentation = agent_ != nullptr ? agent_->getInstrumentorClient() : nullptr;
    return instrumentation != nullptr && instrumentation->isConnected();
}

// The controller thread

void Controller::threadBody(apr_thread_t* thread) {
    util::guardEntry(
        {"Controller::threadMain", "src\\agent\\Controller", __LINE__}, [this] { return getLog(); },
        [&] { runControllerThread(thread); });
}

// One pass of the main loop is one connection: connect, notify, run commands until the loop ends,
// clean up, disconnect, wait. Exceptions of type std::exception from the hooks are logged and do
// not end the thread. The loop stops on shut-down or when communication is disabled.
void Controller::runControllerThread(apr_thread_t* thread) {
    util::Log* log = getLog();
    const bool debugCpu = configuration_ != nullptr && configuration_->getDebugFlags() != nullptr &&
                          configuration_->getDebugFlags()->debugLogInternalCPUMetricsNative;
    // The message is written at INFO level but only when console or file logs FINE or finer, or
    // when CPU debugging is on. Lower level numbers mean more detail, as the comparison shows.
    if ((log != nullptr && (log->getConsoleLevel() <= util::Log::FINE || log->getFileLevel() <= util::Log::FINE)) ||
        debugCpu) {
        if (util::Log::isLoggable(log, util::Log::INFO)) log->log(util::Log::INFO, "Starting controller");
    }
    util::CpuConsumption* cpu = agent_->getCpuConsumption();
    if (cpu != nullptr) cpu->registerCurrentThread(util::String("controller"));
    try {
        // A failure here is logged and the thread goes on to connect, so an override cannot rely
        // on its initialisation having succeeded.
        initializeThread();
    } catch (const std::exception& error) {
        if (util::Log::isLoggable(log, util::Log::SEVERE)) {
            log->log(util::Log::SEVERE, "Could not initialize controller thread: %s", error.what());
        }
    }
    // Remembered so that the end of the thread can tell whether the pool attached to it is still
    // the same one.
    apr_pool_t* threadPool = apr_thread_pool_get(thread);

    // True from the first failed connect until the next success. After three failures in a row the
    // warning has been written once and the FINE line three times, and the fourth, successful
    // attempt calls notifyConnected(true).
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
                // The continue skips clean-up and disconnect, since no connection was made and
                // connected_ was not set.
                waitFor(retryWaitMicros_);
                continue;
            }
            if (util::Log::isLoggable(log, util::Log::INFO)) {
                log->log(util::Log::INFO, "Control channel connected successfully");
            }
            try {
                // Runs before the first command is read, so caches are reset before new settings
                // arrive. A std::exception from the hook is logged and the connection is still
                // used.
                notifyConnected(lossReported);
            } catch (const std::exception& error) {
                if (util::Log::isLoggable(log, util::Log::SEVERE)) {
                    log->log(util::Log::SEVERE, "Exception while notifying control channel connected: %s", error.what());
                }
            }
            // Reset only after notifyConnected, which needs to know whether a loss came before
            // this connection.
            lossReported = false;
            try {
                // Returns normally when a handler ended the loop, for instance for a reconnect. A
                // failed read or a failing handler leaves it by an exception instead.
                runCommandLoop();
            } catch (const std::exception& error) {
                // During a shut-down the connection is closed on purpose and the read fails as
                // expected, so nothing is logged and no clean-up is run here.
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
        // Still true when a handler ended the loop or threw while the socket was up. cleanup() can
        // then run a second time after the one in the exception handler, so overrides have to
        // tolerate repeated calls.
        if (isConnected()) {
            callCleanup();
            disconnect();
        }
        // Also covers a connection that broke by itself, where isConnected() was already false and
        // disconnect() was skipped.
        connected_.store(false);
        // Paces reconnects, and also sets how often the thread looks for the instrumentation
        // channel while that is down.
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

// An override of cleanup() may throw. Catching the exception here lets the thread go on to
// disconnect and retry.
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

// Returns 0 or a status code. connected_ is set only on full success, so an attempt that was
// overtaken by a shut-down is reported as aborted even if the handshake itself went through.
int32_t Controller::connect() {
    if (shutdownRequested_.load()) return STATUS_CONNECTION_ABORTED;
    InstrumentorClient* instrumentation = agent_->getInstrumentorClient();
    // The ping goes out before the channel's state is tested again under the lock, so that test
    // can take a failed ping into account.
    if (instrumentation != nullptr && instrumentation->isConnected()) instrumentation->ping();
    // Set before the mutex is taken: shutdown and the connection-lost hook then either see it
    // or are seen by the checks below.
    connecting_.store(true);
    client_->lock();
    int32_t result = 0;
    try {
        // Taking the lock may have taken time, so both conditions are tested again. The
        // connection-lost hook or shutdown() may have run in between.
        if (shutdownRequested_.load() || !isInstrumentationConnected()) {
            result = STATUS_CONNECTION_ABORTED;
        } else {
            result = client_->connect(Client::REASON_FIRST_CONNECT);
            // A shut-down that arrived during the handshake wins, and the thread does not enter
            // the command loop.
            if (result == 0 && shutdownRequested_.load()) result = STATUS_CONNECTION_ABORTED;
        }
    } catch (...) {
        // connecting_ has to be cleared on this path too. Left set, it would make onConnection go
        // on acting without the lock.
        client_->unlock();
        connecting_.store(false);
        throw;
    }
    client_->unlock();
    connecting_.store(false);
    if (result == 0) {
        // Set before the signal, because init_internal tests isConnected() as soon as it wakes.
        connected_.store(true);
        signalStartChange();
    }
    return result;
}

// The state is tested under the lock so that it cannot change between the test and the log-off. If
// the client has already lost the connection no log-off is sent, and the caller clears connected_
// itself.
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

// Sleeps in steps of at most POLL_MICROS so that a shut-down is noticed within one step. With two
// and a half steps to wait, it sleeps two full ones and then the remaining half. If the clock is
// set back behind the start, the wait ends at once, since it could otherwise last far too long.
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
    // There are two ways out: a return when a handler asks for it, and an exception from a read or
    // a handler. A shut-down has no test of its own here; it shows up as a failed read.
    util::Log* log = getLog();
    util::CpuConsumption* cpu = agent_->getCpuConsumption();
    for (;;) {
        int32_t command = 0;
        int32_t value = 0;
        int32_t size = 0;
        // Reads run without the client's lock taken here. The thread spends its idle time in this
        // call, and shutdown() must be able to get the lock meanwhile to end the connection.
        client_->readCommand(command, value, size);
        lastCommand_.store(command);
        if (isDebugController() && util::Log::isLoggable(log, util::Log::DEBUG)) {
            log->log(util::Log::DEBUG, "Controller: command %3i %s, value = %i, size = %i", static_cast<int>(command),
                     getCommandName(command), static_cast<int>(value), static_cast<int>(size));
        }
        // readCommand refused negative and oversized sizes before anything was allocated.
        communication::ByteBuffer payload(static_cast<uint32_t>(size));
        // The payload is read in full before the command runs, so a handler that reads too little
        // or fails does not leave bytes behind that would be taken for the next command.
        client_->readPayload(payload, size);
        // Switches the buffer from filling to reading: position at the start, limit at the end of
        // what was received.
        payload.flip();
        // The fault episode ends as soon as a command has been read completely, before it is run.
        // Repeated read failures are thus logged once and counted, while an exception thrown by
        // the handler itself starts a new episode.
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

// A derived controller sees the command first. REPLY_UNKNOWN and REPLY_OK both pass it on to the
// command table; any other code is sent as the reply and ends the command, without marking it as
// received. Both stages share one payload, so an override that passes a command on has to leave
// the read position as it found it.
bool Controller::dispatch(int32_t command, int32_t value, communication::ByteBuffer& payload) {
    const int32_t technologyReply = handleTechnologyCommand(command, value, payload);
    if (technologyReply != REPLY_OK && technologyReply != REPLY_UNKNOWN) {
        client_->writeReply(technologyReply);
        client_->flush();
        return true;
    }
    // Handlers that end the loop flush their output themselves, because this path skips the flush
    // below. It also leaves the received mark unset.
    if (!executeCommand(command, value, payload)) return false;
    client_->flush();
    // Codes outside the set raise its range exception here, which ends the loop.
    if (!receivedCommands_.isSet(command)) receivedCommands_.set(command);
    return true;
}

// The command table

const char* Controller::getCommandName(int32_t command) {
    // Covers a code without a row as well as a row without a name, so the result can go straight
    // into a log line.
    const CommandRow* row = findCommand(command);
    return row != nullptr && row->name != nullptr ? row->name : "<unknown>";
}

bool Controller::executeCommand(int32_t command, int32_t value, communication::ByteBuffer& payload) {
    util::Log* log = getLog();
    // Taken before the handler runs. Handlers use it to stay silent about the first value of a
    // setting and to log later changes only.
    const bool executedBefore = receivedCommands_.isSet(command);
    // Includes the isLoggable test, so a handler that finds debug set can write to the log without
    // testing it again.
    const bool debug = isDebugController() && util::Log::isLoggable(log, util::Log::DEBUG);
    const CommandCall call{command, value, payload, executedBefore, debug, log};
    const CommandRow* row = findCommand(command);
    // An unknown command is answered and the loop goes on, so a collector that sends codes without
    // a handler here does not lose the connection.
    if (row == nullptr || row->handler == nullptr) {
        if (util::Log::isLoggable(log, util::Log::SEVERE)) {
            log->log(util::Log::SEVERE, "Controller: Received unknown command %i", static_cast<int>(command));
        }
        client_->writeReply(REPLY_UNKNOWN);
        return true;
    }
    return row->handler(*this, call);
}

// The constant true lets a handler end with "return c.replyOk()", which sends the reply and keeps
// the command loop running.
bool Controller::replyOk() {
    client_->writeReply(REPLY_OK);
    return true;
}

namespace {

// Evaluated at compile time for the table below. Equal neighbours fail as well: for the codes 1,
// 3, 3 the check stops at i = 2. The binary search depends on this order.
template <typename Row, size_t N>
constexpr bool isStrictlyAscending(const Row (&rows)[N]) {
    for (size_t i = 1; i < N; ++i) {
        if (rows[i - 1].code >= rows[i].code) return false;
    }
    return true;
}

}  // namespace

// Every command the controller knows, in code order. A row without a handler takes the
// unknown-command path; one without a name shows as "<unknown>". A handler returns false when
// the command ends the command loop.
const Controller::CommandRow* Controller::findCommand(int32_t command) {
    using C = Controller;
    using Call = CommandCall;
    // Handlers that more than one code shares.
    static constexpr CommandHandler replyOnly = [](C& c, const Call&) { return c.replyOk(); };
    // Writes no reply of its own; handleMemoryDump has to send it before the dump begins.
    static constexpr CommandHandler memoryDump = [](C& c, const Call& a) {
        c.handleMemoryDump(a.command, a.value, a.payload);
        return true;
    };
    // Shows the usual pattern of this table: read the payload into parameters_, call the hook that
    // passes the values on, then reply. The hook has to come after the read because it takes no
    // arguments. If the read throws, no reply is sent.
    static constexpr CommandHandler sqlInfo = [](C& c, const Call& a) {
        c.client_->readSqlProperties(a.payload, c.parameters_);
        c.publishSQLProperties();
        return c.replyOk();
    };
    // Writes no reply at all; dispatch just flushes and marks the command as received.
    static constexpr CommandHandler nothing = [](C&, const Call&) { return true; };
    // The lambdas capture nothing, so they convert to plain function pointers and the table can be
    // constexpr. Being defined inside a member function, they can reach the controller's private
    // members through c. A new row has to go in at the place its code demands, or the
    // static_assert below fails.
    static constexpr CommandRow rows[] = {
        {COMMAND_NOCMD, "COMMAND_NOCMD", nullptr},
        {COMMAND_CAPTURE, "COMMAND_CAPTURE",
         [](C& c, const Call& a) {
             c.handleCapture(a.value, a.executedBefore);
             return c.replyOk();
         }},
        {COMMAND_TRACEMODE, "COMMAND_TRACEMODE", nullptr},
        {3, "<obsolete>", nullptr},
        {COMMAND_HALT, "COMMAND_HALT", nullptr},
        {COMMAND_GETSTATISTICS, "COMMAND_GETSTATISTICS",
         [](C& c, const Call&) {
             c.sendStatistics();
             return true;
         }},
        {COMMAND_GETINFO, "COMMAND_GETINFO", nullptr},
        {COMMAND_REDEFINE_CLASSES, "COMMAND_REDEFINE_CLASSES",
         [](C& c, const Call& a) {
             c.redefineClasses(a.payload, a.value, a.command);
             return true;
         }},
        {COMMAND_ENABLE_LOGGING, "COMMAND_ENABLE_LOGGING", nullptr},
        {COMMAND_LOGGING_MESSAGE_SIZE, "COMMAND_LOGGING_MESSAGE_SIZE", nullptr},
        {COMMAND_RUNGC, "COMMAND_RUNGC",
         [](C& c, const Call& a) {
             if (a.debug) a.log->log(util::Log::DEBUG, "Got RunGC command");
             // The agent's result becomes the reply, so a collection that could not be run is
             // reported as failed.
             c.client_->writeReply(c.agent_->runGarbageCollector() ? REPLY_OK : REPLY_FAILED);
             return true;
         }},
        {COMMAND_CREATE_MEMORY_DUMP, "COMMAND_CREATE_MEMORY_DUMP", memoryDump},
        {COMMAND_RMIIIOP_FLAG, "COMMAND_RMIIIOP_FLAG", nullptr},
        {COMMAND_CREATE_THREAD_DUMP, "COMMAND_CREATE_THREAD_DUMP",
         [](C& c, const Call& a) {
             // The value is inverted: 0 passes true and any other number passes false. No reply is
             // written here.
             c.agent_->createThreadDump(a.value == 0);
             return true;
         }},
        {COMMAND_SERVLET_INFO, "COMMAND_SERVLET_INFO",
         [](C& c, const Call& a) {
             c.client_->readAspnetProperties(a.payload, c.parameters_);
             c.publishWebRequestProperties();
             c.publishWebRequestFlags();
             return c.replyOk();
         }},
        {COMMAND_THREADSTACKTRACE, "COMMAND_THREADSTACKTRACE", nullptr},
        {COMMAND_GROUPIDS, "COMMAND_GROUPIDS", nullptr},
        {17, "<obsolete>", nullptr},
        {18, "<obsolete>", nullptr},
        {COMMAND_EXCEPTION_INFO, "COMMAND_EXCEPTION_INFO",
         [](C& c, const Call& a) {
             // The hook runs only when the read returns true, while the reply is sent in either
             // case.
             if (c.client_->readExceptionProperties(a.payload, c.parameters_)) c.publishExceptionProperties();
             return c.replyOk();
         }},
        {COMMAND_LOGGING_INFO, "COMMAND_LOGGING_INFO",
         [](C& c, const Call& a) {
             if (c.client_->readLoggingProperties(a.payload, c.parameters_)) c.publishLoggingProperties();
             return c.replyOk();
         }},
        {COMMAND_GETHIBERNATEOVERVIEWSTATISTICS, "COMMAND_GETHIBERNATEOVERVIEWSTATISTICS", nullptr},
        {COMMAND_CREATE_EXTENDED_MEMORY_DUMP, "COMMAND_CREATE_EXTENDED_MEMORY_DUMP", memoryDump},
        {COMMAND_WEAKREFHEAPDUMP, "COMMAND_WEAKREFHEAPDUMP",
         [](C& c, const Call& a) {
             if (a.debug) a.log->log(util::Log::DEBUG, "Got Weak Reference Heap Dump command");
             // Exactly 1 passes true; 0 and other numbers pass false. The base hook is empty, so
             // an override has to write any reply that is needed.
             c.createWeakRefHeapDump(a.value == 1);
             return true;
         }},
        {COMMAND_EJB_INFO, "COMMAND_EJB_INFO",
         [](C& c, const Call& a) {
             c.client_->readEjbProperties(a.payload);
             return c.replyOk();
         }},
        {COMMAND_JDBC_INFO, "COMMAND_JDBC_INFO", sqlInfo},
        {COMMAND_JMS_INFO, "COMMAND_JMS_INFO",
         [](C& c, const Call& a) {
             c.client_->readJmsProperties(a.payload);
             c.publishMessagingProperties();
             return c.replyOk();
         }},
        {COMMAND_ADODOTNET_INFO, "COMMAND_ADODOTNET_INFO", sqlInfo},
        {COMMAND_TIBCO_INFO, "COMMAND_TIBCO_INFO",
         [](C& c, const Call& a) {
             c.client_->readTibcoProperties(a.payload);
             c.publishMessagingProperties();
             return c.replyOk();
         }},
        {COMMAND_HEAP_INFO, "COMMAND_HEAP_INFO",
         [](C& c, const Call& a) {
             c.client_->readHeapProperties(a.payload, c.parameters_);
             c.publishHeapProperties();
             return c.replyOk();
         }},
        {COMMAND_MSMQ_INFO, "COMMAND_MSMQ_INFO",
         [](C& c, const Call& a) {
             c.client_->readMsmqProperties(a.payload, c.parameters_);
             c.publishMessagingProperties();
             return c.replyOk();
         }},
        {COMMAND_WEBSERVICE_INFO, "COMMAND_WEBSERVICE_INFO",
         [](C& c, const Call& a) {
             if (c.client_->readWebserviceProperties(a.payload, c.parameters_)) c.publishWebserviceProperties();
             return c.replyOk();
         }},
        {32, "<obsolete>", nullptr},
        {COMMAND_EXECPATH_PERCENTAGE, "COMMAND_EXECPATH_PERCENTAGE",
         [](C& c, const Call& a) {
             // The value is in thousandths of a percent, as printStatus shows by dividing by 1000:
             // 25000 stands for 25.0 percent. The change is logged only if an earlier value was
             // received, but the hook runs even when the value is unchanged.
             if (a.value != c.parameters_.chainletPercentage.load()) {
                 c.parameters_.chainletPercentage.store(a.value);
                 if (a.executedBefore && util::Log::isLoggable(a.log, util::Log::INFO)) {
                     a.log->log(util::Log::INFO, "Execpath Percentage properties changed (new value: %d)",
                                static_cast<int>(a.value));
                 }
             }
             c.publishChainletPercentage();
             return c.replyOk();
         }},
        {COMMAND_SESSIONRECORDING_START, "COMMAND_SESSIONRECORDING_START",
         [](C& c, const Call& a) {
             c.client_->readSessionRecordingName(a.payload, c.parameters_);
             c.publishSessionRecording();
             return c.replyOk();
         }},
        {COMMAND_SESSIONRECORDING_STOP, "COMMAND_SESSIONRECORDING_STOP",
         [](C& c, const Call&) {
             // An empty name marks the end of the recording. The same hook serves start and stop,
             // so it tells them apart by the name.
             c.parameters_.sessionRecordingName.publish(util::String());
             c.publishSessionRecording();
             return c.replyOk();
         }},
        {COMMAND_NOOP, "COMMAND_NOOP",
         [](C& c, const Call&) {
             // The reply with the time comes first. The cloud result follows on this occasion
             // because detection can finish after the command that started it, and this command
             // gives a regular chance to look. The detector exists only once the virtualization
             // command has been received.
             c.handleNoop();
             if (c.virtualizationDetector_ != nullptr && c.virtualizationDetector_->isDetectionDone()) {
                 communication::EventSender* sender = c.agent_->getEventSender();
                 if (sender != nullptr) {
                     EventSenderCloudSender cloudSender(sender);
                     c.virtualizationDetector_->sendCloudDetected(&cloudSender);
                 } else {
                     c.virtualizationDetector_->sendCloudDetected(nullptr);
                 }
             }
             return true;
         }},
        {COMMAND_METHOD_CAPTURE, "COMMAND_METHOD_CAPTURE",
         [](C& c, const Call& a) {
             // The handler updates the list and logs a change; the hook runs even if the list
             // stayed the same.
             c.handleMethodList(a.command, a.payload, c.parameters_.methodCaptureList,
                                "Method Capture list (Blacklist) changed.", a.executedBefore);
             c.publishBlackListMethodCapture();
             return c.replyOk();
         }},
        {COMMAND_METHOD_ENTRYPOINT, "COMMAND_METHOD_ENTRYPOINT",
         [](C& c, const Call& a) {
             c.handleMethodList(a.command, a.payload, c.parameters_.methodEntryPointList,
                                "Method Entrypoint list (Whitelist) changed.", a.executedBefore);
             c.publishWhiteListMethodEntryPoint();
             return c.replyOk();
         }},
        {COMMAND_GLOBALSENSORTYPE_CAPTURE, "COMMAND_GLOBALSENSORTYPE_CAPTURE",
         [](C& c, const Call& a) {
             c.handleSensorTypeList(a.payload, c.parameters_.sensorTypeCaptureList,
                                    "Global Sensortype Capture list (BlackList) changed.", a.executedBefore);
             c.publishBlackListGlobalSensorTypeCapture();
             return c.replyOk();
         }},
        {COMMAND_GLOBALSENSORTYPE_ENTRYPOINT, "COMMAND_GLOBALSENSORTYPE_ENTRYPOINT",
         [](C& c, const Call& a) {
             c.handleSensorTypeList(a.payload, c.parameters_.sensorTypeEntryPointList,
                                    "Global Sensortype Entrypoint list (WhiteList) changed.", a.executedBefore);
             c.publishWhitListGlobalSensorTypeEntryPoint();
             // The capture state is published again after this list, which the handler of the
             // sensor type blacklist above does not do.
             c.publishIsCapture();
             return c.replyOk();
         }},
        {COMMAND_SYNCTHRESHOLD, "COMMAND_SYNCTHRESHOLD", nullptr},
        {COMMAND_STRINGCAPTURELENGTH, "COMMAND_STRINGCAPTURELENGTH",
         [](C& c, const Call& a) {
             // Keeps the low 16 bits and reads them as a signed number: 0x10064 gives 100 and
             // 0xffff gives -1. The comparison uses the shortened value, so two numbers that
             // differ only in their upper bits count as equal.
             const int16_t length = static_cast<int16_t>(a.value & 0xffff);
             if (length != c.parameters_.stringCaptureLength.load()) {
                 c.parameters_.stringCaptureLength.store(length);
                 if (a.executedBefore && util::Log::isLoggable(a.log, util::Log::INFO)) {
                     a.log->log(util::Log::INFO, "String Capture Length option changed (new value: %d)",
                                static_cast<int>(length));
                 }
             }
             if (a.debug) {
                 a.log->log(util::Log::DEBUG, "max. string capture length = %i",
                            static_cast<int>(c.parameters_.stringCaptureLength.load()));
             }
             c.publishStringCaptureLength();
             return c.replyOk();
         }},
        {COMMAND_ADD_JMX_SUBSCRIPTION, "COMMAND_ADD_JMX_SUBSCRIPTION",
         [](C& c, const Call& a) {
             c.client_->addJmxSubscription(a.payload);
             return c.replyOk();
         }},
        {COMMAND_REMOVE_JMX_SUBSCRIPTION, "COMMAND_REMOVE_JMX_SUBSCRIPTION",
         [](C& c, const Call& a) {
             c.client_->removeJmxSubscription(a.payload);
             return c.replyOk();
         }},
        {COMMAND_UPDATE_JMX_SUBSCRIPTION, "COMMAND_UPDATE_JMX_SUBSCRIPTION",
         [](C& c, const Call& a) {
             c.client_->updateJmxSubscription(a.payload);
             return c.replyOk();
         }},
        {COMMAND_REMOVE_ALL_JMX_SUBSCRIPTIONS, "COMMAND_REMOVE_ALL_JMX_SUBSCRIPTIONS", replyOnly},
        {COMMAND_REQUEST_JMX_APPSERVER_PLATFORM_ID, "COMMAND_REQUEST_JMX_APPSERVER_PLATFORM_ID", replyOnly},
        {COMMAND_APPLY_CHANGES, "COMMAND_APPLY_CHANGES",
         [](C& c, const Call& a) {
             c.client_->applyChanges(a.payload);
             return c.replyOk();
         }},
        {COMMAND_CAPTURECPUTIMES, "COMMAND_CAPTURECPUTIMES",
         [](C& c, const Call& a) {
             // The mode and the on/off flag derived from it are stored together here. Any mode
             // other than 0 switches the flag on, so 1 (enabled) and 2 (automatic) look alike to
             // code that reads just the flag.
             if (a.value != c.parameters_.captureCpuTimesMode.load()) {
                 c.parameters_.captureCpuTimesMode.store(a.value);
                 c.parameters_.captureCpuTimes.store(a.value != 0);
                 if (a.executedBefore && util::Log::isLoggable(a.log, util::Log::INFO)) {
                     a.log->log(util::Log::INFO, "Capture CPU Times option changed (new value: %s)",
                                captureCpuTimesName(a.value));
                 }
             }
             c.publishCaptureCpuTimes();
             return c.replyOk();
         }},
        {COMMAND_SYNCENABLED, "COMMAND_SYNCENABLED", nullptr},
        {COMMAND_INITIAL_SETUP_COMPLETED, "COMMAND_INITIAL_SETUP_COMPLETED",
         [](C& c, const Call&) {
             // Stored before the signal, because init_internal waits for this flag and tests it
             // when it wakes; start() may return from here on. The reply goes to the client before
             // the hook runs, so an exception in the hook comes after it.
             c.initialSetupCompleted_.store(1);
             c.signalStartChange();
             c.printStatus();
             c.client_->writeReply(REPLY_OK);
             c.publishInitialSetupCompleted();
             return true;
         }},
        {COMMAND_OVERRIDE_LOGLEVELS, "COMMAND_OVERRIDE_LOGLEVELS",
         [](C& c, const Call& a) {
             // Both levels are read whatever the override flag says. The value decides in
             // publishLoglevels whether they count or the configured levels apply again.
             int32_t consoleLevel = 0;
             int32_t fileLevel = 0;
             c.client_->readLogLevels(a.payload, consoleLevel, fileLevel);
             c.publishLoglevels(a.value != 0, consoleLevel, fileLevel);
             return c.replyOk();
         }},
        {COMMAND_CAPTURE_EVENT_STATISTICS, "COMMAND_CAPTURE_EVENT_STATISTICS",
         [](C& c, const Call& a) {
             // Only the value 1 switches the statistics on.
             c.parameters_.captureEventStatistics.store(a.value == 1);
             c.publishCaptureEventStatistics();
             return c.replyOk();
         }},
        {COMMAND_EXTENDED_ADD_JMX_SUBSCRIPTION, "COMMAND_EXTENDED_ADD_JMX_SUBSCRIPTION",
         [](C& c, const Call& a) {
             c.client_->addExtendedJmxSubscription(a.payload);
             return c.replyOk();
         }},
        {COMMAND_EXTENDED_ADD_PMI_SUBSCRIPTION, "COMMAND_EXTENDED_ADD_PMI_SUBSCRIPTION",
         [](C& c, const Call& a) {
             c.client_->addExtendedPmiSubscription(a.payload);
             return c.replyOk();
         }},
        {COMMAND_EXTENDED_REMOVE_SUBSCRIPTION, "COMMAND_EXTENDED_REMOVE_SUBSCRIPTION",
         [](C& c, const Call& a) {
             c.client_->removeSubscription(a.payload);
             return c.replyOk();
         }},
        {COMMAND_EXTENDED_REMOVE_ALL_SUBSCRIPTIONS, "COMMAND_EXTENDED_REMOVE_ALL_SUBSCRIPTIONS",
         [](C& c, const Call&) {
             c.removeAllPerfMonSubscriptions();
             return c.replyOk();
         }},
        {COMMAND_EXTENDED_ADD_PERF_MON_SUBSCRIPTION, "COMMAND_EXTENDED_ADD_PERF_MON_SUBSCRIPTION",
         [](C& c, const Call& a) {
             c.client_->addPerfMonSubscription(a.payload);
             return c.replyOk();
         }},
        {COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS, "COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS",
         [](C& c, const Call& a) {
             c.client_->addBulkSubscriptions(a.payload, a.value, a.command);
             return c.replyOk();
         }},
        {COMMAND_HOT_SENSOR_PLACEMENT_RECOVERY_DATA, "COMMAND_HOT_SENSOR_PLACEMENT_RECOVERY_DATA",
         [](C& c, const Call& a) {
             c.handleRecoveryData(a.payload);
             return c.replyOk();
         }},
        {COMMAND_EXTENDED_ADD_PROC_PERF_SUBSCRIPTIONS, "COMMAND_EXTENDED_ADD_PROC_PERF_SUBSCRIPTIONS", nullptr},
        {COMMAND_SERVER_ID, "COMMAND_SERVER_ID",
         [](C& c, const Call& a) {
             // This command gets no reply code; the id is stored and the hook is told.
             c.parameters_.serverId.store(a.value);
             c.publishServerNameHash();
             if (a.debug) a.log->log(util::Log::DEBUG, "ServerID = %i", static_cast<int>(a.value));
             return true;
         }},
        {COMMAND_MEASUREOVERHEAD, "COMMAND_MEASUREOVERHEAD",
         [](C& c, const Call& a) {
             if (a.debug) a.log->log(util::Log::DEBUG, "MeasureOverhead = %s", a.value != 0 ? "true" : "false");
             return c.replyOk();
         }},
        {COMMAND_CONFIGURE_MEASUREOVERHEAD, "COMMAND_CONFIGURE_MEASUREOVERHEAD",
         [](C& c, const Call& a) {
             c.client_->readMeasureOverheadConfiguration(a.payload);
             return c.replyOk();
         }},
        {COMMAND_REQUEST_LOGFILES, "COMMAND_REQUEST_LOGFILES", nullptr},
        {COMMAND_START_SAMPLING, "COMMAND_START_SAMPLING", nullptr},
        {COMMAND_STOP_SAMPLING, "COMMAND_STOP_SAMPLING", nullptr},
        {COMMAND_CAPTUREDESCHEDULEDTIME, "COMMAND_CAPTUREDESCHEDULEDTIME", nullptr},
        {COMMAND_REQUEST_METRIC_BROWSE_DATA, "COMMAND_REQUEST_METRIC_BROWSE_DATA",
         [](C& c, const Call& a) {
             c.agent_->browseMetrics(a.value);
             return true;
         }},
        {COMMAND_CANCEL_METRIC_BROWSE, "COMMAND_CANCEL_METRIC_BROWSE",
         [](C& c, const Call&) {
             c.agent_->cancelBrowseMetrics();
             return true;
         }},
        {COMMAND_TEST_METRIC_JMX, "COMMAND_TEST_METRIC_JMX", nothing},
        {COMMAND_TEST_METRIC_PMI, "COMMAND_TEST_METRIC_PMI", nothing},
        {COMMAND_TEST_METRIC_PERFMON, "COMMAND_TEST_METRIC_PERFMON",
         [](C& c, const Call&) {
             c.client_->writeString(util::String());
             return true;
         }},
        {COMMAND_JAVASCRIPT_INFO, "COMMAND_JAVASCRIPT_INFO",
         [](C& c, const Call& a) {
             c.client_->readJavaScriptInfo(a.payload);
             return c.replyOk();
         }},
        {COMMAND_NETWORK_INFO, "COMMAND_NETWORK_INFO",
         [](C& c, const Call& a) {
             c.client_->readNetworkInfo(a.payload);
             return c.replyOk();
         }},
        {COMMAND_SHUTDOWN, "COMMAND_SHUTDOWN",
         [](C& c, const Call& a) {
             c.handleShutdown(a.payload);
             return true;
         }},
        {COMMAND_ENDUSER_TAGGING_INFO, "COMMAND_ENDUSER_TAGGING_INFO",
         [](C& c, const Call& a) {
             c.client_->readEndUserTaggingInfo(a.payload, c.parameters_);
             c.publishEndUserTaggingProperties();
             return c.replyOk();
         }},
        {COMMAND_GLOBALSENSORTYPE_ENABLE, "COMMAND_GLOBALSENSORTYPE_ENABLE",
         [](C& c, const Call& a) {
             // Passing null as the message keeps changes of this list out of the log.
             c.handleSensorTypeList(a.payload, c.parameters_.sensorTypeEnableList, nullptr, a.executedBefore);
             c.publishGlobalSensorTypeEnable();
             return c.replyOk();
         }},
        {COMMAND_LIST_LOGFILES, "COMMAND_LIST_LOGFILES",
         [](C& c, const Call& a) {
             // The hook for the sub-agents' files runs first, so what it collects can go into the
             // list sent by the next call.
             c.listSubAgentLogFiles();
             c.client_->sendLogFileList(a.value != 0);
             return true;
         }},
        {COMMAND_REQUEST_LOGFILE, "COMMAND_REQUEST_LOGFILE",
         [](C& c, const Call& a) {
             c.handleRequestLogFile(a.payload);
             return true;
         }},
        {COMMAND_DISABLE_INSTRUMENTATION, "COMMAND_DISABLE_INSTRUMENTATION",
         [](C& c, const Call& a) { return c.handleDisableInstrumentation(a.payload); }},
        {COMMAND_SEND_AGENT_OPTIONS, "COMMAND_SEND_AGENT_OPTIONS",
         [](C& c, const Call& a) {
             // The options object belongs to this handler and is deleted on both paths.
             // updateAgentOptions must therefore not keep the pointer.
             util::Properties* options = c.client_->readAgentOptions(a.payload);
             try {
                 c.updateAgentOptions(options);
             } catch (...) {
                 delete options;
                 throw;
             }
             delete options;
             return c.replyOk();
         }},
        {COMMAND_SET_TIMER, "COMMAND_SET_TIMER", nullptr},
        {COMMAND_START_TRANSACTIONSAMPLING, "COMMAND_START_TRANSACTIONSAMPLING",
         [](C& c, const Call& a) {
             int32_t mode = 0;
             int64_t interval = 0;
             // Sampling starts before the reply is written, and the reply carries the table size
             // instead of a status code. The 64-bit mask keeps its low 32 bits.
             c.client_->readTransactionSamplingParameters(a.payload, mode, interval);
             c.startTransactionSampling(mode, interval);
             c.client_->writeReply(
                 static_cast<int32_t>(c.configuration_->getMaxSamplingMethodTableSize() & 0xffffffff));
             // The state is remembered only to log transitions: a second start command without a
             // stop in between calls startTransactionSampling again but adds no log line.
             if (c.transactionSamplingState_ != SAMPLING_STARTED) {
                 if (util::Log::isLoggable(a.log, util::Log::INFO)) {
                     a.log->log(util::Log::INFO, "Transaction sampling started.");
                 }
                 c.transactionSamplingState_ = SAMPLING_STARTED;
             }
             return true;
         }},
        {COMMAND_STOP_TRANSACTIONSAMPLING, "COMMAND_STOP_TRANSACTIONSAMPLING",
         [](C& c, const Call& a) {
             // Stops first and logs only if the state was not already stopped. No reply code is
             // written.
             c.stopTransactionSampling();
             if (c.transactionSamplingState_ != SAMPLING_STOPPED) {
                 if (util::Log::isLoggable(a.log, util::Log::INFO)) {
                     a.log->log(util::Log::INFO, "Transaction sampling stopped.");
                 }
                 c.transactionSamplingState_ = SAMPLING_STOPPED;
             }
             return true;
         }},
        {COMMAND_START_AMBIENTSAMPLING, "COMMAND_START_AMBIENTSAMPLING",
         [](C& c, const Call& a) {
             // Answers with the size of the sampling table, like the start of transaction
             // sampling, but keeps no state and logs nothing.
             c.startAmbientSampling(c.client_->readAmbientSamplingInterval(a.payload));
             c.client_->writeReply(
                 static_cast<int32_t>(c.configuration_->getMaxSamplingMethodTableSize() & 0xffffffff));
             return true;
         }},
        {COMMAND_STOP_AMBIENTSAMPLING, "COMMAND_STOP_AMBIENTSAMPLING",
         [](C& c, const Call&) {
             c.stopAmbientSampling();
             return true;
         }},
        {COMMAND_CLEAR_TRANSACTIONSAMPLING_CACHE, "COMMAND_CLEAR_TRANSACTIONSAMPLING_CACHE",
         [](C& c, const Call&) {
             c.clearTransactionSamplingCache();
             return true;
         }},
        {COMMAND_COLLECTOR_RECOVERED, "COMMAND_COLLECTOR_RECOVERED", replyOnly},
        {COMMAND_REQUEST_ALL_MEASUREMENT_TAGS, "COMMAND_REQUEST_ALL_MEASUREMENT_TAGS", replyOnly},
        {COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_BASE_MEASURE, "COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_BASE_MEASURE",
         replyOnly},
        {COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_SUB_MEASURE, "COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_SUB_MEASURE",
         replyOnly},
        {COMMAND_REQUEST_MEASUREMENT_TAG_VALUE, "COMMAND_REQUEST_MEASUREMENT_TAG_VALUE", replyOnly},
        {COMMAND_JS_AGENT_INJECTION_MODE, "COMMAND_JS_AGENT_INJECTION_MODE",
         [](C& c, const Call& a) {
             // Starting values that reach the hook unless readInjectionMode replaces them.
             util::String mode("auto");
             bool flagA = false;
             bool flagB = true;
             SpecificInjectionSettings settings;
             c.client_->readInjectionMode(a.payload, mode, flagA, flagB, settings);
             c.publishJsAgentInjectionSettings(mode, flagA, flagB, settings);
             return c.replyOk();
         }},
        {COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS_FINISHED, "COMMAND_EXTENDED_ADD_BULK_SUBSCRIPTIONS_FINISHED",
         [](C& c, const Call& a) {
             c.client_->finishBulkSubscriptions(a.payload);
             return c.replyOk();
         }},
        {COMMAND_CLEAR_STRING_CACHE, "COMMAND_CLEAR_STRING_CACHE",
         [](C& c, const Call& a) {
             c.handleClearCache(a.payload, false);
             return true;
         }},
        {COMMAND_RENDERING_PROPERTIES, "COMMAND_RENDERING_PROPERTIES",
         [](C& c, const Call& a) {
             c.client_->readRenderingProperties(a.payload);
             return c.replyOk();
         }},
        {COMMAND_NOTIFY_SERVER_CONNECTED, "COMMAND_NOTIFY_SERVER_CONNECTED",
         [](C& c, const Call& a) {
             c.notifyServerConnected(a.value != 0);
             return true;
         }},
        {COMMAND_NOTIFY_HEADERS_LIST, "COMMAND_NOTIFY_HEADERS_LIST",
         [](C& c, const Call& a) {
             c.client_->readHeadersList(a.payload, c.parameters_);
             c.publishHeadersList();
             return true;
         }},
        {COMMAND_CUSTOM_SENSOR_PROPERTIES, "COMMAND_CUSTOM_SENSOR_PROPERTIES",
         [](C& c, const Call& a) {
             c.client_->readCustomSensorProperties(a.payload);
             return c.replyOk();
         }},
        {COMMAND_VIRTUALIZATION_AND_CLOUD_DETECTION, "COMMAND_VIRTUALIZATION_AND_CLOUD_DETECTION",
         [](C& c, const Call&) {
             c.handleVirtualization();
             return true;
         }},
        {COMMAND_SESSIONRECORDING_STATE, "COMMAND_SESSIONRECORDING_STATE",
         [](C& c, const Call& a) {
             c.client_->readSessionRecordingState(a.payload, c.parameters_);
             c.publishSessionRecordingState();
             return c.replyOk();
         }},
        {COMMAND_CLIENTSIDE_WEBREQUEST_INFO, "COMMAND_CLIENTSIDE_WEBREQUEST_INFO",
         [](C& c, const Call& a) {
             c.client_->readClientSideWebrequestProperties(a.payload, c.parameters_);
             c.publishClientSideWebrequestProperties();
             return c.replyOk();
         }},
        {COMMAND_GENERIC_PROPERTIES, "COMMAND_GENERIC_PROPERTIES",
         [](C& c, const Call& a) {
             c.client_->writeReply(c.handleGenericProperties(a.payload, false) ? REPLY_OK : REPLY_FAILED);
             return true;
         }},
        {COMMAND_UPDATE_KIVO_DEBUGGING_STATE, "COMMAND_UPDATE_KIVO_DEBUGGING_STATE",
         [](C& c, const Call& a) {
             c.client_->readKivoDebuggingState(a.payload, c.parameters_);
             // The debugging state has no hook of its own; it is passed on together with the
             // client-side web request properties.
             c.publishClientSideWebrequestProperties();
             return c.replyOk();
         }},
        {COMMAND_MONGODB_INFO, "COMMAND_MONGODB_INFO",
         [](C& c, const Call& a) {
             c.client_->readMongoDbInfo(a.payload);
             return c.replyOk();
         }},
        {COMMAND_PHP_CONFIG, "COMMAND_PHP_CONFIG",
         [](C& c, const Call& a) {
             c.publishPhpConfig(a.payload);
             return c.replyOk();
         }},
        {COMMAND_RESTART_AGENT, "COMMAND_RESTART_AGENT",
         [](C& c, const Call&) {
             c.restartAgent();
             return true;
         }},
        {COMMAND_HADOOP_INFO, "COMMAND_HADOOP_INFO",
         [](C& c, const Call& a) {
             c.client_->readHadoopInfo(a.payload);
             return c.replyOk();
         }},
        {COMMAND_EXTENDED_ADD_HADOOP_SUBSCRIPTIONS, "COMMAND_EXTENDED_ADD_HADOOP_SUBSCRIPTIONS", nullptr},
        {COMMAND_CASSANDRA_CONFIG, "COMMAND_CASSANDRA_CONFIG",
         [](C& c, const Call& a) {
             c.client_->readCassandraConfig(a.payload);
             return c.replyOk();
         }},
        {COMMAND_CLEAR_POOL_CACHE, "COMMAND_CLEAR_POOL_CACHE",
         [](C& c, const Call& a) {
             c.handleClearCache(a.payload, true);
             return true;
         }},
        {COMMAND_UPDATE_COLLECTOR_LIST, "COMMAND_UPDATE_COLLECTOR_LIST",
         [](C& c, const Call& a) {
             // The second argument is false here and true in the handler of
             // COMMAND_RECONNECT_TO_COLLECTOR, which follows the read with a reconnect.
             c.client_->readCollectorList(a.payload, false);
             return c.replyOk();
         }},
        {COMMAND_RECONNECT_AGENT, "COMMAND_RECONNECT_AGENT",
         [](C& c, const Call& a) { return c.handleReconnect(a.command, a.value != 0); }},
        {COMMAND_PROCESS_CONFIG_PROPERTIES, "COMMAND_PROCESS_CONFIG_PROPERTIES",
         [](C& c, const Call& a) {
             c.client_->writeReply(c.handleGenericProperties(a.payload, true) ? REPLY_OK : REPLY_FAILED);
             return true;
         }},
        {COMMAND_RECONNECT_TO_COLLECTOR, "COMMAND_RECONNECT_TO_COLLECTOR",
         [](C& c, const Call& a) {
             // The new list has to be in place before the reconnect, which can then use it. The
             // result of handleReconnect decides whether the command loop ends.
             c.client_->readCollectorList(a.payload, true);
             return c.handleReconnect(a.command, false);
         }},
        // Shown as "<unknown>" in the debug line.
        {COMMAND_AGENT_TICKS, nullptr,
         [](C& c, const Call&) {
             // The answer has a fixed order: reply code, the controller's own ticks, then the time
             // provider's ticks or 0 without a provider. In the base both numbers come from the
             // same provider.
             c.client_->writeReply(REPLY_OK);
             c.client_->writeLong(c.getAgentTicks());
             c.client_->writeLong(c.agent_->getTimeProvider() != nullptr ? c.agent_->getTimeProvider()->getTicks()
                                                                         : 0);
             return true;
         }},
    };
    static_assert(isStrictlyAscending(rows), "command rows must be in strictly ascending code order");
    // lower_bound finds the first row whose code is not below the command. For a code without a
    // row that is the next higher one or the end, so the final test for equality turns both cases
    // into null.
    const CommandRow* end = rows + sizeof(rows) / sizeof(rows[0]);
    const CommandRow* row =
        std::lower_bound(rows, end, command, [](const CommandRow& r, int32_t code) { return r.code < code; });
    return row != end && row->code == command ? row : nullptr;
}

// The first command is published even if it matches the stored value, so the hook learns the state
// at least once. Later commands act on changes only: the values 1, 1, 0 publish, do nothing, then
// log and publish.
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

// Reads the arguments, checks whether a dump is permitted, replies, and only then creates the
// dump. A permitted request is answered with the agent's preparation code.
void Controller::handleMemoryDump(int32_t command, int32_t value, communication::ByteBuffer& payload) {
    util::Log* log = getLog();
    const bool extended = command == COMMAND_CREATE_EXTENDED_MEMORY_DUMP;
    if (isDebugController() && util::Log::isLoggable(log, util::Log::DEBUG)) {
        log->log(util::Log::DEBUG, extended ? "Got Memory Dump receive command" : "Got Simple Memory Dump receive command");
    }
    int32_t a = 0;
    int32_t b = 0;
    // Read before the permission check, so a payload that is too short fails here before any reply
    // is written. Both numbers are passed on as 1 or 0.
    if (extended) {
        a = payload.getInt();
        b = payload.getInt();
    }
    // PCI mode refuses the dump before the agent is asked to prepare one.
    if (configuration_->isEnforcePci()) {
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Prevented memory dump due to pci mode.");
        }
        client_->writeReply(REPLY_FAILED);
        return;
    }
    // The reply is flushed before the dump starts, because dispatch would flush only after the
    // dump had finished and the collector would wait all that time. A preparation that fails sends
    // its code and no dump is made.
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
    // The list is filled in place, so a copy is needed to tell whether anything changed. The
    // pointer in the atomic stays the same throughout.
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
    // Any result other than LIST_CHANGED passes without a log line. A null message and a
    // first-time command are silent too.
    const int32_t result = client_->readSensorTypeList(payload, list);
    if (result == ControllerClient::LIST_CHANGED && executedBefore && message != nullptr) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::INFO)) log->log(util::Log::INFO, "%s", message);
    }
}

// Acts only on the reasons 1 and 2; any other value is logged and the agent keeps running. The
// shut-down is called on the controller thread, inside dispatch, which is the case shutdown()
// handles by not joining itself. No reply code is written.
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

// If the agent deals with the request, the command loop ends: the hook is told which command
// caused it, and false makes runCommandLoop return. Otherwise the reason is passed to
// setInstrumentationEnabled and the loop goes on. This path writes no reply code.
bool Controller::handleDisableInstrumentation(communication::ByteBuffer& payload) {
    const int32_t reason = payload.get();
    // Sends what is still buffered before the agent acts, because dispatch does not flush once
    // this method returns false.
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

// The reply has to be flushed first, as the reconnect may give up the connection it would travel
// on. If the agent declines, the loop continues on the present connection. If it accepts, the hook
// gets the command code here, and cleanup() may call it again with 0.
bool Controller::handleReconnect(int32_t command, bool toNext) {
    client_->writeReply(REPLY_OK);
    client_->flush();
    if (agent_->reconnect(toNext, true)) {
        onCommandLoopEnded(command);
        return false;
    }
    return true;
}

// Looks for the file locally first and asks the sub-agents only when the client cannot serve it.
// The answer comes from another thread through wakeMainThread; if none arrives in time, the
// collector is told that the file is unavailable.
void Controller::handleRequestLogFile(communication::ByteBuffer& payload) {
    const util::String name = payload.getString();
    // Rewinds the payload to just the name that was read, so the client can read it again. If the
    // name took 12 bytes, the limit becomes 12 and the position 0.
    payload.setLimit(payload.position());
    payload.setPosition(0);
    if (client_->handleLogFileRequest(payload)) return;

    {
        // Cleared before the request goes out: its answer can arrive before the request returns.
        // Signals left over from an earlier request do not end this wait.
        std::lock_guard<std::mutex> guard(subAgentLogFileMutex_);
        subAgentLogFileArrived_.store(false);
        subAgentLogFile_.clear();
        // A wait of 0 takes one pending signal and returns without blocking; the loop repeats
        // until none is left.
        while (condition_ != nullptr && condition_->waitFor(0)) {
        }
    }
    requestSubAgentLogFile(name);
    const apr_time_t begin = apr_time_now();
    bool signalled = false;
    // The client's lock is held during this wait, since the command runs inside dispatch.
    // shutdown() sets its flag before it asks for that lock, so testing the flag in each step lets
    // the wait end and the lock come free.
    while (!subAgentLogFileArrived_.load() && !signalled && !shutdownRequested_.load()) {
        const apr_time_t now = apr_time_now();
        // A clock that was set back ends the wait as well, because the remaining time can no
        // longer be worked out.
        if (now < begin || now - begin >= SUBAGENT_LOGFILE_WAIT_MICROS) break;
        int64_t left = SUBAGENT_LOGFILE_WAIT_MICROS - (now - begin);
        // Short steps so that a shut-down is noticed.
        if (left > POLL_MICROS) left = POLL_MICROS;
        util::Condition* condition = nullptr;
        {
            std::lock_guard<std::mutex> guard(subAgentLogFileMutex_);
            condition = condition_;
            // Set under the same mutex as the read of condition_, so wakeMainThread sees both or
            // neither. Outside the wait the flag is false and no signal is left behind.
            waitingForSubAgentLogFile_.store(true);
        }
        if (condition == nullptr) break;
        // The mutex is not held here; wakeMainThread needs it to deliver the file. The pointer
        // stays valid because shutdown() joins this thread before it deletes the condition.
        signalled = condition->waitFor(left);
        waitingForSubAgentLogFile_.store(false);
    }
    waitingForSubAgentLogFile_.store(false);

    util::Bin file;
    bool arrived = false;
    {
        // The file is taken out under the mutex and sent after it is released, so a slow
        // connection does not block wakeMainThread. A file of length 0 counts as not arrived.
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
    // The detector is created and started by the first command and then kept until the destructor.
    // Later commands send its present results again without a new detection. COMMAND_NOOP reports
    // the cloud once detection is done.
    if (virtualizationDetector_ == nullptr) {
        virtualizationDetector_ = new util::VirtualizationDetectorCommon(getLog(), virtualizationSettings_);
        virtualizationDetector_->detect();
    }
    client_->sendVirtualizationInfo(virtualizationDetector_->getCloudType(), virtualizationDetector_->getHypervisorType());
}

// One reader serves two commands; the flag chooses between the process metrics pattern and the
// host metrics filters. The properties live only for this call, so what has to last is stored by
// the two apply methods.
bool Controller::handleGenericProperties(communication::ByteBuffer& payload, bool processPattern) {
    util::Properties properties(static_cast<apr_pool_t*>(nullptr), false);
    client_->readProperties(payload, properties);
    return processPattern ? applyProcessMetricsPattern(&properties) : applyHostMetricsFilters(&properties);
}

// Reads five blocks whose order in the payload matches the setters below. All are read before the
// first is handed over, so a short payload leaves the recovery data unchanged. Slots not reached
// are null, which delete accepts.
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
    // Without a recovery object the blocks are freed here and the command is still answered as
    // successful. Otherwise each setter takes over its block.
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

// The array of ids passes to the method called, which has to release it with delete[] as the base
// versions do. An override that does not call the base has to do the same.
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
    // Settings at their usual value are written at FINE and others at INFO, so the normal log
    // shows what is special about this agent.
    auto level = [](bool isDefault) { return isDefault ? util::Log::FINE : util::Log::INFO; };
    log->logAligned(util::Log::INFO, STATUS_COLUMN, "Agent ID", "%08x", static_cast<unsigned>(agent_->getAgentId()));
    log->logAligned(util::Log::INFO, STATUS_COLUMN, "Server ID", "%d", static_cast<int>(parameters_.serverId.load()));
    log->logAligned(util::Log::INFO, STATUS_COLUMN, "Process ID", "%d", static_cast<int>(platform::currentProcessId()));
    // Thousandths of a percent: 100000 prints as 100.0% and counts as the default, 25000 prints as
    // 25.0%.
    const int32_t percentage = parameters_.chainletPercentage.load();
    log->logAligned(level(percentage == 100000), STATUS_COLUMN, "Chainlet percentage", "%3.1f%%",
                    static_cast<double>(percentage) / 1000.0);
    const bool capture = parameters_.capture.load();
    log->logAligned(level(capture), STATUS_COLUMN, "Capture", "%s", capture ? "enabled" : "disabled");
    // What the buffer manager uses after clamping and allocation, once it exists.
    const communication::BufferManager* manager =
        agent_->getEventSender() != nullptr ? agent_->getEventSender()->getBufferManager() : nullptr;
    // Falls back to the configured numbers while there is no event sender or no buffer manager, in
    // which case they may differ from what is used later.
    const int32_t bufferCount = manager != nullptr ? manager->getChunkCount() : configuration_->getBufferCount();
    const uint32_t bufferSize = manager != nullptr ? manager->getChunkSize() : configuration_->getBufferSize();
    log->logAligned(level(bufferCount == 100000 && bufferSize == 96), STATUS_COLUMN, "Buffers", "%dx%d bytes",
                    static_cast<int>(bufferCount), static_cast<int>(bufferSize));
    const uint32_t saturation = configuration_->getBufferSaturationPercent();
    log->logAligned(level(saturation == 80), STATUS_COLUMN, "Buffer saturation threshold", "%d%%",
                    static_cast<int>(saturation));
    const int32_t cpuMode = parameters_.captureCpuTimesMode.load();
    log->logAligned(level(parameters_.captureCpuTimes.load()), STATUS_COLUMN, "Capture CPU times", "%s",
                    cpuMode == 1 ? "enabled" : (cpuMode != 0 ? "automatic" : "disabled"));
    // The lists are turned into text only if the lines will be written, because building the
    // strings costs time even when the log drops them.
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
    // The value is fetched once and used for the count and the loop, so both describe the same
    // list even if a new one is published meanwhile.
    auto features = parameters_.jsAgentFeatures.get();
    log->logAligned(util::Log::FINE, STATUS_COLUMN, "JS Agent feature count", "%d", static_cast<int>(features->size()));
    for (uint64_t i = 0; i < features->size(); ++i) features->get(i).print(log);
}

void Controller::initializeThread() {}
void Controller::uninitializeThread() {}

// REPLY_UNKNOWN sends the command on to the table, so a controller without commands of its own
// behaves as if this stage were absent.
int32_t Controller::handleTechnologyCommand(int32_t, int32_t, communication::ByteBuffer&) { return REPLY_UNKNOWN; }

void Controller::createWeakRefHeapDump(bool) {}

// The base has no statistics and fills each field with -1: two values through writeReply and three
// longs. An override has to keep this layout, since the receiver reads the fields by position.
void Controller::sendStatistics() {
    client_->writeReply(-1);
    client_->writeReply(-1);
    client_->writeLong(-1);
    client_->writeLong(-1);
    client_->writeLong(-1);
}

// Tells the collector that the request is not supported here; a derived controller replaces the
// method.
void Controller::redefineClasses(communication::ByteBuffer&, int32_t, int32_t) { client_->writeReply(REPLY_UNKNOWN); }

// The empty sampling hooks leave the protocol intact: the command handlers still send their
// replies and track the state.
void Controller::startTransactionSampling(int32_t, int64_t) {}
void Controller::stopTransactionSampling() {}
void Controller::startAmbientSampling(int32_t) {}
void Controller::stopAmbientSampling() {}
void Controller::clearTransactionSamplingCache() {}
// The hook owns the id array, so even the empty version has to free it. delete[] accepts null for
// an empty list.
void Controller::clearStringCache(int32_t, int32_t* ids) { delete[] ids; }
void Controller::clearPoolCache(int32_t, int32_t* ids) { delete[] ids; }

// Runs after a connect, at clean-up and when the collector reports a server connection. Text ids
// announced before such a point are not relied on afterwards, and the texts are sent again.
void Controller::clearMetricStringCaches() {
    // The metric events' string-id caches live in their event providers; each forgets its texts
    // before its next write.
    util::SimpleStringCacheWriter<communication::EventBuffer>::invalidateAll();
}

// An override has to call this version or clear the caches itself; otherwise metric events would
// go on using ids from the previous connection.
void Controller::notifyConnected(bool) { clearMetricStringCaches(); }

// The code 0 tells the hook that the loop ended without a command asking for it. Handlers that end
// the loop pass their own command code before this call.
void Controller::cleanup() {
    clearMetricStringCaches();
    onCommandLoopEnded(0);
}

void Controller::notifyServerConnected(bool) { clearMetricStringCaches(); }

// The hooks take their values from parameters_, which the handlers have already updated. They may
// be called with unchanged values, so an override that does costly work has to compare for itself.
void Controller::publishWhiteListMethodEntryPoint() {}
void Controller::publishWhitListGlobalSensorTypeEntryPoint() {}
void Controller::publishGlobalSensorTypeEnable() {}
void Controller::publishBlackListMethodCapture() {}
void Controller::publishBlackListGlobalSensorTypeCapture() {}
void Controller::publishIsCapture() {}
void Controller::onCommandLoopEnded(int32_t) {}

// The properties stay with the caller, who deletes them after this call.
void Controller::updateAgentOptions(util::Properties* properties) {
    if (properties != nullptr) agent_->updateOptions(properties);
}

void Controller::publishServerNameHash() {}

void Controller::publishLoglevels(bool override, int32_t consoleLevel, int32_t fileLevel) {
    util::Log* log = getLog();
    if (log == nullptr) return;
    // The configured levels are the starting point each time, so a command without override takes
    // back an earlier one.
    int32_t console = configuration_->getConsoleLogLevel();
    int32_t file = configuration_->getFileLogLevel();
    // The smaller number wins, which is the more detailed level. An override can therefore make
    // the log more talkative than configured but not quieter: with INFO configured, FINE takes
    // effect and WARNING changes nothing.
    if (override) {
        // A level outside the known range keeps the configured one.
        if (util::Log::isValidLevel(consoleLevel)) console = std::min(consoleLevel, console);
        if (util::Log::isValidLevel(fileLevel)) file = std::min(fileLevel, file);
    }
    // Compared with the level in force, so an unchanged level is neither set nor logged. The new
    // level is set before the message, which is then filtered by it.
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

// Reply code and ticks belong together in this order. Without a time provider a 0 is sent, so the
// length of the answer stays the same.
void Controller::replyWithTime() {
    client_->writeReply(REPLY_OK);
    client_->writeLong(agent_->getTimeProvider() != nullptr ? agent_->getTimeProvider()->getTicks() : 0);
}

void Controller::listSubAgentLogFiles() {}
// With this empty version no file arrives, and handleRequestLogFile ends its wait by time or
// shut-down and reports the file as unavailable.
void Controller::requestSubAgentLogFile(const util::String&) {}
void Controller::publishStringCaptureLength() {}
void Controller::publishSQLProperties() {}
void Controller::publishMessagingProperties() {}
void Controller::publishChainletPercentage() {}
void Controller::publishInitialSetupCompleted() {}
void Controller::publishCaptureCpuTimes() {}

// Passes the flag straight to the event sender. Without a sender the value just stays in
// parameters_.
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

// Subscriptions and counters are cleared under one lock, so a thread that takes the same mutex
// does not see counters whose subscriptions are gone. Without a mutex nothing is cleared, though
// the command is still answered with OK.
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

// A key missing from the message keeps its configured value: if just the inclusions are sent, the
// exclusions stay as they were. The result becomes the reply, REPLY_OK or REPLY_FAILED.
bool Controller::applyHostMetricsFilters(util::Properties* properties) {
    if (agent_ == nullptr || configuration_ == nullptr || properties == nullptr) return false;
    const util::String inclusions =
        properties->getStringCopy("hostmetrics.inclusions", configuration_->getHostMetricsInclusions().c_str());
    const util::String exclusions =
        properties->getStringCopy("hostmetrics.exclusions", configuration_->getHostMetricsExclusions().c_str());
    // Stored before the metrics object is looked up, so the new rules are kept even when there is
    // no such object yet and the command is answered as failed.
    configuration_->setHostMetricsInclusions(inclusions);
    configuration_->setHostMetricsExclusions(exclusions);
    auto* metrics = agent_->getHostMetrics();
    if (metrics == nullptr) return false;
    return metrics->setFilterRules(inclusions, exclusions);
}

// Works like the host filters but remembers the pattern in a member, not in the configuration. A
// message without the key applies the last pattern again.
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

// Gives 0 without a time provider. COMMAND_AGENT_TICKS sends this number ahead of the provider's
// own ticks.
int64_t Controller::getAgentTicks() {
    return agent_->getTimeProvider() != nullptr ? agent_->getTimeProvider()->getTicks() : 0;
}

}  // namespace agent
