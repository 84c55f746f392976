// ctest-labels: threads
// JVMPI's requested events over the driver (a Java 1.4 machine on the EmbeddedJvm), with the
// agent connected to the collector stand-in so that instrumentation is on: the raw monitor made
// once at load, requests without an argument refused before RequestEvent, each request's answer
// copied into its response (class load, object alloc, thread start, object dumps of every record
// kind), and a monitor dump handed over whole and kept whole when a later request fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/java/JvmpiAgentFixture.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/thread/JvmpiThreadData.h"

namespace {

using namespace technology::java::jvmpi;
using testsupport::CollectorStandIn;
namespace jvmpi = platform::host::jvmpi;

// Turns a made-up number into an opaque id. The tests only pass such ids on and compare them; they
// do not point to real objects.
jvmpi::ObjectId idOf(uintptr_t value) { return reinterpret_cast<jvmpi::ObjectId>(value); }

class JvmpiRequestedEventTest : public testsupport::JvmpiAgentFixture {
protected:
    void SetUp() override {
        JvmpiAgentFixture::SetUp();
        standIn = std::make_unique<CollectorStandIn>(R"({"channels": {"Instrumentation": {"agentClasses": []}}})");
        ASSERT_TRUE(standIn->ready()) << standIn->output();
        ASSERT_EQ(0, load(standIn->port()));
        ASSERT_EQ(0, agent()->getInstrumentationState()) << logText();
    }
    void TearDown() override {
        // The agent goes down first, while its collector still exists.
        JvmpiAgentFixture::TearDown();
        standIn.reset();
    }
    // This and the interface below come from the loaded agent, so they can be used only after
    // SetUp has loaded it.
    JvmpiRequestedEvent& record() { return agent()->getRequestedEvent(); }
    jvmpi::Interface* jvmpi() { return agent()->getJvmpi(); }
    int requestCalls() {
        int n = 0;
        // rfind with position 0 matches only at the start of the string. It accepts recorded calls
        // that carry an event number, such as "RequestEvent 33".
        for (const std::string& call : driver().calls()) n += call.rfind("RequestEvent", 0) == 0 ? 1 : 0;
        return n;
    }

    std::unique_ptr<CollectorStandIn> standIn;
};

TEST_F(JvmpiRequestedEventTest, TheMonitorIsMadeOnceAtLoad) {
    EXPECT_EQ(1, driver().rawMonitorCount());
    // The monitor is the first thing the agent asks of the machine, so it exists before any event
    // can be requested.
    EXPECT_EQ(std::string("RawMonitorCreate _QVD_EventRequestDataAccessLock"), driver().calls().front());
    EXPECT_TRUE(record().hasLock());
}

TEST_F(JvmpiRequestedEventTest, ARequestWithoutArgumentFailsBeforeAsking) {
    JvmpiObjectDumpEventResponse dump;
    JvmpiClassLoadEventResponse load;
    JvmpiObjectAllocEventResponse alloc;
    JvmpiThreadStartEventResponse thread;
    EXPECT_FALSE(record().requestObjectDump(jvmpi(), nullptr, dump));
    EXPECT_FALSE(record().requestClassLoad(jvmpi(), nullptr, load));
    EXPECT_FALSE(record().requestObjectAlloc(jvmpi(), nullptr, alloc));
    EXPECT_FALSE(record().requestThreadStart(jvmpi(), nullptr, thread));
    // All four refusals happened in the agent: the driver recorded no RequestEvent.
    EXPECT_EQ(0, requestCalls());
    for (const char* name : {"object dump", "class load", "object alloc", "thread start"}) {
        EXPECT_TRUE(logged(std::string("can not call ") + name + " event! arg is NULL")) << name;
    }
    // The interface is checked as well as the argument: here the id is given and the missing
    // interface alone makes the request fail.
    EXPECT_FALSE(record().requestClassLoad(nullptr, idOf(0x10), load));
    EXPECT_TRUE(logged("can not call class load event! jvmpi is NULL"));
    EXPECT_TRUE(load.className.isEmpty());
}

TEST_F(JvmpiRequestedEventTest, AClassLoadAnswerIsCopiedAndAFailedOneLeavesTheResponseEmpty) {
    // After the name and source come the methods, the static fields, the instance fields and the
    // number of interfaces. The static and instance counts differ, so mixing up the two lists
    // would show below.
    testsupport::JvmpiDriver::ClassSpec spec{"qvtest/Fields",
                                             "Fields.java",
                                             {{"<init>", "()V", 10, 12}, {"sum", "(II)I", 14, 16}},
                                             {{"COUNT", "I"}},
                                             {{"name", "Ljava/lang/String;"}, {"size", "J"}},
                                             2};
    const jvmpi::ObjectId id = driver().addClass(spec);
    JvmpiClassLoadEventResponse response;
    ASSERT_TRUE(record().requestClassLoad(jvmpi(), id, response));
    EXPECT_STREQ("qvtest/Fields", response.className.c_str());
    EXPECT_STREQ("Fields.java", response.sourceName.c_str());
    EXPECT_EQ(2, response.numInterfaces);
    ASSERT_EQ(2, response.numMethods);
    ASSERT_EQ(2u, response.methods.size());
    // The id is taken from the driver's registered copy of the class, where index 1 is "sum", the
    // second method of the spec.
    const jmethodID sum = driver().classSpec(id).methods[1].methodId;
    ASSERT_NE(nullptr, response.findMethod(sum));
    EXPECT_STREQ("sum", response.findMethod(sum)->name.c_str());
    EXPECT_STREQ("(II)I", response.findMethod(sum)->signature.c_str());
    EXPECT_EQ(14, response.findMethod(sum)->startLine);
    ASSERT_EQ(1, response.numStaticFields);
    EXPECT_STREQ("COUNT", response.statics[0].name.c_str());
    ASSERT_EQ(2, response.numInstanceFields);
    EXPECT_STREQ("J", response.instances[1].signature.c_str());

    JvmpiClassLoadEventResponse unknown;
    // No class was registered under this id, so the driver's answer is a failure and the response
    // keeps its initial empty values.
    EXPECT_FALSE(record().requestClassLoad(jvmpi(), idOf(0x7777), unknown));
    EXPECT_TRUE(logged("class load event did not succeed"));
    EXPECT_TRUE(unknown.className.isEmpty());
    EXPECT_EQ(0, unknown.numMethods);

    // With instrumentation off the machine still answers, but nothing is kept.
    agent()->setInstrumentationEnabled(5);
    JvmpiClassLoadEventResponse disabled;
    // The request still succeeds, but both names are the placeholder "---" and the lists are
    // empty. A caller cannot tell from the return value alone that the details were left out.
    ASSERT_TRUE(record().requestClassLoad(jvmpi(), id, disabled));
    EXPECT_STREQ("---", disabled.className.c_str());
    EXPECT_STREQ("---", disabled.sourceName.c_str());
    EXPECT_TRUE(disabled.methods.empty());
    EXPECT_EQ(0, disabled.numStaticFields);
}

TEST_F(JvmpiRequestedEventTest, ObjectAllocAndThreadStartAnswers) {
    driver().setRequestHandler(jvmpi::EVENT_OBJECT_ALLOC, [](void* arg, jvmpi::Event& reply) {
        reply.u.objectAlloc.objectId = static_cast<jvmpi::ObjectId>(arg);
        reply.u.objectAlloc.classId = idOf(0x4440);
        reply.u.objectAlloc.size = 48;
        return jvmpi::SUCCESS;
    });
    JvmpiObjectAllocEventResponse alloc;
    ASSERT_TRUE(record().requestObjectAlloc(jvmpi(), idOf(0x10), alloc));
    EXPECT_EQ(idOf(0x4440), alloc.classId);
    EXPECT_EQ(48, alloc.size);

    JNIEnv* env = driver().currentEnv();
    driver().setThreadObject(env, idOf(0x5550));
    driver().setRequestHandler(jvmpi::EVENT_THREAD_START, [env](void* arg, jvmpi::Event& reply) {
        // Any other argument is refused, so a success also proves that the thread's object id was
        // passed through unchanged.
        if (arg != idOf(0x5550)) return jvmpi::FAILURE;
        reply.u.threadStart.threadName = const_cast<char*>("worker-1");
        // A null group name tests the placeholders: the response shows "---" for it, while the
        // thread data further down shows "-".
        reply.u.threadStart.groupName = nullptr;
        reply.u.threadStart.threadEnvId = env;
        return jvmpi::SUCCESS;
    });
    JvmpiThreadStartEventResponse thread;
    ASSERT_TRUE(record().requestThreadStart(jvmpi(), idOf(0x5550), thread));
    EXPECT_STREQ("worker-1", thread.threadName.c_str());
    EXPECT_STREQ("---", thread.threadGroupName.c_str());
    // No thread start was sent for this thread yet, so it has no thread data. The request only
    // logs that and still succeeds.
    EXPECT_TRUE(logged("request JVMPI_EVENT_THREAD_START on a thread without a ThreadData object!"));

    // A thread's data rereads its names through the same request, with GC held off meanwhile.
    ASSERT_TRUE(driver().sendThreadStart(env, "main", "main"));
    auto* data = static_cast<thread::JvmpiThreadData*>(driver().threadLocalStorage(env));
    ASSERT_NE(nullptr, data);
    // Clears what was recorded so far, so that the comparison below sees only the calls that
    // refresh() makes.
    driver().clearCalls();
    data->refresh();
    // The order matters: the collector is held off before the request and released after it,
    // because a collection in between could invalidate the object id. Event 33 is the thread start
    // that the handler above answers.
    EXPECT_EQ((std::vector<std::string>{"DisableGC", "RequestEvent 33", "EnableGC"}), driver().calls());
    EXPECT_STREQ("worker-1", data->getThreadName().c_str());
    EXPECT_STREQ("-", data->getThreadGroupName().c_str());
    // Ends the thread again, to match the start sent above.
    ASSERT_TRUE(driver().sendThreadEnd(env));
}

TEST_F(JvmpiRequestedEventTest, ObjectDumpsByRecordKind) {
    struct Row {
        const char* name;
        std::string data;  // empty: no data
        jvmpi::ObjectId classId;
        jvmpi::ObjectId superClassId;
        uint8_t recordType;
    };
    // Builds a class record of a type byte, the class id and the superclass id in native byte
    // order, then trailing bytes that the reader has to ignore. The last parameter cuts it to a
    // length; npos keeps it whole.
    auto classRecord = [](uintptr_t id, uintptr_t super, size_t keep) {
        std::string bytes(1, '\x20');
        bytes.append(reinterpret_cast<const char*>(&id), sizeof id);
        bytes.append(reinterpret_cast<const char*>(&super), sizeof super);
        bytes += "more fields";
        return bytes.substr(0, keep);
    };
    // With 8-byte ids the superclass id starts at offset 9, so a cut at 12 leaves three of its
    // bytes. The class id is complete by then, but both are expected as null. The instance record
    // gives its type and no class ids, and its explicit length keeps the zero bytes in the string.
    const Row rows[] = {
        {"ClassRecord", classRecord(0x1230, 0x4560, std::string::npos), idOf(0x1230), idOf(0x4560), 0x20},
        {"CutClassRecord", classRecord(0x1230, 0x4560, 12), nullptr, nullptr, 0x20},
        {"InstanceRecord", std::string("\x21\x00\x00\x00\x00\x00\x00\x12\x30", 9), nullptr, nullptr, 0x21},
        {"NoData", "", nullptr, nullptr, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The handler holds a reference to the row, which is valid because the request is made
        // within the same iteration. The next iteration installs a new handler.
        driver().setRequestHandler(jvmpi::EVENT_OBJECT_DUMP, [&row](void*, jvmpi::Event& reply) {
            reply.u.objectDump.dataLength = static_cast<jint>(row.data.size());
            // An empty row is handed over as a null pointer with length 0. The request still
            // succeeds, with record type 0, and the handler logs the missing data.
            reply.u.objectDump.data = row.data.empty() ? nullptr : const_cast<char*>(row.data.data());
            return jvmpi::SUCCESS;
        });
        JvmpiObjectDumpEventResponse response;
        ASSERT_TRUE(record().requestObjectDump(jvmpi(), idOf(0x99), response));
        EXPECT_EQ(row.classId, response.classId);
        EXPECT_EQ(row.superClassId, response.superClassId);
        EXPECT_EQ(row.recordType, response.recordType);
    }
    EXPECT_TRUE(logged("technology::java::jvmpi::JvmpiAgent::Event_ObjectDump: data = NULL"));
}

// The response takes the dump over from the shared record. The test changes the machine's buffers
// and then lets a second request fail, to show that the first dump depends on neither.
TEST_F(JvmpiRequestedEventTest, AMonitorDumpIsHandedOverAndALaterFailureLeavesItWhole) {
    std::string bytes = "monitor dump bytes";
    std::vector<jvmpi::CallFrame> first = {{12, reinterpret_cast<jmethodID>(0x100)},
                                           {-1, reinterpret_cast<jmethodID>(0x200)}};
    std::vector<jvmpi::CallFrame> second = {{7, reinterpret_cast<jmethodID>(0x300)}};
    std::vector<jvmpi::CallTrace> traces = {{reinterpret_cast<JNIEnv*>(0xA0), 2, first.data()},
                                            {reinterpret_cast<JNIEnv*>(0xB0), 1, second.data()}};
    std::vector<jint> states = {jvmpi::THREAD_RUNNABLE, jvmpi::THREAD_MONITOR_WAIT | jvmpi::THREAD_SUSPENDED};
    // A monitor dump concerns the whole machine, so it is the one request here that is made with a
    // null argument.
    driver().setRequestHandler(jvmpi::EVENT_MONITOR_DUMP, [&](void* arg, jvmpi::Event& reply) {
        EXPECT_EQ(nullptr, arg);
        reply.u.monitorDump.begin = &bytes[0];
        // The end lies one past the last byte, so the length is simply end minus begin.
        reply.u.monitorDump.end = &bytes[0] + bytes.size();
        reply.u.monitorDump.numTraces = static_cast<jint>(traces.size());
        reply.u.monitorDump.traces = traces.data();
        reply.u.monitorDump.threadStatus = states.data();
        return jvmpi::SUCCESS;
    });
    JvmpiMonitorDumpEventResponse whole;
    ASSERT_TRUE(record().requestMonitorDump(jvmpi(), whole));
    // The machine's buffers are gone after the event: the dump holds copies.
    bytes.assign(bytes.size(), 'x');
    first[0].lineNumber = 99;
    states[1] = 0;

    driver().setRequestHandler(jvmpi::EVENT_MONITOR_DUMP, [](void*, jvmpi::Event&) { return jvmpi::FAILURE; });
    JvmpiMonitorDumpEventResponse failed;
    EXPECT_FALSE(record().requestMonitorDump(jvmpi(), failed));
    // A failed request hands over no dump, neither an empty one nor the earlier one again.
    EXPECT_EQ(nullptr, failed.monitorDump);

    ASSERT_NE(nullptr, whole.monitorDump);
    const MonitorDump& dump = *whole.monitorDump;
    // The bytes come with a length and no promise of a terminating zero, so the string is built
    // from both.
    EXPECT_EQ("monitor dump bytes",
              std::string(reinterpret_cast<const char*>(dump.getBytes().getData()), dump.getBytes().getLength()));
    ASSERT_EQ(2, dump.getNumTraces());
    EXPECT_EQ(reinterpret_cast<JNIEnv*>(0xA0), dump.getTrace(0).envId);
    ASSERT_EQ(2, dump.getTrace(0).numFrames);
    EXPECT_EQ(12, dump.getTrace(0).frames[0].lineNumber);
    EXPECT_EQ(reinterpret_cast<jmethodID>(0x200), dump.getTrace(0).frames[1].methodId);
    ASSERT_EQ(1, dump.getTrace(1).numFrames);
    EXPECT_EQ(7, dump.getTrace(1).frames[0].lineNumber);
    EXPECT_EQ(jvmpi::THREAD_RUNNABLE, dump.getThreadState(0));
    // Both flags are still set although the source array was zeroed, so the states were copied
    // too. A state is a combination of flags, and the dump keeps it as a whole.
    EXPECT_EQ(jvmpi::THREAD_MONITOR_WAIT | jvmpi::THREAD_SUSPENDED, dump.getThreadState(1));
}

}  // namespace
