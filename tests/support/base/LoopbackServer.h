// A TCP listener on 127.0.0.1 with one thread that accepts connections and hands each to a
// handler, one after the other. For tests only: every wait is bounded.
#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

class LoopbackServer {
public:
    // Runs on the server thread with the accepted socket (a 5-second time-out set on it);
    // the socket is closed after the handler returns. stopRequested() turns true when the
    // server is being destroyed; handlers that wait should poll it.
    using Handler = std::function<void(apr_socket_t* socket, LoopbackServer& server)>;

    // Listens on an ephemeral loopback port at once; accepts for at most acceptWindowSeconds.
    explicit LoopbackServer(Handler handler, int maxConnections = 1, int acceptWindowSeconds = 20);
    ~LoopbackServer();

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    apr_port_t port() const { return port_; }
    bool stopRequested() const { return stop_.load(); }
    int accepted() const { return accepted_.load(); }

    // Helpers for handlers. readUntil reads until the text contains terminator (or maxBytes,
    // end of stream, error or the socket time-out); readExactly until n bytes came.
    static std::string readUntil(apr_socket_t* socket, const std::string& terminator,
                                 size_t maxBytes = 65536);
    static std::string readExactly(apr_socket_t* socket, size_t n);
    static bool writeAll(apr_socket_t* socket, const std::string& bytes);
    // Waits until the peer closes or the server stops, at most seconds.
    void holdOpen(apr_socket_t* socket, int seconds);

private:
    void run(int maxConnections, int acceptWindowSeconds);

    Handler handler_;
    apr_pool_t* pool_ = nullptr;
    apr_socket_t* listener_ = nullptr;
    apr_port_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Another program's socket on a port: listens on 127.0.0.1:port (which keeps every other socket
// from listening on the port on any address) until released or destroyed.
class PortHolder {
public:
    explicit PortHolder(apr_port_t port);
    ~PortHolder() { release(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool holds() const { return descriptor_ >= 0; }
    void release();

private:
    int descriptor_ = -1;
};

// A free loopback port at the moment of the call (bound once and released).
apr_port_t findFreeLoopbackPort();

// 127.0.0.1:port resolved in pool, with host name as the text the address carries.
apr_sockaddr_t* loopbackAddress(apr_pool_t* pool, apr_port_t port,
                                const char* hostName = "127.0.0.1");

}  // namespace testsupport
