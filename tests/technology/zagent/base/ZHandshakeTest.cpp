// The remote agent's channel handshake over a scripted socket: the bytes each side sends for every
// channel type, the versions that decide about the property block and the processor count, the
// peers and channel types refused, a host name over 100 bytes, a connection cut in the middle,
// and a round trip of the client's bytes through the server side.
#include "technology/zagent/base/ZHandshake.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/base/CollectorStandIn.h"
#include "support/base/FakeSocket.h"
#include "support/base/LogCapture.h"
#include "util/PlatformInfo.h"

namespace {

using zagent::base::ZHandshake;
using testsupport::FakeSocket;
using testsupport::FakeSocketConnection;

// Plays the other end of a handshake by loading a fake socket with prepared bytes and comparing
// what the class under test writes. The small builders compose both the script and the expected
// bytes. On the client side the opening goes out first, then the peer's version and channel type
// are read, and the property block follows if the peer's version allows it. On the server side the
// opening is read and judged, the version and type are answered, and then the properties are read.
// The round trip feeds the first side's output to the second.
std::string be32(int64_t v) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
    return out;
}
// Drops the two high bytes, so 367 becomes 01 6F.
std::string be16(int v) { return be32(v).substr(2); }
// The low half is masked and passed as a 64-bit value, so a set top bit is not taken for a sign.
// 1000 becomes six zero bytes followed by 03 E8.
std::string be64(int64_t v) { return be32(v >> 32) + be32(v & 0xFFFFFFFF); }
std::string version(int a, int b, int c, int d) { return be32(a) + be32(b) + be32(c) + be32(d); }
// A text as the handshake writes it: character set 367 (the connection's), length, bytes.
std::string text(const std::string& s) { return be16(367) + be32(static_cast<int64_t>(s.size())) + s; }

// The version that the handshake under test sends, 16 bytes long. It starts the client's opening
// and also the server's answer.
const std::string OWN = version(7, 2, 0, 1697);

struct Scripted {
    // The state is shared with the connection, so the test can look at the sent bytes while the
    // connection exists. It is declared first because the connection's initializer uses it.
    std::shared_ptr<FakeSocket::State> state = std::make_shared<FakeSocket::State>();
    FakeSocketConnection connection{state, nullptr, 4096};
    testsupport::LogCapture log;

    explicit Scripted(const std::string& incoming) {
        // The script is complete before the connection opens. A script that is too short stands
        // for a peer that breaks off.
        state->incoming = incoming;
        connection.connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr);
    }
    std::string sent() {
        // Returns a copy made under the state's mutex, so callers hold neither the lock nor a
        // reference into the state.
        std::lock_guard<std::mutex> guard(state->mutex);
        return state->sent;
    }
};

// The client's opening for type, host "zhost", pid 4242, no ticks, frequency 1000.
std::string clientOpening(int type) { return OWN + be32(type) + text("zhost") + be32(4242) + be64(0) + be64(1000); }

struct ClientCase {
    const char* name;
    int type;
    std::string remote;  // the remote agent's version
    int answered;        // the channel type it answers
    // What clientHandshake returns, which is not the same as acceptance: type 4 answered with 2
    // returns true but leaves isAccepted false. Callers have to look at both.
    bool result;
    bool accepted;
    bool properties;  // a property block and processor count follow the opening
    std::vector<std::string> logged;
    std::vector<std::string> absent;
};

class ZHandshakeClientTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ZHandshakeClientTest, SendsAndJudges) {
    const ClientCase& c = GetParam();
    // The peer's answer is 16 version bytes and 4 type bytes. In the cut case it is 10 plus 4, so
    // the data ends inside the version.
    Scripted peer(c.remote + be32(c.answered));
    ZHandshake handshake(c.type);
    // Host, process id and frequency are fixed to the values in clientOpening, which makes the
    // opening comparable byte by byte.
    handshake.setHostName("zhost");
    handshake.setProcessId(4242);
    handshake.setTickFrequency(1000);
    EXPECT_EQ(c.result, handshake.clientHandshake(&peer.connection, peer.log.get(), nullptr));
    EXPECT_EQ(c.accepted, handshake.isAccepted());
    const std::string sent = peer.sent();
    const std::string opening = clientOpening(c.type);
    // Stops the test when the opening is incomplete. The later substr at the opening's length
    // would throw on a shorter text.
    ASSERT_GE(sent.size(), opening.size());
    EXPECT_EQ(testsupport::toHex(opening), testsupport::toHex(sent.substr(0, opening.size())));
    if (c.properties) {
        // Read the block back through the server side's reader.
        Scripted block(sent.substr(opening.size()));
        // The reader takes five texts and leaves the processor count on the connection. Reading
        // that count directly afterwards shows that the block ended where it should.
        ZHandshake reader;
        reader.readProperties(block.connection);
        char name[256];
        // The system name and the core count depend on the machine running the test, so they are
        // asked for instead of written down.
        util::getOsName(name, sizeof(name));
        EXPECT_EQ(name, std::string(reader.getOsName().c_str()));
        EXPECT_EQ("Linux x86 64-bit", std::string(reader.getBuildDescription().c_str()));
        EXPECT_EQ("z/OS", std::string(reader.getPlatformText().c_str()));
        uint32_t cores = 0;
        uint32_t logical = 0;
        util::getLogicalProcessorInformation(cores, logical);
        EXPECT_EQ(static_cast<int>(cores), block.connection.readShort());
        EXPECT_EQ(static_cast<int16_t>(cores), handshake.getProcessorCount());
    } else {
        // Without a property block the opening is the whole output, even when the handshake fails
        // while reading the answer.
        EXPECT_EQ(opening.size(), sent.size());
    }
    for (const std::string& line : c.logged) EXPECT_TRUE(peer.log.contains(line)) << line << "\n" << peer.log.text();
    for (const std::string& line : c.absent) EXPECT_FALSE(peer.log.contains(line)) << line;
}

// The common end of a warning whose beginning names the Tolvar Agent on the client side and the
// Pellin Agent on the server side.
const char* const OLD_PEER = "is less than 06.01.00. Certain subagent properties will be incorrect.";

// A remote agent of 6.0.0 gets no property block, and the warning appears on channel 1 but not on
// channel 3. Version 5.5.0 is refused on channel 4, although isSupportedPeer takes 5.0.0 there, so
// the client applies a limit of its own. With the invalid type 7 the property block has already
// been sent when the handshake fails. The logged texts are matched as written, brackets included.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZHandshakeClientTest,
    ::testing::Values(
        ClientCase{
            "Data", 1, OWN, 1, true, true, true, {"TolvarAgent version[7.2.0.1697]", "Wrote the properties"}, {}},
        ClientCase{"Control", 2, OWN, 2, true, true, true, {"...channel type=2"}, {}},
        ClientCase{"Log", 3, OWN, 3, true, true, true, {}, {}},
        ClientCase{"Bootstrap",
                   4,
                   OWN,
                   4,
                   true,
                   true,
                   true,
                   {"TolvarAgent handshake rcvd 4, zhost, 4242, response, type[4]=4, TolvarAgent version[7.2.0.1697]."},
                   {}},
        ClientCase{"Command", 5, OWN, 5, true, true, true, {}, {}},
        ClientCase{"OtherTypeAnswered", 4, OWN, 2, true, false, true, {"type[4]=2"}, {}},
        ClientCase{"OldRemoteDataChannel",
                   1,
                   version(6, 0, 0, 0),
                   1,
                   true,
                   true,
                   false,
                   {std::string("The Tolvar Agent version[6.0.0.0] ") + OLD_PEER},
                   {"Wrote the properties"}},
        ClientCase{"OldRemoteLogChannel", 3, version(6, 0, 0, 0), 3, true, true, false, {}, {OLD_PEER}},
        ClientCase{"RemoteTooOld",
                   4,
                   version(5, 5, 0, 0),
                   4,
                   false,
                   false,
                   false,
                   {"Invalid handshake received. Version[5.5.0.0] is not supported. Upgrade your Tolvar agent."},
                   {}},
        ClientCase{"InvalidOwnType",
                   7,
                   OWN,
                   7,
                   false,
                   false,
                   true,
                   {"Invalid handshake received. Invalid type[7[ of channel trying to connect."},
                   {}},
        ClientCase{"CutBeforeTheType",
                   4,
                   OWN.substr(0, 10),
                   0,
                   false,
                   false,
                   false,
                   {"Invalid handshake received. Unknown connection exception("},
                   {}}),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.name); });

TEST(ZHandshakeClientTest, WithoutConnectionFails) {
    testsupport::LogCapture log;
    ZHandshake handshake(4);
    EXPECT_FALSE(handshake.clientHandshake(nullptr, log.get(), nullptr));
    EXPECT_TRUE(log.contains("Client handshake failed due to an invalid connection."));
}

// A false result does not mean silence. The answer goes out before the properties are read, so a
// client cut off within them has still received its type.
struct ServerCase {
    const char* name;
    std::string incoming;
    bool result;
    int type;  // the echoed type; 0 when nothing is answered
    std::vector<std::string> logged;
};

class ZHandshakeServerTest : public ::testing::TestWithParam<ServerCase> {};

// Five texts in the order the reader takes them. The processor count is not part of them, so a
// case with a complete client appends be16 itself.
std::string properties() {
    return text("Debian") + text("x64") + text("6.1.0") + text("Linux x86 64-bit") + text("z/OS");
}

TEST_P(ZHandshakeServerTest, ReadsAndAnswers) {
    const ServerCase& c = GetParam();
    Scripted peer(c.incoming);
    ZHandshake handshake;
    EXPECT_EQ(c.result, handshake.serverHandshake(&peer.connection, peer.log.get(), 77));
    // An answer is the own version and the type the client asked for, 20 bytes. For a refused peer
    // the expected output is empty.
    const std::string expected = c.type != 0 ? OWN + be32(c.type) : std::string();
    EXPECT_EQ(testsupport::toHex(expected), testsupport::toHex(peer.sent()));
    for (const std::string& line : c.logged) EXPECT_TRUE(peer.log.contains(line)) << line << "\n" << peer.log.text();
}

// Refusals come early: the script of the 6.3.9 data channel ends after its type, and no host name
// is needed to turn it away. The log channel of the same version passes and, being above 6.1.0,
// brings its properties, while a 6.0.0 client sends none. A host name of 100 bytes is the longest
// accepted, and 101 ends the handshake before an answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZHandshakeServerTest,
    ::testing::Values(
        ServerCase{"CurrentClient",
                   clientOpening(1) + properties() + be16(8),
                   true,
                   1,
                   {"Read  version[7.2.0.1697]", "Server handshake, hostName=zhost", "Read the properties",
                    "server handshake recv 1, zhost, 4242, Pellin Agent version[7.2.0.1697]."}},
        ServerCase{"EveryTypeEchoed", clientOpening(5) + properties() + be16(8), true, 5, {}},
        ServerCase{"OldClient",
                   version(6, 0, 0, 0) + be32(2) + text("zhost") + be32(1) + be64(0) + be64(0),
                   true,
                   2,
                   {std::string("The Pellin Agent version[6.0.0.0] ") + OLD_PEER}},
        ServerCase{"DataChannelOf639Refused",
                   version(6, 3, 9, 0) + be32(1),
                   false,
                   0,
                   {"Invalid handshake received. Version[6.3.9.0] is not supported. Upgrade your Pellin agent."}},
        ServerCase{"LogChannelOf639Accepted",
                   version(6, 3, 9, 0) + be32(3) + text("zhost") + be32(1) + be64(0) + be64(0) + properties() + be16(2),
                   true,
                   3,
                   {"Read the properties"}},
        ServerCase{"TypeZero",
                   OWN + be32(0),
                   false,
                   0,
                   {"Invalid handshake received. Invalid type[0] of channel trying to connect."}},
        ServerCase{"TypeSix", OWN + be32(6), false, 0, {"Invalid type[6]"}},
        ServerCase{"HostOf101Bytes",
                   OWN + be32(4) + text(std::string(101, 'h')),
                   false,
                   0,
                   {"Unknown connection exception(invalid length while reading handshake.) occurred."}},
        ServerCase{"HostOf100Bytes",
                   OWN + be32(4) + text(std::string(100, 'h')) + be32(1) + be64(0) + be64(0) + properties() + be16(2),
                   true,
                   4,
                   {}},
        ServerCase{
            "CutInTheProperties", clientOpening(4) + text("Debian"), false, 4, {"Unknown connection exception("}}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

TEST(ZHandshakeRoundTripTest, ServerReadsWhatTheClientSends) {
    // The client's bytes against a scripted server answer, then those bytes into the server side.
    Scripted client(OWN + be32(4));
    // No process id is set, so the handshake has to supply one itself. The test checks that it
    // arrives and is not 0.
    ZHandshake sender(4);
    sender.setHostName("zhost");
    sender.setTickFrequency(1000);
    // Has to succeed, because the bytes it leaves behind are the input of the second half.
    ASSERT_TRUE(sender.clientHandshake(&client.connection, client.log.get(), nullptr));
    Scripted server(client.sent());
    ZHandshake receiver;
    ASSERT_TRUE(receiver.serverHandshake(&server.connection, server.log.get(), 99));
    EXPECT_EQ(4, receiver.getChannelType());
    EXPECT_EQ("zhost", std::string(receiver.getHostName().c_str()));
    EXPECT_EQ(sender.getProcessId(), receiver.getProcessId());
    EXPECT_NE(0, receiver.getProcessId());
    EXPECT_EQ(1000, receiver.getTickFrequency());
    // The tick count is the third argument of serverHandshake, not something read from the client.
    EXPECT_EQ(99, receiver.getServerTickCount());
    // The count is the last value in the stream, so a match also shows that the fields before it
    // were read at their right lengths.
    EXPECT_EQ(sender.getProcessorCount(), receiver.getProcessorCount());
    EXPECT_EQ(0, receiver.getPeerVersion().compareTo(util::Version::fromParts(7, 2, 0, 1697)));
}

struct PeerCase {
    int major, minor, revision;
    int type;
    bool supported;
};

// The limit for type 1 is 6.3.10, compared part by part as numbers: 10 is above 9, 6.2.99 is still
// too old, and 6.4.0 passes with revision 0. Types 2 and 4 pass below the limit.
TEST(ZHandshakePeerTest, OnlyOldDataChannelsAreRefused) {
    const PeerCase cases[] = {{6, 3, 10, 1, true}, {6, 3, 9, 1, false}, {6, 2, 99, 1, false}, {5, 9, 99, 1, false},
                              {7, 0, 0, 1, true},  {6, 4, 0, 1, true},  {6, 3, 9, 2, true},   {5, 0, 0, 4, true}};
    for (const PeerCase& c : cases) {
        EXPECT_EQ(c.supported,
                  ZHandshake::isSupportedPeer(util::Version::fromParts(c.major, c.minor, c.revision, 0), c.type))
            << c.major << "." << c.minor << "." << c.revision << " type " << c.type;
    }
}

// Both overloads join their parts with a dot. An address contains dots itself, so the number is
// what follows the last one.
TEST(ZHandshakeKeysTest, ListenerKeys) {
    EXPECT_EQ("10.0.0.1.4242", std::string(zagent::base::makeClientKey(util::String("10.0.0.1"), 4242).c_str()));
    EXPECT_EQ("a.b", std::string(zagent::base::makeClientKey(util::String("a"), util::String("b")).c_str()));
}

}  // namespace
