// ctest-labels: threads
// Listening connections over real loopback sockets: listen, the readiness poll and accept, a
// listener that serves several clients while one stays silent and one leaves at once, and the
// errors before listening, on a taken port and for the client-only transports.
#include "util/ServerSocketConnection.h"

#include <apr_network_io.h>
#include <apr_poll.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/base/LoopbackServer.h"
#include "util/AprSocket.h"
#include "util/ConnectionError.h"

namespace {

using util::ConnectionError;
using util::ServerSocketConnection;
using util::SocketConnection;

constexpr int64_t SECONDS = 1000 * 1000;

std::unique_ptr<ServerSocketConnection> listener(apr_port_t port) {
    return std::make_unique<ServerSocketConnection>(nullptr, "127.0.0.1", port, 0, 0, 256);
}

TEST(ServerSocketConnectionTest, NothingPollsOrAcceptsBeforeListen) {
    auto connection = listener(testsupport::findFreeLoopbackPort());
    apr_int32_t count = -1;
    const apr_pollfd_t* descriptors = nullptr;
    apr_socket_t* accepted = reinterpret_cast<apr_socket_t*>(1);
    EXPECT_EQ(128, connection->createPollset());
    EXPECT_EQ(128, connection->poll(0, &count, &descriptors));
    EXPECT_EQ(0, count);
    EXPECT_EQ(128, connection->accept(&accepted, nullptr));
    EXPECT_EQ(nullptr, accepted);

    struct Row {
        int transport;
        const char* text;
    } rows[] = {
        {SocketConnection::TRANSPORT_TLS, "util::SocketConnection::createSocket() ... cannot create a server socket using ssl."},
        {SocketConnection::TRANSPORT_HTTP_TUNNEL,
         "util::SocketConnection::createSocket() ... cannot create a server socket using http."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.transport);
        try {
            connection->createServerSocket(row.transport);
            FAIL() << "created a server socket for a client-only transport";
        } catch (const ConnectionError& error) {
            EXPECT_STREQ(row.text, error.what());
        }
        EXPECT_FALSE(connection->isConnected());
    }
}

TEST(ServerSocketConnectionTest, ListensOnceAndRefusesATakenPort) {
    const apr_port_t port = testsupport::findFreeLoopbackPort();
    ASSERT_NE(0, port);
    auto first = listener(port);
    EXPECT_EQ(0, first->listen(1, true));
    EXPECT_TRUE(first->isConnected());
    EXPECT_EQ(0, first->listen(1, true)) << "a second listen finds the socket";

    // A poll with nothing pending times out.
    ASSERT_EQ(0, first->createPollset());
    apr_int32_t count = -1;
    const apr_pollfd_t* descriptors = nullptr;
    EXPECT_TRUE(APR_STATUS_IS_TIMEUP(first->poll(10 * 1000, &count, &descriptors)));
    EXPECT_EQ(0, count);

    auto second = listener(port);
    try {
        second->listen(1, true);
        FAIL() << "listened on a taken port";
    } catch (const ConnectionError& error) {
        EXPECT_EQ("util::SocketConnection::listen() - binding socket failed, 98, Address already in use",
                  std::string(error.what()));
    }
    EXPECT_FALSE(second->isConnected()) << "a failed bind closes the connection";
    apr_socket_t* accepted = nullptr;
    EXPECT_EQ(128, second->accept(&accepted, nullptr));
}

// A port whose accepted connection was closed by the listener's side first lingers (TIME_WAIT)
// after the listener has gone: only a listener that reuses the address takes it back, and no
// listener takes a port another one listens on.
TEST(ServerSocketConnectionTest, OnlyAReusingListenerTakesBackAPortWhoseConnectionsLinger) {
    const apr_port_t port = testsupport::findFreeLoopbackPort();
    ASSERT_NE(0, port);
    {
        auto first = listener(port);
        ASSERT_EQ(0, first->listen(1, true, true));
        ASSERT_EQ(0, first->createPollset());
        SocketConnection peer(nullptr, "127.0.0.1", port, 5 * SECONDS, 5 * SECONDS, 256);
        peer.connect(SocketConnection::TRANSPORT_PLAIN, nullptr);
        apr_int32_t count = 0;
        const apr_pollfd_t* descriptors = nullptr;
        ASSERT_EQ(APR_SUCCESS, first->poll(10 * SECONDS, &count, &descriptors));
        apr_socket_t* accepted = nullptr;
        ASSERT_EQ(APR_SUCCESS, first->accept(&accepted, nullptr));
        ASSERT_EQ(APR_SUCCESS, apr_socket_close(accepted));
        peer.close();
        first->close();
    }
    struct Row {
        bool reuse;
        bool otherListening;
        bool listens;
    } rows[] = {{false, false, false}, {true, false, true}, {true, true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.reuse) + " " + std::to_string(row.otherListening));
        std::unique_ptr<ServerSocketConnection> other;
        if (row.otherListening) {
            other = listener(port);
            ASSERT_EQ(0, other->listen(1, true, true));
        }
        auto again = listener(port);
        bool listened = false;
        try {
            listened = again->listen(1, true, row.reuse) == 0;
        } catch (const ConnectionError& error) {
            EXPECT_EQ("util::SocketConnection::listen() - binding socket failed, 98, Address already in use",
                      std::string(error.what()));
        }
        EXPECT_EQ(row.listens, listened);
        EXPECT_EQ(row.listens, again->isConnected());
    }
}

TEST(ServerSocketConnectionTest, ADatagramListenerBindsWithoutListening) {
    const apr_port_t port = testsupport::findFreeLoopbackPort();
    auto connection = listener(port);
    ASSERT_EQ(0, connection->listen(2, false));

    SocketConnection sender(nullptr, "127.0.0.1", port, 0, 0, 256);
    sender.connect(SocketConnection::TRANSPORT_PLAIN, nullptr, SOCK_DGRAM);
    apr_size_t n = 5;
    ASSERT_EQ(APR_SUCCESS, sender.sendTo("hello", &n));

    ASSERT_EQ(0, connection->setSoTimeout(5 * SECONDS));
    char buffer[16] = {};
    apr_size_t received = sizeof(buffer);
    ASSERT_EQ(APR_SUCCESS, connection->receiveFrom(buffer, &received));
    EXPECT_EQ("hello", std::string(buffer, received));
}

// Connects a client to port and keeps it until the test ends.
std::unique_ptr<SocketConnection> client(apr_port_t port) {
    auto connection = std::make_unique<SocketConnection>(nullptr, "127.0.0.1", port, 5 * SECONDS, 5 * SECONDS, 256);
    connection->connect(SocketConnection::TRANSPORT_PLAIN, nullptr);
    return connection;
}

// The listener loop of a server: polls, accepts into a pool of the client's own and serves each
// client on a thread of its own (reads an int, answers it plus one), until the listening
// connection is closed.
class EchoListener {
public:
    explicit EchoListener(apr_port_t port) : connection_(listener(port)) {
        connection_->listen(1, true);
        if (connection_->createPollset() != 0) throw std::runtime_error("no poll set");
        thread_ = std::thread([this] { run(); });
    }
    ~EchoListener() {
        stop();
        for (std::thread& handler : handlers_) handler.join();
    }

    void stop() {
        if (!thread_.joinable()) return;
        connection_->close();
        thread_.join();
    }
    int accepted() const { return accepted_.load(); }
    int served() const { return served_.load(); }
    int ended() const { return ended_.load(); }

private:
    void run() {
        while (connection_->isConnected()) {
            apr_int32_t count = 0;
            const apr_pollfd_t* descriptors = nullptr;
            apr_status_t status = connection_->poll(-1, &count, &descriptors);
            if (status != APR_SUCCESS) continue;
            apr_pool_t* pool = nullptr;
            apr_pool_create(&pool, nullptr);
            apr_socket_t* socket = nullptr;
            if (connection_->accept(&socket, pool) != APR_SUCCESS) {
                apr_pool_destroy(pool);
                continue;
            }
            ++accepted_;
            auto accepted = std::make_shared<SocketConnection>(nullptr, new util::AprSocket(socket), pool, 0, 0, 256);
            accepted->setSoTimeout(10 * SECONDS);
            handlers_.emplace_back([this, accepted] {
                try {
                    const int32_t value = accepted->readInt();
                    accepted->writeInt(value + 1);
                    accepted->flush();
                    ++served_;
                } catch (const ConnectionError&) {
                    ++ended_;
                }
            });
        }
    }

    std::unique_ptr<ServerSocketConnection> connection_;
    std::atomic<int> accepted_{0};
    std::atomic<int> served_{0};
    std::atomic<int> ended_{0};
    std::vector<std::thread> handlers_;  // listener thread only, until it has been joined
    std::thread thread_;
};

TEST(ServerSocketConnectionTest, ServesSeveralClientsWhileOneIsSilentAndOneLeftAtOnce) {
    const apr_port_t port = testsupport::findFreeLoopbackPort();
    ASSERT_NE(0, port);
    EchoListener server(port);

    auto silent = client(port);
    {
        auto gone = client(port);
        gone->close();
    }
    std::vector<std::unique_ptr<SocketConnection>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(client(port));
    for (int i = 0; i < 3; ++i) {
        clients[i]->writeInt(100 * i);
        clients[i]->flush();
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(100 * i + 1, clients[i]->readInt()) << "served while another client says nothing";
    }

    // The client that left is accepted and ends on its own; the silent one is still waited for
    // (a handler counts its client just after answering).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((server.ended() < 1 || server.served() < 3 || server.accepted() < 5) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(5, server.accepted());
    EXPECT_EQ(3, server.served());
    EXPECT_EQ(1, server.ended());

    // Closing the listening connection ends a poll that waits without limit.
    const auto stopping = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
    silent->close();
}

}  // namespace
