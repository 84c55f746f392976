// ctest-labels: threads
// The endpoint probe against real local servers started by the test (Python's HTTP server,
// HTTPS with a certificate of the test CA, a self-signed one, one that speaks TLS 1.1 at most, a
// server that never answers and a closed port), all in one parallel run within its time limit;
// and the set-up failures, the names and the TLS restriction on their own.
#include "util/UrlAvailability.h"

#include <apr_thread_proc.h>
#include <apr_time.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "support/base/ChildProcess.h"
#include "support/base/LogCapture.h"
#include "support/base/ProbeServers.h"
#include "support/base/ScratchDirectory.h"
#include "support/base/TestCertificates.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace {

using testsupport::readWholeFile;
using util::UrlAvailability;

constexpr int64_t LIMIT = 2 * 1000 * 1000;  // the bootstrap's limit, microseconds
// A longer limit than the bootstrap's for the endpoints that answer, so that on a busy machine
// they still answer within it (a TLS handshake under ThreadSanitizer on two busy cores did not).
constexpr int64_t ANSWER_LIMIT = 3 * LIMIT;

class UrlAvailabilityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { util::initializeCurl(); }
    static void TearDownTestSuite() { util::terminateCurl(); }
};

TEST_F(UrlAvailabilityTest, ProbesEveryKindOfEndpointInOneRunWithinTheLimit) {
    testsupport::ProbeServers servers;
    ASSERT_TRUE(servers.ok()) << servers.output();

    struct Row {
        const char* name;
        std::string url;
        int expected;
    };
    const Row rows[] = {
        {"http ok", servers.url("http", "http"), UrlAvailability::OK},
        {"redirect to ok", servers.url("http", "http", "/moved"), UrlAvailability::OK},
        {"not found", servers.url("http", "http", "/missing"), UrlAvailability::UNAVAILABLE},
        {"server error", servers.url("http", "http", "/error"), UrlAvailability::UNAVAILABLE},
        {"https from the test CA", servers.url("https", "https"), UrlAvailability::OK},
        {"unresolvable host", "https://host.invalid.:1/ok", UrlAvailability::UNAVAILABLE},
        {"self-signed", servers.url("https", "selfsigned"), UrlAvailability::CERT_CHK_FAILED},
        {"tls 1.1 only", servers.url("https", "tls11"), UrlAvailability::UNAVAILABLE},
        {"closed port", servers.url("http", "closed"), UrlAvailability::UNAVAILABLE},
        {"never answers", servers.url("http", "silent"), UrlAvailability::UNAVAILABLE},
        {"unusable url", "ht!tp://%%%", UrlAvailability::UNAVAILABLE},
    };
    util::ArrayList<util::String> urls;
    for (const Row& row : rows) urls.add(util::String(row.url.c_str()));

    testsupport::LogCapture capture;
    const bool debug = true;
    const util::UrlChecker checker{"", servers.caFile().c_str(), debug, capture.get()};
    // The silent endpoint holds the run until the limit ends.
    const int64_t limit = ANSWER_LIMIT;
    const auto start = std::chrono::steady_clock::now();
    const util::Map<util::String, UrlAvailability::Status> result = util::checkUrlAvailability(checker, urls, limit);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const UrlAvailability::Status* status = result.get(util::String(row.url.c_str()));
        ASSERT_NE(nullptr, status) << row.url;
        EXPECT_STREQ(UrlAvailability::getName(row.expected), UrlAvailability::getName(*status));
    }
    EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), result.size());
    // In parallel: the silent server's time limit bounds the whole run.
    EXPECT_LT(elapsed, std::chrono::microseconds(limit) + std::chrono::seconds(3));
    EXPECT_NE(std::string::npos, capture.text().find("[cURL/")) << "the trace goes to the log in debug mode";
    EXPECT_NE(std::string::npos, capture.text().find("> HEAD /ok HTTP/1.1"));
}

TEST_F(UrlAvailabilityTest, WithoutTheTestCaTheCertificateFailsAndEveryLimitBounds) {
    testsupport::ProbeServers servers;
    ASSERT_TRUE(servers.ok()) << servers.output();
    util::ArrayList<util::String> urls;
    urls.add(util::String(servers.url("https", "https").c_str()));
    const bool debug = false;
    const util::UrlChecker checker{"", "", debug, nullptr};
    const auto result = util::checkUrlAvailability(checker, urls, ANSWER_LIMIT);
    const UrlAvailability::Status* status = result.get(urls.get(0));
    ASSERT_NE(nullptr, status);
    EXPECT_EQ(UrlAvailability::CERT_CHK_FAILED, *status) << "the system's store does not know the test CA";

    EXPECT_EQ(0u, util::checkUrlAvailability(checker, util::ArrayList<util::String>(), LIMIT).size());

    // A limit below a millisecond still ends the wait for a server that never answers.
    util::ArrayList<util::String> silent;
    silent.add(util::String(servers.url("http", "silent").c_str()));
    const auto start = std::chrono::steady_clock::now();
    const auto quick = util::checkUrlAvailability(checker, silent, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_NE(nullptr, quick.get(silent.get(0)));
    EXPECT_EQ(UrlAvailability::UNAVAILABLE, *quick.get(silent.get(0)));
}

TEST_F(UrlAvailabilityTest, NamesAndTheTlsRestriction) {
    EXPECT_STREQ("OK", UrlAvailability::getName(0));
    EXPECT_STREQ("UNAVAILABLE", UrlAvailability::getName(1));
    EXPECT_STREQ("CERT_CHK_FAILED", UrlAvailability::getName(2));
    EXPECT_STREQ("INVALID", UrlAvailability::getName(3));
    EXPECT_STREQ("INVALID", UrlAvailability::getName(-1));

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    ASSERT_NE(nullptr, context);
    SSL_CTX_set_min_proto_version(context.get(), TLS1_VERSION);
    UrlAvailability::restrictProtocols(context.get());
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(context.get()));
    const uint64_t options = SSL_CTX_get_options(context.get());
    EXPECT_NE(0u, options & SSL_OP_NO_TLSv1);
    EXPECT_NE(0u, options & SSL_OP_NO_TLSv1_1);

    const util::CurlException curl("unable to set URL", CURLE_OUT_OF_MEMORY);
    EXPECT_STREQ("unable to set URL: Out of memory", curl.what());
    EXPECT_EQ(CURLE_OUT_OF_MEMORY, curl.getCode());
    EXPECT_STREQ("unable to set URL: no room",
                 util::CurlException("unable to set URL", CURLE_OUT_OF_MEMORY, "no room").what());
    EXPECT_STREQ("unable to multi_perform: Out of memory",
                 util::CurlmException("unable to multi_perform", CURLM_OUT_OF_MEMORY).what());
}

}  // namespace
