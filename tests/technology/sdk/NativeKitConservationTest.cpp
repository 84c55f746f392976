// ctest-labels: threads
// Nothing a kit application makes is lost without a count. Against a collector that is stopped
// at the end, one that does not read, a closed port and a slow reader, every transaction event is
// received or counted as dropped, in a ping that arrived or in the shut-down warning, to the
// event; and no path arrives without its start.
#include <gtest/gtest.h>
#include <qvnxi.h>

#include <fstream>
#include <memory>
#include <string>

#include "NativeKitFixture.h"
#include "agent/communication/EventSender.h"
#include "support/base/EventBooks.h"
#include "technology/shared/FixedSizeBufferManager.h"

namespace {

using nativekit::Kit;
using testsupport::CollectorStandIn;

// get_serial_no starts the root path, enter and exit write the method's events, and the exit of
// the root method ends the path.
constexpr int EVENTS_PER_TRANSACTION = 4;
// Before and after the collector stops (the stopped collector's case adds what the machine's
// socket buffers hold).
constexpr int TRANSACTIONS_BEFORE = 20000;
constexpr int TRANSACTIONS_AFTER = 40000;
// The shut-down's flushes, shortened from 10 s and 2 s: the counts are what is tested.
constexpr int64_t SHUTDOWN_FLUSH_MICROS = 1000000;
constexpr int64_t FINAL_FLUSH_MICROS = 1000000;
// The stand-in that does not read starts reading this late, after the agent has gone (a few
// seconds of work on a loaded machine).
constexpr int DEAF_SECONDS = 30;
constexpr int RECORD_WAIT_SECONDS = 60;
// The stand-in's lifetime outlasts every wait of a case together (the handshake, the stop, the
// end of the event connection) with room for a loaded machine's work between them: one that ends
// first takes the connection's counts with it.
constexpr int STAND_IN_SECONDS = 400;
static_assert(STAND_IN_SECONDS > 2 * (2 * RECORD_WAIT_SECONDS + DEAF_SECONDS), "the stand-in outlives the waits");

enum class Peer { STOPPED_AT_THE_END, DOES_NOT_READ, CLOSED_PORT, SLOW };

struct PeerCase {
    const char* name;
    Peer peer;
    const char* script;
};

const PeerCase PEER_CASES[] = {
    {"StoppedAtTheEnd", Peer::STOPPED_AT_THE_END, ""},
    // Reads nothing for DEAF_SECONDS after the handshake.
    {"DoesNotRead", Peer::DOES_NOT_READ, R"({"channels": {"Eventsender": {"after": {"delay": 30}}}})"},
    {"ClosedPort", Peer::CLOSED_PORT, ""},
    {"SlowReader", Peer::SLOW, R"({"channels": {"Eventsender": {"readPause": 0.005}}})"},
};

// The largest buffer the kernel gives a TCP socket of this kind (the last of the file's three
// numbers), 0 when unreadable.
int64_t largestSocketBuffer(const char* file) {
    std::ifstream in(file);
    int64_t least = 0, initial = 0, largest = 0;
    in >> least >> initial >> largest;
    return in ? largest : 0;
}

// After the collector stops: more transactions than the pool and both sockets' buffers can hold
// on this machine (at least 100 bytes a transaction), so that the shut-down must drop some.
int transactionsAfterTheStop() {
    const int64_t buffers =
        largestSocketBuffer("/proc/sys/net/ipv4/tcp_rmem") + largestSocketBuffer("/proc/sys/net/ipv4/tcp_wmem");
    return static_cast<int>(TRANSACTIONS_AFTER + buffers / 100);
}

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

void makeTransactions(NxiFunctionTable60300* table, int32_t methodId, int count) {
    for (int i = 0; i < count; ++i) {
        const int32_t serial = table->get_serial_no(table->agent, methodId, 1);
        table->enter(table->agent, methodId, serial);
        table->exit(table->agent, methodId, serial);
    }
}

class NativeKitConservationTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(NativeKitConservationTest, EveryEventIsReceivedOrCounted) {
    const PeerCase& c = GetParam();
    CollectorStandIn::Options options;
    options.script = c.script;
    options.countEvents = true;
    options.maxSeconds = STAND_IN_SECONDS;
    std::unique_ptr<CollectorStandIn> standIn(new CollectorStandIn(options));
    ASSERT_TRUE(standIn->ready());
    const std::string collector = "127.0.0.1:" + std::to_string(standIn->port());
    if (c.peer == Peer::CLOSED_PORT) standIn.reset();  // nothing listens there any more

    Kit kit(collector, "4", {"buffers=4000"});
    ASSERT_NE(kit.table, nullptr);
    auto* agent = technology::sdk::SDKFunctionTable::agentOf(kit.table->agent);
    agent::communication::EventSender* sender = agent->getEventSender();
    ASSERT_NE(sender, nullptr);
    sender->setFinalFlushTimeout(FINAL_FLUSH_MICROS);
    auto* manager = dynamic_cast<technology::shared::FixedSizeBufferManager*>(sender->getBufferManager());
    ASSERT_NE(manager, nullptr);
    manager->setShutdownFlushTimeout(SHUTDOWN_FLUSH_MICROS);
    if (c.peer != Peer::CLOSED_PORT) {
        ASSERT_TRUE(standIn->waitFor(RECORD_WAIT_SECONDS, [](const CollectorStandIn& s) {
            return !s.frames("handshake").empty() && s.record().find("\"channel\": 102") != std::string::npos;
        }));
    }

    const int32_t methodId = kit.table->get_method_id(kit.table->agent, "work", "conservation.c", 1, "work", 0);
    makeTransactions(kit.table, methodId, TRANSACTIONS_BEFORE);
    int after = TRANSACTIONS_AFTER;
    if (c.peer == Peer::STOPPED_AT_THE_END) {
        ASSERT_TRUE(standIn->suspend());
        after = transactionsAfterTheStop();
    }
    makeTransactions(kit.table, methodId, after);
    kit.release();
    if (c.peer == Peer::STOPPED_AT_THE_END) {
        ASSERT_TRUE(standIn->resume());
    }
    const std::string log = kit.logText();

    if (standIn) {
        // The event connection's counts come when it ends (the stand-in has read what was sent).
        ASSERT_TRUE(standIn->waitFor(RECORD_WAIT_SECONDS + DEAF_SECONDS, testsupport::eventConnectionEnded))
            << standIn->output();
    }
    const testsupport::EventBooks books = testsupport::readEventBooks(standIn.get(), log);
    const int64_t made = static_cast<int64_t>(TRANSACTIONS_BEFORE + after) * EVENTS_PER_TRANSACTION;
    EXPECT_EQ(made, books.received + books.dropped() + books.skippedPaths() * EVENTS_PER_TRANSACTION)
        << books.describe();
    EXPECT_EQ(0, books.withoutStart);
    // Each of these peers makes the agent drop events: the shut-down says so, once.
    if (c.peer != Peer::SLOW) {
        EXPECT_TRUE(books.warned) << "no shut-down warning";
    }
    EXPECT_LE(occurrences(log, "shut-down could not deliver everything"), 1);
    if (c.peer == Peer::CLOSED_PORT) {
        // Shorter than a minute: the drops without a collector are told once, at the end.
        EXPECT_EQ(1, occurrences(log, "events dropped while no collector was connected")) << log;
    }
    EXPECT_EQ(std::string::npos, log.find("could not flush all buffers in 0 secs")) << "a flush that did not wait";
}

INSTANTIATE_TEST_SUITE_P(Peers, NativeKitConservationTest, ::testing::ValuesIn(PEER_CASES),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

}  // namespace
