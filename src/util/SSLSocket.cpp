/*
 * Runs TLS over a plain socket. A context holds the trust settings; each socket makes its SSL
 * object from one, connects the inner socket, switches it to non-blocking and then does the
 * handshake. OpenSSL calls on a connection run one at a time under ioMutex_, and when one needs
 * the network the mutex is released and waitForSocket polls with the time-out. This lets one
 * thread wait to read while another writes. close wakes waiting threads through a pipe that is
 * written once and not drained.
 */
#include "util/SSLSocket.h"

#include <apr_poll.h>
#include <apr_strings.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "util/AprException.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Signal.h"
#include "util/SslLocks.h"

namespace util {

namespace {

// What one OpenSSL call left behind, read in the calling thread right after it.
struct IoResult {
    int result = 0;
    int kind = SSL_ERROR_NONE;
    unsigned long error = 0;  // first queued error, 0 for none
    // errno as it stood right after the call, before a later call could overwrite it.
    int systemError = 0;
};

std::once_flag libraryOnce;

// The last handshake failure reported at warning level, process-wide: a collector that keeps
// presenting the same bad certificate is reported once, its repeats at fine level, until a
// handshake succeeds again.
std::mutex failureMutex;
std::string lastReportedFailure;

// Test and store happen under one lock, so of two threads with the same text only one sees it as
// new. Only the latest text is kept: failures A, B, A all count as new.
bool isNewFailure(const char* text) {
    std::lock_guard<std::mutex> held(failureMutex);
    if (lastReportedFailure == text) return false;
    lastReportedFailure = text;
    return true;
}

void clearReportedFailure() {
    std::lock_guard<std::mutex> held(failureMutex);
    lastReportedFailure.clear();
}

constexpr int SEED_ROUNDS = 8;
constexpr int SEED_BYTES = 256;
constexpr double SEED_ENTROPY = 64.0;

// The reason of a failed handshake: OpenSSL's first queued error, and the verification
// result when the certificate did not pass.
void describeFailure(const IoResult& io, long verifyResult, char* text, size_t size) {
    char reason[256] = {};
    if (io.error != 0) {
        ERR_error_string_n(io.error, reason, sizeof reason);
    } else if (io.kind == SSL_ERROR_SYSCALL) {
        // With nothing queued, errno tells a system error from a plain end of the connection,
        // which leaves it 0.
        if (io.systemError != 0) {
            apr_strerror(io.systemError, reason, sizeof reason);
        } else {
            apr_cpystrn(reason, "connection closed by peer", sizeof reason);
        }
    } else {
        apr_snprintf(reason, sizeof reason, "TLS error kind %d", io.kind);
    }
    if (verifyResult != X509_V_OK) {
        apr_snprintf(text, size, "%s: %s", reason, X509_verify_cert_error_string(verifyResult));
    } else {
        apr_cpystrn(text, reason, size);
    }
}

// Reports the newest queued error, then empties the queue even when the message is not logged, so
// the next OpenSSL call starts without leftovers.
void logOpenSslFailure(Log* log, const char* what) {
    unsigned long error = ERR_peek_last_error();
    char reason[256] = "no reason given";
    if (error != 0) ERR_error_string_n(error, reason, sizeof reason);
    ERR_clear_error();
    if (Log::isLoggable(log, Log::SEVERE)) log->log(Log::SEVERE, "%s: %s", what, reason);
}

}  // namespace

void seedSslRandom() {
    if (RAND_status() == 1) return;
    RAND_poll();
    unsigned char bytes[SEED_BYTES];
    for (int round = 0; round < SEED_ROUNDS && RAND_status() != 1; ++round) {
        if (RAND_bytes(bytes, sizeof bytes) == 1) RAND_add(bytes, sizeof bytes, SEED_ENTROPY);
    }
    // Errors from failed rounds must not stay queued, because SSL_get_error consults this thread's
    // queue. The generator may still be unseeded on return; callers get no result.
    ERR_clear_error();
}

void initializeOpenSsl() {
    std::call_once(libraryOnce, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr);
    });
    // Outside the call_once, so seeding is checked again on each call; it returns at once when the
    // generator is ready.
    seedSslRandom();
}

// Returns null after logging the reason. A context it returns must go back through
// releaseSslContext, which also gives up the hold on the SSL locks taken here.
SSL_CTX* SSLSocket::createContext(const char* caFile, Log* log) {
    initializeOpenSsl();
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        logOpenSslFailure(log, "Cannot create TLS context");
        return nullptr;
    }
    bool ready = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
    SSL_CTX_set_options(context, SSL_OP_NO_SSLv2);
    // SSL_write may now return after part of the data, so senders must check the count and send
    // the rest themselves.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE);
    // Without a callback to overrule it, a certificate chain that does not verify makes the
    // handshake fail.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (!ready) {
        logOpenSslFailure(log, "Cannot require TLS 1.2");
    } else if (caFile != nullptr && caFile[0] != '\0') {
        // A given CA file is used instead of the system trust store, not in addition to it.
        ready = SSL_CTX_load_verify_locations(context, caFile, nullptr) == 1;
        if (!ready) {
            String what;
            what.format("Cannot load CA file '%s'", caFile);
            logOpenSslFailure(log, what.c_str());
        }
    } else {
        ready = SSL_CTX_set_default_verify_paths(context) == 1;
        if (!ready) logOpenSslFailure(log, "Cannot load the system trust store");
    }
    if (!ready) {
        SSL_CTX_free(context);
        return nullptr;
    }
    // Taken only on success, which is why the failure path above frees the context directly.
    acquireSslLocks();
    return context;
}

void releaseSslContext(SSL_CTX* context) {
    if (context == nullptr) return;
    SSL_CTX_free(context);
    releaseSslLocks();
}

String getSslCipherList(SSL_CTX* context) {
    String list;
    if (context == nullptr) return list;
    // The list is read through a temporary SSL object, in order of preference, until OpenSSL
    // returns null for the index.
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) {
        ERR_clear_error();
        return list;
    }
    for (int i = 0;; ++i) {
        const char* name = SSL_get_cipher_list(ssl, i);
        if (name == nullptr) break;
        if (i > 0) list.append(", ");
        list.append(name);
    }
    SSL_free(ssl);
    return list;
}

// The destructor does not run when a constructor throws, so each failing step must free the SSL
// object and pipe ends made before it. A new step needs the same clean-up.
SSLSocket::SSLSocket(SSL_CTX* context, int family, apr_pool_t* pool, Log* log)
    : LayeredSocket(family, pool), log_(log) {
    if (context == nullptr) throw ConnectionError("failed to create SSL", STATUS_CREATE_FAILED);
    apr_status_t status = apr_file_pipe_create_ex(&wakeRead_, &wakeWrite_, APR_FULL_NONBLOCK, pool);
    if (status != APR_SUCCESS) throw ConnectionError("failed to create wake-up pipe", status);
    ERR_clear_error();
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr) {
        ERR_clear_error();
        apr_file_close(wakeRead_);
        apr_file_close(wakeWrite_);
        throw ConnectionError("failed to create SSL", STATUS_CREATE_FAILED);
    }
    apr_os_sock_t fd = -1;
    status = inner_->getNativeHandle(&fd);
    if (status != APR_SUCCESS || fd < 0) {
        SSL_free(ssl_);
        apr_file_close(wakeRead_);
        apr_file_close(wakeWrite_);
        throw ConnectionError("failed to get socket fd",
                              status != APR_SUCCESS ? status : STATUS_CLOSED);
    }
    if (SSL_set_fd(ssl_, fd) != 1) {
        ERR_clear_error();
        SSL_free(ssl_);
        apr_file_close(wakeRead_);
        apr_file_close(wakeWrite_);
        throw ConnectionError("failed to set socket fd", STATUS_CREATE_FAILED);
    }
    // A wildcard in the certificate must be a whole label: "*" can match, "w*" cannot.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
}

// close writes to the pipe and may use ssl_, so both must outlive it. The SSL object goes before
// the socket it is attached to.
SSLSocket::~SSLSocket() {
    close();
    SSL_free(ssl_);
    inner_.reset();
    apr_file_close(wakeRead_);
    apr_file_close(wakeWrite_);
}

template <typename Call>
int SSLSocket::callOpenSsl(Call call, int* kind) {
    // The call and SSL_get_error must share one hold of the mutex and one thread, as the result is
    // judged from the connection's state and the thread's error queue.
    std::lock_guard<std::mutex> held(ioMutex_);
    Signal::AutoBlockSigPipe noSigPipe;
    ERR_clear_error();
    int result = call();
    *kind = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    return result;
}

apr_status_t SSLSocket::close() {
    // Only the first caller goes on. The flag is not reset here, so a closed socket cannot be
    // connected again.
    if (closeCalled_.exchange(true, std::memory_order_acq_rel)) return APR_SUCCESS;
    closed_.store(true, std::memory_order_release);
    // The pipe stays readable from now on, so every present and later wait returns.
    apr_file_putc(1, wakeWrite_);
    // The close notice is optional: try_lock skips it when another thread is inside OpenSSL, so
    // close does not wait for that thread.
    if (handshakeDone_.load(std::memory_order_acquire) && ioMutex_.try_lock()) {
        {
            Signal::AutoBlockSigPipe noSigPipe;
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
        ioMutex_.unlock();
    }
    return inner_->close();
}

apr_status_t SSLSocket::connect(apr_sockaddr_t* address) {
    if (closeCalled_.load(std::memory_order_acquire)) return STATUS_CLOSED;
    apr_status_t status = inner_->connect(address);
    if (status != APR_SUCCESS) return status;
    // close ran while the inner connect was in progress; stop before marking the socket open.
    if (closeCalled_.load(std::memory_order_acquire)) return STATUS_INTERRUPTED;
    closed_.store(false, std::memory_order_release);
    // From here on OpenSSL never blocks; waitForSocket does the waiting with the time-out.
    status = inner_->setTimeout(0);
    if (status != APR_SUCCESS) return status;

    char ip[64] = {};
    const char* host = address->hostname;
    if (host == nullptr || host[0] == '\0') {
        apr_sockaddr_ip_getbuf(ip, sizeof ip, address);
        host = ip;
    }
    {
        std::lock_guard<std::mutex> held(ioMutex_);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        // An address literal is checked against the certificate's IP entries. A host name fails to
        // parse here and is set as the DNS name to verify and as the server name sent in the
        // handshake.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1) {
            ERR_clear_error();
            if (SSL_set1_host(ssl_, host) != 1 || SSL_set_tlsext_host_name(ssl_, host) != 1) {
                ERR_clear_error();
                throw ConnectionError(STATUS_TLS_FAILURE, "%s: %s", "SSL_connect failed",
                                      "cannot set the host name to verify");
            }
        }
    }
    return handshake();
}

// Repeats SSL_connect until it succeeds. Socket waits end it with a status, while TLS failures
// throw ConnectionError.
apr_status_t SSLSocket::handshake() {
    for (;;) {
        IoResult io;
        {
            std::lock_guard<std::mutex> held(ioMutex_);
            Signal::AutoBlockSigPipe noSigPipe;
            ERR_clear_error();
            // Cleared so that a non-zero value afterwards comes from this attempt.
            errno = 0;
            io.result = SSL_connect(ssl_);
            io.systemError = errno;
            if (io.result > 0) {
                handshakeDone_.store(true, std::memory_order_release);
                clearReportedFailure();
                return APR_SUCCESS;
            }
            io.kind = SSL_get_error(ssl_, io.result);
            io.error = ERR_peek_error();
            if (io.kind != SSL_ERROR_WANT_READ && io.kind != SSL_ERROR_WANT_WRITE) {
                char text[512];
                describeFailure(io, SSL_get_verify_result(ssl_), text, sizeof text);
                ERR_clear_error();
                ConnectionError error(STATUS_TLS_FAILURE, "%s: %s (%i)", "SSL_connect failed",
                                      text, static_cast<int>(io.error));
                const int32_t level = isNewFailure(error.what()) ? Log::WARNING : Log::FINE;
                if (Log::isLoggable(log_, level)) log_->log(level, "%s", error.what());
                throw error;
            }
        }
        // Reached only after the block above has released ioMutex_, so close can take it
        // meanwhile. The time-out covers each wait, not the whole handshake.
        apr_status_t status = waitForSocket(io.kind);
        if (status != APR_SUCCESS) return status;
    }
}

template <typename Call>
apr_status_t SSLSocket::transfer(apr_size_t* n, bool reading, Call call) {
    if (*n == 0) return APR_SUCCESS;
    if (closed_.load(std::memory_order_acquire) ||
        !handshakeDone_.load(std::memory_order_acquire)) {
        *n = 0;
        return STATUS_CLOSED;
    }
    // OpenSSL takes an int length: a request for 3000000000 bytes is cut to 2147483647, and the
    // caller sees a short count.
    int length = *n > static_cast<apr_size_t>(INT_MAX) ? INT_MAX : static_cast<int>(*n);
    // Each retry passes the same buffer and length, as OpenSSL requires for an unfinished write.
    // After a time-out, the next send must likewise repeat the same data from the same buffer.
    for (;;) {
        int kind = SSL_ERROR_NONE;
        int result = callOpenSsl([&] { return call(length); }, &kind);
        if (result > 0) {
            *n = static_cast<apr_size_t>(result);
            return APR_SUCCESS;
        }
        if (reading && kind == SSL_ERROR_ZERO_RETURN) {  // the peer's close notice
            *n = 0;
            return APR_EOF;
        }
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            *n = 0;
            return closed_.load(std::memory_order_acquire) ? STATUS_INTERRUPTED
                                                           : STATUS_TLS_FAILURE;
        }
        apr_status_t status = waitForSocket(kind);
        if (status != APR_SUCCESS) {
            *n = 0;
            return status;
        }
    }
}

apr_status_t SSLSocket::receive(char* buffer, apr_size_t* n) {
    return transfer(n, true, [&](int length) { return SSL_read(ssl_, buffer, length); });
}

apr_status_t SSLSocket::send(const char* buffer, apr_size_t* n) {
    return transfer(n, false, [&](int length) { return SSL_write(ssl_, buffer, length); });
}

// APR_SUCCESS means try the OpenSSL call again, not that data is certain to be there.
apr_status_t SSLSocket::waitForSocket(int kind) {
    apr_int16_t events;
    if (kind == SSL_ERROR_WANT_READ) {
        events = APR_POLLIN;
    } else if (kind == SSL_ERROR_WANT_WRITE) {
        events = APR_POLLOUT;
    } else {
        return STATUS_BAD_WAIT;
    }
    if (closed_.load(std::memory_order_acquire)) return STATUS_CLOSED;
    apr_interval_time_t timeout = timeout_.load(std::memory_order_relaxed);
    // A zero time-out means the caller does not want to wait; a negative one makes apr_poll wait
    // without limit.
    if (timeout == 0) return APR_EAGAIN;

    // A descriptor array of this call's own, so that a reader and a writer can wait at once.
    apr_pollfd_t descriptors[2] = {};
    descriptors[0].desc_type = APR_POLL_SOCKET;
    descriptors[0].reqevents = events;
    descriptors[0].desc.s = inner_->getAprSocket();
    descriptors[1].desc_type = APR_POLL_FILE;
    descriptors[1].reqevents = APR_POLLIN;
    descriptors[1].desc.f = wakeRead_;
    apr_int32_t signalled = 0;
    apr_status_t status = apr_poll(descriptors, 2, &signalled, timeout);
    // Tested before the poll status, because the wake-up byte also makes the poll succeed.
    if (closed_.load(std::memory_order_acquire)) return STATUS_INTERRUPTED;
    if (status == APR_TIMEUP) return APR_TIMEUP;
    if (APR_STATUS_IS_EINTR(status)) return APR_SUCCESS;  // a signal: the caller retries
    return status;
}

apr_status_t SSLSocket::setOption(apr_int32_t option, apr_int32_t on) {
    // While open, the socket is already non-blocking and must stay so for the polling to work; the
    // request is accepted without being passed on, whichever value it carries.
    if (option == OPTION_NONBLOCK && !closed_.load(std::memory_order_acquire)) {
        return APR_SUCCESS;
    }
    return inner_->setOption(option, on);
}

apr_status_t SSLSocket::setTimeout(apr_interval_time_t timeout) {
    timeout_.store(timeout, std::memory_order_relaxed);
    // The inner socket gets the time-out only while closed, for its own connect. Once open it must
    // keep 0, and waitForSocket reads the stored value at its next wait.
    if (closed_.load(std::memory_order_acquire)) return inner_->setTimeout(timeout);
    return APR_SUCCESS;
}

const char* SSLSocket::getCipherName() {
    // Keeps the handshake from changing the SSL object during the read.
    std::lock_guard<std::mutex> held(ioMutex_);
    return SSL_get_cipher_name(ssl_);
}

}  // namespace util
