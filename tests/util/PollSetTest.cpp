// ctest-labels: threads
#include "util/PollSet.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/base/LoopbackServer.h"
#include "util/AprSocket.h"
#include "util/Exceptions.h"

namespace {

using testsupport::LoopbackServer;

// Drives a poll set over a real loopback connection and from a second thread. One test follows a
// socket from idle to readable to removed; the other ends an unlimited wait from outside. The
// fixture gives each test its own APR pool, which is destroyed only after the locals of the test
// body are gone.
class PollSetTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool_, nullptr)); }
    void TearDown() override { apr_pool_destroy(pool_); }
    apr_pool_t* pool_ = nullptr;
};

TEST_F(PollSetTest, ReportsAReadableSocketTimesOutWhenIdleAndForgetsRemovedOnes) {
    LoopbackServer server([](apr_socket_t* peer, LoopbackServer& self) {
        // The peer writes only after one byte has arrived, so the client socket stays idle until
        // the test sends.
        LoopbackServer::readExactly(peer, 1);
        LoopbackServer::writeAll(peer, "x");
        self.holdOpen(peer, 10);
    });
    util::AprSocket socket(APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_);
    ASSERT_EQ(APR_SUCCESS, socket.connect(testsupport::loopbackAddress(pool_, server.port())));
    util::PollSet set(pool_, 1);
    apr_pollfd_t descriptor = {};
    descriptor.p = pool_;
    descriptor.desc_type = APR_POLL_SOCKET;
    descriptor.reqevents = APR_POLLIN;
    descriptor.desc.s = socket.getAprSocket();
    set.add(descriptor);

    // Starts at -1, so the expected 0 must have been written by poll.
    apr_int32_t count = -1;
    set.poll(apr_time_from_msec(100), &count);
    EXPECT_EQ(0, count);

    apr_size_t n = 1;
    ASSERT_EQ(APR_SUCCESS, socket.send("?", &n));
    const apr_pollfd_t* signalled = set.poll(apr_time_from_sec(5), &count);
    ASSERT_EQ(1, count);
    EXPECT_EQ(socket.getAprSocket(), signalled[0].desc.s);
    EXPECT_NE(0, signalled[0].rtnevents & APR_POLLIN);

    EXPECT_TRUE(set.remove(descriptor));
    EXPECT_FALSE(set.remove(descriptor));
    // The answer was never received, so the socket is still readable: only the removal explains a
    // count of 0.
    set.poll(apr_time_from_msec(50), &count);
    EXPECT_EQ(0, count);
}

TEST_F(PollSetTest, WakeupFromAnotherThreadInterruptsAWaitWithoutLimit) {
    util::PollSet set(pool_, 1);
    std::atomic<bool> interrupted{false};
    std::thread poller([&] {
        apr_int32_t count = 0;
        try {
            // A negative timeout waits without limit, so the join below depends on the wakeup.
            set.poll(-1, &count);
        } catch (const util::InterruptedException& error) {
            interrupted.store(std::string("interrupted") == error.what());
        }
    });
    apr_sleep(apr_time_from_msec(100));
    set.wakeup();
    poller.join();
    EXPECT_TRUE(interrupted.load());
}

}  // namespace
