// The UTF-16 stage: the injector reads one byte per code unit, and its insertions land at the
// code units' byte positions in the stream's byte order; other data passes untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StageProbe.h"
#include "support/ws/FilterChainRig.h"
#include "support/base/LogCapture.h"
#include "support/ws/MemoryFragment.h"
#include "technology/webserver/filter/Utf16FilterWrapper.h"

namespace {

using filtertest::StageProbe;
using technology::ws::filter::DataFragment;
using technology::ws::filter::Utf16FilterWrapper;

// One entry per fragment in each list: the single-byte text the probe read, and the fragment's
// bytes after the stage.
struct Passes {
    std::vector<std::string> seen;
    std::vector<std::string> sent;
};

// Feeds the fragments to one stage, so that the byte order found in an early fragment holds for
// the later ones. The script runs in the probe after the first chunk of a pass and gets the pass
// number counted from 0.
Passes feed(bool announced, const std::vector<std::string>& fragments, StageProbe::Script script = nullptr) {
    Utf16FilterWrapper stage(nullptr, announced);
    StageProbe probe(std::move(script));
    stage.next = &probe;
    Passes run;
    for (size_t i = 0; i < fragments.size(); ++i) {
        testsupport::MemoryFragment fragment(fragments[i], i + 1 == fragments.size());
        stage.process(&fragment);
        run.sent.push_back(fragment.data());
    }
    run.seen = probe.passes;
    return run;
}

// The second argument of utf16Encode selects big-endian order, the third puts the byte order mark
// in front.
std::string le(const std::string& text, bool bom) { return testsupport::utf16Encode(text, false, bom); }
std::string be(const std::string& text, bool bom) { return testsupport::utf16Encode(text, true, bom); }

// The text is 18 characters long and repeated 167 times, 3006 units or 6012 bytes, so one pass
// needs several blocks.
const std::string kLong = [] {
    std::string text;
    while (text.size() < 3000) text += "<p>utf-16 text</p>";
    return text;
}();

TEST(Utf16FilterWrapper, ByteOrderMarksAndTheAnnouncedCharset) {
    struct Case {
        const char* name;
        bool announced;
        std::string body;
    };
    const Case cases[] = {
        {"little_endian_mark", false, le("<html>", true)},
        {"big_endian_mark", false, be("<html>", true)},
        {"announced_without_mark_is_big_endian", true, be("<html>", false)},
    };
    for (const Case& c : cases) {
        Passes run = feed(c.announced, {c.body});
        // Stops here on a wrong count, because the next lines index the first entry.
        ASSERT_EQ(run.seen.size(), 1u) << c.name;
        EXPECT_EQ(run.seen[0], "<html>") << c.name;
        // Without insertions the body must come out byte for byte, its mark included.
        EXPECT_EQ(run.sent[0], c.body) << c.name;
    }
}

TEST(Utf16FilterWrapper, UnitsAbove255ReadAsZero) {
    // The literal is cut because a hex escape takes every hex digit that follows, and A and B are
    // such digits. The explicit length keeps the zero bytes: 2 for the mark and 2 for each of the
    // three units. The middle unit is 0x043A, above 255.
    Passes run = feed(false, {std::string("\xFF\xFE"
                                          "A\x00\x3A\x04"
                                          "B\x00",
                                          8)});
    EXPECT_EQ(run.seen[0], std::string("A\0B", 3));
}

// The first block is read with the injector's capacity (1024 bytes, the mark and 511 units), the
// following ones whole (2048 bytes, 1024 units).
TEST(Utf16FilterWrapper, InsertionInTheFirstBlockLandsBehindTheMark) {
    // Offset 3 counts units after the mark, so X lands at byte 2 + 2 * 3 = 8 of the stream.
    Passes run = feed(false, {le(kLong, true)}, [](DataFragment& fragment, int) { fragment.insertAt(3, "X"); });
    std::string expected = kLong;
    expected.insert(3, "X");
    EXPECT_EQ(run.sent[0], le(expected, true));
}

TEST(Utf16FilterWrapper, InsertionInALaterBlockLandsAtTheDoubledOffset) {
    int chunks = 0;
    Utf16FilterWrapper stage(nullptr, false);
    testsupport::MemoryFragment fragment(le(kLong, true), true);
    // The probe has already read the first block when it calls the script, so the read in here
    // gets the second one, and the insertion offset refers to that block.
    StageProbe probe([&](DataFragment& f, int) {
        uint8_t buffer[1024];
        int64_t length = sizeof buffer;
        ASSERT_TRUE(f.read(buffer, length));
        ++chunks;
        EXPECT_EQ(length, 1024);
        f.insertAt(5, "X");
    });
    stage.next = &probe;
    stage.process(&fragment);
    // The expectations inside the script count only if it ran; this shows that it did, once.
    EXPECT_EQ(chunks, 1);
    // The second chunk's units begin at byte 1024 of the stream.
    std::string expected = le(kLong, true);
    // One little-endian unit, X and then its zero byte; the length of 2 keeps that zero in the
    // string.
    expected.insert(1024 + 2 * 5, std::string("X\0", 2));
    EXPECT_EQ(fragment.data(), expected);
}

// Offset 6 is the unit behind <html>, byte 12 here as there is no mark, and Y is written as 00 59.
TEST(Utf16FilterWrapper, BigEndianInsertionPutsTheZeroByteFirst) {
    Passes run =
        feed(true, {be("<html><body>", false)}, [](DataFragment& fragment, int) { fragment.insertAt(6, "Y"); });
    EXPECT_EQ(run.sent[0], be("<html>Y<body>", false));
}

TEST(Utf16FilterWrapper, OtherDataPassesUnchangedWithItsOffsets) {
    // Neither a mark nor an announced charset is present, so offsets stay plain byte offsets,
    // counted from the start of the second fragment's own data.
    Passes run = feed(false, {"<html>", "<body>"}, [](DataFragment& fragment, int pass) {
        if (pass == 1) fragment.insertAt(2, "X");
    });
    EXPECT_EQ(run.seen, (std::vector<std::string>{"<html>", "<body>"}));
    EXPECT_EQ(run.sent, (std::vector<std::string>{"<html>", "<bXody>"}));
}

// A first byte that no mark begins with decides at once, so a one-byte first fragment is seen in
// its own pass.
TEST(Utf16FilterWrapper, OneByteFirstFragmentIsSeenInItsPass) {
    Passes run = feed(false, {"<", "html>"});
    EXPECT_EQ(run.seen, (std::vector<std::string>{"<", "html>"}));
}

// The first byte, FF, could begin a mark, so it is held back and the first pass sees nothing. The
// second byte settles the order and the whole text follows in that pass.
TEST(Utf16FilterWrapper, MarkSplitOverFragmentsStillDecides) {
    std::string body = le("<html>", true);
    Passes run = feed(false, {body.substr(0, 1), body.substr(1)});
    EXPECT_EQ(run.seen, (std::vector<std::string>{"", "<html>"}));
}

// Both calls come before any fragment is processed, so the refusal depends on no data.
TEST(Utf16FilterWrapper, RefusesAbsoluteOperations) {
    testsupport::LogCapture capture;
    Utf16FilterWrapper stage(capture.get(), true);
    stage.injectRelativeFragment(0, util::ByteString("x", 1));
    stage.truncate(0);
    EXPECT_TRUE(capture.hasLineEndingWith(
        "Unexpected call to Utf16FilterWrapper::injectRelativeFragment => HTML injection may not work as expected"));
    EXPECT_TRUE(capture.hasLineEndingWith(
        "Unexpected call to Utf16FilterWrapper::truncate => HTML injection may not work as expected"));
    EXPECT_STREQ(stage.describe().c_str(), "UTF16");
}

}  // namespace
