// A connection over a TCP (or UDP) socket of one of three transports: plain, TLS or HTTP
// tunnelling.
#pragma once

#include <apr_network_io.h>
#include <apr_poll.h>
#include <apr_pools.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>

#include "util/AprPool.h"
#include "util/AtomicReadWriteLock.h"
#include "util/Connection.h"

namespace util {

class Log;
class Socket;
class String;

// Threads: the socket is guarded by an AtomicReadWriteLock. Sending, receiving, closing and the
// socket queries hold its read side, so a receiver and a sender work at once and close() ends a
// read or write blocked in another thread; creating and deleting the socket hold its write side,
// which waits until those threads have left. Host, port and the time-out values are set by the
// owner before connecting. Errors raised while the read side is held release it first.
class SocketConnection : public Connection {
public:
    static constexpr int TRANSPORT_PLAIN = 0;
    static constexpr int TRANSPORT_TLS = 1;
    static constexpr int TRANSPORT_HTTP_TUNNEL = 2;
    static constexpr int HOST_SIZE = 256;
    // The exclusive-address request of listen (no option of the portable runtime).
    static constexpr apr_int32_t OPTION_EXCLUSIVE_ADDRESS = -5;

    // Client form: nothing is resolved or connected yet. Time-outs in microseconds, 0 or less
    // for none. host may be null (empty).
    SocketConnection(Log* log, const char* host, uint16_t port, int64_t socketTimeout,
                     int64_t connectTimeout, uint32_t bufferSize);
    // Accepted-socket form: owns socket and adoptedPool (which may be null); host and port
    // become the socket's remote address and port, which is resolved at once.
    SocketConnection(Log* log, Socket* socket, apr_pool_t* adoptedPool, int64_t socketTimeout,
                     int64_t connectTimeout, uint32_t bufferSize);
    // Deletes the socket under the write side of the lock; then the adopted pool and the own
    // pools. No other thread may use the connection any more.
    ~SocketConnection() override;

    apr_status_t sendTo(const char* bytes, apr_size_t* n) override;
    apr_status_t receiveFrom(char* buffer, apr_size_t* n) override;
    // True while a socket exists (a listening one included).
    bool isConnected() override;
    bool hasSocket() const { return socket_.load() != nullptr; }
    apr_status_t sendExactOnce(const char* bytes, apr_size_t* n) override;
    void receiveExact(char* buffer, apr_size_t n, bool keepOpen) override;
    // Closes the socket (ending calls blocked in other threads), waits for them to leave,
    // deletes it and empties the send buffer. Nothing without a socket. Never throws. What the
    // peer was not going to get is kept (getLostAtClose).
    void close() override;

    // Resolves (once per host and port), creates the socket of the transport and connects with
    // the connect time-out, then applies the socket time-out. tlsContext is used by the TLS
    // transport only. socketType SOCK_STREAM or SOCK_DGRAM (not connected). Returns 0 (also
    // when connected already); failures throw ConnectionError with the connection closed.
    apr_status_t connect(int transport, SSL_CTX* tlsContext, int socketType = SOCK_STREAM);
    // Nothing when resolved already; otherwise resolves host and port, IPv4 first.
    void resolveAddress(int socketType);

    // Server side, plain transport only. listen binds host and port (an empty host is the
    // wildcard address) and, for socketType 1 (stream; any other value is a datagram socket),
    // starts listening. Returns 0, also when a socket exists already; bind and listen failures
    // close the connection and throw ConnectionError. exclusive asks for exclusive use of the
    // address, which the system's default binding gives already (the request is ignored).
    // reuseAddress lets the bind take a port whose earlier connections still linger
    // (TIME_WAIT); a port another socket listens on stays refused.
    apr_status_t listen(int socketType, bool exclusive, bool reuseAddress = false);
    // Creates the listening socket; transports 1 (TLS) and 2 (HTTP tunnelling) throw
    // ConnectionError. 0 when a socket exists already.
    apr_status_t createServerSocket(int transport);
    // Accepts one pending connection into *newSocket, allocated from pool; a null pool means the
    // connection's own pool, where the socket's memory stays until the connection is destroyed.
    // 128 without a listening socket; otherwise the runtime's status.
    apr_status_t accept(apr_socket_t** newSocket, apr_pool_t* pool);

    // Shuts both directions down, then closes.
    void shutdown();

    void setHost(const char* host);
    void setPort(uint16_t port);
    const char* getHost() const { return host_; }
    uint16_t getPort() const { return port_; }
    void setSocketTimeoutValue(int64_t micros) { socketTimeout_.store(micros); }
    void setConnectTimeoutValue(int64_t micros) { connectTimeout_.store(micros); }
    int64_t getSocketTimeoutValue() const { return socketTimeout_.load(); }
    int64_t getConnectTimeoutValue() const { return connectTimeout_.load(); }
    // A deadline (apr_time_now() microseconds, 0 for none) that bounds connect, every read and
    // every write besides the time-outs: each waits at most until then, and one begun after it
    // fails with APR_TIMEUP. source is not owned and outlives the connection; null for none.
    void setDeadlineSource(const std::atomic<int64_t>* source) { deadlineSource_ = source; }
    // A deadline of the connection's own for the exchange in progress (same form), 0 for none;
    // the earlier of the two holds. Set by the one user of the connection (under its mutex).
    void setCallDeadline(int64_t when) { callDeadline_.store(when); }
    // The resolved peer address, or null.
    apr_sockaddr_t* getPeerAddress() const { return peerAddress_; }

    // 0 means no time-out (stored as -1). Returns the status; 128 without a socket.
    apr_status_t setSoTimeout(int64_t micros);
    apr_status_t setSocketOption(apr_int32_t option, apr_int32_t on);
    apr_status_t getSocketOption(apr_int32_t option, apr_int32_t* value);
    // Throws (128, closing) when not connected.
    int64_t getOsSocketFD();
    // Plain TCP only: the bytes written that the peer has not acknowledged yet; -1 when that
    // cannot be told (no socket, TLS or HTTP tunnelling, not a stream). Never throws.
    int64_t getUnacknowledgedBytes();
    // Plain TCP only: the bytes written that the peer of the last socket closed under
    // countLossAtClose never got from it (a failed call closes it too): those it had not
    // acknowledged when the connection had ended (reset by the peer, failed); 0 for an orderly
    // close, which goes on delivering what is unsent. -1 when unknown or before such a close.
    int64_t getLostAtClose() const { return lostAtClose_.load(); }
    // For the current socket: its close tells what the peer never got (getLostAtClose). The
    // closes of later sockets (a reconnect that failed) leave getLostAtClose as it is until they
    // are counted too.
    void countLossAtClose() { countLoss_.store(true); }
    // The local IP address as text. Returns the status; 128 without a socket.
    apr_status_t getLocalAddress(String& address);
    bool ownsSocket(const apr_socket_t* socket);
    // The TLS cipher in use, or null when the socket is not a TLS socket.
    const char* getCipherName();

    // The first port from first to last (inclusive) that a TCP socket can bind on "localhost";
    // 0 when none binds or first > last.
    static uint16_t findPort(uint16_t first, uint16_t last);

protected:
    // Creates the socket of the transport in pool, for the address family. Called under the
    // write side of the lock. Throws AprException (runtime failure), ConnectionError (TLS set-up)
    // or std::bad_alloc.
    virtual Socket* newSocket(int transport, SSL_CTX* tlsContext, int family, apr_pool_t* pool);
    virtual apr_status_t createSocket(int transport, SSL_CTX* tlsContext);

    int getSocketType() const { return socketType_; }

    // Under the read side of the lock, on the listening socket; 128 without one.
    apr_status_t addSocketToPollset(apr_pollset_t* pollset, apr_pollfd_t* descriptor);
    apr_status_t pollSocket(apr_pollset_t* pollset, apr_interval_time_t timeout, apr_int32_t* count,
                            const apr_pollfd_t** descriptors);

private:
    // The client socket of the transport, or the listening socket.
    apr_status_t installSocket(bool server, int transport, SSL_CTX* tlsContext);
    // passive: an empty host resolves to the wildcard address.
    void resolve(int socketType, bool passive);
    void postCreateSocket();
    apr_status_t applyTimeout(int64_t micros);
    void doConnect();
    void forgetAddress();
    // Under the read side: bounds the socket's next wait by the deadline (or gives the socket
    // its own time-out back once the deadline is gone). APR_TIMEUP when the deadline passed.
    apr_status_t applyDeadline(Socket* socket);
    // The time-out for connect bounded by the deadline (0 for none, as the time-out); -1 when
    // the deadline passed.
    int64_t boundedConnectTimeout(int64_t connectTimeout) const;

    char host_[HOST_SIZE];
    AprPool addressPool_;
    std::atomic<int64_t> socketTimeout_;
    std::atomic<int64_t> connectTimeout_;
    // Why the last connect failed (0 after one that succeeded): a deadline that passes during
    // retries reports it, not the deadline alone.
    std::atomic<apr_status_t> lastConnectFailure_{APR_SUCCESS};
    apr_pool_t* adoptedPool_ = nullptr;
    AprPool socketPool_;
    uint16_t port_ = 0;
    apr_sockaddr_t* peerAddress_ = nullptr;
    int socketType_ = SOCK_STREAM;
    std::atomic<int64_t> osHandle_{-1};
    std::atomic<Socket*> socket_{nullptr};
    AtomicReadWriteLock lock_;
    const std::atomic<int64_t>* deadlineSource_ = nullptr;
    std::atomic<int64_t> callDeadline_{0};
    std::atomic<bool> deadlineApplied_{false};
    // The earlier non-zero of the two deadlines, 0 for none.
    int64_t currentDeadline() const;
    // Under the read side: the plain stream socket's descriptor, else -1.
    int64_t plainStreamHandle(Socket* socket) const;

    std::atomic<int64_t> lostAtClose_{-1};
    // The current socket's close is counted (countLossAtClose).
    std::atomic<bool> countLoss_{false};
    // A shut-down of the current socket queued a FIN behind what was written.
    std::atomic<bool> finQueued_{false};
};

}  // namespace util
