#include "util/ServerSocketConnection.h"

namespace util {

ServerSocketConnection::ServerSocketConnection(Log* log, const char* host, uint16_t port, int64_t socketTimeout,
                                               int64_t connectTimeout, uint32_t bufferSize)
    : SocketConnection(log, host, port, socketTimeout, connectTimeout, bufferSize) {}

apr_status_t ServerSocketConnection::createPollset() {
    if (pollset_ != nullptr) {
        apr_pollset_destroy(pollset_);
        pollset_ = nullptr;
    }
    apr_pollset_t* pollset = nullptr;
    // A set that could not be made is never used (the runtime leaves it unset).
    apr_status_t status = apr_pollset_create(&pollset, 1, pool_.getPool(), 0);
    if (status != APR_SUCCESS) return status;
    apr_pollfd_t descriptor = {};
    descriptor.p = pool_.getPool();
    descriptor.desc_type = APR_POLL_SOCKET;
    descriptor.reqevents = APR_POLLIN;
    descriptor.rtnevents = 0;
    descriptor.client_data = nullptr;
    status = addSocketToPollset(pollset, &descriptor);
    if (status != APR_SUCCESS) {
        apr_pollset_destroy(pollset);
        return status;
    }
    pollset_ = pollset;
    return APR_SUCCESS;
}

apr_status_t ServerSocketConnection::poll(apr_interval_time_t timeout, apr_int32_t* count,
                                          const apr_pollfd_t** descriptors) {
    if (pollset_ == nullptr) {
        *count = 0;
        *descriptors = nullptr;
        return hasSocket() ? APR_ENOPOLL : SOCKET_NOT_AVAILABLE;
    }
    return pollSocket(pollset_, timeout, count, descriptors);
}

}  // namespace util
