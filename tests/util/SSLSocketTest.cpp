// ctest-labels: threads
#include "util/SSLSocket.h"

#include <apr_strings.h>
#include <apr_thread_proc.h>
#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/base/BlockedRead.h"
#include "support/base/LogCapture.h"
#include "support/base/LoopbackServer.h"
#include "support/base/ScratchDirectory.h"
#include "util/ConnectionError.h"
#include "util/SslLocks.h"

namespace {

using testsupport::LoopbackServer;

// Certificates made once for the program: a CA, a good certificate for localhost and
// 127.0.0.1, one for another name and one that expired in 2020, all signed by the CA.
class Certificates {
public:
    static Certificates& get() {
        static Certificates instance;
        return instance;
    }
    bool ok() const { return ok_; }
    std::string file(const std::string& name) const { return directory_.file(name); }

private:
    Certificates() : directory_("qvtls") {
        const std::string d = directory_.path();
        auto sh = [&](const std::string& command) {
            return std::system(("cd '" + d + "' && " + command + " >>openssl.log 2>&1").c_str()) == 0;
        };
        testsupport::writeWholeFile(directory_.file("ca.cnf"),
                                    "[ca]\ndefault_ca = test\n[test]\ndir = .\n"
                                    "database = index.txt\nserial = serial\nnew_certs_dir = .\n"
                                    "default_md = sha256\npolicy = anything\n"
                                    "copy_extensions = copy\nunique_subject = no\n"
                                    "[anything]\ncommonName = supplied\n");
        testsupport::writeWholeFile(directory_.file("index.txt"), "");
        testsupport::writeWholeFile(directory_.file("serial"), "01\n");
        ok_ = sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 "
                 "-subj '/CN=Test CA'");
        struct Leaf {
            const char* name;
            const char* altNames;
            const char* dates;
        };
        const Leaf leaves[] = {
            {"good", "DNS:localhost,IP:127.0.0.1", "-days 30"},
            {"wrong", "DNS:wrong.example", "-days 30"},
            {"expired", "DNS:localhost,IP:127.0.0.1",
             "-startdate 20200101000000Z -enddate 20200201000000Z"},
        };
        for (const Leaf& leaf : leaves) {
            std::string n = leaf.name;
            ok_ = ok_ &&
                  sh("openssl req -newkey rsa:2048 -nodes -keyout " + n + ".key -out " + n +
                     ".csr -subj '/CN=" + n + "' -addext 'subjectAltName=" + leaf.altNames + "'") &&
                  sh("openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in " +
                     n + ".csr -out " + n + ".pem " + leaf.dates);
        }
    }

    testsupport::ScratchDirectory directory_;
    bool ok_ = false;
};

// openssl s_server on a free loopback port, reversing each line it receives; stopped with the
// object.
class TlsServer {
public:
    TlsServer(const std::string& certificate, const std::string& extraArguments) {
        apr_pool_create(&pool_, nullptr);
        port_ = testsupport::findFreeLoopbackPort();
        const Certificates& c = Certificates::get();
        std::string command = "exec openssl s_server -quiet -rev -accept 127.0.0.1:" +
                              std::to_string(port_) + " -cert '" + c.file(certificate + ".pem") +
                              "' -key '" + c.file(certificate + ".key") + "' " + extraArguments +
                              " </dev/null >>'" + c.file("server.log") + "' 2>&1";
        const char* arguments[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        apr_procattr_t* attributes = nullptr;
        apr_procattr_create(&attributes, pool_);
        apr_procattr_cmdtype_set(attributes, APR_PROGRAM);
        started_ = apr_proc_create(&process_, "/bin/sh", arguments, nullptr, attributes, pool_) ==
                   APR_SUCCESS;
        // Ready once the port takes a connection (the probe's failed handshake is harmless).
        for (int i = 0; started_ && !ready_ && i < 100; ++i) {
            apr_sleep(apr_time_from_msec(50));
            apr_socket_t* probe = nullptr;
            apr_socket_create(&probe, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_);
            ready_ = apr_socket_connect(probe, testsupport::loopbackAddress(pool_, port_)) ==
                     APR_SUCCESS;
            apr_socket_close(probe);
        }
    }
    ~TlsServer() {
        if (started_) {
            apr_proc_kill(&process_, SIGTERM);
            int code = 0;
            apr_exit_why_e why;
            apr_proc_wait(&process_, &code, &why, APR_WAIT);
        }
        apr_pool_destroy(pool_);
    }
    bool ready() const { return ready_; }
    apr_port_t port() const { return port_; }

private:
    apr_pool_t* pool_ = nullptr;
    apr_proc_t process_{};
    apr_port_t port_ = 0;
    bool started_ = false;
    bool ready_ = false;
};

class SSLSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Certificates::get().ok()) << "openssl could not make the test certificates";
        ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool_, nullptr));
    }
    void TearDown() override {
        socket_.reset();
        util::releaseSslContext(context_);
        apr_pool_destroy(pool_);
    }

    util::SSLSocket& makeSocket(const char* caFile) {
        context_ = util::SSLSocket::createContext(caFile, log_.get());
        EXPECT_NE(nullptr, context_);
        socket_.reset(new util::SSLSocket(context_, APR_INET, pool_, log_.get()));
        socket_->setTimeout(apr_time_from_sec(5));
        return *socket_;
    }
    std::string caFile() const { return Certificates::get().file("ca.pem"); }

    // A line from the peer, up to 200 bytes.
    static std::string receiveLine(util::Socket& socket) {
        std::string line;
        for (int i = 0; i < 200 && line.find('\n') == std::string::npos; ++i) {
            char buffer[64];
            apr_size_t n = sizeof buffer;
            if (socket.receive(buffer, &n) != APR_SUCCESS) break;
            line.append(buffer, n);
        }
        return line;
    }

    testsupport::LogCapture log_;
    apr_pool_t* pool_ = nullptr;
    SSL_CTX* context_ = nullptr;
    std::unique_ptr<util::SSLSocket> socket_;
};

class SSLSocketHostTest : public SSLSocketTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SSLSocketHostTest, HandshakeWithTheNamedCaFilePassesAndCarriesData) {
    TlsServer server("good", "");
    ASSERT_TRUE(server.ready());
    util::SSLSocket& socket = makeSocket(caFile().c_str());
    ASSERT_EQ(APR_SUCCESS, socket.connect(testsupport::loopbackAddress(pool_, server.port(), GetParam())));
    EXPECT_STRNE("(NONE)", socket.getCipherName());
    apr_size_t n = 6;
    ASSERT_EQ(APR_SUCCESS, socket.send("hello\n", &n));
    EXPECT_EQ(6u, n);
    EXPECT_EQ("olleh\n", receiveLine(socket));
}

INSTANTIATE_TEST_SUITE_P(Hosts, SSLSocketHostTest, ::testing::Values("localhost", "127.0.0.1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == 'l' ? "Name" : "Address");
                         });

struct RefusedCase {
    const char* name;
    const char* certificate;
    const char* serverArguments;
    bool withCaFile;
    const char* reason;  // part of OpenSSL's text that the error and the log carry
};

class SSLSocketRefusedTest : public SSLSocketTest,
                             public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SSLSocketRefusedTest, HandshakeFailsWithOpenSslsReasonAndNothingGoesOutInTheClear) {
    const RefusedCase& c = GetParam();
    TlsServer server(c.certificate, c.serverArguments);
    ASSERT_TRUE(server.ready());
    util::SSLSocket& socket = makeSocket(c.withCaFile ? caFile().c_str() : nullptr);
    try {
        socket.connect(testsupport::loopbackAddress(pool_, server.port(), "localhost"));
        FAIL() << "handshake passed";
    } catch (const util::ConnectionError& error) {
        EXPECT_EQ(util::SSLSocket::STATUS_TLS_FAILURE, error.getCode());
        std::string text = error.what();
        EXPECT_EQ(0u, text.find("SSL_connect failed: ")) << text;
        EXPECT_NE(std::string::npos, text.find(c.reason)) << text;
    }
    EXPECT_TRUE(log_.contains(c.reason)) << log_.text();
    apr_size_t n = 6;
    EXPECT_NE(APR_SUCCESS, socket.send("secret", &n));
    EXPECT_EQ(0u, n);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SSLSocketRefusedTest,
    ::testing::Values(
        RefusedCase{"WrongName", "wrong", "", true, "hostname mismatch"},
        RefusedCase{"Expired", "expired", "", true, "certificate has expired"},
        RefusedCase{"UnknownCaWithSystemStore", "good", "", false,
                    "unable to get local issuer certificate"},
        RefusedCase{"Tls11Only", "good", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", true, "protocol"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(SSLSocketTest, PeerThatSpeaksNoTlsNeverReceivesPlainData) {
    std::string received;
    {
        LoopbackServer server([&received](apr_socket_t* peer, LoopbackServer&) {
            received = LoopbackServer::readExactly(peer, 5);
            LoopbackServer::writeAll(peer, "HTTP/1.1 400 Bad Request\r\n\r\n");
            received += LoopbackServer::readUntil(peer, "secret");
        });
        util::SSLSocket& socket = makeSocket(caFile().c_str());
        EXPECT_THROW(socket.connect(testsupport::loopbackAddress(pool_, server.port())),
                     util::ConnectionError);
        apr_size_t n = 6;
        EXPECT_NE(APR_SUCCESS, socket.send("secret", &n));
        socket_.reset();  // the handler's read ends; the server is joined at the end of scope
    }
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(0x16, static_cast<unsigned char>(received[0]));  // a TLS handshake record
    EXPECT_EQ(std::string::npos, received.find("secret"));
}

TEST_F(SSLSocketTest, PeerStallingPastTheTimeoutGivesTimeUp) {
    LoopbackServer silent([](apr_socket_t* peer, LoopbackServer& self) { self.holdOpen(peer, 10); });
    util::SSLSocket& socket = makeSocket(caFile().c_str());
    socket.setTimeout(apr_time_from_msec(300));
    apr_time_t start = apr_time_now();
    EXPECT_TRUE(APR_STATUS_IS_TIMEUP(socket.connect(testsupport::loopbackAddress(pool_, silent.port()))));
    EXPECT_LT(apr_time_now() - start, apr_time_from_sec(5));

    // After a handshake: the server never writes unless asked.
    TlsServer server("good", "");
    ASSERT_TRUE(server.ready());
    util::SSLSocket connected(context_, APR_INET, pool_, log_.get());
    connected.setTimeout(apr_time_from_sec(5));
    ASSERT_EQ(APR_SUCCESS, connected.connect(testsupport::loopbackAddress(pool_, server.port())));
    connected.setTimeout(apr_time_from_msec(300));
    char buffer[16];
    apr_size_t n = sizeof buffer;
    start = apr_time_now();
    EXPECT_TRUE(APR_STATUS_IS_TIMEUP(connected.receive(buffer, &n)));
    EXPECT_EQ(0u, n);
    EXPECT_LT(apr_time_now() - start, apr_time_from_sec(5));
}

class SSLSocketCloseTest : public SSLSocketTest,
                           public ::testing::WithParamInterface<apr_interval_time_t> {};

TEST_P(SSLSocketCloseTest, CloseFromAnotherThreadEndsABlockedRead) {
    TlsServer server("good", "");
    ASSERT_TRUE(server.ready());
    util::SSLSocket& socket = makeSocket(caFile().c_str());
    ASSERT_EQ(APR_SUCCESS, socket.connect(testsupport::loopbackAddress(pool_, server.port())));
    socket.setOption(util::Socket::OPTION_NONBLOCK, 0);
    socket.setTimeout(GetParam());

    const testsupport::BlockedReadOutcome outcome = testsupport::closeDuringBlockedRead(socket);
    EXPECT_NE(APR_SUCCESS, outcome.receiveStatus);
    EXPECT_LT(outcome.latency, apr_time_from_sec(1));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, SSLSocketCloseTest,
                         ::testing::Values(apr_interval_time_t(-1), apr_time_from_sec(30)),
                         [](const ::testing::TestParamInfo<apr_interval_time_t>& info) {
                             return std::string(info.param < 0 ? "Unlimited" : "ThirtySeconds");
                         });

TEST_F(SSLSocketTest, LibraryLocksLiveExactlyAsLongAsTheLastContext) {
    ASSERT_EQ(0, util::getSslLockCount());
    SSL_CTX* first = util::SSLSocket::createContext();
    SSL_CTX* second = util::SSLSocket::createContext();
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_GT(util::getSslLockCount(), 0);
    util::releaseSslContext(nullptr);
    util::releaseSslContext(first);
    EXPECT_GT(util::getSslLockCount(), 0);
    EXPECT_NE(std::string::npos, std::string(util::getSslCipherList(second).c_str()).find(", "));
    util::releaseSslContext(second);
    EXPECT_EQ(0, util::getSslLockCount());
    EXPECT_TRUE(util::getSslCipherList(nullptr).isEmpty());
}

TEST_F(SSLSocketTest, UnreadableCaFileGivesNoContextAndSaysWhy) {
    std::string missing = Certificates::get().file("missing.pem");
    EXPECT_EQ(nullptr, util::SSLSocket::createContext(missing.c_str(), log_.get()));
    EXPECT_TRUE(log_.contains("Cannot load CA file '" + missing + "'")) << log_.text();
    EXPECT_EQ(0, util::getSslLockCount());
}

TEST_F(SSLSocketTest, WithoutContextTheSocketCannotBeMade) {
    try {
        util::SSLSocket socket(nullptr, APR_INET, pool_);
        FAIL() << "no exception";
    } catch (const util::ConnectionError& error) {
        EXPECT_EQ(util::SSLSocket::STATUS_CREATE_FAILED, error.getCode());
        EXPECT_STREQ("failed to create SSL", error.what());
    }
}

TEST_F(SSLSocketTest, UnconnectedSocketAnswersWithoutTouchingTheNetwork) {
    util::SSLSocket& socket = makeSocket(caFile().c_str());
    char buffer[4];
    apr_size_t n = 0;
    EXPECT_EQ(APR_SUCCESS, socket.receive(buffer, &n));
    n = sizeof buffer;
    EXPECT_EQ(util::SSLSocket::STATUS_CLOSED, socket.receive(buffer, &n));
    EXPECT_EQ(util::SSLSocket::STATUS_NOT_SUPPORTED, socket.receiveFrom(nullptr, 0, buffer, &n));
    EXPECT_EQ(util::SSLSocket::STATUS_NOT_SUPPORTED, socket.sendTo(nullptr, 0, "x", &n));
    EXPECT_EQ(APR_SUCCESS, socket.close());
    EXPECT_EQ(APR_SUCCESS, socket.close());
}

}  // namespace
