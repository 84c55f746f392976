// ctest-labels: threads fork
#include "technology/shared/FixedSizeBufferManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication/Buffer.h"
#include "agent/communication/BufferListener.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventChannel.h"
#include "platform/SocketPeer.h"
#include "support/base/ChildExit.h"
#include "support/base/Eventually.h"
#include "support/base/LoopbackServer.h"
#include "support/agent/RecordingConnection.h"
#include "support/base/Sanitizers.h"
#include "technology/shared/NonBlockingSendStrategy.h"
#include "technology/shared/RecordChain.h"
#include "util/ConnectionError.h"
#include "util/SocketConnection.h"

namespace {

using agent::communication::Buffer;
using agent::communication::EventBuffer;
using technology::shared::FixedSizeBufferManager;
using technology::shared::NonBlockingSendStrategy;
using testsupport::RecordingConnection;
using testsupport::RecordingEventChannel;
using Clock = std::chrono::steady_clock;

constexpr int32_t METHOD_ENTRY = 1;

// A record: type, producer, sequence, then filler bytes equal to the sequence's low byte.
void writeRecord(EventBuffer* buffer, uint32_t producer, uint32_t sequence, uint32_t fillerLength) {
    buffer->putInt(METHOD_ENTRY);
    buffer->putInt2(static_cast<int32_t>(producer), static_cast<int32_t>(sequence));
    std::vector<uint8_t> filler(fillerLength, static_cast<uint8_t>(sequence));
    buffer->put(filler.data(), fillerLength);
}

struct Parsed {
    std::vector<std::pair<uint32_t, uint32_t>> records;  // producer, sequence
    size_t leftover = 0;                                 // bytes of an unfinished last record
    bool wellFormed = true;
};

uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | static_cast<uint8_t>(s[at + 3]);
}

Parsed parse(const std::string& session) {
    Parsed parsed;
    size_t at = 0;
    while (at < session.size()) {
        if (session.size() - at < 4) break;
        const uint32_t header = be32(session, at);
        const uint32_t length = header >> 8;
        if ((header & 0xFF) != METHOD_ENTRY || length < 12) {
            parsed.wellFormed = false;
            return parsed;
        }
        if (session.size() - at < length) break;
        const uint32_t sequence = be32(session, at + 8);
        for (size_t i = at + 12; i < at + length; ++i) {
            if (static_cast<uint8_t>(session[i]) != static_cast<uint8_t>(sequence)) {
                parsed.wellFormed = false;
                return parsed;
            }
        }
        parsed.records.emplace_back(be32(session, at + 4), sequence);
        at += length;
    }
    parsed.leftover = session.size() - at;
    return parsed;
}

// A manager over the recording channel, not yet sending.
class ManagerFixture : public ::testing::Test {
protected:
    void make(uint32_t chunkSize, int32_t count, uint32_t threshold = 80) {
        manager.reset(new FixedSizeBufferManager(nullptr, &strategy, 4, threshold, chunkSize, count));
        channel.setStrategy(&strategy);
        channel.connect();
    }
    void commitRecord(uint32_t producer, uint32_t sequence, uint32_t filler) {
        EventBuffer* buffer = manager->acquire(METHOD_ENTRY);
        ASSERT_NE(nullptr, buffer);
        writeRecord(buffer, producer, sequence, filler);
        manager->commit(buffer);
    }

    RecordingConnection connection;
    RecordingEventChannel channel{&connection};
    NonBlockingSendStrategy strategy{&channel};
    std::unique_ptr<FixedSizeBufferManager> manager;
};

TEST_F(ManagerFixture, AcquireWithoutFreeChunkAnswersNullAndReleaseReturnsTheChunks) {
    make(96, 4, 100);
    std::vector<EventBuffer*> held;
    for (int i = 0; i < 4; ++i) held.push_back(manager->acquire(METHOD_ENTRY));
    for (EventBuffer* b : held) ASSERT_NE(nullptr, b);
    EXPECT_EQ(nullptr, manager->acquire(METHOD_ENTRY));
    EXPECT_EQ(nullptr, manager->acquire(-1));
    for (EventBuffer* b : held) {
        b->putInt(METHOD_ENTRY);
        manager->release(b);
    }
    manager->flushAll(1000000);
    EXPECT_EQ(4u, manager->getFreeChunkCount());
    EXPECT_EQ(0u, connection.totalBytes());
    EXPECT_EQ(0u, manager->getDroppedRecordCount());
}

// Chunks are carved from the block only when no recycled one is free: a steady load circulates
// the few chunks it has in flight (the rest of the block never becomes resident), and a burst
// still gets the whole pool, every chunk once.
TEST_F(ManagerFixture, SteadyLoadReusesFewChunksWhileABurstGetsThemAll) {
    const int32_t count = 100000;
    make(96, count, 100);
    std::set<const void*> used;
    for (uint32_t round = 0; round < 200; ++round) {
        for (uint32_t i = 0; i < 50; ++i) {
            EventBuffer* buffer = manager->acquire(METHOD_ENTRY);
            ASSERT_NE(nullptr, buffer);
            used.insert(buffer);
            writeRecord(buffer, 0, round * 50 + i, 8);
            manager->commit(buffer);
        }
        manager->flushAll(1000000);
        // This thread keeps the rest of the chunks it took last in its magazine, and some of its
        // recycled ones on its lane.
        ASSERT_GE(manager->getFreeChunkCount(), count - 2 * FixedSizeBufferManager::RETURN_BATCH) << "round " << round;
    }
    EXPECT_LE(used.size(), 50u + 2 * FixedSizeBufferManager::RETURN_BATCH);
    EXPECT_EQ(10000u, parse(connection.sessions().back()).records.size());

    std::set<const void*> burst;
    std::vector<EventBuffer*> held;
    for (EventBuffer* b = manager->acquire(METHOD_ENTRY); b != nullptr; b = manager->acquire(METHOD_ENTRY)) {
        held.push_back(b);
        burst.insert(b);
    }
    EXPECT_EQ(static_cast<size_t>(count), held.size());
    EXPECT_EQ(held.size(), burst.size());
    EXPECT_EQ(0u, manager->getFreeChunkCount());
    for (EventBuffer* b : held) {
        b->putInt(METHOD_ENTRY);
        manager->release(b);
    }
    // All back: in the free ring but for those on this thread's lane, which the next burst takes
    // as well. A flush ends at its deadline, which a loaded machine can reach before the hundred
    // thousand chunks are through.
    EXPECT_TRUE(testsupport::eventually([&] {
        manager->flushAll(1000000);
        return manager->getFreeChunkCount() >= count - FixedSizeBufferManager::RETURN_BATCH;
    })) << manager->getFreeChunkCount();
    held.clear();
    for (EventBuffer* b = manager->acquire(METHOD_ENTRY); b != nullptr; b = manager->acquire(METHOD_ENTRY)) {
        held.push_back(b);
    }
    EXPECT_EQ(static_cast<size_t>(count), held.size());
    for (EventBuffer* b : held) manager->release(b);
}

struct SaturationCase {
    const char* name;
    int32_t inUse;
    int32_t eventType;
    bool granted;
};

class SaturationTest : public ManagerFixture, public ::testing::WithParamInterface<SaturationCase> {};

TEST_P(SaturationTest, OnlyNewTransactionsAreRefusedAboveTheLimit) {
    make(96, 10, 80);
    ASSERT_EQ(8u, manager->getSaturationLimit());
    std::vector<EventBuffer*> held;
    for (int i = 0; i < GetParam().inUse; ++i) held.push_back(manager->acquire(METHOD_ENTRY));
    EventBuffer* buffer = manager->acquire(GetParam().eventType);
    EXPECT_EQ(GetParam().granted, buffer != nullptr);
    if (buffer != nullptr) held.push_back(buffer);
    for (EventBuffer* b : held) manager->release(b);
}

INSTANTIATE_TEST_SUITE_P(Pool, SaturationTest,
                         ::testing::Values(SaturationCase{"rootAtLimit", 8, 38, true},
                                           SaturationCase{"rootAboveLimit", 9, 38, false},
                                           SaturationCase{"pathAtLimit", 8, 39, true},
                                           SaturationCase{"pathAboveLimit", 9, 39, false},
                                           SaturationCase{"linkedRootAboveLimit", 9, 42, false},
                                           SaturationCase{"entryAboveLimit", 9, METHOD_ENTRY, true},
                                           SaturationCase{"continuationAboveLimit", 9, -1, true},
                                           SaturationCase{"entryWhenEmpty", 10, METHOD_ENTRY, false}),
                         [](const ::testing::TestParamInfo<SaturationCase>& info) {
                             return std::string(info.param.name);
                         });

struct ClampCase {
    const char* name;
    uint32_t size;
    int32_t count;
    uint32_t expectedSize;
    int32_t expectedCount;
};

class ClampTest : public ::testing::TestWithParam<ClampCase> {};

TEST_P(ClampTest, ChunkSizeAndCountStayWithinBounds) {
    FixedSizeBufferManager manager(nullptr, nullptr, 4, 80, GetParam().size, GetParam().count);
    EXPECT_EQ(GetParam().expectedSize, manager.getChunkSize());
    EXPECT_EQ(GetParam().expectedCount, manager.getChunkCount());
    // Every chunk holds the largest fixed item.
    EventBuffer* buffer = manager.acquire(METHOD_ENTRY);
    ASSERT_NE(nullptr, buffer);
    buffer->putLong3(1, 2, 3);
    EXPECT_EQ(24u, buffer->totalLength());
    manager.release(buffer);
}

INSTANTIATE_TEST_SUITE_P(Settings, ClampTest,
                         ::testing::Values(ClampCase{"zeroSize", 0, 10, 24, 10},
                                           ClampCase{"sizeBelowLargestItem", 23, 10, 24, 10},
                                           ClampCase{"oddSize", 97, 10, 97, 10},
                                           ClampCase{"sizeAboveSendBuffer", 1u << 20, 3, 65536, 3},
                                           ClampCase{"negativeCount", 96, -5, 96, 2},
                                           ClampCase{"blockAboveLimit", 65536, 100000, 65536, 16378}),
                         [](const ::testing::TestParamInfo<ClampCase>& info) { return std::string(info.param.name); });

TEST_F(ManagerFixture, RecordBeyond24BitsIsDroppedAndCountedWhileTheLargestGoesOutWhole) {
    make(65536, 600);
    for (uint32_t total : {0x1000000u, 0xFFFFFFu}) {
        EventBuffer* buffer = manager->acquire(METHOD_ENTRY);
        ASSERT_NE(nullptr, buffer);
        writeRecord(buffer, 7, total & 0xFF, total - 12);
        manager->commit(buffer);
    }
    manager->flushAll(20000000);
    EXPECT_EQ(1u, manager->getDroppedRecordCount());
    EXPECT_EQ(600u, manager->getFreeChunkCount());
    std::vector<std::string> sessions = connection.sessions();
    ASSERT_EQ(1u, sessions.size());
    Parsed parsed = parse(sessions[0]);
    EXPECT_TRUE(parsed.wellFormed);
    EXPECT_EQ(0u, parsed.leftover);
    ASSERT_EQ(1u, parsed.records.size());
    EXPECT_EQ(0xFFFFFFu, sessions[0].size());
}

TEST_F(ManagerFixture, NewConnectionNeverStartsWithTheTailOfARecordSentBefore) {
    make(65536, 20);
    // A fills most of the send buffer; B's second chunk does not fit, so B's head goes out with A.
    // The connection then goes away; B's tail must not open the next connection.
    commitRecord(1, 1, 524288 - 70000 - 12);
    commitRecord(1, 2, 2 * 65536 - 12);
    commitRecord(1, 3, 40);
    connection.setBreakEvery(1);
    manager->startSendThread();
    ASSERT_TRUE(connection.waitForBytes(524288 - 70000 + 65536 + 52, std::chrono::seconds(10)));
    manager->shutdown();
    std::vector<std::string> sessions = connection.sessions();
    ASSERT_EQ(2u, sessions.size());
    Parsed first = parse(sessions[0]);
    EXPECT_TRUE(first.wellFormed);
    ASSERT_EQ(1u, first.records.size());
    EXPECT_EQ(65536u, first.leftover);
    Parsed second = parse(sessions[1]);
    EXPECT_TRUE(second.wellFormed);
    EXPECT_EQ(0u, second.leftover);
    ASSERT_EQ(1u, second.records.size());
    EXPECT_EQ(3u, second.records[0].second);
    EXPECT_EQ(1u, manager->getDroppedRecordCount());
}

// The listener hears of the pings in a write before the write: what it records then stands if the
// process dies during the write, never after the ping has gone out.
TEST_F(ManagerFixture, PingsAreToldOfBeforeTheWriteThatCarriesThem) {
    struct Listener : agent::communication::BufferListener {
        explicit Listener(RecordingConnection& connection) : connection(connection) {}
        bool onBufferReleased(EventBuffer*) override { return false; }
        void onPingsWriting(uint32_t count) override {
            size_t bytes = 0;
            for (const std::string& session : connection.sessions()) bytes += session.size();
            calls.push_back({"writing", count, bytes});
        }
        void onPingsSent(uint32_t delivered, uint32_t lost) override { calls.push_back({"sent", delivered, lost}); }
        struct Call {
            std::string what;
            uint32_t count;
            size_t other;  // bytes already on the wire, or the pings lost
            bool operator==(const Call& o) const { return what == o.what && count == o.count && other == o.other; }
        };
        RecordingConnection& connection;
        std::vector<Call> calls;
    };
    make(96, 64);
    Listener listener(connection);
    manager->setBufferListener(&listener);
    for (int i = 0; i < 2; ++i) {
        EventBuffer* ping = manager->acquire(technology::shared::PING_TYPE);
        ASSERT_NE(nullptr, ping);
        ping->putInt(technology::shared::PING_TYPE);
        ping->putInt2(0, 0);
        manager->commit(ping);
        commitRecord(1, static_cast<uint32_t>(i), 20);
    }
    manager->flushAll(2000000);
    manager->setBufferListener(nullptr);
    EXPECT_EQ((std::vector<Listener::Call>{{"writing", 2, 0}, {"sent", 2, 0}}), listener.calls);
}

// Where the strategy tells what the peer acknowledged, a record written is not yet delivered:
// when the connection ends, the records that end past what the peer took are dropped (by type),
// and a ping counts as delivered only once acknowledged. The stream: ping 1 (12 bytes), five
// entries of 100 bytes, ping 2, five more entries: 1024 bytes, pings ending at 12 and 524.
struct AcknowledgedCase {
    const char* name;
    int64_t lostAtClose;
    uint64_t entriesDropped;
    uint64_t pingsDropped;
    std::vector<std::pair<uint32_t, uint32_t>> pingsTold;  // onPingsSent's (delivered, lost)
};

class AcknowledgementTest : public ::testing::TestWithParam<AcknowledgedCase> {};

TEST_P(AcknowledgementTest, WhatThePeerDidNotAcknowledgeIsDroppedWhenTheConnectionEnds) {
    struct AckStrategy : NonBlockingSendStrategy {
        using NonBlockingSendStrategy::NonBlockingSendStrategy;
        int64_t unacknowledgedBytes() override { return unacknowledged.load(); }
        int64_t lostAtClose() override { return unacknowledged.load(); }
        std::atomic<int64_t> unacknowledged{0};
    };
    struct Listener : agent::communication::BufferListener {
        bool onBufferReleased(EventBuffer*) override { return false; }
        void onPingsSent(uint32_t delivered, uint32_t lost) override { told.emplace_back(delivered, lost); }
        std::vector<std::pair<uint32_t, uint32_t>> told;
    };
    RecordingConnection connection;
    RecordingEventChannel channel(&connection);
    AckStrategy strategy(&channel);
    FixedSizeBufferManager manager(nullptr, &strategy, 4, 80, 96, 64);
    channel.setStrategy(&strategy);
    channel.connect();
    Listener listener;
    manager.setBufferListener(&listener);
    strategy.unacknowledged = 1024;  // nothing acknowledged while it is written
    for (uint32_t i = 0; i < 10; ++i) {
        if (i % 5 == 0) {
            EventBuffer* ping = manager.acquire(technology::shared::PING_TYPE);
            ASSERT_NE(nullptr, ping);
            ping->putInt(technology::shared::PING_TYPE);
            ping->putInt2(0, 0);
            manager.commit(ping);
        }
        EventBuffer* buffer = manager.acquire(METHOD_ENTRY);
        ASSERT_NE(nullptr, buffer);
        writeRecord(buffer, 1, i, 88);
        manager.commit(buffer);
    }
    manager.flushAll(2000000);
    ASSERT_EQ(1u, connection.sessions().size());
    EXPECT_EQ(1024u, connection.sessions()[0].size());
    EXPECT_TRUE(listener.told.empty()) << "a ping written but not acknowledged counts as delivered";

    strategy.unacknowledged = GetParam().lostAtClose;
    channel.logOff(false, false);
    manager.settleDelivery();
    manager.setBufferListener(nullptr);
    EXPECT_EQ(GetParam().entriesDropped, manager.getDroppedRecordCount(METHOD_ENTRY));
    EXPECT_EQ(GetParam().pingsDropped, manager.getDroppedRecordCount(technology::shared::PING_TYPE));
    EXPECT_EQ(GetParam().pingsTold, listener.told);
}

INSTANTIATE_TEST_SUITE_P(Ends, AcknowledgementTest,
                         ::testing::Values(AcknowledgedCase{"allAcknowledged", 0, 0, 0, {{2, 0}}},
                                           AcknowledgedCase{"aRecordEndingAtTheAcknowledgement", 300, 3, 0, {{2, 0}}},
                                           AcknowledgedCase{"fromInsideTheSecondPing", 505, 5, 1, {{1, 1}}},
                                           AcknowledgedCase{"nothingAcknowledged", 1024, 10, 2, {{0, 2}}},
                                           AcknowledgedCase{"unknownAtTheClose", -1, 0, 0, {{2, 0}}}),
                         [](const ::testing::TestParamInfo<AcknowledgedCase>& info) {
                             return std::string(info.param.name);
                         });

// The listener hears how far the calling thread's records go out whole just before the write
// that carries them, as of pings: a record whose head goes out with one write and its tail with
// the next is told with the second.
TEST_F(ManagerFixture, ALaneIsToldBeforeTheWriteThatTakesItsRecordsWhole) {
    struct Listener : agent::communication::BufferListener {
        explicit Listener(RecordingConnection& connection) : connection(connection) {}
        bool onBufferReleased(EventBuffer*) override { return false; }
        void onLaneWriting(uint64_t lane, uint64_t records) override {
            size_t whole = 0;
            for (const std::string& session : connection.sessions()) whole += parse(session).records.size();
            calls.push_back({lane, records, whole});
        }
        struct Call {
            uint64_t lane;
            uint64_t records;
            size_t whole;  // records on the wire then
            bool operator==(const Call& o) const { return lane == o.lane && records == o.records && whole == o.whole; }
        };
        RecordingConnection& connection;
        std::vector<Call> calls;
    };
    make(65536, 20);
    Listener listener(connection);
    manager->setBufferListener(&listener);
    uint64_t lane = 0;
    uint64_t records = 0;
    // A fills most of the send buffer; B goes out in two writes.
    commitRecord(1, 1, 524288 - 70000 - 12);
    commitRecord(1, 2, 2 * 65536 - 12);
    ASSERT_TRUE(manager->getCommitMark(lane, records));
    EXPECT_EQ(2u, records);
    commitRecord(1, 3, 40);
    manager->flushAll(5000000);
    manager->setBufferListener(nullptr);
    EXPECT_EQ((std::vector<Listener::Call>{{lane, 1, 0}, {lane, 3, 1}}), listener.calls);
    EXPECT_EQ(3u, parse(connection.sessions().back()).records.size());
}

// What the shut-down drops went out with no write: the listener hears of the records written
// before, never of the dropped ones (a web-server master's books leave those to the next master).
TEST_F(ManagerFixture, TheRecordsTheShutDownDropsAreNeverToldToTheListener) {
    struct Listener : agent::communication::BufferListener {
        bool onBufferReleased(EventBuffer*) override { return false; }
        void onLaneWriting(uint64_t, uint64_t records) override { told = records; }
        uint64_t told = 0;
    };
    make(65536, 20);
    Listener listener;
    manager->setBufferListener(&listener);
    for (uint32_t i = 0; i < 3; ++i) commitRecord(1, i, 40);
    manager->flushAll(5000000);
    ASSERT_EQ(3u, listener.told);
    for (uint32_t i = 3; i < 5; ++i) commitRecord(1, i, 40);
    EXPECT_EQ(2u, manager->dropQueued());
    manager->setBufferListener(nullptr);
    EXPECT_EQ(3u, listener.told);
    EXPECT_EQ(2u, manager->getDroppedRecordCount(METHOD_ENTRY));
    EXPECT_EQ(3u, parse(connection.sessions().back()).records.size());
}

// A write that fails part-way: the records that went out whole before it are delivered, and only
// the rest are dropped and counted (by their type as well), so that none is both received and
// counted.
struct CutCase {
    const char* name;
    size_t bytesBeforeTheFailure;
    size_t wholeRecords;
};

class PartialWriteTest : public ManagerFixture, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PartialWriteTest, RecordsBeforeTheCutAreDeliveredTheRestCounted) {
    constexpr uint32_t RECORDS = 10;
    constexpr uint32_t RECORD_BYTES = 100;  // header, producer, sequence and filler
    make(96, 64);
    for (uint32_t i = 0; i < RECORDS; ++i) commitRecord(1, i, RECORD_BYTES - 12);
    channel.setReconnect(false);
    connection.setMaxBytesPerSend(GetParam().bytesBeforeTheFailure);
    connection.setBreakEvery(1);  // the connection goes after the first piece
    manager->flushAll(2000000);

    const std::vector<std::string> sessions = connection.sessions();
    ASSERT_EQ(1u, sessions.size());
    EXPECT_EQ(GetParam().bytesBeforeTheFailure, sessions[0].size());
    const Parsed received = parse(sessions[0]);
    EXPECT_TRUE(received.wellFormed);
    EXPECT_EQ(GetParam().wholeRecords, received.records.size());
    EXPECT_EQ(RECORDS - GetParam().wholeRecords, manager->getDroppedRecordCount());
    EXPECT_EQ(RECORDS - GetParam().wholeRecords, manager->getDroppedRecordCount(METHOD_ENTRY));
}

INSTANTIATE_TEST_SUITE_P(Cuts, PartialWriteTest,
                         ::testing::Values(CutCase{"atARecordBoundary", 500, 5}, CutCase{"insideARecord", 550, 5},
                                           CutCase{"insideTheFirstRecord", 50, 0},
                                           CutCase{"oneByteShortOfTheEnd", 999, 9}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// A path's start and the record after it on its lane (its method entry) go out in one write:
// a process killed after any write never leaves a start at the collector without its entry.
constexpr int32_t ROOT_PATH_START = FixedSizeBufferManager::EVENT_START_ROOT_PATH;

// Writes a send in slices of slice bytes (0: whole), asking the listener where a cut write is to
// end and, where it leaves none, taking twice the slice (as a socket whose room grows), and keeps
// where each write ended on the wire.
class SliceStrategy : public agent::communication::SendStrategy {
public:
    SliceStrategy(agent::communication::EventChannel* channel, uint32_t slice) : SendStrategy(channel), slice_(slice) {}
    uint32_t send(agent::communication::ByteBuffer& buffer) override { return send(buffer, nullptr); }
    uint32_t send(agent::communication::ByteBuffer& buffer, agent::communication::WriteListener* listener) override {
        const uint32_t n = buffer.remaining();
        while (buffer.remaining() > 0) {
            const uint32_t at = buffer.position();
            uint32_t end = buffer.limit();
            for (uint32_t room = slice_; room > 0 && at + room < buffer.limit(); room *= 2) {
                end = listener != nullptr ? listener->keepWhole(at, at + room) : at + room;
                EXPECT_LE(end, at + room);
                if (end > at) break;
                end = buffer.limit();
            }
            if (listener != nullptr) listener->onWriting(end);
            std::lock_guard<std::mutex> guard(mutex_);
            wire_.append(reinterpret_cast<const char*>(buffer.array()) + at, end - at);
            writeEnds_.push_back(wire_.size());
            buffer.setPosition(end);
        }
        buffer.clear();
        return n;
    }
    std::string wire() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return wire_;
    }
    std::vector<size_t> writeEnds() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return writeEnds_;
    }

private:
    const uint32_t slice_;
    mutable std::mutex mutex_;
    std::string wire_;
    std::vector<size_t> writeEnds_;
};

// The whole records at the start of bytes, by type.
std::vector<uint8_t> wholeTypes(const std::string& bytes) {
    std::vector<uint8_t> types;
    for (size_t at = 0; bytes.size() - at >= 4;) {
        const uint32_t length = be32(bytes, at) >> 8;
        if (length < 4 || bytes.size() - at < length) break;
        types.push_back(static_cast<uint8_t>(bytes[at + 3]));
        at += length;
    }
    return types;
}

// The writes after which the wire held a path start whole without the record after it.
std::vector<size_t> writesEndingAfterALoneStart(const SliceStrategy& strategy) {
    const std::string wire = strategy.wire();
    std::vector<size_t> lone;
    for (size_t end : strategy.writeEnds()) {
        const std::vector<uint8_t> types = wholeTypes(wire.substr(0, end));
        if (!types.empty() && types.back() == ROOT_PATH_START) lone.push_back(end);
    }
    return lone;
}

class PairFixture : public ::testing::Test {
protected:
    void make(uint32_t slice) {
        strategy.reset(new SliceStrategy(&channel, slice));
        manager.reset(new FixedSizeBufferManager(nullptr, strategy.get(), 4, 80, 65536, 32));
        channel.setStrategy(strategy.get());
        channel.connect();
    }
    void commitTyped(int32_t type, uint32_t sequence, uint32_t filler) {
        EventBuffer* buffer = manager->acquire(type);
        ASSERT_NE(nullptr, buffer);
        buffer->putInt(type);
        buffer->putInt2(1, static_cast<int32_t>(sequence));
        std::vector<uint8_t> bytes(filler, static_cast<uint8_t>(sequence));
        buffer->put(bytes.data(), filler);
        manager->commit(buffer);
    }
    void TearDown() override {
        manager.reset();
        channel.setStrategy(nullptr);
    }

    RecordingConnection connection;
    RecordingEventChannel channel{&connection};
    std::unique_ptr<SliceStrategy> strategy;
    std::unique_ptr<FixedSizeBufferManager> manager;
};

struct PairCase {
    const char* name;
    uint32_t slice;       // the strategy's slices (0: a send is one write)
    uint32_t leadFiller;  // a record before the pairs (0: none)
    uint32_t pairs;
};

class PathStartPairTest : public PairFixture, public ::testing::WithParamInterface<PairCase> {};

TEST_P(PathStartPairTest, NoWriteEndsBetweenAPathStartAndTheRecordAfterIt) {
    const PairCase& c = GetParam();
    make(c.slice);
    if (c.leadFiller > 0) commitTyped(METHOD_ENTRY, 0, c.leadFiller);
    for (uint32_t i = 1; i <= c.pairs; ++i) {
        commitTyped(ROOT_PATH_START, i, 88);  // 100 bytes each
        commitTyped(METHOD_ENTRY, i, 88);
    }
    manager->flushAll(5000000);
    EXPECT_EQ(std::vector<size_t>{}, writesEndingAfterALoneStart(*strategy));
    EXPECT_EQ((c.leadFiller > 0 ? 1u : 0u) + 2 * c.pairs, wholeTypes(strategy->wire()).size());
    EXPECT_EQ(0u, manager->getDroppedRecordCount());
}

INSTANTIATE_TEST_SUITE_P(
    Writes, PathStartPairTest,
    ::testing::Values(PairCase{"aSendCutIntoSlices", 150, 0, 10}, PairCase{"slicesSmallerThanAPair", 30, 0, 4},
                      // The filler leaves the send buffer 150 bytes: the first pair's start fits, its entry not.
                      PairCase{"theSendBuffersEnd", 0, FixedSizeBufferManager::SEND_BUFFER_SIZE - 150 - 12, 3}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

// A path start that no record follows on its lane goes out after a pass or two of the send thread
// (alone), without a flush: a replayed start or a linked path's start is not held until one.
struct LoneStartCase {
    const char* name;
    bool laneClosed;  // committed by a thread that ended since
};

class LoneStartTest : public PairFixture, public ::testing::WithParamInterface<LoneStartCase> {};

TEST_P(LoneStartTest, GoesOutWithoutAFlush) {
    make(0);
    if (GetParam().laneClosed) {
        std::thread producer([&] {
            commitTyped(METHOD_ENTRY, 0, 88);
            commitTyped(ROOT_PATH_START, 1, 88);
            FixedSizeBufferManager::leaveThreadSlot();
        });
        producer.join();
    } else {
        commitTyped(METHOD_ENTRY, 0, 88);
        commitTyped(ROOT_PATH_START, 1, 88);
    }
    manager->startSendThread();
    ASSERT_TRUE(testsupport::eventually([&] { return wholeTypes(strategy->wire()).size() == 2; },
                                        std::chrono::seconds(20)));
    EXPECT_EQ((std::vector<uint8_t>{METHOD_ENTRY, ROOT_PATH_START}), wholeTypes(strategy->wire()));
    EXPECT_EQ(0u, manager->getQueuedCount());
    // The record after it follows on its own.
    commitTyped(METHOD_ENTRY, 1, 88);
    ASSERT_TRUE(testsupport::eventually([&] { return wholeTypes(strategy->wire()).size() == 3; },
                                        std::chrono::seconds(20)));
}

INSTANTIATE_TEST_SUITE_P(Lanes, LoneStartTest,
                         ::testing::Values(LoneStartCase{"ofARunningThread", false},
                                           LoneStartCase{"ofAThreadThatEnded", true}),
                         [](const ::testing::TestParamInfo<LoneStartCase>& info) {
                             return std::string(info.param.name);
                         });

// An event channel on a socket connection of the test's own.
struct SocketChannel : agent::communication::EventChannel {
    explicit SocketChannel(util::Connection* c) : connection(c) {}
    bool isReady() override { return true; }
    void ensureConnected() override {}
    void logOff(bool, bool) override {}
    void lock() override {}
    void unlock() override {}
    util::Connection* getConnection() override { return connection; }
    util::Connection* connection;
};

// A write on a socket tells its listener only what the socket has room for: while the room takes
// nothing (or ends no write where the listener keeps its records whole) it waits for more and
// tells nothing, so that a process killed during the wait has booked nothing of it.
struct RoomCase {
    const char* name;
    int64_t shortRoom;  // the room the probe answers at first
    uint32_t keepTo;    // the listener keeps the buffer's first bytes up to here in one write (0: none)
};

class RoomWaitTest : public ::testing::TestWithParam<RoomCase> {
protected:
    static constexpr int SHORT_ANSWERS = 3;
    // The probe answers shortRoom SHORT_ANSWERS times, then the socket's own room.
    static int64_t probe(int64_t socket, int waitMillis) {
        if (probes_.fetch_add(1) < SHORT_ANSWERS) return shortRoom_.load();
        return platform::sendRoom(socket, waitMillis);
    }
    static std::atomic<int> probes_;
    static std::atomic<int64_t> shortRoom_;
};
std::atomic<int> RoomWaitTest::probes_{0};
std::atomic<int64_t> RoomWaitTest::shortRoom_{0};

TEST_P(RoomWaitTest, NothingIsToldUntilTheSocketHasRoomForIt) {
    constexpr uint32_t SIZE = 1000;
    probes_ = 0;
    shortRoom_ = GetParam().shortRoom;
    std::atomic<size_t> received{0};
    testsupport::LoopbackServer server([&](apr_socket_t* socket, testsupport::LoopbackServer& self) {
        received = testsupport::LoopbackServer::readExactly(socket, SIZE).size();
        self.holdOpen(socket, 10);
    });
    util::SocketConnection socket(nullptr, "127.0.0.1", server.port(), 5000000, 2000000, 256);
    socket.connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr);
    SocketChannel channel(&socket);
    struct Listener : agent::communication::WriteListener {
        void onWriting(uint32_t end) override { told.push_back({end, probes_.load()}); }
        uint32_t keepWhole(uint32_t position, uint32_t end) override {
            return position < keepTo && end < keepTo ? position : end;
        }
        struct Told {
            uint32_t end;
            int probes;  // the probe's answers by then
        };
        uint32_t keepTo = 0;
        std::vector<Told> told;
    } listener;
    listener.keepTo = GetParam().keepTo;
    NonBlockingSendStrategy strategy(&channel, &RoomWaitTest::probe);
    strategy.attach();
    agent::communication::ByteBuffer buffer(SIZE);
    std::vector<uint8_t> bytes(SIZE, 7);
    buffer.put(bytes.data(), SIZE);
    buffer.flip();
    EXPECT_EQ(SIZE, strategy.send(buffer, &listener));
    ASSERT_FALSE(listener.told.empty());
    EXPECT_GT(listener.told.front().probes, SHORT_ANSWERS) << "told at " << listener.told.front().end;
    EXPECT_GE(listener.told.front().end, GetParam().keepTo);
    EXPECT_EQ(SIZE, listener.told.back().end);
    EXPECT_TRUE(testsupport::eventually([&] { return received.load() == SIZE; }, std::chrono::seconds(20)));
    socket.close();
}

INSTANTIATE_TEST_SUITE_P(Rooms, RoomWaitTest,
                         ::testing::Values(RoomCase{"noRoom", 0, 0},
                                           RoomCase{"tooLittleForWhatIsKeptWhole", 10, 50}),
                         [](const ::testing::TestParamInfo<RoomCase>& info) { return std::string(info.param.name); });

// A send that finds the collector gone (its end of input) while the collector had not
// acknowledged what went before takes none of it as delivered: the send ends with the socket's
// own error once the reset comes, and the close counts those bytes as lost.
struct PeerGoneCase {
    const char* name;
    bool resetBeforeTheSend;  // else the reset comes with the send's first write
};

class PeerGoneTest : public ::testing::TestWithParam<PeerGoneCase> {};

TEST_P(PeerGoneTest, WhatThePeerNeverAcknowledgedIsCountedLost) {
    const int listening = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(listening, 1));
    ASSERT_EQ(0, getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length));
    util::SocketConnection socket(nullptr, "127.0.0.1", ntohs(address.sin_port), 5000000, 2000000, 256);
    socket.connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr);
    int peer = accept(listening, nullptr, nullptr);
    close(listening);
    ASSERT_GE(peer, 0);
    SocketChannel channel(&socket);
    NonBlockingSendStrategy strategy(&channel);
    strategy.attach();
    // What earlier sends wrote and the collector never read: its window and the send buffer full.
    const int handle = static_cast<int>(socket.getOsSocketFD());
    std::vector<uint8_t> chunk(65536, 7);
    while (send(handle, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    ASSERT_EQ(0, shutdown(peer, SHUT_WR));
    ASSERT_TRUE(testsupport::eventually([&] { return platform::hasPeerClosed(handle); }, std::chrono::seconds(20)));
    const int64_t unacknowledged = strategy.unacknowledgedBytes();
    ASSERT_GT(unacknowledged, 0);
    // The collector's close with unread bytes resets the connection.
    const auto resetByPeer = [&] {
        if (peer >= 0) close(peer);
        peer = -1;
    };
    if (GetParam().resetBeforeTheSend) {
        resetByPeer();
        ASSERT_TRUE(
            testsupport::eventually([&] { return platform::hasConnectionEnded(handle); }, std::chrono::seconds(20)));
    }
    struct Listener : agent::communication::WriteListener {
        void onWriting(uint32_t end) override {
            told = end;
            onWrite();
        }
        uint32_t keepWhole(uint32_t, uint32_t end) override { return end; }
        std::function<void()> onWrite;
        uint32_t told = 0;
    } listener;
    listener.onWrite = resetByPeer;
    agent::communication::ByteBuffer buffer(100);
    buffer.put(chunk.data(), 100);
    buffer.flip();
    EXPECT_THROW(strategy.send(buffer, &listener), util::ConnectionError);
    EXPECT_GE(strategy.lostAtClose(), unacknowledged);
    EXPECT_LE(listener.told, 1u);
    resetByPeer();
}

INSTANTIATE_TEST_SUITE_P(Resets, PeerGoneTest,
                         ::testing::Values(PeerGoneCase{"beforeTheSend", true}, PeerGoneCase{"withItsFirstWrite", false}),
                         [](const ::testing::TestParamInfo<PeerGoneCase>& info) { return std::string(info.param.name); });

struct FlushCase {
    const char* name;
    bool queued;
};

class FlushNotReadyTest : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FlushNotReadyTest, ReturnsAtOnceAndReportsWhatStaysQueued) {
    RecordingConnection connection;
    RecordingEventChannel channel(&connection);
    NonBlockingSendStrategy strategy(&channel);
    FixedSizeBufferManager manager(nullptr, &strategy, 4, 80, 96, 16);
    channel.logOff(false, false);
    if (GetParam().queued) {
        EventBuffer* buffer = manager.acquire(METHOD_ENTRY);
        writeRecord(buffer, 1, 1, 4);
        manager.commit(buffer);
    }
    const auto start = Clock::now();
    manager.flushAll(2000000);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(GetParam().queued ? 1u : 0u, manager.getQueuedCount());
}

INSTANTIATE_TEST_SUITE_P(Queue, FlushNotReadyTest,
                         ::testing::Values(FlushCase{"recordsQueued", true}, FlushCase{"nothingQueued", false}),
                         [](const ::testing::TestParamInfo<FlushCase>& info) { return std::string(info.param.name); });

TEST_F(ManagerFixture, StalledConnectionBoundsFlushAndShutdown) {
    make(96, 64);
    connection.setStalled(true);
    channel.setReconnect(false);
    commitRecord(1, 1, 20);
    manager->startSendThread();
    ASSERT_TRUE(connection.waitForBlockedSend(std::chrono::seconds(10)));
    commitRecord(1, 2, 20);

    auto start = Clock::now();
    manager->flushAll(200000);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(1u, manager->getQueuedCount());

    manager->setShutdownFlushTimeout(200000);
    start = Clock::now();
    manager->shutdown();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // The record of the blocked write and the one still queued are both counted.
    EXPECT_EQ(2u, manager->getDroppedRecordCount());
    EXPECT_EQ(0u, manager->getQueuedCount());
}

TEST_F(ManagerFixture, ShutdownWithoutSendThreadSendsNothing) {
    make(96, 16);
    commitRecord(1, 1, 4);
    manager->shutdown();
    EXPECT_EQ(0u, connection.totalBytes());
    EXPECT_EQ(1u, manager->getQueuedCount());
}

struct ProducersCase {
    const char* name;
    int32_t chunks;  // from MAGAZINE_MIN_POOL on, every producer keeps a magazine
};

void PrintTo(const ProducersCase& c, std::ostream* os) { *os << c.name; }

class ProducersTest : public ManagerFixture, public ::testing::WithParamInterface<ProducersCase> {};

TEST_P(ProducersTest, EightProducersAgainstABreakingConnectionLoseNothingUncounted) {
    const uint32_t chunks = static_cast<uint32_t>(GetParam().chunks);
    make(96, GetParam().chunks);
    connection.setBreakEvery(5);
    manager->startSendThread();
    constexpr int PRODUCERS = 8;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> committed{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            uint32_t sequence = 0;
            uint32_t seed = static_cast<uint32_t>(p) * 2654435761u + 1;
            while (!stop.load()) {
                seed = seed * 1103515245u + 12345u;
                EventBuffer* buffer = manager->acquire(METHOD_ENTRY);
                if (buffer == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                try {
                    writeRecord(buffer, static_cast<uint32_t>(p), ++sequence, (seed >> 8) % 400);
                } catch (const Buffer::BufferOverflowException&) {
                    manager->release(buffer);
                    continue;
                }
                manager->commit(buffer);
                committed.fetch_add(1);
            }
        });
    }
    // The producers run until the connection has broken twice under them, however slowly the
    // machine lets the send thread go.
    const bool broke = connection.waitForSessions(3, std::chrono::seconds(60));
    stop.store(true);
    for (std::thread& t : producers) t.join();
    ASSERT_TRUE(broke) << "the connection never broke under the producers";
    connection.setBreakEvery(0);
    // Let the send thread reconnect and drain, so the last session ends at a record boundary.
    const auto drainDeadline = Clock::now() + std::chrono::seconds(20);
    while (manager->getQueuedCount() != 0 && Clock::now() < drainDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    manager->shutdown();

    // The producers' magazines came back when their threads ended.
    EXPECT_EQ(0u, manager->getQueuedCount());
    EXPECT_EQ(chunks, manager->getFreeChunkCount());
    std::vector<std::string> sessions = connection.sessions();
    std::set<std::pair<uint32_t, uint32_t>> received;
    for (size_t i = 0; i < sessions.size(); ++i) {
        Parsed parsed = parse(sessions[i]);
        ASSERT_TRUE(parsed.wellFormed) << "session " << i;
        if (i + 1 == sessions.size()) {
            EXPECT_EQ(0u, parsed.leftover);
        }
        for (const auto& record : parsed.records) EXPECT_TRUE(received.insert(record).second);
    }
    EXPECT_GE(sessions.size(), 2u);
    EXPECT_EQ(committed.load(), received.size() + manager->getDroppedRecordCount());
}

INSTANTIATE_TEST_SUITE_P(Pools, ProducersTest,
                         ::testing::Values(ProducersCase{"Lanes", 3000},
                                           ProducersCase{"Magazines", FixedSizeBufferManager::MAGAZINE_MIN_POOL}),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread that turns to another manager gives its magazine back to the first; one whose manager
// is gone drops the magazine without touching it.
TEST_F(ManagerFixture, MagazineGoesBackToItsManagerAndIsForgottenWithAGoneOne) {
    const int32_t count = FixedSizeBufferManager::MAGAZINE_MIN_POOL;
    // After one chunk of a refill, which the consumer recycled back to this thread's lane.
    const uint32_t kept = FixedSizeBufferManager::MAGAZINE_SIZE;
    make(96, count, 100);
    FixedSizeBufferManager& first = *manager;
    EventBuffer* buffer = first.acquire(METHOD_ENTRY);
    ASSERT_NE(nullptr, buffer);
    first.release(buffer);
    first.flushAll(1000000);
    EXPECT_EQ(static_cast<uint32_t>(count) - kept, first.getFreeChunkCount());

    auto second = std::make_unique<FixedSizeBufferManager>(nullptr, &strategy, 4, 100, 96, count);
    ASSERT_NE(nullptr, second->acquire(METHOD_ENTRY));  // never given back: it goes with its manager
    first.flushAll(1000000);
    EXPECT_EQ(static_cast<uint32_t>(count), first.getFreeChunkCount());

    second.reset();
    FixedSizeBufferManager third(nullptr, &strategy, 4, 100, 96, count);
    buffer = third.acquire(METHOD_ENTRY);
    ASSERT_NE(nullptr, buffer);
    third.release(buffer);
    third.flushAll(1000000);
    EXPECT_EQ(static_cast<uint32_t>(count) - kept, third.getFreeChunkCount());
    EXPECT_EQ(0u, connection.totalBytes());
}

// Bursts several times the pool's size, from producers that only wait (bounded) when the pool
// runs low: nothing is dropped, every thread's records arrive in the order it made them, and the
// lanes of the threads that ended are drained and freed with every chunk back in the pool. With
// every registry entry taken the producers share the locked ring, with the same guarantees.
struct BurstCase {
    const char* name;
    int32_t chunks;
    bool registryFull;
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class BurstTest : public ManagerFixture, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(BurstTest, BurstsWithinTheDrainRateDropNothingAndKeepEachThreadsOrder) {
    std::vector<std::unique_ptr<FixedSizeBufferManager>> fillers;
    if (GetParam().registryFull) {
        for (size_t i = 0; i < FixedSizeBufferManager::REGISTRY_CAPACITY; ++i) {
            fillers.emplace_back(new FixedSizeBufferManager(nullptr, nullptr, 4, 80, 24, 2));
        }
    }
    const uint32_t chunks = static_cast<uint32_t>(GetParam().chunks);
    make(96, GetParam().chunks, 100);
    manager->startSendThread();
    constexpr uint32_t PRODUCERS = 4;
    const uint32_t perProducer = 3 * chunks;
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> stuck{0};
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            for (uint32_t sequence = 0; sequence < perProducer; ++sequence) {
                // Room for what all producers may take before their next look.
                if (sequence % 16 == 0 && manager->getFreeChunkCount() < chunks / 2) {
                    const auto limit = Clock::now() + std::chrono::seconds(30);
                    while (manager->getFreeChunkCount() < chunks / 2 && Clock::now() < limit) std::this_thread::yield();
                    if (Clock::now() >= limit) {
                        stuck.fetch_add(1);
                        return;
                    }
                }
                EventBuffer* buffer = manager->acquire(METHOD_ENTRY);
                if (buffer == nullptr) {
                    refused.fetch_add(1);
                    continue;
                }
                writeRecord(buffer, p, sequence, 8);
                manager->commit(buffer);
            }
        });
    }
    for (std::thread& t : producers) t.join();
    ASSERT_EQ(0u, stuck.load()) << "the send thread did not drain";
    // A refused record never reaches the manager, so nothing else would tell of it: the pool ran
    // dry although the producers' looks found half of it free.
    ASSERT_EQ(0u, refused.load()) << "records refused by acquire; free chunks now " << manager->getFreeChunkCount();
    const uint64_t expected = uint64_t{PRODUCERS} * perProducer;
    // On a shortfall the records that did arrive still say which are missing (below).
    EXPECT_TRUE(connection.waitForBytes(expected * 20, std::chrono::seconds(30)))
        << connection.totalBytes() << " of " << expected * 20 << " bytes sent; queued " << manager->getQueuedCount()
        << ", lanes " << manager->getLaneCount() << ", free chunks " << manager->getFreeChunkCount() << " of " << chunks
        << ", dropped " << manager->getDroppedRecordCount();
    manager->flushAll(1000000);

    EXPECT_EQ(0u, manager->getDroppedRecordCount());
    EXPECT_EQ(0u, manager->getQueuedCount());
    EXPECT_EQ(chunks, manager->getFreeChunkCount());
    EXPECT_EQ(0u, manager->getLaneCount());
    const std::vector<std::string> sessions = connection.sessions();
    ASSERT_EQ(1u, sessions.size());
    const Parsed parsed = parse(sessions[0]);
    ASSERT_TRUE(parsed.wellFormed);
    EXPECT_EQ(0u, parsed.leftover);
    EXPECT_EQ(expected, parsed.records.size());
    std::vector<uint32_t> next(PRODUCERS, 0);
    for (const auto& record : parsed.records) {
        ASSERT_LT(record.first, PRODUCERS);
        ASSERT_EQ(next[record.first], record.second)
            << "producer " << record.first << ": first record missing or out of order";
        ++next[record.first];
    }
    for (uint32_t p = 0; p < PRODUCERS; ++p) {
        EXPECT_EQ(perProducer, next[p]) << "producer " << p << ": records missing at the end";
    }
}

INSTANTIATE_TEST_SUITE_P(Pools, BurstTest,
                         ::testing::Values(BurstCase{"Lanes", 2048, false},
                                           BurstCase{"Magazines", FixedSizeBufferManager::MAGAZINE_MIN_POOL, false},
                                           BurstCase{"SharedRing", 2048, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread that turns to another manager and back closes its first lane and opens a second: the
// records of both arrive in the order the thread made them, and the drained closed lane is freed.
TEST_F(ManagerFixture, LaneClosedByATurnToAnotherManagerIsSentInOrderAndFreed) {
    make(96, 64, 100);
    FixedSizeBufferManager other(nullptr, &strategy, 4, 100, 96, 64);
    commitRecord(1, 1, 4);
    commitRecord(1, 2, 4);
    EventBuffer* buffer = other.acquire(METHOD_ENTRY);
    ASSERT_NE(nullptr, buffer);
    writeRecord(buffer, 2, 1, 4);
    other.commit(buffer);
    commitRecord(1, 3, 4);
    EXPECT_EQ(2u, manager->getLaneCount());
    EXPECT_EQ(3u, manager->getQueuedCount());

    manager->flushAll(1000000);
    EXPECT_EQ(0u, manager->getQueuedCount());
    EXPECT_EQ(1u, manager->getLaneCount());  // the open one
    const Parsed parsed = parse(connection.sessions().back());
    ASSERT_TRUE(parsed.wellFormed);
    ASSERT_EQ(3u, parsed.records.size());
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(i + 1, parsed.records[i].second);
    EXPECT_EQ(1u, other.getQueuedCount());
}

// A process forks while another thread looks at the queue (which takes the lane list's lock):
// every child opens its own lane and commits, whatever that thread was doing at the fork.
TEST_F(ManagerFixture, ChildrenForkedWhileTheLanesAreReadCommit) {
#if defined(QV_SANITIZED_BUILD)
    GTEST_SKIP() << "the sanitizer runtime is not fork-safe";
#endif
    make(4096, 64);
    struct Reader {
        explicit Reader(FixedSizeBufferManager& manager)
            : thread([this, &manager] {
                  while (!stop.load()) manager.getQueuedCount();
              }) {}
        ~Reader() {
            stop.store(true);
            thread.join();
        }
        std::atomic<bool> stop{false};
        std::thread thread;
    } reader(*manager);
    for (int i = 0; i < 200; ++i) {
        const pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            EventBuffer* buffer = manager->acquire(METHOD_ENTRY);
            if (buffer == nullptr) _exit(2);
            writeRecord(buffer, 1, static_cast<uint32_t>(i), 8);
            manager->commit(buffer);
            _exit(manager->getQueuedCount() >= 1 ? 0 : 3);
        }
        int status = 0;
        const bool ended = testsupport::childEndsWithin(child, status, std::chrono::seconds(10));
        ASSERT_TRUE(ended) << "child " << i << " did not end: the lane list's lock was held";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i << " " << status;
    }
}

}  // namespace
