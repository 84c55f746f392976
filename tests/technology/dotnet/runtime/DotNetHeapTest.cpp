// ctest-labels: threads
// .NET heap dumps over the driver's scripted heap, as the stand-in's heap-dump channel receives
// them: the simple dump's per-class records, the extended dump's classes, fields, objects,
// references, roots and strings, and the live-object dump written by two managed agents; and the
// field layouts of the heap's class records.
#include <gtest/gtest.h>

#include <qvdotnetagent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/Clr.h"
#include "support/dotnet/ClrDriver.h"
#include "support/base/CollectorStandIn.h"
#include "technology/dotnet/AgentCallbackDoubles.h"
#include "technology/dotnet/managed/AgentCallbacks.h"
#include "technology/dotnet/runtime/DotNetClassDetails.h"
#include "technology/dotnet/managed/DotNetController.h"
#include "technology/dotnet/runtime/DotNetHeap.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/ProfilerRun.h"

namespace {

using namespace platform::host::clr;
using technology::dotnet::runtime::DotNetClassDetails;
using technology::dotnet::runtime::DotNetHeap;
using technology::dotnet::Profiler;
using testsupport::ClrHeap;
using testsupport::ClrRuntimeInfo;
using testsupport::CollectorStandIn;
using testsupport::ProfilerRun;

// ---------------------------------------------------------------------------------------------
// Field layouts

std::vector<std::pair<uint32_t, uint32_t>> entriesOf(const DotNetClassDetails& details) {
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    // A null layout and an empty one both come back as an empty vector, so a test that must tell
    // them apart has to ask getFieldLayout() itself.
    if (details.getFieldLayout() == nullptr) return entries;
    for (auto it = details.getFieldLayout()->iterator(); it.hasNext();) {
        const DotNetClassDetails::FieldEntry& entry = it.next();
        // The pair is (byte offset, field index): a field at offset 16 with index 1 becomes {16,
        // 1}. The field tokens handed to addFieldLayout do not appear here.
        entries.emplace_back(entry.first, entry.second);
    }
    return entries;
}

// Adding a layout shifts the indexes already given up by the number of new fields and starts the
// new ones at 0. Here three own fields hold 0, 1, 2; two inherited ones then take 0 and 1, and the
// own fields move to 2, 3, 4. The list itself stays in the order of adding, which is why the
// expected pairs begin with index 2. Walking a class chain from the class to its base thus numbers
// the base fields first.
TEST(DotNetClassDetailsTest, LaterLayoutsTakeTheLowIndexes) {
    DotNetClassDetails details;
    EXPECT_EQ(nullptr, details.getFieldLayout());
    // A null array with a count of 0 is valid input, and the call still creates the list.
    details.addFieldLayout(nullptr, 0);
    ASSERT_NE(nullptr, details.getFieldLayout());  // an empty list, no longer null
    EXPECT_TRUE(details.getFieldLayout()->isEmpty());

    const COR_FIELD_OFFSET own[] = {{0x04000001, 8}, {0x04000002, 16}, {0x04000003, 24}};
    details.addFieldLayout(own, 3);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{8, 0}, {16, 1}, {24, 2}}), entriesOf(details));
    const COR_FIELD_OFFSET inherited[] = {{0x04000010, 32}, {0x04000011, 40}};
    details.addFieldLayout(inherited, 2);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{8, 2}, {16, 3}, {24, 4}, {32, 0}, {40, 1}}),
              entriesOf(details));
}

// ---------------------------------------------------------------------------------------------
// The profiler under a stand-in, with the driver walking its heap at each forced collection.

class DumpRun {
public:
    explicit DumpRun(const std::string& debugFlags = "") {
        ProfilerRun::Options options;
        options.server = "127.0.0.1:" + std::to_string(standIn_.port());
        options.waitSeconds = 10;
        options.debugFlags = debugFlags;
        run_ = std::make_unique<ProfilerRun>(options);
        ok_ = standIn_.ready() && run_->profiler().Initialize(&runtime_) == S_OK;
        runtime_.walkHeapWith(static_cast<ICorProfilerCallback2*>(&run_->profiler()));
    }
    // Members are destroyed after this body, run_ before runtime_. Without the reset the runtime
    // would for a moment keep a callback pointer to a profiler that is already gone.
    ~DumpRun() { runtime_.walkHeapWith(nullptr); }

    bool ok() const { return ok_; }
    Profiler& profiler() { return run_->profiler(); }
    ClrRuntimeInfo& runtime() { return runtime_; }
    ClrHeap& heap() { return runtime_.heap(); }
    CollectorStandIn& standIn() { return standIn_; }
    std::string log() { return run_->log(); }

    // The heap-dump records of the first connection that has sent ends (end records), or
    // empty after 30 s.
    std::vector<std::string> dump(int ends = 1) {
        std::vector<std::string> records;
        standIn_.waitFor(30, [&](const CollectorStandIn& s) {
            // Each check replaces the vector with the whole list received so far, so the result is
            // the state at the last check and not a sum over several checks.
            records = s.frames("heapRecord");
            int seen = 0;
            // An end record counts 1 and any other record 0, so a caller that expects several
            // dumps passes their number as ends.
            for (const std::string& r : records) seen += kind(r) == "endDump" ? 1 : 0;
            return seen >= ends;
        });
        return records;
    }

    static std::string kind(const std::string& record) {
        // String fields come back with their JSON quotes. "endDump" with quotes has 9 characters,
        // and substr(1, 7) leaves the bare word. A value shorter than two characters, such as that
        // of a missing field, is returned unchanged.
        const std::string quoted = CollectorStandIn::field(record, "record");
        return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
    }

private:
    CollectorStandIn standIn_;
    ClrRuntimeInfo runtime_;
    std::unique_ptr<ProfilerRun> run_;
    bool ok_ = false;
};

// Ids are compared as decimal text. The cast to a signed type means that an id with its top bit
// set would be written as a negative number.
std::string id(ObjectID value) { return std::to_string(static_cast<int64_t>(value)); }
// Gives an expected text the quotes that CollectorStandIn::field leaves on string values, so the
// two sides can be compared directly.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A module with the types of the scripted heap: strings, a class chain with fields, a nested
// type and arrays of several ranks.
struct Shapes {
    static constexpr ModuleID MODULE = 7;
    // The values are arbitrary but distinct, and none is 0, because 0 stands for "no base class"
    // and "no element class" in the addClass calls below.
    static constexpr ClassID STRING = 0x100, BASE = 0x101, NODE = 0x102, OUTER = 0x103, INNER = 0x104, CUBE = 0x105,
                             ROW = 0x106, JAGGED = 0x107, LEAF = 0x108;
    // Byte offsets of the reference fields.
    static constexpr ULONG OWNER = 8, NEXT = 16;

    // Describes the types twice, as metadata under their tokens and as heap classes that refer to
    // those tokens. The token in a class must match an addType call, and the field tokens in its
    // layout must match addField calls, or the dump has no names to write.
    explicit Shapes(ClrRuntimeInfo& runtime) {
        testsupport::ClrModuleMetadata& metadata = runtime.metadata(MODULE);
        metadata.addType(0x02000001, "System.String", 0x1, 0);
        metadata.addType(0x02000002, "App.Base", 0x1, 0);
        metadata.addType(0x02000003, "App.Node", 0x1, 0);
        metadata.addType(0x02000004, "App.Outer", 0x1, 0);
        // A nested type is stored under its short name with the token of its enclosing type, here
        // App.Outer. The dump has to follow that token to build App.Outer+Inner.
        metadata.addType(0x02000005, "Inner", tdNestedPublic, 0x02000004);
        metadata.addType(0x02000006, "App.Leaf", 0x1, 0);
        metadata.addField(0x04000001, 0x02000002, "owner", fdPrivate);
        metadata.addField(0x04000002, 0x02000003, "next", fdPublic | fdInitOnly);
        metadata.addField(0x04000003, 0x02000003, "shared", fdFamily | fdStatic);
        metadata.addField(0x04000004, 0x02000006, "link", fdPublic);
        ClrHeap& heap = runtime.heap();
        heap.addClass(STRING, {MODULE, 0x02000001, 0, {}, 0, 0});
        heap.addClass(BASE, {MODULE, 0x02000002, 0, {{0x04000001, OWNER}}, 0, 0});
        // Node's own layout lists next at 16 and the static field at 24. The inherited owner at 8
        // is not repeated here; it is reached through BASE, the third value.
        heap.addClass(NODE, {MODULE, 0x02000003, BASE, {{0x04000002, NEXT}, {0x04000003, 24}}, 0, 0});
        heap.addClass(OUTER, {MODULE, 0x02000004, 0, {}, 0, 0});
        heap.addClass(INNER, {MODULE, 0x02000005, 0, {}, 0, 0});
        heap.addClass(LEAF, {MODULE, 0x02000006, BASE, {{0x04000004, NEXT}}, 0, 0});
        // Array classes have no module and no token, just an element class and a rank. The name is
        // built from the element outwards: rank 3 over Node gives App.Node[,,], and JAGGED, whose
        // element is ROW, gives App.Node[][].
        heap.addClass(CUBE, {0, 0, 0, {}, NODE, 3});   // App.Node[,,]
        heap.addClass(ROW, {0, 0, 0, {}, NODE, 1});    // App.Node[]
        heap.addClass(JAGGED, {0, 0, 0, {}, ROW, 1});  // App.Node[][]
    }
};

// The records of one dump by kind, in order.
std::map<std::string, std::vector<std::string>> byKind(const std::vector<std::string>& records) {
    std::map<std::string, std::vector<std::string>> kinds;
    // Within a kind the records keep their order of arrival, which lets the tests below address
    // them by position. A kind that did not occur has no key until operator[] is used on it.
    for (const std::string& r : records) kinds[DumpRun::kind(r)].push_back(r);
    return kinds;
}

// Builds a small heap in which a field is inherited, a field is own and a reference belongs to no
// field, then checks each kind of record against it. The order of the addObject and addRoot calls
// matters, since the expected records are addressed by position.
TEST(DotNetHeapTest, ExtendedDumpOfTheScriptedHeap) {
    DumpRun run;
    ASSERT_TRUE(run.ok()) << run.log();
    Shapes shapes(run.runtime());
    ClrHeap& heap = run.heap();
    // 70000 characters are more than the 65535 the string record can carry, so this object
    // exercises the cut checked further down.
    const ObjectID text = heap.addString(Shapes::STRING, std::u16string(70000, u'x'));
    // second is created before first, so the object records run text, second, first, stray, cube,
    // jagged, and first is found at position 2.
    const ObjectID second = heap.addObject(Shapes::NODE, 32);
    const ObjectID first = heap.addObject(Shapes::NODE, 32);
    const ObjectID stray = heap.addObject(Shapes::INNER, 16);
    heap.setField(first, Shapes::OWNER, text);   // inherited field: index 0
    heap.setField(first, Shapes::NEXT, second);  // own field: index 1
    heap.addReference(first, stray);             // held by no field
    const ObjectID cube = heap.addObject(Shapes::CUBE, 64);
    const ObjectID jagged = heap.addObject(Shapes::JAGGED, 64);
    heap.addRoot(first, COR_PRF_GC_ROOT_STACK);
    heap.addRoot(second, COR_PRF_GC_ROOT_FINALIZER);
    heap.addRoot(stray, COR_PRF_GC_ROOT_HANDLE);
    heap.addRoot(cube, COR_PRF_GC_ROOT_OTHER);
    heap.addRoot(0, COR_PRF_GC_ROOT_STACK);  // writes nothing

    run.profiler().createExtendedMemoryDump(true, 1, 0);
    EXPECT_EQ(nullptr, run.profiler().getHeapDump());
    const ClrRuntimeInfo::Walk walk = run.runtime().lastWalk();
    EXPECT_EQ(1, walk.walks);
    // The refused counters tell how often the profiler turned down a callback of the walk. Both
    // must be 0 here, while the simple dump below refuses its roots.
    EXPECT_EQ(0, walk.refusedObjects);
    EXPECT_EQ(0, walk.refusedRoots);

    const std::vector<std::string> records = run.dump();
    ASSERT_FALSE(records.empty()) << run.standIn().record();
    EXPECT_EQ("startDump", DumpRun::kind(records.front()));
    EXPECT_EQ("50", CollectorStandIn::field(records.front(), "kind"));
    EXPECT_EQ("endDump", DumpRun::kind(records.back()));

    // Each class record comes before the first object of its class, once.
    std::map<std::string, std::string> classNames;  // class id -> name
    for (const std::string& r : records) {
        const std::string k = DumpRun::kind(r);
        if (k == "classDump") {
            const std::string classId = CollectorStandIn::field(r, "classId");
            // The two checks in this loop work as a pair: a class may be announced once, and an
            // object may use only a class announced earlier in the stream. A reader can therefore
            // resolve class ids in a single pass.
            EXPECT_EQ(0u, classNames.count(classId)) << r;
            classNames[classId] = CollectorStandIn::field(r, "name");
            // The superclass is written as 0 even for Node, which has a base class in the heap.
            EXPECT_EQ("0", CollectorStandIn::field(r, "superclassId"));
        }
        if (k == "objectDump") {
            EXPECT_EQ(1u, classNames.count(CollectorStandIn::field(r, "classId"))) << r;
        }
    }
    EXPECT_EQ(quoted("System.String"), classNames[id(Shapes::STRING)]);
    EXPECT_EQ(quoted("App.Node"), classNames[id(Shapes::NODE)]);
    // No object in this heap has the class App.Base. Its record is there because Node derives from
    // it and its field needs a described owner.
    EXPECT_EQ(quoted("App.Base"), classNames[id(Shapes::BASE)]);
    EXPECT_EQ(quoted("App.Outer+Inner"), classNames[id(Shapes::INNER)]);
    EXPECT_EQ(quoted("App.Node[,,]"), classNames[id(Shapes::CUBE)]);
    EXPECT_EQ(quoted("App.Node[][]"), classNames[id(Shapes::JAGGED)]);

    std::map<std::string, std::vector<std::string>> kinds = byKind(records);
    // Objects: id, class and size.
    ASSERT_EQ(6u, kinds["objectDump"].size());
    EXPECT_EQ(id(text), CollectorStandIn::field(kinds["objectDump"][0], "objectId"));
    EXPECT_EQ(id(Shapes::STRING), CollectorStandIn::field(kinds["objectDump"][0], "classId"));
    // Position 2 because the walk follows the order of creation; see the order of the addObject
    // calls above.
    EXPECT_EQ(id(first), CollectorStandIn::field(kinds["objectDump"][2], "objectId"));
    EXPECT_EQ("32", CollectorStandIn::field(kinds["objectDump"][2], "size"));

    // References from the referencing object to the referenced one, named by field.
    struct Reference {
        ObjectID to;
        const char* index;
    };
    // The index counts through the whole class chain, base fields first. Base contributes owner as
    // 0, so Node's next becomes 1, although it is the first field Node declares itself. The
    // reference to stray matches no field offset and gets -1.
    const Reference references[] = {{text, "0"}, {second, "1"}, {stray, "-1"}};
    ASSERT_EQ(3u, kinds["objectReference"].size());
    for (size_t i = 0; i < 3; ++i) {
        const std::string& r = kinds["objectReference"][i];
        SCOPED_TRACE(r);
        EXPECT_EQ("0", CollectorStandIn::field(r, "kind"));
        EXPECT_EQ(id(first), CollectorStandIn::field(r, "fromId"));
        EXPECT_EQ(id(references[i].to), CollectorStandIn::field(r, "toId"));
        EXPECT_EQ(references[i].index, CollectorStandIn::field(r, "index"));
    }

    // Field records: the class's own fields, then its base's, with their modifiers.
    ASSERT_EQ(3u, kinds["classDump2"].size());
    struct Field {
        ClassID owner;
        const char* position;
        const char* name;
        const char* modifiers;
    };
    // The position restarts at 0 for each class, unlike the index of a reference: next is position
    // 0 here but index 1 above. The modifiers are sums of the dump's own bits and not the
    // metadata's attribute values: 257 is 1 + 256 and 12 is 4 + 8.
    const Field fields[] = {{Shapes::NODE, "0", "next", "257"},   // public + init-only
                            {Shapes::NODE, "1", "shared", "12"},  // family + static
                            {Shapes::BASE, "0", "owner", "2"}};   // private
    for (size_t i = 0; i < 3; ++i) {
        const std::string& r = kinds["classDump2"][i];
        SCOPED_TRACE(r);
        EXPECT_EQ(id(fields[i].owner), CollectorStandIn::field(r, "classId"));
        EXPECT_EQ(fields[i].position, CollectorStandIn::field(r, "a"));
        EXPECT_EQ(quoted(fields[i].name), CollectorStandIn::field(r, "text1"));
        EXPECT_EQ(quoted("-"), CollectorStandIn::field(r, "text2"));
        EXPECT_EQ(quoted(""), CollectorStandIn::field(r, "text3"));
        EXPECT_EQ(fields[i].modifiers, CollectorStandIn::field(r, "b"));
    }

    // The string is cut to the channel's longest value.
    ASSERT_EQ(1u, kinds["stringValue"].size());
    EXPECT_EQ(id(text), CollectorStandIn::field(kinds["stringValue"][0], "stringId"));
    EXPECT_EQ("65535", CollectorStandIn::field(kinds["stringValue"][0], "length"));

    // Roots by kind; the null root writes nothing.
    ASSERT_EQ(4u, kinds["heapRoot"].size());
    // Five roots were added and four records are expected, in the order of adding. The second
    // value of a pair is the dump's own code for the root kind, which differs from the runtime's
    // constant.
    const std::pair<ObjectID, const char*> roots[] = {{first, "36"}, {second, "41"}, {stray, "40"}, {cube, "39"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(id(roots[i].first), CollectorStandIn::field(kinds["heapRoot"][i], "objectId"));
        EXPECT_EQ(roots[i].second, CollectorStandIn::field(kinds["heapRoot"][i], "kind"));
    }
    // count() is used because operator[] would create the key. It shows that the per-class totals
    // of the simple dump do not appear in an extended one.
    EXPECT_EQ(0u, kinds.count("simpleRecord"));
    (void)jagged;

    // The end record: time stamp, physical memory, -1, the working set twice.
    const std::string values = CollectorStandIn::field(records.back(), "values");
    // The other values change from run to run, so just the constant is checked. The separators on
    // both sides require it to stand between other values, not at either end.
    EXPECT_NE(std::string::npos, values.find(", -1, ")) << values;
}

TEST(DotNetHeapTest, KnownBaseKeepsItsFieldIndexes) {
    // Node and Leaf share Base; Base's layout is added once, so a Base field keeps index 0 in
    // Base itself and in the second subclass, and its field record goes out once.
    DumpRun run;
    ASSERT_TRUE(run.ok()) << run.log();
    Shapes shapes(run.runtime());
    ClrHeap& heap = run.heap();
    // Outer has no fields, so the target is referenced by others but adds no references of its own
    // to the expected set.
    const ObjectID target = heap.addObject(Shapes::OUTER, 16);
    const ObjectID node = heap.addObject(Shapes::NODE, 32);
    const ObjectID leaf = heap.addObject(Shapes::LEAF, 32);
    const ObjectID base = heap.addObject(Shapes::BASE, 16);  // after the second walk through Base
    heap.setField(node, Shapes::OWNER, target);
    heap.setField(base, Shapes::OWNER, target);
    heap.setField(leaf, Shapes::OWNER, target);
    // Leaf's own link field shares offset 16 with Node's next. For a leaf object that offset must
    // resolve to index 1, after the inherited owner at 0.
    heap.setField(leaf, Shapes::NEXT, node);

    // By the rule that later layouts take the low indexes, adding Base's layout again for Leaf
    // would leave two entries for offset 8, with indexes 0 and 1. The expected zeros below depend
    // on it being added once.
    run.profiler().createExtendedMemoryDump(true, 0, 0);
    std::map<std::string, std::vector<std::string>> kinds = byKind(run.dump());
    ASSERT_EQ(1u, kinds["endDump"].size()) << run.standIn().record();
    std::map<std::string, std::string> indexes;  // from:to -> index
    for (const std::string& r : kinds["objectReference"]) {
        // The four references of this heap have different from:to pairs, so no entry overwrites
        // another. A missing reference reads as an empty string and fails the comparison.
        indexes[CollectorStandIn::field(r, "fromId") + ":" + CollectorStandIn::field(r, "toId")] =
            CollectorStandIn::field(r, "index");
    }
    EXPECT_EQ("0", indexes[id(node) + ":" + id(target)]);
    EXPECT_EQ("0", indexes[id(base) + ":" + id(target)]);
    EXPECT_EQ("0", indexes[id(leaf) + ":" + id(target)]);
    EXPECT_EQ("1", indexes[id(leaf) + ":" + id(node)]);
    int ownerRecords = 0;
    // The comparison yields 1 for a match and 0 otherwise. Both Node and Leaf lead to Base, yet
    // owner may be counted once.
    for (const std::string& r : kinds["classDump2"]) ownerRecords += CollectorStandIn::field(r, "text1") == "\"owner\"";
    EXPECT_EQ(1, ownerRecords);
}

// A simple dump adds up bytes and instances for each class in place of writing objects: two Nodes
// of 32 and 40 bytes become 72/2, and one array of 100 bytes becomes 100/1.
TEST(DotNetHeapTest, SimpleDumpCountsPerClass) {
    DumpRun run;
    ASSERT_TRUE(run.ok()) << run.log();
    Shapes shapes(run.runtime());
    ClrHeap& heap = run.heap();
    const ObjectID node = heap.addObject(Shapes::NODE, 32);
    heap.setField(node, Shapes::NEXT, heap.addObject(Shapes::NODE, 40));
    heap.addObject(Shapes::CUBE, 100);
    heap.addRoot(node, COR_PRF_GC_ROOT_STACK);

    run.profiler().createSimpleMemoryDump(false);
    // The false argument leads to this warning and not to a dump without a collection. One
    // collection is still forced, and the driver's heap walk depends on it.
    EXPECT_NE(std::string::npos, run.log().find("Could not disable GC run for the .NET heap dump!"));
    EXPECT_EQ(1, run.runtime().forcedCollections());
    // Roots are not taken in a simple dump.
    EXPECT_EQ(1, run.runtime().lastWalk().refusedRoots);

    const std::vector<std::string> records = run.dump();
    ASSERT_FALSE(records.empty()) << run.standIn().record();
    EXPECT_EQ("49", CollectorStandIn::field(records.front(), "kind"));
    EXPECT_EQ("endDump", DumpRun::kind(records.back()));
    std::map<std::string, std::string> counts;  // name -> "bytes/instances"
    for (const std::string& r : records) {
        const std::string k = DumpRun::kind(r);
        // Also rules out the records of the extended dump: the field set above to link the two
        // nodes must leave no trace here.
        EXPECT_TRUE(k == "startDump" || k == "simpleRecord" || k == "endDump") << r;
        if (k == "simpleRecord") {
            counts[CollectorStandIn::field(r, "text")] =
                CollectorStandIn::field(r, "a") + "/" + CollectorStandIn::field(r, "b");
        }
    }
    // Comparing whole maps also fails on extra entries, for example for App.Base, which is Node's
    // base class but has no instances of its own.
    EXPECT_EQ((std::map<std::string, std::string>{{quoted("App.Node"), "72/2"}, {quoted("App.Node[,,]"), "100/1"}}),
              counts);
}

TEST(DotNetHeapTest, ReferencesOutsideADumpAreRefused) {
    DumpRun run;
    ASSERT_TRUE(run.ok()) << run.log();
    ObjectID refs[1] = {0x10};
    COR_PRF_GC_ROOT_KIND kinds[1] = {COR_PRF_GC_ROOT_STACK};
    EXPECT_EQ(E_ABORT, run.profiler().ObjectReferences(0x20, 0x30, 1, refs));
    EXPECT_EQ(E_ABORT, run.profiler().RootReferences(1, refs));
    EXPECT_EQ(E_ABORT, run.profiler().RootReferences2(1, refs, kinds, nullptr, nullptr));
    // A suspension for another reason than a collection does not start a dump's sending.
    EXPECT_EQ(S_OK, run.profiler().RuntimeSuspendStarted(7));
    EXPECT_EQ(S_OK, run.profiler().RuntimeSuspendFinished());
    EXPECT_EQ(S_OK, run.profiler().RuntimeResumeFinished());
    EXPECT_TRUE(run.standIn().frames("heapRecord").empty());
}

// ---------------------------------------------------------------------------------------------
// Live-object dumps: two managed agents write their records and finish on their own threads.

std::atomic<int> g_requests{0};  // live-object requests published (bool 345 = true)

void recordBool(int32_t id, int64_t, uint8_t value) {
    // Two properties of the request count: its id and a true value. Other booleans published to
    // the agents, and a false for this one, are ignored. The counter is atomic because the
    // profiler's data thread raises it while the test thread polls it.
    if (id == technology::dotnet::managed::DotNetController::PROPERTY_LIVE_OBJECT_DUMP && value != 0) g_requests.fetch_add(1);
}

// A root record as the managed agent encodes it: type 35, kind, the id (big-endian).
std::vector<uint8_t> rootRecord(uint8_t kind, int64_t objectId) {
    std::vector<uint8_t> bytes = {35, kind};
    // Eight steps from shift 56 down to 0 write the highest byte first. For kind 39 and id 0x1111
    // the record is 35, 39, six zero bytes, 0x11, 0x11: ten bytes in all.
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(objectId >> shift));
    return bytes;
}

bool waitUntil(const std::function<bool()>& condition, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The condition is tested before the deadline, so one that already holds succeeds at any
    // timeout. It runs on the calling thread again and again, and must therefore be cheap and free
    // of side effects.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(DotNetHeapTest, LiveObjectDumpEndsAtTheLastAgentsFinish) {
    DumpRun run("debugMemdumpNative=true");
    ASSERT_TRUE(run.ok()) << run.log();
    technology::dotnet::managed::DotNetController* controller = run.profiler().getDotNetController();
    ASSERT_NE(nullptr, controller);
    const int32_t one = testsupport::registerAgent<1>(*controller, &testsupport::ignoreInt, &recordBool);
    const int32_t two = testsupport::registerAgent<2>(*controller, &testsupport::ignoreInt, &recordBool);
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    // The counter is shared by the whole process, so it is reset here, before the dump is
    // requested; a reset after the request could wipe out a count that has already arrived.
    g_requests.store(0);

    controller->createWeakRefHeapDump(false);
    // The data thread asks both agents.
    ASSERT_TRUE(waitUntil([] { return g_requests.load() == 2; }, 20));
    // Unlike the extended dump, this one stays open after the call returns, since its records come
    // from the agents. It is closed by the last finish call.
    ASSERT_NE(nullptr, run.profiler().getHeapDump());

    // The first agent finishes; the second writes meanwhile and finishes after it.
    std::atomic<bool> firstDone{false};
    std::thread first([&] {
        const std::vector<uint8_t> record = rootRecord(39, 0x1111);
        writeWeakRefDumpToNative(record.data(), static_cast<int64_t>(record.size()));
        finishWeakRefDumpToNative();
        // Set after the finish call has returned, so the second agent cannot finish before the
        // first one's answer has been counted.
        firstDone.store(true);
    });
    std::thread second([&] {
        const std::vector<uint8_t> record = rootRecord(40, 0x2222);
        writeWeakRefDumpToNative(record.data(), static_cast<int64_t>(record.size()));
        // Fixes the order of the two finish calls while leaving the writes free to overlap. If the
        // wait times out the agent finishes all the same, so the test fails at its checks and does
        // not hang.
        waitUntil([&] { return firstDone.load(); }, 20);
        finishWeakRefDumpToNative();
    });
    first.join();
    second.join();

    const std::vector<std::string> records = run.dump();
    // Four records: the start, one root from each agent, and the end. The two roots may arrive in
    // either order, so just their number is checked.
    ASSERT_EQ(4u, records.size()) << run.standIn().record();
    EXPECT_EQ("51", CollectorStandIn::field(records.front(), "kind"));
    std::map<std::string, std::vector<std::string>> kinds = byKind(records);
    ASSERT_EQ(2u, kinds["heapRoot"].size());
    EXPECT_EQ("endDump", DumpRun::kind(records.back()));
    EXPECT_EQ(nullptr, run.profiler().getHeapDump());
    const std::string log = run.log();
    // Two agents were asked, so the first finish leaves 2 - 1 = 1 outstanding and writes this
    // line; the second leaves none and writes the next one.
    EXPECT_NE(std::string::npos,
              log.find("sendWeakReferencesEnd: got response, still waiting for 1 callback(s) from .NET Agent(s)"));
    EXPECT_NE(std::string::npos, log.find("sendWeakReferencesEnd: weakref dump finished"));

    // Once ended, another finish is unexpected and writes nothing.
    finishWeakRefDumpToNative();
    EXPECT_NE(std::string::npos, run.log().find("finishWeakRefDumpToNative: got unexpected response from .NET Agent"));
    EXPECT_EQ(4u, run.standIn().frames("heapRecord").size());
    controller->unregisterCallbacks(one);
    controller->unregisterCallbacks(two);
}

// With no agent registered there is no answer to wait for, so the request itself must close the
// dump, leaving a start and an end record with nothing between them.
TEST(DotNetHeapTest, LiveObjectDumpWithoutAgentsEndsAtOnce) {
    DumpRun run;
    ASSERT_TRUE(run.ok()) << run.log();
    technology::dotnet::managed::DotNetController* controller = run.profiler().getDotNetController();
    ASSERT_NE(nullptr, controller);
    controller->createWeakRefHeapDump(false);
    const std::vector<std::string> records = run.dump();
    ASSERT_EQ(2u, records.size()) << run.standIn().record();
    EXPECT_EQ("51", CollectorStandIn::field(records.front(), "kind"));
    EXPECT_EQ("endDump", DumpRun::kind(records.back()));
    // The ended dump takes no more bytes.
    const std::vector<uint8_t> record = rootRecord(39, 1);
    writeWeakRefDumpToNative(record.data(), static_cast<int64_t>(record.size()));
    EXPECT_NE(std::string::npos, run.log().find("writeWeakRefDumpToNative: got unexpected response from .NET Agent"));
}

}  // namespace
