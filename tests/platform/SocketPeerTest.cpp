// Whether the far end of a stream socket has gone: what the event channel looks at before it
// writes, so that a departed collector's connection does not swallow events.
#include "platform/SocketPeer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

struct PeerCase {
    const char* name;
    const char* sentByPeer;  // bytes the peer writes first ("" for none)
    bool peerCloses;
    bool expected;
};

class SocketPeerTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(SocketPeerTest, OnlyAnEndWithNothingUnreadBeforeItCounts) {
    const PeerCase& c = GetParam();
    int ends[2] = {-1, -1};
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
    const std::string bytes = c.sentByPeer;
    if (!bytes.empty()) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(ends[1], bytes.data(), bytes.size()));
    }
    if (c.peerCloses) close(ends[1]);
    EXPECT_EQ(c.expected, platform::hasPeerClosed(ends[0]));
    // Looking consumes nothing: a second look answers the same.
    EXPECT_EQ(c.expected, platform::hasPeerClosed(ends[0]));
    close(ends[0]);
    if (!c.peerCloses) close(ends[1]);
}

const PeerCase PEER_CASES[] = {
    {"IdlePeer", "", false, false},
    {"PeerSentData", "x", false, false},
    {"PeerClosed", "", true, true},
    {"PeerSentDataThenClosed", "xy", true, false},
};
INSTANTIATE_TEST_SUITE_P(Peers, SocketPeerTest, ::testing::ValuesIn(PEER_CASES),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

TEST(SocketPeerHandleTest, InvalidHandleIsNotAClosedPeer) { EXPECT_FALSE(platform::hasPeerClosed(-1)); }

}  // namespace
