// A client SocketConnection over the real transport whose socket fails one chosen send: the first
// send whose bytes begin with a given prefix answers a status instead of writing (once). The
// connection then closes as on any send failure, so that a test can cut a channel exactly at one
// record. For tests only.
#pragma once

#include <apr_errno.h>

#include <atomic>
#include <memory>
#include <string>

#include "util/Socket.h"
#include "util/SocketConnection.h"

namespace testsupport {

class FailingSendConnection : public util::SocketConnection {
public:
    // Shared by every connection a test hands out: the failure happens on one of them only.
    struct Failure {
        Failure(std::string prefix, apr_status_t status) : prefix(std::move(prefix)), status(status) {}
        const std::string prefix;
        const apr_status_t status;
        std::atomic<bool> happened{false};
    };

    FailingSendConnection(std::shared_ptr<Failure> failure, util::Log* log, const char* host, uint16_t port,
                          int64_t socketTimeout, int64_t connectTimeout, uint32_t bufferSize)
        : SocketConnection(log, host, port, socketTimeout, connectTimeout, bufferSize), failure_(std::move(failure)) {}

protected:
    util::Socket* newSocket(int transport, SSL_CTX* tlsContext, int family, apr_pool_t* pool) override {
        return new Wrapped(SocketConnection::newSocket(transport, tlsContext, family, pool), failure_);
    }

private:
    class Wrapped : public util::Socket {
    public:
        Wrapped(util::Socket* real, std::shared_ptr<Failure> failure) : real_(real), failure_(std::move(failure)) {}

        apr_status_t send(const char* buffer, apr_size_t* n) override {
            const std::string& prefix = failure_->prefix;
            if (*n >= prefix.size() && prefix.compare(0, prefix.size(), buffer, prefix.size()) == 0 &&
                !failure_->happened.exchange(true)) {
                *n = 0;
                return failure_->status;
            }
            return real_->send(buffer, n);
        }
        apr_status_t bind(apr_sockaddr_t* address) override { return real_->bind(address); }
        apr_status_t close() override { return real_->close(); }
        apr_status_t connect(apr_sockaddr_t* address) override { return real_->connect(address); }
        apr_status_t getAddress(apr_sockaddr_t** address, apr_interface_e which) override {
            return real_->getAddress(address, which);
        }
        apr_status_t getOption(apr_int32_t option, apr_int32_t* value) override {
            return real_->getOption(option, value);
        }
        bool wraps(const apr_socket_t* socket) const override { return real_->wraps(socket); }
        apr_status_t receive(char* buffer, apr_size_t* n) override { return real_->receive(buffer, n); }
        apr_status_t receiveFrom(apr_sockaddr_t* from, apr_int32_t flags, char* buffer, apr_size_t* n) override {
            return real_->receiveFrom(from, flags, buffer, n);
        }
        apr_status_t sendTo(apr_sockaddr_t* where, apr_int32_t flags, const char* buffer, apr_size_t* n) override {
            return real_->sendTo(where, flags, buffer, n);
        }
        apr_status_t setOption(apr_int32_t option, apr_int32_t on) override { return real_->setOption(option, on); }
        apr_status_t setTimeout(apr_interval_time_t timeout) override { return real_->setTimeout(timeout); }
        apr_status_t shutdown(apr_shutdown_how_e how) override { return real_->shutdown(how); }
        apr_status_t getNativeHandle(apr_os_sock_t* handle) override { return real_->getNativeHandle(handle); }

    private:
        std::unique_ptr<util::Socket> real_;
        std::shared_ptr<Failure> failure_;
    };

    std::shared_ptr<Failure> failure_;
};

}  // namespace testsupport
