// ctest-labels: threads
// JVMPI heap dumps at the collector stand-in, over the driver (a Java 1.4 machine on the
// EmbeddedJvm) scripting the level-0 dump, the object-dump records and the object-alloc and
// class-load answers: the extended dump's records with positions for ids (empty dump, an object
// whose class is absent, an array of a class missing from the dump, references from fields and
// elements, a class met again inside a hierarchy walk), the simple dump's per-class records,
// and each failure with its abort code: malformed records end the dump with an abort and a log
// line, a start record cut on the wire still reaches the collector as its abort, out of memory
// (one allocation made to fail) ends the dump with its code, and every record is handed over in
// a buffer of exactly its size.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "agent/EndPoint.h"
#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/base/FailingSendConnection.h"
#include "support/java/JvmpiAgentFixture.h"
#include "support/java/JvmpiRecordBytes.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaMemDumpClient.h"
#include "technology/java/jvmpi/heap/JvmpiExtendedHeap.h"
#include "technology/java/jvmpi/heap/JvmpiSimpleHeap.h"
#include "technology/java/jvmpi/thread/JvmpiThreadSuspender.h"

// This program's allocator: malloc and free, except that one allocation of a chosen size on the
// arming thread fails, as when memory is exhausted.
namespace {
thread_local size_t failingSize = 0;
thread_local bool failed = false;

void* allocate(size_t n) {
    if (failingSize != 0 && n == failingSize) {
        failingSize = 0;
        failed = true;
        throw std::bad_alloc();
    }
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// The next allocation of n bytes on this thread fails.
void failNextAllocationOf(size_t n) {
    failingSize = n;
    failed = false;
}
// Disarms; whether the armed allocation failed.
bool allocationFailed() {
    failingSize = 0;
    return failed;
}

using testsupport::CollectorStandIn;
using testsupport::JvmpiDriver;
using Bytes = testsupport::JvmpiRecordBytes;
namespace jvmpi = platform::host::jvmpi;

constexpr uint8_t OBJECT = 0;
constexpr uint8_t OBJECT_ARRAY = 2;
constexpr uint8_t INT_ARRAY = 10;

uint64_t idOf(jvmpi::ObjectId object) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)); }

// A class record with no interfaces and no constant pool, then the static values.
std::string classRecord(jvmpi::ObjectId classId, const std::string& statics = "") {
    Bytes b;
    b.u1(0x20).id(idOf(classId));
    for (int i = 0; i < 6; ++i) b.id(uint64_t{0});
    return b.u4(16).u2(0).raw(statics).bytes();
}

std::string instanceRecord(uint64_t object, jvmpi::ObjectId classId, const std::string& values) {
    return Bytes().u1(0x21).id(object).id(idOf(classId)).u4(static_cast<uint32_t>(values.size())).raw(values).bytes();
}

class JvmpiHeapDumpTest : public testsupport::JvmpiAgentFixture {
protected:
    void SetUp() override {
        JvmpiAgentFixture::SetUp();
        ASSERT_TRUE(standIn.ready()) << standIn.output();
        ASSERT_EQ(0, load(standIn.port()));
    }

    // The heap records the stand-in decoded, each as its record name and the listed fields.
    std::vector<std::string> records(size_t atLeast) {
        standIn.waitForFrames("heapRecord", atLeast, 15);
        std::vector<std::string> result;
        for (const std::string& frame : standIn.frames("heapRecord")) {
            std::string text = CollectorStandIn::field(frame, "record");
            for (const char* key : {"kind", "b", "code", "classId", "superclassId", "name", "objectId", "arrayId",
                                    "elementClassId", "fromId", "toId", "size", "length", "id", "value", "text", "a"}) {
                const std::string value = CollectorStandIn::field(frame, key);
                if (!value.empty()) text += std::string(" ") + key + "=" + value;
            }
            result.push_back(text);
        }
        return result;
    }

    CollectorStandIn standIn;
};

TEST_F(JvmpiHeapDumpTest, AnEmptyDumpSendsStartAndEndOnly) {
    driver().setLevel0Dump({});
    agent()->createExtendedMemoryDump(false, 0, 0);
    const std::vector<std::string> sent = records(2);
    ASSERT_EQ(2u, sent.size()) << standIn.record();
    EXPECT_EQ(0u, sent[0].find("\"startDump\" kind=18 b=0")) << sent[0];
    EXPECT_EQ(0u, sent[1].find("\"endDump\"")) << sent[1];
    EXPECT_FALSE(agent()->isMemoryDumpInProgress());
    EXPECT_EQ(nullptr, agent()->getCurrentHeapDump());
}

TEST_F(JvmpiHeapDumpTest, ObjectsFieldsAndArraysAreSentAsPositions) {
    const jvmpi::ObjectId classA =
        driver().addClass(JvmpiDriver::ClassSpec("qvtest/A", "A.java", {}, {{"INSTANCE", "Lqvtest/A;"}, {"COUNT", "J"}},
                                                 {{"count", "I"}, {"next", "Lqvtest/A;"}, {"flag", "Z"}}));
    // Neither of these two has its class object in the dump.
    const jvmpi::ObjectId classB = driver().addClass(JvmpiDriver::ClassSpec("qvtest/B", "B.java"));
    const jvmpi::ObjectId classArrayOfA = driver().addClass(JvmpiDriver::ClassSpec("[Lqvtest/A;", ""));

    // Ids sorted: classA < first < second < orphan < array, so positions 1 to 5.
    const uint64_t first = 0x50000, second = 0x50010, orphan = 0x50020, array = 0x50030;
    ASSERT_LT(idOf(classA), first);
    driver().setLevel0Dump(
        {{OBJECT_ARRAY, array}, {OBJECT, second}, {OBJECT, orphan}, {OBJECT, idOf(classA)}, {OBJECT, first}});
    driver().setObjectDump(idOf(classA), classRecord(classA, Bytes().id(first).id(uint64_t{77}).bytes()));
    driver().setObjectDump(first, instanceRecord(first, classA, Bytes().u4(5).id(second).u1(1).bytes()));
    driver().setObjectDump(second, instanceRecord(second, classA, Bytes().u4(6).id(uint64_t{0}).u1(0).bytes()));
    driver().setObjectDump(orphan, instanceRecord(orphan, classB, ""));
    driver().setObjectDump(
        array,
        Bytes().u1(0x22).id(array).u4(3).id(idOf(classA)).id(first).id(uint64_t{0}).id(uint64_t{0x99999}).bytes());
    driver().setObjectAlloc(first, classA, 24);
    driver().setObjectAlloc(second, classA, 24);
    driver().setObjectAlloc(orphan, classB, 16);
    driver().setObjectAlloc(array, classArrayOfA, 40);

    agent()->createExtendedMemoryDump(false, 0, 0);
    const std::vector<std::string> sent = records(9);
    // The array's class is not in the dump: its position is made from the name's second letter.
    const std::string arrayClass = std::to_string(5 - 1 + 'L');
    const std::vector<std::string> expected = {
        "\"startDump\" kind=18 b=5",
        "\"classDump\" classId=1 superclassId=0 name=\"qvtest/A\"",
        "\"objectReference\" kind=0 fromId=2 toId=1",   // A.INSTANCE -> first
        "\"objectDump\" classId=2 objectId=1 size=24",  // class position first, then the object's
        "\"objectReference\" kind=0 fromId=3 toId=2",   // first.next -> second
        "\"objectDump\" classId=3 objectId=1 size=24",
        "\"classDump\" classId=" + arrayClass + " superclassId=0 name=\"[Lqvtest/A;\"",
        "\"objectArrayDump\" arrayId=" + arrayClass + " elementClassId=5 length=40",
        "\"objectReference\" kind=0 fromId=2 toId=5",  // array[0] -> first
    };
    ASSERT_GE(sent.size(), expected.size() + 1) << standIn.record();
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(0u, sent[i].find(expected[i])) << i << ": " << sent[i];
    EXPECT_EQ(0u, sent[expected.size()].find("\"endDump\"")) << sent[expected.size()];
    EXPECT_EQ(expected.size() + 1, sent.size()) << "A's class record comes once, though the walks meet it again";
    // The orphan (class absent) and the array (an element absent) could not be dereferenced.
    EXPECT_TRUE(logged("Received heap dump is incomplete: failed to dereference 2 elements!")) << logText();
}

TEST_F(JvmpiHeapDumpTest, ASimpleDumpOfIntArraysSendsOneRecord) {
    driver().setLevel0Dump({{INT_ARRAY, 0x60000}, {INT_ARRAY, 0x60010}, {INT_ARRAY, 0x60020}});
    driver().setObjectAlloc(0x60000, nullptr, 16);
    driver().setObjectAlloc(0x60010, nullptr, 24);
    driver().setObjectAlloc(0x60020, nullptr, 416);
    agent()->createSimpleMemoryDump(false);
    const std::vector<std::string> sent = records(3);
    ASSERT_EQ(3u, sent.size()) << standIn.record();
    EXPECT_EQ(0u, sent[0].find("\"startDump\" kind=17 b=-1")) << sent[0];
    EXPECT_EQ("\"simpleRecord\" b=3 text=\"[I\" a=456", sent[1]);
    EXPECT_EQ(0u, sent[2].find("\"endDump\"")) << sent[2];
}

TEST_F(JvmpiHeapDumpTest, ASimpleDumpCountsInstancesPerClass) {
    const jvmpi::ObjectId classA = driver().addClass(JvmpiDriver::ClassSpec("qvtest/A", "A.java"));
    driver().setLevel0Dump({{OBJECT, 0x61000}, {OBJECT, 0x61010}, {OBJECT_ARRAY, 0x61020}, {OBJECT, 0x61030}});
    driver().setObjectAlloc(0x61000, classA, 16);
    driver().setObjectAlloc(0x61010, classA, 32);
    driver().setObjectAlloc(0x61020, classA, 64);  // an array of A: keyed by its element class
    // 0x61030 has no answer: skipped
    agent()->createSimpleMemoryDump(false);
    const std::vector<std::string> sent = records(4);
    ASSERT_EQ(4u, sent.size()) << standIn.record();
    EXPECT_EQ("\"simpleRecord\" b=2 text=\"qvtest/A\" a=48", sent[1]);
    EXPECT_EQ("\"simpleRecord\" b=1 text=\"[qvtest/A\" a=64", sent[2]);
}

struct FailureCase {
    const char* name;
    // Scripts the machine; the dump runs after it.
    void (*script)(JvmpiDriver& driver, JNIEnv* self);
    bool simple;
    // The records the stand-in decodes, in order (prefixes); empty: none at all.
    std::vector<std::string> records;
    const char* logLine;
    // The size of the one allocation that fails during the dump; 0: none.
    size_t failingAllocation = 0;
};

// One thread beside the dumping one, so that the dump suspends and resumes it.
void oneWorker(JvmpiDriver& driver, JNIEnv*) {
    driver.setLevel0Dump({});
    driver.sendThreadStart(reinterpret_cast<JNIEnv*>(0x7100), "worker", "main");
}

void malformedInstance(JvmpiDriver& driver, JNIEnv*) {
    const jvmpi::ObjectId classA =
        driver.addClass(JvmpiDriver::ClassSpec("qvtest/A", "A.java", {}, {}, {{"next", "Lqvtest/A;"}}));
    driver.setLevel0Dump({{OBJECT, idOf(classA)}, {OBJECT, 0x70000}});
    driver.setObjectDump(idOf(classA), classRecord(classA));
    // The byte count says 64 values follow, the record holds 4.
    driver.setObjectDump(0x70000, Bytes().u1(0x21).id(0x70000).id(idOf(classA)).u4(64).u4(1).bytes());
    driver.setObjectAlloc(0x70000, classA, 16);
}

const FailureCase FAILURE_CASES[] = {
    {"the heap-dump request fails",
     [](JvmpiDriver&, JNIEnv*) {},
     false,
     {"\"abortDump\" code=6"},
     "Error during call JVMPI Heap Dump"},
    {"a simple dump's failed request sends nothing",
     [](JvmpiDriver&, JNIEnv*) {},
     true,
     {},
     "Error during call JVMPI Heap Dump"},
    {"the threads cannot be suspended",
     [](JvmpiDriver& driver, JNIEnv*) {
         driver.setLevel0Dump({});
         driver.sendThreadStart(reinterpret_cast<JNIEnv*>(0x7100), "worker", "main");
         driver.setSuspendListResult(jvmpi::FAILURE);
     },
     false,
     {"\"abortDump\" code=4"},
     "JvmpiExtendedHeap::HeapDump(): Couldn't suspend threads, error code: -1."},
    {"a simple dump whose threads cannot be suspended",
     [](JvmpiDriver& driver, JNIEnv*) {
         driver.setLevel0Dump({});
         driver.sendThreadStart(reinterpret_cast<JNIEnv*>(0x7100), "worker", "main");
         driver.setSuspendListResult(jvmpi::FAILURE);
     },
     true,
     {"\"abortDump\" code=4"},
     "JvmpiSimpleHeap::HeapDump(): Couldn't suspend threads"},
    {"a level-0 dump that is not whole records",
     [](JvmpiDriver& driver, JNIEnv*) { driver.setLevel0DumpBytes(std::string(10, '\1')); },
     false,
     {"\"abortDump\" code=5"},
     "level-0 dump of 10 bytes is not a whole number of records"},
    {"a field value past the record",
     malformedInstance,
     false,
     {"\"startDump\" kind=18 b=2", "\"classDump\"", "\"abortDump\" code=5"},
     "Caught exception at src\\technology\\java\\jvmpi\\heap\\JvmpiExtendedHeap:"},
    {"an unknown record kind",
     [](JvmpiDriver& driver, JNIEnv*) {
         driver.setLevel0Dump({{OBJECT, 0x71000}});
         driver.setObjectDump(0x71000, Bytes().u1(0x27).id(0x71000).bytes());
     },
     false,
     {"\"startDump\" kind=18 b=1", "\"abortDump\" code=5"},
     "JvmpiExtendedHeap::HeapElementDump(): JVMPI_EVENT_OBJECT_ALLOC Unknown type 39"},
    {"an array longer than its record",
     [](JvmpiDriver& driver, JNIEnv*) {
         driver.setLevel0Dump({{OBJECT_ARRAY, 0x72000}});
         driver.setObjectDump(0x72000,
                              Bytes().u1(0x22).id(0x72000).u4(0x40000000).id(uint64_t{5}).id(uint64_t{6}).bytes());
     },
     false,
     {"\"startDump\" kind=18 b=1", "\"abortDump\" code=5"},
     "exceed the"},
    {"a primitive array of an unknown type",
     [](JvmpiDriver& driver, JNIEnv*) {
         driver.setLevel0Dump({{INT_ARRAY, 0x73000}});
         driver.setObjectDump(0x73000, Bytes().u1(0x23).id(0x73000).u4(2).u1(3).u4(0).bytes());
     },
     false,
     {"\"startDump\" kind=18 b=1", "\"abortDump\" code=5"},
     "JvmpiHeap::getTypeSize(): Unknown type 3"},
    {"out of memory while suspending",
     oneWorker,
     false,
     {"\"abortDump\" code=2"},
     "createExtendedMemoryDump(): Out of memory.",
     sizeof(technology::java::jvmpi::thread::JvmpiThreadSuspender)},
    {"a simple dump out of memory while suspending",
     oneWorker,
     true,
     {},
     "Could not create memory dump: Out of memory.",
     sizeof(technology::java::jvmpi::thread::JvmpiThreadSuspender)},
    {"no memory for the heap object",
     oneWorker,
     false,
     {},
     "createExtendedMemoryDump(): MemoryDump failed. Could not notify server with AbortDump.",
     sizeof(technology::java::jvmpi::heap::JvmpiExtendedHeap)},
};

class JvmpiHeapDumpFailureTest : public JvmpiHeapDumpTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(JvmpiHeapDumpFailureTest, EndsWithItsAbortCode) {
    const FailureCase& c = GetParam();
    c.script(driver(), driver().currentEnv());
    if (c.failingAllocation != 0) failNextAllocationOf(c.failingAllocation);
    if (c.simple) {
        agent()->createSimpleMemoryDump(false);
    } else {
        agent()->createExtendedMemoryDump(false, 0, 0);
    }
    if (c.failingAllocation != 0) {
        EXPECT_TRUE(allocationFailed());
    }
    EXPECT_TRUE(logged(c.logLine)) << logText();
    if (c.records.empty()) {
        // Nothing may arrive: a bounded look for a stray record.
        EXPECT_FALSE(standIn.waitForFrames("heapRecord", 1, 2)) << standIn.record();
        return;
    }
    const std::vector<std::string> sent = records(c.records.size());
    ASSERT_EQ(c.records.size(), sent.size()) << standIn.record();
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(0u, sent[i].find(c.records[i])) << i << ": " << sent[i];
    EXPECT_FALSE(agent()->isMemoryDumpInProgress());
    EXPECT_FALSE(driver().isSuspended(reinterpret_cast<JNIEnv*>(0x7100)));
}

INSTANTIATE_TEST_SUITE_P(Cases, JvmpiHeapDumpFailureTest, ::testing::ValuesIn(FAILURE_CASES),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != 0; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

// A heap whose channel fails the send of its start record once, and the clients it makes.
class StartFailingClient : public technology::java::JavaMemDumpClient {
public:
    StartFailingClient(technology::java::JavaAgent* javaAgent,
                       std::shared_ptr<testsupport::FailingSendConnection::Failure> failure)
        : JavaMemDumpClient(javaAgent, javaAgent->getJavaConfiguration()) {
        technology::java::JavaConfiguration* configuration = javaAgent->getJavaConfiguration();
        const agent::EndPoint collector = configuration->getCollector();
        replaceConnection(new testsupport::FailingSendConnection(
            std::move(failure), javaAgent->getLog(), collector.host.c_str(), static_cast<uint16_t>(collector.port),
            configuration->getSocketTimeout(), configuration->getConnectTimeout(), SEND_BUFFER_SIZE));
    }
};

template <typename Dump>
class StartFailingHeap : public Dump {
public:
    StartFailingHeap(technology::java::jvmpi::JvmpiAgent* agent, JNIEnv* env,
                     std::shared_ptr<testsupport::FailingSendConnection::Failure> failure)
        : Dump(agent, env, agent->getJvmpi()), failure_(std::move(failure)) {}
    technology::shared::heap::MemDumpClient* createClient() override {
        return new StartFailingClient(this->getJvmpiAgent(), failure_);
    }

private:
    std::shared_ptr<testsupport::FailingSendConnection::Failure> failure_;
};

// The start record cut on the wire: the dump reports it and aborts with code 1 over a new
// connection (the failed send closed the first), and the collector sees only that abort.
TEST_F(JvmpiHeapDumpTest, AStartRecordCutOnTheWireAbortsWithCodeOne) {
    using technology::java::jvmpi::heap::JvmpiExtendedHeap;
    using technology::java::jvmpi::heap::JvmpiHeap;
    using technology::java::jvmpi::heap::JvmpiSimpleHeap;
    struct Case {
        const char* name;
        char kind;
        const char* logLine;
        std::unique_ptr<JvmpiHeap> (*make)(technology::java::jvmpi::JvmpiAgent*, JNIEnv*,
                                           std::shared_ptr<testsupport::FailingSendConnection::Failure>);
    };
    const Case cases[] = {
        {"extended", 0x12, "JvmpiExtendedHeap::HeapDump(): sendExactOnce(), 104, Connection reset by peer",
         [](technology::java::jvmpi::JvmpiAgent* a, JNIEnv* env, auto failure) -> std::unique_ptr<JvmpiHeap> {
             return std::make_unique<StartFailingHeap<JvmpiExtendedHeap>>(a, env, std::move(failure));
         }},
        {"simple", 0x11, "JvmpiSimpleHeap::HeapDump(): sendExactOnce(), 104, Connection reset by peer",
         [](technology::java::jvmpi::JvmpiAgent* a, JNIEnv* env, auto failure) -> std::unique_ptr<JvmpiHeap> {
             return std::make_unique<StartFailingHeap<JvmpiSimpleHeap>>(a, env, std::move(failure));
         }},
    };
    size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver().setLevel0Dump({});
        // The start record: record byte 1, then the dump kind.
        auto failure =
            std::make_shared<testsupport::FailingSendConnection::Failure>(std::string{'\x01', c.kind}, APR_ECONNRESET);
        std::unique_ptr<JvmpiHeap> dump = c.make(agent(), driver().currentEnv(), failure);
        agent()->setCurrentHeapDump(dump.get());
        EXPECT_TRUE(agent()->getRequestedEvent().requestHeapDump(agent()->getJvmpi(), jvmpi::HEAP_DUMP_LEVEL_0));
        agent()->setCurrentHeapDump(nullptr);
        EXPECT_TRUE(failure->happened.load());
        EXPECT_EQ(0, dump->getAbortCode());
        dump.reset();
        const std::vector<std::string> sent = records(++expected);
        ASSERT_EQ(expected, sent.size()) << standIn.record();
        EXPECT_EQ(0u, sent.back().find("\"abortDump\" code=1")) << sent.back();
        EXPECT_TRUE(logged(c.logLine)) << logText();
    }
}

}  // namespace
