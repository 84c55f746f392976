/*
 * Puts the listening side on top of AprSocket by handing its runtime socket to the runtime's
 * accept, listen and pollset calls. Each operation tests the closed flag first, so a closed socket
 * answers STATUS_CLOSED without a runtime call.
 */
#include "util/AprServerSocket.h"

namespace util {

AprServerSocket::AprServerSocket(int family, int type, int protocol, apr_pool_t* pool)
    : AprSocket(family, type, protocol, pool) {}

apr_status_t AprServerSocket::accept(apr_socket_t** newSocket, apr_pool_t* pool) {
    *newSocket = nullptr;
    if (isClosed()) return STATUS_CLOSED;
    return apr_socket_accept(newSocket, getAprSocket(), pool);
}

apr_status_t AprServerSocket::listen(apr_int32_t backlog) {
    if (isClosed()) return STATUS_CLOSED;
    return apr_socket_listen(getAprSocket(), backlog);
}

apr_status_t AprServerSocket::addToPollset(apr_pollset_t* pollset, apr_pollfd_t* descriptor) {
    if (isClosed()) return STATUS_CLOSED;
    descriptor->desc_type = APR_POLL_SOCKET;
    // The runtime gives desc.s back with a ready descriptor, so a caller can match it to this
    // object with wraps().
    descriptor->desc.s = getAprSocket();
    return apr_pollset_add(pollset, descriptor);
}

apr_status_t AprServerSocket::poll(apr_pollset_t* pollset, apr_interval_time_t timeout, apr_int32_t* count,
                                   const apr_pollfd_t** descriptors) {
    *count = 0;
    *descriptors = nullptr;
    if (isClosed()) return STATUS_CLOSED;
    return apr_pollset_poll(pollset, timeout, count, descriptors);
}

}  // namespace util
