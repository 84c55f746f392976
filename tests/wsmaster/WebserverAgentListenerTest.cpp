// ctest-labels: threads
// The master's report queue and UDP listener: compaction from the low watermark, drops at the high
// one counted as skipped events, the throttled warnings, records parsed one call at a time, the
// malformed datagram dropped whole, the traffic file with its credentials masked, and the port
// bound exclusively on 127.0.0.1.
#include <gtest/gtest.h>

#include <apr_pools.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "support/agent/ClassicTestAgent.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "support/ws/ReportReceiver.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/report/ReportLosses.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "technology/webserver/report/ReportSink.h"
#include "technology/webserver/report/UdpReportSink.h"
#include "util/AprException.h"
#include "util/AprPool.h"
#include "wsmaster/HeldReports.h"
#include "wsmaster/ReportBooks.h"
#include "wsmaster/ReportProtocolQueue.h"
#include "wsmaster/SubAgentRegistry.h"
#include "wsmaster/WebserverAgentListener.h"

namespace {

using agent::wsmaster::ReportProtocolQueue;
using agent::wsmaster::WebserverAgentListener;
using technology::ws::WebserverDebugFlags;
using technology::ws::ReportProtocol;

const char* const LOW_MESSAGE = "ReportProtocolQueue low watermark reached";
const char* const HIGH_MESSAGE = "ReportProtocolQueue high watermark reached";

class CountingReporter : public agent::wsmaster::SkippedEventReporter {
public:
    void report() override { ++count; }
    uint64_t count = 0;
};

// A clock the test moves.
struct FakeClock {
    int64_t now = 1700000000000000;  // microseconds since the epoch
    ReportProtocolQueue::Clock clock() {
        return [this] { return now; };
    }
};

// A buffer holding length bytes, as receive leaves it.
ReportProtocol* filled(ReportProtocolQueue& queue, uint32_t length) {
    ReportProtocol* report = queue.acquire();
    report->getBuffer().clear();
    std::memset(report->getStorage(), 0x5A, length);
    report->prepareParse(length);
    return report;
}

TEST(ReportProtocolQueue, CompactsFromTheLowWatermarkAndDropsAtTheHighOne) {
    testsupport::LogCapture log;
    CountingReporter reporter;
    FakeClock time;
    ReportProtocolQueue queue(log.get(), 2, 5, &reporter, time.clock());
    // Buffers below the low watermark keep their whole storage; the one that arrives at it
    // compacts every queued buffer, and every later one is compacted on arrival.
    const uint32_t lengths[] = {100, 200, 300, 400, 500, 600, 700, 800};
    for (uint32_t length : lengths) queue.push(filled(queue, length));
    EXPECT_EQ(queue.size(), 5u);
    EXPECT_EQ(queue.getDroppedCount(), 3u);
    EXPECT_EQ(reporter.count, 3u);
    EXPECT_EQ(log.countLines(LOW_MESSAGE), 1) << log.text();
    EXPECT_EQ(log.countLines(HIGH_MESSAGE), 1) << log.text();

    // Further drops within 600 s are counted but not logged; past them the throttle opens again
    // (shown with the low-watermark line, which the log does not fold as it folds repeated
    // warnings).
    queue.push(filled(queue, 10));
    time.now += ReportProtocolQueue::MESSAGE_INTERVAL_MICROS;
    queue.push(filled(queue, 10));
    EXPECT_EQ(log.countLines(HIGH_MESSAGE), 1);
    EXPECT_EQ(reporter.count, 5u);
    ReportProtocol* oldest = queue.pop();
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(oldest->getBuffer().limit(), lengths[0]);
    queue.release(oldest);
    time.now += 1;
    queue.push(filled(queue, 900));
    EXPECT_EQ(log.countLines(LOW_MESSAGE), 2) << log.text();

    // Oldest first, each holding only its datagram.
    const uint32_t left[] = {200, 300, 400, 500, 900};
    for (uint32_t length : left) {
        ReportProtocol* report = queue.pop();
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->getBuffer().limit(), length);
        EXPECT_EQ(report->getBuffer().storageSize(), length);
        queue.release(report);
    }
    EXPECT_EQ(queue.size(), 0u);
    // A wake-up lets an empty pop return at once.
    queue.wakeUp();
    EXPECT_EQ(queue.pop(), nullptr);

    // A compacted buffer taken again holds a whole datagram.
    ReportProtocol* again = filled(queue, ReportProtocol::CAPACITY);
    EXPECT_EQ(again->getBuffer().storageSize(), ReportProtocol::CAPACITY);
    queue.release(again);
}

TEST(ReportProtocolQueue, BelowTheLowWatermarkNothingIsCompacted) {
    ReportProtocolQueue queue(nullptr, 10, 20, nullptr);
    queue.push(filled(queue, 64));
    ReportProtocol* report = queue.pop();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->getBuffer().storageSize(), ReportProtocol::CAPACITY);
    queue.release(report);
}

// A burst's buffers go back to the system as they return: the pool keeps a bounded number.
TEST(ReportProtocolQueue, APoolAfterABurstKeepsABoundedNumberOfBuffers) {
    ReportProtocolQueue queue(nullptr, 2000, 50000, nullptr);
    constexpr uint32_t BURST = 3000;
    for (uint32_t i = 0; i < BURST; ++i) queue.push(filled(queue, 100));
    EXPECT_EQ(queue.size(), BURST);
    for (uint32_t i = 0; i < BURST; ++i) queue.release(queue.pop());
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_GT(queue.idleCount(), 0u);
    EXPECT_LE(queue.idleCount(), ReportProtocolQueue::IDLE_MAXIMUM);
    // Taken again, a buffer holds a whole datagram.
    ReportProtocol* again = filled(queue, ReportProtocol::CAPACITY);
    EXPECT_EQ(again->getBuffer().storageSize(), ReportProtocol::CAPACITY);
    queue.release(again);
}

// --- the listener ------------------------------------------------------------------------------------

// The listener's tests start from a web-server debug-flag word with no bit set.
struct ClearFlags {
    ClearFlags() { WebserverDebugFlags::set(~uint64_t{0}, false); }
    ~ClearFlags() { WebserverDebugFlags::reset(); }
};
void setTrafficFlag(bool on) { WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_TRAFFIC, on); }

// Records as a sub-agent writes them, kept as bytes.
class KeepingSink : public technology::ws::ReportSink {
public:
    bool send(const uint8_t* bytes, uint64_t size) override {
        records.emplace_back(bytes, bytes + size);
        return true;
    }
    std::vector<std::vector<uint8_t>> records;
};

std::vector<uint8_t> statusRecord(uint64_t slaveId, uint32_t status) {
    KeepingSink sink;
    ReportProtocol writer(nullptr, &sink);
    writer.sendSubAgentStatus(slaveId, status);
    return sink.records.at(0);
}

std::vector<uint8_t> entryWithHeaders() {
    KeepingSink sink;
    ReportProtocol writer(nullptr, &sink);
    writer.beginWebRequestEntry(0x700000001ull);
    writer.putInt(4, 42);
    writer.putUtf8String(1, "/login;jsessionid=j1");
    writer.putUtf8String(2, "user=ann&password=pw-555&next=%2Fcart");
    writer.putUtf8String(11, "https://shop.example/cb?state=s&access_token=tk-666");
    writer.putStringPair(20, "Authorization", "Basic c2VjcmV0");
    writer.putStringPair(20, "Referer", "https://shop.example/?apikey=ak-777");
    writer.putStringPair(20, "cookie", "session=abc123");
    writer.putStringPair(20, "Accept", "text/html");
    writer.putStringPair(20, "x-api_key", "k-987");
    writer.endWebRequestEntry();
    return sink.records.at(0);
}

// An event block as the PHP agent writes one: a method entry whose captured argument and
// attachment texts carry secrets (the layout only matters as bytes around the texts).
std::vector<uint8_t> eventBlockWithSecrets() {
    KeepingSink sink;
    ReportProtocol writer(nullptr, &sink);
    agent::communication::ByteBuffer* events = writer.beginEventBlock();
    events->putInt(3);
    events->putLong(0x700000001ll);
    events->putUTF8("mysql_connect(host=db password=ev-888 dbname=shop)", 200);
    events->putInt(7);
    events->putUTF8("/cart?item=9&session_token=ev-999", 200);
    events->putUTF8("plain", 20);
    writer.endEventBlock();
    return sink.records.at(0);
}

struct ListenerScene {
    explicit ListenerScene(int32_t low = 2000, int32_t high = 50000)
        : listener(low, high, log.get(), 0, &reporter, scratch.path().c_str()),
          sink(memory, nullptr, listener.getPort()) {}

    void send(const std::vector<uint8_t>& datagram) { ASSERT_TRUE(sink.send(datagram.data(), datagram.size())); }
    // Receives until count datagrams are queued (each receive waits at most 1 s).
    bool receiveQueued(uint32_t count) {
        return testsupport::waitUntil(20, [&] {
            listener.receive();
            return listener.getQueueSize() >= count;
        });
    }

    ClearFlags flags;
    testsupport::ScratchDirectory scratch{"qvwslistener"};
    testsupport::LogCapture log;
    CountingReporter reporter;
    WebserverAgentListener listener;
    util::AprPool memory{static_cast<apr_pool_t*>(nullptr), "ListenerTest"};
    technology::ws::UdpReportSink sink;
};

TEST(WebserverAgentListener, ADatagramOfTwoRecordsIsParsedOverTwoCalls) {
    ListenerScene scene;
    ASSERT_NE(scene.listener.getPort(), 0);
    std::vector<uint8_t> datagram = statusRecord(0x800000001ull, 2);
    const std::vector<uint8_t> second = statusRecord(0x800000002ull, 3);
    datagram.insert(datagram.end(), second.begin(), second.end());
    scene.send(datagram);
    ASSERT_TRUE(scene.receiveQueued(1));

    testsupport::RecordingVisitor visitor;
    EXPECT_EQ(scene.listener.processNextReport(visitor), second.size());
    EXPECT_EQ(visitor.text(), "sendSubAgentStatus 34359738369 2\n");
    EXPECT_EQ(scene.listener.processNextReport(visitor), second.size());
    EXPECT_EQ(visitor.text(), "sendSubAgentStatus 34359738369 2\nsendSubAgentStatus 34359738370 3\n");
    EXPECT_EQ(scene.listener.getQueueSize(), 0u);
    // Nothing queued: the report thread comes back empty-handed within its wait.
    EXPECT_EQ(scene.listener.processNextReport(visitor), 0u);
}

// --- senders the master does not know yet -------------------------------------------------------

// Counts skipped paths apart from the other losses.
class PathCountingReporter : public agent::wsmaster::SkippedEventReporter {
public:
    void report() override { ++discarded; }
    void reportSkippedPath() override { ++skippedPaths; }
    uint64_t discarded = 0;
    uint64_t skippedPaths = 0;
};

std::vector<uint8_t> entryRecord(uint64_t slaveId, int32_t pathId) {
    KeepingSink sink;
    ReportProtocol writer(nullptr, &sink);
    writer.beginWebRequestEntry(slaveId);
    writer.putInt(4, pathId);
    writer.putUtf8String(1, "/held");
    writer.endWebRequestEntry();
    return sink.records.at(0);
}

std::vector<uint8_t> exitRecord(uint64_t slaveId, int32_t pathId) {
    KeepingSink sink;
    ReportProtocol writer(nullptr, &sink);
    writer.beginWebRequestExit(slaveId);
    writer.putInt(4, pathId);
    writer.endWebRequestExit();
    return sink.records.at(0);
}

std::vector<uint8_t> registrationRecord(uint64_t slaveId, const char* name) {
    KeepingSink sink;
    ReportProtocol writer(nullptr, &sink);
    technology::ws::SubAgentProperties properties;
    properties.id = slaveId;
    properties.name = name;
    writer.sendSubAgentProperties(properties);
    return sink.records.at(0);
}

// A master whose registry takes every sender but the one named "refused".
class RegisteringVisitor : public testsupport::RecordingVisitor {
public:
    void sendSubAgentProperties(const technology::ws::SubAgentProperties& properties) override {
        testsupport::RecordingVisitor::sendSubAgentProperties(properties);
        if (!properties.name.equals("refused")) known.insert(properties.id);
    }
    std::set<uint64_t> known;
};

// Parses what was queued (records fed through the queue as receive leaves them, from the port
// source).
void feed(WebserverAgentListener& listener, const std::vector<std::vector<uint8_t>>& datagrams,
          RegisteringVisitor& visitor, uint32_t source = 0) {
    for (const std::vector<uint8_t>& datagram : datagrams) {
        ReportProtocol* report = listener.getQueue().acquire();
        ReportProtocolQueue::load(report, datagram.data(), static_cast<uint32_t>(datagram.size()));
        report->setSource(source);
        listener.getQueue().push(report);
    }
    while (listener.getQueueSize() > 0) listener.processNextReport(visitor);
}

// What arrives before its sender registered is parsed once it has, in arrival order; a refused
// sender's is dropped uncounted; what waits too long is counted by kind.
TEST(WebserverAgentListener, UnknownSendersAreHeldUntilTheyRegister) {
    testsupport::LogCapture log;
    PathCountingReporter reporter;
    FakeClock time;
    ClearFlags flags;
    WebserverAgentListener listener(2000, 50000, log.get(), 0, &reporter, "", time.clock());
    RegisteringVisitor visitor;
    listener.holdUnknownSenders([&visitor](uint64_t id) { return visitor.known.count(id) != 0; });
    constexpr uint64_t LATE = 0x700000001ull;
    constexpr uint64_t KNOWN = 0x700000002ull;
    constexpr uint64_t REFUSED = 0x700000003ull;
    constexpr uint64_t SILENT = 0x700000004ull;
    feed(listener, {registrationRecord(KNOWN, "segment")}, visitor);
    visitor.clear();

    feed(listener,
         {entryRecord(LATE, 1), statusRecord(KNOWN, 5), exitRecord(LATE, 1), registrationRecord(REFUSED, "refused"),
          entryRecord(REFUSED, 3), entryRecord(SILENT, 4), exitRecord(SILENT, 4)},
         visitor);
    const auto has = [&visitor](const std::string& line) { return visitor.text().find(line) != std::string::npos; };
    EXPECT_TRUE(has("sendSubAgentStatus " + std::to_string(KNOWN) + " 5")) << visitor.text();
    EXPECT_TRUE(has("sendSubAgentProperties " + std::to_string(REFUSED))) << visitor.text();
    EXPECT_FALSE(has("beginWebRequest")) << "nothing of the senders not known yet was parsed\n" << visitor.text();
    EXPECT_EQ(4u, listener.getHeldReports().heldCount()) << "the refused sender's entry is not kept";
    visitor.clear();

    feed(listener, {registrationRecord(LATE, "segment"), exitRecord(LATE, 2)}, visitor);
    const std::string text = visitor.text();
    EXPECT_EQ(0u, text.find("sendSubAgentProperties " + std::to_string(LATE))) << text;
    const size_t entry = text.find("beginWebRequestEntry " + std::to_string(LATE));
    const size_t firstExit = text.find("beginWebRequestExit " + std::to_string(LATE));
    ASSERT_NE(entry, std::string::npos) << text;
    ASSERT_NE(firstExit, std::string::npos) << text;
    EXPECT_LT(entry, firstExit) << "held datagrams keep their order, ahead of what came after the registration";
    EXPECT_NE(text.find("int 4 1", firstExit), std::string::npos) << text;
    EXPECT_NE(text.find("int 4 2", text.find("int 4 1", firstExit)), std::string::npos) << text;
    EXPECT_EQ(std::string::npos, text.find(std::to_string(REFUSED))) << text;
    EXPECT_EQ(2u, listener.getHeldReports().heldCount()) << "the silent sender's entry and exit";

    // The silent sender's wait ends counted: its entry as a skipped path, its exit as discarded.
    time.now += agent::wsmaster::HeldReports::HOLD_MICROS + 2000000;
    testsupport::RecordingVisitor idle;
    listener.processNextReport(idle);
    EXPECT_EQ(0u, listener.getHeldReports().heldCount());
    EXPECT_EQ(1u, reporter.skippedPaths);
    EXPECT_EQ(1u, reporter.discarded);
}

// A sub-agent process's registration with the entries it sent before it on its socket, as the
// books read it.
std::vector<uint8_t> bookedRegistration(uint64_t slaveId, const char* name, int32_t slot, uint64_t sent) {
    KeepingSink sink;
    ReportProtocol writer(nullptr, &sink);
    technology::ws::SubAgentProperties properties;
    properties.id = slaveId;
    properties.name = name;
    properties.properties["subagent.pid"] = std::to_string(1000 + slot);
    properties.properties[technology::ws::BOOKS_SLOT_PROPERTY] = std::to_string(slot);
    properties.properties[technology::ws::SENT_ENTRIES_PROPERTY] = std::to_string(sent);
    writer.sendSubAgentProperties(properties);
    return sink.records.at(0);
}

// A master with books over a segment's books table (booked, by slot) that outlives it: every
// registration takes its process's unbooked entries as skipped paths, as the master agent does.
class BookingVisitor : public RegisteringVisitor {
public:
    BookingVisitor(agent::wsmaster::ReportBooks& books, std::map<int32_t, uint32_t>& segment)
        : books_(books), segment_(segment) {}
    void beginWebRequestEntry(uint64_t slaveId) override {
        RegisteringVisitor::beginWebRequestEntry(slaveId);
        ++paths;
    }
    void sendSubAgentProperties(const technology::ws::SubAgentProperties& properties) override {
        RegisteringVisitor::sendSubAgentProperties(properties);
        if (known.count(properties.id) == 0) return;
        const int32_t slot = std::stoi(properties.properties.at(technology::ws::BOOKS_SLOT_PROPERTY));
        const auto pid = static_cast<uint32_t>(std::stoul(properties.properties.at("subagent.pid")));
        const uint64_t sent = std::stoull(properties.properties.at(technology::ws::SENT_ENTRIES_PROPERTY));
        skipped += books_.registration(agent::wsmaster::ReportBooks::Process{pid, 1, slot}, sent, true, segment_[slot]);
        books_.markCounted(0);
        books_.onPingsWriting(0);
    }
    uint64_t paths = 0;
    uint64_t skipped = 0;

private:
    agent::wsmaster::ReportBooks& books_;
    std::map<int32_t, uint32_t>& segment_;
};

// The children of one server share its slave id and send on a socket each. Masters one after the
// other, each killed after what it was fed: every entry sent is a path or a skipped path once,
// whichever child registered with which master first, and one refused first.
TEST(WebserverAgentListener, NoEntryBecomesEventsBeforeItsProcessRegistered) {
    constexpr uint64_t SERVER = 0x800000010ull;
    constexpr uint32_t FIRST = 40001;
    constexpr uint32_t SECOND = 40002;
    using Datagrams = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
    const std::vector<uint8_t> entry = entryRecord(SERVER, 1);
    const struct {
        const char* name;
        std::vector<Datagrams> masters;
        uint64_t sent;
    } cases[] = {
        {"the second child's entries reach a master that only the first one registered with",
         {{{FIRST, bookedRegistration(SERVER, "segment", 1, 0)}, {SECOND, entry}, {SECOND, entry}, {SECOND, entry}},
          {{SECOND, bookedRegistration(SERVER, "segment", 2, 3)}}},
         3},
        {"a child registers after its entries",
         {{{SECOND, entry},
           {FIRST, bookedRegistration(SERVER, "segment", 1, 0)},
           {SECOND, entry},
           {SECOND, bookedRegistration(SERVER, "segment", 2, 2)},
           {SECOND, entry}},
          {{SECOND, bookedRegistration(SERVER, "segment", 2, 3)}}},
         3},
        {"a child refused at first",
         {{{SECOND, entry},
           {SECOND, bookedRegistration(SERVER, "refused", 2, 1)},
           {SECOND, entry},
           {SECOND, bookedRegistration(SERVER, "segment", 2, 2)}}},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<int32_t, uint32_t> segment;
        uint64_t paths = 0;
        uint64_t skipped = 0;
        for (const Datagrams& datagrams : c.masters) {
            agent::wsmaster::ReportBooks books([&segment](const agent::wsmaster::ReportBooks::Process& process,
                                                          uint32_t booked) { segment[process.slot] = booked; });
            WebserverAgentListener listener(2000, 50000, nullptr, 0, nullptr, "");
            BookingVisitor visitor(books, segment);
            listener.holdUnknownSenders([&visitor](uint64_t id) { return visitor.known.count(id) != 0; });
            listener.keepBooks(&books);
            for (const auto& datagram : datagrams) feed(listener, {datagram.second}, visitor, datagram.first);
            paths += visitor.paths;
            skipped += visitor.skipped;
        }
        EXPECT_EQ(c.sent, paths + skipped) << paths << " paths, " << skipped << " skipped";
    }
}

// Past its room the store counts instead of keeping; the exits of the entries it kept still fit.
// A books file's slots as the sub-agents claim them and the masters book in them: a slot's words
// name its owner, and a master writes only into a slot that names the process it books for.
struct BooksSlots {
    struct Slot {
        uint32_t pid = 0;
        uint32_t token = 0;
        uint32_t booked = 0;
    };
    void claim(uint32_t port, uint32_t pid, uint32_t token) { slots[port] = Slot{pid, token, 0}; }
    bool owned(const agent::wsmaster::ReportBooks::Process& process) const {
        const auto found = slots.find(static_cast<uint32_t>(process.slot));
        return found != slots.end() && found->second.pid == process.pid && found->second.token == process.token;
    }
    // Books written into them, their owners read from them, as the master agent has it.
    void follow(agent::wsmaster::ReportBooks& books) {
        books.setOwner([this](uint32_t port, agent::wsmaster::ReportBooks::Process& process, uint32_t& booked) {
            const auto found = slots.find(port);
            if (found == slots.end() || found->second.pid == 0) return false;
            process = agent::wsmaster::ReportBooks::Process{found->second.pid, found->second.token,
                                                            static_cast<int32_t>(port)};
            booked = found->second.booked;
            return true;
        });
    }
    agent::wsmaster::ReportBooks::Writer writer() {
        return [this](const agent::wsmaster::ReportBooks::Process& process, uint32_t booked) {
            if (owned(process)) slots[static_cast<uint32_t>(process.slot)].booked = booked;
        };
    }
    std::map<uint32_t, Slot> slots;
};

// A port that a gone process had and a new process took (a sibling under the same slave id, or a
// process of another server): each process's entries are a path or a skipped path once, the new
// one's held entries are not taken for the gone one's, and the gone one's entries held past their
// wait are not booked in the new one's slot, which would leave the new one's losses in a later
// kill counted short.
TEST(WebserverAgentListener, AReusedPortsNewProcessIsBookedApartFromItsEarlierOne) {
    constexpr uint64_t SERVER = 0x800000020ull;
    constexpr uint64_t OTHER_SERVER = 0x800000021ull;
    constexpr uint32_t PORT = 40010;
    // REGISTER_SLOTLESS: a registration without a books slot, from a process that sends on the
    // socket of the port's owner (a server's child that could not make its own).
    enum Kind { CLAIM, SEND, LOSE, REGISTER, REGISTER_SLOTLESS, EXPIRE, KILL };
    struct Step {
        Kind kind;
        uint32_t pid;
        uint32_t count;
    };
    struct Sender {
        uint64_t slaveId;
        uint64_t sent;
    };
    const struct {
        const char* name;
        uint64_t secondServer;
        std::vector<Step> steps;
    } cases[] = {
        {"a sibling's entries held until it registers, on the port a registered process had",
         SERVER,
         {{CLAIM, 1, 0}, {REGISTER, 1, 0}, {SEND, 1, 2}, {CLAIM, 2, 0}, {SEND, 2, 3}, {REGISTER, 2, 0}, {SEND, 2, 1}}},
        {"another server's process held on the port a registered process had",
         OTHER_SERVER,
         {{CLAIM, 1, 0}, {REGISTER, 1, 0}, {SEND, 1, 2}, {CLAIM, 2, 0}, {SEND, 2, 3}, {REGISTER, 2, 0}}},
        {"the new process's held entries reach the next master",
         SERVER,
         {{CLAIM, 1, 0}, {REGISTER, 1, 0}, {SEND, 1, 2}, {CLAIM, 2, 0}, {SEND, 2, 3}, {KILL, 0, 0}, {REGISTER, 2, 0}}},
        {"the gone process's entries expire after the new one registered, then a kill",
         SERVER,
         {{CLAIM, 1, 0},
          {SEND, 1, 2},
          {CLAIM, 2, 0},
          {REGISTER, 2, 0},
          {SEND, 2, 2},
          {EXPIRE, 0, 0},
          {LOSE, 2, 3},
          {KILL, 0, 0},
          {REGISTER, 2, 0}}},
        {"three processes on the port in turn, the second never registered, then a kill",
         SERVER,
         {{CLAIM, 1, 0},
          {SEND, 1, 1},
          {REGISTER, 1, 0},
          {CLAIM, 2, 0},
          {SEND, 2, 2},
          {CLAIM, 3, 0},
          {SEND, 3, 1},
          {REGISTER, 3, 0},
          {EXPIRE, 0, 0},
          {LOSE, 3, 1},
          {KILL, 0, 0},
          {REGISTER, 3, 0}}},
        {"a child on its parent's socket registers between the parent's registrations",
         SERVER,
         {{CLAIM, 1, 0},
          {REGISTER, 1, 0},
          {SEND, 1, 2},
          {SEND, 4, 2},
          {REGISTER_SLOTLESS, 4, 0},
          {SEND, 1, 1},
          {REGISTER, 1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BooksSlots slots;
        std::map<uint32_t, Sender> senders{
            {1, Sender{SERVER, 0}}, {2, Sender{c.secondServer, 0}}, {3, Sender{SERVER, 0}}, {4, Sender{SERVER, 0}}};
        uint64_t paths = 0;
        uint64_t skipped = 0;
        FakeClock time;
        const auto token = [](uint32_t pid) { return pid * 7 + 1; };
        auto masterRun = [&](std::vector<Step>::const_iterator& step, std::vector<Step>::const_iterator end) {
            agent::wsmaster::ReportBooks books(slots.writer());
            slots.follow(books);
            PathCountingReporter reporter;
            WebserverAgentListener listener(2000, 50000, nullptr, 0, &reporter, "", time.clock());
            // Every registration takes its process's unbooked entries as skipped paths, as the master
            // agent does, with what earlier masters booked in the slot when it names the process.
            struct Visitor : RegisteringVisitor {
                void beginWebRequestEntry(uint64_t slaveId) override {
                    RegisteringVisitor::beginWebRequestEntry(slaveId);
                    ++paths;
                }
                void sendSubAgentProperties(const technology::ws::SubAgentProperties& properties) override {
                    RegisteringVisitor::sendSubAgentProperties(properties);
                    const auto& values = properties.properties;
                    const agent::wsmaster::ReportBooks::Process process{
                        static_cast<uint32_t>(std::stoul(values.at("subagent.pid"))),
                        static_cast<uint32_t>(std::stoul(values.at(technology::ws::PROCESS_TOKEN_PROPERTY))),
                        std::stoi(values.at(technology::ws::BOOKS_SLOT_PROPERTY))};
                    const bool known = slots->owned(process);
                    skipped += books->registration(process, std::stoull(values.at(technology::ws::SENT_ENTRIES_PROPERTY)),
                                                   known, known ? slots->slots[static_cast<uint32_t>(process.slot)].booked : 0);
                    books->markCounted(0);
                    books->onPingsWriting(0);
                }
                agent::wsmaster::ReportBooks* books = nullptr;
                BooksSlots* slots = nullptr;
                uint64_t paths = 0;
                uint64_t skipped = 0;
            } visitor;
            visitor.books = &books;
            visitor.slots = &slots;
            listener.holdUnknownSenders([&visitor](uint64_t id) { return visitor.known.count(id) != 0; });
            listener.keepBooks(&books);
            for (; step != end && step->kind != KILL; ++step) {
                Sender& sender = senders[step->pid];
                switch (step->kind) {
                    case CLAIM: slots.claim(PORT, step->pid, token(step->pid)); break;
                    case SEND:
                        for (uint32_t i = 0; i < step->count; ++i) {
                            feed(listener, {entryRecord(sender.slaveId, static_cast<int32_t>(i))}, visitor, PORT);
                        }
                        sender.sent += step->count;
                        break;
                    case LOSE: sender.sent += step->count; break;
                    case REGISTER:
                    case REGISTER_SLOTLESS: {
                        KeepingSink sink;
                        ReportProtocol writer(nullptr, &sink);
                        technology::ws::SubAgentProperties properties;
                        properties.id = sender.slaveId;
                        properties.name = "segment";
                        properties.properties["subagent.pid"] = std::to_string(step->pid);
                        properties.properties[technology::ws::PROCESS_TOKEN_PROPERTY] = std::to_string(token(step->pid));
                        properties.properties[technology::ws::BOOKS_SLOT_PROPERTY] =
                            step->kind == REGISTER ? std::to_string(PORT) : "-1";
                        properties.properties[technology::ws::SENT_ENTRIES_PROPERTY] = std::to_string(sender.sent);
                        writer.sendSubAgentProperties(properties);
                        feed(listener, {sink.records.at(0)}, visitor, PORT);
                        break;
                    }
                    case EXPIRE: {
                        time.now += agent::wsmaster::HeldReports::HOLD_MICROS + 2000000;
                        testsupport::RecordingVisitor idle;
                        listener.processNextReport(idle);
                        break;
                    }
                    case KILL: break;
                }
            }
            paths += visitor.paths;
            skipped += visitor.skipped + reporter.skippedPaths;
        };
        auto step = c.steps.cbegin();
        while (step != c.steps.cend()) {
            masterRun(step, c.steps.cend());
            if (step != c.steps.cend()) ++step;  // the kill
        }
        uint64_t sent = 0;
        for (const auto& sender : senders) sent += sender.second.sent;
        EXPECT_EQ(sent, paths + skipped) << paths << " paths, " << skipped << " skipped";
    }
}

TEST(HeldReports, WhatDoesNotFitIsCountedAndExitsHaveRoomBeyondTheEntries) {
    PathCountingReporter reporter;
    agent::wsmaster::HeldReports held(&reporter);
    const std::vector<uint8_t> entry(60000, 0);
    const uint64_t fit = agent::wsmaster::HeldReports::MAX_BYTES / entry.size();
    for (uint64_t i = 0; i < fit + 3; ++i) held.hold(1, 9, ReportProtocol::WEB_REQUEST_ENTRY, entry.data(), 60000, 0);
    EXPECT_EQ(fit, held.heldCount());
    EXPECT_EQ(3u, reporter.skippedPaths);
    for (uint64_t i = 0; i < 10; ++i) held.hold(1, 9, ReportProtocol::WEB_REQUEST_EXIT, entry.data(), 60000, 0);
    EXPECT_EQ(fit + 10, held.heldCount());
    EXPECT_EQ(0u, reporter.discarded);
    EXPECT_EQ(0u, held.take(1, 8).size()) << "another process of the sender";
    EXPECT_EQ(fit + 10, held.take(1, 9).size());
    EXPECT_EQ(0u, held.heldBytes());
}

// Datagrams sent to the listener's port from a plain socket; the count that went out.
uint32_t sendRaw(uint16_t port, const std::vector<uint8_t>& datagram, uint32_t times) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    uint32_t sent = 0;
    for (uint32_t i = 0; i < times; ++i) {
        if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
            static_cast<ssize_t>(datagram.size())) {
            ++sent;
        }
    }
    close(fd);
    return sent;
}

// A record padded with an event block to the given size.
std::vector<uint8_t> recordOfSize(uint32_t size) {
    std::vector<uint8_t> record = statusRecord(0x800000001ull, 2);
    const uint32_t tail = size - static_cast<uint32_t>(record.size());
    std::vector<uint8_t> block{0x01,
                               0x33,
                               0x2B,
                               0x8F,
                               static_cast<uint8_t>(tail >> 24),
                               static_cast<uint8_t>(tail >> 16),
                               static_cast<uint8_t>(tail >> 8),
                               static_cast<uint8_t>(tail),
                               0,
                               4};
    block.resize(tail, 0);
    record.insert(record.end(), block.begin(), block.end());
    return record;
}

// What the socket drops while nobody reads is counted by the kernel and reaches the reporter:
// every datagram sent was either read or counted.
TEST(WebserverAgentListener, DatagramsTheSocketDropsAreCounted) {
    ListenerScene scene;
    std::ifstream limit("/proc/sys/net/core/rmem_max");
    uint64_t maximum = 0;
    limit >> maximum;
    ASSERT_GT(maximum, 0u);
    const std::vector<uint8_t> datagram = recordOfSize(60000);
    // Twice what the receive buffer can hold at most (the kernel doubles the limit).
    const uint32_t times = static_cast<uint32_t>(4 * maximum / datagram.size()) + 16;
    const uint32_t sent = sendRaw(scene.listener.getPort(), datagram, times);
    ASSERT_GT(sent, 0u);
    // Reads until a wait finds the socket empty.
    uint32_t queued = 0;
    do {
        queued = scene.listener.getQueueSize();
        scene.listener.receive();
    } while (scene.listener.getQueueSize() > queued);
    EXPECT_GT(scene.listener.getSocketDropCount(), 0u);
    EXPECT_EQ(queued + scene.listener.getSocketDropCount(), sent);
    EXPECT_EQ(scene.reporter.count, scene.listener.getSocketDropCount());
    EXPECT_EQ(scene.log.countLines("report datagrams that the UDP socket dropped before they were read"), 1)
        << scene.log.text();
}

// Datagrams longer than a report buffer (up to the largest UDP datagram) are dropped whole and
// counted, never parsed cut; one of exactly a buffer's size is read whole.
TEST(WebserverAgentListener, DatagramsLongerThanABufferAreCountedNotCut) {
    ListenerScene scene;
    const uint16_t port = scene.listener.getPort();
    const uint32_t sizes[] = {65501, 65504, 65507};
    for (uint32_t size : sizes) ASSERT_EQ(sendRaw(port, recordOfSize(size), 1), 1u) << size;
    ASSERT_EQ(sendRaw(port, recordOfSize(ReportProtocol::CAPACITY), 1), 1u);
    ASSERT_TRUE(scene.receiveQueued(1));
    EXPECT_EQ(scene.listener.getQueueSize(), 1u);
    EXPECT_EQ(scene.listener.getOversizedCount(), 3u);
    EXPECT_EQ(scene.reporter.count, 3u);
    testsupport::RecordingVisitor visitor;
    EXPECT_EQ(scene.listener.processNextReport(visitor), 22u);
    EXPECT_EQ(visitor.text(), "sendSubAgentStatus 34359738369 2\n");
    EXPECT_EQ(scene.listener.processNextReport(visitor), ReportProtocol::CAPACITY - 22u);
    EXPECT_EQ(scene.listener.getMalformedCount(), 0u);
}

// A buffer holds what its datagrams need and keeps it: taken again it is not grown for a datagram
// of the size it held, neither by the parse nor by going back to the pool; past the low watermark
// it is cut only when it holds more than COMPACT_SLACK bytes beyond its datagram.
TEST(ReportProtocolQueue, BuffersAreSizedToTheirDatagramsAndReusedWithoutRegrowth) {
    constexpr uint32_t SLACK = ReportProtocolQueue::COMPACT_SLACK;
    struct Case {
        uint32_t size;
        uint32_t storage;  // what loading it into a new buffer takes
    };
    const Case cases[] = {{22, SLACK}, {SLACK, SLACK}, {SLACK + 1, 2 * SLACK}, {4000, 16 * SLACK},
                          {ReportProtocol::CAPACITY, ReportProtocol::CAPACITY}};
    const std::vector<uint8_t> small = statusRecord(0x800000009ull, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Every datagram arrives past the low watermark.
        ReportProtocolQueue queue(nullptr, 0, 100, nullptr);
        const std::vector<uint8_t> datagram = c.size == small.size() ? small : recordOfSize(c.size);
        ReportProtocol* report = queue.acquire();
        EXPECT_EQ(report->getBuffer().storageSize(), 0u);
        ReportProtocolQueue::load(report, datagram.data(), c.size);
        EXPECT_EQ(report->getBuffer().storageSize(), c.storage);
        queue.push(report);
        ASSERT_EQ(queue.pop(), report);
        EXPECT_EQ(report->getBuffer().storageSize(), c.storage) << "within the slack: not cut";
        testsupport::RecordingVisitor visitor;
        uint32_t remaining = 0;
        EXPECT_EQ(report->parse(&visitor, &remaining), c.size == small.size() ? c.size : 22u);
        EXPECT_EQ(visitor.text().rfind("sendSubAgentStatus", 0), 0u) << visitor.text();
        queue.release(report);
        ASSERT_EQ(queue.acquire(), report);
        EXPECT_EQ(report->getBuffer().storageSize(), c.storage);
        ReportProtocolQueue::load(report, datagram.data(), c.size);
        EXPECT_EQ(report->getBuffer().storageSize(), c.storage) << "the same size again: not grown";
        EXPECT_EQ(std::memcmp(report->getStorage(), datagram.data(), c.size), 0);
        // A short datagram in a large buffer is compacted on arrival.
        ReportProtocolQueue::load(report, small.data(), static_cast<uint32_t>(small.size()));
        queue.push(report);
        ASSERT_EQ(queue.pop(), report);
        EXPECT_EQ(report->getBuffer().storageSize(), c.storage - small.size() > SLACK ? small.size() : c.storage);
        queue.release(report);
    }
}

// A burst of ordinary datagrams leaves at most IDLE_MAXIMUM buffers, each still sized to what it
// held.
TEST(ReportProtocolQueue, ABurstLeavesBoundedBuffersSizedToTheirDatagrams) {
    ReportProtocolQueue queue(nullptr, 2000, 50000, nullptr);
    const std::vector<uint8_t> datagram = recordOfSize(300);
    constexpr uint32_t BURST = 3000;
    for (uint32_t i = 0; i < BURST; ++i) {
        ReportProtocol* report = queue.acquire();
        ReportProtocolQueue::load(report, datagram.data(), static_cast<uint32_t>(datagram.size()));
        queue.push(report);
    }
    for (uint32_t i = 0; i < BURST; ++i) queue.release(queue.pop());
    const uint32_t idle = queue.idleCount();
    EXPECT_GT(idle, 0u);
    EXPECT_LE(idle, ReportProtocolQueue::IDLE_MAXIMUM);
    std::vector<ReportProtocol*> kept(idle);
    queue.acquire(kept.data(), idle);
    for (ReportProtocol* report : kept) EXPECT_EQ(report->getBuffer().storageSize(), 2 * ReportProtocolQueue::COMPACT_SLACK);
    for (ReportProtocol* report : kept) queue.release(report);
}

// One read brings several datagrams, one of them too long: it is counted and dropped, and every
// other one is queued in order with its own bytes.
TEST(WebserverAgentListener, ATooLongDatagramInABatchIsCountedAndTheOthersKept) {
    ListenerScene scene;
    const uint16_t port = scene.listener.getPort();
    ASSERT_EQ(sendRaw(port, statusRecord(0x800000001ull, 1), 1), 1u);
    ASSERT_EQ(sendRaw(port, recordOfSize(ReportProtocol::CAPACITY + 1), 1), 1u);
    ASSERT_EQ(sendRaw(port, recordOfSize(4000), 1), 1u);
    ASSERT_EQ(sendRaw(port, statusRecord(0x800000003ull, 3), 1), 1u);
    ASSERT_TRUE(scene.receiveQueued(3));
    EXPECT_EQ(scene.listener.getQueueSize(), 3u);
    EXPECT_EQ(scene.listener.getOversizedCount(), 1u);
    EXPECT_EQ(scene.reporter.count, 1u);
    testsupport::RecordingVisitor visitor;
    EXPECT_EQ(scene.listener.processNextReport(visitor), 22u);
    EXPECT_EQ(scene.listener.processNextReport(visitor), 22u);
    EXPECT_EQ(visitor.text(), "sendSubAgentStatus 34359738369 1\nsendSubAgentStatus 34359738369 2\n");
    EXPECT_EQ(scene.listener.processNextReport(visitor), 4000u - 22u);
    EXPECT_EQ(scene.listener.processNextReport(visitor), 22u);
    const std::string last = "sendSubAgentStatus 34359738371 3\n";
    const std::string text = visitor.text();
    EXPECT_EQ(text.compare(text.size() - last.size(), last.size(), last), 0) << text;
    EXPECT_EQ(scene.listener.getMalformedCount(), 0u);
}

// The host's stop comes while the report thread is inside what the receive loop read in more
// than one batch: every datagram sent is parsed in order or still queued, and the queued ones are
// freed with the listener.
TEST(WebserverAgentListener, AStopInsideTheBatchesLosesNothing) {
    ListenerScene scene;
    constexpr uint32_t SENT = 3 * WebserverAgentListener::RECEIVE_BATCH;
    constexpr uint32_t BEFORE_STOP = SENT / 2;
    for (uint32_t i = 0; i < SENT; ++i) scene.send(statusRecord(0x800000000ull + i, 2));
    std::atomic<bool> running{true};
    uint32_t parsed = 0;
    testsupport::RecordingVisitor visitor;
    std::thread reportThread([&] {
        while (running.load()) {
            if (scene.listener.processNextReport(visitor) > 0 && ++parsed == BEFORE_STOP) running.store(false);
        }
    });
    const bool stopped = testsupport::waitUntil(20, [&] {
        scene.listener.receive();
        return !running.load();
    });
    running.store(false);
    scene.listener.getQueue().wakeUp();
    reportThread.join();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(parsed, BEFORE_STOP);
    // What the socket still holds is read as the loop would after a restart.
    EXPECT_TRUE(scene.receiveQueued(SENT - BEFORE_STOP));
    EXPECT_EQ(scene.listener.getQueueSize(), SENT - BEFORE_STOP);
    std::string expected;
    for (uint32_t i = 0; i < BEFORE_STOP; ++i) {
        expected += "sendSubAgentStatus " + std::to_string(0x800000000ull + i) + " 2\n";
    }
    EXPECT_EQ(visitor.text(), expected);
    EXPECT_EQ(scene.listener.getSocketDropCount() + scene.listener.getOversizedCount(), 0u);
}

TEST(WebserverAgentListener, AMalformedDatagramIsDroppedWholeWithOneWarningPer120Seconds) {
    ListenerScene scene;
    std::vector<uint8_t> broken = statusRecord(0x800000001ull, 2);
    broken[3] ^= 0xFF;  // the version
    const std::vector<uint8_t> good = statusRecord(0x800000003ull, 4);
    std::vector<uint8_t> brokenThenGood = broken;
    brokenThenGood.insert(brokenThenGood.end(), good.begin(), good.end());
    scene.send(brokenThenGood);
    scene.send(broken);
    scene.send(good);
    ASSERT_TRUE(scene.receiveQueued(3));

    testsupport::RecordingVisitor visitor;
    EXPECT_EQ(scene.listener.processNextReport(visitor), 0u);
    EXPECT_EQ(scene.listener.processNextReport(visitor), 0u);
    EXPECT_GT(scene.listener.processNextReport(visitor), 0u);
    // The record behind the bad one went with it.
    EXPECT_EQ(visitor.text(), "sendSubAgentStatus 34359738371 4\n");
    EXPECT_EQ(scene.listener.getMalformedCount(), 2u) << "each counted, though logged once";
    EXPECT_EQ(scene.log.countLines("Ignoring malformed data retrieved over UDP: "), 1) << scene.log.text();
    EXPECT_TRUE(scene.log.contains("(suppressing for the next 120 s)")) << scene.log.text();
}

TEST(WebserverAgentListener, TheTrafficFileFollowsTheFlagAndMasksCredentials) {
    ListenerScene scene;
    const std::string path = scene.listener.getTrafficFilePath().c_str();
    EXPECT_EQ(path, scene.scratch.path() + "/traffic_" + std::to_string(platform::currentProcessId()) + ".wstraffic");
    scene.send(statusRecord(0x800000001ull, 1));
    ASSERT_TRUE(scene.receiveQueued(1));
    EXPECT_FALSE(std::ifstream(path).good());

    setTrafficFlag(true);
    std::vector<uint8_t> entry = entryWithHeaders();
    const std::vector<uint8_t> events = eventBlockWithSecrets();
    entry.insert(entry.end(), events.begin(), events.end());
    scene.send(entry);
    ASSERT_TRUE(scene.receiveQueued(2));
    setTrafficFlag(false);
    const std::vector<uint8_t> status = statusRecord(0x800000001ull, 5);
    scene.send(status);
    ASSERT_TRUE(scene.receiveQueued(3));
    EXPECT_TRUE(scene.log.contains("[debugTraffic] Logging all UDP traffic to " + path)) << scene.log.text();
    EXPECT_TRUE(scene.log.contains("[debugTraffic] Stopping UDP traffic logging")) << scene.log.text();

    const std::string file = testsupport::readWholeFile(path.c_str());
    ASSERT_GE(file.size(), 8u);
    EXPECT_EQ(file.substr(0, 4), std::string("\xFE\xCA\xFE\xCA", 4));
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(file[4 + i]);
    ASSERT_EQ(file.size(), 8u + length) << "one record: the datagram while the flag was on";
    const std::string dumped = testsupport::describeReport(std::vector<uint8_t>(file.begin() + 8, file.end()));
    for (const char* kept : {"pair 20 [Authorization] [***]", "pair 20 [cookie] [***]", "pair 20 [Accept] [text/html]",
                             "pair 20 [x-api_key] [***]", "int 4 42", "endWebRequestEntry",
                             "string 1 [/login;jsessionid=***]", "string 2 [user=ann&password=***&next=%2Fcart]",
                             "string 11 [https://shop.example/cb?state=s&access_token=***]",
                             "pair 20 [Referer] [https://shop.example/?apikey=***]"}) {
        EXPECT_NE(dumped.find(kept), std::string::npos) << kept << "\n" << dumped;
    }
    for (const char* secret : {"c2VjcmV0", "abc123", "k-987", "pw-555", "tk-666", "ak-777", "ev-888", "ev-999"}) {
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    }
    // The event block keeps its length and every byte but the secrets' own.
    const std::string expected = [&] {
        std::string text(events.begin(), events.end());
        text.replace(text.find("ev-888"), 6, "******");
        text.replace(text.find("ev-999"), 6, "******");
        return text;
    }();
    ASSERT_GE(file.size(), expected.size());
    EXPECT_EQ(expected, file.substr(file.size() - expected.size()));
    EXPECT_NE(file.find("dbname=shop)"), std::string::npos);

    // The queue itself has the datagram as it came.
    testsupport::RecordingVisitor visitor;
    scene.listener.processNextReport(visitor);
    scene.listener.processNextReport(visitor);
    EXPECT_NE(visitor.text().find("pair 20 [Authorization] [Basic c2VjcmV0]"), std::string::npos) << visitor.text();
}

TEST(WebserverAgentListener, ThePortIsNotShared) {
    ListenerScene scene;
    EXPECT_THROW(WebserverAgentListener(2000, 50000, nullptr, scene.listener.getPort(), nullptr, ""),
                 util::AprException);
}

}  // namespace
