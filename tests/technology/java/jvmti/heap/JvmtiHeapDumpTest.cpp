// ctest-labels: threads
// The JVMTI agent's heap dumps, weak-reference dumps and metric browse sessions in the embedded
// JVM (EmbeddedJvm, with the build's agent classes), loaded there against the collector stand-in:
// a small heap of known classes and counts (qvtest/HeapShapes) is dumped simple and extended, the
// stand-in decodes the records, and afterwards no tag keeps a dump id. The agent's thread
// implementation is a recording fake, so that suspension and its failure can be seen.
#include <gtest/gtest.h>
#include <jvmti.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/thread/Thread.h"
#include "agent/thread/ThreadSuspender.h"
#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/base/ScratchDirectory.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/heap/JvmtiExtendedHeap.h"
#include "technology/java/jvmti/heap/JvmtiHeap.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Bin.h"
#include "util/Log.h"

namespace {

using technology::java::jvmti::JvmtiAgent;
using technology::java::jvmti::heap::JvmtiExtendedHeap;
using technology::java::jvmti::heap::JvmtiHeap;
using testsupport::CollectorStandIn;
using testsupport::EmbeddedJvm;

// A heap-dump record as the stand-in decoded it: the raw JSON line and its connection.
struct Record {
    std::string line;
    std::string kind() const { return CollectorStandIn::field(line, "record"); }
    long long number(const char* key) const { return std::atoll(CollectorStandIn::field(line, key).c_str()); }
    std::string text(const char* key) const { return CollectorStandIn::field(line, key); }
};

// The agent's thread implementation: its suspenders record what the dump asked of them.
class FakeThreads : public agent::thread::Thread {
public:
    class Suspender : public agent::thread::ThreadSuspender {
    public:
        explicit Suspender(FakeThreads& owner) : owner_(owner) {}
        ~Suspender() override { resumeAll(); }
        void suspendAll(Filter filter) override {
            if (owner_.refuse) throw std::runtime_error("suspension refused");
            owner_.sparesJit = !filter(true, "JIT Compilation Thread", "system");
            owner_.suspendsMainWithoutFlag = filter(false, "main", "main");
            int32_t reason = 0;
            owner_.reasonDuringDump = owner_.agent->getSuspensionReason(&reason) ? reason : -1;
            ++owner_.suspensions;
            setState(1);
        }
        void resumeAll() override {
            if (getState() == NOT_SUSPENDED) return;
            owner_.dumpFlagAtResume = owner_.agent->isMemoryDumpInProgress();
            ++owner_.resumes;
            setState(NOT_SUSPENDED);
        }

    private:
        FakeThreads& owner_;
    };

    void collectThreads(void* context, bool flag) override {
        collectFlag = flag;
        collectContext = context;
        int32_t reason = 0;
        reasonDuringThreadDump = agent->getSuspensionReason(&reason) ? reason : -1;
    }
    agent::thread::ThreadData* getCurrentThreadData() override { return nullptr; }
    agent::thread::ThreadSuspender* createThreadSuspender() override { return new Suspender(*this); }

    JvmtiAgent* agent = nullptr;
    bool refuse = false;
    bool sparesJit = false;
    bool suspendsMainWithoutFlag = false;
    bool dumpFlagAtResume = false;
    int32_t reasonDuringDump = 0;
    bool collectFlag = false;
    void* collectContext = nullptr;
    int32_t reasonDuringThreadDump = 0;
    int suspensions = 0;
    int resumes = 0;
};

class JvmtiHeapDumpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(nullptr, EmbeddedJvm::vmWithAgentClasses()) << EmbeddedJvm::error();
        ASSERT_EQ("", EmbeddedJvm::installAgentClasses());
        standIn_ = new CollectorStandIn();
        ASSERT_TRUE(standIn_->ready()) << standIn_->output();
        port_ = standIn_->port();
        storage_ = new testsupport::ScratchDirectory("qvjvmtiheap");
        const std::string options = "server=127.0.0.1:" + std::to_string(port_) + ",wait=10,agentname=jvmtiheap," +
                                    "loglevelcon=off,loglevelfile=finest,storage=" + storage_->path();
        ASSERT_EQ(0, JvmtiAgent::onLoad(EmbeddedJvm::vm(), options.c_str()));
        agent_ = JvmtiAgent::getInstance();
        ASSERT_NE(nullptr, agent_);
        threads_ = new FakeThreads();
        threads_->agent = agent_;
        agent_->setThread(threads_);
        JNIEnv* env = EmbeddedJvm::env();
        jclass shapes = env->FindClass("qvtest/HeapShapes");
        ASSERT_NE(nullptr, shapes);
        env->CallStaticVoidMethod(shapes, env->GetStaticMethodID(shapes, "make", "()V"));
        ASSERT_FALSE(env->ExceptionCheck());
        env->DeleteLocalRef(shapes);
    }

    // The agent stays in the virtual machine until the process ends, shut down; its stand-in and
    // storage go.
    static void TearDownTestSuite() {
        if (agent_ != nullptr) agent_->shutdown();
        delete standIn_;
        standIn_ = nullptr;
        delete storage_;
        storage_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(nullptr, agent_);
        threads_->refuse = false;
        threads_->suspensions = threads_->resumes = 0;
        restartStandIn("");
    }

    // A new stand-in on the agent's port with script.
    static void restartStandIn(const std::string& script) {
        delete standIn_;
        CollectorStandIn::Options options;
        options.script = script;
        options.port = port_;
        standIn_ = new CollectorStandIn(options);
        returnedConn_.clear();
        ASSERT_TRUE(standIn_->ready()) << standIn_->output();
    }

    // The records of the newest heap-dump connection once it has ended (end or abort record),
    // never those of a connection an earlier call returned: the stand-in may not have the new
    // dump's records yet when the dump call returns. Empty after 20 s.
    static std::vector<Record> lastDump() {
        std::vector<Record> records;
        std::string conn;
        const bool ended = standIn_->waitFor(20, [&](const CollectorStandIn& s) {
            records.clear();
            conn.clear();
            for (const std::string& line : s.frames("heapRecord")) {
                const std::string c = CollectorStandIn::field(line, "conn");
                if (c != conn) records.clear();
                conn = c;
                records.push_back(Record{line});
            }
            if (records.empty() || conn == returnedConn_) return false;
            const std::string kind = records.back().kind();
            return kind == "\"endDump\"" || kind == "\"abortDump\"";
        });
        if (!ended) return {};
        returnedConn_ = conn;
        return records;
    }

    static std::vector<Record> only(const std::vector<Record>& records, const char* kind) {
        std::vector<Record> out;
        for (const Record& r : records) {
            if (r.kind() == std::string("\"") + kind + "\"") out.push_back(r);
        }
        return out;
    }

    // Objects and classes whose tag still holds a dump id.
    static int taggedWithIds() {
        jvmtiEnv* jvmti = agent_->getJvmti();
        jvmtiHeapCallbacks callbacks{};
        callbacks.heap_iteration_callback = [](jlong, jlong, jlong* tag, jint, void* data) -> jint {
            if (tag != nullptr && (static_cast<uint64_t>(*tag) & JvmtiHeap::ID_BITS) != 0) ++*static_cast<int*>(data);
            return 0;
        };
        int count = 0;
        EXPECT_EQ(JVMTI_ERROR_NONE, jvmti->IterateThroughHeap(JVMTI_HEAP_FILTER_UNTAGGED, nullptr, &callbacks, &count));
        return count;
    }

    static std::string logText() {
        agent_->getLog()->flush();
        return testsupport::readWholeFile(agent_->getLog()->getFileName().c_str());
    }

    static jint loadedClassCount() {
        jint count = 0;
        jclass* classes = nullptr;
        agent_->getJvmti()->GetLoadedClasses(&count, &classes);
        JNIEnv* env = EmbeddedJvm::env();
        for (jint i = 0; i < count; ++i) env->DeleteLocalRef(classes[i]);
        agent_->getJvmti()->Deallocate(reinterpret_cast<unsigned char*>(classes));
        return count;
    }

    static CollectorStandIn* standIn_;
    static apr_port_t port_;
    static testsupport::ScratchDirectory* storage_;
    static JvmtiAgent* agent_;
    static FakeThreads* threads_;
    static std::string returnedConn_;  // the connection lastDump returned last, on this stand-in
};

CollectorStandIn* JvmtiHeapDumpTest::standIn_ = nullptr;
apr_port_t JvmtiHeapDumpTest::port_ = 0;
testsupport::ScratchDirectory* JvmtiHeapDumpTest::storage_ = nullptr;
JvmtiAgent* JvmtiHeapDumpTest::agent_ = nullptr;
FakeThreads* JvmtiHeapDumpTest::threads_ = nullptr;
std::string JvmtiHeapDumpTest::returnedConn_;

TEST_F(JvmtiHeapDumpTest, SimpleDumpCountsEveryLoadedClass) {
    const jint classes = loadedClassCount();
    agent_->createSimpleMemoryDump(true);
    const std::vector<Record> records = lastDump();
    ASSERT_FALSE(records.empty()) << standIn_->record();
    EXPECT_EQ("\"startDump\"", records.front().kind());
    EXPECT_EQ(0x21, records.front().number("kind"));
    EXPECT_EQ(-1, records.front().number("b"));
    ASSERT_EQ("\"endDump\"", records.back().kind()) << records.back().line;
    EXPECT_TRUE(only(records, "abortDump").empty());

    const std::vector<Record> simple = only(records, "simpleRecord");
    EXPECT_NEAR(classes, static_cast<jint>(simple.size()), 5) << "one record per loaded class";
    std::map<std::string, Record> byName;
    for (const Record& r : simple) byName[r.text("text")] = r;
    struct Expected {
        const char* name;
        long long instances;
    };
    for (const Expected& e : {Expected{"\"Lqvtest/HeapNode;\"", 1000}, Expected{"\"Lqvtest/HeapLeaf;\"", 250},
                              Expected{"\"Lqvtest/HeapUnused;\"", 0}}) {
        ASSERT_EQ(1u, byName.count(e.name)) << e.name;
        EXPECT_EQ(e.instances, byName[e.name].number("b")) << e.name;
        if (e.instances == 0) {
            EXPECT_EQ(0, byName[e.name].number("a")) << "no size without instances";
        } else {
            EXPECT_GE(byName[e.name].number("a"), e.instances * 16) << e.name;
        }
    }

    // The end values: ticks, the JVM's maximum, total and free heap, the working set.
    JNIEnv* env = EmbeddedJvm::env();
    jclass runtimeClass = env->FindClass("java/lang/Runtime");
    jobject runtime = env->CallStaticObjectMethod(
        runtimeClass, env->GetStaticMethodID(runtimeClass, "getRuntime", "()Ljava/lang/Runtime;"));
    const jlong maxMemory = env->CallLongMethod(runtime, env->GetMethodID(runtimeClass, "maxMemory", "()J"));
    const std::string values = records.back().text("values");
    EXPECT_NE(std::string::npos, values.find(", " + std::to_string(maxMemory) + ", ")) << values;
    env->DeleteLocalRef(runtime);
    env->DeleteLocalRef(runtimeClass);

    EXPECT_EQ(1, threads_->suspensions);
    EXPECT_EQ(1, threads_->resumes);
    EXPECT_EQ(JvmtiAgent::REASON_HEAP_DUMP, threads_->reasonDuringDump);
    EXPECT_TRUE(threads_->dumpFlagAtResume) << "the threads are resumed as the dump's last step";
    EXPECT_FALSE(agent_->isMemoryDumpInProgress());
    int32_t reason = -1;
    EXPECT_FALSE(agent_->getSuspensionReason(&reason));
    EXPECT_EQ(0, taggedWithIds());
}

// The capture switches decide whether string and primitive-field records appear; either way the
// statistics count is the number of objects the dump visited, every class gets a record and all
// ids are gone afterwards.
TEST_F(JvmtiHeapDumpTest, ExtendedDumpWritesTheObjectGraph) {
    struct Case {
        bool strings;
        bool fields;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(std::string("strings ") + (c.strings ? "on" : "off") + ", fields " + (c.fields ? "on" : "off"));
        const jint classes = loadedClassCount();
        agent_->createExtendedMemoryDump(true, c.strings ? 1 : 0, c.fields ? 1 : 0);
        const std::vector<Record> records = lastDump();
        ASSERT_FALSE(records.empty()) << standIn_->record();
        EXPECT_EQ(0x22, records.front().number("kind"));
        EXPECT_EQ(0, records.front().number("b"));
        ASSERT_EQ("\"endDump\"", records.back().kind()) << records.back().line;

        const std::vector<Record> classRecords = only(records, "classDump");
        const std::vector<Record> objects = only(records, "objectDump");
        const std::vector<Record> statistics = only(records, "statisticsUpdate");
        ASSERT_EQ(1u, statistics.size());
        EXPECT_NEAR(classes, static_cast<jint>(classRecords.size()), 5);
        EXPECT_EQ(statistics[0].number("value"), static_cast<long long>(objects.size() + classRecords.size()))
            << "every visited object is a class or has an object record";

        // Record 10 carries the class id first.
        long long nodeClass = 0;
        for (const Record& r : classRecords) {
            if (r.text("name") == "\"Lqvtest/HeapNode;\"") nodeClass = r.number("classId");
        }
        ASSERT_GT(nodeClass, 0);
        int nodes = 0;
        std::set<long long> nodeIds;  // the object's own id follows its class id
        for (const Record& r : objects) {
            if (r.number("objectId") != nodeClass) continue;
            ++nodes;
            nodeIds.insert(r.number("classId"));
        }
        EXPECT_EQ(1000, nodes);
        EXPECT_EQ(1000u, nodeIds.size()) << "one id per node";
        EXPECT_FALSE(only(records, "heapRoot").empty());
        EXPECT_GE(only(records, "objectReference").size(), 1000u);
        EXPECT_FALSE(only(records, "classDump2").empty()) << "the fields of prepared classes";

        bool label = false;
        for (const Record& r : only(records, "stringValue")) label = label || r.text("text") == "\"node-7\"";
        EXPECT_EQ(c.strings, label);
        // The nodes' long stamps (an object of the JDK may hold a long 42 as well).
        int stamps = 0;
        for (const Record& r : only(records, "primitiveFieldValue")) {
            if (nodeIds.count(r.number("objectId")) != 0 && r.number("valueType") == 6 && r.number("value") == 42) {
                ++stamps;
            }
        }
        EXPECT_EQ(c.fields ? 1000 : 0, stamps);
        EXPECT_EQ(0, taggedWithIds());
    }
}

// A dump whose records pass the hold limit, in the tagging walk or only in the reachable-objects
// walk, writes the held ones and then the rest in their walks, as a dump that holds nothing (limit
// 0) writes them: every object once and in the order of its id (the class loaders, which have
// theirs before the walk, aside), each referrer's references in one run, every id sent one that
// the dump gave.
TEST_F(JvmtiHeapDumpTest, ADumpPastItsHoldLimitWritesEveryRecordInOrder) {
    const auto limitLines = [] {
        const std::string log = logText();
        size_t count = 0;
        for (size_t at = log.find("the held records reached their limit"); at != std::string::npos;
             at = log.find("the held records reached their limit", at + 1)) {
            ++count;
        }
        return count;
    };
    struct Case {
        const char* name;
        size_t limit;  // 0 with passes: 16 bytes an object of the dump before, which the references pass
        bool passes;
        bool capture;
    };
    size_t objectsBefore = 0;
    for (const Case c : {Case{"nothing held", 0, false, true},
                         Case{"passed in the tagging walk, strings and fields held", 4096, true, true},
                         Case{"passed in the tagging walk", 4096, true, false},
                         Case{"passed in the reachable-objects walk", 0, true, false}}) {
        SCOPED_TRACE(c.name);
        const size_t before = limitLines();
        JvmtiExtendedHeap dump(agent_, EmbeddedJvm::env(), agent_->getJvmti());
        dump.setHoldLimit(c.limit != 0 || !c.passes ? c.limit : 16 * objectsBefore);
        dump.HeapDump(true, c.capture, c.capture);
        const std::vector<Record> records = lastDump();
        ASSERT_FALSE(records.empty()) << standIn_->record();
        ASSERT_EQ("\"endDump\"", records.back().kind()) << records.back().line;
        EXPECT_EQ(c.passes ? before + 1 : before, limitLines());

        std::set<long long> ids;
        std::set<long long> loaders;
        for (const Record& r : only(records, "classDump")) {
            ids.insert(r.number("classId"));
            if (r.number("superclassId") != 0) loaders.insert(r.number("superclassId"));
        }
        const std::vector<Record> objects = only(records, "objectDump");
        const std::vector<Record> statistics = only(records, "statisticsUpdate");
        ASSERT_EQ(1u, statistics.size());
        EXPECT_EQ(statistics[0].number("value"), static_cast<long long>(objects.size() + ids.size()));
        long long last = 0;
        for (const Record& r : objects) {
            const long long id = r.number("classId");  // the object's own id follows its class id
            EXPECT_TRUE(ids.insert(id).second) << "twice: " << r.line;
            if (loaders.count(id) != 0) continue;
            EXPECT_LT(last, id) << r.line;
            last = id;
        }
        objectsBefore = objects.size();

        std::set<long long> referrers;
        long long referrer = 0;
        size_t references = 0;
        for (const Record& r : records) {
            if (r.kind() == "\"heapRoot\"" || r.kind() == "\"stackReference\"") {
                EXPECT_TRUE(r.number("objectId") == 0 || ids.count(r.number("objectId")) != 0) << r.line;
            }
            if (r.kind() != "\"objectReference\"") continue;
            ++references;
            for (const char* key : {"fromId", "toId"}) {
                EXPECT_TRUE(r.number(key) == 0 || ids.count(r.number(key)) != 0) << r.line;
            }
            if (r.number("toId") != referrer) {
                referrer = r.number("toId");
                // An object the application made after the tagging walk has no id.
                if (referrer != 0) {
                    EXPECT_TRUE(referrers.insert(referrer).second) << "a second run of references: " << r.line;
                }
            }
        }
        EXPECT_GT(references, objects.size());
    }
    EXPECT_EQ(0, taggedWithIds());
}

// A suspension that fails aborts with code 4 (the extended dump after its start record); a
// collector that closes the channel mid-way ends the dump early. Each way the threads are
// resumed, the agent thread lock released and no id left in a tag.
TEST_F(JvmtiHeapDumpTest, FailedDumpsReleaseEverything) {
    threads_->refuse = true;
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "extended" : "simple");
        if (extended) {
            agent_->createExtendedMemoryDump(false, 1, 1);
        } else {
            agent_->createSimpleMemoryDump(false);
        }
        const std::vector<Record> records = lastDump();
        ASSERT_FALSE(records.empty()) << standIn_->record();
        EXPECT_EQ(extended ? 2u : 1u, records.size());
        EXPECT_EQ(extended ? "\"startDump\"" : "\"abortDump\"", records.front().kind());
        EXPECT_EQ(4, records.back().number("code"));
    }
    threads_->refuse = false;
    EXPECT_NE(std::string::npos, logText().find("JvmtiSimpleHeap::HeapDump(): suspension refused"));

    // The extended dump of a grown heap (more records than the loopback socket buffers hold, so
    // the agent cannot have written them all before the collector closes) is still writing its
    // records when the collector closes the channel: the writing stops at the first record that
    // fails, an object's or, as far as the buffers took the burst of held objects, a reference's,
    // and the dump goes on to its end without a record.
    JNIEnv* env = EmbeddedJvm::env();
    jclass shapes = env->FindClass("qvtest/HeapShapes");
    env->CallStaticVoidMethod(shapes, env->GetStaticMethodID(shapes, "grow", "(I)V"), 3000000);
    ASSERT_FALSE(env->ExceptionCheck());
    restartStandIn(R"({"channels": {"Heap Dump": {"closeAfterRecords": 20}}})");
    threads_->suspensions = threads_->resumes = 0;
    agent_->createExtendedMemoryDump(false, 0, 0);
    EXPECT_EQ(1u, standIn_->frames("close").size()) << standIn_->record();
    EXPECT_EQ(1, threads_->resumes);
    EXPECT_FALSE(agent_->isMemoryDumpInProgress());
    EXPECT_EQ(0, taggedWithIds());
    env->CallStaticVoidMethod(shapes, env->GetStaticMethodID(shapes, "release", "()V"));
    const std::string log = logText();
    EXPECT_TRUE(log.find("JvmtiExtendedHeap::tagObject(): ") != std::string::npos ||
                log.find("JVMTIExtendedHeap::objectReferenceCallback(): ") != std::string::npos)
        << log;
    EXPECT_NE(std::string::npos, log.find("JvmtiExtendedHeap::HeapDump(): Sending \"End Heap Dump\" failed.")) << log;

    // The lock is free: another thread takes it at once, and the JVM goes on.
    std::atomic<bool> taken{false};
    std::thread other([&] {
        agent_->lockAgentThreadsExclusive();
        taken = true;
        agent_->unlockAgentThreads();
    });
    other.join();
    EXPECT_TRUE(taken);
    env->CallStaticIntMethod(shapes, env->GetStaticMethodID(shapes, "churn", "(I)I"), 10000);
    EXPECT_FALSE(env->ExceptionCheck());
    env->DeleteLocalRef(shapes);
}

// A thread without JNI environment: the caught-exception line, the lock released, no dump.
TEST_F(JvmtiHeapDumpTest, DumpOnAThreadWithoutEnvironment) {
    std::thread native([] { agent_->createSimpleMemoryDump(false); });
    native.join();
    EXPECT_NE(std::string::npos, logText().find("GetEnv returned an error"));
    EXPECT_FALSE(agent_->isMemoryDumpInProgress());
    EXPECT_EQ(0, threads_->suspensions);
    std::thread other([] {
        agent_->lockAgentThreadsExclusive();
        agent_->unlockAgentThreads();
    });
    other.join();
}

TEST_F(JvmtiHeapDumpTest, CodeTablesOfTheExtendedDump) {
    struct Row {
        int32_t jvmti;
        uint8_t root;
        uint8_t object;
        uint8_t heap;
    };
    for (const Row& row : {Row{0, 32, 0, 0}, Row{1, 33, 1, 1}, Row{7, 39, 7, 7}, Row{8, 32, 8, 8}, Row{9, 32, 9, 9},
                           Row{10, 32, 0, 16}, Row{21, 32, 0, 17}, Row{27, 32, 0, 23}, Row{28, 32, 0, 0}}) {
        EXPECT_EQ(row.root, JvmtiExtendedHeap::mapRootKind(row.jvmti)) << row.jvmti;
        EXPECT_EQ(row.object, JvmtiExtendedHeap::mapObjectReferenceKind(row.jvmti)) << row.jvmti;
        EXPECT_EQ(row.heap, JvmtiExtendedHeap::mapHeapReferenceKind(row.jvmti)) << row.jvmti;
    }
    const std::string letters = "ZBCSIJFD";
    for (size_t i = 0; i < letters.size(); ++i) EXPECT_EQ(i + 1, JvmtiExtendedHeap::mapPrimitiveType(letters[i]));
    EXPECT_EQ(0, JvmtiExtendedHeap::mapPrimitiveType('L'));
    // Only bits 31-60 carry the id; the registry's bits stay.
    const jlong registry = (jlong{1} << 61) | 0x7FFFFFFF;
    const jlong tagged = JvmtiHeap::withId(registry, JvmtiHeap::MAX_ID);
    EXPECT_EQ(JvmtiHeap::MAX_ID, JvmtiHeap::idOf(tagged));
    EXPECT_EQ(registry, JvmtiHeap::withoutId(tagged));
    EXPECT_EQ(registry, tagged & ~static_cast<jlong>(JvmtiHeap::ID_BITS));
}

// The thread dump runs the thread implementation with the calling thread's environment and the
// negated flag, reporting reason 9 meanwhile, over its own channel.
TEST_F(JvmtiHeapDumpTest, ThreadDumpReportsItsSuspensionReason) {
    agent_->createThreadDump(true);
    EXPECT_EQ(technology::java::JavaAgent::REASON_THREAD_DUMP, threads_->reasonDuringThreadDump);
    EXPECT_FALSE(threads_->collectFlag);
    EXPECT_EQ(static_cast<void*>(EmbeddedJvm::env()), threads_->collectContext);
    int32_t reason = -1;
    EXPECT_FALSE(agent_->getSuspensionReason(&reason));
    ASSERT_TRUE(standIn_->waitFor(20, [](const CollectorStandIn& s) { return s.frames("threadRecord").size() >= 2; }))
        << standIn_->record();
    const std::vector<std::string> records = standIn_->frames("threadRecord");
    EXPECT_EQ("\"dumpStart\"", CollectorStandIn::field(records.front(), "record"));
    EXPECT_EQ("\"dumpEnd\"", CollectorStandIn::field(records.back(), "record"));
    std::thread other([] {
        agent_->lockAgentThreadsExclusive();
        agent_->unlockAgentThreads();
    });
    other.join();
}

// Disabling is one-way: the first disabling clears the recovery information's caches, a later
// request is refused with the state it found. A forced collection reports success.
TEST_F(JvmtiHeapDumpTest, InstrumentationSwitchAndCollection) {
    technology::shared::RecoveryInformation* recovery = agent_->getRecoveryInformation();
    ASSERT_NE(nullptr, recovery);
    const int32_t loaded = agent_->getInstrumentationState();
    agent_->setInstrumentationState(0);
    recovery->setSensors(new util::Bin("abc", 3));
    agent_->setInstrumentationEnabled(1);
    EXPECT_EQ(1, agent_->getInstrumentationState());
    EXPECT_FALSE(recovery->hasBlock(technology::shared::RecoveryInformation::SENSORS));
    recovery->setSensors(new util::Bin("abc", 3));
    agent_->setInstrumentationEnabled(5);
    EXPECT_EQ(1, agent_->getInstrumentationState());
    EXPECT_TRUE(recovery->hasBlock(technology::shared::RecoveryInformation::SENSORS)) << "refused: nothing cleared";
    EXPECT_NE(std::string::npos,
              logText().find("Instrumentation already disabled (state 1), ignoring request to change it"));
    agent_->setInstrumentationState(loaded);

    EXPECT_TRUE(agent_->runGarbageCollector());
    EXPECT_NE(std::string::npos, logText().find("Run Garbage Collector JVMTI"));
}

// ---- weak-reference dumps and metric browsing, through the agent classes' natives ---------

constexpr const char* AGENT_NATIVE = "com/quorvanel/diagnostics/agent/AgentNative";
constexpr const char* AGENT = "com/quorvanel/diagnostics/agent/Agent";

jboolean callStart(JNIEnv* env) {
    jclass natives = env->FindClass(AGENT_NATIVE);
    const jboolean started = env->CallStaticBooleanMethod(natives, env->GetStaticMethodID(natives, "startWeakRefDump", "()Z"));
    env->DeleteLocalRef(natives);
    return started;
}

void callWrite(JNIEnv* env, const std::string& bytes, jlong length) {
    jclass natives = env->FindClass(AGENT_NATIVE);
    jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte*>(bytes.data()));
    env->CallStaticVoidMethod(natives, env->GetStaticMethodID(natives, "writeWeakRefDump", "([BJ)V"), array, length);
    env->DeleteLocalRef(array);
    env->DeleteLocalRef(natives);
}

void callStatic(JNIEnv* env, const char* className, const char* method, const char* signature) {
    jclass clazz = env->FindClass(className);
    env->CallStaticVoidMethod(clazz, env->GetStaticMethodID(clazz, method, signature));
    EXPECT_FALSE(env->ExceptionCheck()) << method;
    env->ExceptionClear();
    env->DeleteLocalRef(clazz);
}

jint agentField(JNIEnv* env, const char* name) {
    jclass clazz = env->FindClass(AGENT);
    const jint value = env->GetStaticIntField(clazz, env->GetStaticFieldID(clazz, name, "I"));
    env->DeleteLocalRef(clazz);
    return value;
}

// One simple-dump record (14) as the Java side would encode it.
std::string encodedRecord(const std::string& name) {
    std::string bytes(1, '\x0e');
    bytes += testsupport::bigEndian16(1209) + testsupport::bigEndian32(static_cast<long long>(name.size())) + name;
    bytes += testsupport::bigEndian32(0) + testsupport::bigEndian32(4096) + testsupport::bigEndian32(3);
    return bytes;
}

TEST_F(JvmtiHeapDumpTest, OneWeakReferenceDumpAtATime) {
    JNIEnv* env = EmbeddedJvm::env();
    ASSERT_TRUE(callStart(env));
    // A second dump from another Java thread is refused and leaves the first whole.
    std::thread second([] {
        JNIEnv* other = nullptr;
        ASSERT_EQ(JNI_OK, EmbeddedJvm::vm()->AttachCurrentThread(reinterpret_cast<void**>(&other), nullptr));
        EXPECT_FALSE(callStart(other));
        EmbeddedJvm::vm()->DetachCurrentThread();
    });
    second.join();
    const std::string record = encodedRecord("Ljava/lang/ref/WeakReference;");
    callWrite(env, record, static_cast<jlong>(record.size()) + 1);  // longer than the array: refused
    callWrite(env, record, static_cast<jlong>(record.size()));
    callStatic(env, AGENT_NATIVE, "finishWeakRefDump", "()V");
    callWrite(env, record, static_cast<jlong>(record.size()));
    EXPECT_FALSE(agent_->isWeakRefDumpOpen());

    const std::vector<Record> records = lastDump();
    ASSERT_EQ(3u, records.size()) << standIn_->record();
    EXPECT_EQ(0x23, records[0].number("kind"));
    EXPECT_EQ("\"Ljava/lang/ref/WeakReference;\"", records[1].text("text"));
    EXPECT_EQ(3, records[1].number("b"));
    EXPECT_EQ("\"endDump\"", records[2].kind());
    const std::string log = logText();
    EXPECT_NE(std::string::npos, log.find("WeakRefDump tried to write to already closed WeakRefHeap"));
    EXPECT_NE(std::string::npos, log.find("outside the array of"));
    EXPECT_EQ(200, agent_->prepareMemoryDump());
}

// A refused browse channel leaves no session; calls outside a session fail without sending; one
// session at a time, the second refused without a Java call; the Java side's answer ends it.
TEST_F(JvmtiHeapDumpTest, MetricBrowseSessions) {
    restartStandIn(R"({"channels": {"Metric Browser": [{"part2": 500}, {}]}})");
    JNIEnv* env = EmbeddedJvm::env();
    const jint callsBefore = agentField(env, "browseCalls");
    agent_->metricBrowse(0);
    EXPECT_FALSE(agent_->isMetricBrowseOpen()) << "a failed connect leaves no session";
    EXPECT_EQ(callsBefore, agentField(env, "browseCalls"));
    EXPECT_EQ(106, agent_->sendStartMetricBrowse(1, 1));
    const char data[] = {1, 2, 3};
    EXPECT_FALSE(agent_->sendMetricBrowseData(data, 3));
    agent_->sendEndMetricBrowse();

    agent_->metricBrowse(1);
    EXPECT_TRUE(agent_->isMetricBrowseOpen());
    EXPECT_EQ(callsBefore + 1, agentField(env, "browseCalls"));
    EXPECT_EQ(1, agentField(env, "lastBrowseKind"));
    agent_->metricBrowse(0);
    EXPECT_EQ(callsBefore + 1, agentField(env, "browseCalls")) << "the second session never reaches Java";
    jclass agentClass = env->FindClass(AGENT);
    env->CallStaticVoidMethod(agentClass, env->GetStaticMethodID(agentClass, "answerBrowse", "(I)V"), 1);
    EXPECT_FALSE(env->ExceptionCheck());
    env->DeleteLocalRef(agentClass);
    EXPECT_FALSE(agent_->isMetricBrowseOpen());

    agent_->metricBrowse(2);
    agent_->cancelBrowseMetrics();
    EXPECT_EQ(1, agentField(env, "cancelCalls"));
    EXPECT_FALSE(agent_->isMetricBrowseOpen());

    ASSERT_TRUE(standIn_->waitFor(20, [](const CollectorStandIn& s) { return s.frames("browseRecord").size() >= 3; }))
        << standIn_->record();
    const std::vector<std::string> browse = standIn_->frames("browseRecord");
    ASSERT_EQ(3u, browse.size()) << standIn_->record();
    EXPECT_EQ("\"startBrowse\"", CollectorStandIn::field(browse[0], "record"));
    EXPECT_EQ("1", CollectorStandIn::field(browse[0], "b"));
    EXPECT_EQ("\"Memory\"", CollectorStandIn::field(browse[1], "object"));
    EXPECT_EQ("\"endBrowse\"", CollectorStandIn::field(browse[2], "record"));
    const std::string log = logText();
    for (const char* line : {"Error while sending metric browse ... info:<Connect failed.>",
                             "JavaAgent::sendStartMetricBrowse() ... no metric browse session is open",
                             "Only one browse session is allowed but browseclient already exists, aborting call.",
                             "BaseAgent::browseMetrics()."}) {
        EXPECT_NE(std::string::npos, log.find(line)) << line;
    }
}

}  // namespace
