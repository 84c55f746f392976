/*
 * Wraps one runtime socket and ends it in two steps: close() sets the atomic flag and shuts the
 * connection down, and the destructor later releases the descriptor. The transfer and address
 * operations test the flag and then call the runtime, so a close() landing between the two leaves
 * them a socket that is shut down but still has its descriptor.
 */
#include "util/AprSocket.h"

#include <apr_portable.h>

#include "util/AprException.h"
#include "util/Signal.h"

namespace util {

AprSocket::AprSocket(int family, int type, int protocol, apr_pool_t* pool) {
    AprException::check(apr_socket_create(&socket_, family, type, protocol, pool));
}

AprSocket::AprSocket(apr_socket_t* socket) : socket_(socket) {
    // Starting out closed makes the flag test keep null away from the runtime, in close() too.
    if (socket_ == nullptr) closed_.store(true, std::memory_order_release);
}

AprSocket::~AprSocket() {
    close();
    if (socket_ != nullptr && !released_) {
        released_ = true;
        apr_socket_close(socket_);
    }
}

apr_status_t AprSocket::bind(apr_sockaddr_t* address) {
    if (isClosed()) return STATUS_CLOSED;
    return apr_socket_bind(socket_, address);
}

apr_status_t AprSocket::close() {
    // The exchange gives the old value false to one caller only, so threads closing together cause
    // a single shutdown; the others return at once, perhaps before it has run.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return APR_SUCCESS;
    // Ends reads and writes blocked in other threads; a socket that never connected has
    // nothing to shut down.
    apr_socket_shutdown(socket_, APR_SHUTDOWN_READWRITE);
    return APR_SUCCESS;
}

apr_status_t AprSocket::connect(apr_sockaddr_t* address) {
    if (isClosed()) return STATUS_CLOSED;
    return apr_socket_connect(socket_, address);
}

apr_status_t AprSocket::getAddress(apr_sockaddr_t** address, apr_interface_e which) {
    if (isClosed()) return STATUS_CLOSED;
    return apr_socket_addr_get(address, which, socket_);
}

apr_status_t AprSocket::getOption(apr_int32_t option, apr_int32_t* value) {
    // Answered from the flag alone: it works on a null socket and does not notice a peer that has
    // gone away.
    if (option == OPTION_DISCONNECTED) {
        *value = isClosed() ? 1 : 0;
        return APR_SUCCESS;
    }
    apr_int32_t set = 0;
    // A failed query reads as 0 and any nonzero value becomes 1, so a stored 4096 is reported as
    // 1.
    if (socket_ == nullptr || apr_socket_opt_get(socket_, option, &set) != APR_SUCCESS) set = 0;
    *value = set != 0 ? 1 : 0;
    return APR_SUCCESS;
}

apr_status_t AprSocket::receive(char* buffer, apr_size_t* n) {
    if (isClosed()) {
        *n = 0;
        return STATUS_CLOSED;
    }
    return apr_socket_recv(socket_, buffer, n);
}

apr_status_t AprSocket::receiveFrom(apr_sockaddr_t* from, apr_int32_t flags, char* buffer,
                                    apr_size_t* n) {
    if (isClosed()) {
        *n = 0;
        return STATUS_CLOSED;
    }
    return apr_socket_recvfrom(from, socket_, flags, buffer, n);
}

apr_status_t AprSocket::send(const char* buffer, apr_size_t* n) {
    if (isClosed()) {
        *n = 0;
        return STATUS_CLOSED;
    }
    Signal::AutoBlockSigPipe noSigPipe;
    return apr_socket_send(socket_, buffer, n);
}

apr_status_t AprSocket::sendTo(apr_sockaddr_t* where, apr_int32_t flags, const char* buffer,
                               apr_size_t* n) {
    if (isClosed()) {
        *n = 0;
        return STATUS_CLOSED;
    }
    Signal::AutoBlockSigPipe noSigPipe;
    return apr_socket_sendto(socket_, where, flags, buffer, n);
}

apr_status_t AprSocket::setOption(apr_int32_t option, apr_int32_t on) {
    if (isClosed()) return STATUS_CLOSED;
    return apr_socket_opt_set(socket_, option, on);
}

apr_status_t AprSocket::setTimeout(apr_interval_time_t timeout) {
    if (isClosed()) return STATUS_CLOSED;
    return apr_socket_timeout_set(socket_, timeout);
}

apr_status_t AprSocket::shutdown(apr_shutdown_how_e how) {
    if (isClosed()) return STATUS_CLOSED;
    // The closed flag stays as it is, so after one direction is shut down the other remains
    // usable.
    return apr_socket_shutdown(socket_, how);
}

apr_status_t AprSocket::getNativeHandle(apr_os_sock_t* handle) {
    *handle = -1;
    // A closed socket still yields its descriptor, because only the destructor releases it.
    if (socket_ == nullptr || released_) return APR_SUCCESS;
    apr_os_sock_get(handle, socket_);
    return APR_SUCCESS;
}

}  // namespace util
