// Whether the far end of a stream socket has gone: what the event channel looks at before it
// writes, so that a departed collector's connection does not swallow events.
#include "platform/SocketPeer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/base/Eventually.h"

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

// What the peer acknowledged of what was written: all of it once a live peer's system took it;
// after a peer that shut its side down and reset, the bytes written later stay counted as
// unacknowledged, read after the reset as well, and a reset then loses all of them. Not a TCP
// socket: unknown.
TEST(SocketPeerAcknowledgementTest, UnacknowledgedBytesFollowWhatThePeerTook) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 1));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    EXPECT_EQ(-1, platform::unacknowledgedBytes(listener));
    const int writer = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const auto settled = [&](auto wanted) {
        testsupport::eventually([&] { return wanted(platform::unacknowledgedBytes(writer)); }, std::chrono::seconds(5));
        return platform::unacknowledgedBytes(writer);
    };

    const std::string bytes(1000, 'x');
    ASSERT_EQ(1000, write(writer, bytes.data(), bytes.size()));
    EXPECT_EQ(0, settled([](int64_t n) { return n == 0; })) << "a live peer's system takes what comes";
    EXPECT_FALSE(platform::hasConnectionEnded(writer));
    EXPECT_EQ(0, platform::bytesLostOnReset(writer, false));

    // The peer shuts its side down: what is written now its system answers with a reset, never
    // an acknowledgement, and the count stays readable after the reset.
    ASSERT_EQ(0, shutdown(peer, SHUT_RDWR));
    ASSERT_EQ(100, send(writer, bytes.data(), 100, MSG_NOSIGNAL));
    EXPECT_EQ(100, settled([](int64_t n) { return n == 100; }));
    // Once the reset has ended the connection (a write fails), the count is still there.
    testsupport::eventually([&] { return send(writer, bytes.data(), 1, MSG_NOSIGNAL) < 0; }, std::chrono::seconds(5));
    EXPECT_LE(100, platform::unacknowledgedBytes(writer));
    // Ended: a reset now loses everything unacknowledged, sent or not.
    EXPECT_TRUE(platform::hasConnectionEnded(writer));
    EXPECT_EQ(platform::unacknowledgedBytes(writer), platform::bytesLostOnReset(writer, false));
    close(peer);
    close(writer);
    close(listener);
    EXPECT_EQ(-1, platform::unacknowledgedBytes(-1));
    EXPECT_FALSE(platform::hasConnectionEnded(-1));
    EXPECT_EQ(-1, platform::bytesLostOnReset(-1, true));
}

// A connected pair of loopback TCP sockets: the writer's send buffer small, the reader reading
// nothing until told.
struct TcpPair {
    TcpPair() {
        const int listening = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listening, 1) == 0 &&
            getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            writer = socket(AF_INET, SOCK_STREAM, 0);
            const int small = 65536;
            setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            if (connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                reader = accept(listening, nullptr, nullptr);
                setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            }
        }
        close(listening);
    }
    ~TcpPair() {
        if (writer >= 0) close(writer);
        if (reader >= 0) close(reader);
    }
    int writer = -1;
    int reader = -1;
};

// What sendRoom answers a write takes whole, down to a full buffer, which waiting does not
// change while nobody reads; once the reader reads there is room again.
TEST(SocketRoomTest, AWriteOfTheRoomIsTakenWholeUntilTheBufferIsFull) {
    TcpPair pair;
    ASSERT_GE(pair.reader, 0);
    std::vector<char> bytes(1 << 20, 'x');
    int64_t room = -1;
    uint64_t written = 0;
    for (int i = 0; i < 10000; ++i) {
        room = platform::sendRoom(pair.writer, 0);
        ASSERT_GE(room, 0);
        if (room == 0) break;
        const size_t size = static_cast<size_t>(room) < bytes.size() ? static_cast<size_t>(room) : bytes.size();
        ASSERT_EQ(static_cast<ssize_t>(size), send(pair.writer, bytes.data(), size, MSG_DONTWAIT))
            << "a write of the room is taken whole, after " << written << " bytes";
        written += size;
    }
    EXPECT_EQ(0, room) << "the buffer fills at last";
    EXPECT_EQ(0, platform::sendRoom(pair.writer, 20)) << "nobody reads";
    while (recv(pair.reader, bytes.data(), bytes.size(), MSG_DONTWAIT) > 0) {
    }
    EXPECT_GT(platform::sendRoom(pair.writer, 5000), 0) << "the reader took what was sent";
    EXPECT_EQ(-1, platform::sendRoom(-1, 0));
}

}  // namespace
