/*
 * Runs one socket as client or listener and keeps it usable from several threads. connect()
 * resolves the peer, creates the socket and connects it; listen() resolves, creates a server
 * socket and binds it. Both create through installSocket and set the socket up in
 * postCreateSocket. Users of the socket hold the read side of lock_ and load socket_ under it, so
 * the object cannot be deleted beneath them. close() first closes the socket to wake blocked
 * threads, then takes the write side to delete it. Before each exact send or receive, the nearest
 * deadline is turned into a socket time-out.
 */
#include "util/SocketConnection.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstring>
#include <new>

#include "platform/SocketPeer.h"
#include "util/AprException.h"
#include "util/AprServerSocket.h"
#include "util/AprSocket.h"
#include "util/AutoLock.h"
#include "util/ConnectionError.h"
#include "util/HttpTunnelingSocket.h"
#include "util/Log.h"
#include "util/SSLSocket.h"
#include "util/String.h"

namespace util {

namespace {

using ReadGuard = AutoReadLock<AtomicReadWriteLock>;
using WriteGuard = AutoLock<AtomicReadWriteLock>;

// Cuts a host that is too long instead of failing: at most 255 characters and the terminating zero
// fit into HOST_SIZE. A null host becomes the empty text, which listen() later takes as the
// wildcard address.
void copyHost(char* target, const char* host) {
    if (host == nullptr) host = "";
    apr_cpystrn(target, host, SocketConnection::HOST_SIZE);
}

}  // namespace

SocketConnection::SocketConnection(Log* log, const char* host, uint16_t port, int64_t socketTimeout,
                                   int64_t connectTimeout, uint32_t bufferSize)
    : Connection(log, bufferSize),
      addressPool_(&pool_, "SocketConnection_sockAddrPool"),
      socketTimeout_(socketTimeout),
      connectTimeout_(connectTimeout),
      socketPool_(&pool_, "SocketConnection_mpMemorySubPool"),
      port_(port) {
    copyHost(host_, host);
}

SocketConnection::SocketConnection(Log* log, Socket* socket, apr_pool_t* adoptedPool,
                                   int64_t socketTimeout, int64_t connectTimeout,
                                   uint32_t bufferSize)
    : Connection(log, bufferSize),
      addressPool_(&pool_, "SocketConnection_sockAddrPool"),
      socketTimeout_(socketTimeout),
      connectTimeout_(connectTimeout),
      adoptedPool_(adoptedPool),
      socketPool_(&pool_, "SocketConnection_mpMemorySubPool") {
    // Set before the early returns below, so that getHost() gives an empty text, not uninitialised
    // bytes, when there is no socket or its remote address cannot be read.
    host_[0] = '\0';
    socket_.store(socket);
    if (socket == nullptr) return;
    apr_os_sock_t handle = -1;
    socket->getNativeHandle(&handle);
    osHandle_.store(handle);
    apr_sockaddr_t* remote = nullptr;
    if (socket->getAddress(&remote, APR_REMOTE) != APR_SUCCESS || remote == nullptr) return;
    apr_sockaddr_ip_getbuf(host_, sizeof(host_), remote);
    port_ = remote->port;
    try {
        resolveAddress(SOCK_STREAM);
    } catch (const ConnectionError& error) {
        // The socket stays usable; only the peer address is unknown.
        if (Log::isLoggable(log_, Log::FINE)) log_->log(Log::FINE, "%s", error.what());
    }
}

SocketConnection::~SocketConnection() {
    {
        // Taking the write side waits until calls still inside the read side have left, so the
        // delete cannot pull the socket from under them.
        WriteGuard guard(&lock_);
        delete socket_.exchange(nullptr);
    }
    // Comes after the delete because an accepted socket may have its memory in this pool;
    // destroying the pool first would leave the socket's destructor working on freed memory.
    if (adoptedPool_ != nullptr) apr_pool_destroy(adoptedPool_);
}

// The address lives in addressPool_, so the pointer is dropped before the pool is cleared. With
// peerAddress_ null the next resolve looks the host up again instead of returning early.
void SocketConnection::forgetAddress() {
    peerAddress_ = nullptr;
    apr_pool_clear(addressPool_.getPool());
}

// Takes no lock and frees the address that connect and sendTo read, so it must not run while
// another thread uses the connection. The same holds for setPort.
void SocketConnection::setHost(const char* host) {
    copyHost(host_, host);
    forgetAddress();
}

void SocketConnection::setPort(uint16_t port) {
    port_ = port;
    forgetAddress();
}

bool SocketConnection::isConnected() {
    return socket_.load() != nullptr;
}

// Reports a missing socket through the status, with *n set to 0, where sendExactOnce throws. The
// datagram goes to the resolved peer address.
apr_status_t SocketConnection::sendTo(const char* bytes, apr_size_t* n) {
    ReadGuard guard(&lock_);
    Socket* socket = socket_.load();
    if (socket == nullptr) {
        *n = 0;
        return SOCKET_NOT_AVAILABLE;
    }
    return socket->sendTo(peerAddress_, 0, bytes, n);
}

apr_status_t SocketConnection::receiveFrom(char* buffer, apr_size_t* n) {
    ReadGuard guard(&lock_);
    Socket* socket = socket_.load();
    if (socket == nullptr) {
        *n = 0;
        return SOCKET_NOT_AVAILABLE;
    }
    // The runtime fills in an address structure supplied by the caller and needs a pool in it. The
    // structure is local, so the sender's address is dropped and the caller gets only the bytes
    // and their count.
    apr_sockaddr_t from;
    memset(&from, 0, sizeof(from));
    from.pool = socketPool_.getPool();
    return socket->receiveFrom(&from, 0, buffer, n);
}

// Makes a single send call: on success *n may be smaller than what was asked for, and the caller
// has to send the rest. On failure before the send, such as a passed deadline, *n is 0.
apr_status_t SocketConnection::sendExactOnce(const char* bytes, apr_size_t* n) {
    ReadGuard guard(&lock_);
    Socket* socket = socket_.load();
    apr_status_t status;
    if (socket == nullptr) {
        *n = 0;
        status = SOCKET_NOT_AVAILABLE;
    } else {
        status = applyDeadline(socket);
        if (status == APR_SUCCESS) {
            status = socket->send(bytes, n);
        } else {
            *n = 0;
        }
    }
    if (status != APR_SUCCESS) {
        // The read side has to go first: closing takes the write side, which waits for all
        // readers, and would wait for this very thread for ever.
        guard.unlock();
        throwError(status, "sendExactOnce()", true);
    }
    return APR_SUCCESS;
}

// Repeats receive until n bytes are there. With n = 10 and 4 bytes read, the next round asks for 6
// at buffer + 4. A failure throws even after a partial read, and the caller is not told how many
// bytes had arrived. With keepOpen the error leaves the socket open.
void SocketConnection::receiveExact(char* buffer, apr_size_t n, bool keepOpen) {
    if (n == 0) return;
    ReadGuard guard(&lock_);
    Socket* socket = socket_.load();
    if (socket == nullptr) {
        guard.unlock();
        throwError(SOCKET_NOT_AVAILABLE, "receiveExact() ... not connected", !keepOpen);
        return;
    }
    apr_size_t received = 0;
    while (received < n) {
        apr_size_t count = n - received;
        // Applied anew in each round, because the time left to the deadline shrinks while bytes
        // trickle in; one time-out set before the loop could be used up again for each piece.
        apr_status_t status = applyDeadline(socket);
        if (status == APR_SUCCESS) {
            status = socket->receive(buffer + received, &count);
        } else {
            count = 0;
        }
        // Keeps received from passing n, so that n - received, which is unsigned, cannot wrap
        // round to a huge count.
        if (count > n - received) count = n - received;
        // No byte and no status is an end of stream (a loop on it would never end).
        if (status == APR_SUCCESS && count == 0) status = APR_EOF;
        // A would-block status is not an error here: the loop adds what was read, possibly
        // nothing, and tries again.
        if (status != APR_SUCCESS && !isWouldBlock(status)) {
            guard.unlock();
            throwError(status, "receiveExact() ... error reading", !keepOpen);
            return;
        }
        received += count;
    }
}

// Works in two phases. Under the read side it closes the socket, which wakes blocked threads;
// under the write side, once they have left, it deletes it. Taking the write side at once would
// wait for a reader that nothing wakes. The lock is free between the phases, so two threads may
// both get past the first.
void SocketConnection::close() {
    ReadGuard readGuard(&lock_);
    Socket* socket = socket_.load();
    if (socket == nullptr) return;
    // Whether a shut-down queued a FIN: not one on a connection that had already ended.
    const bool finQueued = finQueued_.load() || !platform::hasConnectionEnded(plainStreamHandle(socket));
    // Ends a read or write that blocks in another thread; that thread holds the read side too.
    socket->close();
    readGuard.unlock();

    Socket* deleted;
    {
        WriteGuard writeGuard(&lock_);
        // The exchange decides between closing threads: one gets the pointer and cleans up, the
        // other gets null and does nothing more.
        deleted = socket_.exchange(nullptr);
        if (deleted != nullptr) {
            // Reading and resetting the request in one step makes it count for this socket alone;
            // a socket created later has to ask again.
            if (countLoss_.exchange(false)) {
                // Nothing is written any more; the descriptor is closed with the delete. An
                // orderly close goes on delivering what is not sent yet to a peer that is still
                // there, so only a connection that has ended (reset by the peer, failed) loses
                // what its peer had not acknowledged.
                const int64_t handle = plainStreamHandle(deleted);
                lostAtClose_.store(platform::hasConnectionEnded(handle) ? platform::bytesLostOnReset(handle, finQueued)
                                                                        : 0);
            }
            // Belongs to the socket being deleted; left set, it would make the next socket look as
            // if it had been shut down already.
            finQueued_.store(false);
            delete deleted;
            // Cleared after the delete, since sockets made by installSocket are allocated from
            // this pool. Without the clear, each reconnect would add to it.
            apr_pool_clear(socketPool_.getPool());
        }
    }
    // Only the thread that deleted the socket has the send buffer emptied (by its writer).
    if (deleted != nullptr) Connection::close();
}

void SocketConnection::shutdown() {
    {
        // Held only for this block: close() below needs the write side, which it could not get
        // while this thread still reads.
        ReadGuard guard(&lock_);
        Socket* socket = socket_.load();
        if (socket != nullptr) {
            // Recorded before the shutdown, while the connection can still be seen as alive.
            // close() checks this flag first, so it need not rely on the state the shutdown leaves
            // behind.
            if (!platform::hasConnectionEnded(plainStreamHandle(socket))) finQueued_.store(true);
            socket->shutdown(APR_SHUTDOWN_READWRITE);
        }
    }
    close();
}

void SocketConnection::resolveAddress(int socketType) { resolve(socketType, false); }

// Keeps the first address found until setHost or setPort forgets it, so reconnects do not look the
// name up again. Only an empty host with passive set is passed on as null, which the runtime takes
// as the wildcard address.
void SocketConnection::resolve(int socketType, bool passive) {
    if (peerAddress_ != nullptr) return;
    socketType_ = socketType;
    apr_sockaddr_t* address = nullptr;
    const char* host = passive && host_[0] == '\0' ? nullptr : host_;
    apr_status_t status = apr_sockaddr_info_get(&address, host, APR_UNSPEC, port_, APR_IPV4_ADDR_OK,
                                                addressPool_.getPool());
    if (status != APR_SUCCESS || address == nullptr) {
        // Success without an address still has to be reported as a failure, so it gets a general
        // error status.
        if (status == APR_SUCCESS) status = APR_EGENERAL;
        if (Log::isLoggable(log_, Log::FINE)) {
            log_->log(Log::FINE, "util::SocketConnection::connect() ... Cannot get socket address for %s:%d",
                      host_, static_cast<int>(port_));
        }
        throwError(status, "connect()/apr_sockaddr_info_get()", true);
        return;
    }
    peerAddress_ = address;
    if (Log::isLoggable(log_, Log::FINE)) log_->log(Log::FINE, "SockAddr of Peer Service: %pI", address);
    // Further addresses are never tried: when the first one refuses, the connect fails even if a
    // later one would answer. The warning tells which one was picked.
    if (address->next != nullptr && Log::isLoggable(log_, Log::WARNING)) {
        char text[64] = "";
        apr_sockaddr_ip_getbuf(text, sizeof(text), address);
        log_->log(Log::WARNING,
                  "Connection::connect(): Address resolution for '%s' returned multiple addresses. Using first returned: %s",
                  host_, text);
    }
}

apr_status_t SocketConnection::connect(int transport, SSL_CTX* tlsContext, int socketType) {
    if (isConnected()) return APR_SUCCESS;
    discardSendBuffer();
    if (Log::isLoggable(log_, Log::FINE)) log_->log(Log::FINE, "util::SocketConnection::connect() ... start");
    // Must come before createSocket, which takes the address family of the new socket from the
    // resolved address.
    resolveAddress(socketType);
    createSocket(transport, tlsContext);
    doConnect();
    return APR_SUCCESS;
}

// An unknown transport number gives a plain socket. The stream or datagram choice in socketType_
// reaches the plain socket only; the other two are not passed it.
Socket* SocketConnection::newSocket(int transport, SSL_CTX* tlsContext, int family, apr_pool_t* pool) {
    switch (transport) {
        case TRANSPORT_TLS:
            return new SSLSocket(tlsContext, family, pool, log_);
        case TRANSPORT_HTTP_TUNNEL:
            return new HttpTunnelingSocket(family, pool, log_);
        default:
            return new AprSocket(family, socketType_,
                                 socketType_ == SOCK_DGRAM ? APR_PROTO_UDP : APR_PROTO_TCP, pool);
    }
}

apr_status_t SocketConnection::createSocket(int transport, SSL_CTX* tlsContext) {
    return installSocket(false, transport, tlsContext);
}

// Creates the socket under the write side but only notes a failure there. Throwing waits until the
// guard's block has ended, because closing takes the same lock.
apr_status_t SocketConnection::installSocket(bool server, int transport, SSL_CTX* tlsContext) {
    apr_status_t failure = APR_SUCCESS;
    bool tlsFailure = false;
    ConnectionError tlsError("");
    {
        WriteGuard guard(&lock_);
        // A socket that exists already is kept as it is, and postCreateSocket is skipped, so its
        // options and time-outs stay untouched.
        if (socket_.load() != nullptr) return APR_SUCCESS;
        const int family = peerAddress_ != nullptr ? peerAddress_->family : APR_INET;
        // socket_ is stored only after the constructor has finished; one that throws leaves it
        // null, and other threads go on seeing no socket.
        try {
            apr_pool_t* pool = socketPool_.getPool();
            if (server) {
                socket_.store(new AprServerSocket(family, socketType_,
                                                  socketType_ == SOCK_DGRAM ? APR_PROTO_UDP : APR_PROTO_TCP, pool));
            } else {
                socket_.store(newSocket(transport, tlsContext, family, pool));
            }
        } catch (const AprException& error) {
            failure = error.getStatus();
            // An exception that carries status 0 would otherwise pass for success further down,
            // with no socket in place.
            if (failure == APR_SUCCESS) failure = APR_EGENERAL;
            if (Log::isLoggable(log_, Log::FINE)) {
                log_->log(Log::FINE, "util::SocketConnection::createSocket() ... cannot create socket, msg=%s",
                          error.what());
            }
        } catch (const ConnectionError& error) {
            tlsFailure = true;
            // Copied out of the handler so that it can be thrown again with its own text once the
            // lock is free.
            tlsError = error;
        } catch (const std::bad_alloc&) {
            failure = APR_ENOMEM;
        }
    }
    if (tlsFailure) {
        close();
        throw tlsError;
    }
    if (failure != APR_SUCCESS) throwError(failure, "createSocket()/apr_socket_create()", true);
    postCreateSocket();
    return APR_SUCCESS;
}

// Sets up client and listening sockets alike: records the handle, turns off the delaying of small
// writes on streams, and sets the connect time-out. A listening socket therefore carries that
// time-out as well.
void SocketConnection::postCreateSocket() {
    {
        ReadGuard guard(&lock_);
        Socket* socket = socket_.load();
        if (socket == nullptr) {
            guard.unlock();
            throwError(SOCKET_NOT_AVAILABLE, "postCreateSocket()", true);
            return;
        }
        apr_os_sock_t handle = -1;
        socket->getNativeHandle(&handle);
        osHandle_.store(handle);
        if (Log::isLoggable(log_, Log::FINE)) {
            log_->log(Log::FINE, "util::SocketConnection::postCreateSocket(), socketFD=%i", static_cast<int>(handle));
        }
    }
    if (socketType_ == SOCK_STREAM) {
        apr_status_t status = setSocketOption(Socket::OPTION_TCP_NODELAY, 1);
        if (status != APR_SUCCESS) {
            if (Log::isLoggable(log_, Log::FINE)) {
                log_->log(Log::FINE, "util::SocketConnection::postCreateSocket() ... cannot set TCP_NODELAY");
            }
            throwError(status, "createSocket()/apr_socket_opt_set()", true);
        }
    }
    const int64_t connectTimeout = boundedConnectTimeout(connectTimeout_.load());
    if (connectTimeout < 0) {
        // Prefers the real cause. If an attempt was refused and the deadline passed before the
        // next one, the caller sees the refusal; the plain time-out is reported when no earlier
        // failure is recorded.
        const apr_status_t last = lastConnectFailure_.load();
        if (last != APR_SUCCESS) throwError(last, "connect() ... deadline passed after the last attempt failed", true);
        throwError(APR_TIMEUP, "connect() ... deadline passed", true);
    }
    if (connectTimeout > 0) {
        apr_status_t status = applyTimeout(connectTimeout);
        if (status != APR_SUCCESS) {
            if (Log::isLoggable(log_, Log::FINE)) {
                log_->log(Log::FINE, "util::SocketConnection::connect() ... cannot set connection timeout");
            }
            throwError(status, "connect()/setSoTimeout()", true);
        }
        if (Log::isLoggable(log_, Log::FINE)) {
            log_->log(Log::FINE, "util::SocketConnection::connect() ... set socket timeout to %" APR_INT64_T_FMT " microseconds ",
                      connectTimeout);
        }
    }
}

// Zero means no deadline, so it must not win as the smaller number. Shared 500 and own 300 give
// 300; shared 500 and own 0 give 500; shared 0 gives own, which may be 0 too.
int64_t SocketConnection::currentDeadline() const {
    const int64_t shared = deadlineSource_ != nullptr ? deadlineSource_->load() : 0;
    const int64_t own = callDeadline_.load();
    if (shared == 0) return own;
    return own != 0 && own < shared ? own : shared;
}

// Turns an absolute deadline into a time-out for the next wait. With a socket time-out of 30 s and
// 5 s left, the wait is 5 s; with 60 s left it stays 30 s; without a socket time-out it is the
// time left.
apr_status_t SocketConnection::applyDeadline(Socket* socket) {
    const int64_t deadline = currentDeadline();
    if (deadline == 0) {
        // The plain load keeps the usual call without a deadline free of a write to shared memory.
        // The exchange then lets just one of a sender and a receiver restore the time-out.
        if (!deadlineApplied_.load(std::memory_order_relaxed) || !deadlineApplied_.exchange(false)) return APR_SUCCESS;
        return socket->setTimeout(socketTimeout_.load());
    }
    const int64_t left = deadline - apr_time_now();
    // Must not reach setTimeout: there a negative value waits without limit and 0 does not wait at
    // all.
    if (left <= 0) return APR_TIMEUP;
    const int64_t own = socketTimeout_.load();
    deadlineApplied_.store(true, std::memory_order_relaxed);
    return socket->setTimeout(own > 0 && own < left ? own : left);
}

// With a deadline set, a connect time-out of 5 s and 2 s left gives 2 s, and a time-out of 0 gives
// 2 s as well. A passed deadline gives -1, not 0, because the caller takes 0 as no time-out.
int64_t SocketConnection::boundedConnectTimeout(int64_t connectTimeout) const {
    const int64_t deadline = currentDeadline();
    if (deadline == 0) return connectTimeout;
    const int64_t left = deadline - apr_time_now();
    if (left <= 0) return -1;
    return connectTimeout > 0 && connectTimeout < left ? connectTimeout : left;
}

// Sets the time-out on the socket alone and leaves socketTimeout_ as it is, unlike setSoTimeout;
// the connect time-out must not replace the one for later reads and writes.
apr_status_t SocketConnection::applyTimeout(int64_t micros) {
    ReadGuard guard(&lock_);
    Socket* socket = socket_.load();
    if (socket == nullptr) return SOCKET_NOT_AVAILABLE;
    apr_status_t status = socket->setOption(Socket::OPTION_NONBLOCK, 1);
    if (status == APR_SUCCESS) status = socket->setTimeout(micros);
    return status;
}

// Connects under the read side, so close() in another thread can end a connect that blocks. On a
// stream the socket time-out replaces the connect time-out once the connection stands.
void SocketConnection::doConnect() {
    if (socketType_ == SOCK_DGRAM) {
        // Connected, a datagram socket hears the peer's refusal (a closed port) at its next send.
        ReadGuard guard(&lock_);
        Socket* socket = socket_.load();
        const apr_status_t status = socket == nullptr ? SOCKET_NOT_AVAILABLE : socket->connect(peerAddress_);
        lastConnectFailure_.store(status);
        if (status != APR_SUCCESS) throwError(status, "connect()/apr_socket_connect()", true);
        return;
    }
    apr_status_t status;
    {
        ReadGuard guard(&lock_);
        Socket* socket = socket_.load();
        if (socket == nullptr) {
            status = SOCKET_NOT_AVAILABLE;
        } else {
            try {
                status = socket->connect(peerAddress_);
            } catch (const ConnectionError&) {
                // The TLS handshake failed: close before the error propagates.
                guard.unlock();
                close();
                throw;
            }
        }
        if (status == APR_SUCCESS && Log::isLoggable(log_, Log::FINE)) {
            apr_sockaddr_t* local = nullptr;
            // Stays 0 in the log line when the local address cannot be read; that does not fail
            // the connect.
            unsigned localPort = 0;
            if (socket->getAddress(&local, APR_LOCAL) == APR_SUCCESS && local != nullptr) localPort = local->port;
            log_->log(Log::FINE, "Successfully connected to %pI (from local port %u)", peerAddress_, localPort);
        }
    }
    lastConnectFailure_.store(status);
    if (status != APR_SUCCESS) throwError(status, "connect()/apr_socket_connect()", true);

    const int64_t socketTimeout = socketTimeout_.load();
    // Without a socket time-out, waits are unlimited once connected (the connect time-out
    // ends with the connect).
    status = setSoTimeout(socketTimeout > 0 ? socketTimeout : 0);
    if (status != APR_SUCCESS) {
        if (Log::isLoggable(log_, Log::FINE)) log_->log(Log::FINE, "util::SocketConnection::connect() ... cannot set timeout");
        throwError(status, "connect()/setSoTimeout()", true);
    }
    if (socketTimeout > 0 && Log::isLoggable(log_, Log::FINE)) {
        log_->log(Log::FINE, "util::SocketConnection::connect() ... set socket timeout to %" APR_INT64_T_FMT " microseconds ",
                  socketTimeout);
    }
}

apr_status_t SocketConnection::listen(int socketType, bool exclusive, bool reuseAddress) {
    if (isConnected()) return APR_SUCCESS;
    if (Log::isLoggable(log_, Log::FINE)) {
        log_->log(Log::FINE, "util::SocketConnection::listen() - listening on port %d", static_cast<int>(port_));
    }
    discardSendBuffer();
    socketType_ = socketType == 1 ? SOCK_STREAM : SOCK_DGRAM;
    // The passive form: an empty host stands for all local addresses here, whereas connect()
    // passes the empty text on.
    resolve(socketType_, true);
    if (!hasSocket()) {
        // The options that follow are set between creation and bind because address reuse affects
        // only a later bind. Their results are ignored, so listening goes on without them.
        createServerSocket(TRANSPORT_PLAIN);
        // Refused by the runtime's option setter, as on every platform without such an option;
        // binding without address reuse is exclusive already.
        if (exclusive) (void)setSocketOption(OPTION_EXCLUSIVE_ADDRESS, 1);
        // Address reuse still refuses a second listener on the port, and lets a listener reopened
        // or restarted bind over the connections its predecessor left in TIME_WAIT.
        if (reuseAddress) (void)setSocketOption(Socket::OPTION_REUSEADDR, 1);
    }
    ReadGuard guard(&lock_);
    // A client socket in this connection fails the cast and is reported like a missing one, so
    // bind and listen reach server sockets only.
    AprServerSocket* socket = dynamic_cast<AprServerSocket*>(socket_.load());
    apr_status_t status = socket != nullptr ? socket->bind(peerAddress_) : SOCKET_NOT_AVAILABLE;
    if (status != APR_SUCCESS) {
        guard.unlock();
        throwError(status, "util::SocketConnection::listen() - binding socket failed", true);
        return status;
    }
    // A datagram socket is ready after the bind; it has no queue of connections to listen for.
    if (socketType_ != SOCK_STREAM) return status;
    status = socket->listen(SOMAXCONN);
    if (status != APR_SUCCESS) {
        guard.unlock();
        throwError(status, "util::SocketConnection::listen() - openeing listening socket failed", true);
    }
    return status;
}

apr_status_t SocketConnection::createServerSocket(int transport) {
    // Refused before anything is created, so the throw leaves no socket to clean up.
    if (transport == TRANSPORT_TLS || transport == TRANSPORT_HTTP_TUNNEL) {
        const char* text = transport == TRANSPORT_TLS
                               ? "util::SocketConnection::createSocket() ... cannot create a server socket using ssl."
                               : "util::SocketConnection::createSocket() ... cannot create a server socket using http.";
        if (Log::isLoggable(log_, Log::FINE)) log_->log(Log::FINE, "%s", text);
        throw ConnectionError(text);
    }
    return installSocket(true, TRANSPORT_PLAIN, nullptr);
}

// Holds the read side while it waits, so close() can wake it but cannot delete the listening
// socket until it has returned. *newSocket is null whenever there is no listening socket.
apr_status_t SocketConnection::accept(apr_socket_t** newSocket, apr_pool_t* pool) {
    *newSocket = nullptr;
    ReadGuard guard(&lock_);
    AprServerSocket* socket = dynamic_cast<AprServerSocket*>(socket_.load());
    if (socket == nullptr) return SOCKET_NOT_AVAILABLE;
    return socket->accept(newSocket, pool != nullptr ? pool : pool_.getPool());
}

apr_status_t SocketConnection::addSocketToPollset(apr_pollset_t* pollset, apr_pollfd_t* descriptor) {
    ReadGuard guard(&lock_);
    AprServerSocket* socket = dynamic_cast<AprServerSocket*>(socket_.load());
    if (socket == nullptr) return SOCKET_NOT_AVAILABLE;
    return socket->addToPollset(pollset, descriptor);
}

// The outputs are set to none first, so a caller that looks at them after a 128 finds an empty
// result. The read side stays held for the whole poll.
apr_status_t SocketConnection::pollSocket(apr_pollset_t* pollset, apr_interval_time_t timeout, apr_int32_t* count,
                                          const apr_pollfd_t** descriptors) {
    *count = 0;
    *descriptors = nullptr;
    ReadGuard guard(&lock_);
    AprServerSocket* socket = dynamic_cast<AprServerSocket*>(socket_.load());
    if (socket == nullptr) return SOCKET_NOT_AVAILABLE;
    return socket->poll(pollset, timeout, count, descriptors);
}

// Changes both the live socket and the stored value to which applyDeadline returns after a
// deadline. Zero is turned into -1 because the socket itself takes 0 as never waiting. Without a
// socket nothing is stored.
apr_status_t SocketConnection::setSoTimeout(int64_t micros) {
    ReadGuard guard(&lock_);
    Socket* socket = socket_.load();
    if (socket == nullptr) return SOCKET_NOT_AVAILABLE;
    // The runtime switches the descriptor between blocking and non-blocking as the time-out
    // needs; forcing it blocking here would leave a positive time-out without effect.
    const int64_t value = micros == 0 ? -1 : micros;
    socketTimeout_.store(value);
    return socket->setTimeout(value);
}

apr_status_t SocketConnection::setSocketOption(apr_int32_t option, apr_int32_t on) {
    ReadGuard guard(&lock_);
    Socket* socket = socket_.load();
    if (socket == nullptr) return SOCKET_NOT_AVAILABLE;
    return socket->setOption(option, on);
}

apr_status_t SocketConnection::getSocketOption(apr_int32_t option, apr_int32_t* value) {
    ReadGuard guard(&lock_);
    Socket* socket = socket_.load();
    if (socket == nullptr) return SOCKET_NOT_AVAILABLE;
    return socket->getOption(option, value);
}

int64_t SocketConnection::getOsSocketFD() {
    ReadGuard guard(&lock_);
    Socket* socket = socket_.load();
    if (socket == nullptr) {
        guard.unlock();
        throwError(SOCKET_NOT_AVAILABLE, "getOsSocketFD()", true);
        return -1;
    }
    apr_os_sock_t handle = -1;
    socket->getNativeHandle(&handle);
    osHandle_.store(handle);
    return handle;
}

// The caller holds the lock, since the handle belongs to a socket that could otherwise be deleted
// meanwhile. -1 stands for no usable handle: no socket, a datagram socket, another transport or a
// failed query.
int64_t SocketConnection::plainStreamHandle(Socket* socket) const {
    if (socket == nullptr || socketType_ != SOCK_STREAM || dynamic_cast<AprSocket*>(socket) == nullptr) return -1;
    apr_os_sock_t handle = -1;
    if (socket->getNativeHandle(&handle) != APR_SUCCESS) return -1;
    return handle;
}

int64_t SocketConnection::getUnacknowledgedBytes() {
    ReadGuard guard(&lock_);
    return platform::unacknowledgedBytes(plainStreamHandle(socket_.load()));
}

apr_status_t SocketConnection::getLocalAddress(String& address) {
    ReadGuard guard(&lock_);
    Socket* socket = socket_.load();
    if (socket == nullptr) return SOCKET_NOT_AVAILABLE;
    apr_sockaddr_t* local = nullptr;
    apr_status_t status = socket->getAddress(&local, APR_LOCAL);
    if (status != APR_SUCCESS) return status;
    // Large enough for the longest IPv6 text. address is assigned only on success, so a failure
    // leaves the caller's value as it was.
    char text[64] = "";
    status = apr_sockaddr_ip_getbuf(text, sizeof(text), local);
    if (status == APR_SUCCESS) address = text;
    return status;
}

bool SocketConnection::ownsSocket(const apr_socket_t* socket) {
    ReadGuard guard(&lock_);
    Socket* own = socket_.load();
    return own != nullptr && own->wraps(socket);
}

const char* SocketConnection::getCipherName() {
    ReadGuard guard(&lock_);
    SSLSocket* tls = dynamic_cast<SSLSocket*>(socket_.load());
    return tls != nullptr ? tls->getCipherName() : nullptr;
}

// Tries each port by binding a socket and closing it again. Nothing reserves the port found, so
// another process may take it before the caller binds.
uint16_t SocketConnection::findPort(uint16_t first, uint16_t last) {
    if (first > last) return 0;
    try {
        AprPool pool(static_cast<apr_pool_t*>(nullptr), "SocketConnection::findPort_localPool");
        // Counts in 32 bits: with last = 65535 a 16-bit counter would wrap to 0 and the loop would
        // not end.
        for (uint32_t port = first; port <= last; ++port) {
            // Frees the address and socket memory of the previous port, so a long range needs no
            // more memory than a short one. The socket object of that round is already destroyed.
            apr_pool_clear(pool.getPool());
            apr_sockaddr_t* address = nullptr;
            if (apr_sockaddr_info_get(&address, "localhost", APR_UNSPEC, static_cast<apr_port_t>(port),
                                      APR_IPV4_ADDR_OK, pool.getPool()) != APR_SUCCESS ||
                address == nullptr) {
                continue;
            }
            try {
                AprSocket socket(address->family, SOCK_STREAM, APR_PROTO_TCP, pool.getPool());
                // With reuse off, a port on which earlier connections still linger can count as
                // taken, so the search moves on to the next one.
                socket.setOption(Socket::OPTION_REUSEADDR, 0);
                const apr_status_t status = socket.bind(address);
                socket.close();
                if (status == APR_SUCCESS) return static_cast<uint16_t>(port);
            } catch (const AprException&) {
            }
        }
    } catch (const std::bad_alloc&) {
    }
    return 0;
}

}  // namespace util
