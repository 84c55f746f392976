// A socket layered over an inner plain TCP socket that it owns: the base of the TLS and the
// HTTP-tunnelling sockets.
#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>

#include <memory>

#include "util/AprSocket.h"
#include "util/Socket.h"

namespace util {

// Every operation goes to the inner socket unless the layer overrides it. Thread rules are the
// inner socket's, as far as a layer adds none.
class LayeredSocket : public Socket {
public:
    LayeredSocket(const LayeredSocket&) = delete;
    LayeredSocket& operator=(const LayeredSocket&) = delete;

    apr_status_t bind(apr_sockaddr_t* address) override { return inner_->bind(address); }
    apr_status_t close() override { return inner_->close(); }
    apr_status_t connect(apr_sockaddr_t* address) override { return inner_->connect(address); }
    apr_status_t getAddress(apr_sockaddr_t** address, apr_interface_e which) override {
        return inner_->getAddress(address, which);
    }
    apr_status_t getOption(apr_int32_t option, apr_int32_t* value) override { return inner_->getOption(option, value); }
    bool wraps(const apr_socket_t* socket) const override { return inner_->wraps(socket); }
    apr_status_t receive(char* buffer, apr_size_t* n) override { return inner_->receive(buffer, n); }
    apr_status_t receiveFrom(apr_sockaddr_t* from, apr_int32_t flags, char* buffer, apr_size_t* n) override {
        return inner_->receiveFrom(from, flags, buffer, n);
    }
    apr_status_t send(const char* buffer, apr_size_t* n) override { return inner_->send(buffer, n); }
    apr_status_t sendTo(apr_sockaddr_t* where, apr_int32_t flags, const char* buffer, apr_size_t* n) override {
        return inner_->sendTo(where, flags, buffer, n);
    }
    apr_status_t setOption(apr_int32_t option, apr_int32_t on) override { return inner_->setOption(option, on); }
    apr_status_t setTimeout(apr_interval_time_t timeout) override { return inner_->setTimeout(timeout); }
    apr_status_t shutdown(apr_shutdown_how_e how) override { return inner_->shutdown(how); }
    apr_status_t getNativeHandle(apr_os_sock_t* handle) override { return inner_->getNativeHandle(handle); }

protected:
    // Makes the inner TCP socket in pool, which must outlive this object; a failure throws
    // AprException with the runtime status.
    LayeredSocket(int family, apr_pool_t* pool) : inner_(new AprSocket(family, SOCK_STREAM, APR_PROTO_TCP, pool)) {}

    std::unique_ptr<AprSocket> inner_;
};

}  // namespace util
