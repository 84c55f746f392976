// The gzip stage: later stages read plain text; each fragment goes out with the compressed bytes
// of its own data (block flush) or decompressed; the output is one stream over the response.
#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "StageProbe.h"
#include "support/base/LogCapture.h"
#include "support/ws/FilterChainRig.h"
#include "support/ws/MemoryFragment.h"
#include "technology/webserver/filter/GzipFilterWrapper.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"

namespace {

using filtertest::StageProbe;
using technology::ws::WebserverDebugFlags;
using technology::ws::filter::DataStreamFilter;
using technology::ws::filter::GzipDataFragment;
using technology::ws::filter::GzipFilterWrapper;

// Both vectors get one entry per fragment in sending order, so index i in either of them refers to
// the same fragment.
struct Sent {
    std::vector<std::string> pieces;
    std::vector<int32_t> statuses;
};

// Runs the stage with the probe behind it over the fragments.
Sent feed(GzipFilterWrapper& stage, const std::vector<std::string>& fragments) {
    Sent sent;
    for (size_t i = 0; i < fragments.size(); ++i) {
        // The end flag goes to the fragment where i + 1 equals the count. A single fragment is
        // therefore first and last at once, and an empty list sends nothing and signals no end.
        testsupport::MemoryFragment fragment(fragments[i], i + 1 == fragments.size());
        sent.statuses.push_back(stage.process(&fragment));
        // process() rewrites the fragment in place, so its data is read after the call and kept
        // before the fragment goes out of scope.
        sent.pieces.push_back(fragment.data());
    }
    return sent;
}

// The rest of the body is appended behind the listed lengths, so n lengths give n + 1 pieces.
// Lengths {0, 100} give an empty piece, 100 bytes and the remainder. The lengths must not add up
// to more than the body, because the last substr() would then throw; an exact fit leaves an empty
// last piece.
std::vector<std::string> split(const std::string& body, std::vector<size_t> lengths) {
    std::vector<std::string> pieces;
    size_t position = 0;
    for (size_t length : lengths) {
        pieces.push_back(body.substr(position, length));
        position += length;
    }
    pieces.push_back(body.substr(position));
    return pieces;
}

std::string join(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
}

// 41 bytes of opening, 6290 bytes of numbered lines and 14 bytes of closing make 6345 bytes, more
// than the cuts used in the tests below add up to.
const std::string kPage = [] {
    std::string page = "<html><head><title>t</title></head><body>";
    for (int i = 0; i < 400; ++i) page += "<p>line " + std::to_string(i) + "</p>\n";
    return page + "</body></html>";
}();

struct ModeCase {
    bool inputCompressed;
    bool compressOutput;
    int32_t mode;
    const char* description;
};

TEST(GzipFilterWrapper, ModeAndDescriptionFollowTheTwoFlags) {
    const ModeCase cases[] = {{true, true, 1, "Gzip(recompress)"},
                              {false, true, 2, "Gzip(compress)"},
                              {true, false, 3, "Gzip(decompress)"},
                              {false, false, 4, "Gzip(none)"}};
    for (const ModeCase& c : cases) {
        GzipFilterWrapper stage(nullptr, true, c.inputCompressed, c.compressOutput);
        EXPECT_EQ(stage.getMode(), c.mode);
        EXPECT_STREQ(stage.describe().c_str(), c.description);
    }
}

TEST(GzipFilterWrapper, WithoutNextStageThePayloadIsUninteresting) {
    GzipFilterWrapper stage(nullptr, true, true, true);
    // "abc" is not valid gzip although the stage is set to decompress. Getting it back unchanged
    // shows that the stage leaves the payload alone when next is null.
    testsupport::MemoryFragment fragment("abc", true);
    EXPECT_EQ(stage.process(&fragment), DataStreamFilter::UNINTERESTING);
    EXPECT_EQ(fragment.data(), "abc");
}

// Block flush: the compressed stream read up to the end of fragment k gives exactly the plain text
// of fragments 1..k, and only the last fragment ends the stream.
TEST(GzipFilterWrapper, CompressEachFragmentCarriesItsOwnData) {
    for (bool isGzip : {true, false}) {
        GzipFilterWrapper stage(nullptr, isGzip, false, true);
        StageProbe probe;
        stage.next = &probe;
        // The four lengths add up to 3721, so the fifth fragment carries the remaining 2624 bytes.
        // The one-byte start checks that even a tiny fragment is flushed with its own data.
        std::vector<std::string> plain = split(kPage, {1, 700, 3000, 20});
        Sent sent = feed(stage, plain);
        // One inflate state serves the whole loop, because the pieces form a single stream and
        // later ones can refer back to earlier text. A new state per piece would fail from the
        // second piece on.
        z_stream stream{};
        // 31 is the largest window (15) plus 16 for the gzip wrapper; a negative 15 selects raw
        // deflate without header or trailer.
        ASSERT_EQ(inflateInit2(&stream, isGzip ? 31 : -15), Z_OK);
        for (size_t i = 0; i < sent.pieces.size(); ++i) {
            // The 64 spare bytes leave room for more than the expected text, so data that belongs
            // to a later fragment would show up as a mismatch instead of being cut off.
            std::string out(plain[i].size() + 64, '\0');
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sent.pieces[i].data()));
            stream.avail_in = static_cast<uInt>(sent.pieces[i].size());
            stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
            stream.avail_out = static_cast<uInt>(out.size());
            int rc = inflate(&stream, Z_SYNC_FLUSH);
            // avail_out is the space left unused, so the difference is what inflate wrote. Without
            // the resize the zero filling would take part in the comparison.
            out.resize(out.size() - stream.avail_out);
            EXPECT_EQ(out, plain[i]) << "fragment " << i;
            EXPECT_EQ(rc, i + 1 == sent.pieces.size() ? Z_STREAM_END : Z_OK) << "fragment " << i;
        }
        inflateEnd(&stream);
        // The probe must have seen the plain text in the same five portions, whatever the output
        // format is.
        EXPECT_EQ(probe.passes, plain);
    }
}

TEST(GzipFilterWrapper, EmptyFirstFragmentShowsNothingThatPass) {
    testsupport::LogCapture capture;
    GzipFilterWrapper stage(capture.get(), true, true, false);
    StageProbe probe;
    stage.next = &probe;
    // A first length of 0 makes three fragments: an empty one, 100 bytes and the rest. The stage
    // then has to start decompressing without any input.
    std::vector<std::string> fragments = split(testsupport::compressBody(kPage, true), {0, 100});
    Sent sent = feed(stage, fragments);
    EXPECT_TRUE(capture.contains("GzipDataFragment: immediate end of stream on input initialization"));
    ASSERT_EQ(probe.passes.size(), 3u);
    // The probe is still called for the empty fragment and gets an empty text, so a later stage
    // must cope with a pass that has no data.
    EXPECT_EQ(probe.passes[0], "");
    EXPECT_EQ(join(sent.pieces), kPage);
}

// Once the injector gave up, every later fragment is still decompressed: the client was told the
// response is not compressed.
TEST(GzipFilterWrapper, DecompressGoesOnAfterTheInjectorGaveUp) {
    GzipFilterWrapper stage(nullptr, true, true, false);
    StageProbe probe(nullptr, DataStreamFilter::UNINTERESTING);
    stage.next = &probe;
    // Three cuts of 50 bytes leave the fourth fragment with the rest of the compressed page and
    // the end flag.
    std::vector<std::string> fragments = split(testsupport::compressBody(kPage, true), {50, 50, 50});
    Sent sent = feed(stage, fragments);
    // The probe gives up in its first pass, yet the stage answers 1 for as long as it has
    // fragments left to decompress, and 3 only with the last one. Passing on the probe's answer at
    // once would let the remaining fragments out compressed.
    EXPECT_EQ(sent.statuses, (std::vector<int32_t>{1, 1, 1, 3}));
    EXPECT_EQ(probe.passes.size(), 1u);
    EXPECT_EQ(join(sent.pieces), kPage);
}

// Data behind the end of the compressed input goes nowhere: the output stays one clean stream.
TEST(GzipFilterWrapper, DataAfterTheCompressedStreamIsDropped) {
    const bool inputCompressed = true;
    for (bool compressOutput : {true, false}) {
        GzipFilterWrapper stage(nullptr, true, inputCompressed, compressOutput);
        StageProbe probe;
        stage.next = &probe;
        // The compressed stream ends exactly with the first fragment, so the other two consist
        // only of surplus data, and the end flag arrives with the last of them.
        Sent sent = feed(stage, {testsupport::compressBody(kPage, true), "TRAILING GARBAGE", "more"});
        std::string page;
        if (compressOutput) {
            EXPECT_TRUE(testsupport::decompressBody(join(sent.pieces), true, page));
        } else {
            page = join(sent.pieces);
        }
        EXPECT_EQ(page, kPage);
    }
}

TEST(GzipFilterWrapper, CorruptInputIsReported) {
    testsupport::LogCapture capture;
    GzipFilterWrapper stage(capture.get(), true, true, true);
    StageProbe probe;
    stage.next = &probe;
    // The second fragment checks that the stage can still be called after inflate has failed. Only
    // the log is compared here, not what is sent.
    feed(stage, {"this is not gzip data at all", "nor this"});
    EXPECT_TRUE(capture.contains("inflate returns error: incorrect header check"));
}

TEST(GzipFilterWrapper, DebugTrafficQuotesTheRawInput) {
    // The flag is set through a static call and outlives this test, hence the reset() below. The
    // inner block ends the stage while the flag is still on.
    WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_TRAFFIC, true);
    testsupport::LogCapture capture;
    {
        GzipFilterWrapper stage(capture.get(), true, true, false);
        StageProbe probe;
        stage.next = &probe;
        feed(stage, {testsupport::compressBody("x", true)});
    }
    WebserverDebugFlags::reset();
    // The doubled backslashes make this look for the escaped text in the log, not for the raw
    // bytes. 1f 8b 08 is how a gzip header with the deflate method begins.
    EXPECT_TRUE(capture.contains("[debugTraffic] GzipDataFragment read(init) \"\\x1f\\x8b\\x08"));
}

// Streams of a response that never reached its end are ended with the stage (the leak check of
// the sanitizer build sees it otherwise).
TEST(GzipFilterWrapper, ResponseCutShortEndsItsStreams) {
    GzipFilterWrapper stage(nullptr, true, true, true);
    StageProbe probe;
    stage.next = &probe;
    // Only the first 200 bytes arrive and the end flag is false, so the stage is destroyed with
    // its input and output streams still open.
    testsupport::MemoryFragment fragment(testsupport::compressBody(kPage, true).substr(0, 200), false);
    EXPECT_EQ(stage.process(&fragment), DataStreamFilter::NEED_MORE_DATA);
}

TEST(GzipDataFragment, RefusesTheMarkerOperations) {
    testsupport::LogCapture capture;
    GzipDataFragment fragment(capture.get(), true, GzipFilterWrapper::MODE_RECOMPRESS);
    fragment.setMarker(0, "x");
    fragment.setSlidingMarker(1);
    fragment.injectAtAllMarkers();
    for (const char* operation : {"setMarker", "setSlidingMarker", "injectAtAllMarkers"}) {
        EXPECT_TRUE(capture.hasLineEndingWith(std::string("Unexpected call to GzipDataFragment::") + operation +
                                              " => HTML injection may not work as expected"))
            << operation;
    }
    // The refused calls leave no trace but the log line: the marker set at 0 was not kept.
    EXPECT_FALSE(fragment.hasPendingInsertions());
}

}  // namespace
