// Channels over the three transports against the collector stand-in: a close from another
// thread, the TLS trust anchors, and peers that send bad or no data.
// ctest-labels: threads
#include <apr_time.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "agent/Client.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/TestCertificates.h"
#include "support/agent/TestChannels.h"
#include "util/Bin.h"
#include "util/ConnectionError.h"
#include "util/SocketConnection.h"

namespace {

using agent::Client;
using testsupport::ChannelAgent;
using testsupport::CollectorStandIn;
using testsupport::OptionList;
using testsupport::TestChannel;
using testsupport::TestInstrumentationChannel;

// The result becomes the last part of a test name, where gtest accepts only letters, digits and
// underscores. PLAIN has no case of its own and takes the default branch.
const char* transportName(CollectorStandIn::Transport transport) {
    switch (transport) {
        case CollectorStandIn::TLS:
            return "Tls";
        case CollectorStandIn::TUNNEL:
            return "Tunnel";
        default:
            return "Plain";
    }
}

// The options for a collector on port over transport; TLS trusts the test CA.
OptionList transportOptions(apr_port_t port, CollectorStandIn::Transport transport, const char* socketTimeout) {
    OptionList options = {{"collector", "127.0.0.1:" + std::to_string(port)},
                          {"agentname", "x"},
                          {"sotimeout", socketTimeout},
                          {"ctimeout", "5"}};
    if (transport == CollectorStandIn::TLS) {
        options.push_back({"usessl", "true"});
        options.push_back({"sslcafile", testsupport::TestCertificates::get().file("ca.pem")});
    }
    if (transport == CollectorStandIn::TUNNEL) options.push_back({"usehttp", "true"});
    return options;
}

// One agent with its instrumentation and controller channels, all built from the same options. The
// tests connect instrumentation first and controller second.
struct Channels {
    Channels(apr_port_t port, CollectorStandIn::Transport transport, const char* socketTimeout = "10")
        : agent(transportOptions(port, transport, socketTimeout)),
          instrumentation(agent),
          controller(agent, Client::CHANNEL_CONTROLLER) {
        // The agent receives the address of a member, so a Channels object has to stay where it
        // was constructed; copying or moving it would leave the new agent with the old channel's
        // address.
        agent.setInstrumentationChannel(&instrumentation);
    }

    // Declared before the channels because both are constructed from it; the reverse order of
    // destruction also lets it outlive them.
    ChannelAgent agent;
    TestInstrumentationChannel instrumentation;
    TestChannel controller;
};

class ClientTransportTest : public testing::TestWithParam<CollectorStandIn::Transport> {
protected:
    // A fatal assertion in SetUp keeps the test body from running, so missing certificates show up
    // as this message and not as a puzzling TLS failure. The other transports do not need openssl.
    void SetUp() override {
        if (GetParam() == CollectorStandIn::TLS) {
            ASSERT_TRUE(testsupport::TestCertificates::get().ok()) << "openssl could not make the test certificates";
        }
    }
};

// A read blocked on the controller channel (the collector sends nothing) ends when another
// thread closes the channel, long before the socket time-out of 30 seconds.
TEST_P(ClientTransportTest, CloseFromAnotherThreadEndsABlockedRead) {
    CollectorStandIn standIn(R"({"channels": {"Controller": {"commands": []}}})", GetParam());
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    // The two ways of closing from outside: shutdownConnection drops the connection directly,
    // logOff goes through the channel's own end. Both have to wake the reader.
    const struct {
        const char* name;
        bool logOff;
    } closers[] = {{"shutdownConnection", false}, {"logOff", true}};
    for (const auto& closer : closers) {
        SCOPED_TRACE(closer.name);
        Channels channels(standIn.port(), GetParam(), "30");
        ASSERT_EQ(0, channels.instrumentation.connect(Client::REASON_FIRST_CONNECT))
            << channels.instrumentation.getLastError().getMessage();
        ASSERT_EQ(0, channels.controller.connect(Client::REASON_FIRST_CONNECT))
            << channels.controller.getLastError().getMessage();
        // The promise carries the reader's outcome to this thread and also serves as the signal
        // that the read has ended.
        std::promise<int32_t> ended;
        std::future<int32_t> result = ended.get_future();
        std::thread reader([&] {
            // Status stays 0 if readInt returns without an exception, and the check for a non-zero
            // result then fails the test.
            int32_t status = 0;
            try {
                channels.controller.getConnection()->readInt();
            } catch (const util::ConnectionError& error) {
                status = error.getCode();
            }
            ended.set_value(status);
        });
        // The pause gives the reader time to get into readInt. The wait of zero seconds only
        // polls: a time-out result means the read is still pending, so what ends it later is the
        // close.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(std::future_status::timeout, result.wait_for(std::chrono::seconds(0)));

        if (closer.logOff) {
            EXPECT_EQ(0, channels.controller.logOff(false));
        } else {
            channels.controller.shutdownConnection();
        }

        // Generous: the socket time-out would end it only after 30 seconds.
        const bool endedInTime = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        // The join stands before the fatal assertion: ASSERT_TRUE returns from the test on
        // failure, and destroying a thread that is still joinable terminates the whole program.
        reader.join();
        ASSERT_TRUE(endedInTime);
        EXPECT_NE(0, result.get());
        EXPECT_FALSE(channels.controller.isConnected());
        // Closing the controller must leave the agent's other channel connected.
        EXPECT_TRUE(channels.instrumentation.isConnected());
    }
}

// Bad data from the collector ends the exchange with a ConnectionError and a closed
// connection; nothing large is allocated for an announced length.
struct BadPeerCase {
    const char* name;
    std::string script;
    bool readBlob;      // after a successful handshake, read a blob; else the connect fails
    int32_t status;     // the expected code, 0 for any failure
    const char* text;   // part of the error's text
};

std::string afterGarbage(const std::string& bytes) {
    return "{\"channels\": {\"Controller\": {\"after\": {\"action\": \"garbage\", \"bytes\": \"" +
           testsupport::toHex(bytes) + "\"}}}}";
}

// Both blob cases send the length followed by the length XOR 0xAAAAAAAA: 0x7FFFFFFF is followed by
// 0xD5555555, and -5, which is 0xFFFFFFFB, by 0x55555551. The first announces 2147483647 bytes but
// delivers three. An empty text matches any message, since searching for it succeeds at position
// 0.
const BadPeerCase badPeerCases[] = {
    {"BlobOfTwoGiB",
     afterGarbage(testsupport::bigEndian32(0x7FFFFFFF) + testsupport::bigEndian32(0x7FFFFFFF ^ 0xAAAAAAAA) + "abc"),
     true, util::Connection::PROTOCOL_ERROR, ""},
    {"NegativeBlobLength",
     afterGarbage(testsupport::bigEndian32(-5) + testsupport::bigEndian32(-5 ^ 0xAAAAAAAA)), true,
     util::Connection::PROTOCOL_ERROR, ""},
    {"TruncatedResponseCode", "{\"channels\": {\"Controller\": {\"part2\": {\"action\": \"close-mid\", \"cut\": 2}}}}",
     false, 0, "Exception while connecting to Server/Collector 127.0.0.1, info:<"},
    {"StallPastTheSocketTimeout", "{\"channels\": {\"Controller\": {\"final\": \"stall\"}}}", false, APR_TIMEUP,
     "Exception while connecting to Server/Collector 127.0.0.1, info:<"},
};

TEST_P(ClientTransportTest, BadPeerGivesAConnectionErrorAndAClosedConnection) {
    for (const BadPeerCase& c : badPeerCases) {
        SCOPED_TRACE(c.name);
        CollectorStandIn standIn(c.script, GetParam());
        ASSERT_TRUE(standIn.ready()) << standIn.output();
        // Two seconds keep the stall case short; the other cases end on the data they receive or
        // on the close.
        Channels channels(standIn.port(), GetParam(), "2");
        ASSERT_EQ(0, channels.instrumentation.connect(Client::REASON_FIRST_CONNECT))
            << channels.instrumentation.getLastError().getMessage();
        // Taken after the instrumentation channel is up, so the bound at the end measures the
        // controller's exchange alone.
        const apr_time_t start = apr_time_now();

        int32_t status = 0;
        std::string text;
        // Bad data can arrive after the handshake, where readBin throws, or during it, where
        // connect returns the code and keeps the message in getLastError.
        if (c.readBlob) {
            ASSERT_EQ(0, channels.controller.connect(Client::REASON_FIRST_CONNECT));
            util::Bin* blob = nullptr;
            try {
                channels.controller.getConnection()->readBin(&blob);
            } catch (const util::ConnectionError& error) {
                status = error.getCode();
                text = error.getMessage();
            }
            // A refused blob must leave the caller's pointer untouched. The delete matters only if
            // this check fails and readBin did hand out a blob.
            EXPECT_EQ(nullptr, blob);
            delete blob;
        } else {
            status = channels.controller.connect(Client::REASON_FIRST_CONNECT);
            text = channels.controller.getLastError().getMessage();
            EXPECT_EQ(status, channels.controller.getLastError().getCode());
        }

        EXPECT_NE(0, status);
        // Zero in the table leaves the exact code open, as for the truncated response; the check
        // above still demands a failure.
        if (c.status != 0) {
            EXPECT_EQ(c.status, status) << text;
        }
        EXPECT_NE(std::string::npos, text.find(c.text)) << text;
        EXPECT_FALSE(channels.controller.getConnection()->isConnected());
        EXPECT_FALSE(channels.controller.isConnected());
        // Bounded by the 2-second socket time-out, with a wide margin.
        EXPECT_LT(apr_time_now() - start, apr_time_from_sec(15));
    }
}

// Runs both parameterised tests over the three transports, six tests in all, with names ending in
// /Plain, /Tls or /Tunnel.
INSTANTIATE_TEST_SUITE_P(Transports, ClientTransportTest,
                         testing::Values(CollectorStandIn::PLAIN, CollectorStandIn::TLS, CollectorStandIn::TUNNEL),
                         [](const testing::TestParamInfo<CollectorStandIn::Transport>& info) {
                             return std::string(transportName(info.param));
                         });

// A tunnel whose collector answers with a status other than 200 refuses the channel.
TEST(ClientTunnelTest, NonOkTunnelReplyFailsTheConnect) {
    // A complete HTTP response: the blank line ends the headers and the zero length says no body
    // follows, so the client has nothing more to wait for and can judge the status.
    const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    // The script sits under "default" and not under a channel's name, and acts at the first part
    // of the handshake, so the first channel to connect meets the 503.
    CollectorStandIn standIn("{\"default\": {\"part1\": {\"action\": \"garbage\", \"raw\": true, \"bytes\": \"" +
                                 testsupport::toHex(reply) + "\"}}}",
                             CollectorStandIn::TUNNEL);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Channels channels(standIn.port(), CollectorStandIn::TUNNEL, "5");

    const int32_t status = channels.instrumentation.connect(Client::REASON_FIRST_CONNECT);

    EXPECT_EQ(20014, status) << channels.instrumentation.getLastError().getMessage();
    EXPECT_EQ(status, channels.instrumentation.getLastError().getCode());
    EXPECT_FALSE(channels.instrumentation.getConnection()->isConnected());
}

// The collector's certificate is checked against the configured CA file, else the system's
// trust store; a failed check never falls back to plain TCP.
TEST(ClientTlsTest, CollectorCertificateIsCheckedAgainstTheConfiguredAuthorities) {
    ASSERT_TRUE(testsupport::TestCertificates::get().ok()) << "openssl could not make the test certificates";
    CollectorStandIn standIn("", CollectorStandIn::TLS);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const std::string missing = testsupport::TestCertificates::get().file("missing.pem");
    const struct {
        const char* name;
        const char* caFile;  // null: the option is not given
        int32_t status;
    } cases[] = {
        {"ConfiguredAuthority", "ca.pem", 0},
        {"SystemTrustStore", nullptr, 20014},
        {"MissingCaFile", "missing.pem", 70022},
    };
    size_t handshakes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OptionList options = {{"collector", "127.0.0.1:" + std::to_string(standIn.port())},
                              {"agentname", "x"},
                              {"sotimeout", "5"},
                              {"usessl", "true"}};
        // Leaving the option out is a case of its own: it selects the system's trust store, which
        // does not know the test CA.
        if (c.caFile != nullptr) {
            options.push_back({"sslcafile", testsupport::TestCertificates::get().file(c.caFile)});
        }
        // A new agent and channel per case keep the options and the last error of one case out of
        // the next.
        ChannelAgent agent(options);
        TestInstrumentationChannel channel(agent);
        agent.setInstrumentationChannel(&channel);

        EXPECT_EQ(c.status, channel.connect(Client::REASON_FIRST_CONNECT)) << channel.getLastError().getMessage();

        EXPECT_EQ(c.status == 0, channel.isConnected());
        if (c.status == 0) ++handshakes;
        channel.logOff(false);
    }
    ASSERT_TRUE(standIn.waitForFrames("end", 1, 10)) << standIn.record();
    // Only the verified connection got as far as the handshake.
    EXPECT_EQ(handshakes, standIn.frames("part1").size()) << standIn.record();
}

}  // namespace
