// ctest-labels: threads
// A send's response chunks as the filters' fragment, over the tests' own server objects: reads,
// insertions into memory and file chunks, ranges past the end of their file, cuts and
// replacements, what a refusing server leaves; and whole pages served from memory chunks, file
// chunks and a mix through the IIS request and its filter chain, whose tag lands at the same
// place however the page is cut into chunks.
#include "technology/webserver/iis/IIS7DataFragment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "agent/InjectionPattern.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "support/ws/FilterChainRig.h"
#include "support/ws/FilterTestPage.h"
#include "support/ws/IisDriver.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/config/ApplicationConfiguration.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/foundation/QuoteForLog.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/iis/CustomAllocator.h"
#include "technology/webserver/iis/IIS7Metrics.h"
#include "technology/webserver/iis/IIS7ModuleContext.h"
#include "technology/webserver/iis/IIS7Request.h"
#include "technology/webserver/iis/IisExceptions.h"
#include "util/ArrayList.h"

namespace {

namespace host = platform::host::iis;
using technology::iis::IIS7DataFragment;
using technology::ws::WebserverDebugFlags;
using testsupport::MemoryCore;
using testsupport::iis::FakeContext;
using testsupport::iis::FakeRequest;

// Each character is the digit of its own offset, so an expected text shows directly which bytes of
// the file were sent.
constexpr const char* FILE_TEXT = "0123456789";
// Stands in a chunk's length for a range that runs to the end of the file. It is a marker, not a
// byte count, and must not enter a sum.
constexpr uint64_t TO_EOF = host::HTTP_BYTE_RANGE_TO_EOF;

util::ByteString bytes(const std::string& text) {
    return util::ByteString(text.data(), static_cast<int64_t>(text.size()));
}

// "m<length>" per memory chunk, "f<start>+<length or eof>" per file chunk, joined by blanks.
std::string layout(const FakeContext& context) {
    std::string text;
    for (const host::DataChunk& chunk : context.response.chunks()) {
        if (!text.empty()) text += " ";
        if (chunk.type == host::DATA_CHUNK_FROM_MEMORY) {
            text += "m" + std::to_string(chunk.bufferLength);
        } else if (chunk.type == host::DATA_CHUNK_FROM_FILE_HANDLE) {
            text += "f" + std::to_string(chunk.startingOffset) + "+" +
                    (chunk.length == TO_EOF ? std::string("eof") : std::to_string(chunk.length));
        } else {
            // Other chunk kinds have no length to show here; the mark keeps their place in the
            // order visible.
            text += "?";
        }
    }
    return text;
}

// Every piece read with buffers of the given size, joined by "|".
std::string readAll(IIS7DataFragment& fragment, int64_t size) {
    std::string pieces;
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    for (;;) {
        // The length is both input and output: room in the buffer before the call, bytes delivered
        // after it. It has to be set again for each read, or a short piece would shrink all the
        // following ones.
        int64_t length = size;
        if (!fragment.read(buffer.data(), length)) break;
        if (!pieces.empty()) pieces += "|";
        pieces.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
    }
    return pieces;
}

class IIS7DataFragmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        WebserverDebugFlags::reset();
        ASSERT_TRUE(testsupport::writeWholeFile(path_, FILE_TEXT));
    }
    void TearDown() override { WebserverDebugFlags::reset(); }

    // The chunks of a spec: "m:<text>" for memory, "f:<start>:<length or eof>" over the file.
    std::unique_ptr<FakeContext> contextWith(const std::vector<std::string>& chunks) {
        auto context = std::make_unique<FakeContext>(std::make_unique<FakeRequest>());
        for (const std::string& chunk : chunks) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test. In "f:2:5" the second colon is at 3, so the start is the one character
            // from 2 and the length is what follows the colon.
            if (chunk.rfind("m:", 0) == 0) {
                context->response.appendEntity(chunk.substr(2));
            } else {
                const size_t colon = chunk.find(':', 2);
                const std::string length = chunk.substr(colon + 1);
                context->response.appendFile(path_, std::stoull(chunk.substr(2, colon - 2)),
                                             length == "eof" ? TO_EOF : std::stoull(length));
            }
        }
        return context;
    }

    // Declared before the path, which is built from it; members are initialized in the order of
    // their declaration.
    testsupport::ScratchDirectory scratch_{"qviischunks"};
    std::string path_ = scratch_.file("page.txt");
    testsupport::LogCapture capture_;
};

TEST_F(IIS7DataFragmentTest, ChunksTakeInsertionsCutsAndReplacements) {
    enum Operation { INSERT, TRUNCATE, REPLACE, CLEAR, NONE };
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        Operation operation;
        int64_t position;
        const char* text;
        const char* entity;  // as sent afterwards
        const char* layout;
        int64_t length;       // getLength afterwards
        const char* warning;  // a line the log holds; empty: none expected
    };
    // Positions count over all chunks: in ab, 012, cd position 6 is one byte into the last, hence
    // cXd. A split file range keeps its bounds: 2+5 cut at 2 becomes 2+2 and 4+3, and the lengths
    // 2, 1 and 3 add up to 6. Ranges beyond the file count only what exists, 10 - 6 = 4, though
    // their chunk stays as given. Truncating, clearing and replacing do not remove chunks but set
    // them to length 0.
    const Case cases[] = {
        {"one byte into a memory chunk", {"m:abc"}, INSERT, 1, "X", "aXbc", "m4", 4, ""},
        {"into the middle of a file chunk", {"f:0:eof"}, INSERT, 4, "<t>", "0123<t>456789", "f0+4 m3 f4+eof", 13, ""},
        {"into a file range of a length", {"f:2:5"}, INSERT, 2, "X", "23X456", "f2+2 m1 f4+3", 6, ""},
        {"at a chunk's end, into that chunk", {"m:ab", "m:cd"}, INSERT, 2, "X", "abXcd", "m3 m2", 5, ""},
        {"into a later chunk", {"m:ab", "f:0:3", "m:cd"}, INSERT, 6, "X", "ab012cXd", "m2 f0+3 m3", 8, ""},
        {"beyond the end: nothing", {"m:ab"}, INSERT, 5, "X", "ab", "m2", 2, ""},
        {"a range to the end starting past the file",
         {"f:12:eof"},
         NONE,
         0,
         "",
         "",
         "f12+eof",
         0,
         "Injection: HttpDataChunkFromFileHandle bigger than underlying file (start: 12, to EOF, file size: 10)"},
        {"a range running past the file",
         {"f:6:10"},
         NONE,
         0,
         "",
         "6789",
         "f6+10",
         4,
         "Injection: HttpDataChunkFromFileHandle bigger than underlying file (start: 6, length: 10, file size: 10)"},
        {"truncate inside a file chunk", {"m:abc", "f:0:eof", "m:xyz"}, TRUNCATE, 4, "", "abc0", "m3 f0+1 m0", 4, ""},
        {"truncate at a chunk's end", {"m:abc", "m:xyz"}, TRUNCATE, 3, "", "abc", "m3 m0", 3, ""},
        {"replace", {"m:abc", "f:0:eof"}, REPLACE, 0, "new", "new", "m3 m0 f0+0", 3, ""},
        {"clear", {"m:abc", "f:3:eof"}, CLEAR, 0, "", "", "m0 f3+0", 0, ""},
    };
    for (const Case& c : cases) {
        // A log of its own for each case, so a warning expected in one cannot hide or fake one in
        // the next.
        testsupport::LogCapture capture;
        std::unique_ptr<FakeContext> context = contextWith(c.chunks);
        IIS7DataFragment fragment(context.get(), false, capture.get());
        switch (c.operation) {
            case INSERT:
                fragment.injectRelativeFragment(c.position, bytes(c.text));
                break;
            case TRUNCATE:
                fragment.truncate(c.position);
                break;
            case REPLACE:
                EXPECT_TRUE(fragment.replace(bytes(c.text))) << c.name;
                break;
            case CLEAR:
                fragment.clear();
                break;
            // Nothing is changed; taking the length and reading are enough to bring up the warning
            // about a range past its file.
            case NONE:
                break;
        }
        EXPECT_EQ(c.entity, context->response.entity()) << c.name;
        EXPECT_EQ(c.layout, layout(*context)) << c.name;
        EXPECT_EQ(c.length, fragment.getLength()) << c.name;
        if (c.operation != REPLACE) {
            // Read from the start, the fragment gives what the server sends.
            std::string read = readAll(fragment, 4096);
            // The separators mark chunk borders only. None of the texts in the table contains one,
            // so removing them restores the plain entity.
            read.erase(std::remove(read.begin(), read.end(), '|'), read.end());
            EXPECT_EQ(c.entity, read) << c.name;
        }
        if (*c.warning != '\0') {
            EXPECT_TRUE(capture.contains(c.warning)) << c.name << "\n" << capture.text();
        } else {
            EXPECT_FALSE(capture.contains("WARNING")) << c.name << "\n" << capture.text();
        }
    }
}

TEST_F(IIS7DataFragmentTest, AMemoryInsertionMakesANewBufferAndAFileInsertionCopiesNoFileData) {
    std::unique_ptr<FakeContext> context = contextWith({"m:abc", "f:0:eof"});
    // Noted before the insertion, since the chunk points to another buffer afterwards.
    const void* before = context->response.chunks()[0].buffer;
    util::ArrayList<uint8_t*> blocks(4);
    // The allocator enters its blocks in the list, which lets the test count them and tell them
    // from request memory.
    technology::iis::VectorAllocator allocator(blocks);
    IIS7DataFragment fragment(context.get(), true, capture_.get(), &allocator);
    fragment.injectRelativeFragment(1, bytes("X"));
    ASSERT_EQ(1u, blocks.size());
    EXPECT_NE(before, context->response.chunks()[0].buffer);
    EXPECT_EQ(blocks.get(0), context->response.chunks()[0].buffer);
    EXPECT_EQ("aXbc", std::string(static_cast<const char*>(context->response.chunks()[0].buffer), 4));
    // The file's bytes stay in the file: the range is split around request memory.
    fragment.injectRelativeFragment(9, bytes("<t>"));
    // Still one block: the text inserted into a file chunk lives in request memory, not in the
    // allocator's. Position 9 is 5 bytes behind the 4 of the memory chunk, so the range is cut at
    // 5.
    EXPECT_EQ(1u, blocks.size());
    EXPECT_EQ("m4 f0+5 m3 f5+eof", layout(*context));
    EXPECT_EQ("aXbc01234<t>56789", context->response.entity());
    // Follows from the second constructor argument, which is true here: more of the response is
    // still to come.
    EXPECT_FALSE(fragment.containsEndOfStream());
    // The blocks belong to whoever holds the list. The first chunk still points into one of them,
    // so they may be freed only after the last look at the entity.
    for (uint64_t i = 0; i < blocks.size(); ++i) delete[] blocks.get(i);
}

TEST_F(IIS7DataFragmentTest, ReadsStayInsideOneChunkAndGoOnBehindWhatWasInserted) {
    std::unique_ptr<FakeContext> context = contextWith({"m:abc", "f:2:5", "m:z"});
    IIS7DataFragment small(context.get(), false, capture_.get());
    // A read ends at its chunk's border even with room left: abc gives ab and c, and the file
    // range 23456 ends with a single 6.
    EXPECT_EQ("ab|c|23|45|6|z", readAll(small, 2));
    IIS7DataFragment large(context.get(), false, capture_.get());
    uint8_t none[1];
    int64_t room = 0;
    // Without room nothing is delivered and the position does not move, so the reading below still
    // begins with abc.
    EXPECT_FALSE(large.read(none, room));
    EXPECT_EQ("abc|23456|z", readAll(large, 4096));

    // An insertion behind the end of the file range just read stays at the range's end.
    std::unique_ptr<FakeContext> range = contextWith({"f:2:3", "m:z"});
    IIS7DataFragment ranged(range.get(), false, capture_.get());
    uint8_t piece[8];
    int64_t pieceLength = sizeof(piece);
    ASSERT_TRUE(ranged.read(piece, pieceLength));
    // The position is relative to the piece just read, here 234. Since 5 lies behind its 3 bytes,
    // the text goes to the end of the range, and the split leaves an empty rest, f5+0. Without
    // that limit the text would move past the z.
    ranged.insertAt(5, util::String("X"));
    EXPECT_EQ("234Xz", range->response.entity());
    EXPECT_EQ("f2+3 m1 f5+0 m1", layout(*range));

    // After a read, an insertion relative to the piece just read: the next read continues with
    // the bytes after the piece, in a memory chunk and in a file chunk that the insertion split.
    for (const char* chunk : {"m:0123456789", "f:0:eof"}) {
        std::unique_ptr<FakeContext> split = contextWith({chunk, "m:!"});
        IIS7DataFragment fragment(split.get(), false, capture_.get());
        uint8_t buffer[4];
        int64_t length = 4;
        ASSERT_TRUE(fragment.read(buffer, length));
        // Four bytes are read and three are inserted in front of the position, which has to move
        // along. In the memory chunk it goes from 4 to 7; in the file case it moves to the chunk
        // behind the inserted one, 2 bytes in. Left as it was, the next read would deliver bytes
        // twice.
        fragment.insertAt(2, util::String("<t>"));
        EXPECT_EQ("4567|89|!", readAll(fragment, 4)) << chunk;
        EXPECT_EQ("01<t>23456789!", split->response.entity()) << chunk;
    }
}

TEST_F(IIS7DataFragmentTest, ARefusingServerLeavesTheChunksAsTheyWere) {
    std::unique_ptr<FakeContext> context = contextWith({"m:abc", "f:0:eof"});
    // Refuses chunk writes from the first one on. Position 5 is 2 bytes into the file range, whose
    // shortened head would be the first write, so the refusal comes before anything has changed.
    context->response.chunkWriteResult = host::E_FAIL;
    IIS7DataFragment fragment(context.get(), false, capture_.get());
    fragment.injectRelativeFragment(5, bytes("<t>"));
    EXPECT_EQ(1, context->response.chunkWrites);
    EXPECT_TRUE(capture_.contains("Injection: error writing chunk (0x80004005)")) << capture_.text();
    EXPECT_FALSE(fragment.replace(bytes("new")));
    // One more attempt, not one for each chunk: replacing also gives up at the first refusal, and
    // its false result tells the caller that the old chunks are still in place.
    EXPECT_EQ(2, context->response.chunkWrites);
    EXPECT_EQ("abc0123456789", context->response.entity());
    EXPECT_EQ("m3 f0+eof", layout(*context));

    // The server takes the range's head and refuses the inserted chunk: the range is split with
    // nothing between, and reading goes on where it was, whichever chunk held the position.
    struct Refusal {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<int64_t> reads;  // buffer sizes of the reads before the insertion
        int64_t position;            // of the insertion, into the file range
        const char* rest;            // read afterwards
        const char* layout;
    };
    // In the second case the reads take the whole range and then ab from the memory chunk. The
    // split pushes that chunk one place back, so the reading position must follow it to go on with
    // cdef. In both cases the text is lost but no byte of the page is lost or doubled.
    const Refusal refusals[] = {
        {"position inside the range", {"f:0:eof", "m:!"}, {4}, 2, "4567|89|!", "f0+2 f2+eof m1"},
        {"position in a later chunk", {"f:0:eof", "m:abcdef"}, {4096, 2}, 4, "cdef", "f0+4 f4+eof m6"},
    };
    for (const Refusal& r : refusals) {
        std::unique_ptr<FakeContext> split = contextWith(r.chunks);
        // One write passes and the next fails, which stops the insertion after the range's head
        // has been shortened. The rest of the range must then be put back, or the page would end
        // at the cut.
        split->response.chunkWritesAccepted = 1;
        split->response.chunkWriteResult = host::E_FAIL;
        IIS7DataFragment half(split.get(), false, capture_.get());
        std::vector<uint8_t> buffer(4096);
        for (int64_t size : r.reads) {
            int64_t length = size;
            ASSERT_TRUE(half.read(buffer.data(), length)) << r.name;
        }
        half.injectRelativeFragment(r.position, bytes("<t>"));
        EXPECT_EQ(2, split->response.chunkWrites) << r.name;
        EXPECT_EQ(r.layout, layout(*split)) << r.name;
        EXPECT_EQ(r.rest, readAll(half, 4)) << r.name;
    }

    // A file chunk whose descriptor is not open: its length counts 0, reading it fails.
    std::unique_ptr<FakeContext> closed = contextWith({"m:abc"});
    // The descriptor is -1, for which fstat reports error 9, a bad file descriptor. The log shows
    // the same number in hexadecimal.
    closed->response.appendChunk(host::DataChunk{host::DATA_CHUNK_FROM_FILE_HANDLE, nullptr, 0, -1, 0, TO_EOF});
    IIS7DataFragment unreadable(closed.get(), true, capture_.get());
    EXPECT_EQ(3, unreadable.getLength());
    EXPECT_TRUE(capture_.contains("Injection: unable to determine file size (0x00000009)")) << capture_.text();
    uint8_t buffer[8];
    int64_t length = sizeof(buffer);
    // The first read is served from memory and succeeds; the closed file is reached only by the
    // second. Counting a length tolerates the broken chunk, reading it throws, because missing
    // content cannot be passed off as the end.
    ASSERT_TRUE(unreadable.read(buffer, length));
    length = sizeof(buffer);
    try {
        unreadable.read(buffer, length);
        ADD_FAILURE() << "read a closed file";
    } catch (const technology::iis::WinAPIException& e) {
        EXPECT_STREQ("fstat failed: 9", e.what());
    }

    // The server accepts chunks again, so that memory is the only thing that fails. Position 1
    // needs a new buffer for the memory chunk, position 5 a buffer for the text put between the
    // file ranges. Both throw before a chunk is touched, and the entity stays whole.
    context->allocationFails = true;
    context->response.chunkWriteResult = host::S_OK;
    EXPECT_THROW(fragment.injectRelativeFragment(1, bytes("X")), std::bad_alloc);
    EXPECT_THROW(fragment.injectRelativeFragment(5, bytes("X")), std::bad_alloc);
    EXPECT_EQ("abc0123456789", context->response.entity());
}

TEST_F(IIS7DataFragmentTest, TheTrafficLogDescribesEveryChunkAndMarkersAreRefused) {
    std::unique_ptr<FakeContext> context = contextWith({"m:a\tb", "f:2:5"});
    context->response.appendChunk(host::DataChunk{host::DATA_CHUNK_FROM_FRAGMENT_CACHE, nullptr, 0, -1, 0, 0});
    // A value outside the known kinds: the description has to name it as unknown and go on, not
    // stop.
    context->response.appendChunk(host::DataChunk{static_cast<host::DataChunkType>(9), nullptr, 0, -1, 0, 0});
    IIS7DataFragment fragment(context.get(), false, capture_.get());
    // The expected text goes through the same quoting as the log, so the test does not depend on
    // how a tab is written there.
    const std::string quoted = technology::ws::quoteForLog(reinterpret_cast<const uint8_t*>("a\tb"), 3).c_str();
    EXPECT_EQ("chunk/memory('" + quoted + "')+chunk/fileHandle(file:'" + path_ +
                  "',ofs:2,len:5)+chunk/fragmentCache+chunk/unknown",
              fragment.describeChunks().c_str());
    // The description copes with chunks of any kind, but a length would have to include bytes that
    // cannot be counted, so asking for it throws.
    EXPECT_THROW(fragment.getLength(), std::exception);
    // The three marker calls neither throw nor change a chunk. They leave one message each with
    // the name of the call, and the entity below is the original one.
    fragment.setMarker(0, util::String("x"));
    fragment.setSlidingMarker(1);
    fragment.injectAtAllMarkers();
    for (const char* operation : {"setMarker", "setSlidingMarker", "injectAtAllMarkers"}) {
        EXPECT_TRUE(capture_.contains(std::string("Unexpected call to IIS7DataFragment::") + operation +
                                      " => HTML injection may not work as expected"))
            << operation;
    }
    EXPECT_EQ("a\tb23456", context->response.entity());
}

// The page through the IIS request: a core whose "shop" application (paths holding "/shop")
// has end-user monitoring on with its agent in one script tag.
class IIS7ResponseTest : public IIS7DataFragmentTest {
protected:
    // Ends after the source attribute, without the closing bracket, so further attributes do not
    // matter. The script's name keeps it from matching the page's own script tags.
    static constexpr const char* TAG_START = "<script type=\"text/javascript\" src=\"/qvagent_shop.js\"";

    void SetUp() override {
        // Overriding hides the base version, which resets the debug flags and writes the small
        // file, so it has to be called here.
        IIS7DataFragmentTest::SetUp();
        // The file holds the same bytes that the memory chunks are cut from, so an offset means
        // the same place in either source.
        ASSERT_TRUE(testsupport::writeWholeFile(pagePath_, testsupport::filterTestPage()));
        auto core = std::make_unique<MemoryCore>();
        core->log = capture_.get();
        technology::ws::config::KivoSensorConfig& sensor = core->configuration->kivoSensorConfig;
        sensor.kivoSensorActive.set(true);
        auto* shop = new technology::ws::config::ApplicationConfiguration();
        shop->name.set("shop");
        shop->captureUserSide.set(true);
        shop->injectionStrategy.set(technology::ws::config::ApplicationConfiguration::STRATEGY_SINGLE_TAG);
        shop->agentUri.set("/qvagent_shop.js");
        shop->debugAgentUri.set("/qvagent_shop.js");
        technology::ws::config::StringPatternEx pattern;
        pattern.pattern = agent::InjectionPattern("/shop", agent::InjectionPattern::MATCH_CONTAINS, false);
        util::ArrayList<technology::ws::config::StringPatternEx> patterns;
        patterns.add(pattern);
        shop->patterns.set(patterns);
        sensor.addApplication(shop);
        // Moving the core empties the local pointer, so the configuration and the log must be
        // complete before this line.
        moduleContext_ = std::make_unique<technology::iis::IIS7ModuleContext>(std::move(core), nullptr, 0x80005);
    }

    // Begin-request, one send of the context's chunks, the end; the entity as sent.
    std::string serve(FakeContext& context) {
        context.serverVariables["REQUEST_METHOD"] = "GET";
        context.response.headers.emplace_back("Content-Type", "text/html");
        // Announces the page's length without the tag. The module has to correct it when it
        // inserts one, otherwise the client would cut off the end of the page.
        context.response.headers.emplace_back("Content-Length", std::to_string(testsupport::filterTestPage().size()));
        auto* request = new technology::iis::IIS7Request(&moduleId_, moduleContext_.get(), nullptr);
        testsupport::iis::FakeProvider provider;
        request->OnBeginRequest(&context, &provider);
        request->OnSendResponse(&context, &provider);
        // The request is created with new and not deleted here; Dispose is the last call on it,
        // and it must not be used afterwards. The entity is taken from the context, which the
        // caller owns.
        request->Dispose();
        return context.response.entity();
    }

    // The page chunked at the cuts: memory chunks, file ranges, or the two taking turns.
    std::unique_ptr<FakeContext> chunked(const std::string& kind, const std::vector<size_t>& cuts) {
        // The path contains /shop, which the pattern of the configured application looks for. With
        // another path no tag would be expected.
        auto context = std::make_unique<FakeContext>(std::make_unique<FakeRequest>("http://h/shop/page.html"));
        const std::string& page = testsupport::filterTestPage();
        size_t at = 0;
        for (size_t i = 0; at < page.size(); ++i) {
            // When the cuts are used up, one last chunk takes the rest, and a cut longer than the
            // rest is shortened to it. No cuts at all give the page as a single chunk; the cut 1
            // gives one byte and then everything else.
            const size_t length = i < cuts.size() ? std::min(cuts[i], page.size() - at) : page.size() - at;
            const bool file = kind == "file" || (kind == "mixed" && i % 2 == 1);
            if (file) {
                // The last range is open-ended and the others have a length, so a page in several
                // file chunks covers both forms.
                context->response.appendFile(pagePath_, at, at + length == page.size() ? TO_EOF : length);
            } else {
                context->response.appendEntity(page.substr(at, length));
            }
            at += length;
        }
        return context;
    }

    // The tag's position, and the output without it; npos when there is none.
    static size_t untagged(const std::string& output, std::string& rest) {
        const size_t at = output.find(TAG_START);
        rest = output;
        if (at == std::string::npos) return at;
        const size_t end = output.find("</script>", at);
        // The closing tag has 9 characters and goes too. What is left must equal the page byte for
        // byte if the tag was the only change.
        rest.erase(at, end + 9 - at);
        return at;
    }

    int moduleId_ = 0;
    // The scratch directory belongs to the base class, which is complete before this member is
    // initialized.
    std::string pagePath_ = scratch_.file("page.html");
    // Destroyed before the members of the base class, among them the log capture that the core
    // writes to.
    std::unique_ptr<technology::iis::IIS7ModuleContext> moduleContext_;
};

TEST_F(IIS7ResponseTest, PagesFromMemoryFileAndMixedChunksGetTheTagAtTheSamePlaceHoweverCut) {
    const std::string& page = testsupport::filterTestPage();
    // The tag belongs right before the page's first own script, so its offset in the output equals
    // the offset of that script in the original page.
    const size_t place = page.find("<script src=\"app.js\">");
    std::vector<std::vector<size_t>> cutLists = {
        {},                            // one chunk
        {1},                           // the first byte alone
        {place},                       // a cut right at the tag's place
        {place - 1, 2},                // the place inside a two-byte chunk
        {place - 3, 3, 1},             // the place at a chunk's end
        {100, 1000, 2000, 900, 4000},  // chunks of several kilobytes
        {1023, 1, 1024, 1025},         // around the read's 1024-byte scratch size
    };
    // A fixed seed keeps the cuts the same from run to run, so a failure can be repeated. With the
    // seven lists above there are eleven, each served from three kinds of chunks.
    std::mt19937 random(7);
    for (int i = 0; i < 4; ++i) cutLists.push_back(testsupport::randomCuts(page.size(), 700, 1, random));
    for (const char* kind : {"memory", "file", "mixed"}) {
        for (const std::vector<size_t>& cuts : cutLists) {
            std::unique_ptr<FakeContext> context = chunked(kind, cuts);
            const std::string output = serve(*context);
            std::string rest;
            EXPECT_EQ(place, untagged(output, rest)) << kind << " cut into " << cuts.size() + 1;
            // Finding the tag at its place is not enough: a byte lost or doubled at a chunk border
            // shows only in the rest.
            EXPECT_EQ(page, rest) << kind << " cut into " << cuts.size() + 1;
            EXPECT_EQ(std::to_string(output.size()), context->response.header("Content-Length")) << kind;
        }
    }
}

TEST_F(IIS7ResponseTest, RequestsAndTheirBytesReachTheMetrics) {
    auto core = std::make_unique<MemoryCore>();
    core->log = capture_.get();
    core->host.settings.enableWebserverMetrics = true;
    // Taken before the core is moved away. The module context owns the object from then on, so the
    // reference holds as long as that context is not replaced.
    MemoryCore& memory = *core;
    // Replaces the context from the fixture. The new core enables the metrics and has no shop
    // application set up here.
    moduleContext_ = std::make_unique<technology::iis::IIS7ModuleContext>(std::move(core), nullptr, 0x80005);
    ASSERT_NE(nullptr, moduleContext_->getMetrics());
    std::unique_ptr<FakeContext> first = chunked("mixed", {100, 200});
    const std::string output = serve(*first);
    // Estimated after the request was served, so that the headers are counted as they went out.
    const int64_t head = technology::iis::estimateResponseHeadersSize(first->response.GetRawResponse());
    std::unique_ptr<FakeContext> second = chunked("file", {});
    const std::string secondOutput = serve(*second);
    const int64_t secondHead = technology::iis::estimateResponseHeadersSize(second->response.GetRawResponse());
    // Called directly, so the record is written now and the test need not wait.
    moduleContext_->getMetrics()->run();
    std::string record;
    for (const std::string& sent : memory.records()) {
        if (sent.find("sendWebserverMetrics") != std::string::npos) record = sent;
    }
    // Two requests, then the bytes of both bodies and both heads in one sum. The text is compared
    // as a part of the record, which may go on behind it.
    const std::string expected =
        "sendWebserverMetrics " + std::to_string(testsupport::MemoryReportPool::SLAVE_ID) + " 2 " +
        std::to_string(static_cast<int64_t>(output.size() + secondOutput.size()) + head + secondHead) + " 0 0 0 ";
    EXPECT_NE(std::string::npos, record.find(expected)) << expected << "\n" << record;
}

TEST_F(IIS7ResponseTest, AnUnknownChunkKindLeavesTheResponseUnchanged) {
    std::unique_ptr<FakeContext> context = chunked("memory", {});
    // The page is complete in the first chunk, tag place included, and only the added one is of a
    // kind the fragment cannot handle. The response still has to go out untouched, so the failure
    // must not leave a tag half inserted.
    context->response.appendChunk(host::DataChunk{host::DATA_CHUNK_FROM_FRAGMENT_CACHE, nullptr, 0, -1, 0, 0});
    const std::string output = serve(*context);
    EXPECT_EQ(testsupport::filterTestPage(), output);
    EXPECT_EQ("m" + std::to_string(output.size()) + " ?", layout(*context));
    // The exception ends inside the module as a log line. Had it left OnSendResponse, the test
    // would have failed before reaching this point.
    EXPECT_TRUE(capture_.contains("in OnSendResponse: Unknown HTTP data chunk")) << capture_.text();
}

}  // namespace
