/*
 * Checks how a trace tag travels through PHP requests and what is logged when PHP crashes.
 * Incoming tag text is parsed and classified against the server's id, an open request yields the
 * tag for the next tier, and that text is parsed again to close the circle. Response tags are then
 * built from the parsed tag and the sensor configuration. For crashes, the handler's message is
 * tested with fixed site readers, while the real reader walks engine structures laid out in byte
 * arrays for each layout. The debug flags and the site reader are shared by the whole process, so
 * the tests put them back.
 */
#include "technology/webserver/php/PhpTag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "support/ZendDriver/EngineTables.h"
#include "support/base/LogCapture.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/config/WSSensorConfig.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/php/PhpCustomCrashHandler.h"
#include "technology/webserver/php/PhpEventSender.h"

namespace technology::php {
namespace {

using ws::WebserverDebugFlags;

// Turns request debugging on for a scope and restores it at the end, also when a failed ASSERT
// leaves the test early.
class DebugRequests {
public:
    // The flags are saved in the initializer, before the body changes them; the other way round
    // the old state would be lost.
    DebugRequests() : before_(WebserverDebugFlags::getFlags()) {
        WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_REQUESTS, true);
    }
    ~DebugRequests() {
        // Only this one bit is restored, so other flags changed in the meantime keep their new
        // values.
        WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_REQUESTS,
                                 (before_ & WebserverDebugFlags::DEBUG_REQUESTS) != 0);
    }

private:
    uint64_t before_;
};

// The first row reads as server 5, agent 17, tag id 42, sequence 3, origin 17 and 40, flags 0 and
// async. The same text on server 6 is a foreign tag.
TEST(PhpTagTest, IncomingTagsAreClassifiedAndRead) {
    enum Kind { NONE, SAME, CROSS, MONITOR, NAMED };
    struct Row {
        const char* text;
        int32_t serverId;
        Kind kind;
        int32_t agentId, previousPathId, sequence;
        bool linked;
        // The tag's own flags are expected only for an own tag; every other row expects 2, even
        // the foreign one whose text says 0.
        int32_t flags;
        // originAgentIdOr(9), originPathIdOr(8)
        int32_t originAgent, originPath;
        const char* name;
        const char* logged;
    } rows[] = {
        {"FW1;5;17;42;3;17;40;0;true", 5, SAME, 17, 42, 3, true, 0, 9, 8, "", nullptr},
        {"FW1;5;17;42;3;18;41;4", 5, SAME, 17, 42, 3, false, 4, 18, 41, "", nullptr},
        {"FW1;5;17;42;3;17;40;0;true", 6, CROSS, 17, 42, 3, false, 2, 9, 8, "", nullptr},
        {"FW2;5;17;42;3;17;40;0", 5, NONE, 0, -1, 0, false, 2, 9, 8, "",
         "Ignoring TraceTag with unsupported version: 2"},
        {"FW1;5;17;42;3;17;40", 5, NONE, 0, -1, 0, false, 2, 9, 8, "",
         "Ignoring invalid TraceTag: FW1;5;17;42;3;17;40"},
        {"FW1;5;-1;42;3;17;40;0", 5, NONE, 0, -1, 0, false, 2, 9, 8, "",
         "Ignoring incoming tag for agent id -1: FW1;5;-1;42;3;17;40;0"},
        {"MT;anything", 5, MONITOR, 0, -1, 0, false, 2, 9, 8, "", nullptr},
        {"x;NA=shop;y", 5, NAMED, 0, -1, 0, false, 2, 9, 8, "shop", nullptr},
        {"NA=shop", 5, NAMED, 0, -1, 0, false, 2, 9, 8, "shop", nullptr},
        {"xNA=shop", 5, NONE, 0, -1, 0, false, 2, 9, 8, "", nullptr},
        {"", 5, NONE, 0, -1, 0, false, 2, 9, 8, "", nullptr},
    };
    DebugRequests debug;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " on server " + std::to_string(row.serverId));
        // A new capture for each row keeps a message logged for one row from satisfying the check
        // of another.
        testsupport::LogCapture capture;
        PhpTag tag;
        tag.parse(capture.get(), "FW1;9;9;9;9;9;9;9", 9);  // a previous request's tag is forgotten
        tag.parse(capture.get(), row.text, row.serverId);
        EXPECT_EQ(tag.isSet(), row.kind != NONE);
        EXPECT_EQ(tag.isOwnTag(), row.kind == SAME);
        EXPECT_EQ(tag.isForeignTag(), row.kind == CROSS);
        EXPECT_EQ(tag.isMtTag(), row.kind == MONITOR);
        EXPECT_EQ(tag.isLoadTestTag(), row.kind == NAMED);
        EXPECT_EQ(tag.getAgentId(), row.agentId);
        EXPECT_EQ(tag.getTagId(), row.previousPathId);
        EXPECT_EQ(tag.getSequence(), row.sequence);
        EXPECT_EQ(tag.isAsync(), row.linked);
        EXPECT_EQ(tag.getFlags(), row.flags);
        // Capture is blocked by the bit of value 4, which only the second row sets.
        EXPECT_EQ(tag.isCaptureBlocked(), (row.flags & 4) != 0);
        // The arguments 9 and 8 are fallbacks. The second row returns 18 and 41 from its text,
        // while rows without a usable origin return the fallbacks.
        EXPECT_EQ(tag.getOriginAgentId(9), row.originAgent);
        EXPECT_EQ(tag.getOriginTagId(8), row.originPath);
        EXPECT_STREQ(tag.getLoadTestName().c_str(), row.name);
        // A null text means that the log is not checked, not that it must be empty.
        if (row.logged != nullptr) {
            EXPECT_TRUE(capture.hasLineEndingWith(row.logged)) << capture.text();
        }
    }
}

TEST(PhpTagTest, OutgoingTagNamesTheRunningPathAndTheNextSerial) {
    testsupport::MemoryCore core;
    PhpEventSender sender;
    // Without an open request there is no path to name, so the text is empty.
    EXPECT_STREQ(outgoingTagText(sender, 1).c_str(), "");
    // The serial and the origin are set before the request opens; they appear in the tag as 42 and
    // as 17;40.
    core.serial = 42;
    sender.setOrigin(17, 40);
    sender.openRequest(core);
    sender.methodEnter("f", nullptr, "g", 1, nullptr, nullptr, nullptr);
    sender.methodEnter("f", nullptr, "h", 2, nullptr, nullptr, nullptr);
    // With two methods entered the sequence is 3. Both the text and the header expect it, so
    // asking for the tag must not advance the sequence.
    const std::string expected = "FW1;77;4660;42;3;17;40;2";
    EXPECT_EQ(std::string(outgoingTagText(sender, 1).c_str()), expected);
    EXPECT_EQ(std::string(outgoingTagHeader(sender, 1).c_str()), "X-quorVanel: " + expected);
    EXPECT_EQ(std::string(tagHeaderLine("PT=1;PA=2").c_str()), "X-quorVanel: PT=1;PA=2");
    sender.closeRequest();

    // What the next tier reads back is this request's path.
    PhpTag next;
    // Parsing must also work with a null log. The tag counts as own because its second field
    // equals SERVER_ID.
    next.parse(nullptr, expected.c_str(), testsupport::MemoryCore::SERVER_ID);
    EXPECT_TRUE(next.isOwnTag());
    EXPECT_EQ(next.getTagId(), 42);
    EXPECT_EQ(next.getSequence(), 3);
}

TEST(PhpTagTest, ResponseTagTakesTheOriginOrTheDefaults) {
    PhpTag tag;
    // A tag without an origin uses the path and agent passed in, and empty RS and SP texts are
    // left out together with their keys.
    EXPECT_STREQ(tag.toString(4660, 42, "", "", 0).c_str(), "PT=42;PA=4660;PS=0");
    tag.parse(nullptr, "FW1;5;17;42;3;18;41;2", 5);
    // Here the origin 18;41 from the tag replaces 4660 and 42, giving PA=18 and PT=41.
    EXPECT_STREQ(tag.toString(4660, 42, "r", "s", 3).c_str(), "PT=41;PA=18;RS=r;SP=s;PS=3");
}

// A named request's response tag: the session-recording state only beside a start text.
TEST(PhpTagTest, NamedRequestResponseTagTakesTheStateOnlyWithTheStart) {
    struct Row {
        const char* start;
        const char* state;
        const char* expected;
    };
    const Row rows[] = {
        {"", "", "PT=42;PA=4660;PS=5"},
        {"", "rec", "PT=42;PA=4660;PS=5"},
        {"s1", "", "PT=42;PA=4660;RS=s1;PS=5"},
        {"s1", "rec", "PT=42;PA=4660;RS=s1;SP=rec;PS=5"},
    };
    PhpTag tag;
    tag.parse(nullptr, "x;NA=shop;y", 5);
    // The expected texts hold for a named tag only, so the rows are not run if it was classified
    // otherwise.
    ASSERT_TRUE(tag.isLoadTestTag());
    for (const Row& row : rows) {
        // The sensor is built anew for each row, so a start text cannot carry over to the next
        // one.
        ws::config::WSSensorConfig sensor;
        sensor.sessionRecordingStart.set(util::String(row.start));
        sensor.sessionRecordingState.set(util::String(row.state));
        EXPECT_STREQ(responseTagText(tag, 4660, 42, sensor, 5).c_str(), row.expected) << row.start << "/" << row.state;
    }
}

// A site reader with a fixed answer; returning true tells the handler that the site is filled in.
bool phpRunning(PhpCrashSite& site) {
    std::strcpy(site.request, "/shop/cart.php?id=3");
    std::strcpy(site.file, "/var/www/cart.php");
    site.line = 27;
    return true;
}

// Leaves the site untouched; the false result must lead to the message without request, file and
// line.
bool nothingRunning(PhpCrashSite&) { return false; }

TEST(PhpTagTest, CrashHandlerNamesTheRequestFileAndLine) {
    struct Row {
        PhpCrashSiteReader reader;
        const char* expected;
    } rows[] = {
        {phpRunning,
         "During request /shop/cart.php?id=3 PHP crashed. It was processing file /var/www/cart.php, line 27."},
        {nothingRunning,
         "During request PHP crashed. It is not possible to get more data because execute_data was NULL."},
        {nullptr, "During request PHP crashed. It is not possible to get more data because execute_data was NULL."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        testsupport::LogCapture capture;
        // The reader is set on the class and outlasts each handler, which is why it is reset after
        // the loop. A null reader must give the same message as one that returns false.
        PhpCustomCrashHandler::setSiteReader(row.reader);
        PhpCustomCrashHandler handler;
        // Calling through the base reference checks that the message is reached by way of the
        // CustomCrashHandler interface.
        agent::crashhandler::CustomCrashHandler& base = handler;
        base.crashed(capture.get());
        EXPECT_TRUE(capture.hasLineEndingWith(row.expected)) << capture.text();
        EXPECT_EQ(capture.countLines("PHP crashed"), 1);
    }
    PhpCustomCrashHandler::setSiteReader(nullptr);
    // With neither a reader nor a log, the call must simply return.
    PhpCustomCrashHandler().crashed(nullptr);
}

namespace z = platform::host::zend;

// An address no read reaches (the lowest page is never mapped).
void* const UNMAPPED = reinterpret_cast<void*>(0x10);

// Writes a value at a byte offset, whatever its alignment. T decides how many bytes are written,
// hence the casts to void* and uint32_t at the calls. The offset plus the size must stay within
// the array, as nothing checks it.
template <typename T>
void put(unsigned char* bytes, size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof value);
}

// What a crashed engine of one layout holds: a script's frame calling an internal function, and
// the request's $_SERVER, each part to be replaced or damaged by a case.
struct CrashedEngine {
    explicit CrashedEngine(const z::EngineLayout& engineLayout)
        : layout(engineLayout),
          symbols(layout, reinterpret_cast<z::HashTable*>(globals + layout.executorSymbolTableOffset)),
          serverTable(layout, &server) {
        put(globals, layout.executorExecuteDataOffset, static_cast<void*>(current));
        put(current, layout.executeDataPreviousOffset, static_cast<void*>(previous));
        put(previous, layout.executeDataOpArrayOffset, static_cast<void*>(opArray));
        put(previous, layout.executeDataOplineOffset, static_cast<void*>(op));
        put(opArray, layout.opArrayFileNameOffset, "/var/www/cart.php");
        put(op, layout.opLineOffset, uint32_t{27});
        serverValue.type = z::IS_ARRAY;
        serverValue.value.ht = &server;
        symbols.addValue("_SERVER", &serverValue);
    }
    // Only the pointer to the text is stored, so the text must outlive the engine. A type other
    // than IS_STRING still gets the string fields, which lets a case test that the type is looked
    // at first.
    void addServer(const std::string& key, const char* text, unsigned char type = z::IS_STRING) {
        z::zval& value = values.emplace_back();
        value.type = type;
        value.value.str.val = const_cast<char*>(text);
        value.value.str.len = static_cast<int>(std::strlen(text));
        serverTable.addValue(key, &value);
    }

    const z::EngineLayout& layout;
    // The arrays are declared before the tables because members are initialized in this order;
    // zeroing globals later would wipe the symbol table built inside it.
    alignas(16) unsigned char globals[1024] = {};
    alignas(16) unsigned char current[128] = {};
    alignas(16) unsigned char previous[128] = {};
    alignas(16) unsigned char opArray[256] = {};
    alignas(16) unsigned char op[128] = {};
    testsupport::zend::EngineHashTable symbols;
    z::HashTable server{};
    testsupport::zend::EngineHashTable serverTable;
    z::zval serverValue{};
    // A deque keeps its elements in place when it grows at the end, so the addresses given to
    // serverTable stay valid.
    std::deque<z::zval> values;
};

TEST(PhpTagTest, CrashSiteIsReadFromTheExecutorGlobalsOfEveryLayout) {
    // This makes 2001 characters, of which the case expects the first TEXT_SIZE - 1, leaving room
    // for the terminating zero.
    const std::string longUri = "/" + std::string(2000, 'u');
    const struct {
        const char* name;
        // The cases are lambdas without captures, since only those convert to a function pointer;
        // the long URI is therefore passed as an argument.
        void (*prepare)(CrashedEngine& e, const std::string& longUri);
        bool read;
        std::string request;
        const char* file;
        int32_t line;
    } cases[] = {
        {"the request URI first",
         [](CrashedEngine& e, const std::string&) {
             // The path is added before the URI, so a reader that took the first entry in table
             // order would fail.
             e.addServer("PATH_TRANSLATED", "/var/www/cart.php");
             e.addServer("REQUEST_URI", "/shop/cart.php?id=3");
         },
         true, "/shop/cart.php?id=3", "/var/www/cart.php", 27},
        {"the translated path when the URI is no string",
         [](CrashedEngine& e, const std::string&) {
             e.addServer("REQUEST_URI", "", z::IS_LONG);
             e.addServer("PATH_TRANSLATED", "/var/www/cart.php");
         },
         true, "/var/www/cart.php", "/var/www/cart.php", 27},
        {"no request when $_SERVER is no array",
         [](CrashedEngine& e, const std::string&) {
             e.addServer("REQUEST_URI", "/shop");
             e.serverValue.type = z::IS_NULL;
         },
         true, "", "/var/www/cart.php", 27},
        {"a previous frame without op array and opline",
         [](CrashedEngine& e, const std::string&) {
             // A missing op array or opline is no failure: the site is still read, with an empty
             // file and line -1.
             put(e.previous, e.layout.executeDataOpArrayOffset, static_cast<void*>(nullptr));
             put(e.previous, e.layout.executeDataOplineOffset, static_cast<void*>(nullptr));
         },
         true, "", "", -1},
        {"a long URI cut to the text",
         [](CrashedEngine& e, const std::string& uri) { e.addServer("REQUEST_URI", uri.c_str()); }, true,
         longUri.substr(0, PhpCrashSite::TEXT_SIZE - 1), "/var/www/cart.php", 27},
        {"damaged file name, line and symbol table",
         [](CrashedEngine& e, const std::string&) {
             // These pointers are not null, so a null check does not catch them. Each failed read
             // must leave only its own part empty, and the result stays true.
             put(e.opArray, e.layout.opArrayFileNameOffset, UNMAPPED);
             put(e.previous, e.layout.executeDataOplineOffset, UNMAPPED);
             e.addServer("REQUEST_URI", "/shop");
             e.symbols.table()->listHead = static_cast<z::Bucket*>(UNMAPPED);
         },
         true, "", "", -1},
        {"no execute data",
         [](CrashedEngine& e, const std::string&) {
             put(e.globals, e.layout.executorExecuteDataOffset, static_cast<void*>(nullptr));
         },
         false, "", "", -1},
        {"no previous frame",
         [](CrashedEngine& e, const std::string&) {
             // File and line come from the calling script's frame, so without a previous frame
             // there is nothing to report.
             put(e.current, e.layout.executeDataPreviousOffset, static_cast<void*>(nullptr));
         },
         false, "", "", -1},
        {"a damaged execute data",
         [](CrashedEngine& e, const std::string&) { put(e.globals, e.layout.executorExecuteDataOffset, UNMAPPED); },
         false, "", "", -1},
    };
    for (const z::EngineLayout& layout : z::ENGINE_LAYOUTS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(static_cast<int>(layout.version)) + ": " + c.name);
            // Each case damages the engine, so every combination of layout and case gets a new
            // one.
            CrashedEngine engine(layout);
            c.prepare(engine, longUri);
            PhpCrashSite site;
            // The ASSERT stops here because the site's contents mean nothing when the result
            // differs from the expected one.
            ASSERT_EQ(readCrashSite(engine.globals, layout, site), c.read);
            if (!c.read) continue;
            EXPECT_EQ(site.request, c.request);
            EXPECT_STREQ(site.file, c.file);
            EXPECT_EQ(site.line, c.line);
        }
    }
}

}  // namespace
}  // namespace technology::php
