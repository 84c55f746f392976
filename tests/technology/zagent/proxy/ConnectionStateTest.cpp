// The relay's reconnection state under a clock of the test's own: every attempt is allowed until
// a first connection; after a loss within 300 seconds the attempts are spaced 30, 60, 120 seconds
// apart; once 300 seconds have passed since the last connection an attempt is immediate and the
// spacing starts again at 30 seconds; the metrics wait for more than 10 connected seconds.
#include "technology/zagent/proxy/ConnectionState.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/base/LogCapture.h"

namespace {

using zagent::proxy::ConnectionState;

constexpr int64_t SECOND = 1000000;
constexpr int64_t START = 1700000000 * SECOND;

struct Clocked {
    testsupport::LogCapture log;
    int64_t now = START;
    ConnectionState state{log.get(), [this] { return now; }};
};

TEST(ConnectionStateTest, EveryAttemptIsAllowedBeforeTheFirstConnection) {
    Clocked c;
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(c.state.isReconnectAllowed());
        c.now += 10 * SECOND;
    }
    EXPECT_FALSE(c.log.contains("Next reconnect time"));
}

// The connect task asks every 10 seconds; the answers after a loss 100 s after connecting.
TEST(ConnectionStateTest, BacksOffThirtySixtyOneHundredTwentySecondsWithinTheWindow) {
    Clocked c;
    c.state.markConnected();
    c.now += 100 * SECOND;
    std::vector<int64_t> allowedAt;  // seconds since the connection
    for (int run = 0; run < 40; ++run) {
        if (c.state.isReconnectAllowed()) allowedAt.push_back((c.now - START) / SECOND);
        c.now += 10 * SECOND;
    }
    // Refused at 100 (next 130), allowed at 130; refused at 140 (next 200), allowed at 200;
    // refused at 210 (next 330), allowed at 330 (past the window: the factor restarts); the
    // check at 340 is immediate and becomes the new reference, so 350 refuses for 30 s and 390
    // for 60 s again.
    EXPECT_EQ((std::vector<int64_t>{130, 200, 330, 340, 380, 450}), allowedAt);
    EXPECT_EQ(5, c.log.countLines("Reconnect is now allowed"));
    EXPECT_TRUE(c.log.contains("Immediate reconnect is allowed"));
    EXPECT_TRUE(c.log.contains("Next reconnect time "));
}

TEST(ConnectionStateTest, ALossAfterTheWindowReconnectsAtOnce) {
    Clocked c;
    c.state.markConnected();
    c.now += 301 * SECOND;
    EXPECT_TRUE(c.state.isReconnectAllowed());
    EXPECT_EQ(0, c.state.getFactor());
    EXPECT_EQ(c.now, c.state.getLastConnection());
    EXPECT_FALSE(c.state.isConnected());
}

TEST(ConnectionStateTest, ConnectedLongerThanCountsWholeSeconds) {
    Clocked c;
    EXPECT_FALSE(c.state.isConnectedLongerThan(10));
    c.state.markConnected();
    c.now += 10 * SECOND;
    EXPECT_FALSE(c.state.isConnectedLongerThan(10));
    c.now += SECOND - 1;
    EXPECT_FALSE(c.state.isConnectedLongerThan(10));
    c.now += 1;
    EXPECT_TRUE(c.state.isConnectedLongerThan(10));
    // A refused check marks the channels down.
    c.state.isReconnectAllowed();
    EXPECT_FALSE(c.state.isConnectedLongerThan(10));
}

}  // namespace
