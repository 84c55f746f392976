// The strategy through which a connection talks to its peer: plain TCP/UDP (AprSocket), TLS
// (SSLSocket) or HTTP tunnelling (HttpTunnelingSocket).
#pragma once

#include <apr_network_io.h>
#include <apr_portable.h>

namespace util {

// Every operation returns a portable-runtime status (0 = success) unless stated otherwise.
//
// Threads: one thread may receive while another sends. close() may be called from any thread
// while others are blocked in connect, receive or send on the same object: it ends those calls
// with an error status. The destructor must not run while another thread still uses the object
// (the owning connection deletes it under the write side of its lock).
class Socket {
public:
    // Option numbers of the portable runtime used with setOption/getOption.
    static constexpr apr_int32_t OPTION_NONBLOCK = APR_SO_NONBLOCK;          // 8
    static constexpr apr_int32_t OPTION_REUSEADDR = APR_SO_REUSEADDR;        // 16
    static constexpr apr_int32_t OPTION_TCP_NODELAY = APR_TCP_NODELAY;       // 512
    static constexpr apr_int32_t OPTION_DISCONNECTED = APR_SO_DISCONNECTED;  // 256

    virtual ~Socket() = default;

    virtual apr_status_t bind(apr_sockaddr_t* address) = 0;
    // A closed socket stays closed; a second call returns 0.
    virtual apr_status_t close() = 0;
    virtual apr_status_t connect(apr_sockaddr_t* address) = 0;
    // which: APR_LOCAL (0) or APR_REMOTE (1). The address lives in the socket's pool.
    virtual apr_status_t getAddress(apr_sockaddr_t** address, apr_interface_e which) = 0;
    // Option 256: the disconnected state; any other: 1 when all its bits are set, else 0.
    // Always returns 0.
    virtual apr_status_t getOption(apr_int32_t option, apr_int32_t* value) = 0;
    virtual bool wraps(const apr_socket_t* socket) const = 0;
    // Reads up to *n bytes; *n becomes the count read. End of stream is APR_EOF.
    virtual apr_status_t receive(char* buffer, apr_size_t* n) = 0;
    virtual apr_status_t receiveFrom(apr_sockaddr_t* from, apr_int32_t flags, char* buffer,
                                     apr_size_t* n) = 0;
    // Writes up to *n bytes; *n becomes the count written.
    virtual apr_status_t send(const char* buffer, apr_size_t* n) = 0;
    virtual apr_status_t sendTo(apr_sockaddr_t* where, apr_int32_t flags, const char* buffer,
                                apr_size_t* n) = 0;
    virtual apr_status_t setOption(apr_int32_t option, apr_int32_t on) = 0;
    // Microseconds; negative waits without limit, 0 never waits.
    virtual apr_status_t setTimeout(apr_interval_time_t timeout) = 0;
    // how: APR_SHUTDOWN_READ, APR_SHUTDOWN_WRITE or APR_SHUTDOWN_READWRITE (2).
    virtual apr_status_t shutdown(apr_shutdown_how_e how) = 0;
    // The operating-system socket handle; returns 0 (an unusable socket gives -1).
    virtual apr_status_t getNativeHandle(apr_os_sock_t* handle) = 0;
};

}  // namespace util
