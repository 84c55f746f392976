// The event sender: the send path and its counters on a pool with no network (a capturing send
// strategy, drained from the test thread), the ping and pending events, the timer threads' drift
// correction with an injected clock, and the channel against the collector stand-in: framing,
// a collector that stops reading, shut-down bounds and many producers.
// ctest-labels: threads
#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/Attachment.h"
#include "agent/CapturedArgument.h"
#include "agent/DebugFlags.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/SendStrategy.h"
#include "agent/communication/WriteBuffer.h"
#include "support/base/CollectorStandIn.h"
#include "support/agent/SharedChannelAgent.h"
#include "support/agent/TestChannels.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/SharedEventSender.h"
#include "technology/shared/StandardEventSenderParts.h"
#include "technology/shared/event/AmbientSamplingEventProvider.h"
#include "technology/shared/event/DBStatementAggregateEventProvider.h"
#include "technology/shared/event/EndPathEventProvider.h"
#include "technology/shared/event/InsertLinkEventProvider.h"
#include "technology/shared/event/LogEventProvider.h"
#include "technology/shared/event/MethodEntryEventProvider.h"
#include "technology/shared/event/MethodExitEventProvider.h"
#include "technology/shared/event/MethodIdEventProvider.h"
#include "technology/shared/event/PingEventProvider.h"
#include "technology/shared/event/RegisterSubAgentEventProvider.h"
#include "technology/shared/event/SamplingEventProvider.h"
#include "technology/shared/event/StartPathEventProvider.h"
#include "technology/shared/event/StartRootPathEventProvider.h"
#include "technology/shared/event/ThreadInfoEventProvider.h"
#include "util/Condition.h"
#include "util/Runnable.h"

namespace {

using agent::Client;
using agent::communication::ByteBuffer;
using agent::communication::ChainletSkippedEvents;
using agent::communication::EventBuffer;
using agent::communication::EventSender;
using testsupport::ChannelAgent;
using testsupport::CollectorStandIn;
using testsupport::OptionList;
using testsupport::TestInstrumentationChannel;
namespace se = technology::shared::event;
namespace ev = agent::communication::event;

constexpr int64_t SECOND = 1000000;

// Always ready; keeps every byte the buffer manager writes.
class CapturingStrategy : public agent::communication::SendStrategy {
public:
    CapturingStrategy() : SendStrategy(nullptr) {}
    bool isReady() override { return true; }
    uint32_t send(ByteBuffer& buffer) override {
        uint32_t n = buffer.remaining();
        const int64_t cut = cutNext_.exchange(-1);
        if (cut >= 0 && static_cast<uint64_t>(cut) < n) n = static_cast<uint32_t>(cut);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            bytes_.append(reinterpret_cast<const char*>(buffer.array() + buffer.position()), n);
        }
        buffer.clear();
        return n;
    }
    // The next send takes only its first bytes (a short write).
    void cutNextSend(uint32_t bytes) { cutNext_.store(bytes); }
    std::string bytes() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return bytes_;
    }

private:
    mutable std::mutex mutex_;
    std::string bytes_;
    std::atomic<int64_t> cutNext_{-1};
};

struct Record {
    int type;
    std::string body;  // after the 4 header bytes
};

uint32_t readU32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return v;
}

std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// Splits a stream of records by their 24-bit length (which counts the whole record).
std::vector<Record> splitRecords(const std::string& stream) {
    std::vector<Record> records;
    size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < 4) {
            ADD_FAILURE() << "stream ends inside a record header at " << at;
            break;
        }
        const uint32_t length = readU32(stream, at) >> 8;
        if (length < 4 || at + length > stream.size()) {
            ADD_FAILURE() << "bad record length " << length << " at " << at;
            break;
        }
        records.push_back({static_cast<unsigned char>(stream[at + 3]), stream.substr(at + 4, length - 4)});
        at += length;
    }
    return records;
}

std::string fromHex(const std::string& quoted) {
    std::string hex = quoted;
    if (hex.size() >= 2 && hex.front() == '"') hex = hex.substr(1, hex.size() - 2);
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// A ping payload: time stamp, the two counts, the chainlet ends up to the terminator.
struct Ping {
    int32_t discarded = 0;
    int32_t skippedChainlet = 0;
    std::vector<std::pair<int32_t, int32_t>> ends;
    bool terminated = false;
};

Ping parsePing(const std::string& payload) {
    Ping ping;
    if (payload.size() < 17) {
        ADD_FAILURE() << "ping payload of " << payload.size() << " bytes";
        return ping;
    }
    ping.discarded = static_cast<int32_t>(readU32(payload, 8));
    ping.skippedChainlet = static_cast<int32_t>(readU32(payload, 12));
    size_t at = 16;
    while (at < payload.size()) {
        const unsigned char marker = static_cast<unsigned char>(payload[at++]);
        if (marker == 0) {
            ping.terminated = at == payload.size();
            break;
        }
        if (marker != 1 || at + 8 > payload.size()) {
            ADD_FAILURE() << "bad chainlet end marker " << int(marker) << " at " << at - 1;
            break;
        }
        ping.ends.emplace_back(static_cast<int32_t>(readU32(payload, at)),
                               static_cast<int32_t>(readU32(payload, at + 4)));
        at += 8;
    }
    EXPECT_TRUE(ping.terminated) << "ping without its terminator as the last byte";
    return ping;
}

// A provider with nothing to send.
class SilentProvider : public ev::EventProvider {
public:
    bool write(EventBuffer&, const ev::EventArguments&) override { return true; }
    int32_t getEventType() const override { return ev::EVENT_LOG; }
    bool prepare(int32_t, const ev::EventArguments&) override { return false; }
};

se::EndPathEventProvider::Arguments endPath(int32_t tagId, int32_t skipped, int32_t subAgent = -1) {
    se::EndPathEventProvider::Arguments a;
    a.subAgentId = subAgent;
    a.tagId = tagId;
    a.skippedEvents = skipped;
    a.flags = 0;
    return a;
}

se::StartPathEventProvider::Arguments startPath(int32_t tagId) {
    se::StartPathEventProvider::Arguments a;
    a.tagId = tagId;
    a.text = util::StringParam{"t", 1, 1209};
    a.tickCount = 1;
    return a;
}

se::InsertLinkEventProvider::Arguments insertLink(int32_t tagId) {
    se::InsertLinkEventProvider::Arguments a;
    a.tagId = tagId;
    a.tickCount = 1;
    return a;
}

// The sender's buffer manager as the standard parts make it.
technology::shared::FixedSizeBufferManager& managerOf(EventSender& sender) {
    return *static_cast<technology::shared::FixedSizeBufferManager*>(sender.getBufferManager());
}

// A sender with no network: its bytes reach the capturing strategy when the test drains.
struct OfflineSender {
    explicit OfflineSender(int chunks, const OptionList& properties = {})
        : agent({{"buffers", std::to_string(chunks)}, {"agentname", "x"}}) {
        for (const auto& p : properties) agent.putProperty(p.first.c_str(), p.second.c_str());
        strategy = new CapturingStrategy();
        sender.reset(new EventSender(&agent, &agent.configuration(), strategy));
    }
    ~OfflineSender() {
        sender->shutdown();
        sender.reset();
    }
    technology::shared::FixedSizeBufferManager& manager() { return managerOf(*sender); }
    std::vector<Record> drain() {
        manager().flushAll(2 * SECOND);
        return splitRecords(strategy->bytes());
    }
    // Holds every free chunk; released by releaseHeld.
    void exhaust() {
        while (EventBuffer* chunk = manager().acquire(ev::EVENT_METHOD_ENTRY)) {
            chunk->putInt(ev::EVENT_METHOD_ENTRY);
            held.push_back(chunk);
        }
    }
    void releaseHeld() {
        for (EventBuffer* chunk : held) manager().release(chunk);
        held.clear();
    }

    ChannelAgent agent;
    CapturingStrategy* strategy;  // owned by the sender
    std::unique_ptr<EventSender> sender;
    std::vector<EventBuffer*> held;
};

// ---- construction ---------------------------------------------------------------------------

// The standard parts, counting what the sender asks of them.
class CountingParts : public technology::shared::StandardEventSenderParts {
public:
    agent::communication::SendStrategy* createSendStrategy(EventSender* sender) const override {
        ++strategies;
        return StandardEventSenderParts::createSendStrategy(sender);
    }
    agent::communication::BufferManager* createBufferManager(agent::BaseAgent* agent,
                                                             agent::communication::SendStrategy* strategy,
                                                             uint32_t technologyType, uint32_t thresholdPercent,
                                                             uint32_t chunkSize, int32_t chunkCount) const override {
        ++managers;
        manager = StandardEventSenderParts::createBufferManager(agent, strategy, technologyType, thresholdPercent,
                                                                chunkSize, chunkCount);
        managerStrategy = strategy;
        return manager;
    }
    agent::communication::EventProviderSet* createProviders(agent::BaseAgent* agent,
                                                            EventSender* sender) const override {
        ++providerSets;
        return StandardEventSenderParts::createProviders(agent, sender);
    }

    mutable int strategies = 0;
    mutable int managers = 0;
    mutable int providerSets = 0;
    mutable agent::communication::BufferManager* manager = nullptr;
    mutable agent::communication::SendStrategy* managerStrategy = nullptr;
};

TEST(EventSenderPartsTest, TheSenderIsBuiltFromTheAgentsPartsAndRefusesAnAgentWithout) {
    ChannelAgent agent({{"buffers", "16"}, {"agentname", "x"}});
    CountingParts parts;
    agent.setEventSenderParts(&parts);
    {
        CapturingStrategy* strategy = new CapturingStrategy();
        EventSender sender(&agent, &agent.configuration(), strategy);
        EXPECT_EQ(0, parts.strategies) << "a given strategy is used as it is";
        EXPECT_EQ(1, parts.managers);
        EXPECT_EQ(1, parts.providerSets);
        EXPECT_EQ(parts.manager, sender.getBufferManager());
        EXPECT_EQ(strategy, parts.managerStrategy);
        EXPECT_EQ(strategy, sender.getSendStrategy());
        ASSERT_TRUE(sender.send(endPath(7, 0)));
        sender.getBufferManager()->flushAll(2 * SECOND);
        const std::vector<Record> records = splitRecords(strategy->bytes());
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(ev::EVENT_END_PATH, records[0].type);
    }
    {
        EventSender sender(&agent, &agent.configuration());
        EXPECT_EQ(1, parts.strategies);
        EXPECT_EQ(parts.managerStrategy, sender.getSendStrategy());
    }
    agent.setEventSenderParts(nullptr);
    EXPECT_EQ(nullptr, agent.createEventSender());
    // The given strategy goes with the refused sender (the leak check sees it otherwise).
    EXPECT_THROW(EventSender(&agent, &agent.configuration(), new CapturingStrategy()), std::invalid_argument);
}

// ---- the send path --------------------------------------------------------------------------

struct DropCase {
    const char* name;
    bool exhaustPool;
    std::function<bool(EventSender&)> send;
    bool expectedResult;
    int32_t discarded;
    int32_t skippedChainlet;
    std::vector<std::pair<int32_t, int32_t>> skippedEnds;
    const char* logLine;  // expected in the log, or null
};

TEST(EventSenderSendTest, DroppedEventsAreCountedWhereThePingReportsThem) {
    // clang-format off
    const DropCase cases[] = {
        {"StartRootPathCountsAsSkippedChainlet", true,
         [](EventSender& s) {
             se::StartRootPathEventProvider::Arguments a;
             a.tagId = 3;
             return s.send(a);
         },
         false, 0, 1, {}, "(EventType: 38) No Buffer available - discarding Message"},
        {"StartPathCountsAsSkippedChainlet", true,
         [](EventSender& s) { return s.send(startPath(4)); },
         false, 0, 1, {}, nullptr},
        {"InsertLinkCountsAsDiscarded", true,
         [](EventSender& s) { return s.send(insertLink(5)); },
         false, 1, 0, {}, nullptr},
        {"EndPathIsDiscardedAndRemembered", true,
         [](EventSender& s) { return s.send(endPath(42, 7)); },
         false, 1, 0, {{42, 7}}, nullptr},
        {"NothingToSendIsNoFailure", true,
         [](EventSender& s) {
             SilentProvider silent;
             ev::EventArguments a(ev::EVENT_LOG);
             return s.sendEvent(silent, a);
         },
         true, 0, 0, {}, nullptr},
        {"RegisterSubAgentWithoutProperties", false,
         [](EventSender& s) {
             se::RegisterSubAgentEventProvider::Arguments a;
             a.subAgentId = 0x1234;
             return s.send(a);
         },
         false, 0, 0, {}, "Failed to register subAgent 00001234: no agent properties defined!"},
        {"InvalidUtf8IsDiscardedAndItsChunksReturn", false,
         [](EventSender& s) {
             se::DBStatementAggregateEventProvider::Arguments a;
             a.statement = util::String("\x80\x80 select");
             return s.send(a);
         },
         false, 1, 0, {}, "Exception occurred while processing EventType 82:"},
    };
    // clang-format on
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineSender offline(8);
        EventSender& sender = *offline.sender;
        if (c.exhaustPool) offline.exhaust();

        EXPECT_EQ(c.expectedResult, c.send(sender));

        EXPECT_EQ(c.discarded, sender.takeDiscardedEventCount());
        EXPECT_EQ(c.skippedChainlet, sender.takeSkippedChainletEventCount());
        EXPECT_EQ(0, sender.takeDiscardedEventCount()) << "taking resets";
        EXPECT_EQ(0, sender.takeSkippedChainletEventCount()) << "taking resets";
        util::ArrayList<ChainletSkippedEvents> ends;
        sender.takeSkippedEvents(ends);
        std::vector<std::pair<int32_t, int32_t>> got;
        for (uint64_t i = 0; i < ends.size(); ++i) got.emplace_back(ends[i].tagId, ends[i].skippedEventCount);
        EXPECT_EQ(c.skippedEnds, got);
        if (c.logLine != nullptr) {
            EXPECT_NE(std::string::npos, offline.agent.logText().find(c.logLine)) << c.logLine;
        }

        offline.releaseHeld();
        EXPECT_TRUE(offline.drain().empty()) << "a dropped event puts nothing on the wire";
        EXPECT_EQ(static_cast<uint32_t>(offline.manager().getChunkCount()), offline.manager().getFreeChunkCount())
            << "every chunk is back in the pool";
    }
}

// Records the buffer manager drops after their commit: where the sender is told so (a web-server
// master's), a path start among them is a skipped path (its path never reaches the collector), the
// others discarded events, each once; what the shut-down drops is left to whoever takes a master's
// books over, so its starts are discarded. Else every one is a discarded event.
TEST(EventSenderSendTest, APathStartDroppedAfterItsCommitIsASkippedPathWhereTheSenderIsToldSo) {
    struct Case {
        const char* name;
        bool startsSkipped;
        bool shutDownDrop;  // dropped by the shut-down's drop of what is queued, else by a short write
        int32_t discarded;
        int32_t skipped;
    };
    for (const Case& c : {Case{"aShortWrite", true, false, 2, 1}, Case{"theShutDownsDrop", true, true, 4, 0},
                          Case{"aShortWriteByDefault", false, false, 3, 0}}) {
        SCOPED_TRACE(c.name);
        OfflineSender offline(64);
        offline.sender->setDroppedStartsSkipped(c.startsSkipped);
        // Two paths, a start and a method entry each, 100 bytes a record.
        for (const int32_t type : {ev::EVENT_START_ROOT_PATH, ev::EVENT_METHOD_ENTRY, ev::EVENT_START_ROOT_PATH,
                                   ev::EVENT_METHOD_ENTRY}) {
            EventBuffer* buffer = offline.manager().acquire(type);
            ASSERT_NE(nullptr, buffer);
            buffer->putInt(type);
            const std::string filler(96, 'f');
            buffer->put(reinterpret_cast<const uint8_t*>(filler.data()), 96);
            offline.manager().commit(buffer);
        }
        if (c.shutDownDrop) {
            EXPECT_EQ(4u, offline.manager().dropQueued());
        } else {
            offline.strategy->cutNextSend(150);  // the first start whole, its method entry cut
            offline.manager().flushAll(2 * SECOND);
            ASSERT_EQ(150u, offline.strategy->bytes().size());
        }
        EXPECT_EQ(c.discarded, offline.sender->takeDiscardedEventCount());
        EXPECT_EQ(c.skipped, offline.sender->takeSkippedChainletEventCount());
        EXPECT_EQ(0, offline.sender->takeDiscardedEventCount()) << "taken once";
        EXPECT_EQ(0, offline.sender->takeSkippedChainletEventCount()) << "taken once";
    }
}

TEST(EventSenderSendTest, SubAgentIdIsFramedOnlyInSubAgentMode) {
    const struct {
        const char* name;
        OptionList properties;
        bool subAgentMode;
    } cases[] = {
        {"OwnAgent", {}, false},
        {"MainframeSubTechnology", {{"agent.subtechtype", "z"}}, true},
        {"WebServerMaster", {{"agent.type", "master"}}, true},
        {"OtherAgentType", {{"agent.type", "sub"}, {"agent.subtechtype", "y"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineSender offline(8, c.properties);
        EXPECT_EQ(c.subAgentMode, offline.sender->isSubAgentMode());
        ASSERT_TRUE(offline.sender->send(endPath(5, 6, 0x0A0B0C0D)));

        const std::string id = c.subAgentMode ? be32(0x0A0B0C0D) : "";
        const std::string payload = be32(5) + be32(6) + be32(0);
        const uint32_t length = static_cast<uint32_t>(4 + id.size() + payload.size());
        const std::string expected = be32((length << 8) | ev::EVENT_END_PATH) + id + payload;
        offline.manager().flushAll(2 * SECOND);
        EXPECT_EQ(testsupport::toHex(expected), testsupport::toHex(offline.strategy->bytes()));
    }
}

// A sender whose sendTyped hook counts the sends that reach it.
class HookedSender : public EventSender {
public:
    using EventSender::EventSender;
    int hooked = 0;

protected:
    bool sendTyped(int32_t type, ev::EventProvider* provider, const ev::EventArguments& arguments) override {
        ++hooked;
        return EventSender::sendTyped(type, provider, arguments);
    }
};

class OneByteAttachment : public agent::Attachment {
public:
    int32_t getType() const override { return 5; }
    void write(agent::communication::WriteBuffer& buffer) override { buffer.put(uint8_t{0xA5}); }
    void reset() override {}
};

std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

// The method records' one-run road (the providers' send): a plain entry or exit goes out with the
// bytes the provider's own write gives it, spelled out here; a record with values or attachments,
// a traced send, a record larger than a chunk and a sender that hooks its sends take the
// provider's write and the same bytes as send; a send without a free chunk is dropped and counted
// as send counts it.
TEST(EventSenderSendTest, MethodRecordsInOneRunHaveTheProvidersBytes) {
    static OneByteAttachment attachment;
    static util::ArrayList<agent::Attachment*> attachments;
    static util::ArrayList<agent::CapturedArgument> values;
    if (attachments.size() == 0) {
        attachments.add(&attachment);
        agent::CapturedArgument number;
        number.type = agent::CapturedArgument::TYPE_INT32;
        number.value = 7;
        values.add(number);
    }
    static const agent::CapturedArgument result = values.get(0);
    auto entry = [](bool withValue, bool withAttachment) {
        se::MethodEntryEventProvider::Arguments a;
        a.methodId = 0x0102030405060708;
        a.serialNo = 9;
        a.tickCount = 0x1112131415161718;
        a.cpuTime = 0x2122232425262728;
        a.arguments = withValue ? &values : nullptr;
        a.argumentsBitSet = withValue ? 1 : 0;
        a.tagId = 0x31323334;
        a.tagHopCount = 5;
        a.attachments = withAttachment ? &attachments : nullptr;
        return a;
    };
    auto exit = [](bool withResult, bool withAttachment) {
        se::MethodExitEventProvider::Arguments a;
        a.serialNo = 9;
        a.tickCount = 0x1112131415161718;
        a.cpuTime = -1;
        a.result = withResult ? &result : nullptr;
        a.tagHopCount = 6;
        a.attachments = withAttachment ? &attachments : nullptr;
        return a;
    };
    const std::string entryPayload = be64(0x0102030405060708) + be32(9) + be64(0x1112131415161718) +
                                     be64(0x2122232425262728) + std::string(1, '\0') + be32(0x31323334) + be32(5) +
                                     be32(0);
    const std::string exitPayload =
        be32(9) + be64(0x1112131415161718) + be64(UINT64_MAX) + std::string(1, '\0') + be32(6) + be32(0);
    struct Case {
        const char* name;
        int32_t type;
        std::function<bool(EventSender&, bool oneRun)> send;
        const std::string* payload;  // the plain record's, or null
        bool traced = false;
    };
    const Case cases[] = {
        {"PlainEntry", ev::EVENT_METHOD_ENTRY,
         [&](EventSender& s, bool oneRun) {
             return oneRun ? se::MethodEntryEventProvider::send(s, entry(false, false), false)
                           : s.send(entry(false, false));
         },
         &entryPayload},
        {"PlainExit", ev::EVENT_METHOD_EXIT,
         [&](EventSender& s, bool oneRun) {
             return oneRun ? se::MethodExitEventProvider::send(s, exit(false, false), false)
                           : s.send(exit(false, false));
         },
         &exitPayload},
        {"EntryWithAValue", ev::EVENT_METHOD_ENTRY,
         [&](EventSender& s, bool oneRun) {
             return oneRun ? se::MethodEntryEventProvider::send(s, entry(true, false), false)
                           : s.send(entry(true, false));
         },
         nullptr},
        {"EntryWithAnAttachment", ev::EVENT_METHOD_ENTRY,
         [&](EventSender& s, bool oneRun) {
             return oneRun ? se::MethodEntryEventProvider::send(s, entry(false, true), false)
                           : s.send(entry(false, true));
         },
         nullptr},
        {"ExitWithAResult", ev::EVENT_METHOD_EXIT,
         [&](EventSender& s, bool oneRun) {
             return oneRun ? se::MethodExitEventProvider::send(s, exit(true, false), false) : s.send(exit(true, false));
         },
         nullptr},
        {"ExitWithAnAttachment", ev::EVENT_METHOD_EXIT,
         [&](EventSender& s, bool oneRun) {
             return oneRun ? se::MethodExitEventProvider::send(s, exit(false, true), false) : s.send(exit(false, true));
         },
         nullptr},
        {"TracedPlainEntry", ev::EVENT_METHOD_ENTRY,
         [&](EventSender& s, bool oneRun) {
             return oneRun ? se::MethodEntryEventProvider::send(s, entry(false, false), true)
                           : s.send(entry(false, false));
         },
         &entryPayload, true},
        {"TracedPlainExit", ev::EVENT_METHOD_EXIT,
         [&](EventSender& s, bool oneRun) {
             return oneRun ? se::MethodExitEventProvider::send(s, exit(false, false), true)
                           : s.send(exit(false, false));
         },
         &exitPayload, true},
    };
    const struct {
        const char* name;
        OptionList properties;
        uint32_t chunkSize;
        bool hooked;
    } senders[] = {
        {"OwnAgent", {}, 96, false},
        {"SubAgentMode", {{"agent.subtechtype", "z"}}, 96, false},
        {"ChunksSmallerThanTheRecord", {}, 24, false},
        {"HookedSender", {}, 96, true},
    };
    for (const auto& way : senders) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(way.name) + " " + c.name);
            std::string bytes[2];
            for (const bool oneRun : {false, true}) {
                ChannelAgent agent({{"buffers", "8"}, {"agentname", "x"}});
                for (const auto& p : way.properties) agent.putProperty(p.first.c_str(), p.second.c_str());
                agent.configuration().setBufferSize(way.chunkSize);
                agent.configuration().getDebugFlags()->debugEventsNative.set(c.traced);
                auto* strategy = new CapturingStrategy();
                std::unique_ptr<EventSender> sender(way.hooked
                                                        ? new HookedSender(&agent, &agent.configuration(), strategy)
                                                        : new EventSender(&agent, &agent.configuration(), strategy));
                ASSERT_EQ(way.chunkSize, sender->getBufferManager()->getChunkSize());
                EXPECT_EQ(!way.properties.empty(), sender->isSubAgentMode());
                ASSERT_TRUE(c.send(*sender, oneRun));
                sender->getBufferManager()->flushAll(2 * SECOND);
                bytes[oneRun] = strategy->bytes();
                if (way.hooked) {
                    EXPECT_EQ(1, static_cast<HookedSender&>(*sender).hooked);
                }
                if (c.traced) {
                    const char* line =
                        c.type == ev::EVENT_METHOD_ENTRY ? "add MethodEntry event" : "add MethodExit event";
                    EXPECT_EQ(1, agent.countLogLines(line));
                }
                EXPECT_EQ(0, sender->takeDiscardedEventCount());
                sender->shutdown();
            }
            EXPECT_EQ(testsupport::toHex(bytes[0]), testsupport::toHex(bytes[1]));
            if (c.payload != nullptr) {
                // The kit's records carry sub-agent id -1.
                const std::string id = way.properties.empty() ? "" : be32(UINT32_MAX);
                const uint32_t length = static_cast<uint32_t>(4 + id.size() + c.payload->size());
                EXPECT_EQ(testsupport::toHex(be32(length << 8 | static_cast<uint32_t>(c.type)) + id + *c.payload),
                          testsupport::toHex(bytes[1]));
            }
        }
    }

    // No free chunk: dropped, counted by its type, nothing on the wire, every chunk back.
    for (const bool isEntry : {true, false}) {
        SCOPED_TRACE(isEntry ? "entry without a chunk" : "exit without a chunk");
        OfflineSender offline(8);
        offline.exhaust();
        EXPECT_FALSE(isEntry ? se::MethodEntryEventProvider::send(*offline.sender, entry(false, false), false)
                             : se::MethodExitEventProvider::send(*offline.sender, exit(false, false), false));
        EXPECT_EQ(1, offline.sender->takeDiscardedEventCount());
        EXPECT_EQ(1u, offline.sender->getDroppedEventCount(isEntry ? ev::EVENT_METHOD_ENTRY : ev::EVENT_METHOD_EXIT));
        offline.releaseHeld();
        EXPECT_TRUE(offline.drain().empty());
        EXPECT_EQ(static_cast<uint32_t>(offline.manager().getChunkCount()), offline.manager().getFreeChunkCount());
    }
}

// The events debug flag is read on every commit, by a manager with lanes only and by one with
// magazines as well: a line for each record committed while it is on, none before or after, and
// the records go out all the same.
TEST(EventSenderSendTest, EventsDebugFlagLogsEveryCommitWhileItIsOn) {
    for (const int chunks : {8, technology::shared::FixedSizeBufferManager::MAGAZINE_MIN_POOL}) {
        SCOPED_TRACE(chunks);
        OfflineSender offline(chunks);
        agent::DebugFlag& flag = offline.agent.configuration().getDebugFlags()->debugEventsNative;
        const std::string line = "releasing event type " + std::to_string(ev::EVENT_END_PATH) + " of size 16";
        ASSERT_TRUE(offline.sender->send(endPath(1, 0)));
        flag.set(true);
        ASSERT_TRUE(offline.sender->send(endPath(2, 0)));
        ASSERT_TRUE(offline.sender->send(endPath(3, 0)));
        flag.set(false);
        ASSERT_TRUE(offline.sender->send(endPath(4, 0)));
        EXPECT_EQ(2, offline.agent.countLogLines(line)) << offline.agent.logText();
        EXPECT_EQ(4u, offline.drain().size());
    }
}

// The sampler's events: the plain sender answers true and sends nothing, the shared agents'
// sender sends them.
TEST(EventSenderSendTest, SamplerEventsGoOutOnlyThroughTheSharedSender) {
    static const int32_t frames[] = {7, 8};
    struct Case {
        const char* name;
        int32_t type;
        std::function<bool(EventSender&)> send;
    };
    const Case cases[] = {
        {"MethodId", ev::EVENT_METHOD_ID,
         [](EventSender& s) {
             se::MethodIdEventProvider::Arguments a;
             a.methodId = 3;
             a.methodName = "run";
             a.signature = "()V";
             a.className = "C";
             return s.send(a);
         }},
        {"ThreadInfo", ev::EVENT_THREAD_INFO,
         [](EventSender& s) {
             se::ThreadInfoEventProvider::Arguments a;
             a.threadId = 9;
             a.threadName = "main";
             a.threadGroupName = "g";
             return s.send(a);
         }},
        {"Sampling", ev::EVENT_SAMPLING,
         [](EventSender& s) {
             se::SamplingEventProvider::Arguments a;
             a.threadId = 9;
             a.count = 2;
             a.methodIndices = frames;
             return s.send(a);
         }},
        {"AmbientSampling", ev::EVENT_AMBIENT_SAMPLING,
         [](EventSender& s) {
             se::AmbientSamplingEventProvider::Arguments a;
             a.threadId = 9;
             a.count = 2;
             a.methodIndices = frames;
             a.value = 4;
             return s.send(a);
         }},
        {"SamplingStatistics", ev::EVENT_SAMPLING_STATISTICS,
         [](EventSender& s) {
             ev::SamplingStatisticsArguments a(-1);
             a.value = 12;
             return s.send(a);
         }},
    };
    for (const Case& c : cases) {
        for (bool shared : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (shared ? " through the shared sender" : " through the plain sender"));
            testsupport::SharedChannelAgent agent({{"buffers", "16"}, {"agentname", "x"}});
            auto* strategy = new CapturingStrategy();
            std::unique_ptr<EventSender> sender(
                shared ? new technology::shared::SharedEventSender(&agent, &agent.configuration(), strategy)
                       : new EventSender(&agent, &agent.configuration(), strategy));
            EXPECT_TRUE(c.send(*sender));
            sender->getBufferManager()->flushAll(2 * SECOND);
            int sent = 0;
            for (const Record& r : splitRecords(strategy->bytes())) sent += r.type == c.type ? 1 : 0;
            EXPECT_EQ(shared ? 1 : 0, sent);
            EXPECT_EQ(0, sender->takeDiscardedEventCount());
            sender->shutdown();
        }
    }
}

// ---- ping and pending events ------------------------------------------------------------------

TEST(EventSenderPingTest, PingWithoutBufferWaitsForTheNextRecycledChunk) {
    const struct {
        const char* name;
        bool shutDownFirst;
    } cases[] = {{"WrittenIntoTheRecycledChunk", false}, {"DroppedDuringShutdown", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineSender offline(4);
        EventSender& sender = *offline.sender;
        int committed = 0;
        int failed = 0;
        for (int i = 0; i < 10; ++i) (sender.send(insertLink(i + 1)) ? committed : failed)++;
        ASSERT_GT(failed, 0);
        se::PingEventProvider ping(&offline.agent, &sender);
        ping.run(nullptr, &sender);
        EXPECT_TRUE(ping.isPending());
        EXPECT_EQ(1u, sender.getPendingEventCount());
        ping.run(nullptr, &sender);
        EXPECT_EQ(1u, sender.getPendingEventCount()) << "a pending provider registers once";

        if (c.shutDownFirst) sender.shutdown();
        const std::vector<Record> records = offline.drain();

        EXPECT_EQ(0u, sender.getPendingEventCount());
        int links = 0;
        std::vector<Ping> pings;
        for (const Record& r : records) {
            if (r.type == ev::EVENT_INSERT_LINK) ++links;
            if (r.type == ev::EVENT_PING) pings.push_back(parsePing(r.body));
        }
        if (c.shutDownFirst) {
            // Nothing sends after the shut-down: what it could not deliver is dropped and told.
            EXPECT_EQ(0, links);
            EXPECT_EQ(10u, sender.getDroppedEventCount(ev::EVENT_INSERT_LINK));
            EXPECT_EQ(1, offline.agent.countLogLines("EventSender: shut-down could not deliver everything: " +
                                                     std::to_string(committed) + " events still queued, " +
                                                     std::to_string(failed + 2) +
                                                     " events dropped since the last ping that reached the "
                                                     "collector, 0 paths skipped"))
                << offline.agent.logText();
            EXPECT_TRUE(pings.empty());
            EXPECT_EQ(static_cast<uint32_t>(offline.manager().getChunkCount()), offline.manager().getFreeChunkCount());
        } else {
            EXPECT_EQ(committed, links);
            ASSERT_EQ(1u, pings.size());
            EXPECT_FALSE(ping.isPending());
            // The dropped links and the two pings that found no buffer.
            EXPECT_EQ(failed + 2, pings[0].discarded);
            EXPECT_EQ(0, pings[0].skippedChainlet);
        }
    }
}

TEST(EventSenderPingTest, ChainletEndsThatDoNotFitWaitForTheNextPing) {
    OfflineSender offline(5);
    EventSender& sender = *offline.sender;
    for (int32_t i = 0; i < 100; ++i) sender.getSkippedEventsBuffer().add(i, i * 3);
    se::PingEventProvider ping(&offline.agent, &sender);

    std::vector<std::pair<int32_t, int32_t>> reported;
    for (int round = 0; round < 40 && reported.size() < 100; ++round) {
        ASSERT_TRUE(sender.sendEvent(ping, se::PingEventProvider::Arguments()));
        const uint64_t left = sender.getSkippedEventsBuffer().size();
        offline.manager().flushAll(2 * SECOND);
        const std::vector<Record> records = splitRecords(offline.strategy->bytes());
        ASSERT_EQ(static_cast<size_t>(round + 1), records.size());
        const Ping p = parsePing(records.back().body);
        ASSERT_FALSE(p.ends.empty()) << "every ping places some ends";
        if (round == 0) {
            EXPECT_LT(p.ends.size(), 100u) << "five chunks cannot hold 100 ends";
        }
        reported.insert(reported.end(), p.ends.begin(), p.ends.end());
        EXPECT_EQ(100u - reported.size(), left) << "the rest stays for the next ping";
    }
    ASSERT_EQ(100u, reported.size());
    for (int32_t i = 0; i < 100; ++i) EXPECT_EQ(std::make_pair(i, i * 3), reported[i]) << "in order, each once";
}

// ---- timer threads ----------------------------------------------------------------------------

// Each thread's waits return at once, with the clock moved on by the wait plus the lateness of
// the next row; after the rows it waits for real (for the shut-down's signal).
class SteppingClock : public EventSender::TimerClock {
public:
    explicit SteppingClock(std::vector<int64_t> lateness) : lateness_(std::move(lateness)) {}

    int64_t now() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return state_[std::this_thread::get_id()].now;
    }
    bool waitFor(util::Condition& condition, int64_t micros) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            State& s = state_[std::this_thread::get_id()];
            s.waits.push_back(micros);
            if (s.next < lateness_.size()) {
                s.now += micros + lateness_[s.next++];
                return false;
            }
        }
        return condition.waitFor(5 * SECOND);
    }
    // The waits of the threads that have used every row.
    std::vector<std::vector<int64_t>> finishedWaits() {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::vector<int64_t>> result;
        for (auto& entry : state_) {
            if (entry.second.next == lateness_.size() && entry.second.waits.size() > lateness_.size()) {
                result.push_back(entry.second.waits);
            }
        }
        return result;
    }

private:
    struct State {
        int64_t now = 1000 * SECOND;
        size_t next = 0;
        std::vector<int64_t> waits;
    };
    std::vector<int64_t> lateness_;
    std::mutex mutex_;
    std::map<std::thread::id, State> state_;
};

TEST(EventSenderTimerTest, TickWaitsAreCorrectedForDrift) {
    const struct {
        const char* name;
        int64_t lateness;
        int64_t nextWait;
    } rows[] = {
        {"OnTime", 0, 10 * SECOND},
        {"ThreeSecondsLate", 3 * SECOND, 7 * SECOND},
        {"SevenSecondsLateCountsAsThreeEarly", 7 * SECOND, 13 * SECOND},
        {"HalfAPeriodLate", 5 * SECOND, 5 * SECOND},
        {"JustOverHalfAPeriodLate", 5 * SECOND + 1, 15 * SECOND - 1},
        {"OneSecondEarly", -1 * SECOND, 11 * SECOND},
        {"TwoPeriodsAndThreeSecondsLate", 23 * SECOND, 7 * SECOND},
        {"SevenSecondsEarly", -7 * SECOND, 7 * SECOND},
    };
    // The first tick knows no due time; each later tick is due one corrected wait after the
    // previous one started.
    std::vector<int64_t> lateness = {2 * SECOND};
    for (const auto& row : rows) lateness.push_back(row.lateness);
    SteppingClock clock(lateness);
    OfflineSender offline(8);
    offline.sender->setTimerClock(&clock);
    offline.sender->startThreads();
    for (int i = 0; i < 100 && clock.finishedWaits().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    offline.sender->shutdown();

    const std::vector<std::vector<int64_t>> threads = clock.finishedWaits();
    ASSERT_EQ(2u, threads.size()) << "both the timer and the ping thread";
    for (const std::vector<int64_t>& waits : threads) {
        EXPECT_EQ(10 * SECOND, waits[0]);
        EXPECT_EQ(10 * SECOND, waits[1]);
        for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
            EXPECT_EQ(rows[i].nextWait, waits[i + 2]) << rows[i].name;
        }
    }
}

// The timer threads tick when the test says, at the time it sets; after release they wait for
// real (for the shut-down's signal).
class GatedClock : public EventSender::TimerClock {
public:
    int64_t now() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return now_;
    }
    bool waitFor(util::Condition& condition, int64_t micros) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (released_) {
            lock.unlock();
            return condition.waitFor(micros);
        }
        const uint64_t seen = generation_;
        ++arrivals_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return generation_ != seen || released_; });
        return released_;
    }
    // Both threads are waiting; false when they did not get there within 10 s.
    bool waitForThreads() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals_ >= 2; });
    }
    // One tick of both threads at the given time; returns once both are waiting again.
    bool tick(int64_t at) {
        std::unique_lock<std::mutex> lock(mutex_);
        now_ = at;
        const uint64_t target = arrivals_ + 2;
        ++generation_;
        changed_.notify_all();
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals_ >= target; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t now_ = 1000 * SECOND;
    uint64_t generation_ = 0;
    uint64_t arrivals_ = 0;
    bool released_ = false;
};

// Drops without a collector are told in one line with their count, at most once a minute while
// it lasts, and what is left at the shut-down.
TEST(EventSenderTimerTest, DropsWithoutACollectorAreLoggedOnceAMinuteAndAtTheEnd) {
    OfflineSender offline(4);
    EventSender& sender = *offline.sender;
    GatedClock clock;
    sender.setTimerClock(&clock);
    // Every chunk held, so that each send is refused whatever the send thread has freed.
    const auto drop = [&](int n) {
        offline.exhaust();
        int dropped = 0;
        for (int i = 0; i < n; ++i) dropped += sender.send(insertLink(i)) ? 0 : 1;
        offline.releaseHeld();
        ASSERT_EQ(n, dropped);
    };
    const std::string line = "events dropped while no collector was connected";
    drop(5);
    sender.startThreads();
    ASSERT_TRUE(clock.waitForThreads());

    ASSERT_TRUE(clock.tick(1000 * SECOND));
    EXPECT_EQ(1, offline.agent.countLogLines("EventSender: 5 " + line)) << offline.agent.logText();
    drop(3);
    ASSERT_TRUE(clock.tick(1010 * SECOND));
    ASSERT_TRUE(clock.tick(1059 * SECOND));
    EXPECT_EQ(1, offline.agent.countLogLines(line)) << "within the minute";
    ASSERT_TRUE(clock.tick(1060 * SECOND));
    EXPECT_EQ(1, offline.agent.countLogLines("EventSender: 3 " + line)) << offline.agent.logText();
    ASSERT_TRUE(clock.tick(1200 * SECOND));
    EXPECT_EQ(2, offline.agent.countLogLines(line)) << "nothing new, nothing said";

    drop(2);
    clock.release();
    sender.shutdown();
    EXPECT_EQ(1, offline.agent.countLogLines("EventSender: 2 " + line)) << offline.agent.logText();
    EXPECT_EQ(3, offline.agent.countLogLines(line));
}

// ---- against the collector stand-in -------------------------------------------------------------

// The test's instrumentation channel is a plain channel without the collector ping; the
// collector is taken to answer it.
class TestEventSender : public EventSender {
public:
    using EventSender::EventSender;

protected:
    int32_t pingInstrumentationChannel() override { return 0; }
};

// An agent with its instrumentation channel and event sender connected to a stand-in.
struct Connected {
    explicit Connected(const std::string& script = "", int chunks = 2000)
        : standIn(new CollectorStandIn(script)),
          agent({{"collector", "127.0.0.1:" + std::to_string(standIn->port())},
                 {"agentname", "x"},
                 {"sotimeout", "10"},
                 {"ctimeout", "5"},
                 {"buffers", std::to_string(chunks)}}),
          instrumentation(agent) {
        agent.setInstrumentationChannel(&instrumentation);
        sender.reset(new TestEventSender(&agent, &agent.configuration()));
    }
    ~Connected() {
        if (sender) sender->shutdown();
        sender.reset();
        instrumentation.logOff(false);
    }
    // Connects both channels; the sender's threads start.
    void connect() {
        ASSERT_TRUE(standIn->ready()) << standIn->output();
        ASSERT_EQ(0, instrumentation.connect(Client::REASON_FIRST_CONNECT))
            << instrumentation.getLastError().getMessage();
        ASSERT_EQ(0, sender->connect(Client::REASON_FIRST_CONNECT)) << sender->getLastError().getMessage();
        ASSERT_TRUE(sender->isReady());
    }
    // The stand-in's event frames (its record can be long: a plain text search picks them).
    std::vector<std::string> events() const {
        std::vector<std::string> result;
        std::istringstream lines(standIn->record());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"frame\": \"event\"") != std::string::npos) result.push_back(line);
        }
        return result;
    }
    // Waits until the stand-in has seen count agent connections close; false after seconds.
    bool waitForClose(size_t count, int seconds) const {
        for (int i = 0; i < seconds * 20; ++i) {
            const std::string record = standIn->record();
            size_t closes = 0;
            for (size_t at = record.find("\"frame\": \"close\""); at != std::string::npos;
                 at = record.find("\"frame\": \"close\"", at + 1)) {
                ++closes;
            }
            if (closes >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Shuts the sender down and waits until the stand-in has seen the count-th event connection
    // close.
    void finish(size_t closes = 1) {
        sender->shutdown();
        EXPECT_TRUE(waitForClose(closes, 15)) << standIn->output();
    }

    std::unique_ptr<CollectorStandIn> standIn;
    ChannelAgent agent;
    TestInstrumentationChannel instrumentation;
    std::unique_ptr<EventSender> sender;
};

int eventType(const std::string& frame) { return std::stoi(CollectorStandIn::field(frame, "type")); }

std::vector<Ping> pingsOf(const std::vector<std::string>& events) {
    std::vector<Ping> pings;
    for (const std::string& e : events) {
        if (eventType(e) == ev::EVENT_PING) pings.push_back(parsePing(fromHex(CollectorStandIn::field(e, "payload"))));
    }
    return pings;
}

TEST(EventSenderChannelTest, EventsReachTheCollectorInOrderAndTheStreamEndsWithEof) {
    Connected c;
    c.connect();
    ASSERT_TRUE(c.sender->send(endPath(11, 2)));
    ASSERT_TRUE(c.sender->send(insertLink(12)));
    ASSERT_TRUE(c.sender->send(startPath(13)));
    c.finish();

    const std::vector<std::string> events = c.events();
    std::vector<int> types;
    for (const std::string& e : events) {
        types.push_back(eventType(e));
        EXPECT_EQ("", CollectorStandIn::field(e, "error")) << e;
        EXPECT_EQ("", CollectorStandIn::field(e, "warnings")) << e;
    }
    const std::vector<int> expected = {ev::EVENT_END_PATH, ev::EVENT_INSERT_LINK, ev::EVENT_START_PATH, ev::EVENT_PING,
                                       ev::EVENT_EVENT_SENDER_EOF};
    ASSERT_EQ(expected, types);
    EXPECT_EQ("11", CollectorStandIn::field(events[0], "tagId"));
    EXPECT_EQ("12", CollectorStandIn::field(events[1], "tagId"));
    EXPECT_EQ("13", CollectorStandIn::field(events[2], "tagId"));
    const std::vector<Ping> pings = pingsOf(events);
    ASSERT_EQ(1u, pings.size());
    EXPECT_EQ(0, pings[0].discarded);
    EXPECT_TRUE(pings[0].ends.empty());
    EXPECT_FALSE(c.sender->isReady());
}

TEST(EventSenderChannelTest, ProducersKeepGoingWhileTheCollectorStallsAndThePingReportsTheDrops) {
    Connected c("", 500);
    c.sender->setTimerPeriod(300000);
    c.sender->addPingRunnable(new se::PingEventProvider(&c.agent, c.sender.get()));
    c.connect();
    // The collector stalls until it is resumed below, however long the producing takes.
    ASSERT_TRUE(c.standIn->suspend());

    // Produce until the pool stays empty (the send thread is stuck in a write to the collector
    // that does not read), then some more, which must all be dropped. Past the saturation limit
    // path starts are held back while chunks are still free, so that the paths already started
    // can end: the rest of the pool fills with other events.
    int okStarts = 0;
    int failedStarts = 0;
    int startsHeldBack = 0;
    int okLinks = 0;
    auto emptySince = std::chrono::steady_clock::now();
    const auto giveUp = emptySince + std::chrono::seconds(30);
    for (int i = 1; std::chrono::steady_clock::now() < giveUp; ++i) {
        const auto now = std::chrono::steady_clock::now();
        if (managerOf(*c.sender).getFreeChunkCount() > 0) {
            emptySince = now;
            if (c.sender->send(startPath(i))) {
                ++okStarts;
                continue;
            }
            ++failedStarts;
            if (managerOf(*c.sender).getFreeChunkCount() > 0) ++startsHeldBack;
            if (c.sender->send(insertLink(i))) ++okLinks;
        } else if (now - emptySince > std::chrono::milliseconds(300)) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the pool never stayed empty";
    for (int i = 0; i < 1000; ++i) (c.sender->send(startPath(okStarts + failedStarts + 1)) ? okStarts : failedStarts)++;
    std::set<std::pair<int32_t, int32_t>> failedEnds;
    for (int32_t j = 0; j < 50; ++j) {
        ASSERT_FALSE(c.sender->send(endPath(1000000 + j, j + 1)));
        failedEnds.emplace(1000000 + j, j + 1);
    }
    // The producer did not wait for the collector: it has not read a single event yet.
    EXPECT_TRUE(c.events().empty()) << "the stand-in read before the producer finished";
    EXPECT_GE(failedStarts, 1000);
    EXPECT_GT(startsHeldBack, 0) << "no start was held back while the pool still had room";
    ASSERT_TRUE(c.standIn->resume());

    // Once it reads again, the pings carry the counts and the ends.
    int32_t reportedSkipped = 0;
    std::set<std::pair<int32_t, int32_t>> reportedEnds;
    for (int i = 0; i < 200; ++i) {
        reportedSkipped = 0;
        reportedEnds.clear();
        for (const Ping& p : pingsOf(c.events())) {
            reportedSkipped += p.skippedChainlet;
            for (const auto& end : p.ends) EXPECT_TRUE(reportedEnds.insert(end).second) << "end reported twice";
        }
        if (reportedSkipped >= failedStarts && reportedEnds.size() >= failedEnds.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(failedStarts, reportedSkipped);
    EXPECT_EQ(failedEnds, reportedEnds);

    c.finish();
    int receivedStarts = 0;
    int receivedEnds = 0;
    int receivedLinks = 0;
    for (const std::string& e : c.events()) {
        if (eventType(e) == ev::EVENT_START_PATH) ++receivedStarts;
        if (eventType(e) == ev::EVENT_END_PATH) ++receivedEnds;
        if (eventType(e) == ev::EVENT_INSERT_LINK) ++receivedLinks;
    }
    EXPECT_EQ(okStarts, receivedStarts) << "every committed event arrives";
    EXPECT_EQ(okLinks, receivedLinks);
    EXPECT_EQ(0, receivedEnds);
}

TEST(EventSenderChannelTest, ShutdownIsBoundedWhenTheCollectorIsGoneOrStalled) {
    const struct {
        const char* name;
        const char* script;
        bool stopCollector;
    } cases[] = {
        {"CollectorGone", "", true},
        {"CollectorStopsReading", R"({"channels": {"Eventsender": {"after": {"delay": 60}}}})", false},
    };
    constexpr int64_t SEND_THREAD_FLUSH = 1 * SECOND;
    constexpr int64_t FINAL_FLUSH = SECOND / 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connected connected(c.script, 2000);
        connected.connect();
        managerOf(*connected.sender).setShutdownFlushTimeout(SEND_THREAD_FLUSH);
        connected.sender->setFinalFlushTimeout(FINAL_FLUSH);
        if (c.stopCollector) connected.standIn.reset();
        // Produce until the pool stays empty: with a collector that does not read, the socket's
        // buffers fill and the send thread is stuck in a write.
        const std::string text(16000, 'x');
        se::LogEventProvider::Arguments log;
        log.message = util::StringParam{text.c_str(), static_cast<int32_t>(text.size()), 1209};
        int failed = 0;
        auto emptySince = std::chrono::steady_clock::now();
        const auto giveUp = emptySince + std::chrono::seconds(30);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now > giveUp) break;
            // Without a collector the drops begin once the sender has noticed it is gone.
            if (c.stopCollector && failed > 0) break;
            if (managerOf(*connected.sender).getFreeChunkCount() > 0) {
                emptySince = now;
                if (!connected.sender->send(log)) ++failed;
            } else if (now - emptySince > std::chrono::milliseconds(300)) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (!c.stopCollector) {
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the send thread never got stuck";
        }
        EXPECT_GT(failed, 0) << "the pool never ran dry";

        const auto started = std::chrono::steady_clock::now();
        connected.sender->shutdown();
        const auto elapsed = std::chrono::steady_clock::now() - started;

        // Its bounds: the send thread's flush plus a second's grace, the final flush, and
        // a generous margin; never the 300 s socket time-out of the event channel.
        EXPECT_LT(elapsed,
                  std::chrono::microseconds(SEND_THREAD_FLUSH + SECOND + FINAL_FLUSH) + std::chrono::seconds(5));
        EXPECT_FALSE(connected.sender->isReady());
        EXPECT_TRUE(connected.sender->isShuttingDown());
        if (!c.stopCollector) {
            // The send thread was stuck in a write and the shut-down ended it.
            EXPECT_EQ(1, connected.agent.countLogLines("send thread did not stop in time"))
                << connected.agent.logText();
            EXPECT_GE(elapsed, std::chrono::microseconds(SEND_THREAD_FLUSH));
        }
    }
}

TEST(EventSenderChannelTest, DisconnectSendsEofThenTheChannelReconnectsOrOnlyWarnsWhenNotReady) {
    {
        SCOPED_TRACE("Ready");
        Connected c;
        c.connect();
        ASSERT_TRUE(c.sender->send(endPath(21, 0)));
        c.sender->disconnect(2 * SECOND);
        ASSERT_TRUE(c.waitForClose(1, 10)) << c.standIn->output();
        const std::vector<std::string> events = c.events();
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ(ev::EVENT_END_PATH, eventType(events[0]));
        EXPECT_EQ(ev::EVENT_EVENT_SENDER_EOF, eventType(events[1]));
        EXPECT_FALSE(c.sender->isReady());

        // While the instrumentation channel is up, the send thread connects the channel again
        // (once a second) and later events go out on the new connection.
        for (int i = 0; i < 100 && !c.sender->isReady(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(c.sender->isReady()) << "the event channel was not connected again";
        ASSERT_TRUE(c.sender->send(endPath(22, 0)));
        c.finish(2);
        const std::vector<std::string> after = c.events();
        ASSERT_EQ(5u, after.size());
        EXPECT_EQ("22", CollectorStandIn::field(after[2], "tagId"));
        EXPECT_NE(CollectorStandIn::field(after[1], "conn"), CollectorStandIn::field(after[2], "conn"));
    }
    {
        SCOPED_TRACE("NotReady");
        OfflineSender offline(8);
        offline.sender->disconnect(2 * SECOND);
        EXPECT_EQ(1, offline.agent.countLogLines("EventSender no longer connected, EOF event cannnot be sent anymore"));
        EXPECT_TRUE(offline.drain().empty());
    }
}

// Counts its runs; sets a flag when deleted.
class CountingRunnable : public util::Runnable {
public:
    CountingRunnable(std::atomic<int>& runs, std::atomic<bool>& deleted) : runs_(runs), deleted_(deleted) {}
    ~CountingRunnable() override { deleted_ = true; }
    void* run(apr_thread_t*, void* arg) override {
        if (arg != nullptr) ++runs_;
        return nullptr;
    }

private:
    std::atomic<int>& runs_;
    std::atomic<bool>& deleted_;
};

TEST(EventSenderChannelTest, RunnablesRegisteredAfterTheFirstConnectNeverRunButAreOwned) {
    std::atomic<int> earlyRuns{0}, lateRuns{0};
    std::atomic<bool> earlyDeleted{false}, lateDeleted{false};
    {
        Connected c;
        c.sender->setTimerPeriod(50000);
        c.sender->addTimerRunnable(new CountingRunnable(earlyRuns, earlyDeleted));
        c.connect();
        c.sender->addTimerRunnable(new CountingRunnable(lateRuns, lateDeleted));
        for (int i = 0; i < 200 && earlyRuns < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.finish();
        EXPECT_GE(earlyRuns.load(), 3);
        EXPECT_EQ(0, lateRuns.load());
        EXPECT_FALSE(lateDeleted.load()) << "the caller's pointer stays valid while the sender lives";
    }
    EXPECT_TRUE(earlyDeleted.load());
    EXPECT_TRUE(lateDeleted.load());
}

// The number before what in the last line of text that holds line; -1 when there is none.
long long countIn(const std::string& text, const std::string& line, const std::string& what) {
    const size_t at = text.rfind(line);
    if (at == std::string::npos) return -1;
    const std::string found = text.substr(at, text.find('\n', at) - at);
    const size_t end = found.find(" " + what);
    if (end == std::string::npos) return -1;
    const size_t begin = found.find_last_not_of("0123456789", end - 1);
    return std::stoll(found.substr(begin + 1, end - begin - 1));
}

// A collector that goes away in the middle of the stream while events flow (it takes no more
// bytes, reads what its system had taken and closes; it is not there for a reconnect). What
// the system had accepted from the agent and the collector never acknowledged is dropped, by
// type: the InsertLinks the agent counts as dropped are those sent and not arrived, and the
// shut-down warning gives every drop no arrived ping reported.
TEST(EventSenderChannelTest, WhatACollectorThatWentAwayNeverReceivedIsCountedInTheShutDownWarning) {
    // A slow reader (4 KiB every 50 ms), so that its system's buffer and the sender's fill.
    Connected c(R"({"channels": {"Eventsender": [{"closeAfterRecords": 2000, "readPause": 0.05},
                                                 {"part2": "close"}]}})",
                20000);
    c.sender->setTimerPeriod(100000);
    c.sender->addPingRunnable(new se::PingEventProvider(&c.agent, c.sender.get()));
    c.connect();

    int sent = 0;
    bool cut = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Until the collector has cut the stream and the sender has seen it, then as many again.
    for (int more = -1; more != 0 && std::chrono::steady_clock::now() < giveUp; ++sent) {
        c.sender->send(insertLink(sent + 1));
        if (more > 0) --more;
        if (sent % 200 != 199) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (more < 0 && !c.sender->isReady() && !c.standIn->frames("close").empty()) {
            cut = true;
            more = sent;
        }
    }
    ASSERT_TRUE(cut) << c.standIn->output();
    c.sender->shutdown();

    int arrived = 0;
    int64_t reported = 0;
    const std::vector<std::string> events = c.events();
    for (const std::string& e : events) {
        if (eventType(e) == ev::EVENT_INSERT_LINK) ++arrived;
    }
    for (const Ping& p : pingsOf(events)) reported += p.discarded + p.skippedChainlet;
    EXPECT_GE(arrived, 2000);
    EXPECT_LT(arrived, sent);
    EXPECT_EQ(static_cast<uint64_t>(sent - arrived), c.sender->getDroppedEventCount(ev::EVENT_INSERT_LINK))
        << c.agent.logText();
    int64_t droppedAll = 0;
    for (int type = 0; type < 256; ++type) droppedAll += static_cast<int64_t>(c.sender->getDroppedEventCount(type));
    const std::string log = c.agent.logText();
    const std::string warning = "EventSender: shut-down could not deliver everything:";
    const long long queued = countIn(log, warning, "events still queued");
    const long long dropped = countIn(log, warning, "events dropped since the last ping");
    const long long skipped = countIn(log, warning, "paths skipped");
    ASSERT_GE(queued, 0) << log;
    // The warning and the arrived pings together give the feed's loss and the sender's own.
    const int64_t own = droppedAll - static_cast<int64_t>(c.sender->getDroppedEventCount(ev::EVENT_INSERT_LINK));
    EXPECT_EQ(sent - arrived, queued + dropped + skipped + reported - own) << log;
    EXPECT_GT(c.agent.countLogLines("records the collector had not acknowledged"), 0) << log;
}

TEST(EventSenderChannelTest, ManyProducersLoseNothingSilently) {
    constexpr int PRODUCERS = 8;
    Connected c("", 1000);
    c.connect();
    std::atomic<bool> stop{false};
    std::atomic<int> committed{0}, dropped{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < PRODUCERS; ++t) {
        producers.emplace_back([&, t] {
            int ok = 0, lost = 0;
            // Bounded, so that the stand-in decodes the whole stream within the shut-down.
            for (int i = 0; !stop.load(std::memory_order_relaxed) && ok < 3000; ++i) {
                (c.sender->send(insertLink((t << 24) | (i & 0xFFFFFF))) ? ok : lost)++;
                if (i % 64 == 63) std::this_thread::yield();
            }
            committed += ok;
            dropped += lost;
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (std::thread& p : producers) p.join();
    c.finish();

    int received = 0;
    int32_t reportedDiscarded = 0;
    const std::vector<std::string> events = c.events();
    for (const std::string& e : events) {
        if (eventType(e) == ev::EVENT_INSERT_LINK) ++received;
    }
    for (const Ping& p : pingsOf(events)) reportedDiscarded += p.discarded;
    EXPECT_GT(committed.load(), 0);
    EXPECT_GT(dropped.load(), 0) << "the producers never outran the pool";
    EXPECT_EQ(committed.load(), received) << "every committed event arrives";
    EXPECT_EQ(dropped.load(), reportedDiscarded) << "every dropped event is reported";
}

}  // namespace
