// The chain and its marker layers: the stage order and its description, a chain without an
// injector, and the sliding and look-ahead layers holding back and releasing data across
// fragments as the injector notes, commits and forgets insertion points.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ws/FilterChainRig.h"
#include "support/ws/MemoryFragment.h"
#include "technology/webserver/filter/FilterChain.h"
#include "technology/webserver/filter/LookaheadFragment.h"
#include "technology/webserver/filter/SlidingFragment.h"
#include "technology/webserver/filter/WrappingFilter.h"

namespace {

using technology::ws::filter::DataFragment;
using technology::ws::filter::DataStreamFilter;
using technology::ws::filter::FilterChain;
using technology::ws::filter::LookaheadFragment;
using technology::ws::filter::SlidingFragment;
using technology::ws::filter::WrappingFilter;
using testsupport::ChainSetup;
using testsupport::InjectorKind;

// Ties each setup to the exact stage list it must produce. In the rows, gzipMode 0 gives no Gzip
// stage, while 1 to 4 show up as recompress, compress, decompress and none.
struct DescriptionCase {
    const char* name;
    bool chunked;
    int32_t gzipMode;
    InjectorKind injector;
    const char* description;
};

// The layer behind Gzip differs by mode: the recompress row has Sliding there, the other Gzip rows
// Lookahead. The names also become test names, so they must be unique and hold only letters,
// digits and underscores.
const DescriptionCase kDescriptions[] = {
    {"plain_auto", false, 0, InjectorKind::AUTO, "Sliding-Lookahead-UTF16-Injector(auto)"},
    {"chunked_recompress_before", true, 1, InjectorKind::BEFORE,
     "Sliding-Lookahead-Rechunk-Lookahead-Gzip(recompress)-Sliding-UTF16-Injector(before)"},
    {"compress_after", false, 2, InjectorKind::AFTER,
     "Sliding-Lookahead-Gzip(compress)-Lookahead-UTF16-Injector(after)"},
    {"decompress_auto", false, 3, InjectorKind::AUTO,
     "Sliding-Lookahead-Gzip(decompress)-Lookahead-UTF16-Injector(auto)"},
    {"none_noop", false, 4, InjectorKind::NOOP, "Sliding-Lookahead-Gzip(none)-Lookahead-UTF16-Injector(noop)"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DescriptionCase; otherwise a failure would print the struct as raw bytes.
void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << c.name; }

class ChainDescriptionTest : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(ChainDescriptionTest, JoinsTheStagesInChainOrder) {
    ChainSetup setup;
    setup.chunked = GetParam().chunked;
    setup.gzipMode = GetParam().gzipMode;
    setup.injector = GetParam().injector;
    FilterChain chain;
    testsupport::buildChain(chain, setup, nullptr);
    EXPECT_STREQ(chain.describe().c_str(), GetParam().description);
}

INSTANTIATE_TEST_SUITE_P(Chains, ChainDescriptionTest, ::testing::ValuesIn(kDescriptions),
                         [](const ::testing::TestParamInfo<DescriptionCase>& info) { return info.param.name; });

TEST(FilterChain, EndingInAWrappingStageLeavesTheDataUnchanged) {
    FilterChain chain;
    chain.append(std::make_unique<WrappingFilter>(std::make_unique<SlidingFragment>()));
    chain.append(std::make_unique<WrappingFilter>(std::make_unique<LookaheadFragment>()));
    const std::string pieces[] = {"<html>", "<body>", "</html>"};
    // The chain outlives the fragments, so bytes wrongly held back in one round would be missing
    // from that fragment's data. Only the third piece is flagged as the last.
    for (size_t i = 0; i < 3; ++i) {
        testsupport::MemoryFragment fragment(pieces[i], i == 2);
        EXPECT_EQ(chain.head()->process(&fragment), DataStreamFilter::UNINTERESTING);
        EXPECT_EQ(fragment.data(), pieces[i]);
    }
    chain.clear();
    EXPECT_TRUE(chain.isEmpty());
    EXPECT_STREQ(chain.describe().c_str(), "");
}

// The injector's part in a marker test: one script per pass.
std::string readChunk(DataFragment& fragment, int64_t capacity = 1024) {
    // The length goes in as the buffer's capacity and comes back as the count read, to which the
    // buffer is then cut. A failed read gives an empty string, the same as a read of zero bytes,
    // and readAll stops on either.
    std::string chunk(static_cast<size_t>(capacity), '\0');
    int64_t length = capacity;
    if (!fragment.read(reinterpret_cast<uint8_t*>(&chunk[0]), length)) return std::string();
    chunk.resize(static_cast<size_t>(length));
    return chunk;
}

void readAll(DataFragment& fragment) {
    while (!readChunk(fragment).empty()) {
    }
}

using Pass = std::function<void(DataFragment&)>;

// Runs one script per process() call, with next_ carrying the position from fragment to fragment.
// Once the scripts run out, a call reads nothing and still asks for more data.
class ScriptedInjector : public DataStreamFilter {
public:
    explicit ScriptedInjector(std::vector<Pass> passes) : passes_(std::move(passes)) {}
    int32_t process(DataFragment* fragment) override {
        if (next_ < passes_.size()) passes_[next_++](*fragment);
        return NEED_MORE_DATA;
    }
    util::String describe() override { return "Scripted"; }

private:
    std::vector<Pass> passes_;
    size_t next_ = 0;
};

// Entry i of passes runs on entry i of fragments and must leave entry i of sent, so the three
// lists need equal lengths. An empty string in sent means that the whole fragment was held back.
struct MarkerCase {
    const char* name;
    std::vector<std::string> fragments;
    std::vector<Pass> passes;
    std::vector<std::string> sent;
};

const MarkerCase kMarkerCases[] = {
    {"noted_never_committed_is_released_before_the_last_fragment",
     {"abcdef", "ghi", "jkl"},
     {[](DataFragment& f) {
          readChunk(f);
          // The offset counts from the start of the chunk just read: 2 in "abcdef" lets "ab" go
          // and holds "cdef". As no pass commits the marker, the held bytes go out at the end
          // without "[T]".
          f.setMarker(2, "[T]");
          readAll(f);
      },
      readAll, readAll},
     {"ab", "", "cdefghijkl"}},
    {"committed_in_a_later_fragment",
     {"abcdef", "ghi", "jkl"},
     {[](DataFragment& f) {
          readChunk(f);
          f.setMarker(3, "[T]");
      },
      [](DataFragment& f) {
          readChunk(f);
          // Commits the marker noted one pass earlier: "[T]" lands before the held "def", and the
          // new "ghi" follows.
          f.injectAtAllMarkers();
      },
      readAll},
     {"abc", "[T]defghi", "jkl"}},
    {"marker_at_the_first_byte_withholds_the_rest",
     {"abc", "def", "ghi", "jkl"},
     {readAll,
      [](DataFragment& f) {
          readChunk(f);
          // Offset 0 leaves nothing to send ahead of the marker, so this fragment and the next one
          // both go out empty.
          f.setMarker(0, "[T]");
      },
      readAll,
      [](DataFragment& f) {
          readChunk(f);
          f.injectAtAllMarkers();
      }},
     {"abc", "", "", "[T]defghijkl"}},
    {"forgotten_and_noted_again_in_one_pass_loses_nothing",
     {"abcdef", "ghijkl", "mno"},
     {[](DataFragment& f) {
          readChunk(f);
          f.setMarker(1, "[T]");
      },
      [](DataFragment& f) {
          readChunk(f);
          f.forgetMarkers();
          // This chunk is "ghijkl" without the held "bcdef", so offset 2 falls after "gh".
          // Forgetting the old marker frees "bcdef", and "bcdefgh" goes out.
          f.setMarker(2, "[U]");
      },
      readAll},
     {"a", "bcdefgh", "ijklmno"}},
    {"forgotten_then_committed_in_one_pass",
     {"abcdef", "ghijkl", "mno"},
     {[](DataFragment& f) {
          readChunk(f);
          f.setMarker(1, "[T]");
      },
      [](DataFragment& f) {
          readChunk(f);
          f.forgetMarkers();
          f.setMarker(2, "[U]");
          // Only the marker noted after the forget is committed: "[U]" appears after "gh", "[T]"
          // nowhere, and with no marker left "ijkl" goes out in the same pass.
          f.injectAtAllMarkers();
      },
      readAll},
     {"a", "bcdefgh[U]ijkl", "mno"}},
    {"sliding_insert_reaches_into_the_held_tail",
     {"abcdef", "ghi"},
     {[](DataFragment& f) {
          readChunk(f);
          // Unlike setMarker, this counts back from the end of the data read: 2 holds "ef" and
          // sends "abcd".
          f.setSlidingMarker(2);
      },
      [](DataFragment& f) {
          readChunk(f);
          // A negative offset reaches back from the start of the current chunk into the held tail:
          // -1 is the place before "f", giving "e[T]fghi".
          f.insertAt(-1, "[T]");
      }},
     {"abcd", "e[T]fghi"}},
    {"sliding_marker_kept_over_fragments",
     {"abcdef", "ghi", "jkl"},
     {[](DataFragment& f) {
          readChunk(f);
          f.setSlidingMarker(2);
      },
      readAll,
      [](DataFragment& f) {
          readChunk(f);
          // The second pass left the sliding marker alone, so the tail grew from "ef" to "efghi".
          // Five bytes back from "jkl" is therefore its very first byte.
          f.insertAt(-5, "[T]");
      }},
     {"abcd", "", "[T]efghijkl"}},
    {"sliding_marker_at_the_end_of_the_stream_is_released",
     {"abcdef", "ghi"},
     {[](DataFragment& f) {
          readChunk(f);
          f.setSlidingMarker(3);
      },
      readAll},
     {"abc", "defghi"}},
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class MarkerLayerTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerLayerTest, ReleasesEveryByteInOrder) {
    const MarkerCase& c = GetParam();
    FilterChain chain;
    chain.append(std::make_unique<WrappingFilter>(std::make_unique<SlidingFragment>()));
    chain.append(std::make_unique<WrappingFilter>(std::make_unique<LookaheadFragment>()));
    // The injector must come last, so that its reads and marker calls pass through both layers.
    // The scripts are copied from the table, which stays unchanged.
    chain.append(std::make_unique<ScriptedInjector>(c.passes));
    std::vector<std::string> sent;
    for (size_t i = 0; i < c.fragments.size(); ++i) {
        testsupport::MemoryFragment fragment(c.fragments[i], i + 1 == c.fragments.size());
        chain.head()->process(&fragment);
        sent.push_back(fragment.data());
    }
    // Comparing fragment by fragment also checks when bytes leave; joined output would hide data
    // released too early or too late.
    EXPECT_EQ(sent, c.sent);
}

INSTANTIATE_TEST_SUITE_P(Markers, MarkerLayerTest, ::testing::ValuesIn(kMarkerCases),
                         [](const ::testing::TestParamInfo<MarkerCase>& info) { return info.param.name; });

}  // namespace
