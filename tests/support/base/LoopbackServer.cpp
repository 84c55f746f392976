/*
 * Runs a TCP server inside the test program, on a loopback port the kernel picks. The constructor
 * binds and listens before it starts the thread, so clients can connect as soon as it returns. The
 * thread accepts one connection at a time and passes it to the handler, which can use the read,
 * write and hold helpers. The destructor signals the thread through stop_, which both the accept
 * loop and holdOpen poll. PortHolder and findFreeLoopbackPort deal with ports alone and start no
 * thread.
 */
#include "LoopbackServer.h"

#include <apr_strings.h>
#include <apr_time.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>

namespace testsupport {

namespace {

// Unlike assert, this also checks in builds with NDEBUG, so the set-up calls passed as condition
// are made in every build.
void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "LoopbackServer: %s\n", what);
        std::abort();
    }
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler, int maxConnections, int acceptWindowSeconds)
    : handler_(std::move(handler)) {
    require(apr_pool_create(&pool_, nullptr) == APR_SUCCESS, "no pool");
    apr_sockaddr_t* address = loopbackAddress(pool_, 0);
    require(apr_socket_create(&listener_, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_) ==
                APR_SUCCESS,
            "no socket");
    apr_socket_opt_set(listener_, APR_SO_REUSEADDR, 1);
    require(apr_socket_bind(listener_, address) == APR_SUCCESS, "bind failed");
    require(apr_socket_listen(listener_, 8) == APR_SUCCESS, "listen failed");
    apr_sockaddr_t* bound = nullptr;
    apr_socket_addr_get(&bound, APR_LOCAL, listener_);
    port_ = bound->port;
    // The short timeout makes accept return even when no client comes, so that run looks at stop_
    // and the deadline about every 100 ms.
    apr_socket_timeout_set(listener_, apr_time_from_msec(100));
    thread_ = std::thread([this, maxConnections, acceptWindowSeconds] {
        run(maxConnections, acceptWindowSeconds);
    });
}

LoopbackServer::~LoopbackServer() {
    stop_.store(true);
    // The join must come before the close and the pool's end, since the thread uses both. It waits
    // for a running handler, whose receives can each block for the 5 seconds set in run.
    if (thread_.joinable()) thread_.join();
    apr_socket_close(listener_);
    apr_pool_destroy(pool_);
}

void LoopbackServer::run(int maxConnections, int acceptWindowSeconds) {
    apr_time_t deadline = apr_time_now() + apr_time_from_sec(acceptWindowSeconds);
    int served = 0;
    while (!stop_.load() && served < maxConnections && apr_time_now() < deadline) {
        apr_pool_t* connectionPool = nullptr;
        // A pool for each pass frees the memory of ended connections and timed-out accepts, which
        // would otherwise pile up in pool_ until the destructor.
        apr_pool_create(&connectionPool, pool_);
        apr_socket_t* accepted = nullptr;
        apr_status_t status = apr_socket_accept(&accepted, listener_, connectionPool);
        if (status == APR_SUCCESS) {
            // Counted before the handler runs, so accepted_ already includes the connection being
            // handled. Timed-out accepts do not use up maxConnections.
            ++served;
            accepted_.fetch_add(1);
            apr_socket_timeout_set(accepted, apr_time_from_sec(5));
            handler_(accepted, *this);
            apr_socket_close(accepted);
        }
        apr_pool_destroy(connectionPool);
    }
}

std::string LoopbackServer::readUntil(apr_socket_t* socket, const std::string& terminator,
                                      size_t maxBytes) {
    std::string text;
    while (text.size() < maxBytes && text.find(terminator) == std::string::npos) {
        char c = 0;
        // One byte at a time, so that nothing after the terminator is taken from the socket and a
        // following readExactly starts right behind it. The result includes the terminator, unless
        // the stream ended or maxBytes was reached first.
        apr_size_t n = 1;
        if (apr_socket_recv(socket, &c, &n) != APR_SUCCESS || n == 0) break;
        text.push_back(c);
    }
    return text;
}

std::string LoopbackServer::readExactly(apr_socket_t* socket, size_t n) {
    std::string bytes(n, '\0');
    size_t got = 0;
    while (got < n) {
        // A receive may bring less than asked: with n = 10 and 4 bytes received, the next call
        // asks for 6 at offset 4.
        apr_size_t count = n - got;
        if (apr_socket_recv(socket, &bytes[got], &count) != APR_SUCCESS || count == 0) break;
        got += count;
    }
    // After an early end the string is cut to what came, so its size shows whether all n bytes
    // arrived.
    bytes.resize(got);
    return bytes;
}

bool LoopbackServer::writeAll(apr_socket_t* socket, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        apr_size_t count = bytes.size() - sent;
        if (apr_socket_send(socket, bytes.data() + sent, &count) != APR_SUCCESS) return false;
        // APR sets count to the bytes it took, which can be fewer than offered; the loop sends the
        // rest.
        sent += count;
    }
    return true;
}

void LoopbackServer::holdOpen(apr_socket_t* socket, int seconds) {
    // The short timeout lets the loop notice stop_ soon. It stays set on the socket after the
    // return.
    apr_socket_timeout_set(socket, apr_time_from_msec(50));
    apr_time_t deadline = apr_time_now() + apr_time_from_sec(seconds);
    while (!stop_.load() && apr_time_now() < deadline) {
        char buffer[256];
        apr_size_t n = sizeof buffer;
        apr_status_t status = apr_socket_recv(socket, buffer, &n);
        // A timeout only means that the client is quiet. Other failures, the end of the stream
        // included, end the hold early; received bytes are dropped.
        if (status != APR_SUCCESS && !APR_STATUS_IS_TIMEUP(status) &&
            !APR_STATUS_IS_EAGAIN(status)) {
            return;
        }
    }
}

PortHolder::PortHolder(apr_port_t port) {
    // Not inherited: a program the test starts must not hold the port with it.
    descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor_ < 0) return;
    // Connections of an earlier user of the port may still linger; a listening socket holds the
    // port all the same.
    const int reuse = 1;
    ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(descriptor_, 1) != 0) {
        // Leaves descriptor_ at -1, the same state as when no socket could be created.
        release();
    }
}

void PortHolder::release() {
    if (descriptor_ >= 0) ::close(descriptor_);
    // Makes a second release do nothing, instead of closing a descriptor number that may have been
    // reused.
    descriptor_ = -1;
}

apr_port_t findFreeLoopbackPort() {
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, nullptr);
    apr_socket_t* socket = nullptr;
    apr_port_t port = 0;
    if (apr_socket_create(&socket, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool) == APR_SUCCESS &&
        apr_socket_bind(socket, loopbackAddress(pool, 0)) == APR_SUCCESS) {
        apr_sockaddr_t* bound = nullptr;
        apr_socket_addr_get(&bound, APR_LOCAL, socket);
        port = bound->port;
    }
    // Destroying the pool also closes the socket and frees the port, so another process can take
    // it before the caller does. The port is copied out first because bound lives in the pool; 0
    // means that none was found.
    apr_pool_destroy(pool);
    return port;
}

apr_sockaddr_t* loopbackAddress(apr_pool_t* pool, apr_port_t port, const char* hostName) {
    apr_sockaddr_t* address = nullptr;
    require(apr_sockaddr_info_get(&address, "127.0.0.1", APR_INET, port, 0, pool) == APR_SUCCESS,
            "cannot resolve 127.0.0.1");
    // Only the name is replaced, the address stays 127.0.0.1. The copy in the pool lives as long
    // as the address does.
    address->hostname = apr_pstrdup(pool, hostName);
    return address;
}

}  // namespace testsupport
