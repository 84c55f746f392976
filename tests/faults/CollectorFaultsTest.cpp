// A native kit agent (through getNXI) facing a collector that misbehaves: refused connections, a
// peer that stalls, closes in the middle of a frame, answers garbage, restarts, or presents a
// certificate the agent does not trust. In every case the application's calls return, the agent
// reaches a sound collector once one listens on the same port, the events it could not send are
// counted in its pings, and the log names the problem once instead of once per attempt.
// ctest-labels: threads
#include <apr_network_io.h>
#include <apr_time.h>
#include <gtest/gtest.h>
#include <qvnxi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication/BufferManager.h"
#include "agent/communication/EventSender.h"
#include "support/agent/ClassicTestAgent.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "support/base/TestCertificates.h"
#include "technology/sdk/NativeKitFixture.h"
#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKFunctionTable.h"
#include "technology/shared/FixedSizeBufferManager.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::ScratchDirectory;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

using StandIn = CollectorStandIn;

// A certificate and key for the stand-in's TLS end.
struct Tls {
    std::string cert;
    std::string key;
};

// The stand-in on a given loopback port (0: any), so that a restart can take the port of the
// one before; with tls it speaks TLS with that certificate.
StandIn::Options standIn(apr_port_t port, const std::string& script, const Tls* tls = nullptr) {
    StandIn::Options options;
    options.script = script;
    options.maxSeconds = 240;
    options.port = port;
    if (tls != nullptr) {
        options.transport = StandIn::TLS;
        options.cert = tls->cert;
        options.key = tls->key;
    }
    return options;
}

// A loopback port nobody listens on (taken and given back at once).
apr_port_t freePort() {
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, nullptr);
    apr_socket_t* socket = nullptr;
    apr_sockaddr_t* address = nullptr;
    apr_port_t port = 0;
    if (apr_sockaddr_info_get(&address, "127.0.0.1", APR_INET, 0, 0, pool) == APR_SUCCESS &&
        apr_socket_create(&socket, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool) == APR_SUCCESS &&
        apr_socket_bind(socket, address) == APR_SUCCESS) {
        apr_sockaddr_t* bound = nullptr;
        if (apr_socket_addr_get(&bound, APR_LOCAL, socket) == APR_SUCCESS) port = bound->port;
    }
    if (socket != nullptr) apr_socket_close(socket);
    apr_pool_destroy(pool);
    return port;
}

// A certificate for 127.0.0.1 signed by nobody the agent trusts.
const Tls* untrustedCertificate() {
    static ScratchDirectory directory("qvwrongcert");
    static Tls tls{directory.file("wrong.pem"), directory.file("wrong.key")};
    static const bool made =
        std::system(("cd " + quoted(directory.path()) +
                     " && openssl req -x509 -newkey rsa:2048 -nodes -keyout wrong.key -out wrong.pem -days 2"
                     " -subj '/CN=wrong' -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' >/dev/null 2>&1")
                        .c_str()) == 0;
    return made ? &tls : nullptr;
}

const Tls* trustedCertificate() {
    static Tls tls{testsupport::TestCertificates::get().file("good.pem"),
                   testsupport::TestCertificates::get().file("good.key")};
    return testsupport::TestCertificates::get().ok() ? &tls : nullptr;
}

// Start and end of the root path, and the entry and exit of each of its two methods.
constexpr int64_t EVENTS_PER_TRANSACTION = 6;

// An application thread running transactions (a root path with two nested calls) until
// stopped; counts the transactions whose calls all returned.
class Application {
public:
    explicit Application(NxiFunctionTable60300* nxi) : nxi_(nxi) {
        checkout_ = nxi_->get_method_id(nxi_->agent, "checkout", "shop.c", 10, "Shop", 0);
        ask_ = nxi_->get_method_id(nxi_->agent, "askPrice", "shop.c", 11, "Shop", 0);
        worker_ = std::thread([this] { run(); });
    }
    ~Application() { stop(); }

    void stop() {
        stopping_ = true;
        if (worker_.joinable()) worker_.join();
    }
    int64_t completed() const { return completed_.load(); }

    // Waits until count more transactions completed; false after seconds (a call hung).
    bool advances(int64_t count, int seconds) const {
        const int64_t target = completed() + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (completed() < target && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return completed() >= target;
    }

private:
    void run() {
        while (!stopping_) {
            const int32_t outer = nxi_->get_serial_no(nxi_->agent, checkout_, 1);
            nxi_->enter(nxi_->agent, checkout_, outer);
            const int32_t inner = nxi_->get_serial_no(nxi_->agent, ask_, 0);
            nxi_->enter(nxi_->agent, ask_, inner);
            nxi_->exit(nxi_->agent, ask_, inner);
            nxi_->exit(nxi_->agent, checkout_, outer);
            ++completed_;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    NxiFunctionTable60300* nxi_;
    int32_t checkout_ = 0;
    int32_t ask_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> completed_{0};
    std::thread worker_;
};

struct FaultCase {
    const char* name;
    const char* script;  // the first stand-in's script; null: nobody listens at first
    bool tls;            // the first stand-in presents a certificate the agent does not trust
    size_t minAttempts;  // connection attempts the fault stretch must see for the log check
    bool firstTakesEvents;  // the first stand-in completes handshakes and receives events
};

class CollectorFaultsTest : public ::testing::TestWithParam<FaultCase> {};

int64_t numberIn(const std::string& line, const char* key) {
    const std::string value = CollectorStandIn::field(line, key);
    return value.empty() ? 0 : std::atoll(value.c_str());
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The highest retry count the instrumentation channel logged.
size_t retriesIn(const std::string& log) {
    size_t most = 0;
    for (size_t at = log.find(" retries)"); at != std::string::npos; at = log.find(" retries)", at + 1)) {
        size_t start = log.rfind('(', at);
        if (start != std::string::npos) most = std::max(most, static_cast<size_t>(std::atoll(log.c_str() + start + 1)));
    }
    return most;
}

// Log lines at warning level or above.
std::vector<std::string> warnings(const std::string& log) {
    std::vector<std::string> result;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("] warning ") != std::string::npos || line.find("] severe ") != std::string::npos) {
            result.push_back(line);
        }
    }
    return result;
}

TEST_P(CollectorFaultsTest, ApplicationGoesOnAgentRecoversAndReportsItsDrops) {
    const FaultCase& c = GetParam();
    const Tls* wrong = nullptr;
    const Tls* good = nullptr;
    if (c.tls) {
        wrong = untrustedCertificate();
        good = trustedCertificate();
        if (wrong == nullptr || good == nullptr) GTEST_SKIP() << "openssl could not make the certificates";
    }

    std::unique_ptr<StandIn> first;
    apr_port_t port = 0;
    if (c.script != nullptr) {
        first.reset(new StandIn(standIn(0, c.script, wrong)));
        port = first->port();
    } else {
        port = freePort();
    }
    ASSERT_NE(0, port) << (first ? first->output() : std::string("no free port"));

    // Retries every second, a stalled peer given up after 2 s, and few event buffers, so that an
    // outage of seconds shows every behaviour, drops included.
    std::vector<std::string> options = {"ctimeout=1", "sotimeout=2", "buffers=1000"};
    if (c.tls) {
        options.push_back("usessl=true");
        options.push_back("sslcafile=" + testsupport::TestCertificates::get().file("ca.pem"));
    }
    const std::string collector = "127.0.0.1:" + std::to_string(port);
    // getNXI returns within its wait budget (1 s), here given a generous margin.
    auto starting = std::async(std::launch::async, [&] { return std::make_unique<nativekit::Kit>(collector, "1", options); });
    ASSERT_EQ(std::future_status::ready, starting.wait_for(std::chrono::seconds(60))) << "getNXI did not return";
    std::unique_ptr<nativekit::Kit> kit = starting.get();
    ASSERT_NE(nullptr, kit->table);
    technology::sdk::SDKAgent* agent = technology::sdk::SDKFunctionTable::agentOf(kit->table->agent);
    ASSERT_NE(nullptr, agent->getEventSender());
    auto* buffers = static_cast<technology::shared::FixedSizeBufferManager*>(agent->getEventSender()->getBufferManager());
    // The agent is losing events: root paths are refused above the saturation limit, or records
    // it had buffered were dropped.
    auto dropping = [buffers] {
        const uint32_t inUse = static_cast<uint32_t>(buffers->getChunkCount()) - buffers->getFreeChunkCount();
        return inUse > buffers->getSaturationLimit() || buffers->getDroppedRecordCount() > 0;
    };
    auto attempts = [&] {
        return std::max(first ? first->frames("connect").size() : size_t{0}, retriesIn(kit->logText()));
    };

    // The application's calls keep returning through the fault and the outage that follows. The
    // fault lasts until the agent has tried often enough to show a flood of log lines and, unless
    // the first stand-in takes events, is dropping events.
    Application application(kit->table);
    EXPECT_TRUE(application.advances(200, 60)) << "the application's calls did not return";
    EXPECT_TRUE(testsupport::waitUntil(60, [&] {
        if (attempts() < c.minAttempts) return false;
        return c.firstTakesEvents ? !first->frames("event", "MethodEntry").empty() : dropping();
    })) << attempts() << " attempts\n" << kit->logText();
    std::vector<std::string> pings = first ? first->frames("event", "Ping") : std::vector<std::string>();
    const size_t connections = first ? first->frames("connect").size() : 0;
    first.reset();
    // The outage: nobody listens until the agent is dropping events.
    EXPECT_TRUE(testsupport::waitUntil(60, dropping)) << "no events were dropped during the outage";
    EXPECT_TRUE(application.advances(200, 60)) << "the application's calls did not return";
    const std::string faultLog = kit->logText();

    // A sound stand-in on the same port: the agent finds it and sends there.
    StandIn sound(standIn(port, "", good));
    ASSERT_EQ(port, sound.port()) << sound.output();
    EXPECT_TRUE(sound.waitFor(60, [](const StandIn& s) { return !s.frames("event", "MethodEntry").empty(); }))
        << "no events arrived after the collector came back\n" << kit->logText();
    // Whatever the agent lost, it reports in its pings: events it could not buffer, and records
    // it had buffered but could not deliver.
    const uint64_t undelivered = buffers->getDroppedRecordCount();
    int64_t discarded = 0;
    int64_t skipped = 0;
    EXPECT_TRUE(sound.waitFor(30, [&](const StandIn& s) {
        std::vector<std::string> all = pings;
        for (const std::string& ping : s.frames("event", "Ping")) all.push_back(ping);
        discarded = skipped = 0;
        for (const std::string& ping : all) {
            discarded += numberIn(ping, "discardedEvents");
            skipped += numberIn(ping, "skippedChainletEvents");
        }
        return discarded + skipped > 0 && discarded >= static_cast<int64_t>(undelivered);
    })) << "pings reported " << discarded << " discarded and " << skipped << " skipped events; "
        << undelivered << " records were not delivered";
    EXPECT_TRUE(application.advances(100, 60)) << "the application's calls did not return";
    application.stop();

    // Nothing is lost unaccounted: once the agent has logged off (its last ping and the end of
    // its stream sent), every transaction arrived, was skipped whole (its path never started),
    // or lost events that a ping counted. A stand-in stopped with bytes still unread loses them
    // where no agent can see it, so the restart case leaves this to the soak.
    if (!c.firstTakesEvents) {
        const int64_t transactions = application.completed();
        kit->release();
        ASSERT_TRUE(sound.waitFor(30, [](const StandIn& s) { return !s.frames("event", "EventSenderEOF").empty(); }));
        int64_t events = 0;
        for (const char* kind : {"StartRootPath", "MethodEntry", "MethodExit", "EndPath"}) {
            events += static_cast<int64_t>(sound.frames("event", kind).size());
        }
        discarded = skipped = 0;
        for (const std::string& ping : sound.frames("event", "Ping")) {
            discarded += numberIn(ping, "discardedEvents");
            skipped += numberIn(ping, "skippedChainletEvents");
        }
        EXPECT_EQ(EVENTS_PER_TRANSACTION * transactions, events + discarded + EVENTS_PER_TRANSACTION * skipped)
            << transactions << " transactions, " << events << " events received, " << discarded << " discarded, "
            << skipped << " paths skipped";
    }

    // Each problem is named once, not once per attempt.
    const size_t tried = std::max(connections, retriesIn(faultLog));
    const std::vector<std::string> lines = warnings(faultLog);
    EXPECT_GE(tried, c.minAttempts) << "the stretch saw too few attempts to show a flood";
    EXPECT_LE(lines.size(), 4u) << tried << " attempts\n" << joined(lines);
}

const FaultCase FAULT_CASES[] = {
    {"Refused", nullptr, false, 5, false},
    {"Stall", R"({"default": {"part1": "stall"}})", false, 3, false},
    {"CloseMidFrame", R"({"default": {"part1": {"action": "close-mid", "cut": 2}}})", false, 5, false},
    {"Garbage", R"({"default": {"part1": {"action": "garbage", "bytes": "deadbeefdeadbeefdeadbeef"}}})", false, 5, false},
    {"Restart", "", false, 0, true},
    {"UntrustedCertificate", "", true, 5, false},
};
INSTANTIATE_TEST_SUITE_P(Modes, CollectorFaultsTest, ::testing::ValuesIn(FAULT_CASES),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
