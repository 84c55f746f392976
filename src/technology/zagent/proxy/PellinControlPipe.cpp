/*
 * Runs a thread that reads control messages from a pipe and turns each into a call on the sender.
 * start opens the pipe and launches runner, which loops over receive and handleAction until
 * running_ is cleared, by stop or by a stop message. active_ tells waitForTermination whether it
 * still has to wait for the runner, and also whether read errors are worth reporting. The thread
 * must be joined before the connection is released, as the destructor does.
 */
#include "technology/zagent/proxy/PellinControlPipe.h"

#include <apr_time.h>

#include <cstdarg>

#include "technology/zagent/base/AbstractThread.h"
#include "technology/zagent/proxy/PellinControlPipeError.h"
#include "technology/zagent/proxy/PellinControlSenderInterface.h"
#include "util/AprException.h"
#include "util/Condition.h"
#include "util/ConnectionError.h"
#include "util/Log.h"

namespace zagent::proxy {

namespace {

// The control pipe stays open when a read times out: the runner reads again after its check of
// the running flag.
class ControlPipeConnection : public util::PipeConnection {
public:
    using util::PipeConnection::PipeConnection;
    void receiveExact(char* buffer, apr_size_t n, bool /*keepOpen*/) override {
        // Whatever the caller asks for, true is passed on, so a time-out does not cost the runner
        // its pipe.
        util::PipeConnection::receiveExact(buffer, n, true);
    }
};

}  // namespace

PellinControlPipe::PellinControlPipe()
    : pool_(static_cast<apr_pool_t*>(nullptr), "PellinControlPipe"), wakeUp_(new util::Condition(pool_.getPool())) {}

PellinControlPipe::~PellinControlPipe() {
    // A runner that ended by itself needs no stop but may still have to be joined, so the wait
    // below happens in both cases. The connection goes last because the runner reads from it
    // without a lock.
    if (running_.load()) stop();
    waitForTermination();
    connection_.reset();
}

const char* PellinControlPipe::getActionName(int32_t action) {
    switch (action) {
        case 1: return "Stop";
        case 2: return "Stats";
        case 3: return "Sleep";
        case 4: return "Log level";
        case 5: return "Other key-value setting";
        default: return "Invalid action";
    }
}

void PellinControlPipe::log(int32_t level, const char* format, ...) {
    PellinControlSenderInterface* sender = sender_.load();
    va_list arguments;
    va_start(arguments, format);
    // The argument list goes to exactly one consumer, because a va_list cannot be used again after
    // it has been passed on.
    if (sender != nullptr) {
        sender->log(level, format, arguments);
    } else {
        util::Log::vlogAt(log_, level, format, arguments);
    }
    va_end(arguments);
}

void PellinControlPipe::start(PellinControlSenderInterface* sender, int64_t descriptor, const std::string& name,
                              util::Log* pipeLog) {
    // Cleared before anything can throw, so that waitForTermination does not wait for a runner
    // that a failed start never created.
    active_.store(false);
    log_ = pipeLog;
    if (sender == nullptr) throw PellinControlPipeError("Could not create control pipe runner, due to NULL sender.");
    sender_.store(sender);
    descriptor_ = descriptor;
    name_ = name;
    try {
        // A non-zero descriptor wins over the name; 0 means that the pipe is opened by name, and
        // then an empty name is an error.
        if (descriptor != 0) {
            connection_.reset(new ControlPipeConnection(pipeLog, static_cast<int>(descriptor), 0, PIPE_BUFFER, OPEN_FLAGS));
            log(util::Log::INFO, "Created connection from fd=%i", static_cast<int>(descriptor));
        } else if (name.empty()) {
            throw PellinControlPipeError("Could not create control pipe runner. Invalid pipe fd or name specified");
        } else {
            connection_.reset(new ControlPipeConnection(pipeLog, name.c_str(), 0, PIPE_BUFFER, OPEN_FLAGS));
            log(util::Log::INFO, "Created connection from name=%s", name.c_str());
        }
    } catch (const util::ConnectionError&) {
        connection_.reset();
        throw PellinControlPipeError("Could not create control pipe runner connection.");
    }
    if (!connection_->isConnected()) {
        connection_.reset();
        throw PellinControlPipeError("Control pipe runner connection could not connect.");
    }
    log(util::Log::INFO, "...Osr control channel created and opened successfully");
    // The time-out bounds how long a quiet pipe can keep the runner from looking at running_
    // again.
    const apr_status_t timeoutStatus = connection_->setTimeout(readTimeout_);
    if (timeoutStatus != APR_SUCCESS) {
        // Without a time-out a stop waits for the next control message.
        log(util::Log::WARNING, "The control pipe read time-out could not be set, rv=%d",
                    static_cast<int>(timeoutStatus));
    }
    // The runner's flags are set before it exists, so that a stop right after start is not lost.
    active_.store(true);
    running_.store(true, std::memory_order_release);
    try {
        thread_.reset(new util::AprThread(&runnerBody_, nullptr, pool_.getPool()));
        thread_->start(base::AbstractThread::STACK_SIZE);
    } catch (...) {
        // No runner exists to clear the flags after a failure here. With active_ left set, a
        // waitForTermination without a stop before it would loop for ever.
        thread_.reset();
        active_.store(false);
        running_.store(false);
        throw;
    }
}

void PellinControlPipe::runner() {
    PellinControlSenderInterface* sender = sender_.load();
    if (sender != nullptr) sender->onRunnerStarted();
    while (running_.load(std::memory_order_acquire)) {
        if (connection_ == nullptr) continue;
        // With no sender there is nobody to act on a message, so the runner ends itself.
        if (sender_.load() == nullptr) {
            running_.store(false);
            continue;
        }
        bool failed = false;
        try {
            log(util::Log::FINER, "About to read from the control pipe.");
            const bool received = message_.receive(*connection_);
            log(util::Log::FINER, "Control pipe read is complete.");
            // When receive answers false there is no action to handle, and the loop simply reads
            // again.
            if (received) {
                log(util::Log::FINER, "%s: %s", getActionName(message_.getAction()), message_.toString().c_str());
                handleAction();
            }
        } catch (const util::ConnectionError& error) {
            // stop clears active_, so errors that arrive during a stop are neither logged nor
            // followed by a pause. While active, a time-out is the normal sign of a quiet pipe;
            // other connection errors set failed.
            if (active_.load()) {
                if (util::PipeConnection::isTimeout(error.getCode())) {
                    log(util::Log::FINER, "readControlPipeRunner(): timed out. Looping back for next read");
                } else {
                    log(util::Log::SEVERE, "readControlPipeRunner(): error reading Osr control channel. %s",
                        error.getMessage());
                    failed = true;
                }
            }
        } catch (const PellinControlPipeError& error) {
            // The error costs only the current message: failed stays false, and the next read
            // follows without a pause.
            log(util::Log::SEVERE, "%s", error.what());
        }
        // A pipe that keeps failing (its writer gone) answers at once; pause, waking on stop.
        if (failed && running_.load()) wakeUp_->waitFor(ERROR_PAUSE);
    }
    if (active_.load()) log(util::Log::FINE, "Control pipe runner listener is terminated.");
    // Cleared before the signal, so that a waiter woken by it finds the flag already down and goes
    // on to join.
    active_.store(false);
    wakeUp_->signal();
}

void PellinControlPipe::handleAction() {
    PellinControlSenderInterface* sender = sender_.load();
    if (sender == nullptr) throw PellinControlPipeError("Handle action failed due to invalid sender interface.");
    const int32_t action = message_.getAction();
    switch (action) {
        case 1:
            // While running, this action has the sender terminate and then ends the read loop. If
            // running_ was cleared while the message was being read, it only logs the clients.
            if (running_.load()) {
                sender->terminate();
                running_.store(false);
            } else {
                sender->logClients();
            }
            break;
        case 2: sender->logClients(); break;
        case 3: sender->toggleSleepMode(); break;
        case 4: sender->setLogLevel(message_.getValue()); break;
        case 5:
            // A setting that arrives with an error text is logged and not applied.
            if (!message_.getErrorText().empty()) {
                log(util::Log::WARNING, "%s", message_.getErrorText().c_str());
            } else {
                sender->applySetting(message_.getKey(), message_.getKeyValue());
            }
            break;
        // An unknown number, such as 9, is logged and otherwise ignored; the runner goes on
        // reading.
        default: log(util::Log::WARNING, "Invalid control action[%i] was received from the Osr.", action); break;
    }
}

void PellinControlPipe::stop() {
    // Clearing active_ first silences later read errors and lets waitForTermination go straight to
    // the join, which is then what really waits for the thread.
    active_.store(false);
    // The exchange makes a repeated stop, or one after the runner has ended itself, skip the
    // signal.
    if (running_.exchange(false)) {
        if (connection_ != nullptr) {
            log(util::Log::FINE, "Sending an internal stop command, len=%i.", STOP_COMMAND_LENGTH);
            log(util::Log::FINE, "Internal stop command has been sent.");
        }
        // Cuts short the pause after a failed read. A runner blocked in a read notices the stop
        // only when that read returns.
        wakeUp_->signal();
    }
}

// Call stop first unless the runner is expected to end by itself: while active_ is set, this waits
// without limit. With no thread started it returns without joining.
void PellinControlPipe::waitForTermination() {
    log(util::Log::FINE, "Waiting for control pipe runner to terminate....");
    while (active_.load()) wakeUp_->waitFor(1000);
    log(util::Log::FINE, "Control pipe runner has terminated, joining the thread...");
    if (thread_ != nullptr && thread_->isRunning()) {
        // A failed join is logged and not passed on, because the destructor calls this method and
        // an exception leaving a destructor would end the process.
        try {
            thread_->join();
            log(util::Log::FINE, "Control pipe runner fully terminated.");
        } catch (const util::AprException& e) {
            log(util::Log::SEVERE, "Pipe runner join failed with rv=%i", static_cast<int>(e.getStatus()));
        }
    }
}

}  // namespace zagent::proxy
