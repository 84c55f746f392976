// The listening connection of a socket listener: a SocketConnection that waits for incoming
// connections on a poll set of its own.
#pragma once

#include <apr_poll.h>

#include "util/SocketConnection.h"

namespace util {

// Threads: only the listener thread that owns the connection creates the poll set, polls and
// accepts; close() may come from another thread and ends a poll that waits.
class ServerSocketConnection : public SocketConnection {
public:
    ServerSocketConnection(Log* log, const char* host, uint16_t port, int64_t socketTimeout,
                           int64_t connectTimeout, uint32_t bufferSize);

    // After listen: a poll set of the listening socket, readable events only, from the
    // connection's pool (a second call replaces the first). 128 without a socket; otherwise the
    // runtime's status.
    apr_status_t createPollset();
    // Waits at most timeout microseconds (negative: without limit) for a pending connection.
    // APR_TIMEUP when none came; 128 without a socket; APR_ENOPOLL before createPollset.
    apr_status_t poll(apr_interval_time_t timeout, apr_int32_t* count, const apr_pollfd_t** descriptors);

private:
    apr_pollset_t* pollset_ = nullptr;
};

}  // namespace util
