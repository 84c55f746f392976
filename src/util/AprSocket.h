// Plain TCP or UDP over a portable-runtime socket.
#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>

#include <atomic>

#include "util/Socket.h"

namespace util {

// Every operation maps to the runtime's socket call of the same meaning. Sends block SIGPIPE for
// the calling thread, so a peer that has gone away gives EPIPE, never the signal.
//
// close() may come from any thread while others are blocked in this socket: it shuts the
// connection down in both directions, which ends their calls (a read sees APR_EOF), and marks
// the socket closed; calls made after it return STATUS_CLOSED. The descriptor itself is released
// by the destructor, when no other thread can still be using it, so that a number the system
// hands out again is never read or written by a late caller.
class AprSocket : public Socket {
public:
    // "Socket not available or already closed".
    static constexpr apr_status_t STATUS_CLOSED = 128;

    // Creates the runtime socket in pool, which must outlive this object. A failure throws
    // AprException with the runtime status.
    AprSocket(int family, int type, int protocol, apr_pool_t* pool);
    // Adopts a runtime socket (for example an accepted one); its pool must outlive this object.
    explicit AprSocket(apr_socket_t* socket);
    ~AprSocket() override;

    AprSocket(const AprSocket&) = delete;
    AprSocket& operator=(const AprSocket&) = delete;

    apr_status_t bind(apr_sockaddr_t* address) override;
    apr_status_t close() override;
    apr_status_t connect(apr_sockaddr_t* address) override;
    apr_status_t getAddress(apr_sockaddr_t** address, apr_interface_e which) override;
    apr_status_t getOption(apr_int32_t option, apr_int32_t* value) override;
    bool wraps(const apr_socket_t* socket) const override { return socket == socket_; }
    apr_status_t receive(char* buffer, apr_size_t* n) override;
    apr_status_t receiveFrom(apr_sockaddr_t* from, apr_int32_t flags, char* buffer,
                             apr_size_t* n) override;
    apr_status_t send(const char* buffer, apr_size_t* n) override;
    apr_status_t sendTo(apr_sockaddr_t* where, apr_int32_t flags, const char* buffer,
                        apr_size_t* n) override;
    apr_status_t setOption(apr_int32_t option, apr_int32_t on) override;
    apr_status_t setTimeout(apr_interval_time_t timeout) override;
    apr_status_t shutdown(apr_shutdown_how_e how) override;
    apr_status_t getNativeHandle(apr_os_sock_t* handle) override;

    apr_socket_t* getAprSocket() const { return socket_; }
    bool isClosed() const { return closed_.load(std::memory_order_acquire); }

private:
    apr_socket_t* socket_ = nullptr;
    std::atomic<bool> closed_{false};
    bool released_ = false;  // descriptor closed; destructor only
};

}  // namespace util
