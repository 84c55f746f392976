/*
 * Runs the start, the failing read and the close of the shared-memory listeners, and keeps the
 * sleep flag and the socket registration that other threads change. A failed initialization and a
 * failed read both end in the virtual close, which ends the read loop. In the zIIP listener that
 * close also clears the registration, which the destructor and a waiting registerSocket look for.
 * Each state is touched only under its own mutex.
 */
#include "technology/zagent/listener/OsrListeners.h"

#include <chrono>
#include <thread>

#include "technology/zagent/listener/ListenerHost.h"
#include "technology/zagent/model/OsrConnection.h"
#include "util/Log.h"

namespace zagent::listener {

using util::Log;

namespace {

constexpr const char* NOT_SUPPORTED = "Memory Object listener is not supported for non-zOS platforms.";

}  // namespace

void DataSpaceListener::initialize() {
    connection_ = std::make_unique<model::DataSpaceConnection>(log_, READ_SIZE, OPTION);
    if (connection_->isConnected()) return;
    Log::logAt(log_, Log::SEVERE,
               "Transaction buffer connection could not be initialized, Transaction buffer listener is disabled.");
    close();
}

int64_t DataSpaceListener::read() {
    if (!isEnabled() || !isConnected()) return 0;
    // A data space would deliver a transaction buffer here; this platform has none to read.
    apr_size_t n = READ_SIZE;
    const apr_status_t status = connection_->receiveFrom(nullptr, &n);
    if (status != APR_SUCCESS) {
        // A failure while the agent terminates belongs to the shutdown, so it is not logged as
        // severe. Either way the listener closes itself, and the caller gets 0 instead of the
        // status.
        if (!agent_.isTerminating()) {
            Log::logAt(log_, Log::SEVERE,
                       "Unrecoverable error[rc=%i] while reading from the transaction buffers for the transaction buffer "
                       "listener. Shutting down the agent..",
                       static_cast<int>(status));
        } else {
            Log::logAt(log_, Log::INFO, "Shutting down the Transaction buffer listener");
        }
        close();
    }
    return 0;
}

AbstractMemoryObjectListener::AbstractMemoryObjectListener(ListenerHost& host) : OsrListener(host) {
    connection_ = std::make_unique<model::MemoryObjectConnection>(log_, 0, OPTION);
}

void AbstractMemoryObjectListener::initialize() {
    Log::logAt(log_, Log::SEVERE, "%s", NOT_SUPPORTED);
    close();
}

int64_t AbstractMemoryObjectListener::read() {
    Log::logAt(log_, Log::SEVERE, "%s", NOT_SUPPORTED);
    // Clears the enabled flag, so the read loop ends after this one read instead of logging the
    // same line again and again.
    close();
    return 0;
}

void MemoryObjectListener::toggleSleepMode() {
    std::lock_guard<std::mutex> lock(sleepModeMutex_);
    sleepMode_ = !sleepMode_;
    Log::logAt(log_, Log::INFO, "Toggling sleep mode, new value=%s", sleepMode_ ? "true" : "false");
    // Only the change to awake notifies. A second toggle undoes the first, so a caller that must
    // end the sleep whatever the state uses disableSleepMode.
    if (!sleepMode_) wakeUp_.notify_all();
}

void MemoryObjectListener::disableSleepMode() {
    std::lock_guard<std::mutex> lock(sleepModeMutex_);
    sleepMode_ = false;
    Log::logAt(log_, Log::INFO, "Disabling sleep mode, new value=%s", "false");
    wakeUp_.notify_all();
}

bool MemoryObjectListener::isSleeping() {
    std::lock_guard<std::mutex> lock(sleepModeMutex_);
    return sleepMode_;
}

ZIIPMemoryObjectListener::ZIIPMemoryObjectListener(ListenerHost& host, void* client)
    : AbstractMemoryObjectListener(host),
      second_(std::make_unique<model::MemoryObjectConnection>(log_, 0, OPTION)),
      client_(client),
      wait_([] { std::this_thread::sleep_for(std::chrono::seconds(1)); }) {}

ZIIPMemoryObjectListener::~ZIIPMemoryObjectListener() {
    Log::logAt(log_, Log::INFO, "Deleting zIIP-Enabled SMO listener.");
    int counter = 1;
    {
        std::unique_lock<std::mutex> lock(socketRegistrationMutex_);
        // wait_for gives up the mutex while it waits, so close can clear the registration. An
        // early wake-up also uses up a round. The counter logged below is 1 without a wait and 11
        // after ten; deletion then goes on even if the socket is still registered.
        while (registered_ && counter <= REGISTRATION_WAITS) {
            Log::logAt(log_, Log::FINE, "Waiting for the socket to unregister, before deletion.");
            registration_.wait_for(lock, std::chrono::seconds(1));
            Log::logAt(log_, Log::FINE, "Timer pop. Socket registration=%s", registered_ ? "true" : "false");
            ++counter;
        }
    }
    Log::logAt(log_, Log::INFO, "zIIP-Enabled SMO listener, finalizing deletion, counter=%i", counter);
    second_.reset();
}

int64_t ZIIPMemoryObjectListener::read() {
    AbstractMemoryObjectListener::read();
    // The base read has already called this class's close; the stop request also ends the thread's
    // outer loop, which the enabled flag alone does not.
    requestStop();
    return 0;
}

void ZIIPMemoryObjectListener::close() {
    Log::logAt(log_, Log::FINE, "Terminating the ZIIPMemoryObjectListener, signal the registration loop...");
    {
        // Cleared first, with the mutex released before the base close, so a waiting destructor or
        // registerSocket can go on while the connection closes.
        std::lock_guard<std::mutex> lock(socketRegistrationMutex_);
        registered_ = false;
        registration_.notify_all();
    }
    Log::logAt(log_, Log::FINE, "Terminating the ZIIPMemoryObjectListener, finished signalling.....");
    Listener::close();
    Log::logAt(log_, Log::FINE, "Terminating the ZIIPMemoryObjectListener is complete.");
}

void ZIIPMemoryObjectListener::registerSocket(int32_t socket) {
    bool waited = false;
    for (int tries = 1;; ++tries) {
        {
            std::lock_guard<std::mutex> lock(socketRegistrationMutex_);
            socket_ = socket;
            if (!registered_) break;
        }
        // Looks 1 to 10 are each followed by one wait; the eleventh gives up, after about 10
        // seconds with the default wait. The mutex is free during the wait, so close can clear the
        // flag between two looks.
        if (tries > REGISTRATION_WAITS) {
            Log::logAt(log_, Log::SEVERE,
                       "The SRB has not released the zIIP enabled socket yet. The registration of the new socket is "
                       "cancelled.");
            return;
        }
        Log::logAt(log_, Log::WARNING, "The SRB has not released the zIIP enabled socket yet. Waiting for it...tries=%i.",
                   tries);
        waited = true;
        wait_();
    }
    if (waited) Log::logAt(log_, Log::INFO, "The SRB released the zIIP enabled socket, so re-enablement can start.");
    std::lock_guard<std::mutex> lock(socketRegistrationMutex_);
    registered_ = true;
    Log::logAt(log_, Log::FINE, "Releasing the ziip listener thread.");
    registration_.notify_all();
}

bool ZIIPMemoryObjectListener::isSocketRegistered() {
    std::lock_guard<std::mutex> lock(socketRegistrationMutex_);
    return registered_;
}

int32_t ZIIPMemoryObjectListener::getRegisteredSocket() {
    std::lock_guard<std::mutex> lock(socketRegistrationMutex_);
    return socket_;
}

}  // namespace zagent::listener
