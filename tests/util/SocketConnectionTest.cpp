// Socket connections over real loopback sockets: resolution, connecting, time-outs, a close from
// another thread, what a close leaves unsent, the accepted-socket form and bad frames from a real
// peer.
// ctest-labels: threads
#include "util/SocketConnection.h"

#include <apr_network_io.h>
#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/SocketPeer.h"
#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "support/base/LoopbackServer.h"
#include "util/AprSocket.h"
#include "util/Bitset.h"
#include "util/ConnectionError.h"
#include "util/String.h"

namespace {

using testsupport::LoopbackServer;
using util::Connection;
using util::ConnectionError;
using util::SocketConnection;

// Time-outs are passed in microseconds, the unit of APR: 300 * MILLIS is 300000, or 0.3 seconds.
constexpr int64_t MILLIS = 1000;
constexpr int64_t SECONDS = 1000 * MILLIS;

// Uses the steady clock, so a change of the system time cannot distort a measured wait. Fractions
// of a millisecond are cut off.
int64_t elapsedMillis(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Waits at most seconds for flag.
bool waitFor(const std::atomic<bool>& flag, int seconds) {
    // Polls instead of blocking, so a flag that another thread fails to set ends in a false result
    // and not in a hanging test.
    return testsupport::eventually([&] { return flag.load(); }, std::chrono::seconds(seconds));
}

// Only resolution runs here, so nothing has to listen on port 4711. The address ::1 has no IPv4
// form and shows that IPv6 is still used when it is all there is.
TEST(SocketConnectionTest, ResolvesIPv4AddressesFirst) {
    struct Row {
        const char* host;
        int family;
    };
    const Row rows[] = {
        {"localhost", APR_INET},
        {"127.0.0.1", APR_INET},
        {"::1", APR_INET6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        SocketConnection connection(nullptr, row.host, 4711, 0, 0, 64);
        // The constructor does not resolve; the peer address stays null until resolveAddress has
        // run.
        EXPECT_EQ(nullptr, connection.getPeerAddress());
        connection.resolveAddress(SOCK_STREAM);
        ASSERT_NE(nullptr, connection.getPeerAddress());
        EXPECT_EQ(row.family, connection.getPeerAddress()->family);
        EXPECT_EQ(4711, connection.getPeerAddress()->port);
    }
}

TEST(SocketConnectionTest, ConnectToAPortWithoutListenerIsRefused) {
    const apr_port_t port = testsupport::findFreeLoopbackPort();
    ASSERT_NE(0, port);
    // A connect time-out of 0 and one of 2 seconds must report a refusal with the same code and
    // text.
    for (int64_t connectTimeout : {int64_t(0), 2 * SECONDS}) {
        SCOPED_TRACE(connectTimeout);
        SocketConnection connection(nullptr, "127.0.0.1", port, 0, connectTimeout, 64);
        try {
            connection.connect(SocketConnection::TRANSPORT_PLAIN, nullptr);
            FAIL() << "connected to a port without listener";
        } catch (const ConnectionError& error) {
            EXPECT_EQ(ECONNREFUSED, error.getCode());
            EXPECT_STREQ("connect()/apr_socket_connect(), 111, Connection refused", error.what());
        }
        EXPECT_FALSE(connection.isConnected());
    }
}

// The peer accepts and stays open, so the TCP connect itself can succeed and the failure comes
// from setting up TLS. The connection must not be left half open after it.
TEST(SocketConnectionTest, TlsWithoutContextFailsTheConnect) {
    LoopbackServer server([](apr_socket_t* socket, LoopbackServer& self) { self.holdOpen(socket, 10); });
    SocketConnection connection(nullptr, "127.0.0.1", server.port(), 0, 2 * SECONDS, 64);
    try {
        connection.connect(SocketConnection::TRANSPORT_TLS, nullptr);
        FAIL() << "connected without a TLS context";
    } catch (const ConnectionError& error) {
        EXPECT_EQ(70022, error.getCode());
        EXPECT_NE(nullptr, std::strstr(error.what(), "failed to create SSL")) << error.what();
    }
    EXPECT_FALSE(connection.isConnected());
}

// A peer that accepts and never writes: the socket time-out ends the read, with or without a
// connect time-out before it.
TEST(SocketConnectionTest, SocketTimeOutEndsAReadFromAStallingPeer) {
    for (int64_t connectTimeout : {int64_t(0), 2 * SECONDS}) {
        SCOPED_TRACE(connectTimeout);
        LoopbackServer server([](apr_socket_t* socket, LoopbackServer& self) { self.holdOpen(socket, 20); });
        // The socket time-out of 300 ms is the one that must end the read; the connect time-out
        // differs between the rounds to show that it has no say in it.
        SocketConnection connection(nullptr, "127.0.0.1", server.port(), 300 * MILLIS, connectTimeout, 64);
        connection.connect(SocketConnection::TRANSPORT_PLAIN, nullptr);
        const auto start = std::chrono::steady_clock::now();
        try {
            connection.readInt();
            FAIL() << "read from a silent peer";
        } catch (const ConnectionError& error) {
            EXPECT_EQ(APR_TIMEUP, error.getCode());
            EXPECT_STREQ("receiveExact() ... error reading, 70007, Connection timed out", error.what());
        }
        const int64_t millis = elapsedMillis(start);
        // The bounds are wide around the 300 ms time-out: below 200 the read would not have
        // waited, and the upper limit leaves room for a slow machine.
        EXPECT_GE(millis, 200);
        EXPECT_LT(millis, 10000);
        // A read that times out also closes the connection, so a caller has to connect again
        // before further use.
        EXPECT_FALSE(connection.isConnected());
    }
}

// Without a socket time-out a read waits past the connect time-out until a close from another
// thread ends it.
TEST(SocketConnectionTest, CloseFromAnotherThreadEndsABlockedRead) {
    std::atomic<bool> accepted{false};
    // Held by pointer so that the test can destroy the server early, which ends the peer if the
    // close below fails to wake the reader.
    auto server = std::make_unique<LoopbackServer>([&accepted](apr_socket_t* socket, LoopbackServer& self) {
        accepted.store(true);
        self.holdOpen(socket, 20);
    });
    // No socket time-out, but a connect time-out of 200 ms: if that one stayed on the socket after
    // connecting, the read would end during the 500 ms sleep below.
    SocketConnection connection(nullptr, "127.0.0.1", server->port(), 0, 200 * MILLIS, 64);
    connection.connect(SocketConnection::TRANSPORT_PLAIN, nullptr);
    ASSERT_TRUE(waitFor(accepted, 5));

    std::atomic<bool> done{false};
    // These two are not atomic. The reader writes them before it sets done, and the test uses them
    // only after it has seen done set or has joined the reader.
    std::string failure;
    int32_t code = 0;
    std::thread reader([&] {
        try {
            connection.readInt();
            failure = "no error";
        } catch (const ConnectionError& error) {
            failure = error.what();
            code = error.getCode();
        }
        done.store(true);
    });
    // Longer than the connect time-out: the read must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(done.load()) << failure;
    connection.close();
    const bool ended = waitFor(done, 1);
    if (!ended) server.reset();  // ends the peer so the reader cannot hang the test
    reader.join();
    EXPECT_TRUE(ended) << "close did not end the blocked read";
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the system's error text open.
    EXPECT_EQ(0u, failure.rfind("receiveExact() ... error reading", 0)) << failure;
    // A time-up code would mean that a time-out, not the close, ended the read.
    EXPECT_NE(APR_TIMEUP, code);
    EXPECT_FALSE(connection.isConnected());
}

// A close from another thread never touches the send buffer while its writer works in it (the
// ThreadSanitizer stage checks the writes that meet it); what was buffered before the close is
// dropped by the writer's next operation and never reaches the next connection.
TEST(SocketConnectionTest, CloseFromAnotherThreadLeavesTheSendBufferToItsWriter) {
    // A plain string: the server thread fills it before it sets second, and the test reads it only
    // after it has seen that flag.
    std::string received;
    std::atomic<bool> second{false};
    LoopbackServer server(
        [&](apr_socket_t* socket, LoopbackServer& self) {
            // The first two connections are just held open. Only the third is read, so its first
            // four bytes show whether anything from an earlier connection leaked into it.
            if (self.accepted() < 3) {
                self.holdOpen(socket, 20);
                return;
            }
            received = LoopbackServer::readExactly(socket, 4);
            second.store(true);
            self.holdOpen(socket, 20);
        },
        3);
    SocketConnection connection(nullptr, "127.0.0.1", server.port(), 5 * SECONDS, 2 * SECONDS, 64);
    connection.connect(SocketConnection::TRANSPORT_PLAIN, nullptr);

    std::atomic<bool> writing{false};
    std::thread writer([&] {
        // Errors are swallowed so that the loop keeps writing during the close and after it, which
        // gives the two threads many chances to meet.
        for (int i = 0; i < 20000; ++i) {
            try {
                connection.writeInt(i);
            } catch (const ConnectionError&) {
            }
            writing.store(true);
        }
    });
    // Waits for the first write attempt, so that the close does not run before the writer has
    // started.
    ASSERT_TRUE(waitFor(writing, 5));
    connection.close();
    writer.join();

    connection.connect(SocketConnection::TRANSPORT_PLAIN, nullptr);
    // Left unflushed on purpose. If these bytes survived the close, the third connection would
    // deliver 01 02 03 04 in place of 00 00 00 07.
    connection.writeInt(0x01020304);
    // Joined at once, so nothing runs in parallel here; what matters is that the close comes from
    // a thread other than the one that filled the buffer.
    std::thread closer([&] { connection.close(); });
    closer.join();
    EXPECT_EQ(0u, connection.getBufferedLength());
    connection.connect(SocketConnection::TRANSPORT_PLAIN, nullptr);
    connection.writeInt(7);
    connection.flush();
    ASSERT_TRUE(waitFor(second, 5));
    // The explicit length keeps the leading zero bytes, at which a plain C string would end.
    EXPECT_EQ(std::string("\0\0\0\x07", 4), received);
}

// A client connection and the accepted-socket form on the other end exchange every value type.
TEST(SocketConnectionTest, AcceptedSocketFormTalksToAClient) {
    apr_pool_t* listenerPool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&listenerPool, nullptr));
    apr_socket_t* listener = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_socket_create(&listener, APR_INET, SOCK_STREAM, APR_PROTO_TCP, listenerPool));
    // Port 0 lets the system choose a free port; the address read back below tells the client
    // which one it got.
    ASSERT_EQ(APR_SUCCESS, apr_socket_bind(listener, testsupport::loopbackAddress(listenerPool, 0)));
    ASSERT_EQ(APR_SUCCESS, apr_socket_listen(listener, 1));
    apr_socket_timeout_set(listener, apr_time_from_sec(5));
    apr_sockaddr_t* bound = nullptr;
    apr_socket_addr_get(&bound, APR_LOCAL, listener);

    testsupport::LogCapture log;
    SocketConnection client(log.get(), "localhost", bound->port, 5 * SECONDS, 2 * SECONDS, 256);
    // The connect completes before anything calls accept, because the system queues the connection
    // for the listening socket. That is why one thread is enough up to here.
    client.connect(SocketConnection::TRANSPORT_PLAIN, nullptr);
    EXPECT_NE(std::string::npos, log.text().find("Successfully connected to 127.0.0.1:"));

    // The accepted socket gets a pool apart from the listener's, so destroying listenerPool at the
    // end does not take the socket with it. The pool is handed to the server connection below.
    apr_pool_t* acceptedPool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&acceptedPool, nullptr));
    apr_socket_t* accepted = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_socket_accept(&accepted, listener, acceptedPool));
    apr_socket_timeout_set(accepted, apr_time_from_sec(5));
    SocketConnection server(nullptr, new util::AprSocket(accepted), acceptedPool, 5 * SECONDS, 0, 256);
    EXPECT_STREQ("127.0.0.1", server.getHost());
    EXPECT_NE(0, server.getPort());
    ASSERT_NE(nullptr, server.getPeerAddress());
    // Ownership is judged by the socket itself: the client is the other end of the same connection
    // and still must say no.
    EXPECT_TRUE(server.ownsSocket(accepted));
    EXPECT_FALSE(client.ownsSocket(accepted));
    EXPECT_EQ(nullptr, client.getCipherName());
    util::String local;
    EXPECT_EQ(APR_SUCCESS, client.getLocalAddress(local));
    EXPECT_STREQ("127.0.0.1", local.c_str());
    EXPECT_GE(client.getOsSocketFD(), 0);

    std::string payload(60000, '\0');
    // The bytes count from 0 to 255 and start again (index 256 gives 0), so lost or shifted data
    // shows up in the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i);
    util::Bin blob(payload.data(), static_cast<uint32_t>(payload.size()));
    util::Bitset bits(16);
    bits.set(3);
    bits.set(12);

    // The server reads on its own thread, so a full socket buffer cannot stall the client.
    std::string problems;
    // The reads must follow the order of the client's writes below, since the stream carries no
    // field names. Mismatches are collected as text and checked on the test thread after the join.
    std::thread serverThread([&] {
        try {
            if (server.readInt() != -7) problems += "int;";
            if (server.readLong() != 0x1122334455667788LL) problems += "long;";
            // A UTF-8 string travels as a two-byte tag, a four-byte length and the bytes. The
            // length counts bytes: h and an accented e are two characters but 3 bytes.
            if (server.readShort() != Connection::CCSID_UTF8 || server.readInt() != 3) problems += "tag;";
            // One byte more than the text, zeroed, so the three received bytes stay terminated.
            char text[4] = {};
            server.receiveExact(text, 3, false);
            if (std::string(text) != "h\xC3\xA9") problems += "text;";
            // The read hands over a new object through the pointer and returns its length; the
            // caller deletes it.
            util::Bin* received = nullptr;
            if (server.readBin(&received) != static_cast<int32_t>(payload.size()) || !received->equals(blob)) {
                problems += "blob;";
            }
            delete received;
            std::unique_ptr<util::Bitset> bitsBack(server.readBitset());
            if (!bitsBack->equals(bits)) problems += "bitset;";
            // A string with a two-byte length in front, as readString expects. The count of 4 is
            // needed because the first byte is zero.
            server.write("\x00\x02ok", 4);
            server.flush();
        } catch (const ConnectionError& error) {
            // An exception that left the thread function would end the whole process, so it
            // becomes part of the report.
            problems += error.what();
        }
    });
    client.writeInt(-7);
    client.writeLong(0x1122334455667788LL);
    client.writeUtf8String("h\xC3\xA9");
    client.writeBlob(&blob);
    client.writeBitset(bits);
    // Sends what is still buffered; without it the server could wait for the last bytes while the
    // client waits for the answer.
    client.flush();
    util::String answer;
    client.readString(answer);
    serverThread.join();
    EXPECT_EQ("", problems);
    EXPECT_STREQ("ok", answer.c_str());

    apr_socket_close(listener);
    apr_pool_destroy(listenerPool);
}

// A frame starts with a four-byte length and a second word that equals the length XOR AAAAAAAA:
// 0000000A gives AAAAAAA0. The second word fits in all three rows, so the failure comes from the
// length or from the missing data.
TEST(SocketConnectionTest, BadFramesFromAPeerEndTheConnection) {
    struct Row {
        const char* name;
        std::string frame;
        bool peerCloses;
        int32_t code;
    };
    const Row rows[] = {
        {"2 GiB blob", std::string("\x7F\xFF\xFF\xFF\xD5\x55\x55\x55", 8), false, Connection::PROTOCOL_ERROR},
        {"negative blob length", std::string("\xFF\xFF\xFF\xFB\x55\x55\x55\x51", 8), false, Connection::PROTOCOL_ERROR},
        {"truncated blob", std::string("\x00\x00\x00\x0A\xAA\xAA\xAA\xA0\x01\x02", 10), true, APR_EOF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackServer server([&row](apr_socket_t* socket, LoopbackServer& self) {
            LoopbackServer::writeAll(socket, row.frame);
            // Holding the socket open makes sure that a bad length is refused for itself and not
            // because the stream ended. In the truncated row the handler returns, and the read
            // finds the end after 2 of 10 bytes.
            if (!row.peerCloses) self.holdOpen(socket, 20);
        });
        SocketConnection connection(nullptr, "127.0.0.1", server.port(), 5 * SECONDS, 2 * SECONDS, 64);
        connection.connect(SocketConnection::TRANSPORT_PLAIN, nullptr);
        util::Bin* bin = nullptr;
        try {
            connection.readBin(&bin);
            FAIL() << "no error";
        } catch (const ConnectionError& error) {
            EXPECT_EQ(row.code, error.getCode()) << error.what();
        }
        // No partly read object may reach the caller.
        EXPECT_EQ(nullptr, bin);
        EXPECT_FALSE(connection.isConnected());
    }
}

// A counted socket's close on a connection its peer has not ended is an orderly end: a peer that
// reads only afterwards still gets everything written, so the close tells no loss, whether a write
// that timed out closed it, a close from another thread ended a blocked write, or nothing was left
// unsent. (A connection the peer ended loses what it had not acknowledged: the platform's and the
// event sender's tests.) The close of a later socket that is not counted (a reconnect that failed)
// leaves the count as it was.
struct UnsentCloseCase {
    const char* name;
    // In microseconds; 0 lets a blocked write wait without limit, so only the close can end it.
    int64_t socketTimeout;
    bool fill;             // writes until the peer's window and the send buffer are full
    bool closeFromThread;  // else the write that times out closes
};

const UnsentCloseCase UNSENT_CLOSE_CASES[] = {
    {"WriteTimedOut", 300 * MILLIS, true, false},
    {"CloseEndsABlockedWrite", 0, true, true},
    {"NothingUnsent", 5 * SECONDS, false, true},
};

class SocketConnectionCloseTest : public ::testing::TestWithParam<UnsentCloseCase> {};

// The peer holds back its reading until the connection is closed, so whatever it then receives was
// delivered in spite of the close. A second connection at the end checks that the recorded loss
// belongs to the counted socket.
TEST_P(SocketConnectionCloseTest, AnOrderlyCloseDeliversWhatWasUnsentAndTellsNoLoss) {
    const UnsentCloseCase& c = GetParam();
    std::atomic<bool> readNow{false};
    std::atomic<bool> peerDone{false};
    std::atomic<int64_t> received{0};
    std::atomic<bool> reset{false};
    LoopbackServer server(
        [&](apr_socket_t* socket, LoopbackServer& self) {
            // Reads nothing until the connection is closed, then everything its system holds.
            testsupport::eventually([&] { return readNow.load() || self.stopRequested(); });
            char buffer[65536];
            for (;;) {
                // The receive call overwrites n with the number of bytes it got, so the full
                // capacity has to be set again in every round.
                apr_size_t n = sizeof(buffer);
                const apr_status_t status = apr_socket_recv(socket, buffer, &n);
                received += static_cast<int64_t>(n);
                if (status == APR_SUCCESS) continue;
                // Tells a reset from an orderly end of the stream; both leave the loop.
                reset.store(APR_STATUS_IS_ECONNRESET(status));
                break;
            }
            peerDone.store(true);
        },
        2);
    SocketConnection connection(nullptr, "127.0.0.1", server.port(), c.socketTimeout, 2 * SECONDS, 64);
    connection.connect(SocketConnection::TRANSPORT_PLAIN, nullptr);
    // Has to follow the connect, because it marks the current socket: the one opened by the later
    // connect is not counted.
    connection.countLossAtClose();

    const std::string chunk(65536, 'x');
    std::atomic<int64_t> written{0};
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        // 64 MiB at most: far more than both systems' buffers take from a peer that does not read.
        for (int i = 0; i < (c.fill ? 1024 : 1); ++i) {
            apr_size_t n = c.fill ? chunk.size() : 1000;
            try {
                connection.sendExactOnce(chunk.data(), &n);
            } catch (const ConnectionError&) {
                break;
            }
            written += static_cast<int64_t>(n);
        }
        writerDone.store(true);
    });
    // Picks who closes. In the first case the test closes under a blocked writer, in the second
    // only after the writer has finished; when a write is to time out, neither branch runs and the
    // writer's own failure closes.
    if (c.fill && c.closeFromThread) {
        // The writer is blocked once the system holds bytes it cannot send.
        testsupport::eventually([&] { return platform::bytesLostOnReset(connection.getOsSocketFD(), false) > 0; },
                                std::chrono::seconds(10));
        connection.close();
    } else if (!c.fill) {
        ASSERT_TRUE(waitFor(writerDone, 10));
        connection.close();
    }
    const bool ended = waitFor(writerDone, 10);
    // A second chance to wake a stuck writer, so that the join below cannot hang; the test still
    // fails through ended.
    if (!ended) connection.close();
    writer.join();
    ASSERT_TRUE(ended) << "the writer did not end";
    EXPECT_FALSE(connection.isConnected());
    // Set only after the connection is closed. Reading earlier would drain the peer's window and
    // leave nothing unsent at the close.
    readNow.store(true);
    ASSERT_TRUE(waitFor(peerDone, 10));

    const int64_t lost = connection.getLostAtClose();
    EXPECT_EQ(0, lost);
    EXPECT_FALSE(reset.load()) << "an orderly close reset the connection";
    EXPECT_EQ(written.load(), received.load());

    // Must come after the byte counts are compared: the same handler serves this connection, finds
    // readNow already set and adds to the same counter.
    connection.connect(SocketConnection::TRANSPORT_PLAIN, nullptr);
    apr_size_t n = 10;
    connection.sendExactOnce(chunk.data(), &n);
    connection.close();
    // The value of the first close must still stand, neither replaced nor added to.
    EXPECT_EQ(lost, connection.getLostAtClose()) << "the close of a socket not counted told its loss";
}

// Names each run after its case, so a failure shows CloseEndsABlockedWrite and not an index.
// GoogleTest accepts only letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(Closes, SocketConnectionCloseTest, ::testing::ValuesIn(UNSENT_CLOSE_CASES),
                         [](const ::testing::TestParamInfo<UnsentCloseCase>& info) { return info.param.name; });

TEST(SocketConnectionTest, DatagramsGoToThePeerAddress) {
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    apr_socket_t* receiver = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_socket_create(&receiver, APR_INET, SOCK_DGRAM, APR_PROTO_UDP, pool));
    ASSERT_EQ(APR_SUCCESS, apr_socket_bind(receiver, testsupport::loopbackAddress(pool, 0)));
    apr_socket_timeout_set(receiver, apr_time_from_sec(5));
    apr_sockaddr_t* bound = nullptr;
    apr_socket_addr_get(&bound, APR_LOCAL, receiver);

    SocketConnection connection(nullptr, "127.0.0.1", bound->port, 0, 0, 64);
    connection.connect(SocketConnection::TRANSPORT_PLAIN, nullptr, SOCK_DGRAM);
    // Datagrams need no handshake, so being connected says nothing about whether a receiver
    // exists.
    EXPECT_TRUE(connection.isConnected());
    apr_size_t n = 5;
    EXPECT_EQ(APR_SUCCESS, connection.sendTo("hello", &n));
    // The count goes in as the length to send and comes back as the length sent.
    EXPECT_EQ(5u, n);

    char buffer[16] = {};
    apr_size_t received = sizeof(buffer);
    apr_sockaddr_t from;
    std::memset(&from, 0, sizeof(from));
    // The address lives on the stack and was not made by APR, so it is zeroed and given a pool
    // before the receive fills it in.
    from.pool = pool;
    EXPECT_EQ(APR_SUCCESS, apr_socket_recvfrom(&from, receiver, 0, buffer, &received));
    EXPECT_EQ("hello", std::string(buffer, received));
    connection.close();
    apr_socket_close(receiver);
    apr_pool_destroy(pool);
}

// The range includes both ends, and 0 means that no port was found. From 5000 to 4999 is empty, a
// range of one port in use also gives 0, and a range of one free port gives that port.
TEST(SocketConnectionTest, FindPortSkipsPortsInUse) {
    EXPECT_EQ(0, SocketConnection::findPort(5000, 4999));
    LoopbackServer server([](apr_socket_t* socket, LoopbackServer& self) { self.holdOpen(socket, 1); });
    EXPECT_EQ(0, SocketConnection::findPort(server.port(), server.port()));
    const apr_port_t free = testsupport::findFreeLoopbackPort();
    ASSERT_NE(0, free);
    EXPECT_EQ(free, SocketConnection::findPort(free, free));
}

}  // namespace
