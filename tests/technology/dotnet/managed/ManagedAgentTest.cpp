// ctest-labels: threads
// The managed agent's side of the .NET agent, played by the C program in managedagent/: the
// events it frames straight into the event buffers as the collector decodes them, the drop counts
// that reach the next ping, and the collector's settings that reach its callback sets as numbered
// properties, registration, commands and threads included.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ManagedAgent.h"
#include "agent/communication/EventBuffer.h"
#include "platform/host/Clr.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/ScopedVariable.h"
#include "support/base/ScratchDirectory.h"
#include "support/dotnet/ClrDriver.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/managed/DotNetController.h"
#include "technology/dotnet/managed/DotNetEventSender.h"
#include "util/Log.h"

namespace {

using technology::dotnet::managed::DotNetController;
using technology::dotnet::Profiler;
using testsupport::CollectorStandIn;
using testsupport::ScopedVariable;

// An event type the collector does not decode: its payload comes back as hexadecimal.
constexpr int32_t RAW_EVENT = 200;
constexpr int32_t SAMPLING_EVENT = 65;

// One profiler connected to a stand-in that runs script, initialised as the runtime does. The
// file ready() names exists once the test has registered what the script's commands wait for.
class AgentRun {
public:
    // An empty script becomes the empty JSON object. Failures throw, so a test that gets past the
    // constructor has an initialised profiler and needs no check of its own.
    explicit AgentRun(const std::string& script = "", const std::string& debugFlags = "")
        : standIn_(script.empty() ? std::string("{}") : script) {
        if (!standIn_.ready()) throw std::runtime_error("the stand-in did not start");
        const std::string server = "127.0.0.1:" + std::to_string(standIn_.port());
        set("QV_STORAGE", scratch_.path().c_str());
        set("QV_AGENTNAME", "managedagenttest");
        set("QV_AGENTACTIVE", "true");
        set("QV_KEEPDLLINMEMORY", "true");
        set("QV_SERVER", server.c_str());
        set("QV_WAIT", "10");
        set("QV_SOCKTIMEOUT", "3");
        set("QV_SUPPRESSCRASHDUMP", "true");
        set("QV_DEBUGFLAGS", debugFlags.empty() ? nullptr : debugFlags.c_str());
        set("QV_REGISTRY_DIR", nullptr);
        // The test plays the runtime's part and holds one reference, which shutDown() gives back
        // with Release().
        profiler_ = new Profiler(testsupport::ClrDriver::profilerClassId());
        profiler_->AddRef();
        profiler_->getLog()->setConsoleLevel(util::Log::NONE);
        profiler_->getLog()->setFileLevel(util::Log::FINEST);
        if (profiler_->Initialize(&runtime_) != platform::host::clr::S_OK)
            throw std::runtime_error("Initialize failed");
    }
    ~AgentRun() { shutDown(); }

    // Shuts the profiler down as the runtime does; the event channel ends with its final ping.
    void shutDown() {
        // A test may shut down early to read the final events; the destructor's second call then
        // finds no profiler and returns.
        if (profiler_ == nullptr) return;
        // The path has to be taken while the profiler still exists, so that log() can read the
        // file after the shutdown.
        logPath_ = profiler_->getLog()->getFileName().c_str();
        // Shutdown comes before Release because releasing the reference may destroy the object.
        profiler_->Shutdown();
        profiler_->Release();
        profiler_ = nullptr;
    }

    // Must not be called after shutDown(), which leaves the pointer null. The same holds for
    // controller().
    Profiler& profiler() { return *profiler_; }
    DotNetController& controller() { return *profiler_->getDotNetController(); }
    const CollectorStandIn& standIn() const { return standIn_; }
    std::string readyFile() const { return scratch_.file("registered"); }
    void ready() const {
        FILE* file = std::fopen(readyFile().c_str(), "w");
        if (file != nullptr) std::fclose(file);
    }
    std::string log() {
        if (profiler_ != nullptr) {
            // Lines may still be buffered, so they are flushed before the file is read. After a
            // shutdown the path saved there is used instead.
            profiler_->getLog()->flush();
            logPath_ = profiler_->getLog()->getFileName().c_str();
        }
        return testsupport::readWholeFile(logPath_);
    }

    // The event frames of type, by their first payload byte (the row number of the tables).
    std::map<int, std::string> rawPayloads() const {
        // Keyed by the first byte, so of two events with the same first byte only the later one
        // stays. Tests therefore give each raw message a first byte of its own.
        std::map<int, std::string> payloads;
        for (const std::string& line : standIn_.frames("event")) {
            if (CollectorStandIn::field(line, "type") != std::to_string(RAW_EVENT)) continue;
            std::string hex = CollectorStandIn::field(line, "payload");
            // Drops the quotation marks around the field. A payload "0a8001" then becomes the
            // entry 10 with the text 8001.
            hex = hex.substr(1, hex.size() - 2);
            payloads[std::stoi(hex.substr(0, 2), nullptr, 16)] = hex.substr(2);
        }
        return payloads;
    }

private:
    // Kept for the whole life of the run, so the environment holds while the profiler works.
    void set(const char* name, const char* value) {
        variables_.push_back(std::make_unique<ScopedVariable>(name, value));
    }

    CollectorStandIn standIn_;
    // Declared before the variables, so it is destroyed after them.
    testsupport::ScratchDirectory scratch_{"qvmanagedagent"};
    std::vector<std::unique_ptr<ScopedVariable>> variables_;
    testsupport::ClrRuntimeInfo runtime_;
    Profiler* profiler_ = nullptr;
    std::string logPath_;
};

// Writes only the low 8 bits of each number, two digits each, so callers can pass shifted negative
// values without masking: -1 gives ff and 256 gives 00.
std::string hexOf(const std::vector<int>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int byte : bytes) {
        text += digits[(byte >> 4) & 0xF];
        text += digits[byte & 0xF];
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Framing

struct FramingRow {
    const char* name;
    // Applied in this order to one message, after the byte that carries the row's number.
    std::vector<QvmaWrite> writes;
    std::string payload;  // hexadecimal, after the row's number
};

std::vector<FramingRow> framingRows() {
    // A signed varint is folded first, so that small negative numbers stay short: 0, -1, 1, -2
    // become 0, 1, 2, 3. It then goes out seven bits at a time, lowest first, with the top bit set
    // while more follow. So 64 becomes 128 and is written 80 01, whereas the unsigned form writes
    // 128 itself as 80 01. Fixed-width numbers are written high byte first.
    std::vector<FramingRow> rows = {
        {"varint 0", {{QVMA_VARINT, {0}}}, "00"},
        {"varint -1", {{QVMA_VARINT, {-1}}}, "01"},
        {"varint 64", {{QVMA_VARINT, {64}}}, "8001"},
        {"varint largest", {{QVMA_VARINT, {0x7FFFFFFF}}}, "feffffff0f"},
        {"varint smallest", {{QVMA_VARINT, {-0x7FFFFFFF - 1}}}, "ffffffff0f"},
        {"unsigned varint largest", {{QVMA_VARUINT, {0xFFFFFFFFLL}}}, "ffffffff0f"},
        {"unsigned varint 128", {{QVMA_VARUINT, {128}}}, "8001"},
        {"two varints", {{QVMA_VARINT2, {1, -2}}}, "0203"},
        {"three varints", {{QVMA_VARINT3, {0, 1, -1}}}, "000201"},
        {"long, high word first", {{QVMA_LONG, {0x0102030405060708LL}}}, "0102030405060708"},
        {"two longs", {{QVMA_LONG2, {-1, 2}}}, "ffffffffffffffff0000000000000002"},
        {"short keeps its low 16 bits", {{QVMA_SHORT, {0x12345678}}}, "5678"},
        {"int", {{QVMA_INT, {0x01020304}}}, "01020304"},
        {"two ints", {{QVMA_INT2, {1, -2}}}, "00000001fffffffe"},
        {"three ints", {{QVMA_INT3, {1, 2, 3}}}, "000000010000000200000003"},
        {"bytes keep their low 8 bits",
         {{QVMA_BYTE, {0x1FF}}, {QVMA_BYTE2, {1, 2}}, {QVMA_BYTE3, {3, 4, 5}}},
         "ff0102030405"},
        {"four bytes", {{QVMA_BYTE4, {6, 7, 8, 9}}}, "06070809"},
        {"a reserved word patched later",
         {{QVMA_SKIP, {}}, {QVMA_INT, {7}}, {QVMA_FIXUP, {0x0A0B0C0D}}},
         "0a0b0c0d00000007"},
    };
    // A message far larger than one chunk arrives whole, in order.
    FramingRow large{"spans many chunks", {}, ""};
    // One hundred pairs of ints make a payload of 800 bytes.
    for (int i = 0; i < 100; ++i) {
        large.writes.push_back({QVMA_INT2, {i, -i}});
        // For i = 1 this gives 00000001 and ffffffff. i stays below 256, so only its last byte is
        // not zero; the negative number is cut into four bytes, of which hexOf keeps the low 8
        // bits.
        large.payload += hexOf({0, 0, 0, i}) + hexOf({-i >> 24, -i >> 16, -i >> 8, -i});
    }
    rows.push_back(large);
    return rows;
}

TEST(ManagedAgentTest, FramedEventsArriveAsWritten) {
    AgentRun run;
    const std::vector<FramingRow> rows = framingRows();
    for (size_t i = 0; i < rows.size(); ++i) {
        // The row's number goes first because rawPayloads() uses it as the key, which lets the
        // comparison work without relying on the order of arrival. One byte limits the table to
        // 256 rows.
        std::vector<QvmaWrite> writes = {{QVMA_BYTE, {static_cast<int64_t>(i)}}};
        writes.insert(writes.end(), rows[i].writes.begin(), rows[i].writes.end());
        // The final 1 has the message committed; the test of discarded messages passes 0 and gets
        // 0 back.
        ASSERT_EQ(1, qvma_send(RAW_EVENT, writes.data(), writes.size(), 1)) << rows[i].name;
    }
    // A sampling event, decoded field by field by the collector.
    const std::vector<QvmaWrite> sampling = {{QVMA_INT, {7}},     {QVMA_BYTE, {2}},           {QVMA_LONG, {1LL << 40}},
                                             {QVMA_SHORT, {3}},   {QVMA_SHORT, {4}},          {QVMA_VARINT2, {0, -1}},
                                             {QVMA_VARINT, {64}}, {QVMA_VARINT, {0x7FFFFFFF}}};
    // After the thread, the state and the time come the shorts 3 and 4, then four varints. The
    // second short matches the number of method indices that the collector decodes. The time 1 <<
    // 40 does not fit in 32 bits, so a lost high word would show.
    ASSERT_EQ(1, qvma_send(SAMPLING_EVENT, sampling.data(), sampling.size(), 1));

    ASSERT_TRUE(run.standIn().waitFor(60, [&](const CollectorStandIn& s) {
        // The map's size counts the distinct first bytes, so this is true only once every row has
        // arrived.
        return run.rawPayloads().size() == rows.size() && !s.frames("event", "Sampling").empty();
    })) << run.standIn().record();
    const std::map<int, std::string> payloads = run.rawPayloads();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // at() below would throw on a missing row; this check fails with the row's name instead.
        ASSERT_EQ(1u, payloads.count(static_cast<int>(i)));
        EXPECT_EQ(rows[i].payload, payloads.at(static_cast<int>(i)));
    }
    const std::string decoded = run.standIn().frames("event", "Sampling").front();
    EXPECT_EQ("7", CollectorStandIn::field(decoded, "threadId"));
    EXPECT_EQ("2", CollectorStandIn::field(decoded, "threadState"));
    EXPECT_EQ(std::to_string(1LL << 40), CollectorStandIn::field(decoded, "timeStamp"));
    EXPECT_EQ("3", CollectorStandIn::field(decoded, "firstFrame"));
    // The four indices were written by three calls, one pair and two single ones, and read back as
    // one list.
    EXPECT_EQ("[0, -1, 64, 2147483647]", CollectorStandIn::field(decoded, "methodIndices"));
    EXPECT_EQ("", CollectorStandIn::field(decoded, "warnings"));
}

TEST(ManagedAgentTest, AWriteThatDoesNotFitGoesWhollyIntoTheNextChunk) {
    AgentRun run;
    QvMessage* message = beginMessage(RAW_EVENT);
    ASSERT_NE(nullptr, message);
    // The handle is taken as the event buffer itself, which lets the test watch the chunks. This
    // breaks if the export ever hands out something else.
    auto* buffer = reinterpret_cast<agent::communication::EventBuffer*>(message);
    ASSERT_EQ(1, writeIntToNative(message, RAW_EVENT));
    ASSERT_EQ(1, writeByteToNative(message, 0x55));
    // Fill the first chunk up to 5 free bytes: the eight of two ints do not fit.
    int filler = 0;
    // Each write takes one byte, so the loop stops at exactly 5 free bytes and does not jump past
    // them.
    while (buffer->remaining() > 5) {
        ASSERT_EQ(1, writeByteToNative(message, filler & 0xFF));
        ++filler;
    }
    // The chunk and its length are noted now, to show afterwards that the large write moved on to
    // another chunk and left this one as it was.
    const agent::communication::EventChunk* first = buffer->link.current;
    const uint32_t firstUsed = first->usedLength;
    ASSERT_EQ(1, writeInt2ToNative(message, 0x11111111, 0x22222222));
    EXPECT_NE(first, buffer->link.current);
    EXPECT_EQ(firstUsed, first->usedLength);
    // All eight bytes are in the new chunk. Had the pair been split, the first chunk would have
    // taken 5 of them and this one 3.
    EXPECT_EQ(8u, buffer->link.current->usedLength);
    ASSERT_EQ(1, commitMessage(message, RAW_EVENT));

    std::vector<int> expected;
    // Repeats the masking of the fill loop, since filler may pass 255.
    for (int i = 0; i < filler; ++i) expected.push_back(i & 0xFF);
    // The pair follows the filler directly: the 5 bytes left free in the first chunk must not
    // appear in the payload.
    const std::string payload = hexOf(expected) + "1111111122222222";
    ASSERT_TRUE(run.standIn().waitFor(30, [&](const CollectorStandIn&) { return run.rawPayloads().count(0x55) == 1; }));
    EXPECT_EQ(payload, run.rawPayloads().at(0x55));
}

TEST(ManagedAgentTest, DiscardedMessagesReachTheNextPingAndAStoppedSenderOpensNone) {
    AgentRun run;
    struct Drop {
        int32_t type;
        int times;
    };
    // StartRootPath and StartPath count as skipped path starts, everything else as discarded.
    const Drop drops[] = {{38, 1}, {39, 2}, {1, 3}, {RAW_EVENT, 1}};
    for (const Drop& drop : drops) {
        for (int i = 0; i < drop.times; ++i) {
            const QvmaWrite value = {QVMA_INT, {i}};
            // The final 0 has the message rolled back after its write. The answer 0 means
            // discarded, unlike the -1 given when no message could be opened.
            ASSERT_EQ(0, qvma_send(drop.type, &value, 1, 0));
        }
    }
    technology::dotnet::managed::DotNetEventSender& sender = *run.profiler().getDotNetEventSender();
    // The counts are kept for each event type; type 39 was dropped twice.
    EXPECT_EQ(2u, sender.getDroppedEventCount(39));
    sender.shutdown();
    EXPECT_EQ(nullptr, beginMessage(1));
    // Still the 3 from the loop: a message refused after the shutdown is not counted as dropped.
    EXPECT_EQ(3u, sender.getDroppedEventCount(1));
    run.shutDown();

    ASSERT_TRUE(run.standIn().waitForFrames("event", 1, 30));
    // Waiting for the sender's closing event keeps the sums below from being taken while the
    // channel is still sending.
    ASSERT_TRUE(run.standIn().waitFor(
        30, [](const CollectorStandIn& s) { return !s.frames("event", "EventSenderEOF").empty(); }));
    long long discarded = 0;
    long long skipped = 0;
    for (const std::string& ping : run.standIn().frames("event", "Ping")) {
        // The counts may be spread over several pings, so they are added up and no single ping is
        // checked.
        discarded += std::stoll(CollectorStandIn::field(ping, "discardedEvents"));
        skipped += std::stoll(CollectorStandIn::field(ping, "skippedChainletEvents"));
    }
    // Three of type 1 and one of RAW_EVENT.
    EXPECT_EQ(4, discarded);
    // One of type 38 and two of type 39.
    EXPECT_EQ(3, skipped);
}

TEST(ManagedAgentTest, WithoutAnAgentTheExportsAnswerTheirMissingValues) {
    ASSERT_EQ(nullptr, Profiler::getCurrent());
    // Compared with a starting count and not with 0, since the recorded sets may already hold
    // entries from other tests.
    const size_t before = qvma_count(0);
    EXPECT_EQ(nullptr, beginMessage(1));
    // No message can be opened, which is told apart from a discarded one (0) by -1.
    EXPECT_EQ(-1, qvma_send(1, nullptr, 0, 1));
    EXPECT_EQ(0, writeIntToNative(nullptr, 1));
    EXPECT_EQ(0, writeLong2ToNative(nullptr, 1, 2));
    EXPECT_EQ(0, commitMessage(nullptr, 1));
    EXPECT_EQ(0, rollbackMessage(nullptr, 1));
    EXPECT_EQ(-1, skipInt(nullptr));
    // The failure value of skipInt is never written through.
    EXPECT_EQ(5, fixupInt(-1, 5));
    EXPECT_EQ(-1, qvma_register(0));
    unregisterCallbacks(0);
    EXPECT_EQ(before, qvma_count(0));
}

// ---------------------------------------------------------------------------------------------
// Callback sets

struct Published {
    int32_t callback;
    int32_t id;
    // -1 for a property without an index. For int arrays and blocks it is the length: the array
    // 352 with the entries 5, 7 and 9 has 3 here.
    int64_t index;
    // The value is not part of this, so it says which property arrived and not what it held.
    bool operator==(const Published& other) const {
        return callback == other.callback && id == other.id && index == other.index;
    }
};

// The whole state with the collector's defaults, in the order a registration publishes it.
const std::vector<Published>& defaultState() {
    // Compared as one unbroken run, so a property added to, removed from or moved within a
    // registration's publication needs the same change here, or findState() answers -1.
    static const std::vector<Published> state = {
        {QVMA_ON_INT_ARRAY, 111, 256}, {QVMA_ON_BLOCK, 110, 2048}, {QVMA_ON_INT_ARRAY, 101, 256},
        {QVMA_ON_BLOCK, 100, 2048},    {QVMA_ON_BOOL, 1, -1},      {QVMA_ON_BOOL, 16, -1},
        {QVMA_ON_BOOL, 2, -1},         {QVMA_ON_INT, 200, -1},     {QVMA_ON_INT, 210, -1},
        {QVMA_ON_BOOL, 211, -1},       {QVMA_ON_BOOL, 212, -1},    {QVMA_ON_INT, 331, -1},
        {QVMA_ON_LONG, 7, -1},         {QVMA_ON_BOOL, 381, -1},    {QVMA_ON_BOOL, 349, -1},
        {QVMA_ON_INT, 350, -1},        {QVMA_ON_INT, 351, -1},     {QVMA_ON_BOOL, 301, -1},
        {QVMA_ON_BOOL, 303, -1},       {QVMA_ON_BOOL, 311, -1},    {QVMA_ON_BOOL, 313, -1},
        {QVMA_ON_BOOL, 321, -1},       {QVMA_ON_BOOL, 325, -1},    {QVMA_ON_BOOL, 323, -1},
        {QVMA_ON_BOOL, 340, -1},       {QVMA_ON_BOOL, 326, -1},    {QVMA_ON_BOOL, 327, -1},
        {QVMA_ON_BOOL, 328, -1},       {QVMA_ON_INT, 6, -1},       {QVMA_ON_INT, 355, -1},
        {QVMA_ON_INT, 356, -1},        {QVMA_ON_BOOL, 359, -1},    {QVMA_ON_BOOL, 363, -1},
        {QVMA_ON_BOOL, 364, -1},       {QVMA_ON_INT, 382, -1},     {QVMA_ON_STRING, 19, -1},
        {QVMA_ON_STRING, 3, -1},       {QVMA_ON_BOOL, 20, -1},     {QVMA_ON_BOOL, 369, 0},
        {QVMA_ON_BOOL, 369, 0},
    };
    return state;
}

// Reads from the given position until there is no further record. A caller passes an earlier
// qvma_count() to see only what has arrived since.
std::vector<QvmaRecord> recordsOf(int set, size_t from = 0) {
    std::vector<QvmaRecord> records;
    QvmaRecord record;
    for (size_t i = from; qvma_record(set, i, &record); ++i) records.push_back(record);
    return records;
}

// Where the whole state begins in set's records from position from on, leading string-17
// options skipped; -1 when it is not there in one piece.
long findState(int set, size_t from) {
    // Works on a snapshot from the set's first record, so the positions here are the same ones
    // qvma_count() gives.
    const std::vector<QvmaRecord> records = recordsOf(set);
    const std::vector<Published>& state = defaultState();
    // Tries every starting position, because other properties may have been published before the
    // state.
    for (size_t start = from; start + state.size() <= records.size(); ++start) {
        size_t i = start;
        while (i < records.size() && records[i].callback == QVMA_ON_STRING && records[i].id == 17) ++i;
        // Skipping the options may leave too few records for a whole state; without this check the
        // comparison would read past the end.
        bool match = i + state.size() <= records.size();
        for (size_t k = 0; match && k < state.size(); ++k) {
            match = Published{records[i + k].callback, records[i + k].id, records[i + k].index} == state[k];
        }
        // Answers where the state's first property stands, after the options. With two options at
        // positions 10 and 11 and the state right behind them, the result is 12.
        if (match) return static_cast<long>(i);
    }
    return -1;
}

// Searches from the end, so the newest record of the property wins over earlier ones. The pointer
// leads into the vector passed in, which must outlive it, and is null when the id was not
// published.
const QvmaRecord* lastOf(const std::vector<QvmaRecord>& records, int32_t id) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->id == id) return &*it;
    }
    return nullptr;
}

TEST(ManagedAgentTest, EachRegistrationPublishesTheWholeStateToEverySet) {
    AgentRun run("", "debugSomethingDotnet=true");
    const size_t start0 = qvma_count(0);
    const size_t start1 = qvma_count(1);
    EXPECT_EQ(0, qvma_register(0));
    const long at = findState(0, start0);
    // At least one record has to stand between the start and the state: the debug flag given to
    // this run.
    ASSERT_GE(at, static_cast<long>(start0) + 1);
    const std::vector<QvmaRecord> first = recordsOf(0);
    // The managed agent's settings come first, as string 17 (index 0 for a debug flag).
    bool option = false;
    // first was read from position 0, so start0 and at can be used as indices into it directly.
    for (long i = static_cast<long>(start0); i < at; ++i) {
        option |= first[i].index == 0 && std::string(first[i].text) == "debugSomethingDotnet" &&
                  std::string(first[i].second) == "true";
    }
    EXPECT_TRUE(option);
    EXPECT_EQ(1, lastOf(first, 1)->value);     // capture
    EXPECT_EQ(1, lastOf(first, 16)->value);    // instrumentation enabled
    EXPECT_EQ(-1, lastOf(first, 355)->value);  // no sampling
    EXPECT_EQ(-1, lastOf(first, 356)->value);
    EXPECT_EQ(0, lastOf(first, 100)->value);  // no method bit set
    EXPECT_STREQ("(null)", lastOf(first, 3)->text);

    // The same seven functions again: refused, nothing published.
    const size_t before = qvma_count(0);
    // The functions already registered are recognised, and the answer is -1, not a second id.
    EXPECT_EQ(-1, qvma_register(0));
    EXPECT_EQ(before, qvma_count(0));

    // A new set: it and the earlier one receive the whole state.
    EXPECT_EQ(1, qvma_register(1));
    EXPECT_GE(findState(1, start1), static_cast<long>(start1));
    EXPECT_GE(findState(0, before), static_cast<long>(before));

    // Unregistering keeps the other set; an unknown id changes nothing.
    unregisterCallbacks(0);
    unregisterCallbacks(42);
    EXPECT_EQ(1, run.controller().getCallbackCount());
    const size_t first0 = qvma_count(0);
    const size_t first1 = qvma_count(1);
    // Something every registered set must receive. Set 0 stays as it was, and set 1 gets exactly
    // one record, so the unregistered functions are no longer called.
    run.controller().requestThreadDump();
    EXPECT_EQ(first0, qvma_count(0));
    ASSERT_EQ(first1 + 1, qvma_count(1));
    EXPECT_EQ(370, recordsOf(1, first1).front().id);
    EXPECT_EQ(-1, recordsOf(1, first1).front().value);
    // Ids are never reused.
    EXPECT_EQ(2, qvma_register(0));
    unregisterCallbacks(1);
    unregisterCallbacks(2);
}

// A set whose bool callback throws: the other sets still receive every property.
void throwingString(int32_t, int64_t, char* text, char* second) {
    // The callback frees the texts it receives, so they have to come from malloc.
    std::free(text);
    std::free(second);
}
void throwingSensor(int32_t, int64_t, int32_t, char* t1, int32_t, char* t2, int32_t, char* t3, int32_t) {
    std::free(t1);
    std::free(t2);
    std::free(t3);
}
void throwingInt(int32_t, int64_t, int32_t) {}
void throwingLong(int32_t, int64_t, int64_t) {}
// The one function of the set that throws. The others return normally, so each failure in the log
// comes from a bool property.
void throwingBool(int32_t, int64_t, uint8_t) { throw std::runtime_error("managed agent failed"); }
void throwingArray(int32_t, int32_t, int32_t*) {}
void throwingBlock(int32_t, int32_t, uint8_t*) {}

TEST(ManagedAgentTest, AThrowingCallbackIsLoggedAndTheNextSetStillCalled) {
    AgentRun run;
    using Function = technology::dotnet::managed::AgentCallbacks::Function;
    // The order of the slots is fixed: string, sensor, int, long, bool, int array, block. Each
    // entry is cast to one common type, so the compiler does not notice two functions that change
    // places.
    Function throwing[] = {reinterpret_cast<Function>(throwingString), reinterpret_cast<Function>(throwingSensor),
                           reinterpret_cast<Function>(throwingInt),    reinterpret_cast<Function>(throwingLong),
                           reinterpret_cast<Function>(throwingBool),   reinterpret_cast<Function>(throwingArray),
                           reinterpret_cast<Function>(throwingBlock)};
    const int32_t id = run.controller().registerCallbacks(throwing);
    // The registration publishes to the set at once and its bool callback throws, yet it still
    // succeeds and gets the first id.
    ASSERT_EQ(0, id);
    const size_t start = qvma_count(2);
    EXPECT_EQ(1, qvma_register(2));
    // The throwing set is called for every bool property as well, and the state still reaches set
    // 2 whole and in order.
    EXPECT_GE(findState(2, start), static_cast<long>(start));
    const std::string log = run.log();
    // Three publications that each failed on their own: the first exception did not end the rest.
    EXPECT_NE(std::string::npos, log.find("Controller::publishIsCapture: failed to call callback"));
    EXPECT_NE(std::string::npos, log.find("Controller::publishSQLProperties: failed to call callback"));
    EXPECT_NE(std::string::npos, log.find("Controller::publishHeadersList: failed to call callback"));
    run.controller().unregisterCallbacks(id);
    unregisterCallbacks(1);
}

// A set with any of its seven functions null is refused through the export; the sets registered
// before and after it still receive every publication, which would otherwise call through null.
TEST(ManagedAgentTest, ASetWithANullCallbackIsRefused) {
    AgentRun run;
    // This set stays registered throughout, to show that the refused attempts below do not touch
    // it.
    EXPECT_EQ(0, qvma_register(3));
    const struct {
        const char* name;
        int slot;
    } rows[] = {{"string", 0}, {"sensor", 1}, {"int", 2}, {"long", 3}, {"bool", 4}, {"int array", 5}, {"block", 6}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        using Function = technology::dotnet::managed::AgentCallbacks::Function;
        // Filled anew for each row, so that only the slot under test is null. The functions are
        // not called, because the set is refused.
        Function functions[] = {
            reinterpret_cast<Function>(throwingString), reinterpret_cast<Function>(throwingSensor),
            reinterpret_cast<Function>(throwingInt),    reinterpret_cast<Function>(throwingLong),
            reinterpret_cast<Function>(throwingBool),   reinterpret_cast<Function>(throwingArray),
            reinterpret_cast<Function>(throwingBlock)};
        functions[row.slot] = nullptr;
        const size_t before = qvma_count(3);
        // Called through the export and not the controller, as the managed agent would do it, so
        // each pointer is cast back to its own callback type.
        EXPECT_EQ(-1, registerCallbacks(reinterpret_cast<QvStringCallback>(functions[0]),
                                        reinterpret_cast<QvSensorCallback>(functions[1]),
                                        reinterpret_cast<QvIntCallback>(functions[2]),
                                        reinterpret_cast<QvLongCallback>(functions[3]),
                                        reinterpret_cast<QvBoolCallback>(functions[4]),
                                        reinterpret_cast<QvIntArrayCallback>(functions[5]),
                                        reinterpret_cast<QvBlockCallback>(functions[6])));
        // A refused set is neither counted nor the cause of a new publication to the others.
        EXPECT_EQ(before, qvma_count(3));
        EXPECT_EQ(1, run.controller().getCallbackCount());
        EXPECT_TRUE(run.log().find("Controller::registerCallbacks: refused callbacks without callback " +
                                   std::to_string(row.slot)) != std::string::npos);
    }
    // Every slot is called by the next registration's publication and by a request.
    const size_t later = qvma_count(3);
    // Still id 1, after seven refused attempts.
    EXPECT_EQ(1, qvma_register(4));
    EXPECT_GE(findState(3, later), static_cast<long>(later));
    run.controller().requestThreadDump();
    EXPECT_EQ(370, recordsOf(3).back().id);
    unregisterCallbacks(0);
    unregisterCallbacks(1);
}

// ---------------------------------------------------------------------------------------------
// Commands

std::string intHex(long long value) { return testsupport::toHex(testsupport::bigEndian32(value)); }

// A text as the collector sends it.
std::string textHex(const std::string& text) {
    // A length of two bytes and then the characters: "A" becomes 000141.
    return testsupport::toHex(testsupport::bigEndian16(static_cast<int>(text.size())) + text);
}

// The option optionThreadsDotnet=value as the collector sends it.
std::string optionHex(const std::string& value) { return textHex("optionThreadsDotnet") + textHex(value); }

struct CommandRow {
    const char* name;
    std::string command;  // the script's command object
    Published expected;
    // Compared together with expected when the test looks for the record.
    int64_t value;
    // Only as many entries are compared as are listed here. For the block of method entry points,
    // 5 and 9 are the bits that are set and the value 2 is their number.
    std::vector<int32_t> values;  // the first entries of an array or set bits of a block
};

// The order counts: the test looks for the expected properties one after another, and each
// sampling mode is started and then stopped, so the final state has -1 for both.
std::vector<CommandRow> commandRows() {
    // Lists are sent with their length, which the callback gets as the index. For the cleared
    // string cache the payload is 5, a length of 2, then 7 and 9, and the property has the entries
    // 5, 7, 9 and a length of 3.
    return {
        {"capture off", R"({"command": 1, "value": 0})", {QVMA_ON_BOOL, 1, -1}, 0, {}},
        {"method entry points",
         R"({"command": 38, "payload": ")" + intHex(2) + "00050009" + R"("})",
         {QVMA_ON_BLOCK, 100, 2048},
         2,
         {5, 9}},
        {"sensor-type entry points",
         R"({"command": 40, "payload": ")" + intHex(2) + intHex(7) + intHex(8) + R"("})",
         {QVMA_ON_INT_ARRAY, 101, 256},
         0,
         {7, 8, 0}},
        {"log levels",
         R"({"command": 52, "value": 1, "payload": ")" + intHex(3) + intHex(2) + R"("})",
         {QVMA_ON_INT, 5, -1},
         2,
         {}},
        {"transaction sampling",
         R"({"command": 85, "payload": ")" + intHex(250) + intHex(0) + intHex(0) + R"("})",
         {QVMA_ON_INT, 355, -1},
         250,
         {}},
        {"transaction sampling stopped",
         R"({"command": 86, "replyStatus": false, "replyBytes": 0})",
         {QVMA_ON_INT, 355, -1},
         -1,
         {}},
        {"ambient sampling",
         R"({"command": 87, "payload": ")" + intHex(1000) + R"("})",
         {QVMA_ON_INT, 356, -1},
         1000,
         {}},
        {"ambient sampling stopped",
         R"({"command": 88, "replyStatus": false, "replyBytes": 0})",
         {QVMA_ON_INT, 356, -1},
         -1,
         {}},
        {"string cache cleared",
         R"({"command": 97, "replyStatus": false, "replyBytes": 0, "payload": ")" + intHex(5) + intHex(2) + intHex(7) +
             intHex(9) + R"("})",
         {QVMA_ON_INT_ARRAY, 352, 3},
         0,
         {5, 7, 9}},
        // A managed-agent option, changed twice: string 17 with index 1 each time.
        {"managed-agent option",
         R"({"command": 83, "payload": ")" + intHex(1) + optionHex("1") + R"("})",
         {QVMA_ON_STRING, 17, 1},
         0,
         {}},
        {"managed-agent option changed",
         R"({"command": 83, "payload": ")" + intHex(1) + optionHex("2") + R"("})",
         {QVMA_ON_STRING, 17, 1},
         0,
         {}},
        // One pattern entry, kind 1: two texts with their values, an empty third text and -1.
        {"exception pattern",
         R"({"command": 19, "payload": "0100)" + intHex(30) + intHex(100) + intHex(1) + "0101" + "0003537973" +
             intHex(4) + "00024578" + intHex(2) + R"("})",
         {QVMA_ON_SENSOR, 302, -1},
         1,
         {4, 2, -1}},
        {"SQL value", R"({"command": 25, "payload": "01000929"})", {QVMA_ON_INT, 210, -1}, 0x0929, {}},
        // Header names: the second list first.
        {"header names",
         R"({"command": 100, "replyStatus": false, "replyBytes": 0, "payload": ")" + intHex(1) + textHex("A") +
             intHex(1) + textHex("B") + R"("})",
         {QVMA_ON_STRING, 361, 0},
         0,
         {}},
        // A web-request entry of kind 1 (its value 5 and two texts), then the two flags of kind 16.
        {"web-request attribute",
         R"({"command": 14, "payload": ")" + intHex(2) + "0100" + "01" + intHex(5) + textHex("T1") + textHex("T2") +
             "100100" + R"("})",
         {QVMA_ON_SENSOR, 324, -1},
         1,
         {5, -1, -1}},
        {"webservice flag", R"({"command": 31, "payload": ")" + intHex(0) + R"(01"})", {QVMA_ON_BOOL, 326, -1}, 1, {}},
        // A heap group 9 whose second list holds one entry: indexed by the group's id.
        {"heap group pattern",
         R"({"command": 29, "payload": ")" + intHex(1) + intHex(9) + "0100" + intHex(0) + "01" + intHex(1) + "01" +
             textHex("H") + intHex(3) + R"("})",
         {QVMA_ON_SENSOR, 348, 9},
         1,
         {3, 0, -1}},
        {"session recording state",
         R"({"command": 103, "payload": "01)" + textHex("rec") + textHex("name") + R"(01"})",
         {QVMA_ON_BOOL, 20, -1},
         1,
         {}},
    };
}

// The rows after the initial set-up a collector completes at once (command 51, which the agent's
// start waits for), from when readyFile exists, repeat times over.
std::string scriptOf(const std::vector<CommandRow>& rows, const std::string& readyFile, int repeat) {
    // Goes out before the rows and without waiting for the file. The agent's start depends on it,
    // and the test can only create the file after that start.
    std::string commands = R"({"command": 51})";
    for (int round = 0; round < repeat; ++round) {
        for (size_t i = 0; i < rows.size(); ++i) {
            std::string command = rows[i].command;
            // Put just behind the opening brace of the very first row. As the commands go out in
            // order, holding this one back holds back all that follow.
            if (round == 0 && i == 0) command.insert(1, "\"afterFile\": \"" + readyFile + "\", ");
            commands += ", " + command;
        }
    }
    return R"({"channels": {"Controller": {"commands": [)" + commands + "]}}}";
}

TEST(ManagedAgentTest, CollectorCommandsArriveAsProperties) {
    const std::vector<CommandRow> rows = commandRows();
    // The script must name the file before the run exists, so the run's own directory cannot be
    // used.
    testsupport::ScratchDirectory files("qvmanagedcommands");
    const std::string ready = files.file("registered");
    AgentRun run(scriptOf(rows, ready, 1));
    ASSERT_EQ(0, qvma_register(3));
    // Taken after the registration, so that the state it published is not mistaken for the effect
    // of a command.
    const size_t from = qvma_count(3);
    // Creating the file lets the commands go. From here on the records grow while the test reads
    // them.
    FILE* file = std::fopen(ready.c_str(), "w");
    ASSERT_NE(nullptr, file);
    std::fclose(file);

    // Each command's property, in the order the commands went out.
    std::vector<QvmaRecord> seen;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            // Every attempt starts again from the first record, so matches from an earlier attempt
            // must not stay in the list.
            seen.clear();
            size_t next = 0;
            for (const QvmaRecord& record : recordsOf(3, from)) {
                if (next == rows.size()) break;
                const CommandRow& row = rows[next];
                // Moves on to the next row only when this one is found. Records in between are
                // passed over, as a command may publish several properties, but a property out of
                // order is not accepted.
                if (Published{record.callback, record.id, record.index} == row.expected && record.value == row.value) {
                    seen.push_back(record);
                    ++next;
                }
            }
            return next == rows.size();
        },
        std::chrono::seconds(60)))
        << run.standIn().record();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // seen has one record for each row, in the same order, which the successful wait above
        // ensures.
        for (size_t k = 0; k < rows[i].values.size(); ++k) EXPECT_EQ(rows[i].values[k], seen[i].values[k]);
    }
    const auto seenAs = [&](const char* name) {
        for (size_t i = 0; i < rows.size(); ++i) {
            if (std::string(rows[i].name) == name) return seen[i];
        }
        // Reached only when no row has that name, so the names used below must match those of
        // commandRows().
        return QvmaRecord{};
    };
    EXPECT_STREQ("optionThreadsDotnet", seenAs("managed-agent option changed").text);
    EXPECT_STREQ("2", seenAs("managed-agent option changed").second);
    EXPECT_STREQ("Sys", seenAs("exception pattern").text);
    EXPECT_STREQ("Ex", seenAs("exception pattern").second);
    EXPECT_STREQ("", seenAs("exception pattern").third);
    EXPECT_STREQ("A", seenAs("header names").text);
    EXPECT_STREQ("T1", seenAs("web-request attribute").text);
    EXPECT_STREQ("T2", seenAs("web-request attribute").second);
    EXPECT_STREQ("", seenAs("heap group pattern").second);
    // The log levels go out as received, console level first; command 40 ends with the capture flag.
    const std::vector<QvmaRecord> all = recordsOf(3, from);
    bool consoleBeforeFile = false;
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        // Command 52 carried 3 and then 2, and they must arrive as neighbours: 4 with 3, then 5
        // with 2.
        consoleBeforeFile |= all[i].id == 4 && all[i].value == 3 && all[i + 1].id == 5 && all[i + 1].value == 2;
    }
    EXPECT_TRUE(consoleBeforeFile);
    bool secondListFirst = false;
    bool recordingTexts = false;
    bool webRequestFlags = false;
    // Adding to i and not subtracting from the size matters: the size is unsigned, and subtracting
    // from a shorter list would wrap around.
    for (size_t i = 0; i + 2 < all.size(); ++i) {
        // The end of the payload, 10 01 00, is the kind 16 with the flags 1 and 0. They follow the
        // attribute as 327 and 328.
        webRequestFlags |= all[i].id == 324 && all[i + 1].id == 327 && all[i + 1].value == 1 && all[i + 2].id == 328 &&
                           all[i + 2].value == 0;
        // The command lists A first and B second, but B is published first, as 360, and A after
        // it, as 361.
        secondListFirst |= all[i].id == 359 && all[i + 1].id == 360 && std::string(all[i + 1].text) == "B" &&
                           all[i + 2].id == 361 && std::string(all[i + 2].text) == "A";
        recordingTexts |= all[i].id == 19 && std::string(all[i].text) == "rec" && all[i + 1].id == 3 &&
                          std::string(all[i + 1].text) == "name" && all[i + 2].id == 20 && all[i + 2].value == 1;
    }
    EXPECT_TRUE(secondListFirst);
    EXPECT_TRUE(recordingTexts);
    EXPECT_TRUE(webRequestFlags);

    // A set registered now receives the state the commands left.
    const size_t start = qvma_count(5);
    // Registered after the commands have run, so what it receives comes from the state the agent
    // kept and not from the commands themselves.
    EXPECT_EQ(1, qvma_register(5));
    const std::vector<QvmaRecord> state = recordsOf(5, start);
    // The first row switched the capture off, where the default is 1.
    EXPECT_EQ(0, lastOf(state, 1)->value);
    EXPECT_EQ(2, lastOf(state, 100)->value);
    // The second entry of each list, bit 9 of the block and 8 of the array, shows that the whole
    // list was kept and not just its first entry.
    EXPECT_EQ(9, lastOf(state, 100)->values[1]);
    EXPECT_EQ(8, lastOf(state, 101)->values[1]);
    // Both samplings were started with 250 and 1000 and later stopped, so only the stopped value
    // is left.
    EXPECT_EQ(-1, lastOf(state, 355)->value);
    EXPECT_EQ(-1, lastOf(state, 356)->value);
    unregisterCallbacks(0);
    unregisterCallbacks(1);
}

TEST(ManagedAgentTest, ThreadsRegisterAndFrameWhileTheControllerAppliesSettings) {
    const std::vector<CommandRow> rows = commandRows();
    testsupport::ScratchDirectory files("qvmanagedthreads");
    const std::string ready = files.file("registered");
    AgentRun run(scriptOf(rows, ready, 5));
    // Stays registered to the end, so it sees every command while the threads' sets come and go.
    ASSERT_EQ(0, qvma_register(4));
    const size_t from = qvma_count(4);
    FILE* file = std::fopen(ready.c_str(), "w");
    ASSERT_NE(nullptr, file);
    std::fclose(file);
    constexpr int ROUNDS = 40;
    // Three threads work with the sets 5, 6 and 7, each for 40 rounds, while the controller
    // applies the script's five repetitions.
    EXPECT_EQ(0, qvma_run_threads(3, 5, ROUNDS, RAW_EVENT));
    // Every command has been applied: the last one's property reached the set that stayed.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            int cleared = 0;
            // 352 is not part of the state a registration publishes, so the threads' registrations
            // do not add to this count. One command in each repetition does, which makes 5.
            for (const QvmaRecord& record : recordsOf(4, from)) cleared += record.id == 352 ? 1 : 0;
            return cleared == 5;
        },
        std::chrono::seconds(60)))
        << run.standIn().record();
    // Each thread has unregistered its set, which leaves only set 4.
    EXPECT_EQ(1, run.controller().getCallbackCount());
    // Each thread's set received the whole state, first to last property, at each of its
    // registrations (and at the others' while it was registered).
    for (int set = 5; set < 8; ++set) {
        int starts = 0;
        int ends = 0;
        for (const QvmaRecord& record : recordsOf(set)) {
            starts += record.id == 111 ? 1 : 0;
            // The state ends with 369 twice, while 111 comes once. Only a record with the value 0
            // counts here, which is one of the two, so a whole publication adds one to each count.
            ends += record.id == 369 && record.callback == QVMA_ON_BOOL && record.value == 0 ? 1 : 0;
        }
        // May be more than 40, since a set also receives the state when another thread registers.
        EXPECT_GE(starts, ROUNDS) << set;
        // A publication cut short would leave a start without its end.
        EXPECT_EQ(starts, ends) << set;
    }
    // Every message the threads framed arrived whole: each round's value once per thread.
    ASSERT_TRUE(run.standIn().waitFor(
        60, [&](const CollectorStandIn& s) { return s.frames("event", "unknown").size() >= 3 * ROUNDS; }));
    // Ends the event channel before the frames are counted, so that an extra message would still
    // be found.
    run.shutDown();
    std::map<long, int> rounds;
    for (const std::string& line : run.standIn().frames("event", "unknown")) {
        const std::string hex = CollectorStandIn::field(line, "payload");
        // The whole payload is read as one hexadecimal number, the round, after its quotation
        // marks are dropped.
        rounds[std::stol(hex.substr(1, hex.size() - 2), nullptr, 16)] += 1;
    }
    // Forty distinct rounds with three messages each. A damaged message would show up as a round
    // of its own and leave another one short.
    EXPECT_EQ(static_cast<size_t>(ROUNDS), rounds.size());
    for (const auto& [round, count] : rounds) EXPECT_EQ(3, count) << round;
}

}  // namespace
