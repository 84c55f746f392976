// The engine hooks' rules: which error types the mask reports, an exception's stack elements,
// script paths relative to the document root, the file-name hash and the op-array cache in both
// modes (a file compiled again loses its records at request end).
#include "technology/webserver/php/EngineHooks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace technology::php {
namespace {

namespace z = platform::host::zend;

TEST(EngineHooksTest, AnErrorIsReportedOnlyWhenTheMaskHoldsEveryBitOfItsType) {
    struct Row {
        int type;
        int32_t mask;
        bool reported;
    } rows[] = {
        {2, 2, true}, {2, 0, false}, {2, 0x7fff, true}, {8, 2, false}, {0x0a, 0x02, false}, {0x0a, 0x0a, true},
        {1, 3, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(errorTypeReported(row.type, row.mask), row.reported) << row.type << " " << row.mask;
    }
}

std::vector<TraceEntry> traceOf(int entries, int withoutFile = -1) {
    std::vector<TraceEntry> trace;
    for (int i = 0; i < entries; ++i) {
        TraceEntry entry;
        entry.className = "C" + std::to_string(i);
        entry.function = "f" + std::to_string(i);
        entry.file = "/srv/f" + std::to_string(i) + ".php";
        entry.line = i + 1;
        entry.hasFile = i != withoutFile;
        trace.push_back(entry);
    }
    return trace;
}

TEST(EngineHooksTest, AnExceptionsStackElementsFollowItsTraceUpToTheDepth) {
    const std::string file = "/srv/a.php";
    const std::vector<TraceEntry> forty = traceOf(40);
    EXPECT_EQ(exceptionStackElements(file, 7, &forty, 32).size(), 32u);
    EXPECT_TRUE(exceptionStackElements(file, 7, &forty, 0).empty());
    // Without a trace: one element of the exception's own place.
    const std::vector<PhpStackElement> alone = exceptionStackElements(file, 7, nullptr, 32);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_STREQ(alone[0].className, "");
    EXPECT_STREQ(alone[0].file, "/srv/a.php");
    EXPECT_STREQ(alone[0].function, "");
    EXPECT_EQ(alone[0].line, 7);
    // Three entries give four: the throw with the first entry's names, then the entries; one
    // without a file is skipped and lowers the count.
    const std::vector<TraceEntry> three = traceOf(3, 1);
    const std::vector<PhpStackElement> elements = exceptionStackElements(file, 7, &three, 32);
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_STREQ(elements[0].className, "C0");
    EXPECT_STREQ(elements[0].function, "f0");
    EXPECT_STREQ(elements[0].file, "/srv/a.php");
    EXPECT_EQ(elements[0].line, 7);
    EXPECT_STREQ(elements[1].file, "/srv/f0.php");
    EXPECT_STREQ(elements[2].file, "/srv/f2.php");
    EXPECT_EQ(elements[2].line, 3);
}

TEST(EngineHooksTest, ScriptPathsAreRelativeToTheDocumentRoot) {
    struct Row {
        const char* path;
        const char* root;
        const char* relative;
    } rows[] = {
        {"\\srv\\www\\shop\\cart.php", "\\srv\\www", "shop\\cart.php"},
        {"/srv/www/shop/cart.php", "\\srv\\www", "shop/cart.php"},
        {"/srv/www", "\\srv\\www", ""},
        {"/srv/other/cart.php", "\\srv\\www", "/srv/other/cart.php"},
        {"/srv/w", "\\srv\\www", "/srv/w"},
        {"/srv/www/cart.php", "", "/srv/www/cart.php"},
    };
    for (const Row& row : rows) EXPECT_EQ(relativeScriptPath(row.path, row.root), row.relative) << row.path;
}

TEST(EngineHooksTest, TheFileNameHashMultipliesBy131) {
    EXPECT_EQ(fileNameHash(""), 0u);
    EXPECT_EQ(fileNameHash("a"), 97u);
    EXPECT_EQ(fileNameHash("ab"), 98u + 97u * 131u);
    // Wraps at 32 bits.
    std::string longName(40, 'z');
    uint32_t h = 0;
    for (char c : longName) h = static_cast<uint32_t>(static_cast<unsigned char>(c)) + h * 131u;
    EXPECT_EQ(fileNameHash(longName.c_str()), h);
}

// An op array as the engine lays it out: its reserved pointers and its opcode array.
struct OpArray {
    alignas(16) unsigned char bytes[256] = {};
    z::zend_op_array* get() { return reinterpret_cast<z::zend_op_array*>(bytes); }
};

TEST(EngineHooksTest, TheMapModeCacheForgetsTheFilesCompiledAgainAtRequestEnd) {
    const z::EngineLayout& layout = z::engineLayout(z::EngineVersion::PHP56);
    const z::ExecutorLayout& executor = z::executorLayout(z::EngineVersion::PHP56);
    int opcodes[3];
    OpArray arrays[3];
    const char* files[] = {"/srv/a.php", "/srv/a.php", "/srv/b.php"};
    for (int i = 0; i < 3; ++i) z::writeField(arrays[i].bytes, executor.opArrayOpcodesOffset, static_cast<void*>(&opcodes[i]));
    OpArrayCache cache(3, layout, executor);
    cache.setMapMode(true);
    for (int i = 0; i < 3; ++i) {
        auto record = std::make_unique<CallSiteInfo>();
        record->function = "f" + std::to_string(i);
        cache.store(arrays[i].get(), std::move(record), files[i]);
    }
    EXPECT_EQ(cache.size(), 3u);
    // The opcode cache hands the same opcodes out in a fresh op array: found by them.
    OpArray again;
    z::writeField(again.bytes, executor.opArrayOpcodesOffset, static_cast<void*>(&opcodes[2]));
    ASSERT_NE(cache.lookup(again.get()), nullptr);
    EXPECT_EQ(cache.lookup(again.get())->function, "f2");
    cache.compiled("/srv/a.php");
    cache.endRequest();
    EXPECT_EQ(cache.size(), 1u);
    OpArray fresh;
    z::writeField(fresh.bytes, executor.opArrayOpcodesOffset, static_cast<void*>(&opcodes[0]));
    EXPECT_EQ(cache.lookup(fresh.get()), nullptr);
    // The op arrays the opcode cache kept still point at records the clear freed.
    cache.clearAll();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.lookup(arrays[2].get()), nullptr);
}

TEST(EngineHooksTest, TheListModeCacheKeepsRecordsInTheOpArrayUntilRequestEnd) {
    const z::EngineLayout& layout = z::engineLayout(z::EngineVersion::PHP53);
    const z::ExecutorLayout& executor = z::executorLayout(z::EngineVersion::PHP53);
    OpArray array;
    OpArrayCache cache(1, layout, executor);
    EXPECT_EQ(cache.lookup(array.get()), nullptr);
    CallSiteInfo* kept = cache.store(array.get(), std::make_unique<CallSiteInfo>(), "/srv/a.php");
    EXPECT_EQ(cache.lookup(array.get()), kept);
    void* slot = z::readField<void*>(array.bytes, layout.opArrayReservedOffset + sizeof(void*));
    EXPECT_EQ(slot, kept);
    cache.endRequest();
    EXPECT_EQ(cache.size(), 0u);
    // An opcode cache without opcache.enable keeps the op array, its slot still pointing at the
    // freed record: not found, and a new record at that address for another op array is that
    // one's alone.
    EXPECT_EQ(cache.lookup(array.get()), nullptr);
    OpArray other;
    for (int i = 0; i < 64; ++i) {
        CallSiteInfo* fresh = cache.store(other.get(), std::make_unique<CallSiteInfo>(), "/srv/b.php");
        EXPECT_EQ(cache.lookup(other.get()), fresh);
        if (fresh == kept) {
            EXPECT_EQ(cache.lookup(array.get()), nullptr);
        }
        cache.endRequest();
    }
}

}  // namespace
}  // namespace technology::php
