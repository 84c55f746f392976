// A socket that delivers a fixed byte string and swallows what is sent, and a connection that
// connects through it: the collector's side of an exchange without a network. No thread, no
// wait: a receive past the end answers end-of-file.
#pragma once

#include <apr_errno.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "util/Socket.h"
#include "util/SocketConnection.h"

namespace fuzz {

class FuzzSocket : public util::Socket {
public:
    // maxReceive: the most bytes one receive delivers (at least 1).
    FuzzSocket(const std::string* incoming, size_t* offset, size_t maxReceive)
        : incoming_(incoming), offset_(offset), maxReceive_(std::max<size_t>(1, maxReceive)) {}

    apr_status_t bind(apr_sockaddr_t*) override { return APR_SUCCESS; }
    apr_status_t close() override {
        closed_ = true;
        return APR_SUCCESS;
    }
    apr_status_t connect(apr_sockaddr_t*) override { return APR_SUCCESS; }
    apr_status_t getAddress(apr_sockaddr_t** address, apr_interface_e) override {
        *address = nullptr;
        return APR_ENOTIMPL;
    }
    apr_status_t getOption(apr_int32_t, apr_int32_t* value) override {
        *value = 0;
        return APR_SUCCESS;
    }
    bool wraps(const apr_socket_t*) const override { return false; }
    apr_status_t receive(char* buffer, apr_size_t* n) override {
        const size_t left = incoming_->size() - *offset_;
        if (closed_ || left == 0) {
            *n = 0;
            return APR_EOF;
        }
        const size_t count = std::min<size_t>({*n, left, maxReceive_});
        std::memcpy(buffer, incoming_->data() + *offset_, count);
        *offset_ += count;
        *n = count;
        return APR_SUCCESS;
    }
    apr_status_t receiveFrom(apr_sockaddr_t*, apr_int32_t, char* buffer, apr_size_t* n) override {
        return receive(buffer, n);
    }
    apr_status_t send(const char*, apr_size_t* n) override {
        if (closed_) {
            *n = 0;
            return APR_EOF;
        }
        return APR_SUCCESS;
    }
    apr_status_t sendTo(apr_sockaddr_t*, apr_int32_t, const char* buffer, apr_size_t* n) override {
        return send(buffer, n);
    }
    apr_status_t setOption(apr_int32_t, apr_int32_t) override { return APR_SUCCESS; }
    apr_status_t setTimeout(apr_interval_time_t) override { return APR_SUCCESS; }
    apr_status_t shutdown(apr_shutdown_how_e) override { return APR_SUCCESS; }
    apr_status_t getNativeHandle(apr_os_sock_t* handle) override {
        *handle = -1;
        return APR_SUCCESS;
    }

private:
    const std::string* incoming_;
    size_t* offset_;
    size_t maxReceive_;
    bool closed_ = false;
};

// Every connect makes a FuzzSocket over the same incoming bytes, continuing where the last one
// stopped, so reconnects read on through the input.
class FuzzConnection : public util::SocketConnection {
public:
    FuzzConnection(util::Log* log, std::string incoming, size_t maxReceive, uint32_t bufferSize = 256)
        : SocketConnection(log, "127.0.0.1", 9, 0, 0, bufferSize),
          incoming_(std::move(incoming)),
          maxReceive_(maxReceive) {}

    size_t consumed() const { return offset_; }

protected:
    util::Socket* newSocket(int, SSL_CTX*, int, apr_pool_t*) override {
        return new FuzzSocket(&incoming_, &offset_, maxReceive_);
    }

private:
    std::string incoming_;
    size_t offset_ = 0;
    size_t maxReceive_;
};

}  // namespace fuzz
