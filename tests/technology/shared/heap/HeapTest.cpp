#include "technology/shared/heap/Heap.h"

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/BaseAgent.h"
#include "platform/ProcessSource.h"
#include "support/base/CollectorStandIn.h"
// Complete before the channel headers, whose inline members delete a connection.
#include "util/SocketConnection.h"
#include "support/agent/TestChannels.h"
#include "technology/shared/heap/ClassDetails.h"
#include "technology/shared/heap/MemDumpClient.h"
#include "util/OSPerformanceMetrics.h"

namespace {

using technology::shared::heap::ClassDetails;
using technology::shared::heap::Heap;
using technology::shared::heap::MemDumpClient;
using testsupport::ChannelAgent;
using testsupport::CollectorStandIn;
using testsupport::OptionList;
using testsupport::TestInstrumentationChannel;

class JavaDumpClient : public MemDumpClient {
public:
    // The client is given the addresses of the agent and its configuration, so the agent has to
    // outlive it.
    explicit JavaDumpClient(ChannelAgent& agent) : MemDumpClient(&agent, &agent.configuration(), ID_INT32) {}
    int32_t getTechnologyType() override { return agent::BaseAgent::TECHNOLOGY_JAVA; }
};

// A producer's heap: its clients are Java heap-dump clients, or none when it is out of memory.
class TestHeap : public Heap {
public:
    explicit TestHeap(ChannelAgent& agent) : Heap(&agent), agent_(agent) {}
    // Drops a client that a test left behind. In a DumpSession the heap is destroyed first, so the
    // agent this client refers to still exists at that point.
    ~TestHeap() override { deleteClient(); }
    MemDumpClient* createClient() override {
        // Counts every request, including those answered with null. The new client passes to the
        // heap, and deleteClient disposes of it.
        ++created;
        return outOfMemory ? nullptr : new JavaDumpClient(agent_);
    }

    bool outOfMemory = false;
    int created = 0;

private:
    ChannelAgent& agent_;
};

// A stand-in and an agent whose instrumentation channel is connected to it; port 0 for an
// agent whose collector is not there.
struct DumpSession {
    explicit DumpSession(bool collector = true, const std::string& flags = "debugMemdumpNative=true")
        : agent(OptionList{{"collector", "127.0.0.1:" + std::to_string(collector ? standIn.port() : 1)},
                           {"agentname", "heap"},
                           {"sotimeout", "10"},
                           {"ctimeout", "5"},
                           {"debugflags", flags}}),
          instrumentation(agent),
          heap(agent) {
        agent.setInstrumentationChannel(&instrumentation);
    }

    bool connectInstrumentation() {
        return standIn.ready() && instrumentation.connect(agent::Client::REASON_FIRST_CONNECT) == 0;
    }
    std::vector<std::string> records(size_t count) {
        // A timeout is recorded as a failure but does not stop the test, and the frames present so
        // far are returned. Callers therefore assert the size before they index into the result.
        EXPECT_TRUE(standIn.waitForFrames("heapRecord", count, 15)) << standIn.record();
        return standIn.frames("heapRecord");
    }
    // Gives the value as it stands in the decoded line: strings keep their quotes, and numbers are
    // compared as text.
    std::string field(const std::string& line, const char* key) { return CollectorStandIn::field(line, key); }

    CollectorStandIn standIn;
    ChannelAgent agent;
    TestInstrumentationChannel instrumentation;
    TestHeap heap;
};

// A whole dump in the order the producers follow, decoded by the collector stand-in.
TEST(HeapTest, DumpIsFramedByStartStatisticsAndEnd) {
    DumpSession session;
    ASSERT_TRUE(session.connectInstrumentation()) << session.standIn.output();
    Heap& heap = session.heap;
    const int64_t start = heap.currentTicks();
    ASSERT_EQ(0, heap.connectClient()) << session.agent.logText();
    ASSERT_NE(nullptr, heap.getClient());
    EXPECT_EQ(0, heap.sendHeapDumpStart(Heap::DUMP_KIND_TOOL_SIMPLE, start, Heap::NO_COUNT));
    EXPECT_EQ(0, heap.sendStatisticsUpdate(42));
    EXPECT_EQ(0, heap.getClient()->sendClassDumpType(7, 0, 0, "java/lang/Object"));
    // Read once and kept, because the process's memory changes from moment to moment and the
    // record must be compared with the very value that was sent.
    const int64_t workingSet = Heap::readWorkingSet(session.agent.getOSPerformanceMetrics());
    EXPECT_EQ(0, heap.sendHeapDumpEnd(heap.currentTicks(), 1 << 30, 1 << 29, 1 << 20, workingSet));
    heap.deleteClient();
    EXPECT_EQ(nullptr, heap.getClient());

    const auto records = session.records(4);
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ("\"startDump\"", session.field(records[0], "record"));
    EXPECT_EQ("33", session.field(records[0], "kind"));
    EXPECT_EQ(std::to_string(start), session.field(records[0], "a"));
    EXPECT_EQ("-1", session.field(records[0], "b"));
    EXPECT_EQ("42", session.field(records[1], "value"));
    EXPECT_EQ("\"java/lang/Object\"", session.field(records[2], "name"));
    const std::string values = session.field(records[3], "values");
    // The end time comes first in the list and is not known to the test, so the search begins at
    // the comma behind it. The shifts 1 << 30, 1 << 29 and 1 << 20 appear as 1073741824, 536870912
    // and 1048576.
    EXPECT_NE(std::string::npos, values.find(", 1073741824, 536870912, 1048576, " + std::to_string(workingSet) + "]"))
        << values;
    EXPECT_GT(workingSet, 0);
    EXPECT_EQ(1, session.agent.countLogLines("Connecting HeapDump-Writer"));
    EXPECT_EQ(1, session.agent.countLogLines("Heap::sendHeapDumpStart(): Sending HeapDumpStartEvent"));
    EXPECT_EQ(1, session.agent.countLogLines("Heap::sendHeapDumpStart(): Sent HeapDumpStartEvent; got Reply: 0"));
    EXPECT_EQ(1, session.agent.countLogLines("Heap::sendHeapDumpEnd(): Sent HeapDumpEndEvent; got Reply: 0"));
    EXPECT_EQ(0, session.agent.countLogLines("failed."));
}

// A producer that fails before it connected reports the abort on a connection of its own, and
// nothing else reaches the collector.
TEST(HeapTest, AbortWithoutConnectionConnectsAndSendsOnlyTheAbort) {
    DumpSession session(true, "");
    ASSERT_TRUE(session.connectInstrumentation()) << session.standIn.output();
    session.heap.setAbortCode(17);
    EXPECT_EQ(0, session.heap.sendAbortDump(session.heap.getAbortCode()));
    // No client existed before, so a count of one shows that sendAbortDump made and connected its
    // own, and did so only once.
    EXPECT_EQ(1, session.heap.created);
    session.heap.deleteClient();
    const auto records = session.records(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("\"abortDump\"", session.field(records[0], "record"));
    EXPECT_EQ("17", session.field(records[0], "code"));
    EXPECT_EQ(0, session.agent.countLogLines("HeapDumpStartEvent")) << "debug lines only with debugMemdumpNative";
}

// Without a collector every record fails with its warning and the abort reports that it could
// not connect; without memory for a client the connect answers 12.
TEST(HeapTest, FailuresAreReportedAndAnswered) {
    DumpSession session(false);
    TestHeap& heap = session.heap;
    EXPECT_EQ(MemDumpClient::STATUS_NOT_CONNECTED, heap.sendHeapDumpStart(1, 0, 0)) << "no client yet";
    // Tries to connect because there is no client yet, and fails in doing so. The client it
    // created stays with the heap, so the abort in the table below skips connecting and fails
    // while sending, with a different log line.
    const int32_t unreachable = heap.sendAbortDump(3);
    EXPECT_NE(0, unreachable);
    EXPECT_EQ(1, session.agent.countLogLines("Heap::sendAbortDump(): cannot connect while sending dump abort event"));

    // The calls run while the table is being built, from top to bottom. The loop afterwards only
    // compares the stored statuses and looks for the log lines.
    const struct {
        const char* name;
        int32_t status;
        const char* logLine;
    } cases[] = {
        {"start", heap.sendHeapDumpStart(Heap::DUMP_KIND_TOOL_EXTENDED, 0, 0),
         "Heap::sendHeapDumpStart(): Sending \"Start Heap Dump\" failed."},
        {"statistics", heap.sendStatisticsUpdate(1),
         "Heap::sendHeapDumpEnd(): Sending \"Statistics Update for Heap Dump\" failed."},
        {"end", heap.sendHeapDumpEnd(0, 0, 0, 0, -1), "Heap::sendHeapDumpEnd(): Sending \"End Heap Dump\" failed."},
        {"abort on the unconnected client", heap.sendAbortDump(3),
         "Heap::sendAbortDump(): error while sending dump abort event"},
        {"weak references", heap.writeWeakRefDump("\x05\0\0\0\x01", 5), nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MemDumpClient::STATUS_NOT_CONNECTED, c.status) << c.name;
        if (c.logLine != nullptr) {
            EXPECT_LE(1, session.agent.countLogLines(c.logLine)) << c.name;
        }
    }
    // With nothing to write the answer is success, even though the client is not connected.
    EXPECT_EQ(0, heap.writeWeakRefDump(nullptr, 0));

    // From here on createClient returns null. The connect must also leave no earlier client
    // behind, and an abort without a client passes the same status on to its caller.
    heap.outOfMemory = true;
    EXPECT_EQ(Heap::STATUS_OUT_OF_MEMORY, heap.connectClient());
    EXPECT_EQ(nullptr, heap.getClient());
    EXPECT_EQ(1, session.agent.countLogLines("Heap::connectClient(): Out of memory."));
    EXPECT_EQ(Heap::STATUS_OUT_OF_MEMORY, heap.sendAbortDump(4));
}

// The weak-reference dump arrives encoded: its bytes reach the collector unchanged.
TEST(HeapTest, WeakReferenceDumpBytesPassThrough) {
    DumpSession session(true, "");
    ASSERT_TRUE(session.connectInstrumentation()) << session.standIn.output();
    ASSERT_EQ(0, session.heap.connectClient());
    // Each record is a tag byte followed by a 32-bit number, most significant byte first: 0, 0, 1,
    // 0 is 256 and 0, 0, 0, 9 is 9.
    const unsigned char encoded[] = {5, 0, 0, 1, 0, 4, 0, 0, 0, 9};  // statistics 256, abort 9
    // A length of zero sends nothing, even with a valid pointer; otherwise more than two records
    // would arrive below.
    EXPECT_EQ(0, session.heap.writeWeakRefDump(encoded, 0));
    EXPECT_EQ(0, session.heap.writeWeakRefDump(encoded, sizeof encoded));
    const auto records = session.records(2);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("256", session.field(records[0], "value"));
    EXPECT_EQ("9", session.field(records[1], "code"));
}

TEST(HeapTest, WorkingSetOfTheEndRecord) {
    EXPECT_EQ(-1, Heap::readWorkingSet(nullptr));
    util::OSPerformanceMetrics metrics(nullptr, 0);
    const int64_t workingSet = Heap::readWorkingSet(&metrics);
    uint64_t pages = 0;
    const platform::ProcessSource& source = platform::ProcessSource::system();
    ASSERT_EQ(0, source.readResidentPages(source.currentProcessId(), pages));
    const double resident = static_cast<double>(pages) * static_cast<double>(source.pageSize());
    // The two readings are taken at different moments and the process may grow or shrink in
    // between, hence the wide tolerance of half the resident size.
    EXPECT_NEAR(resident, static_cast<double>(workingSet), resident * 0.5);
}

TEST(ClassDetailsTest, CountsAndOwnsItsName) {
    ClassDetails details;
    EXPECT_EQ(0, details.getTotalSize());
    EXPECT_EQ(0, details.getInstanceCount());
    EXPECT_EQ(nullptr, details.getName());
    details.addSize(24);
    // 3 << 32 is 12884901888, which a 32-bit total could not hold. Adding it after 24 shows that
    // the sum is kept in 64 bits.
    details.addSize(int64_t(3) << 32);
    details.addInstances(2);
    details.addInstances(1);
    EXPECT_EQ((int64_t(3) << 32) + 24, details.getTotalSize());
    EXPECT_EQ(3, details.getInstanceCount());

    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    char name[] = "java/util/HashMap";
    details.setName(name, pool);
    // Overwriting the caller's array shows that setName made a copy. The last byte is spared so
    // that the array stays terminated.
    std::memset(name, 'x', sizeof name - 1);
    EXPECT_STREQ("java/util/HashMap", details.getName());
    // Null clears the name. It is done before the pool is destroyed, so details holds no name when
    // the pool's memory goes.
    details.setName(nullptr, pool);
    EXPECT_EQ(nullptr, details.getName());
    apr_pool_destroy(pool);
}

}  // namespace
