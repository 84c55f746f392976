// A scripted util::Socket and a SocketConnection that connects through it, for tests of the
// connection layer without a network. For tests only.
//
// The script lives in a FakeSocket::State shared with the test, so the test can inspect it after
// the connection has deleted the socket. Every member of State is guarded by its mutex.
#pragma once

#include <apr_errno.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/Socket.h"
#include "util/SocketConnection.h"

namespace testsupport {

class FakeSocket : public util::Socket {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;

        // Incoming bytes; each receive takes at most maxReceive of them.
        std::string incoming;
        size_t maxReceive = 65536;
        // Statuses returned by the next receives, one each, before any byte is delivered.
        std::deque<apr_status_t> receiveStatuses;
        // With no byte left: block until close (then APR_EOF) instead of returning APR_EOF.
        bool blockWhenEmpty = false;
        // After close: the status a receive or send returns.
        apr_status_t closedStatus = APR_EOF;

        // Bytes sent, and the size of every send call that moved bytes.
        std::string sent;
        std::vector<size_t> sendSizes;
        size_t maxSend = 65536;
        std::deque<apr_status_t> sendStatuses;

        apr_status_t connectStatus = APR_SUCCESS;
        // Calls other than send and receive, in order: "connect", "close", "setTimeout <t>",
        // "setOption <o> <on>", "shutdown".
        std::vector<std::string> calls;

        bool closed = false;
        bool deleted = false;
        int receivesInProgress = 0;
        int sendsInProgress = 0;
        // Threads that were inside receive or send when the socket was deleted.
        int inUseAtDeletion = 0;

        bool hasCall(const std::string& call) {
            std::lock_guard<std::mutex> guard(mutex);
            for (const std::string& c : calls) {
                if (c == call) return true;
            }
            return false;
        }
        // Waits at most seconds for a receive to be blocked in the socket.
        bool waitForBlockedReceive(int seconds) {
            std::unique_lock<std::mutex> guard(mutex);
            return changed.wait_for(guard, std::chrono::seconds(seconds),
                                    [this] { return receivesInProgress > 0 && incoming.empty(); });
        }
    };

    explicit FakeSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~FakeSocket() override {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->inUseAtDeletion = state_->receivesInProgress + state_->sendsInProgress;
        state_->deleted = true;
    }

    apr_status_t bind(apr_sockaddr_t*) override { return APR_SUCCESS; }
    apr_status_t close() override {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->calls.push_back("close");
        state_->closed = true;
        state_->changed.notify_all();
        return APR_SUCCESS;
    }
    apr_status_t connect(apr_sockaddr_t*) override {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->calls.push_back("connect");
        return state_->connectStatus;
    }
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
        std::unique_lock<std::mutex> guard(state_->mutex);
        ++state_->receivesInProgress;
        state_->changed.notify_all();
        apr_status_t status = APR_SUCCESS;
        const apr_size_t wanted = *n;
        *n = 0;
        if (!state_->receiveStatuses.empty()) {
            status = state_->receiveStatuses.front();
            state_->receiveStatuses.pop_front();
        } else {
            // Bounded: a blocked receive gives up after 10 seconds so a faulty test cannot hang.
            if (state_->incoming.empty() && state_->blockWhenEmpty && !state_->closed) {
                state_->changed.wait_for(guard, std::chrono::seconds(10),
                                         [this] { return state_->closed || !state_->incoming.empty(); });
            }
            if (state_->closed) {
                status = state_->closedStatus;
            } else if (state_->incoming.empty()) {
                status = APR_EOF;
            } else {
                size_t count = std::min<size_t>({wanted, state_->maxReceive, state_->incoming.size()});
                memcpy(buffer, state_->incoming.data(), count);
                state_->incoming.erase(0, count);
                *n = count;
            }
        }
        --state_->receivesInProgress;
        return status;
    }
    apr_status_t receiveFrom(apr_sockaddr_t*, apr_int32_t, char* buffer, apr_size_t* n) override {
        return receive(buffer, n);
    }
    apr_status_t send(const char* buffer, apr_size_t* n) override {
        std::lock_guard<std::mutex> guard(state_->mutex);
        ++state_->sendsInProgress;
        apr_status_t status = APR_SUCCESS;
        const apr_size_t wanted = *n;
        *n = 0;
        if (!state_->sendStatuses.empty()) {
            status = state_->sendStatuses.front();
            state_->sendStatuses.pop_front();
        } else if (state_->closed) {
            status = state_->closedStatus;
        } else {
            size_t count = std::min<size_t>(wanted, state_->maxSend);
            state_->sent.append(buffer, count);
            state_->sendSizes.push_back(count);
            *n = count;
        }
        --state_->sendsInProgress;
        return status;
    }
    apr_status_t sendTo(apr_sockaddr_t*, apr_int32_t, const char* buffer, apr_size_t* n) override {
        return send(buffer, n);
    }
    apr_status_t setOption(apr_int32_t option, apr_int32_t on) override {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->calls.push_back("setOption " + std::to_string(option) + " " + std::to_string(on));
        return APR_SUCCESS;
    }
    apr_status_t setTimeout(apr_interval_time_t timeout) override {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->calls.push_back("setTimeout " + std::to_string(static_cast<long long>(timeout)));
        return APR_SUCCESS;
    }
    apr_status_t shutdown(apr_shutdown_how_e) override {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->calls.push_back("shutdown");
        return APR_SUCCESS;
    }
    apr_status_t getNativeHandle(apr_os_sock_t* handle) override {
        *handle = 42;
        return APR_SUCCESS;
    }

private:
    std::shared_ptr<State> state_;
};

// Resolves 127.0.0.1 (no name service needed) and creates a FakeSocket on the shared state
// for every connect.
class FakeSocketConnection : public util::SocketConnection {
public:
    explicit FakeSocketConnection(std::shared_ptr<FakeSocket::State> state, util::Log* log = nullptr,
                                  uint32_t bufferSize = 64, int64_t socketTimeout = 0,
                                  int64_t connectTimeout = 0)
        : SocketConnection(log, "127.0.0.1", 9, socketTimeout, connectTimeout, bufferSize),
          state_(std::move(state)) {}

    std::shared_ptr<FakeSocket::State> state() { return state_; }
    int socketsCreated() const { return created_; }

protected:
    util::Socket* newSocket(int, SSL_CTX*, int, apr_pool_t*) override {
        ++created_;
        return new FakeSocket(state_);
    }

private:
    std::shared_ptr<FakeSocket::State> state_;
    int created_ = 0;
};

}  // namespace testsupport
