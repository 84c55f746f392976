// Re-chunking: the later stages see the de-chunked data whatever the fragments cut, and each pass
// goes out as one chunk of what it delivered, the last with the terminating chunk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ws/FilterChainRig.h"
#include "support/base/LogCapture.h"
#include "support/ws/MemoryFragment.h"
#include "technology/webserver/filter/RechunkDataFragment.h"
#include "technology/webserver/filter/WrappingFilter.h"

namespace {

using technology::ws::filter::DataFragment;
using technology::ws::filter::DataStreamFilter;
using technology::ws::filter::RechunkDataFragment;

// The stage after re-chunking: reads everything and records what it saw per pass.
class ReadingStage : public DataStreamFilter {
public:
    // read takes the buffer's capacity in length and leaves the number of bytes delivered there. A
    // pass that delivers nothing still records an empty string, so passes gets one entry per call.
    int32_t process(DataFragment* fragment) override {
        std::string seen;
        uint8_t buffer[1024];
        int64_t length = sizeof buffer;
        while (fragment->read(buffer, length)) {
            seen.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
            // The last read left its byte count here; without the reset the next read would be
            // offered only that much room.
            length = sizeof buffer;
        }
        passes.push_back(seen);
        return NEED_MORE_DATA;
    }
    util::String describe() override { return "Reading"; }
    std::vector<std::string> passes;
};

// Both lists run parallel to the fragments fed, and an empty string stands for a fragment that
// sent or showed nothing.
struct Fed {
    std::vector<std::string> sent;  // each fragment as re-framed
    std::vector<std::string> seen;  // what the later stage read per pass
};

// Runs the fragments through one re-chunking stage, so that a size line or chunk cut by a
// fragment's end carries on in the next. Just the final fragment is marked as last, and the
// terminating chunk is expected there.
Fed feed(const std::vector<std::string>& fragments, util::Log* log = nullptr) {
    technology::ws::filter::WrappingFilter stage(std::make_unique<RechunkDataFragment>(log));
    ReadingStage reader;
    stage.next = &reader;
    Fed fed;
    for (size_t i = 0; i < fragments.size(); ++i) {
        testsupport::MemoryFragment fragment(fragments[i], i + 1 == fragments.size());
        int32_t status = stage.process(&fragment);
        // The last fragment is expected to return the reader's own status, each earlier one 1.
        EXPECT_EQ(status, i + 1 == fragments.size() ? DataStreamFilter::NEED_MORE_DATA + 0 : 1)
            << "re-chunking needs every fragment up to the end";
        // The stage rewrites the fragment in place, so the data is taken after process.
        fed.sent.push_back(fragment.data());
    }
    fed.seen = reader.passes;
    return fed;
}

struct RechunkCase {
    const char* name;
    std::vector<std::string> fragments;
    std::vector<std::string> seen;
    std::vector<std::string> sent;
};

// In size_line_split the digits 1 and 0 arrive apart and make 0x10, 16 bytes; the first pass has
// no data and sends nothing, since a chunk of size 0 would end the body. Size c, 12 bytes over
// three fragments, goes out as three chunks of 4. Sizes are written in lower-case hex without
// extension or leading zeros, so 1A;name becomes 1a. In empty_last_fragment the terminating chunk
// arrives with the first fragment but goes out with the last.
const RechunkCase kCases[] = {
    {"size_line_split",
     {"1", "0\r\nabcdefghijklmnop\r\n0\r\n\r\n"},
     {"", "abcdefghijklmnop"},
     {"", "10\r\nabcdefghijklmnop\r\n0\r\n\r\n"}},
    {"line_end_after_data_split",
     {"3\r\nabc\r", "\n2\r\nde\r\n0\r\n\r\n"},
     {"abc", "de"},
     {"3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"}},
    {"chunk_over_three_fragments",
     {"c\r\nabcd", "efgh", "ijkl\r\n0\r\n\r\n"},
     {"abcd", "efgh", "ijkl"},
     {"4\r\nabcd\r\n", "4\r\nefgh\r\n", "4\r\nijkl\r\n0\r\n\r\n"}},
    {"upper_case_size_with_extension",
     {"1A;name\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"},
     {"abcdefghijklmnopqrstuvwxyz"},
     {"1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"}},
    {"leading_zeros", {std::string(300, '0') + "3\r\nabc\r\n0\r\n\r\n"}, {"abc"}, {"3\r\nabc\r\n0\r\n\r\n"}},
    {"only_framing_is_replaced_by_nothing",
     {"3\r\nabc", "\r\n", "0\r\n\r\n"},
     {"abc", "", ""},
     {"3\r\nabc\r\n", "", "0\r\n\r\n"}},
    {"trailer_dropped", {"2\r\nab\r\n0\r\nX-Trailer: 1\r\n\r\n"}, {"ab"}, {"2\r\nab\r\n0\r\n\r\n"}},
    {"empty_last_fragment", {"2\r\nab\r\n0\r\n\r\n", ""}, {"ab", ""}, {"2\r\nab\r\n", "0\r\n\r\n"}},
};

// GoogleTest finds this overload by argument type and prints the case's name as the parameter
// value.
void PrintTo(const RechunkCase& c, std::ostream* os) { *os << c.name; }

class RechunkTest : public ::testing::TestWithParam<RechunkCase> {};

TEST_P(RechunkTest, DeliversDechunkedDataAndSendsOneChunkPerPass) {
    const RechunkCase& c = GetParam();
    Fed fed = feed(c.fragments);
    EXPECT_EQ(fed.seen, c.seen);
    EXPECT_EQ(fed.sent, c.sent);
    // Joined, the pieces must decode as one chunked body, which a terminating chunk sent too early
    // or left out would spoil.
    std::string all;
    for (const std::string& piece : fed.sent) all += piece;
    std::string plain;
    std::string error;
    EXPECT_TRUE(testsupport::dechunkBody(all, plain, error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Framings, RechunkTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RechunkCase>& info) { return info.param.name; });

struct GuardCase {
    const char* name;
    std::string sizeLine;
};

// The first size, 2^59 - 1, is one more than the size LargestAcceptedSizeIsNotGuarded lets
// through. 2^63 no longer fits a signed 64-bit integer, and twenty hex digits need 80 bits, so the
// guard has to act before the value overflows.
const GuardCase kGuardCases[] = {
    {"exactly_two_to_the_59_minus_1", "7ffffffffffffff"},
    {"two_to_the_63", "8000000000000000"},
    {"twenty_digits_with_extension", "FFFFFFFFFFFFFFFFFFFF;x=1"},
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class OverlongChunkTest : public ::testing::TestWithParam<GuardCase> {};

// An overlong size counts as the last chunk: what came before is sent, later data is dropped, the
// response ends with the terminating chunk, and the warning is logged once.
TEST_P(OverlongChunkTest, EndsTheResponseAtTheOverlongSize) {
    testsupport::LogCapture capture;
    // Data follows the refused size both in the same fragment and in the next one, so dropping is
    // checked within a pass and across passes.
    Fed fed = feed({"5\r\nhello\r\n" + GetParam().sizeLine + "\r\nsecret", "more secret data\r\n", "0\r\n\r\n"},
                   capture.get());
    EXPECT_EQ(fed.seen, (std::vector<std::string>{"hello", "", ""}));
    EXPECT_EQ(fed.sent, (std::vector<std::string>{"5\r\nhello\r\n", "", "0\r\n\r\n"}));
    EXPECT_EQ(capture.countLines(
                  "Chunked data malformed, excessively long chunk found => HTML injection may not work as expected"),
              1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OverlongChunkTest, ::testing::ValuesIn(kGuardCases),
                         [](const ::testing::TestParamInfo<GuardCase>& info) { return info.param.name; });

// The size is 2^59 - 2. The chunk stays unfinished after its six bytes, so the test looks at the
// data delivered and the log, not at the framing sent.
TEST(RechunkDataFragment, LargestAcceptedSizeIsNotGuarded) {
    testsupport::LogCapture capture;
    Fed fed = feed({"7fffffffffffffe\r\nabc", "def"}, capture.get());
    EXPECT_EQ(fed.seen, (std::vector<std::string>{"abc", "def"}));
    EXPECT_FALSE(capture.contains("excessively long chunk"));
}

// The bytes from a sliding marker to the end of a pass are held back and open the next pass's chunk.
class SlidingStage : public DataStreamFilter {
public:
    int32_t process(DataFragment* fragment) override {
        uint8_t buffer[1024];
        int64_t length = sizeof buffer;
        ++pass;
        while (fragment->read(buffer, length)) {
            // Counted back from the end of the chunk just read: of abcdef, the last two bytes, ef,
            // are held.
            if (pass == 1) fragment->setSlidingMarker(2);
            // A negative offset reaches into the held bytes: 2 before the start of gh is the
            // position in front of ef.
            if (pass == 2) fragment->insertAt(-2, "[T]");
            length = sizeof buffer;
        }
        return NEED_MORE_DATA;
    }
    util::String describe() override { return "Sliding"; }
    int pass = 0;
};

TEST(RechunkDataFragment, SlidingMarkerHoldsTheTailForTheNextChunk) {
    technology::ws::filter::WrappingFilter stage(std::make_unique<RechunkDataFragment>(nullptr));
    SlidingStage injector;
    stage.next = &injector;
    testsupport::MemoryFragment first("6\r\nabcdef\r\n", false);
    testsupport::MemoryFragment second("2\r\ngh\r\n0\r\n\r\n", true);
    stage.process(&first);
    stage.process(&second);
    EXPECT_EQ(first.data(), "4\r\nabcd\r\n");
    // The new chunk counts the tag, the held tail and the new data: 3 + 2 + 2 = 7 bytes.
    EXPECT_EQ(second.data(), "7\r\n[T]efgh\r\n0\r\n\r\n");
}

TEST(RechunkDataFragment, RefusesTheMarkerOperations) {
    testsupport::LogCapture capture;
    RechunkDataFragment fragment(capture.get());
    fragment.setMarker(0, "x");
    fragment.injectAtAllMarkers();
    EXPECT_TRUE(capture.hasLineEndingWith(
        "Unexpected call to RechunkDataFragment::setMarker => HTML injection may not work as expected"));
    EXPECT_TRUE(capture.hasLineEndingWith(
        "Unexpected call to RechunkDataFragment::injectAtAllMarkers => HTML injection may not work as expected"));
    // A refused call must leave nothing queued that a later pass could write out.
    EXPECT_FALSE(fragment.hasPendingInsertions());
}

}  // namespace
