// A remote agent's listener for the tests: accepts loopback connections on a port of its own,
// runs the server side of the channel handshake on each, and records the channel types and
// process ids it saw. A control channel (type 2) reads the 52-byte message its client then
// sends on the data channel (type 1) of the same process id. Every wait is bounded.
#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "technology/zagent/base/ZHandshake.h"
#include "util/AprSocket.h"
#include "util/SocketConnection.h"

namespace testsupport {

// The constructor binds and listens before it starts the one thread that runs serve(), so a client
// can connect to port() as soon as the object exists. That thread takes connections one after
// another: it parks a data connection under its process id, and a later control connection with
// the same id makes it read the message from there. The data channel must therefore come first.
// Recorded channels and messages are shared with the test under the mutex, while the parked
// connections belong to the serving thread until it is joined.
class HandshakePeer {
public:
    struct Channel {
        int32_t type;
        int32_t processId;
        std::string host;
    };

    // port 0: an ephemeral one.
    explicit HandshakePeer(uint16_t port = 0) {
        apr_pool_create(&pool_, nullptr);
        apr_sockaddr_t* address = nullptr;
        apr_sockaddr_info_get(&address, "127.0.0.1", APR_INET, port, 0, pool_);
        apr_socket_create(&listener_, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_);
        apr_socket_opt_set(listener_, APR_SO_REUSEADDR, 1);
        apr_socket_bind(listener_, address);
        apr_socket_listen(listener_, 16);
        apr_sockaddr_t* bound = nullptr;
        // With port 0 the system picks the number, so it is read back from the bound socket.
        apr_socket_addr_get(&bound, APR_LOCAL, listener_);
        port_ = bound->port;
        // 50000 microseconds: accept gives up after 50 ms, which lets serve() look at the stop
        // flag again.
        apr_socket_timeout_set(listener_, 50000);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined first because it uses the listener and the parked connections. Those
    // are released before the pool the listener came from.
    ~HandshakePeer() {
        stop_.store(true);
        thread_.join();
        apr_socket_close(listener_);
        open_.clear();
        apr_pool_destroy(pool_);
    }

    uint16_t port() const { return port_; }
    std::vector<Channel> channels() {
        std::lock_guard<std::mutex> lock(mutex_);
        return channels_;
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // Counts on a copy taken under the lock, so the number is a snapshot that may grow while the
    // peer runs.
    int countType(int32_t type) {
        int n = 0;
        for (const Channel& c : channels()) n += c.type == type ? 1 : 0;
        return n;
    }

private:
    void serve() {
        while (!stop_.load()) {
            apr_pool_t* connectionPool = nullptr;
            // One pool per attempt: destroyed here when nothing was accepted, otherwise handed to
            // the connection.
            apr_pool_create(&connectionPool, nullptr);
            apr_socket_t* accepted = nullptr;
            if (apr_socket_accept(&accepted, listener_, connectionPool) != APR_SUCCESS) {
                apr_pool_destroy(connectionPool);
                continue;
            }
            apr_socket_timeout_set(accepted, 5000000);
            auto connection = std::make_unique<util::SocketConnection>(nullptr, new util::AprSocket(accepted),
                                                                       connectionPool, 5000000, 0, 4096);
            ::zagent::base::ZHandshake handshake;
            bool accepted_ = false;
            try {
                accepted_ = handshake.serverHandshake(connection.get(), nullptr, 0);
            } catch (const std::exception&) {
                accepted_ = false;
            }
            if (!accepted_) continue;
            {
                // The lock ends with this block, so a test can read the channels while the thread
                // waits up to 5 s for a message.
                std::lock_guard<std::mutex> lock(mutex_);
                channels_.push_back({handshake.getChannelType(), handshake.getProcessId(),
                                     std::string(handshake.getHostName().c_str())});
            }
            if (handshake.getChannelType() == ::zagent::base::ZHandshake::CHANNEL_DATA) {
                // A second data channel of the same process replaces the parked one.
                open_[handshake.getProcessId()] = std::move(connection);
            } else if (handshake.getChannelType() == ::zagent::base::ZHandshake::CHANNEL_CONTROL) {
                auto data = open_.find(handshake.getProcessId());
                // Without a parked data channel the control channel is recorded but no message is
                // read.
                if (data == open_.end()) continue;
                std::string message(52, '\0');
                try {
                    // Throws unless all 52 bytes arrive, so a partial message is never recorded.
                    data->second->receiveExact(&message[0], message.size(), true);
                    std::lock_guard<std::mutex> lock(mutex_);
                    messages_.push_back(message);
                } catch (const std::exception&) {
                }
                // Dropped whether or not the read succeeded: each data channel serves one control
                // channel.
                open_.erase(data);
            }
        }
    }

    apr_pool_t* pool_ = nullptr;
    apr_socket_t* listener_ = nullptr;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Channel> channels_;
    std::vector<std::string> messages_;
    std::map<int32_t, std::unique_ptr<util::SocketConnection>> open_;
    std::thread thread_;
};

}  // namespace testsupport
