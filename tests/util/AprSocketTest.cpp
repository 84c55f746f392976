// ctest-labels: threads
#include "util/AprSocket.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/base/BlockedRead.h"
#include "support/base/LoopbackServer.h"
#include "util/AprException.h"

namespace {

using testsupport::LoopbackServer;

// Gives each test a pool of its own and at most one connected socket, which connectTo() makes and
// TearDown() releases.
class AprSocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool_, nullptr)); }
    void TearDown() override {
        // The socket was created from the pool, so it has to go first; destroying the pool
        // beforehand would leave its destructor with freed memory.
        socket_.reset();
        apr_pool_destroy(pool_);
    }

    // Connects a new socket and drops the one from an earlier call, so a returned reference holds
    // only until the next call or TearDown(). The check is an EXPECT because ASSERT macros need a
    // function returning void.
    util::AprSocket& connectTo(apr_port_t port) {
        socket_.reset(new util::AprSocket(APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_));
        EXPECT_EQ(APR_SUCCESS, socket_->connect(testsupport::loopbackAddress(pool_, port)));
        return *socket_;
    }

    // Everything the peer sends, until end of stream (bounded).
    std::string receiveAll(util::Socket& socket) {
        std::string text;
        // At most 1000 reads of 64 bytes, 64000 bytes in all, so a peer that never stops sending
        // cannot hang the test.
        for (int i = 0; i < 1000; ++i) {
            char buffer[64];
            // In and out: the room in the buffer before the call, the bytes received after it. It
            // has to be set again in each round.
            apr_size_t n = sizeof buffer;
            apr_status_t status = socket.receive(buffer, &n);
            // Appended before the status is looked at, so bytes that arrive together with the
            // final status are kept.
            text.append(buffer, n);
            if (status != APR_SUCCESS) {
                lastStatus_ = status;
                break;
            }
        }
        return text;
    }

    apr_pool_t* pool_ = nullptr;
    std::unique_ptr<util::AprSocket> socket_;
    // What ended the last receiveAll(), so a test can tell end of stream from an error. It is left
    // unchanged if the round limit was reached.
    apr_status_t lastStatus_ = APR_SUCCESS;
};

TEST_F(AprSocketTest, SendsAndReceivesOverLoopbackUntilEndOfStream) {
    // The handler returns after its reply, which ends the connection and gives the client the end
    // of stream that receiveAll() waits for.
    LoopbackServer server([](apr_socket_t* peer, LoopbackServer&) {
        std::string request = LoopbackServer::readExactly(peer, 5);
        LoopbackServer::writeAll(peer, "echo:" + request);
    });
    util::AprSocket& socket = connectTo(server.port());
    apr_size_t n = 5;
    ASSERT_EQ(APR_SUCCESS, socket.send("hello", &n));
    EXPECT_EQ(5u, n);
    EXPECT_EQ("echo:hello", receiveAll(socket));
    EXPECT_TRUE(APR_STATUS_IS_EOF(lastStatus_));

    apr_sockaddr_t* remote = nullptr;
    ASSERT_EQ(APR_SUCCESS, socket.getAddress(&remote, APR_REMOTE));
    EXPECT_EQ(server.port(), remote->port);
    apr_os_sock_t handle = -1;
    EXPECT_EQ(APR_SUCCESS, socket.getNativeHandle(&handle));
    EXPECT_GE(handle, 0);
    EXPECT_TRUE(socket.wraps(socket.getAprSocket()));
}

TEST_F(AprSocketTest, ConnectToALoopbackPortWithoutListenerIsRefused) {
    apr_port_t port = testsupport::findFreeLoopbackPort();
    // 0 means that no free port was found, and the refusal below would prove nothing.
    ASSERT_NE(0, port);
    util::AprSocket socket(APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_);
    EXPECT_TRUE(APR_STATUS_IS_ECONNREFUSED(socket.connect(testsupport::loopbackAddress(pool_, port))));
}

TEST_F(AprSocketTest, ClosedSocketStaysClosedAndRefusesEveryUse) {
    LoopbackServer server([](apr_socket_t* peer, LoopbackServer& self) { self.holdOpen(peer, 5); });
    util::AprSocket& socket = connectTo(server.port());
    // Neither of the two valid answers, so a getOption() that writes nothing fails the check.
    apr_int32_t disconnected = -1;
    socket.getOption(util::Socket::OPTION_DISCONNECTED, &disconnected);
    EXPECT_EQ(0, disconnected);

    EXPECT_EQ(APR_SUCCESS, socket.close());
    // Closing twice is allowed and reports success again.
    EXPECT_EQ(APR_SUCCESS, socket.close());
    socket.getOption(util::Socket::OPTION_DISCONNECTED, &disconnected);
    EXPECT_EQ(1, disconnected);

    char buffer[8];
    apr_size_t n = sizeof buffer;
    EXPECT_EQ(util::AprSocket::STATUS_CLOSED, socket.receive(buffer, &n));
    EXPECT_EQ(0u, n);
    // Set again because the refused receive put it to 0. A refused call must report 0 bytes, so
    // that a caller who looks only at the count does not take data as moved.
    n = 3;
    EXPECT_EQ(util::AprSocket::STATUS_CLOSED, socket.send("abc", &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(util::AprSocket::STATUS_CLOSED, socket.setTimeout(1000));
}

TEST_F(AprSocketTest, CreatingAnImpossibleSocketThrowsTheRuntimeStatus) {
    try {
        // An address family of -1 cannot be created. The constructor reports it by throwing, so no
        // half-made socket object comes into being.
        util::AprSocket socket(-1, SOCK_STREAM, APR_PROTO_TCP, pool_);
        FAIL() << "no exception";
    } catch (const util::AprException& error) {
        EXPECT_NE(APR_SUCCESS, error.getStatus());
    }
}

// Writing to a connection the peer has reset raises SIGPIPE by default and would end the whole
// test program; the failure has to arrive as a status instead.
TEST_F(AprSocketTest, SendingToAPeerThatHasGoneAwayFailsWithoutSigPipe) {
    LoopbackServer server([](apr_socket_t*, LoopbackServer&) {});  // accept, close at once
    util::AprSocket& socket = connectTo(server.port());
    std::string block(65536, 'x');
    apr_status_t status = APR_SUCCESS;
    // The first writes may still be buffered; the reset arrives within a few.
    for (int i = 0; i < 200 && status == APR_SUCCESS; ++i) {
        apr_size_t n = block.size();
        status = socket.send(block.data(), &n);
        // Gives the reset time to arrive. The loop is bounded: 200 rounds of 10 ms are about two
        // seconds of pauses.
        if (status == APR_SUCCESS) apr_sleep(apr_time_from_msec(10));
    }
    // Which of the two codes appears depends on whether the reset is met by this write or was
    // already taken in before it.
    EXPECT_TRUE(APR_STATUS_IS_EPIPE(status) || APR_STATUS_IS_ECONNRESET(status)) << status;
}

TEST_F(AprSocketTest, PeerStallingPastTheTimeoutGivesTimeUp) {
    LoopbackServer server([](apr_socket_t* peer, LoopbackServer& self) { self.holdOpen(peer, 10); });
    util::AprSocket& socket = connectTo(server.port());
    ASSERT_EQ(APR_SUCCESS, socket.setTimeout(apr_time_from_msec(200)));
    char buffer[8];
    apr_size_t n = sizeof buffer;
    apr_time_t start = apr_time_now();
    EXPECT_TRUE(APR_STATUS_IS_TIMEUP(socket.receive(buffer, &n)));
    apr_time_t elapsed = apr_time_now() - start;
    // Somewhat below the 200 ms timeout to allow for clock and timer granularity. The upper limit
    // is generous for a loaded machine but still shows that the timeout ended the read.
    EXPECT_GE(elapsed, apr_time_from_msec(150));
    EXPECT_LT(elapsed, apr_time_from_sec(5));
}

// The two modes wait in different ways inside a read, and a close has to wake both.
struct BlockedReadCase {
    const char* name;
    apr_interval_time_t timeout;  // -1: blocking descriptor
};

class AprSocketCloseTest : public AprSocketTest,
                           public ::testing::WithParamInterface<BlockedReadCase> {};

// The read must end because of the close. In the timed mode the limit is 30 seconds, so a latency
// below one second cannot come from the timeout. Which error the reader gets is left open; it just
// may not be success.
TEST_P(AprSocketCloseTest, CloseFromAnotherThreadEndsABlockedRead) {
    LoopbackServer server([](apr_socket_t* peer, LoopbackServer& self) { self.holdOpen(peer, 10); });
    util::AprSocket& socket = connectTo(server.port());
    ASSERT_EQ(APR_SUCCESS, socket.setTimeout(GetParam().timeout));

    const testsupport::BlockedReadOutcome outcome = testsupport::closeDuringBlockedRead(socket);
    EXPECT_EQ(APR_SUCCESS, outcome.closeStatus);
    EXPECT_NE(APR_SUCCESS, outcome.receiveStatus);
    EXPECT_LT(outcome.latency, apr_time_from_sec(1));
}

INSTANTIATE_TEST_SUITE_P(Modes, AprSocketCloseTest,
                         ::testing::Values(BlockedReadCase{"Blocking", -1},
                                           BlockedReadCase{"WithTimeout", apr_time_from_sec(30)}),
                         [](const ::testing::TestParamInfo<BlockedReadCase>& info) {
                             // Becomes part of the test's name, so the names in the table may hold
                             // only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
