/*
 * Accepts stream connections on one port and turns them into client threads of the agent. On the
 * listener's thread, read joins ended handshakes, runs the agent's tasks, polls and accepts; an
 * accepted connection gets its own thread, so a slow peer does not stop the accepting. That thread
 * does the handshake, waits a bounded time for connections accepted earlier, and dispatches by
 * channel type. A data channel is registered first and starts reading once its control channel is
 * attached. handshakesMutex_ guards the handshake list, dispatchMutex_ keeps client creation and
 * the agent's tasks apart. If the port stays closed after the retries, the listener's thread ends.
 */
#include "technology/zagent/listener/ServerSocketListener.h"

#include <apr_errno.h>
#include <apr_network_io.h>
#include <apr_pools.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/base/ZHandshake.h"
#include "technology/zagent/listener/ClientSocketListenerThread.h"
#include "technology/zagent/listener/ListenerHost.h"
#include "technology/zagent/listener/PellinBadClockError.h"
#include "technology/zagent/protocol/InstrumentationProtocol.h"
#include "util/AprException.h"
#include "util/AprSocket.h"
#include "util/Condition.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/ServerSocketConnection.h"
#include "util/SocketConnection.h"
#include "util/TimeProvider.h"

namespace zagent::listener {

using util::Log;

namespace {

constexpr const char* PEER = "quorVanel Pellin Agent";
// Microseconds, so a read that finds the agent not running sleeps up to a tenth of a second before
// the loop comes round again.
constexpr int64_t IDLE_WAIT = 100000;
constexpr size_t ERROR_TEXT = 200;

// A status in this list makes read treat the accept as a quiet wait: it runs the agent's tasks and
// keeps the socket. A status that is neither here nor among the transient failures makes a running
// agent close the listening socket and open it again.
bool isTimeout(apr_status_t status) {
    switch (status) {
        case 11:
        case 70007:
        case 720033:
        case 720089:
        case 720164:
        case 720215:
        case 720232:
        case 720258:
        case 730035:
        case 730060:
            return true;
        default:
            return false;
    }
}

// An accept that failed for a reason of the moment (a signal, a connection reset before it was
// accepted, no descriptor or memory left): the listening socket is sound and is kept.
bool isTransientAcceptFailure(apr_status_t status) {
    if (APR_STATUS_IS_EINTR(status) || APR_STATUS_IS_ECONNABORTED(status) || status == APR_EMFILE ||
        status == APR_ENFILE || status == APR_ENOMEM) {
        return true;
    }
    switch (status) {
        case APR_FROM_OS_ERROR(ENOBUFS):
        case APR_FROM_OS_ERROR(EPROTO):
        case APR_FROM_OS_ERROR(EPERM):
            return true;
        default:
            return false;
    }
}

std::string errorText(apr_status_t status) {
    // Zeroed beforehand, so the text is terminated even if nothing is written into it.
    char text[ERROR_TEXT + 1] = {};
    apr_strerror(status, text, sizeof(text));
    return std::string(text);
}

}  // namespace

namespace {

// A dotted IPv4 address; first is its first part.
bool isDottedQuad(const std::string& address, int& first) {
    int parts = 0;
    size_t at = 0;
    while (true) {
        const size_t start = at;
        int value = 0;
        while (at < address.size() && at - start < 3 && address[at] >= '0' && address[at] <= '9') {
            value = value * 10 + (address[at] - '0');
            ++at;
        }
        // No digit at all means an empty part, as in "1..2.3" or an empty address. The range test
        // refuses a part such as 256.
        if (at == start || value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        if (at == address.size()) return parts == 4;
        if (address[at] != '.' || parts == 4) return false;
        ++at;
    }
}

}  // namespace

bool isLoopbackAddress(const std::string& host) {
    std::string address = host;
    const std::string mapped = "::ffff:";
    if (address.compare(0, mapped.size(), mapped) == 0) address = address.substr(mapped.size());
    if (address == "::1") return true;
    int first = -1;
    return isDottedQuad(address, first) && first == 127;
}

// Tries the port once. On failure the state becomes OPENING and runOnce does the retries later on
// the listener's thread, so that constructing the listener does not wait through the pauses.
ServerSocketListener::ServerSocketListener(ListenerHost& host, uint16_t port) : Listener(host), port_(port) {
    openSocket();
    if (!isEnabled()) openState_.store(OpenState::OPENING);
}

// The handshake threads use this object, the agent and both handshake mutexes, so they are shut
// down and joined before anything else is taken apart.
ServerSocketListener::~ServerSocketListener() {
    joinHandshakes(true);
    agent_.markAllDisconnected();
    closeListening();
}

util::ServerSocketConnection* ServerSocketListener::listening() {
    return static_cast<util::ServerSocketConnection*>(connection_.get());
}

// The mutex is recursive, and openSocket takes the same one, so the connection is not replaced by
// an opening while it is being closed here.
void ServerSocketListener::closeListening() {
    std::lock_guard<std::recursive_mutex> lock(readPendingMutex_);
    if (connection_ != nullptr) connection_->close();
    connection_.reset();
}

// Makes one attempt and reports through the enabled flag: enabled means that the socket listens
// and has its pollset. Both ways of failing, a bad status and a ConnectionError, leave connection_
// null and the listener disabled, which is the state openAgain needs for another attempt.
void ServerSocketListener::openSocket() {
    Log::logAt(log_, Log::FINE, "Creating socket connection[%s:%i]", "0.0.0.0", static_cast<int>(port_));
    try {
        std::lock_guard<std::recursive_mutex> lock(readPendingMutex_);
        const int64_t connectTimeout = agent_.getConfiguration() == nullptr ? 0 : agent_.getConfiguration()->getConnectTimeout();
        auto* created = new util::ServerSocketConnection(log_, "0.0.0.0", port_, LISTEN_SOCKET_TIMEOUT, connectTimeout,
                                                         LISTEN_BUFFER_SIZE);
        // Owned by connection_ before listen is called, so that if listen throws, the handler
        // below can release it by resetting the member.
        connection_.reset(created);
        Log::logAt(log_, Log::FINE, "Create/listen on socket[%s:%i]", "0.0.0.0", static_cast<int>(port_));
        apr_status_t status = created->listen(SOCK_STREAM, true, true);
        Log::logAt(log_, Log::FINE, "Create/listen on socket[%s:%i], rv=%i", "0.0.0.0", static_cast<int>(port_),
                   static_cast<int>(status));
        if (status == APR_SUCCESS) status = created->createPollset();
        if (status == APR_SUCCESS) {
            // When close was called while the socket was being opened, closed_ is set, and the
            // successful opening must not switch the listener on again.
            if (!closed_.load()) enable();
            return;
        }
        Log::logAt(log_, Log::SEVERE, "Creation of the connection failed, rv[%d]=%s", static_cast<int>(status),
                   errorText(status).c_str());
        connection_->close();
        connection_.reset();
        disable();
    } catch (const util::ConnectionError&) {
        Log::logAt(log_, Log::SEVERE, "Socket listener creation failed. Port %i most likely is in use.",
                   static_cast<int>(port_));
        std::lock_guard<std::recursive_mutex> lock(readPendingMutex_);
        connection_.reset();
        disable();
    }
}

// Pauses before every attempt, the first included, because the caller has just seen the port fail.
// With 3 attempts and a pause of 2000000 it waits about 6 seconds at most, besides the time the
// openings take. A reopenPause_ that is set replaces the wait on the wake-up condition.
bool ServerSocketListener::openAgain(int32_t attempts, int64_t pause) {
    for (int32_t attempt = 0; attempt < attempts && !isEnabled() && !isEnding(); ++attempt) {
        if (reopenPause_) {
            reopenPause_();
        } else if (getWakeUp() != nullptr) {
            getWakeUp()->waitFor(pause);
        }
        // The end may have been requested during the pause; checking again avoids opening a socket
        // for a listener that is going away.
        if (isEnding()) break;
        closeListening();
        Log::logAt(log_, Log::INFO, "Retrying to open the main socket listener...");
        openSocket();
    }
    return isEnabled();
}

// Must disable first: openAgain makes attempts only while the listener is disabled, and would
// otherwise report success without having opened anything. When the listener is ending the state
// is left as it was, since a port given up on purpose is not a failure. FAILED is acted on by the
// next runOnce.
void ServerSocketListener::reopenSocket() {
    disable();
    if (openAgain(REOPEN_ATTEMPTS, REOPEN_PAUSE)) {
        openState_.store(OpenState::OPEN);
    } else if (!isEnding()) {
        openState_.store(OpenState::FAILED);
        Log::logAt(log_, Log::SEVERE,
                   "The socket listener could not reopen port %i; no mainframe agent can connect to this agent.",
                   static_cast<int>(port_));
    }
}

void ServerSocketListener::retryOpen() {
    // Whole seconds rounded up, for the messages. Ten attempts with a pause of 250000 microseconds
    // give 2500000, plus 999999 is 3499999, and the division leaves 3. The product is formed in 64
    // bits because attempts times microseconds can exceed 32 bits.
    const int32_t seconds =
        static_cast<int32_t>((static_cast<int64_t>(openAttempts_) * openRetryPause_ + 999999) / 1000000);
    Log::logAt(log_, Log::WARNING,
               "Could not open the socket listener on port %i. Is another agent running? Retrying for %i seconds...",
               static_cast<int>(port_), seconds);
    if (openAgain(openAttempts_, openRetryPause_)) {
        openState_.store(OpenState::OPEN);
        Log::logAt(log_, Log::INFO, "The socket listener opened port %i.", static_cast<int>(port_));
        return;
    }
    // Set even when the listener is ending, so that runOnce requests the stop instead of going on
    // to read; just the message is left out in that case.
    openState_.store(OpenState::FAILED);
    if (!isEnding()) {
        Log::logAt(log_, Log::SEVERE,
                   "The socket listener could not open port %i within %i seconds; no mainframe agent can connect to "
                   "this agent.",
                   static_cast<int>(port_), seconds);
    }
}

// The state is looked at twice because retryOpen changes it: after a success the same call goes on
// to the normal pass, after a failure it stops. A FAILED state set by reopenSocket during an
// earlier pass is caught here as well.
void ServerSocketListener::runOnce() {
    if (openState_.load() == OpenState::OPENING) retryOpen();
    if (openState_.load() == OpenState::FAILED) {
        // Nothing to serve: the thread ends, and the agent learns it from hasFailed.
        requestStop();
        return;
    }
    Listener::runOnce();
}

// Does not close the listening socket, which the listener's thread may be polling; it disables the
// listener and shuts down the connections whose handshakes are still being read, so that their
// threads come back from the read. The flag is cleared before handshakesMutex_ is taken, so a
// thread waiting on handshakesChanged_ either sees the change in its test or is already asleep and
// gets the notification.
void ServerSocketListener::close() {
    Log::logAt(log_, Log::FINE, "Closing the socket listener connection.");
    closed_.store(true);
    disable();
    {
        std::lock_guard<std::mutex> lock(handshakesMutex_);
        for (Handshaking& h : handshakes_) {
            // A non-null pointer here means that the handshake thread still owns the connection
            // and cannot have freed it, because handshakeRead clears the pointer under this same
            // mutex.
            if (h.connection != nullptr) h.connection->shutdown();
        }
    }
    handshakesChanged_.notify_all();
}

void ServerSocketListener::initialize() {
    Log::logAt(log_, Log::FINE, "Initializing server socket listener.");
    protocol_ = createProtocol();
    // The off-platform listener creates no protocol, so a null one is a normal case here.
    if (protocol_ != nullptr) protocol_->init();
}

std::unique_ptr<protocol::BaseProtocol> InstrumentationSocketListener::createProtocol() {
    return std::make_unique<protocol::ByteBufferInstrumentationProtocol>(log_, PROTOCOL_BUFFER_SIZE, nullptr);
}

std::unique_ptr<protocol::BaseProtocol> OffPlatformSocketListener::createProtocol() { return nullptr; }

// One pass of the accept loop. Every path answers 0, because this listener carries no payload
// itself; the outcome shows in the enabled flag, in openState_ and in the handshakes started. No
// step waits without a limit for a connection, so joining and the agent's tasks get their turn
// again.
int64_t ServerSocketListener::read() {
    if (connection_ == nullptr || !isEnabled()) return 0;
    if (!agent_.isRunning()) {
        // Not running yet or any more: the read loop must not spin meanwhile.
        if (getWakeUp() != nullptr) getWakeUp()->waitFor(IDLE_WAIT);
        return 0;
    }
    joinHandshakes(false);
    // The agent's tasks run after every quiet accept wait, and at the latest one wait after
    // their last run while connections keep arriving, so that a stream of connections cannot
    // keep the dead clients from being deleted.
    const int64_t now = apr_time_now();
    // Zero stands for "no run yet": the first pass starts the clock and does not count the time
    // since the epoch as overdue.
    if (lastTasks_ == 0) lastTasks_ = now;
    if (now - lastTasks_ >= pollTimeout_) runTasks();
    if (pendingHandshakes() >= MAX_HANDSHAKES) {
        // Back-pressure: further connections wait in the backlog until a handshake ends.
        std::unique_lock<std::mutex> lock(handshakesMutex_);
        handshakesChanged_.wait_for(lock, std::chrono::microseconds(pollTimeout_), [this] {
            // Counted here and not with pendingHandshakes, which would lock handshakesMutex_ a
            // second time while this wait holds it; a std::mutex must not be locked twice by one
            // thread.
            size_t running = 0;
            for (const Handshaking& h : handshakes_) running += h.ended ? 0 : 1;
            return running < MAX_HANDSHAKES || !isEnabled();
        });
        return 0;
    }
    try {
        std::unique_ptr<util::SocketConnection> accepted;
        const apr_status_t status = acceptConnection(accepted);
        if (status == APR_SUCCESS) {
            // Success without a connection is normal: the poll was interrupted, another descriptor
            // was signalled, or the listener was disabled during the accept.
            if (accepted != nullptr) startHandshake(std::move(accepted));
            return 0;
        }
        // A failure after the listener was disabled comes with the shutdown, so it is neither
        // logged nor answered by reopening.
        if (!isEnabled()) return 0;
        if (isTimeout(status)) {
            Log::logAt(log_, Log::FINER, "Poll timed out");
            runTasks();
            return 0;
        }
        if (agent_.isRunning() && isTransientAcceptFailure(status)) {
            // Reopening would fail while clients hold the port, and the socket is sound.
            if (!APR_STATUS_IS_EINTR(status)) {
                Log::logAt(log_, Log::WARNING, "Socket listener accept failed, rc[%d]=%s; accepting again shortly.",
                           static_cast<int>(status), errorText(status).c_str());
                if (getWakeUp() != nullptr) getWakeUp()->waitFor(ACCEPT_BACKOFF);
            }
            return 0;
        }
        if (agent_.isRunning()) {
            Log::logAt(log_, Log::SEVERE, "Socket listener accept failed, rc[%d]=%s", static_cast<int>(status),
                       errorText(status).c_str());
            reopenSocket();
        } else {
            Log::logAt(log_, Log::INFO, "Accept failed due to a user interrupt.");
            disable();
        }
    } catch (const util::ConnectionError& error) {
        Log::logAt(log_, Log::SEVERE, "Socket listener accept failed[%i]. %s", static_cast<int>(error.getCode()),
                   error.what());
        reopenSocket();
    }
    return 0;
}

// Waits up to pollTimeout_ for a connection. The status alone does not tell whether there is one:
// APR_SUCCESS with accepted empty means that there is nothing to serve this time. A listener found
// closed at one of the checks is reported by a ConnectionError.
apr_status_t ServerSocketListener::acceptConnection(std::unique_ptr<util::SocketConnection>& accepted) {
    accepted.reset();
    Log::logAt(log_, Log::FINER, "Polling for connection...");
    auto checkOpen = [this]() {
        if (!isEnabled() || connection_ == nullptr) {
            throw util::ConnectionError("The TolvarAgent socket listener has been closed.");
        }
    };
    checkOpen();
    apr_int32_t count = 0;
    const apr_pollfd_t* descriptors = nullptr;
    const apr_status_t polled = listening()->poll(pollTimeout_, &count, &descriptors);
    if (polled != APR_SUCCESS) return polled;
    // The poll may have waited for its whole time-out, during which close can have disabled the
    // listener, so the state is checked afresh before the results are used.
    checkOpen();
    if (count <= 0) {
        Log::logAt(log_, Log::INFO, "Poll failed due to a user interrupt.");
        disable();
        return APR_SUCCESS;
    }
    bool signalled = false;
    // An accept is tried only when the listening socket itself was signalled; any other descriptor
    // in the result leads back to the loop without one.
    for (apr_int32_t i = 0; i < count && !signalled; ++i) {
        signalled = descriptors[i].desc_type == APR_POLL_SOCKET && listening()->ownsSocket(descriptors[i].desc.s);
    }
    if (!signalled) return APR_SUCCESS;
    Log::logAt(log_, Log::FINE, "Back from poll, trying accept for socket...");
    if (!isConnected() || !isEnabled()) return APR_SUCCESS;
    checkOpen();
    apr_pool_t* pool = nullptr;
    // A root pool for each connection, not a child of the listener's memory, so that its lifetime
    // follows the connection. Until the SocketConnection is built this method has to destroy it on
    // every way out.
    apr_status_t status = apr_pool_create(&pool, nullptr);
    if (status != APR_SUCCESS) return status;
    apr_socket_t* socket = nullptr;
    status = listening()->accept(&socket, pool);
    Log::logAt(log_, Log::FINE, "Back from accept, %s", status == APR_SUCCESS ? "socket accepted" : "failed to accept socket");
    // Covers two cases. A failed accept returns its status to read for sorting. A connection
    // accepted just as the listener was disabled is closed at once, and the caller gets
    // APR_SUCCESS with nothing accepted.
    if (status != APR_SUCCESS || !isEnabled()) {
        if (status == APR_SUCCESS && socket != nullptr) apr_socket_close(socket);
        apr_pool_destroy(pool);
        return status;
    }
    accepted.reset(new util::SocketConnection(log_, new util::AprSocket(socket), pool, 0, 0, ACCEPTED_BUFFER_SIZE));
    Log::logAt(log_, Log::FINE, "Created inbound socket and inbound socket connection.");
    return APR_SUCCESS;
}

// Handshake threads hold dispatchMutex_ while they look up, create or attach a client, so a client
// cannot be removed by this run between its lookup and its use there. The time is taken before the
// lock, so time spent waiting for a dispatch counts towards the next run.
void ServerSocketListener::runTasks() {
    lastTasks_ = apr_time_now();
    std::lock_guard<std::recursive_mutex> dispatch(dispatchMutex_);
    closeUnstartedDataChannels(lastTasks_);
    agent_.runTasks();
}

// The client manager answers its own interface (zos::ManagedClient, below this room) for a key
// that bootstrap and data clients share: the casts to DataClientSocketListenerThread below test
// which one it is.
void ServerSocketListener::closeUnstartedDataChannels(int64_t now) {
    for (auto it = unstarted_.begin(); it != unstarted_.end();) {
        // Still this key's registered thread (else it is no longer ours to look at) and not
        // reading yet.
        auto* registered = dynamic_cast<DataClientSocketListenerThread*>(agent_.getClientByHostNamePid(it->hostNamePid));
        // The stored pointer is compared but not followed, because its thread may have been
        // deleted since. A null lookup result differs from the stored pointer, so the test ends
        // before isReading is called on it.
        if (registered != it->thread || registered->isReading()) {
            it = unstarted_.erase(it);
        } else if (now - it->created > handshakeTimeout_) {
            Log::logAt(log_, Log::WARNING,
                       "The data channel of \"%s\" got no control channel within %i seconds; it is closed.",
                       it->hostNamePid.c_str(), static_cast<int>(handshakeTimeout_ / 1000000));
            agent_.removeClient(registered);  // lists it for deletion with its connection
            it = unstarted_.erase(it);
        } else {
            ++it;
        }
    }
}

// Ended handshakes stay in the list until they are joined but no longer count against
// MAX_HANDSHAKES.
size_t ServerSocketListener::pendingHandshakes() {
    std::lock_guard<std::mutex> lock(handshakesMutex_);
    size_t running = 0;
    for (const Handshaking& h : handshakes_) running += h.ended ? 0 : 1;
    return running;
}

// The mutex is held until the thread has been started. The new thread needs the same mutex to
// report that its handshake was read, so it cannot meet an entry that is half filled in, and on a
// failed start the last entry is still the one added here.
void ServerSocketListener::startHandshake(std::unique_ptr<util::SocketConnection> connection) {
    std::lock_guard<std::mutex> lock(handshakesMutex_);
    handshakes_.emplace_back();
    Handshaking& entry = handshakes_.back();
    // Incremented before use, so the first connection gets 1. Zero stays free for a connection
    // handled without an entry in the list, for which the ordering waits are skipped.
    entry.sequence = ++acceptCount_;
    entry.connection = connection.get();
    const uint64_t sequence = entry.sequence;
    // Ownership leaves the unique_ptr here. The thread's body takes it back as soon as it runs; if
    // the thread cannot be started, the handler below closes and deletes the connection.
    util::SocketConnection* raw = connection.release();
    try {
        entry.body.reset(new util::FunctionRunnable([this, raw, sequence](apr_thread_t*) {
            handleConnection(std::unique_ptr<util::SocketConnection>(raw), sequence);
            {
                std::lock_guard<std::mutex> ended(handshakesMutex_);
                // Found by sequence under the lock: joinHandshakes may already have taken the
                // entry out of the list, and then there is nothing left to mark.
                for (Handshaking& h : handshakes_) {
                    if (h.sequence == sequence) {
                        h.connection = nullptr;
                        h.ended = true;
                    }
                }
            }
            handshakesChanged_.notify_all();
        }));
        entry.thread.reset(new util::AprThread(entry.body.get(), nullptr, nullptr));
        entry.thread->start(0);
    } catch (const std::exception& error) {
        handshakes_.pop_back();
        Log::logAt(log_, Log::SEVERE, "Could not start the handshake of a connection (%s); the connection is closed.",
                   error.what());
        raw->close();
        delete raw;
    }
}

// Clears the entry's pointer, which says two things: close and joinHandshakes must no longer shut
// this connection down, and its handshake has been read, so it now counts in the ordering waits
// that skip silent peers. It has to be called before the connection is closed, moved into a client
// or freed, because the entry's pointer owns nothing and would dangle.
void ServerSocketListener::handshakeRead(uint64_t sequence) {
    if (sequence == 0) return;
    {
        std::lock_guard<std::mutex> lock(handshakesMutex_);
        for (Handshaking& h : handshakes_) {
            if (h.sequence == sequence) h.connection = nullptr;
        }
    }
    handshakesChanged_.notify_all();
}

// With all false it collects the ended handshakes, as read does on each pass; with all true it
// shuts down those still reading and collects every one, for the destructor. The entries are moved
// to a local list under the mutex and joined after it is released, since a thread that is
// finishing needs that mutex to mark its end.
void ServerSocketListener::joinHandshakes(bool all) {
    std::list<Handshaking> done;
    {
        std::lock_guard<std::mutex> lock(handshakesMutex_);
        for (auto it = handshakes_.begin(); it != handshakes_.end();) {
            if (all && it->connection != nullptr) it->connection->shutdown();
            if (all || it->ended) {
                // The iterator is advanced before the splice moves its node, as it would otherwise
                // go on through the other list.
                done.splice(done.end(), handshakes_, it++);
            } else {
                ++it;
            }
        }
    }
    // Taking entries out can satisfy threads in awaitEarlierHandshakes, which test the list, so
    // they are woken before the joins wait for them.
    handshakesChanged_.notify_all();
    for (Handshaking& h : done) {
        try {
            if (h.thread != nullptr && h.thread->isRunning()) h.thread->join();
        } catch (const util::AprException&) {
        }
    }
}

// Waits at most micros for connections accepted before this one; running out of time is not an
// error, and the caller simply goes on. With reading true every earlier handshake that has not
// ended holds this one up. With reading false it is held up by those already read but not yet
// dispatched. Say 1 is silent, 2 is being dispatched and 3 asks: with true it waits for both, with
// false for 2 alone. Waiting just on smaller sequences means that two threads cannot wait for each
// other.
void ServerSocketListener::awaitEarlierHandshakes(uint64_t sequence, int64_t micros, bool reading) {
    std::unique_lock<std::mutex> lock(handshakesMutex_);
    handshakesChanged_.wait_for(lock, std::chrono::microseconds(micros), [this, sequence, reading] {
        if (!isEnabled()) return true;
        for (const Handshaking& h : handshakes_) {
            if (h.sequence < sequence && !h.ended && (reading || h.connection == nullptr)) return false;
        }
        return true;
    });
}

// Runs on the handshake's own thread and owns the connection until a dispatch method moves it into
// a client. On a return with the connection still held here, the unique_ptr frees it.
void ServerSocketListener::handleConnection(std::unique_ptr<util::SocketConnection> connection, uint64_t sequence) {
    if (connection == nullptr) {
        Log::logAt(log_, Log::SEVERE, "Socket accept failed. InBoundSocketConnection is null");
        return;
    }
    try {
        // The handshake is bounded by this time-out; the socket keeps the runtime's time-out
        // mode (switching it to blocking would let a silent peer hold the listener forever).
        connection->setSocketTimeoutValue(handshakeTimeout_);
        connection->setSoTimeout(handshakeTimeout_);
        PeerAddress address;
        address.remoteHost = connection->getHost();
        address.remotePort = connection->getPort();
        util::String local;
        if (connection->getLocalAddress(local) == APR_SUCCESS) address.localHost = local.c_str();
        address.localPort = port_;
        if (peerSeam_) peerSeam_(address);
        Log::logAt(log_, Log::FINE, "performing server handshake while accepting the connect, remote: %s:%i",
                   address.remoteHost.c_str(), static_cast<int>(address.remotePort));
        base::ZHandshake handshake;
        util::TimeProvider* time = agent_.getTimeProvider();
        const bool accepted = handshake.serverHandshake(connection.get(), log_, time == nullptr ? 0 : time->getTicks());
        handshakeRead(sequence);
        if (!accepted) {
            Log::logAt(log_, Log::FINE, "Closing connection to Pellin Agent.");
            connection->close();
            return;
        }
        // Channels opened by one process on one host get the same key, which is how a control or
        // log-file channel finds its data client.
        const util::String hostNamePid =
            base::makeClientKey(util::String(address.remoteHost.c_str()), handshake.getProcessId());
        // Connections are dispatched in the order they were accepted, except that one whose
        // handshake is still reading holds up those accepted after it for a second at most.
        if (sequence != 0) {
            awaitEarlierHandshakes(sequence, ORDER_WAIT, true);
            awaitEarlierHandshakes(sequence, handshakeTimeout_, false);
        }
        const int32_t channel = handshake.getChannelType();
        if (channel == base::ZHandshake::CHANNEL_COMMAND) {
            // Outside the dispatch mutex: terminating joins the listener thread.
            handleTerminate(connection, address);
            return;
        }
        // A control or log-file channel may overtake the handshake of its own data channel.
        if ((channel == base::ZHandshake::CHANNEL_CONTROL || channel == base::ZHandshake::CHANNEL_LOG) &&
            sequence != 0 && agent_.getClientByHostNamePid(hostNamePid) == nullptr) {
            // Now even an earlier connection that is still reading is waited for, up to the full
            // handshake time-out, because it may be the data channel this one belongs to. The
            // result is not kept: the dispatch method looks the client up again under
            // dispatchMutex_.
            awaitEarlierHandshakes(sequence, handshakeTimeout_, true);
        }
        std::lock_guard<std::recursive_mutex> dispatch(dispatchMutex_);
        try {
            switch (channel) {
                case base::ZHandshake::CHANNEL_DATA:
                    createDataClient(connection, address, hostNamePid, handshake);
                    break;
                case base::ZHandshake::CHANNEL_CONTROL:
                    attachControlChannel(connection, address, hostNamePid, handshake);
                    break;
                case base::ZHandshake::CHANNEL_LOG:
                    createLogFileClient(connection, address, hostNamePid, handshake);
                    break;
                case base::ZHandshake::CHANNEL_BOOTSTRAP:
                    createBootstrapClient(connection, address, hostNamePid, handshake);
                    break;
                default:
                    Log::logAt(log_, Log::SEVERE,
                               "Invalid handshake received. Unknown channel type is trying to connect. The connection "
                               "is aborted.");
                    connection->close();
                    break;
            }
        } catch (const PellinBadClockError& error) {
            Log::logAt(log_, Log::WARNING, "%s Clock is off by %i seconds.", error.what(),
                       static_cast<int>(error.getSeconds()));
        }
    } catch (const std::exception&) {
        // The exception may have come before the handshake was read, and the entry would then
        // still point at a connection that is freed when this method returns. A second call for
        // the same sequence changes nothing. The connection is null here if it had already been
        // moved into a client.
        handshakeRead(sequence);
        Log::logAt(log_, Log::WARNING,
                   "Unexpected exception occurred while connecting to the PellinAgent. Closing the connection to "
                   "Pellin Agent.");
        if (connection != nullptr) connection->close();
    }
}

// The connection is closed before the request is judged, so the peer gets no answer beyond the
// handshake. A peer whose address is not a loopback one is refused with a warning.
void ServerSocketListener::handleTerminate(std::unique_ptr<util::SocketConnection>& connection,
                                           const PeerAddress& address) {
    connection->close();
    connection.reset();
    if (!isLoopbackAddress(address.remoteHost)) {
        Log::logAt(log_, Log::WARNING, "Terminate request refused: the peer %s is not on this host.",
                   address.remoteHost.c_str());
        return;
    }
    Log::logAt(log_, Log::INFO, "Terminate request received.");
    agent_.terminate();
}

void ServerSocketListener::attachControlChannel(std::unique_ptr<util::SocketConnection>& connection,
                                                const PeerAddress& address, const util::String& hostNamePid,
                                                base::ZHandshake& handshake) {
    auto* data = dynamic_cast<DataClientSocketListenerThread*>(agent_.getClientByHostNamePid(hostNamePid));
    // Three cases are turned away: no data client under this key, a bootstrap client that shares
    // the key, and a data thread that has already stopped and would not use the channel.
    if (data == nullptr || data->isBootstrap() || data->isStopped()) {
        Log::logAt(log_, Log::SEVERE,
                   "Could not create a ControlChannelListener, due to a non-existent or non-executing "
                   "DataClientSocketListener.");
        connection->close();
        connection.reset();
        return;
    }
    // The control channel is the data thread's before it reads: the answers to the first messages
    // (the data collector's registration, a log-file fetch) have their channel.
    completeClient(data, address, handshake, "control channel", &connection);
}

// Registers the data client but does not start it: reading begins when attachControlChannel
// completes it. Until then it is listed in unstarted_, and closeUnstartedDataChannels removes it
// if no control channel comes within handshakeTimeout_.
bool ServerSocketListener::createDataClient(std::unique_ptr<util::SocketConnection>& connection,
                                            const PeerAddress& address, const util::String& hostNamePid,
                                            base::ZHandshake& handshake) {
    // Kept because the connection is moved into the thread below, while the socket options are set
    // after the registration.
    util::SocketConnection* socket = connection.get();
    std::unique_ptr<DataClientSocketListenerThread> thread;
    try {
        thread.reset(new DataClientSocketListenerThread(host_, std::move(connection),
                                                        util::String(address.remoteHost.c_str()),
                                                        handshake.getProcessId()));
    } catch (const std::bad_alloc&) {
        Log::logAt(log_, Log::SEVERE, "Could not create a DataClientSocketListener.");
        return false;
    }
    thread->applyHandshake(handshake);  // a refused clock deletes the thread with its connection
    if (!agent_.registerClient(thread.get(), hostNamePid)) {
        Log::logAt(log_, Log::SEVERE, "Could not register the data channel of \"%s\"; it is closed.", hostNamePid.c_str());
        return false;
    }
    // Released only after the registration succeeded; on the refusals above the unique_ptr still
    // deletes the thread and, with it, the connection.
    DataClientSocketListenerThread* registered = thread.release();  // the client manager's now
    unstarted_.push_back(Unstarted{registered, hostNamePid, apr_time_now()});
    socket->setSocketOption(APR_SO_RCVBUF, CLIENT_RECEIVE_BUFFER);
    socket->setSocketOption(APR_TCP_NODELAY, 0);
    // Replaces the handshake's time-out, which handleConnection had set on the same socket.
    socket->setSocketTimeoutValue(CLIENT_SOCKET_TIMEOUT);
    Log::logAt(log_, Log::INFO, "%s data channel connected, remote: %s:%i", PEER, address.remoteHost.c_str(),
               static_cast<int>(address.remotePort));
    Log::logAt(log_, Log::INFO, "%s data channel connected, local: %s:%i", PEER, address.localHost.c_str(),
               static_cast<int>(address.localPort));
    return true;
}

bool ServerSocketListener::createLogFileClient(std::unique_ptr<util::SocketConnection>& connection,
                                               const PeerAddress& address, const util::String& hostNamePid,
                                               base::ZHandshake& handshake) {
    // A log-file channel is accepted only beside a data client with the same key, since its thread
    // is linked to that client before it starts.
    auto* data = dynamic_cast<DataClientSocketListenerThread*>(agent_.getClientByHostNamePid(hostNamePid));
    if (data == nullptr || data->isBootstrap()) {
        connection->close();
        connection.reset();
        Log::logAt(log_, Log::SEVERE,
                   "Could not create a logChannelListener, due to a non-existent DataClientSocketListener for \"%s\"",
                   hostNamePid.c_str());
        return false;
    }
    PellinClientSocketListenerThread* thread = nullptr;
    try {
        thread = new PellinClientSocketListenerThread(host_, std::move(connection),
                                                      util::String(address.remoteHost.c_str()),
                                                      handshake.getProcessId(), util::String("log file channel"));
    } catch (const std::bad_alloc&) {
        Log::logAt(log_, Log::SEVERE, "Could not create a logChannelListener.");
        return false;
    }
    thread->setDataThread(data);
    // Once started the thread lists itself for deletion when it stops.
    if (completeClient(thread, address, handshake, "log file channel")) return true;
    delete thread;
    return false;
}

// Needs no data client and leaves the key unused. Unlike a data channel it waits for no control
// channel: completeClient starts it reading at once.
bool ServerSocketListener::createBootstrapClient(std::unique_ptr<util::SocketConnection>& connection,
                                                 const PeerAddress& address, const util::String& /*hostNamePid*/,
                                                 base::ZHandshake& handshake) {
    util::SocketConnection* socket = connection.get();
    BootstrapClientSocketListenerThread* thread = nullptr;
    try {
        // Registers itself with the client manager's bootstrap clients, which delete it.
        thread = new BootstrapClientSocketListenerThread(host_, std::move(connection),
                                                         util::String(address.remoteHost.c_str()),
                                                         handshake.getProcessId());
    } catch (const std::bad_alloc&) {
        Log::logAt(log_, Log::SEVERE, "Could not create a BootstrapClientSocketListener.");
        return false;
    }
    socket->setSocketOption(APR_SO_RCVBUF, CLIENT_RECEIVE_BUFFER);
    socket->setSocketOption(APR_TCP_NODELAY, 0);
    socket->setSocketTimeoutValue(CLIENT_SOCKET_TIMEOUT);
    return completeClient(thread, address, handshake, "bootstrap channel");
}

// The last step for control, log-file and bootstrap channels. For a control channel the client is
// the data thread already registered, which thereby takes a second handshake, and outbound is the
// new connection; the other two pass a new thread and no outbound. The handshake is applied first,
// so that a refused clock leaves the client without the channel and not reading.
bool ServerSocketListener::completeClient(DataClientSocketListenerThread* client, const PeerAddress& address,
                                          base::ZHandshake& handshake, const char* channelName,
                                          std::unique_ptr<util::SocketConnection>* outbound) {
    if (client == nullptr) {
        Log::logAt(log_, Log::SEVERE, "Illegal argument passed, listener can not be null.");
        return false;
    }
    client->applyHandshake(handshake);
    Log::logAt(log_, Log::INFO, "%s %s connected, remote: %s:%i", PEER, channelName, address.remoteHost.c_str(),
               static_cast<int>(address.remotePort));
    Log::logAt(log_, Log::INFO, "%s %s connected, local: %s:%i", PEER, channelName, address.localHost.c_str(),
               static_cast<int>(address.localPort));
    const util::Version& version = handshake.getPeerVersion();
    Log::logAt(log_, Log::INFO, "%s handshakes are complete, %s is fully operational, version[%i.%i.%i.%i].", PEER,
               channelName, static_cast<int>(version.getMajor()), static_cast<int>(version.getMinor()),
               static_cast<int>(version.getRevision()), static_cast<int>(version.getBuild()));
    Log::logAt(log_, Log::FINE, "%s %s is operational.", PEER, channelName);
    // Has to come before startReading, because the thread may need to answer its very first
    // message on this connection.
    if (outbound != nullptr) client->setOutboundConnection(std::move(*outbound));
    client->startReading();
    // Published for control channels alone, so the event tells of a data client that has both its
    // channels and has been started.
    if (outbound != nullptr) agent_.publishConnectEvent(static_cast<zos::ManagedClient*>(client));
    return true;
}

}  // namespace zagent::listener
