/*
 * Reads length-prefixed messages from the control channel and passes each non-empty one to the
 * sink as a raw event. The reader thread loops in runOnce and readMessage, while reconnect,
 * suspend and terminate steer it from other threads. receiveMutex_ covers the connection while it
 * is in use and suspendMutex_ covers the waiting flag; the code here never holds both at once.
 * After a failure that nobody asked for, the reader suspends itself and disconnects the relay,
 * then waits for reconnect.
 */
#include "technology/zagent/proxy/ControlClientSocketListenerThread.h"

#include <chrono>

#include "util/PipeConnection.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "technology/zagent/proxy/Client.h"
#include "technology/zagent/proxy/PellinThreadMapper.h"
#include "technology/zagent/proxy/ProxyPorts.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/SocketConnection.h"

namespace zagent::proxy {

using util::Log;

namespace {

constexpr int32_t PEER_CLOSED = 70014;
constexpr auto SUSPENDED_LOOK = std::chrono::seconds(1);

unsigned long tag(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// Each byte is widened to unsigned before the shift, because a promoted int would overflow on a
// first byte of 0x80 or more. The bytes 00 00 01 00 give 256.
uint32_t bigEndian32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

ControlClientSocketListenerThread::ControlClientSocketListenerThread(util::Log* log,
                                                                     base::ZConfiguration* configuration,
                                                                     proxy::Client* relayClient,
                                                                     proxy::ConfigPipeSink* sink,
                                                                     proxy::PellinThreadMapper* mapper)
    : AbstractThread(log, configuration),
      log_(log),
      relayClient_(relayClient),
      sink_(sink),
      mapper_(mapper),
      buffer_(BUFFER_SIZE) {}

ControlClientSocketListenerThread::~ControlClientSocketListenerThread() {
    Log::logAt(log_, Log::FINE, "Releasing controlClientSocketListenerThread");
    // terminate comes first so that a reader blocked in a receive or waiting while suspended is
    // released before the base class shuts the thread down.
    terminate();
    AbstractThread::shutdown();
}

void ControlClientSocketListenerThread::onStart() {
    if (mapper_ != nullptr) mapper_->registerControlListenerThread();
}

void ControlClientSocketListenerThread::runOnce() {
    const util::String name = getName();
    {
        std::unique_lock<std::mutex> lock(suspendMutex_);
        // The loop looks at the stop flags again at least every second, since only resume and
        // terminate signal this condition. It also absorbs spurious wake-ups.
        while (suspended_ && !isStopped() && !terminated_.load()) {
            Log::logAt(log_, Log::FINE, "Waiting %s, this=0x%016lX, suspendCondition=0x%016lX", name.c_str(), tag(this),
                       tag(&suspendCondition_));
            suspendCondition_.wait_for(lock, SUSPENDED_LOOK);
        }
    }
    while (!isStopped() && !terminated_.load()) {
        // The lock is taken afresh for each message, which gives suspend and reconnect a chance to
        // get it between two messages.
        std::unique_lock<std::mutex> lock(receiveMutex_);
        if (!readMessage(lock)) return;
    }
}

// Expects receiveMutex_ to be held through lock. True means read again, also after an empty
// message or an idle time-out; false makes runOnce return. Some failure paths release the lock
// here, the others leave that to the caller.
bool ControlClientSocketListenerThread::readMessage(std::unique_lock<std::mutex>& lock) {
    util::SocketConnection* connection = connection_.load();
    if (connection == nullptr || client_ == nullptr || !client_->isConnected() || !connection->isConnected()) {
        Log::logAt(log_, Log::FINE, "Did not perform receiveExact for the message from the control channel.%s",
                   client_ == nullptr ? " Client is null." : " Client is not connected.");
        lock.unlock();
        std::lock_guard<std::mutex> suspend(suspendMutex_);
        suspended_ = true;
        return false;
    }
    bool lengthRead = false;
    try {
        Log::logAt(log_, Log::FINER, "About to receiveExact for message length from the control channel.");
        connection->receiveExact(reinterpret_cast<char*>(buffer_.data()), 4, true);
        lengthRead = true;
        const uint32_t length = bigEndian32(buffer_.data());
        Log::logAt(log_, Log::FINE, "Message length=%u from the control channel.", length);
        if (length == 0) {
            Log::logAt(log_, Log::FINE,
                       "Did not perform receiveExact for the message from the control channel. blockSize = 0.");
            return true;
        }
        // A length of 16384 still fits and 16385 does not. The error thrown here is caught below
        // in this same method, and as lengthRead is already set it cannot pass for an idle
        // time-out.
        if (length > BUFFER_SIZE) {
            // The stream cannot be followed past a length we cannot hold: the channel is reset.
            throw util::ConnectionError(0, "The control channel message length %u is beyond its %u-byte buffer.",
                                        length, BUFFER_SIZE);
        }
        connection->receiveExact(reinterpret_cast<char*>(buffer_.data()), length, true);
        Log::logAt(log_, Log::FINE, "Rcvd the message from the control channel.");
        messagesRead_.fetch_add(1);
        // Without a sink the message is still read and counted, which keeps the stream in step,
        // and is then dropped.
        if (sink_ != nullptr) sink_->processEvent(new protocol::osr::outbound::RawDataEvent(buffer_.data(), length));
        return true;
    } catch (const util::ConnectionError& error) {
        const int32_t status = error.getCode();
        // An idle channel times out between messages: read again. A time-out inside a message
        // leaves the stream out of step and resets the channel.
        if (!lengthRead && util::PipeConnection::isTimeout(status)) return true;
        // suspend caused this failure and sets suspended_ itself, so the relay is not
        // disconnected. Returning frees receiveMutex_, which suspend is waiting for.
        if (detaching_.load()) return false;
        // The relay's disconnect comes back into suspend on this very thread, and suspend locks
        // receiveMutex_. That mutex is not recursive, so keeping it here would deadlock.
        lock.unlock();
        if (terminated_.load() || isStopped()) return false;
        Log::logAt(log_, Log::INFO, "%s", error.getMessage());
        if (status == PEER_CLOSED) {
            Log::logAt(log_, Log::INFO, "The %s was terminated (isShutdown=%d).", "PellinAgent (OSR)",
                       isStopped() ? 1 : 0);
        } else {
            Log::logAt(log_, Log::WARNING, "%s", error.getMessage());
        }
        {
            std::lock_guard<std::mutex> suspend(suspendMutex_);
            suspended_ = true;
        }
        // The relay's disconnect detaches this reader; it takes the relay's connection mutex,
        // so it runs with no lock of the reader held.
        if (relayClient_ != nullptr) {
            Log::logAt(log_, Log::INFO, "Disconnecting the PellinAgent's client.");
            relayClient_->disconnect();
        }
        return false;
    }
}

void ControlClientSocketListenerThread::reconnect(util::SocketConnection* connection, proxy::Client* client) {
    Log::logAt(log_, Log::INFO, "%s has been reconnected.", getName().c_str());
    {
        // Waits for a message in progress, then sets both pointers together so that the reader
        // never pairs a connection with another one's client. resume must follow: a reader woken
        // earlier would find the old pointers and suspend itself again.
        std::lock_guard<std::mutex> lock(receiveMutex_);
        connection_ = connection;
        client_ = client;
    }
    resume();
}

void ControlClientSocketListenerThread::suspend() {
    util::SocketConnection* connection = nullptr;
    {
        // The pointer stays valid: the relay deletes the connection only after this returns.
        std::unique_lock<std::mutex> lock(receiveMutex_, std::try_to_lock);
        // Getting the lock means that the reader is not using the connection, so the pointers can
        // simply be cleared. Otherwise it may be blocked in a receive, and the connection is read
        // without the lock, which is why connection_ is atomic.
        if (lock.owns_lock()) {
            connection_ = nullptr;
            client_ = nullptr;
        } else {
            connection = connection_;
        }
    }
    if (connection != nullptr) {
        // A pending receive ends at once; then the reader lets go of the connection.
        detaching_.store(true);
        connection->shutdown();
        std::lock_guard<std::mutex> lock(receiveMutex_);
        connection_ = nullptr;
        client_ = nullptr;
        detaching_.store(false);
    }
    Log::logAt(log_, Log::INFO, "%s has been disconnected.", getName().c_str());
    std::lock_guard<std::mutex> lock(suspendMutex_);
    if (!suspended_) Log::logAt(log_, Log::FINE, "Suspending the %s", getName().c_str());
    suspended_ = true;
}

void ControlClientSocketListenerThread::resume() {
    Log::logAt(log_, Log::FINE, "Reconnected, signalling %s, this=0x%016lX, suspendCondition=0x%016lX",
               getName().c_str(), tag(this), tag(&suspendCondition_));
    std::lock_guard<std::mutex> lock(suspendMutex_);
    // The flag changes under the mutex that the reader holds between its check and its wait, so
    // the wake-up cannot be missed.
    suspended_ = false;
    suspendCondition_.notify_all();
    Log::logAt(log_, Log::FINE, "Resuming the %s", getName().c_str());
}

void ControlClientSocketListenerThread::terminate() {
    // A second call, such as the destructor's after an explicit terminate, does nothing. The flag
    // is set before suspend so that a reader whose receive is cut short finds it; the notification
    // then spares a suspended reader the rest of its one-second wait.
    if (terminated_.exchange(true)) return;
    suspend();
    std::lock_guard<std::mutex> lock(suspendMutex_);
    suspendCondition_.notify_all();
}

bool ControlClientSocketListenerThread::isSuspended() {
    std::lock_guard<std::mutex> lock(suspendMutex_);
    return suspended_;
}

}  // namespace zagent::proxy
