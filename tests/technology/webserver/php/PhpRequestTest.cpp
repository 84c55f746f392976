// ctest-labels: threads
#include "technology/webserver/php/PhpRequest.h"

#include <apr_pools.h>
#include <apr_tables.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "agent/WebRequestAttachment.h"
#include "support/ZendDriver/EngineTables.h"
#include "support/base/LogCapture.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/php/Autosensor.h"
#include "technology/webserver/php/HandlerTables.h"
#include "technology/webserver/php/InternalCall.h"
#include "technology/webserver/php/PhpAgentGlobals.h"
#include "technology/webserver/php/PhpEventSender.h"
#include "technology/webserver/php/PhpEventWriter.h"
#include "technology/webserver/php/PhpSettings.h"
#include "technology/webserver/php/PhpTag.h"
#include "technology/webserver/php/Whitelist.h"
#include "util/Lock.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "util/Url.h"

namespace technology::php {
namespace {

namespace z = platform::host::zend;
using Bytes = std::vector<uint8_t>;

// Runs the agent's request handling without a PHP engine: hand-made zvals and hash tables in the
// PHP 5.6 layout provide $_SERVER and the function table, and the core's report pool keeps what is
// sent. The first tests take single steps, from reading the variables and the incoming tag to
// deciding the path and entering and ending the root. The later ones call startRequest and
// endRequest in pairs and check the blocks sent, the globals, the whitelist, the replaced handlers
// and the sampling stack. State carried from one request to the next lives in PhpAgentGlobals, so
// tests of rebuilding reuse one object.
const z::EngineLayout& layout() { return z::engineLayout(z::EngineVersion::PHP56); }

// A symbol table holding $_SERVER with string values (and, where asked, a number under a key).
class Symbols {
public:
    // Copies each text into kept_ and lets a zval point at the copy, so the map passed in may be a
    // temporary. With numberKey, one more entry holds the integer 5, for code that expects a
    // string there.
    explicit Symbols(const std::map<std::string, std::string>& texts, const char* numberKey = nullptr)
        : symbols_(layout()), values_(layout(), &server_) {
        for (const auto& [key, text] : texts) {
            kept_.push_back(text);
            z::zval& value = zvals_.emplace_back();
            value.type = z::IS_STRING;
            // The address is taken after the copy is in the deque. Appending to a deque does not
            // move its elements, whereas a vector could move a short string and leave this pointer
            // dangling.
            value.value.str.val = kept_.back().data();
            value.value.str.len = static_cast<int>(kept_.back().size());
            values_.addValue(key, &value);
        }
        if (numberKey != nullptr) {
            z::zval& value = zvals_.emplace_back();
            value.type = z::IS_LONG;
            value.value.lval = 5;
            values_.addValue(numberKey, &value);
        }
        array_.type = z::IS_ARRAY;
        array_.value.ht = &server_;
        symbols_.addValue("_SERVER", &array_);
    }
    // The table refers to members of this object, so the object must outlive each ServerVariables
    // made from it.
    const z::HashTable* table() { return symbols_.table(); }

private:
    testsupport::zend::EngineHashTable symbols_;
    // Declared before values_, which fills it through a pointer. In the reverse order, this
    // initialiser would run later and wipe what the table's constructor had set up.
    z::HashTable server_{};
    testsupport::zend::EngineHashTable values_;
    std::deque<std::string> kept_;
    std::deque<z::zval> zvals_;
    z::zval array_{};
};

struct Context {
    // Also the value left behind when detection finds no usable version. A test that wants the
    // version detected sets 'n' first.
    int32_t apacheVersion = 'x';
    PhpTag tag;
    testsupport::LogCapture log;
    // Detection results are read back from apacheVersion and tag after the call, so this object
    // has to live as long as the context it returns.
    IncomingTagContext get(const void* record = nullptr, PhpEventSender* sender = nullptr, bool fpmOrCgi = false) {
        return IncomingTagContext{apacheVersion, fpmOrCgi, record, testsupport::MemoryCore::SERVER_ID, log.get(),
                                  tag, sender};
    }
};

TEST(PhpRequestTest, ServerVariablesFillTheEntryAndTheUrl) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> server;
        const char* numberKey;
        // A null url means that the row does not compare the URL; the rows without a server name
        // use this.
        const char *uri, *query, *client, *method, *serverName, *url;
    } rows[] = {
        {"full",
         {{"REQUEST_URI", "/a/b.php?x=1"},
          {"REMOTE_ADDR", "10.0.0.7"},
          {"REQUEST_METHOD", "POST"},
          {"SERVER_NAME", "shop.example"},
          {"SERVER_PORT", "443"},
          {"HTTPS", "on"}},
         nullptr, "/a/b.php", "x=1", "10.0.0.7", "POST", "shop.example", "https://shop.example/a/b.php?x=1"},
        {"no query", {{"REQUEST_URI", "/c.php"}, {"SERVER_NAME", "h"}, {"HTTPS", "on"}}, nullptr, "/c.php", "", "", "",
         "h", "http://h/c.php"},
        {"second mark stays in the query", {{"REQUEST_URI", "/d?x=1?y"}}, nullptr, "/d", "x=1?y", "", "", "", nullptr},
        {"path translated", {{"PATH_TRANSLATED", "/srv/www/e.php"}}, nullptr, "/srv/www/e.php", "", "", "", "",
         nullptr},
        {"request uri not a string", {{"PATH_TRANSLATED", "/f.php"}}, "REQUEST_URI", "/f.php", "", "", "", "", nullptr},
        {"method not a string", {{"REQUEST_URI", "/g"}}, "REQUEST_METHOD", "/g", "", "", "", "", nullptr},
        {"nothing", {}, nullptr, "<unknown2>", "", "", "", "", nullptr},
    };
    // The rows fix several choices. "/d?x=1?y" is split at the first question mark, giving "/d"
    // and "x=1?y". PATH_TRANSLATED is used when REQUEST_URI is missing or not a string. Port 443
    // gives an https URL without a port number, while HTTPS "on" without SERVER_PORT still gives
    // http.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Symbols symbols(row.server, row.numberKey);
        ServerVariables server(symbols.table(), layout());
        // This holds for the row without variables too: an empty $_SERVER array is available and
        // leads to "<unknown2>" as the URI.
        ASSERT_TRUE(server.available());
        Context context;
        IncomingTagContext tagContext = context.get();
        RequestEntry entry;
        util::Url url;
        readServerVariables(entry, server, url, tagContext);
        EXPECT_EQ(entry.uri, row.uri);
        EXPECT_EQ(entry.query, row.query);
        EXPECT_EQ(entry.clientAddress, row.client);
        EXPECT_EQ(entry.method, row.method);
        EXPECT_EQ(entry.serverName, row.serverName);
        if (row.url != nullptr) {
            EXPECT_STREQ(url.toString().c_str(), row.url);
        }
    }
    // Without a symbol table, or with $_SERVER missing or not an array, nothing is read.
    z::zval notArray{};
    notArray.type = z::IS_STRING;
    testsupport::zend::EngineHashTable wrong(layout());
    wrong.addValue("_SERVER", &notArray);
    testsupport::zend::EngineHashTable empty(layout());
    // The casts give the three elements one type, which the braced list needs for its type to be
    // deduced.
    for (const z::HashTable* table : {static_cast<const z::HashTable*>(nullptr),
                                      static_cast<const z::HashTable*>(wrong.table()),
                                      static_cast<const z::HashTable*>(empty.table())}) {
        ServerVariables server(table, layout());
        EXPECT_FALSE(server.available());
        Context context;
        IncomingTagContext tagContext = context.get();
        RequestEntry entry;
        util::Url url;
        readServerVariables(entry, server, url, tagContext);
        EXPECT_EQ(entry.uri, "<unknown2>");
    }
}

// Builds a tag that carries the test core's own server id. In "7;11;3;5;13;2" the rest names the
// previous agent 7, previous path 11, hop count 3, root agent 5 and root path 13; with 6 in last
// place the path is blocked.
std::string ownTag(const char* rest) {
    return "FW1;" + std::to_string(testsupport::MemoryCore::SERVER_ID) + ";" + rest;
}

// An Apache request record with a table at the version's offset.
struct ApacheRecord {
    // APR has to be initialised before the first pool is made. The destructor undoes this in
    // reverse order: the pool and its tables first, then APR itself.
    ApacheRecord() {
        apr_initialize();
        apr_pool_create(&pool, nullptr);
    }
    ~ApacheRecord() {
        apr_pool_destroy(pool);
        apr_terminate();
    }
    // Writes the address of a new header table at the offset that belongs to the version. The
    // buffer is shared, so the result of an earlier call changes with the next one. The tables
    // come from the pool and last until the destructor.
    const void* with(int32_t version, const char* tag) {
        // Clears the address left by an earlier call; otherwise a table at another version's
        // offset could still be found and hide a wrong choice of offset.
        std::memset(bytes, 0, sizeof bytes);
        apr_table_t* table = apr_table_make(pool, 4);
        // An unrelated header is present even without a tag, so a table that merely exists or has
        // entries must not count as carrying one.
        apr_table_set(table, "Other", "x");
        if (tag != nullptr) apr_table_set(table, PhpTag::HEADER, tag);
        // Copies the pointer itself, not the table. The version's offset plus the size of a
        // pointer has to fit into the 256 bytes.
        std::memcpy(bytes + apacheTagTableOffset(version), &table, sizeof table);
        return bytes;
    }
    apr_pool_t* pool = nullptr;
    alignas(8) unsigned char bytes[256];
};

TEST(PhpRequestTest, TheIncomingTagComesFromTheApacheRecordElseFromServer) {
    const std::string recordTag = ownTag("7;11;3;5;13;2");
    const std::string serverTag = ownTag("8;21;4;6;23;2");
    ApacheRecord record;
    // A configured version detects nothing: the selector stays 0, the tag comes from $_SERVER.
    {
        Symbols symbols({{"HTTP_X_QUORVANEL", serverTag}, {"SERVER_SOFTWARE", "Apache/2.4.1"}});
        ServerVariables server(symbols.table(), layout());
        Context context;
        context.apacheVersion = '4';
        IncomingTagContext tagContext = context.get(record.with('4', recordTag.c_str()));
        RequestEntry entry;
        readIncomingTag(entry, server, tagContext);
        // The selector is not part of the context but shared by the process. This check expects 0,
        // so it relies on no earlier code in the same process having detected a version.
        EXPECT_EQ(apacheRecordTableSelector(), 0);
        EXPECT_EQ(entry.tagText, serverTag);
    }
    struct Row {
        const char* software;  // null: no SERVER_SOFTWARE
        bool fpmOrCgi;
        bool withRecord;
        const char* recordTag;
        // Serves twice: it is the version expected after the call, and unless it is 'x' it also
        // says at which offset the record's table is placed.
        int32_t version;
        const char* tag;
        const char* warning;
    } rows[] = {
        {nullptr, false, true, recordTag.c_str(), 'x', serverTag.c_str(),
         "Could not find $_SERVER['SERVER_SOFTWARE'] variable"},
        {"nginx/1.2", false, true, recordTag.c_str(), 'x', serverTag.c_str(),
         "Could not find Apache version in $_SERVER['SERVER_SOFTWARE'] variable: nginx/1.2"},
        {"Apache/2.3.1", false, true, recordTag.c_str(), 'x', serverTag.c_str(),
         "Unknown Apache version in $_SERVER['SERVER_SOFTWARE'] variable: Apache/2.3.1"},
        {"Apache/2.4.1 (Unix)", true, true, recordTag.c_str(), 'x', serverTag.c_str(), nullptr},
        {"Apache/2.4.1 (Unix)", false, true, recordTag.c_str(), '4', recordTag.c_str(), nullptr},
        {"Apache/2.2.9", false, true, recordTag.c_str(), '2', recordTag.c_str(), nullptr},
        {"Apache/2.0.9", false, true, nullptr, '0', serverTag.c_str(), nullptr},
        {"Apache/2.4.1", false, false, nullptr, '4', serverTag.c_str(), nullptr},
    };
    // The record's tag wins when a version is detected, the process is neither FPM nor CGI, and
    // the record's table holds the tag. The 2.0.9 row has a table without the tag and the last row
    // has no record; both fall back to $_SERVER.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.software ? row.software : "none") + (row.fpmOrCgi ? " fpm" : ""));
        std::map<std::string, std::string> values{{"HTTP_X_QUORVANEL", serverTag}};
        if (row.software != nullptr) values["SERVER_SOFTWARE"] = row.software;
        Symbols symbols(values);
        ServerVariables server(symbols.table(), layout());
        Context context;
        // 'n' asks for detection from SERVER_SOFTWARE. Rows that end with 'x' show a failed or
        // skipped detection, and the FPM or CGI row skips it without a warning.
        context.apacheVersion = 'n';
        // For the 'x' rows the table sits at the 2.4 offset and holds a valid tag, so code that
        // read the record in spite of the failed detection would return the wrong tag.
        const int32_t version = row.version == 'x' ? '4' : row.version;
        IncomingTagContext tagContext =
            context.get(row.withRecord ? record.with(version, row.recordTag) : nullptr, nullptr, row.fpmOrCgi);
        RequestEntry entry;
        readIncomingTag(entry, server, tagContext);
        EXPECT_EQ(context.apacheVersion, row.version);
        EXPECT_EQ(entry.tagText, row.tag);
        if (row.warning != nullptr) {
            EXPECT_TRUE(context.log.hasLineEndingWith(row.warning)) << context.log.text();
        }
        EXPECT_TRUE(context.tag.isOwnTag());
    }
    // The selector outlives the contexts: it was 0 before the rows and is 8 after the last one,
    // which detected 2.4 without a record.
    EXPECT_EQ(apacheRecordTableSelector(), 8);
}

// Keeps the event blocks as they were sent.
class BlockSink : public ws::ReportSink {
public:
    bool send(const uint8_t* bytes, uint64_t size) override {
        // Leaves off the first 10 bytes of each block. A block of 10 bytes or fewer is stored as
        // empty, which keeps the range valid and the count of sends right; the tests skip such
        // entries.
        blocks.emplace_back(size > 10 ? Bytes(bytes + 10, bytes + size) : Bytes());
        return true;
    }
    std::vector<Bytes> blocks;
};
// Reports are created and deleted one by one, but the sink belongs to the pool, so the blocks of
// all requests on one core collect in the same list.
class BlockPool : public ws::ReportPool {
public:
    ws::ReportProtocol* acquire() override { return new ws::ReportProtocol(nullptr, &sink); }
    void release(ws::ReportProtocol* report) override { delete report; }
    uint64_t getSubAgentId() const override { return testsupport::MemoryReportPool::SLAVE_ID; }
    BlockSink sink;
};
class BlockCore : public testsupport::MemoryCore {
public:
    ws::ReportPool* getReportPool() override { return &pool; }
    BlockPool pool;
};

// Reads a 32-bit big-endian number, so the bytes 00 00 03 E8 give 1000. A position too near the
// end gives -999, which turns a short block into a failed comparison and not a read past the
// buffer.
int32_t intAt(const Bytes& bytes, size_t at) {
    if (at + 4 > bytes.size()) return -999;
    // The bytes are widened to unsigned before the shift, because a byte of 80 hex or more shifted
    // by 24 would not fit into a signed int.
    return static_cast<int32_t>(static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
                                static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3]);
}

// Event records: type, sub-agent id (8 bytes), then the event's fields.
constexpr size_t FIELDS = 12;

TEST(PhpRequestTest, TheIncomingTagDecidesHowThePathStarts) {
    const std::string linked = ownTag("7;11;3;5;13;2;true");
    const std::string continued = ownTag("7;11;3;5;13;2");
    const std::string blocked = ownTag("7;11;3;5;13;6");
    // The previous path id -1 makes the tag unusable. The request then starts a root path of its
    // own, as it would without a tag.
    const std::string invalidPrevious = ownTag("7;-1;3;5;13;2");
    // Carries the server id 999, which is not this core's. The path starts as a root, but the
    // entry keeps 999 and is marked as cross-server.
    const std::string crossServer = "FW1;999;7;11;3;5;13;2";
    struct Row {
        const char* tag;
        PathStart start;
        int32_t firstEvent;  // 0: nothing sent
        std::string logLine;
        int32_t originAgent, originPath;  // 0: the sender's own
        int32_t tagServerId;
    } rows[] = {
        {nullptr, PathStart::ROOT, PhpEventWriter::START_ROOT_PATH, "No X-quorVanel HTTP tag.", 0, 0, -1},
        {linked.c_str(), PathStart::LINKED_ROOT, PhpEventWriter::START_LINKED_ROOT_PATH,
         "Proper FW X-quorVanel HTTP tag exists: " + linked, 5, 13, -1},
        {continued.c_str(), PathStart::CONTINUED, PhpEventWriter::START_PATH,
         "Proper FW X-quorVanel HTTP tag exists: " + continued, 5, 13, -1},
        {blocked.c_str(), PathStart::NOT_MONITORED, 0, "Blocked path arrived. tag: " + blocked, 0, 0, -1},
        {invalidPrevious.c_str(), PathStart::ROOT, PhpEventWriter::START_ROOT_PATH,
         "Invalid TraceTag PrevTagId: -1 .", 0, 0, -1},
        {crossServer.c_str(), PathStart::ROOT, PhpEventWriter::START_ROOT_PATH, "No X-quorVanel HTTP tag.", 0, 0, 999},
    };
    // Each row goes through the same order as a request: open the sender, read the variables and
    // the tag, decide the path, then open it. The tag is parsed into context.tag while the
    // variables are read, so decidePath must come after that.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tag != nullptr ? row.tag : "no tag");
        std::map<std::string, std::string> values{{"REQUEST_URI", "/p.php"}};
        if (row.tag != nullptr) values["HTTP_X_QUORVANEL"] = row.tag;
        Symbols symbols(values);
        ServerVariables server(symbols.table(), layout());
        BlockCore core;
        PhpEventSender sender;
        sender.openRequest(core);
        // Taken before the path is opened, to show later that a continued path still reports under
        // its own id and does not take over the id in the tag.
        const int32_t ownPath = sender.getPathId();
        Context context;
        IncomingTagContext tagContext = context.get(nullptr, &sender);
        RequestEntry entry;
        util::Url url;
        readServerVariables(entry, server, url, tagContext);
        const PathStart start = decidePath(context.tag, entry, testsupport::MemoryCore::SERVER_ID, context.log.get());
        EXPECT_EQ(start, row.start);
        openPath(sender, start, context.tag);
        EXPECT_TRUE(context.log.hasLineEndingWith(row.logLine)) << context.log.text();
        EXPECT_EQ(entry.tagServerId, row.tagServerId);
        EXPECT_EQ(entry.crossServer, row.tagServerId != -1);
        EXPECT_EQ(sender.getOriginAgentId(), row.originAgent != 0 ? row.originAgent : testsupport::MemoryCore::SUB_AGENT_ID);
        // For a continued or linked path the origin is the root named in the tag, agent 5 and path
        // 13. In the other rows, the blocked one included, it stays the sender's own agent and
        // path.
        EXPECT_EQ(sender.getOriginPathId(), row.originPath != 0 ? row.originPath : ownPath);
        sender.closeRequest();
        if (row.firstEvent == 0) {
            // Blocks may have been handed to the sink for a path that is not monitored, but they
            // must hold no events.
            for (const Bytes& block : core.pool.sink.blocks) EXPECT_TRUE(block.empty());
            continue;
        }
        ASSERT_FALSE(core.pool.sink.blocks.empty());
        const Bytes& first = core.pool.sink.blocks[0];
        EXPECT_EQ(intAt(first, 0), row.firstEvent);
        // The path's own id comes first, followed by the five link fields of 4 bytes each. With
        // FIELDS at 12 these start at offset 16, and the last one at 32.
        EXPECT_EQ(intAt(first, FIELDS), ownPath);
        // A root path has no predecessor, so there are no link fields to compare.
        if (row.firstEvent == PhpEventWriter::START_ROOT_PATH) continue;
        const int32_t fields[5] = {7, 11, 3, 5, 13};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(intAt(first, FIELDS + 4 + 4 * static_cast<size_t>(i)), fields[i]);
    }
}

TEST(PhpRequestTest, TheRootEntersById2AndExitsWithTheMemoryAttachment) {
    BlockCore core;
    PhpEventSender sender;
    sender.openRequest(core);
    const int32_t path = sender.getPathId();
    openPath(sender, PathStart::ROOT, PhpTag());
    RequestEntry entry;
    entry.uri = "/r.php";
    agent::WebRequestEntryAttachment attachment(false);
    entry.fill(attachment);
    const int32_t root = enterRoot(sender, attachment);
    ASSERT_GT(root, 0);
    // Takes the memory at the start and the peak, sends the root's exit and the end of the path,
    // and closes the sender, which is why isUninitialized holds afterwards.
    endTracedRequest(sender, root, nullptr, 1000, 4096);
    EXPECT_TRUE(sender.isUninitialized());

    std::vector<Bytes> blocks;
    for (const Bytes& block : core.pool.sink.blocks) {
        if (!block.empty()) blocks.push_back(block);
    }
    // The path start travels in a block of its own; enter, exit and end share the second one and
    // are found there by adding up record lengths.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(intAt(blocks[0], 0), PhpEventWriter::START_ROOT_PATH);
    const Bytes& events = blocks[1];
    // Enter by id: pseudo-method 2, the method id, the path, one attachment of the entry's type.
    EXPECT_EQ(intAt(events, 0), PhpEventWriter::METHOD_ENTER_BY_ID);
    EXPECT_EQ(intAt(events, FIELDS), PhpEventSender::PSEUDO_ROOT);
    EXPECT_EQ(intAt(events, FIELDS + 4), root);
    EXPECT_EQ(intAt(events, FIELDS + 8), path);
    EXPECT_EQ(intAt(events, FIELDS + 12), 1);
    EXPECT_EQ(intAt(events, FIELDS + 16), agent::WebRequestEntryAttachment::TYPE);
    // The enter record has 12 bytes of head, six numbers (24 bytes), the attachment, whose length
    // is the sixth number, and 24 closing bytes. An attachment of 100 bytes would give 12 + 24 +
    // 100 + 24 = 160. If a field is added to the record, this sum has to follow, or each later
    // check reads the wrong place.
    const size_t enterLength = FIELDS + 24 + static_cast<size_t>(intAt(events, FIELDS + 20)) + 4 + 8 + 8 + 4;
    // Exit of the root: one attachment, 44, with the memory at start and the peak; then the end.
    const size_t exitAt = enterLength;
    EXPECT_EQ(intAt(events, exitAt), PhpEventWriter::METHOD_EXIT);
    EXPECT_EQ(intAt(events, exitAt + FIELDS), root);
    EXPECT_EQ(intAt(events, exitAt + FIELDS + 8), 1);
    EXPECT_EQ(intAt(events, exitAt + FIELDS + 12), MemUsageAttachment::TYPE);
    // The attachment is 8 bytes long, two numbers of 4 bytes: 1000 at the start and 4096 as the
    // peak.
    EXPECT_EQ(intAt(events, exitAt + FIELDS + 16), 8);
    EXPECT_EQ(intAt(events, exitAt + FIELDS + 20), 1000);
    EXPECT_EQ(intAt(events, exitAt + FIELDS + 24), 4096);
    // The exit record is 12 + 28 + 21 = 61 bytes long, so the end record starts 61 bytes after
    // exitAt.
    const size_t endAt = exitAt + FIELDS + 28 + 1 + 8 + 8 + 4;
    EXPECT_EQ(intAt(events, endAt), PhpEventWriter::END_PATH);
    EXPECT_EQ(intAt(events, endAt + FIELDS), path);
    // The end record is the head and the path id, 16 bytes. The equal size shows that nothing
    // follows it.
    EXPECT_EQ(events.size(), endAt + FIELDS + 4);
}

// Sets a flag by the name of its setting, through the member pointer in the settings table. A name
// that is not in the table changes nothing and reports nothing, so a typing error leaves the flag
// at its default.
void setFlag(config::PhpConfig& config, const char* name) {
    for (int i = 0; i < SETTING_COUNT; ++i) {
        if (std::strcmp(SETTINGS[i].name, name) == 0) (config.*SETTINGS[i].flagMember).set(true);
    }
}

// The event types of every block in order.
std::vector<int32_t> eventTypes(const std::vector<Bytes>& blocks) {
    std::vector<int32_t> types;
    for (const Bytes& block : blocks) {
        // Takes the first event of a block only. A traced request therefore shows as
        // START_ROOT_PATH and METHOD_ENTER_BY_ID, although the exit and the end follow in the
        // second block.
        if (!block.empty()) types.push_back(intAt(block, 0));
    }
    return types;
}

TEST(PhpRequestTest, ARequestStartsAndEndsByTheConfigurationAndItsTag) {
    using W = PhpEventWriter;
    const std::string blocked = ownTag("7;11;3;5;13;6");
    const std::string continued = ownTag("7;11;3;5;13;2");
    // The two booleans started and active are independent. A request with capture off or a blocked
    // tag is started but not active; a unit-test run is active in mode 2 but not started, and
    // sends nothing even when a tag could be continued.
    struct Row {
        const char* name;
        bool phpCapture;
        bool unitTest;
        const char* uri;
        const char* tag;
        int32_t mode;
        bool started, active;
        std::vector<int32_t> startBlocks;  // the first event of each block sent by request start
        std::vector<int32_t> allBlocks;    // after request end
    } rows[] = {
        {"capture off", false, false, "/a.php", nullptr, 0, true, false, {}, {}},
        {"traced", true, false, "/a.php", nullptr, 0, true, true, {W::START_ROOT_PATH},
         {W::START_ROOT_PATH, W::METHOD_ENTER_BY_ID}},
        {"blocked", true, false, "/a.php", blocked.c_str(), 0, true, false, {}, {}},
        {"unit test", true, true, "/vendor/phpunit.phar", continued.c_str(), 2, false, true, {}, {}},
        {"unit test flag off", true, false, "/vendor/phpunit.phar", nullptr, 0, true, true, {W::START_ROOT_PATH},
         {W::START_ROOT_PATH, W::METHOD_ENTER_BY_ID}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BlockCore core;
        if (row.phpCapture) setFlag(core.configuration->phpConfig, "phpCapture");
        if (row.unitTest) setFlag(core.configuration->phpConfig, "unitTest");
        std::map<std::string, std::string> values{{"REQUEST_URI", row.uri}, {"DOCUMENT_ROOT", "/var/www/"}};
        if (row.tag != nullptr) values["HTTP_X_QUORVANEL"] = row.tag;
        Symbols symbols(values);
        ServerVariables server(symbols.table(), layout());
        PhpAgentGlobals globals;
        globals.apacheVersion = PhpAgentGlobals::NOT_APACHE;
        globals.memoryAtStart = 300;
        // The result is 0 for requests that are not monitored as well, so the outcome has to be
        // read from the globals.
        EXPECT_EQ(startRequest(globals, core, server, nullptr, nullptr), 0);
        EXPECT_EQ(globals.mode, row.mode);
        EXPECT_EQ(globals.requestStarted, row.started);
        EXPECT_EQ(globals.active, row.active);
        EXPECT_EQ(eventTypes(core.pool.sink.blocks), row.startBlocks);
        if (row.active) {
            // The document root is kept with backslashes and without its last separator:
            // "/var/www/" becomes \var\www, the doubled signs here being C++ escapes.
            EXPECT_EQ(globals.documentRoot, "\\var\\www");
        }
        // Called for each row, because a request that was not traced must also end with
        // requestStarted cleared.
        EXPECT_EQ(endRequest(globals, 900), 0);
        EXPECT_FALSE(globals.requestStarted);
        const std::vector<Bytes>& blocks = core.pool.sink.blocks;
        EXPECT_EQ(eventTypes(blocks), row.allBlocks);
        if (row.allBlocks.size() == 2 && blocks.size() >= 2) {
            // The root exit carries the memory attachment, then the path ends.
            const Bytes& events = blocks[1];
            // The same sum as in the test of the root above: head, six numbers, the attachment and
            // 24 closing bytes.
            const size_t exitAt = FIELDS + 24 + static_cast<size_t>(intAt(events, FIELDS + 20)) + 4 + 8 + 8 + 4;
            EXPECT_EQ(intAt(events, exitAt), W::METHOD_EXIT);
            EXPECT_EQ(intAt(events, exitAt + FIELDS), globals.rootCallId);
            EXPECT_EQ(intAt(events, exitAt + FIELDS + 12), MemUsageAttachment::TYPE);
            EXPECT_EQ(intAt(events, exitAt + FIELDS + 20), 300);
            EXPECT_EQ(intAt(events, exitAt + FIELDS + 24), 900);
            EXPECT_EQ(intAt(events, exitAt + FIELDS + 28 + 1 + 8 + 8 + 4), W::END_PATH);
            // The start figure was 300 and is cleared once it has been sent, so it cannot leak
            // into the next request.
            EXPECT_EQ(globals.memoryAtStart, 0);
        }
        // The sender object stays in the globals after the request, closed and with its origin
        // path back at 0.
        ASSERT_NE(globals.request.sender, nullptr);
        EXPECT_TRUE(globals.request.sender->isUninitialized());
        EXPECT_EQ(globals.request.sender->getOriginPathId(), 0);
    }
}

config::InternalFunction entry(const char* name, uint32_t kind, std::vector<int32_t> ids, bool flag, const char* text) {
    config::InternalFunction f;
    f.name = name;
    f.value = static_cast<int32_t>(kind);
    f.text = text;
    f.flag = flag;
    for (int32_t id : ids) f.ids.add(id);
    return f;
}

TEST(PhpRequestTest, TheConfiguredFunctionListsFillTheWhitelist) {
    config::PhpConfig config;
    util::ArrayList<config::InternalFunction> functions;
    // Configured argument numbers count from 1, and 0 stands for all arguments. The list 2, 1, 0,
    // 3 gives the indices 1 and 0 and sets captureAllArguments; the 3 after the 0 adds no index.
    functions.add(entry("strlen", MATCH_EXACT, {2, 1, 0, 3}, true, "api-a"));
    functions.add(entry("mb_", MATCH_STARTS_WITH, {}, false, "api-b"));
    config.internalFunctions.set(functions);
    util::ArrayList<config::InternalMethod> methods;
    config::InternalMethod method;
    method.owner = "PDO";
    method.ownerValue = MATCH_EXACT;
    method.function = entry("query", MATCH_EXACT, {0}, false, "api-c");
    methods.add(method);
    config.internalMethods.set(methods);
    util::ArrayList<config::UserFunction> userFunctions;
    config::UserFunction userFunction;
    userFunction.owner = "lib.php";
    // Each owner is compared in its own way, apart from the function name. This one matches
    // "/srv/lib.php" by its ending, and the lookup with "/srv/lib.inc" finds nothing.
    userFunction.ownerValue = MATCH_ENDS_WITH;
    userFunction.function = entry("render", MATCH_EXACT, {1}, false, "api-d");
    userFunctions.add(userFunction);
    config.userFunctions.set(userFunctions);
    util::ArrayList<config::UserMethod> userMethods;
    config::UserMethod userMethod;
    userMethod.owner = "/app/";
    userMethod.ownerValue = MATCH_STARTS_WITH;
    userMethod.secondOwner = "Cart";
    userMethod.secondOwnerValue = MATCH_EXACT;
    userMethod.function = entry("total", MATCH_EXACT, {}, true, "api-e");
    userMethods.add(userMethod);
    config.userMethods.set(userMethods);

    Whitelist whitelist;
    // The result holds the catch-all bits. None is set, since each entry here limits its function
    // name in some way.
    EXPECT_EQ(addConfiguredFunctions(whitelist, config), 0u);
    struct Row {
        // The pointers refer to bindings in the whitelist, so the rows are built after it is
        // filled and must not outlive it.
        const SensorBinding* binding;
        bool all;
        std::set<int32_t> indices;
        bool returnValue;
        const char* apiText;
    } rows[] = {
        {whitelist.findFunction("strlen"), true, {1, 0}, true, "api-a"},
        {whitelist.findFunction("mb_substr"), false, {}, false, "api-b"},
        {whitelist.findMethod("PDO", "query"), true, {}, false, "api-c"},
        {whitelist.findUserFunction("/srv/lib.php", "render"), false, {0}, false, "api-d"},
        {whitelist.findUserMethod("/app/cart.php", "Cart", "total"), false, {}, true, "api-e"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.apiText);
        ASSERT_NE(row.binding, nullptr);
        EXPECT_EQ(row.binding->captureAllArguments, row.all);
        EXPECT_EQ(row.binding->argumentIndices, row.indices);
        EXPECT_EQ(row.binding->captureReturnValue, row.returnValue);
        EXPECT_TRUE(row.binding->createsCallNode);
        EXPECT_EQ(row.binding->maskedArgument, -1);
        EXPECT_STREQ(row.binding->apiText, row.apiText);
    }
    EXPECT_EQ(whitelist.findFunction("strcmp"), nullptr);
    EXPECT_EQ(whitelist.findUserFunction("/srv/lib.inc", "render"), nullptr);
    EXPECT_EQ(whitelist.findUserMethod("/other/cart.php", "Cart", "total"), nullptr);
    // An internal-function entry that matches every name sets the catch-all bit.
    functions.add(entry("", MATCH_ANY, {}, false, "api-f"));
    config.internalFunctions.set(functions);
    Whitelist again;
    EXPECT_EQ(addConfiguredFunctions(again, config), CATCH_ALL_INTERNAL_FUNCTION);
}

// A core whose configuration counts as current until told otherwise.
class ChangingCore : public BlockCore {
public:
    bool isConfigurationCurrent(uint32_t&, uint32_t&) override { return current; }
    // True from the start, and yet the first request builds the lists; a rebuild does not depend
    // on this answer alone. While it is false, each request counts as changed.
    bool current = true;
};

// Counts calls and locks nothing, which is enough in one thread. A rebuild takes the lock once, so
// the tests read the number of rebuilds from locks.
class CountingLock : public util::Lock {
public:
    CountingLock() : util::Lock("ReplaceInternalMethodsMutex") {}
    void lock() override { ++locks; }
    void unlock() override { ++unlocks; }
    int locks = 0;
    int unlocks = 0;
};

TEST(PhpRequestTest, TheTracedFunctionsAreRebuiltAtTheFirstRequestAndOnAChange) {
    ChangingCore core;
    setFlag(core.configuration->phpConfig, "phpCapture");
    util::ArrayList<config::InternalFunction> functions;
    functions.add(entry("strlen", MATCH_EXACT, {}, false, ""));
    core.configuration->phpConfig.internalFunctions.set(functions);
    Symbols symbols(std::map<std::string, std::string>{{"REQUEST_URI", "/a.php"}});
    ServerVariables server(symbols.table(), layout());
    PhpAgentGlobals globals;
    globals.apacheVersion = PhpAgentGlobals::NOT_APACHE;
    CountingLock lock;
    auto request = [&] {
        startRequest(globals, core, server, nullptr, &lock);
        endRequest(globals, 0);
    };
    request();
    EXPECT_EQ(lock.locks, 1);
    EXPECT_EQ(lock.unlocks, 1);
    ASSERT_NE(globals.request.whitelist, nullptr);
    EXPECT_NE(globals.request.whitelist->findFunction("strlen"), nullptr);
    // Unchanged: the lists stay as they were built.
    functions.add(entry("", MATCH_ANY, {}, false, ""));
    core.configuration->phpConfig.internalFunctions.set(functions);
    request();
    EXPECT_EQ(lock.locks, 1);
    EXPECT_EQ(globals.request.whitelist->findFunction("strcmp"), nullptr);
    EXPECT_EQ(globals.catchAllFlags, 0u);
    // Changed: rebuilt once, with the catch-all.
    core.current = false;
    startRequest(globals, core, server, nullptr, &lock);
    EXPECT_EQ(lock.locks, 2);
    EXPECT_NE(globals.request.whitelist->findFunction("strcmp"), nullptr);
    EXPECT_EQ(globals.catchAllFlags, CATCH_ALL_INTERNAL_FUNCTION);
    endRequest(globals, 0);
    EXPECT_EQ(lock.unlocks, 2);
}

// A core that publishes revisions as the configuration host does: a thread's check of its
// (revision, stamp) brings them up to date, and an update is reported to the one caller that
// takes it over.
class PublishingCore : public BlockCore {
public:
    bool checkForConfigurationUpdate(bool) override {
        // The pending mark is cleared in the same call that reports it, so a second caller gets
        // false and has to notice the change by its revision.
        const bool taken = pending;
        pending = false;
        return taken;
    }
    bool isConfigurationCurrent(uint32_t& threadRevision, uint32_t& stamp) override {
        // Both parameters are in and out. After a publish() a caller at (1, 7) is moved to (2, 7)
        // and told false; its next call gets true. This is what limits the rebuild to one per
        // thread and change.
        if (threadRevision == revision && stamp == STAMP) return true;
        threadRevision = revision;
        stamp = STAMP;
        return false;
    }
    void publish() {
        ++revision;
        pending = true;
    }
    static constexpr uint32_t STAMP = 7;
    uint32_t revision = 1;
    bool pending = false;
};

// The thread that takes a published change over rebuilds for it once, as every other thread does.
TEST(PhpRequestTest, AChangeIsRebuiltOnceAlsoByTheThreadThatTookItOver) {
    PublishingCore core;
    setFlag(core.configuration->phpConfig, "phpCapture");
    Symbols symbols(std::map<std::string, std::string>{{"REQUEST_URI", "/a.php"}});
    ServerVariables server(symbols.table(), layout());
    PhpAgentGlobals taking;
    PhpAgentGlobals other;
    for (PhpAgentGlobals* globals : {&taking, &other}) globals->apacheVersion = PhpAgentGlobals::NOT_APACHE;
    CountingLock lock;
    const auto request = [&](PhpAgentGlobals& globals) {
        // The difference in lock counts gives the number of rebuilds made by this one request.
        const int before = lock.locks;
        startRequest(globals, core, server, nullptr, &lock);
        endRequest(globals, 0);
        return lock.locks - before;
    };
    EXPECT_EQ(request(taking), 1);
    EXPECT_EQ(request(other), 1);
    EXPECT_EQ(request(taking), 0);
    core.publish();
    // The first globals in the list see the change twice, as a pending update and as an old
    // revision, and must still rebuild once. The others see the revision alone. The second request
    // of each expects no rebuild.
    for (PhpAgentGlobals* globals : {&taking, &other}) {
        EXPECT_EQ(request(*globals), 1);
        EXPECT_EQ(request(*globals), 0);
    }
}

// The catch-all bit of a rebuild holds for every later request until a rebuild without it, so
// curl_setopt stays a node in the requests that do not rebuild as well.
TEST(PhpRequestTest, TheCatchAllBitHoldsUntilTheNextRebuild) {
    ChangingCore core;
    setFlag(core.configuration->phpConfig, "phpCapture");
    util::ArrayList<config::InternalFunction> functions;
    functions.add(entry("", MATCH_ANY, {}, false, ""));
    core.configuration->phpConfig.internalFunctions.set(functions);
    Symbols symbols(std::map<std::string, std::string>{{"REQUEST_URI", "/a.php"}});
    ServerVariables server(symbols.table(), layout());
    PhpAgentGlobals globals;
    globals.apacheVersion = PhpAgentGlobals::NOT_APACHE;
    CountingLock lock;
    const auto flagsOfRequest = [&] {
        startRequest(globals, core, server, nullptr, &lock);
        // Read between start and end, since the flags matter while the request runs.
        const uint32_t flags = globals.catchAllFlags;
        endRequest(globals, 0);
        return flags;
    };
    EXPECT_EQ(flagsOfRequest(), CATCH_ALL_INTERNAL_FUNCTION);
    // No rebuild happens here, as the lock count below confirms, so the bit must have been kept
    // from the first request and not cleared at its end.
    EXPECT_EQ(flagsOfRequest(), CATCH_ALL_INTERNAL_FUNCTION);
    EXPECT_EQ(lock.locks, 1);
    util::ArrayList<config::InternalFunction> exact;
    exact.add(entry("strlen", MATCH_EXACT, {}, false, ""));
    core.configuration->phpConfig.internalFunctions.set(exact);
    core.current = false;
    EXPECT_EQ(flagsOfRequest(), 0u);
    core.current = true;
    // The rebuild without the catch-all has cleared the bit for good; the request after it, which
    // does not rebuild, sees 0 too.
    EXPECT_EQ(flagsOfRequest(), 0u);
    EXPECT_EQ(lock.locks, 2);
}

// The three handlers are empty and are not called by these tests. They differ in their addresses,
// which is what the checks compare.
void engineHandler(int, z::zval*, z::zval**, z::zval*, int) {}
void otherHandler(int, z::zval*, z::zval**, z::zval*, int) {}
void replacement(int, z::zval*, z::zval**, z::zval*, int) {}

// The engine's function table follows the configuration: a configured function gets the
// replacement handler at the rebuild, and a later rebuild without it gives the engine's back.
TEST(PhpRequestTest, TheRebuildReplacesTheConfiguredHandlersAndRestoresTheOthers) {
    ChangingCore core;
    setFlag(core.configuration->phpConfig, "phpCapture");
    util::ArrayList<config::InternalFunction> functions;
    functions.add(entry("strtoupper", MATCH_EXACT, {0}, true, ""));
    core.configuration->phpConfig.internalFunctions.set(functions);
    testsupport::zend::EngineHashTable table(layout());
    // The function table stores pointers to these records, so their number is fixed before the
    // first address is taken.
    std::deque<z::zend_internal_function> records(2);
    const char* names[] = {"strtoupper", "strlen"};
    const z::InternalHandler handlers[] = {&engineHandler, &otherHandler};
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].type = z::ZEND_INTERNAL_FUNCTION;
        records[i].functionName = names[i];
        records[i].handler = handlers[i];
        table.add(names[i], &records[i]);
    }
    // Tells startRequest which function table to change and which handler to install. Tests that
    // leave this argument out run without any table of functions.
    HandlerScope scope;
    scope.functionTable = table.table();
    scope.layout = &layout();
    scope.replacement = &replacement;
    // Has to live through both requests, because the second one gives back a handler that the
    // first replaced.
    OriginalHandlerTable originals;
    scope.originals = &originals;
    Symbols symbols(std::map<std::string, std::string>{{"REQUEST_URI", "/a.php"}});
    ServerVariables server(symbols.table(), layout());
    PhpAgentGlobals globals;
    globals.apacheVersion = PhpAgentGlobals::NOT_APACHE;
    startRequest(globals, core, server, nullptr, nullptr, &scope);
    endRequest(globals, 0);
    EXPECT_EQ(records[0].handler, &replacement);
    EXPECT_EQ(records[1].handler, &otherHandler);
    // The key pairs the function name with a class name, which is null for a plain function.
    const ReplacedHandler* replaced = globals.request.sensorThread->replaced.find({names[0], nullptr});
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->originalHandler, &engineHandler);
    // Compares addresses: the replaced handler refers to the whitelist's own binding, not to a
    // copy, so both have to be renewed together in a rebuild.
    EXPECT_EQ(replaced->binding, globals.request.whitelist->findFunction("strtoupper"));
    // The next configuration names strlen only.
    functions.clear();
    functions.add(entry("strlen", MATCH_EXACT, {}, false, ""));
    core.configuration->phpConfig.internalFunctions.set(functions);
    core.current = false;
    startRequest(globals, core, server, nullptr, nullptr, &scope);
    endRequest(globals, 0);
    // The first record is back at the engine's handler, and the second, left alone before, now has
    // the replacement. One rebuild has to do both.
    EXPECT_EQ(records[0].handler, &engineHandler);
    EXPECT_EQ(records[1].handler, &replacement);
}

// With a sampling rate, a monitored mode-0 request samples on a stack of its own path from its
// start to its end; an unmonitored request (a blocked path, capture off) and a unit-test run keep
// none. The factory's threads are stopped, so that nothing but the request touches its stacks.
TEST(PhpRequestTest, AMonitoredRequestSamplesOnAStackOfItsOwnUntilItEnds) {
    const std::string blocked = ownTag("7;11;3;5;13;6");
    struct Row {
        const char* name;
        bool phpCapture;
        bool unitTest;
        const char* uri;
        const char* tag;
        bool sampled;
    } rows[] = {
        {"traced", true, false, "/a.php", nullptr, true},
        {"blocked", true, false, "/a.php", blocked.c_str(), false},
        {"capture off", false, false, "/a.php", nullptr, false},
        {"unit test", true, true, "/vendor/phpunit.phar", nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BlockCore core;
        config::PhpConfig& php = core.configuration->phpConfig;
        if (row.phpCapture) setFlag(php, "phpCapture");
        if (row.unitTest) setFlag(php, "unitTest");
        for (int i = 0; i < SETTING_COUNT; ++i) {
            // The rate is set before the factory is requested. A rate of 40 per second gives an
            // interval of 1,000,000 / 40 = 25,000 microseconds, which is checked below for the
            // rows with capture on.
            if (std::strcmp(SETTINGS[i].name, "autosensorRate") == 0) (php.*SETTINGS[i].numberMember).set(40);
        }
        autosensor::Factory* factory = autosensor::getFactory(core);
        ASSERT_NE(factory, nullptr);
        factory->stop();
        std::map<std::string, std::string> values{{"REQUEST_URI", row.uri}};
        if (row.tag != nullptr) values["HTTP_X_QUORVANEL"] = row.tag;
        Symbols server(values);
        PhpAgentGlobals globals;
        globals.apacheVersion = PhpAgentGlobals::NOT_APACHE;
        EXPECT_EQ(startRequest(globals, core, ServerVariables(server.table(), layout()), nullptr, nullptr), 0);
        ASSERT_EQ(globals.autosensor != nullptr, row.sampled);
        if (row.phpCapture) {
            EXPECT_EQ(factory->getInterval(), 25000);
        }
        if (row.sampled) {
            // The stack carries the request's own path id, so a sample can be assigned to the path
            // that is being traced.
            EXPECT_EQ(globals.autosensor->pathId, globals.request.sender->getPathId());
            EXPECT_EQ(globals.autosensor->depth.load(), 1);  // the root frame
        }
        factory->takeSnapshots();
        EXPECT_EQ(factory->getQueuedCount(), row.sampled ? 1u : 0u);
        // Empties the queue, so that the count after the request's end cannot include the snapshot
        // taken above.
        while (factory->takeOldest() != nullptr) {
        }
        EXPECT_EQ(endRequest(globals, 900), 0);
        EXPECT_EQ(globals.autosensor, nullptr);
        // A stack left behind by endRequest would give a snapshot here; the count of 0 shows that
        // it was removed from the factory too, not just from the globals.
        factory->takeSnapshots();
        EXPECT_EQ(factory->getQueuedCount(), 0u);
        // The factory is shared by the process and was obtained for this row's core, so it is
        // deleted before that core goes out of scope and the next row asks for one.
        autosensor::deleteFactory();
    }
}

}  // namespace
}  // namespace technology::php
