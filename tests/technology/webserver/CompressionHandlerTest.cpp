/*
 * Tests how a request settles compression on both sides: what it takes from the client's
 * Accept-Encoding, and how the response's Content-Encoding, Vary and Content-Length follow the
 * gzip stage put into the filter chain. Each test fills the header fields first, then calls the
 * handler or setupResponseFilters, which read and rewrite those fields. The last two tests push
 * real bodies through the gzip stage and an HTML injector, and compare the bytes and headers that
 * come out.
 */
#include "technology/webserver/CompressionHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ws/FilterChainRig.h"
#include "support/ws/MemoryFragment.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/filter/AutoHtmlInjector.h"
#include "technology/webserver/filter/GzipFilterWrapper.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"

namespace {

using technology::ws::CompressionHandler;
using technology::ws::WebserverDebugFlags;
using testsupport::FieldRequest;
using testsupport::MemoryCore;

// While this flag is set, prepareAcceptEncoding leaves the request header alone and promises no
// encoding.
constexpr uint64_t SUPPRESS_HEADER_MODIFICATION = 0x200000;

// The debug flags are static state shared by the whole process, so they are reset before and after
// each test; otherwise a flag set in one test would change the next.
class CompressionHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { WebserverDebugFlags::reset(); }
    void TearDown() override { WebserverDebugFlags::reset(); }
    MemoryCore core_;
};

TEST_F(CompressionHandlerTest, AcceptEncodingIsTakenAwayForGzipOrDeflate) {
    struct Case {
        const char* name;
        const char* acceptEncoding;
        bool enabled;
        bool suppressed;
        // The encoding the handler takes on itself to produce; empty when it takes on none.
        const char* compressWith;
        const char* header;
    };
    const Case cases[] = {
        {"gzip in any case", "br, GZIP", true, false, "gzip", "<none>"},
        {"gzip before deflate", "deflate, gzip", true, false, "gzip", "<none>"},
        {"deflate", "deflate", true, false, "deflate", "<none>"},
        {"neither", "br", true, false, "", "br"},
        {"not enabled", "gzip", false, false, "", "gzip"},
        {"header modification suppressed", "gzip", true, true, "", "gzip"},
        {"no header", nullptr, true, false, "", "<none>"},
    };
    for (const Case& c : cases) {
        // Set on every row, to false as well, so that the suppressed row does not affect the one
        // after it.
        WebserverDebugFlags::set(SUPPRESS_HEADER_MODIFICATION, c.suppressed);
        FieldRequest request(core_);
        if (c.acceptEncoding != nullptr) request.requestHeaders.emplace_back("Accept-Encoding", c.acceptEncoding);
        CompressionHandler& handler = request->getCompressionHandler();
        if (c.enabled) handler.enable();
        handler.prepareAcceptEncoding();
        EXPECT_STREQ(c.compressWith, handler.getCompressWith().c_str()) << c.name;
        // The header is removed exactly when an encoding is promised. The row without a header
        // therefore expects false, although the field is absent there too.
        EXPECT_EQ(*c.compressWith != 0, handler.isAcceptEncodingRemoved()) << c.name;
        EXPECT_EQ(c.header, FieldRequest::header(request.requestHeaders, "Accept-Encoding")) << c.name;
    }
}

TEST_F(CompressionHandlerTest, ResponseHeadersFollowWhatTheGzipStageDoes) {
    // What happened before the response arrived: nothing, a promise made from the request's
    // "deflate", or a body known to be gzip although the response does not say so.
    enum Prepared { NONE, DEFLATE_PROMISED, GZIP_WITHOUT_HEADER };
    struct Case {
        const char* name;
        Prepared prepared;
        const char* contentEncoding;  // of the response; null for none
        const char* vary;
        // Whether a body that passes the injector is compressed again. For a gzip response it
        // decides between recompressing and only decompressing; for a promised deflate it decides
        // whether there is a stage at all.
        bool compressInjected;
        const char* resultEncoding;
        const char* resultVary;
        int32_t stageMode;  // 0 for no gzip stage
    };
    using W = technology::ws::filter::GzipFilterWrapper;
    // Vary follows the final encoding. When the body leaves decompressed, Accept-Encoding is cut
    // from the list, so "Accept-Encoding, Cookie" becomes "Cookie", and a list with no other entry
    // disappears. When the body is compressed here, Accept-Encoding is added unless Vary is "*",
    // which already covers every header.
    const Case cases[] = {
        {"gzip decompressed only", NONE, "gzip", "Accept-Encoding, Cookie", false, "<none>", "Cookie",
         W::MODE_DECOMPRESS},
        {"vary of only accept-encoding", NONE, "gzip", "accept-encoding", false, "<none>", "<none>",
         W::MODE_DECOMPRESS},
        {"gzip recompressed", NONE, "gzip", "Accept-Encoding, Cookie", true, "gzip", "Accept-Encoding, Cookie",
         W::MODE_RECOMPRESS},
        {"deflate promised, vary extended", DEFLATE_PROMISED, nullptr, "Cookie", true, "deflate",
         "Cookie, Accept-Encoding", W::MODE_COMPRESS},
        {"deflate promised, vary star", DEFLATE_PROMISED, nullptr, "*", true, "deflate", "*", W::MODE_COMPRESS},
        {"deflate promised, no vary", DEFLATE_PROMISED, nullptr, nullptr, true, "deflate", "Accept-Encoding",
         W::MODE_COMPRESS},
        {"deflate promised, setting off", DEFLATE_PROMISED, nullptr, "Cookie", false, "<none>", "Cookie", 0},
        {"plain response", NONE, nullptr, "Cookie", true, "<none>", "Cookie", 0},
        {"compressed without header", GZIP_WITHOUT_HEADER, nullptr, "Accept-Encoding", false, "<none>", "<none>",
         W::MODE_DECOMPRESS},
        // No stage can decode it: the body and its headers leave as they came.
        {"unknown encoding", NONE, "br", "Accept-Encoding", false, "br", "Accept-Encoding", 0},
    };
    for (const Case& c : cases) {
        FieldRequest request(core_);
        // Present on every row, but it leads to a promise only where prepareAcceptEncoding is
        // called below.
        request.requestHeaders.emplace_back("Accept-Encoding", "deflate");
        CompressionHandler& handler = request->getCompressionHandler();
        handler.enable();
        if (c.prepared == DEFLATE_PROMISED) handler.prepareAcceptEncoding();
        if (c.prepared == GZIP_WITHOUT_HEADER) handler.setCompressedWith("gzip");
        if (c.contentEncoding != nullptr) request.responseHeaders.emplace_back("Content-Encoding", c.contentEncoding);
        if (c.vary != nullptr) request.responseHeaders.emplace_back("Vary", c.vary);
        // Has to run after the response fields are filled in, because it picks the stage from them
        // and rewrites them.
        request->setupResponseFilters(c.compressInjected, false);
        EXPECT_EQ(c.resultEncoding, FieldRequest::header(request.responseHeaders, "Content-Encoding")) << c.name;
        EXPECT_EQ(c.resultVary, FieldRequest::header(request.responseHeaders, "Vary")) << c.name;
        // The cast gives null for an empty chain and for a head of another type, so a stageMode of
        // 0 means that no gzip stage is at the head.
        auto* stage = dynamic_cast<W*>(request->getFilterChain().head());
        EXPECT_EQ(c.stageMode != 0, stage != nullptr) << c.name;
        if (stage != nullptr) {
            EXPECT_EQ(c.stageMode, stage->getMode()) << c.name;
        }
    }
}

TEST_F(CompressionHandlerTest, MergeTakesOverWhatTheEnclosingRequestSettled) {
    FieldRequest main(core_);
    main.requestHeaders.emplace_back("Accept-Encoding", "gzip");
    main->getCompressionHandler().enable();
    main->getCompressionHandler().prepareAcceptEncoding();
    // This request has no Accept-Encoding and is not enabled, so both values checked below can
    // only come from the merge.
    FieldRequest sub(core_);
    sub->getCompressionHandler().mergeFrom(main->getCompressionHandler());
    EXPECT_TRUE(sub->getCompressionHandler().isAcceptEncodingRemoved());
    EXPECT_STREQ("gzip", sub->getCompressionHandler().getCompressWith().c_str());
}

// A gzip page recompressed after the injection: Content-Length holds only when the whole body
// was in the injected fragment.
TEST_F(CompressionHandlerTest, ARecompressedInjectedBodyKeepsContentLengthOnlyWhenWhole) {
    const std::string page = "<html><head><title>t</title></head><body>" + std::string(3000, 'b') + "</body></html>";
    const std::string compressed = testsupport::compressBody(page, true);
    for (const bool whole : {true, false}) {
        MemoryCore core;
        FieldRequest request(core);
        request.requestHeaders.emplace_back("User-Agent", "qvHealthCheck");
        request.responseHeaders = {{"Content-Type", "text/html"},
                                   {"Content-Encoding", "gzip"},
                                   {"Content-Length", std::to_string(compressed.size())}};
        request->startRequest(-1);
        request->setupResponseFilters(true, false);
        // Appended after setupResponseFilters has placed the gzip stage, so the injector sits
        // behind it and works on decompressed HTML.
        request->getFilterChain().append(
            std::make_unique<technology::ws::filter::AutoHtmlInjector>(nullptr, "<script>x</script>", false));
        std::string output;
        // Half of an odd size is rounded down, which gives three fragments rather than two: 101
        // bytes are cut into 50, 50 and 1. The loop and the end test below handle both cases.
        const size_t cut = whole ? compressed.size() : compressed.size() / 2;
        for (size_t at = 0; at < compressed.size(); at += cut) {
            // The second argument marks the last fragment. For 101 bytes it is false at 50, since
            // 50 + 50 is less than 101, and true at 100.
            testsupport::MemoryFragment fragment(compressed.substr(at, cut), at + cut >= compressed.size());
            request->processResponseFragment(fragment);
            // Processing changes the fragment in place, so its data is collected only afterwards.
            output += fragment.data();
        }
        std::string plain;
        // The pieces joined together must form one complete gzip stream, however the input was
        // cut.
        ASSERT_TRUE(testsupport::decompressBody(output, true, plain)) << whole;
        EXPECT_NE(std::string::npos, plain.find("<script>x</script>")) << whole;
        EXPECT_TRUE(request->isInjected()) << whole;
        // For a whole body the field must give the size of the recompressed output, not the size
        // the server announced. For a split body it must be gone.
        EXPECT_EQ(whole ? std::to_string(output.size()) : std::string("<none>"),
                  FieldRequest::header(request.responseHeaders, "Content-Length"))
            << whole;
    }
}

// A body that cannot be decompressed goes out as it came: recompressed or decompressed, it keeps
// its Content-Encoding, so that the client reads it as the server sent it.
TEST_F(CompressionHandlerTest, AnUnreadableBodyPassesUnchangedWithItsEncoding) {
    const std::string page = "<html><head><title>t</title></head><body>" + std::string(3000, 'b') + "</body></html>";
    const std::string gzip = testsupport::compressBody(page, true);
    // Two ways to fail: plain HTML that is only labelled gzip, and a real gzip stream that starts
    // correctly but breaks off halfway.
    const struct {
        const char* name;
        std::string body;
    } bodies[] = {{"not compressed", page}, {"truncated", gzip.substr(0, gzip.size() / 2)}};
    for (const auto& b : bodies) {
        for (const bool compressInjected : {true, false}) {
            SCOPED_TRACE(std::string(b.name) + (compressInjected ? ", recompressed" : ", decompressed"));
            MemoryCore core;
            FieldRequest request(core);
            request.requestHeaders.emplace_back("User-Agent", "qvHealthCheck");
            request.responseHeaders = {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}};
            request->startRequest(-1);
            request->setupResponseFilters(compressInjected, false);
            request->getFilterChain().append(
                std::make_unique<technology::ws::filter::AutoHtmlInjector>(nullptr, "<script>x</script>", false));
            // Marked as the last fragment, so the truncated stream cannot be completed by later
            // data.
            testsupport::MemoryFragment fragment(b.body, true);
            request->processResponseFragment(fragment);
            // Compared inside EXPECT_TRUE, so that a failure does not print the binary bodies.
            EXPECT_TRUE(fragment.data() == b.body);
            // Expected in both rounds, unlike the table above, where a gzip response that is only
            // decompressed loses this field.
            EXPECT_EQ("gzip", FieldRequest::header(request.responseHeaders, "Content-Encoding"));
            // Holds even for the body that is readable HTML: as it failed to decompress, the
            // script must not be put into it.
            EXPECT_FALSE(request->isInjected());
        }
    }
}

}  // namespace
