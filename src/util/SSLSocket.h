// TLS over an inner plain TCP socket, and the process-wide TLS library set-up.
#pragma once

#include <apr_file_io.h>
#include <apr_network_io.h>
#include <apr_pools.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>

#include "util/LayeredSocket.h"
#include "util/String.h"

namespace util {

class Log;

// A client TLS connection. The collector's certificate chain is checked against the context's
// trust anchors and the connected host's name (or IP address) against the certificate; a
// failed check ends connect() with a ConnectionError (status 20014) carrying OpenSSL's reason.
// Nothing is ever sent in the clear: after a failed handshake send and receive return errors.
//
// Threads: one receiver and one sender may work at once; each OpenSSL call on the connection
// runs under an internal mutex and never blocks (the descriptor is non-blocking after the TCP
// connect), waiting happens outside it. close() from any thread ends a wait in another thread
// (status 4, STATUS_INTERRUPTED) and never waits for it.
class SSLSocket : public LayeredSocket {
public:
    static constexpr apr_status_t STATUS_TLS_FAILURE = 20014;      // APR_EGENERAL
    static constexpr apr_status_t STATUS_CREATE_FAILED = 70022;
    static constexpr apr_status_t STATUS_NOT_SUPPORTED = 70023;
    static constexpr apr_status_t STATUS_BAD_WAIT = 22;
    static constexpr apr_status_t STATUS_CLOSED = 128;
    static constexpr apr_status_t STATUS_INTERRUPTED = 4;

    // context may be null (no TLS available): that throws ConnectionError "failed to create
    // SSL" (70022). The socket's handle cannot be read: "failed to get socket fd"; it cannot be
    // attached: "failed to set socket fd" (70022). pool must outlive this object. log may be
    // null; when set, handshake failures are logged there at level warning.
    SSLSocket(SSL_CTX* context, int family, apr_pool_t* pool, Log* log = nullptr);
    ~SSLSocket() override;

    SSLSocket(const SSLSocket&) = delete;
    SSLSocket& operator=(const SSLSocket&) = delete;

    // A new client context (TLS 1.2 or later, peer verification on), or null when OpenSSL
    // cannot make one or caFile cannot be loaded (the reason goes to log, when given). caFile
    // null or empty: the system's trust store. Release with releaseSslContext. Any thread.
    static SSL_CTX* createContext(const char* caFile = nullptr, Log* log = nullptr);

    // Sets the closed flag, wakes a waiting thread, sends the TLS close notice when no other
    // thread is inside OpenSSL at that moment, and shuts the inner socket down.
    apr_status_t close() override;
    // TCP connect (its status is returned on failure), then the TLS handshake, waiting at most
    // the time-out between steps. Throws ConnectionError (20014) when the handshake fails.
    apr_status_t connect(apr_sockaddr_t* address) override;
    // One TLS read or write. *n == 0 returns 0 without touching OpenSSL. A stall past the
    // time-out gives APR_TIMEUP; the peer's close notice APR_EOF; other failures 20014.
    apr_status_t receive(char* buffer, apr_size_t* n) override;
    apr_status_t send(const char* buffer, apr_size_t* n) override;
    apr_status_t receiveFrom(apr_sockaddr_t*, apr_int32_t, char*, apr_size_t* n) override {
        *n = 0;
        return STATUS_NOT_SUPPORTED;
    }
    apr_status_t sendTo(apr_sockaddr_t*, apr_int32_t, const char*, apr_size_t* n) override {
        *n = 0;
        return STATUS_NOT_SUPPORTED;
    }
    // The non-blocking option reaches the inner socket only before connect: afterwards the
    // descriptor stays non-blocking and the time-out governs waiting.
    apr_status_t setOption(apr_int32_t option, apr_int32_t on) override;
    apr_status_t setTimeout(apr_interval_time_t timeout) override;

    // The negotiated cipher's name; "(NONE)" before a handshake.
    const char* getCipherName();

private:
    // kind: SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE. 0 = ready (retry), else a status.
    apr_status_t waitForSocket(int kind);
    apr_status_t handshake();
    // Runs one OpenSSL I/O call under ioMutex_; answers its result and SSL_get_error's kind.
    template <typename Call>
    int callOpenSsl(Call call, int* kind);
    // One read (reading) or write through call(length), waiting while OpenSSL wants the socket.
    template <typename Call>
    apr_status_t transfer(apr_size_t* n, bool reading, Call call);

    SSL* ssl_ = nullptr;
    apr_file_t* wakeRead_ = nullptr;
    apr_file_t* wakeWrite_ = nullptr;
    Log* log_ = nullptr;
    std::mutex ioMutex_;
    std::atomic<bool> closed_{true};       // until the TCP connect succeeds, and after close
    std::atomic<bool> closeCalled_{false};
    std::atomic<bool> handshakeDone_{false};
    std::atomic<apr_interval_time_t> timeout_{-1};
};

// Frees a context from SSLSocket::createContext (null is ignored); the last release in the
// process frees the library's lock set.
void releaseSslContext(SSL_CTX* context);

// The ciphers an SSL object of context would offer, in preference order, joined by ", ";
// empty when none can be made.
String getSslCipherList(SSL_CTX* context);

// Library start-up (OpenSSL 3 initialises itself; this loads the error texts explicitly) and
// random seeding: the generator is polled once if unseeded, then topped up a bounded number of
// times. Called by the first createContext; safe to call again.
void initializeOpenSsl();
void seedSslRandom();

}  // namespace util
