// A listening TCP or UDP socket over the portable runtime: the server side of AprSocket.
#pragma once

#include <apr_network_io.h>
#include <apr_poll.h>
#include <apr_pools.h>

#include "util/AprSocket.h"

namespace util {

// Every operation returns the runtime's status; after close() each returns STATUS_CLOSED.
// Threads: as AprSocket. Only the owner's listener thread polls and accepts.
class AprServerSocket : public AprSocket {
public:
    // Creates the runtime socket in pool, which must outlive this object. A failure throws
    // AprException with the runtime status.
    AprServerSocket(int family, int type, int protocol, apr_pool_t* pool);

    // Accepts one pending connection into a new runtime socket allocated from pool (which the
    // caller owns and which must outlive the new socket).
    virtual apr_status_t accept(apr_socket_t** newSocket, apr_pool_t* pool);
    virtual apr_status_t listen(apr_int32_t backlog);
    // Puts this socket into descriptor and adds descriptor to pollset.
    virtual apr_status_t addToPollset(apr_pollset_t* pollset, apr_pollfd_t* descriptor);
    // Waits at most timeout microseconds (negative: without limit); APR_TIMEUP when nothing
    // became ready. The descriptors stay valid until the next poll on pollset.
    virtual apr_status_t poll(apr_pollset_t* pollset, apr_interval_time_t timeout, apr_int32_t* count,
                              const apr_pollfd_t** descriptors);
};

}  // namespace util
