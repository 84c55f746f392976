// A remote agent for the relay's tests: accepts loopback connections on an ephemeral port, runs
// the server side of the channel handshake by hand (answering version 6.0.0.0, so the client
// sends no property block), and answers a chosen channel type with another type to refuse it.
// Data channels are read into one byte string; a log channel's length and package are recorded;
// control channels are kept so that the test can read from them or close them. Every wait is
// bounded.
#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/AprSocket.h"
#include "util/SocketConnection.h"

namespace testsupport {

// One thread accepts connections and does their handshakes one after another; each data channel
// then gets a reader thread. The test's thread sees their results as copies taken under mutex_, so
// it has to poll for what it expects.
class RelayPeer {
public:
    // What a client said of itself in the handshake. A refused channel is listed too, but one
    // whose handshake broke off is not.
    struct Channel {
        int32_t type;
        int32_t processId;
        std::string host;
        int64_t tickCount;
        int64_t tickFrequency;
    };

    explicit RelayPeer(int32_t refusedType = 0) : refusedType_(refusedType) {
        apr_pool_create(&pool_, nullptr);
        apr_sockaddr_t* address = nullptr;
        // Port 0 lets the system choose a free port, which is read back from the bound socket
        // below.
        apr_sockaddr_info_get(&address, "127.0.0.1", APR_INET, 0, 0, pool_);
        apr_socket_create(&listener_, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_);
        apr_socket_opt_set(listener_, APR_SO_REUSEADDR, 1);
        apr_socket_bind(listener_, address);
        apr_socket_listen(listener_, 16);
        apr_sockaddr_t* bound = nullptr;
        apr_socket_addr_get(&bound, APR_LOCAL, listener_);
        port_ = bound->port;
        // Accepting gives up after 50 ms, so serve looks at stop_ again and the destructor's join
        // can finish.
        apr_socket_timeout_set(listener_, 50000);
        // The thread starts last, when the listener and the port are ready for it.
        thread_ = std::thread([this] { serve(); });
    }
    ~RelayPeer() {
        // The order matters: once the accepting thread has ended, nothing adds to readers_ or
        // open_ any more. Closing the channels then ends reads still waiting, and the listener
        // goes before the pool it was made from.
        stop_.store(true);
        thread_.join();
        closeAll();
        for (std::thread& reader : readers_) reader.join();
        apr_socket_close(listener_);
        apr_pool_destroy(pool_);
    }

    uint16_t port() const { return port_; }
    // Can be called while the peer runs; it applies to handshakes answered afterwards.
    void setRefusedType(int32_t type) { refusedType_.store(type); }
    std::vector<Channel> channels() {
        std::lock_guard<std::mutex> lock(mutex_);
        return channels_;
    }
    int countType(int32_t type) {
        // Refused attempts count as well, so this can be used to count a client's retries.
        int n = 0;
        for (const Channel& c : channels()) n += c.type == type ? 1 : 0;
        return n;
    }
    // Everything read on the data channels so far.
    std::string data() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }
    // The packages of the log channels (after their length word) and the length words.
    std::vector<std::string> logPackages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return logPackages_;
    }
    std::vector<int32_t> logLengths() {
        std::lock_guard<std::mutex> lock(mutex_);
        return logLengths_;
    }
    // Reads n bytes from the newest control channel (waiting for one, then bounded by its
    // time-out).
    std::string readControl(size_t n) {
        util::SocketConnection* control = nullptr;
        // Waits up to 1000 times 5 ms, about five seconds, and drops the lock between tries so
        // that serve can add the channel.
        for (int tries = 0; tries < 1000 && control == nullptr; ++tries) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The pointer stays good after the lock is released: entries are never removed,
                // and a growing vector moves the owners, not the connections.
                if (!controls_.empty()) control = controls_.back().get();
            }
            if (control == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (control == nullptr) return std::string();
        std::string bytes(n, '\0');
        try {
            control->receiveExact(&bytes[0], n, true);
        } catch (const std::exception&) {
            // An empty string stands for a failed or timed-out read as well as for no control
            // channel; bytes read before the failure are lost.
            return std::string();
        }
        return bytes;
    }
    // The remote agent goes away: every open channel is closed.
    void closeAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The connections are closed but stay in their vectors, since readers still hold
        // references to them.
        for (auto& connection : open_) connection->close();
        for (auto& connection : controls_) connection->close();
    }

private:
    static std::string readText(util::SocketConnection& connection) {
        // The short in front of the length is read only to get past it.
        connection.readShort();
        const int32_t length = connection.readInt();
        // A length outside 1 to 1000 gives an empty text, and no bytes are consumed for it.
        if (length <= 0 || length > 1000) return std::string();
        std::string text(static_cast<size_t>(length), '\0');
        connection.receiveExact(&text[0], text.size(), true);
        return text;
    }

    void serve() {
        while (!stop_.load()) {
            apr_pool_t* connectionPool = nullptr;
            // Each connection gets a pool of its own, destroyed at once when nothing was accepted,
            // so that idle rounds do not pile up memory.
            apr_pool_create(&connectionPool, nullptr);
            apr_socket_t* accepted = nullptr;
            if (apr_socket_accept(&accepted, listener_, connectionPool) != APR_SUCCESS) {
                apr_pool_destroy(connectionPool);
                continue;
            }
            apr_socket_timeout_set(accepted, 5000000);
            std::unique_ptr<util::SocketConnection> connection(
                new util::SocketConnection(nullptr, new util::AprSocket(accepted), connectionPool, 5000000, 0, 0x10000));
            Channel channel{};
            try {
                // Four ints come before the channel type and are not kept.
                for (int i = 0; i < 4; ++i) connection->readInt();
                channel.type = connection->readInt();
                channel.host = readText(*connection);
                channel.processId = connection->readInt();
                channel.tickCount = connection->readLong();
                channel.tickFrequency = connection->readLong();
                for (int32_t part : {6, 0, 0, 0}) connection->writeInt(part);
                // A refusal answers with the type plus 10: a data channel, type 1, is told 11.
                connection->writeInt(channel.type == refusedType_.load() ? channel.type + 10 : channel.type);
                connection->flush();
            } catch (const std::exception&) {
                // A client that breaks off or stalls during the handshake costs only its own
                // connection; the loop goes on.
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Recorded after the answer was flushed, so a client may know its channel is up
                // shortly before channels() shows it.
                channels_.push_back(channel);
            }
            if (channel.type == refusedType_.load()) continue;
            if (channel.type == 1) {
                // The pointer is taken before the move, which leaves connection empty.
                util::SocketConnection* data = connection.get();
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    open_.push_back(std::move(connection));
                }
                readers_.emplace_back([this, data] { readData(*data); });
            } else if (channel.type == 2) {
                std::lock_guard<std::mutex> lock(mutex_);
                // Nothing reads a control channel here; its bytes wait for readControl.
                controls_.push_back(std::move(connection));
            } else if (channel.type == 3) {
                // Read on the accepting thread, so no other client is accepted until this log
                // channel is done.
                readLog(*connection);
            }
        }
    }

    void readData(util::SocketConnection& connection) {
        char buffer[4096];
        while (!stop_.load()) {
            apr_size_t n = sizeof(buffer);
            // Bytes are kept before the status is looked at, since a read may deliver both data
            // and an error. A time-out only leads back to the stop_ check; any other failure, the
            // end of the stream included, ends the reader.
            const apr_status_t status = connection.receiveFrom(buffer, &n);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                data_.append(buffer, n);
            }
            if (status != APR_SUCCESS && !APR_STATUS_IS_TIMEUP(status) && !APR_STATUS_IS_EAGAIN(status)) return;
        }
    }

    void readLog(util::SocketConnection& connection) {
        try {
            const int32_t length = connection.readInt();
            // A length of zero or less, or of 64 MiB or more, leaves the package empty, though the
            // length itself is still recorded.
            std::string package(length > 0 && length < (64 << 20) ? static_cast<size_t>(length) : 0, '\0');
            if (!package.empty()) connection.receiveExact(&package[0], package.size(), true);
            std::lock_guard<std::mutex> lock(mutex_);
            // Both lists grow together under one lock, so the same index names one log channel in
            // each. A package cut short throws earlier and adds to neither.
            logLengths_.push_back(length);
            logPackages_.push_back(package);
        } catch (const std::exception&) {
        }
    }

    apr_pool_t* pool_ = nullptr;
    apr_socket_t* listener_ = nullptr;
    uint16_t port_ = 0;
    // Atomic because the test may change it while serve reads it without the lock.
    std::atomic<int32_t> refusedType_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Channel> channels_;
    std::string data_;
    std::vector<std::string> logPackages_;
    std::vector<int32_t> logLengths_;
    std::vector<std::unique_ptr<util::SocketConnection>> open_;
    std::vector<std::unique_ptr<util::SocketConnection>> controls_;
    // Used without mutex_: only serve adds to it, and the destructor touches it after serve has
    // ended.
    std::vector<std::thread> readers_;
    std::thread thread_;
};

}  // namespace testsupport
