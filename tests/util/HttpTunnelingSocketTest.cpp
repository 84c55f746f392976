// ctest-labels: threads
#include "util/HttpTunnelingSocket.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/base/BlockedRead.h"
#include "support/base/LogCapture.h"
#include "support/base/LoopbackServer.h"

namespace {

using testsupport::LoopbackServer;

// The complete request that a read sends. The tests compare it byte for byte, so a header added to
// the socket's GET changes them too.
const char GET[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// The collector's end of the tunnel: answers each request with the next scripted response,
// then keeps the connection open (or closes it when asked), recording every request.
class TunnelPeer {
public:
    // closeAfter is captured by value because the handler runs after the constructor's parameter
    // is gone.
    explicit TunnelPeer(std::vector<std::string> responses, bool closeAfter = false)
        : responses_(std::move(responses)),
          server_([this, closeAfter](apr_socket_t* peer, LoopbackServer& self) {
              for (const std::string& response : responses_) {
                  std::string request = readRequest(peer);
                  // An empty request means the client has gone or sent nothing, so the rest of the
                  // script is pointless.
                  if (request.empty()) return;
                  {
                      std::lock_guard<std::mutex> held(mutex_);
                      // Recorded before the response goes out, so a test that has received an
                      // answer is sure to find its request in the list.
                      requests_.push_back(request);
                  }
                  LoopbackServer::writeAll(peer, response);
              }
              // Held open, the connection makes a client that wants more wait; closed, it gives
              // the client an end of stream. The timeout tests need the first, the truncated
              // response the second.
              if (!closeAfter) self.holdOpen(peer, 10);
          }) {}

    apr_port_t port() const { return server_.port(); }
    // Returns a copy made under the lock, as the server's thread may still be adding requests.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> held(mutex_);
        return requests_;
    }

private:
    // Reads to the blank line, then exactly as many body bytes as the header announces. A request
    // without a length, such as a GET, ends with its head.
    static std::string readRequest(apr_socket_t* peer) {
        std::string head = LoopbackServer::readUntil(peer, "\r\n\r\n");
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Searched in a lower-case copy that has the same length, so the position is valid in head
        // too. The pattern has 16 characters, which is why the number starts at at + 16.
        size_t at = lower.find("content-length: ");
        if (at == std::string::npos) return head;
        return head + LoopbackServer::readExactly(peer, std::stoul(head.substr(at + 16)));
    }

    std::vector<std::string> responses_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    // Declared last, so it starts after the script, mutex and list exist and is destroyed before
    // them; its handler uses all three.
    LoopbackServer server_;
};

class HttpTunnelingSocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool_, nullptr)); }
    // The socket has to go before the pool it was created with.
    void TearDown() override {
        socket_.reset();
        apr_pool_destroy(pool_);
    }

    // The five seconds turn a stuck exchange into a failure instead of a hang. The returned socket
    // still belongs to the fixture.
    util::HttpTunnelingSocket& connectTo(TunnelPeer& peer) {
        socket_.reset(new util::HttpTunnelingSocket(APR_INET, pool_, log_.get()));
        socket_->setTimeout(apr_time_from_sec(5));
        EXPECT_EQ(APR_SUCCESS, socket_->connect(testsupport::loopbackAddress(pool_, peer.port())));
        return *socket_;
    }
    // One send covers a whole exchange: it posts the body and reads the head of the response, so a
    // refusal arrives as its status.
    apr_status_t post(const std::string& body) {
        apr_size_t n = body.size();
        return socket_->send(body.data(), &n);
    }
    // wanted goes in as the buffer size and comes back as the number of bytes received, to which
    // the result is shortened.
    std::string receive(apr_size_t wanted, apr_status_t* status) {
        std::string bytes(wanted, '\0');
        *status = socket_->receive(&bytes[0], &wanted);
        bytes.resize(wanted);
        return bytes;
    }

    testsupport::LogCapture log_;
    apr_pool_t* pool_ = nullptr;
    std::unique_ptr<util::HttpTunnelingSocket> socket_;
};

// closeAfter is needed where the response breaks off; otherwise the client would wait for the rest
// until its timeout.
struct ResponseCase {
    const char* name;
    std::string response;
    bool closeAfter;
    apr_status_t status;
};

class HttpTunnelingResponseTest : public HttpTunnelingSocketTest,
                                  public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(HttpTunnelingResponseTest, PostSucceedsOnlyOnAComplete200) {
    const ResponseCase& c = GetParam();
    TunnelPeer peer({c.response}, c.closeAfter);
    connectTo(peer);
    EXPECT_EQ(c.status, post("ping"));
    // An end of stream is exempt from the log check, which is meant for responses that were read
    // and rejected.
    if (c.status != APR_SUCCESS && c.status != APR_EOF) {
        EXPECT_TRUE(log_.contains("HTTP tunnel: ")) << log_.text();
    }
}

// A reason phrase and a length are optional, but 200 is the only status that succeeds. Well-formed
// refusals such as 403 and 407 are kept apart from malformed text. The huge length has twenty
// nines, more than the 18446744073709551615 that 64 bits hold, so the parser has to notice the
// overflow. The endless line is 2003 characters long and has to be stopped by a limit.
INSTANTIATE_TEST_SUITE_P(
    Responses, HttpTunnelingResponseTest,
    ::testing::Values(
        ResponseCase{"Ok", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, APR_SUCCESS},
        ResponseCase{"OkWithoutReasonOrLength", "HTTP/1.0 200\r\n\r\n", false, APR_SUCCESS},
        ResponseCase{"Forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false,
                     util::HttpTunnelingSocket::STATUS_REFUSED},
        ResponseCase{"ProxyAuthenticationRequired",
                     "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
                     util::HttpTunnelingSocket::STATUS_REFUSED},
        ResponseCase{"Garbage", "SSH-2.0-whatever\r\n\r\n", false,
                     util::HttpTunnelingSocket::STATUS_MALFORMED},
        ResponseCase{"StatusNotANumber", "HTTP/1.1 2x0 OK\r\n\r\n", false,
                     util::HttpTunnelingSocket::STATUS_MALFORMED},
        ResponseCase{"TruncatedStatusLine", "HTTP/1.1 20", true, APR_EOF},
        ResponseCase{"BareLineFeed", "HTTP/1.1 200 OK\n\n", false,
                     util::HttpTunnelingSocket::STATUS_MALFORMED},
        ResponseCase{"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false,
                     util::HttpTunnelingSocket::STATUS_MALFORMED},
        ResponseCase{"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false,
                     util::HttpTunnelingSocket::STATUS_MALFORMED},
        ResponseCase{"HugeLength",
                     "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false,
                     util::HttpTunnelingSocket::STATUS_MALFORMED},
        ResponseCase{"EndlessHeaderLine",
                     "HTTP/1.1 200 OK\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
                     false, util::HttpTunnelingSocket::STATUS_LINE_TOO_LONG}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

struct LengthHeaderCase {
    const char* name;
    const char* header;
};

class HttpTunnelingLengthTest : public HttpTunnelingSocketTest,
                                public ::testing::WithParamInterface<LengthHeaderCase> {};

// A peer may put data into the answer to a POST, and a read has to take that data before it asks
// for more.
TEST_P(HttpTunnelingLengthTest, BodyOfThePostResponseIsReadWithoutAGet) {
    TunnelPeer peer({std::string("HTTP/1.1 200 OK\r\nServer: x\r\n") + GetParam().header +
                     "\r\n\r\nhello"});
    util::HttpTunnelingSocket& socket = connectTo(peer);
    ASSERT_EQ(APR_SUCCESS, post("ping"));
    // The POST has read the head alone, so all five bytes of "hello" are still waiting.
    EXPECT_EQ(5u, socket.getRemainingBody());
    apr_status_t status = APR_EGENERAL;
    // Asks for 4096 bytes and gets 5: a read ends with the body and does not wait to fill the
    // buffer.
    EXPECT_EQ("hello", receive(4096, &status));
    EXPECT_EQ(APR_SUCCESS, status);
    EXPECT_FALSE(socket.isExchangeOpen());
    // The POST is the single request; a GET sent needlessly would make it two.
    EXPECT_EQ(1u, peer.requests().size());
}

// Header names match in any case, the blank after the colon is optional, and blanks or tabs around
// the value are dropped.
INSTANTIATE_TEST_SUITE_P(
    Spellings, HttpTunnelingLengthTest,
    ::testing::Values(LengthHeaderCase{"Canonical", "Content-Length: 5"},
                      LengthHeaderCase{"LowerCase", "content-length: 5"},
                      LengthHeaderCase{"UpperCase", "CONTENT-LENGTH: 5"},
                      LengthHeaderCase{"MixedCase", "cOnTeNt-LeNgTh: 5"},
                      LengthHeaderCase{"NoBlankAfterColon", "Content-Length:5"},
                      LengthHeaderCase{"PaddedValue", "Content-Length: \t5  "}),
    [](const ::testing::TestParamInfo<LengthHeaderCase>& info) {
        return std::string(info.param.name);
    });

// Follows one POST and two GETs over the same connection and checks that the bodies are not mixed
// up.
TEST_F(HttpTunnelingSocketTest, ReadsGoThroughGetsAndStopAtTheEndOfEachBody) {
    TunnelPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
                     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"});
    util::HttpTunnelingSocket& socket = connectTo(peer);
    ASSERT_EQ(APR_SUCCESS, post("data"));
    // A length of 0 finishes the exchange at once, so the next read has to send a GET.
    EXPECT_FALSE(socket.isExchangeOpen());

    std::string body;
    apr_status_t status = APR_SUCCESS;
    // A read may return part of a body, so the pieces are collected. The loop stops at 10 bytes,
    // before a further read would start the next GET, and after 20 rounds if nothing arrives.
    for (int i = 0; i < 20 && body.size() < 10 && status == APR_SUCCESS; ++i) {
        body += receive(4096, &status);
    }
    EXPECT_EQ(APR_SUCCESS, status);
    EXPECT_EQ("0123456789", body);
    EXPECT_FALSE(socket.isExchangeOpen());
    EXPECT_EQ("abc", receive(4096, &status));

    std::vector<std::string> requests = peer.requests();
    ASSERT_EQ(3u, requests.size());
    // The length is that of "data", 4 bytes, and the body follows the blank line directly.
    EXPECT_EQ(
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/bin\r\nContent-Length: 4\r\n\r\n"
        "data",
        requests[0]);
    EXPECT_EQ(GET, requests[1]);
    EXPECT_EQ(GET, requests[2]);
}

TEST_F(HttpTunnelingSocketTest, EmptyGetAnswerGivesNothingAndAsksAgainNextTime) {
    TunnelPeer peer({"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    connectTo(peer);
    apr_status_t status = APR_EGENERAL;
    // No length means an empty body. The read then succeeds with zero bytes, which tells the
    // caller to try again and does not mean the end of the stream.
    EXPECT_EQ("", receive(16, &status));
    EXPECT_EQ(APR_SUCCESS, status);
    EXPECT_EQ("ok", receive(16, &status));
    // Each read sent its own GET; the empty answer did not make the first one repeat the request
    // by itself.
    EXPECT_EQ(2u, peer.requests().size());
}

TEST_F(HttpTunnelingSocketTest, PeerStallingPastTheTimeoutGivesTimeUp) {
    // With an empty script the peer answers nothing and just keeps the connection open.
    TunnelPeer peer({});
    util::HttpTunnelingSocket& socket = connectTo(peer);
    socket.setTimeout(apr_time_from_msec(300));
    apr_status_t status = APR_SUCCESS;
    apr_time_t start = apr_time_now();
    receive(16, &status);
    EXPECT_TRUE(APR_STATUS_IS_TIMEUP(status)) << status;
    // Below the five seconds set in connectTo, which shows that the later, shorter timeout is the
    // one in force.
    EXPECT_LT(apr_time_now() - start, apr_time_from_sec(5));
}

TEST_F(HttpTunnelingSocketTest, CloseFromAnotherThreadEndsABlockedRead) {
    TunnelPeer peer({});
    util::HttpTunnelingSocket& socket = connectTo(peer);
    // A negative timeout makes APR wait without limit, so nothing but the close can end the read.
    socket.setTimeout(-1);
    const testsupport::BlockedReadOutcome outcome = testsupport::closeDuringBlockedRead(socket);
    // Which error the read reports is left open; what counts is that it fails, and within a second
    // of the close.
    EXPECT_NE(APR_SUCCESS, outcome.receiveStatus);
    EXPECT_LT(outcome.latency, apr_time_from_sec(1));
}

}  // namespace
