// The filter chain's output does not depend on how the body is cut into fragments: for every
// wrapper mode and injector, random cuttings (1 byte up to the whole body) give the same decoded
// page as the whole body in one fragment, and that page is the original with the tag at its place.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/ws/FilterChainRig.h"
#include "support/ws/FilterTestPage.h"

namespace {

using testsupport::ChainSetup;
using testsupport::InjectorKind;

struct InjectorCase {
    const char* name;
    InjectorKind kind;
    std::function<std::string()> expected;
};

void PrintTo(const InjectorCase& injector, std::ostream* os) { *os << injector.name; }

const InjectorCase kInjectors[] = {
    {"auto", InjectorKind::AUTO, testsupport::filterTestExpectedAuto},
    {"before", InjectorKind::BEFORE, testsupport::filterTestExpectedBefore},
    {"after", InjectorKind::AFTER, testsupport::filterTestExpectedAfter},
};

// Largest fragment of each cutting; 0 stands for the whole body.
const size_t kMaxPieces[] = {1, 2, 5, 64, 1023, 1500, 4097, 0};

uint32_t runSeed() {
    if (const char* fixed = std::getenv("QV_FILTER_SEED"))
        return static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10));
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

class FragmentationInvarianceTest
    : public ::testing::TestWithParam<std::tuple<testsupport::WrapperForm, InjectorCase>> {};

TEST_P(FragmentationInvarianceTest, EveryCuttingGivesTheWholeBodysPage) {
    const testsupport::WrapperForm& wrapper = std::get<0>(GetParam());
    const InjectorCase& injector = std::get<1>(GetParam());
    ChainSetup chainSetup = wrapper.setup;
    chainSetup.injector = injector.kind;
    chainSetup.pattern = injector.kind == InjectorKind::BEFORE ? testsupport::filterTestBeforePattern()
                                                               : testsupport::filterTestAfterPattern();
    chainSetup.text = testsupport::filterTestTag();
    const std::string body = wrapper.encode(testsupport::filterTestPage());
    const std::string expected = injector.expected();

    testsupport::ChainRun whole = testsupport::runThrough(chainSetup, body, {});
    std::string wholePage;
    std::string error;
    ASSERT_TRUE(wrapper.decode(whole.output, wholePage, error)) << error;
    ASSERT_EQ(wholePage, expected);
    if (wrapper.compressedOutput) {
        std::string viaTool;
        ASSERT_TRUE(testsupport::decompressWithGzipTool(whole.output, chainSetup.isGzip, expected, viaTool));
        EXPECT_EQ(viaTool, expected);
    }

    const uint32_t seed = runSeed();
    std::mt19937 random(seed);
    for (size_t maxPiece : kMaxPieces) {
        for (int round = 0; round < (maxPiece == 0 ? 1 : 3); ++round) {
            size_t limit = maxPiece == 0 ? body.size() : maxPiece;
            std::vector<size_t> cuts =
                testsupport::randomCuts(body.size(), std::max(limit, wrapper.cutStep), wrapper.cutStep, random);
            SCOPED_TRACE("seed " + std::to_string(seed) + " (QV_FILTER_SEED), largest fragment " +
                         std::to_string(limit) + ", round " + std::to_string(round));
            testsupport::ChainRun run = testsupport::runThrough(chainSetup, body, cuts);
            std::string page;
            ASSERT_TRUE(wrapper.decode(run.output, page, error)) << error;
            ASSERT_EQ(page, wholePage);
            if (wrapper.compressedOutput && maxPiece == 64 && round == 0) {
                std::string viaTool;
                ASSERT_TRUE(testsupport::decompressWithGzipTool(run.output, chainSetup.isGzip, expected, viaTool));
                EXPECT_EQ(viaTool, expected);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WrappersAndInjectors, FragmentationInvarianceTest,
                         ::testing::Combine(::testing::ValuesIn(testsupport::wrapperForms()),
                                            ::testing::ValuesIn(kInjectors)),
                         [](const ::testing::TestParamInfo<FragmentationInvarianceTest::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace

namespace {

struct ShortPage {
    const char* name;
    InjectorKind kind;
    const char* pattern;
    std::string page;
    std::string expected;
};

const std::string kShortTag = "<script>T</script>";

// Small pages whose decisions span several tags: every placement of two cuts is tried.
const ShortPage kShortPages[] = {
    {"auto_noted_forgotten_then_after_body", InjectorKind::AUTO, "", "<html><p><base><body>x</body></html>",
     "<html><p><base><body>" + kShortTag + "x</body></html>"},
    {"auto_unclosed_meta", InjectorKind::AUTO, "", "<html><head><meta a=\"1\"></head></html>",
     "<html><head><meta a=\"1\"></meta>" + kShortTag + "</head></html>"},
    {"auto_noted_then_committed", InjectorKind::AUTO, "", "<html><head><style></style><link href=\"b\"></head>",
     "<html><head>" + kShortTag + "<style></style><link href=\"b\"></head>"},
    {"before_folded_pattern", InjectorKind::BEFORE, "<p class=\"a\">", "<b>x</b><p\n class=\"a\">y<p class=\"a\">",
     "<b>x</b>" + kShortTag + "<p\n class=\"a\">y<p class=\"a\">"},
    {"after_pattern", InjectorKind::AFTER, "</b>", "<b>x</b>y</b>", "<b>x</b>" + kShortTag + "y</b>"},
};

class TwoCutsTest : public ::testing::TestWithParam<testsupport::WrapperForm> {};

TEST_P(TwoCutsTest, EveryPlacementOfTwoCutsGivesThePage) {
    const testsupport::WrapperForm& form = GetParam();
    for (const ShortPage& shortPage : kShortPages) {
        ChainSetup chainSetup = form.setup;
        chainSetup.injector = shortPage.kind;
        chainSetup.pattern = shortPage.pattern;
        chainSetup.text = kShortTag;
        const std::string body = form.encode(shortPage.page);
        for (size_t first = 0; first <= body.size(); first += form.cutStep) {
            for (size_t second = 0; first + second <= body.size(); second += form.cutStep) {
                SCOPED_TRACE(std::string(shortPage.name) + ", fragments of " + std::to_string(first) + " and " +
                             std::to_string(second) + " bytes, then the rest");
                testsupport::ChainRun run = testsupport::runThrough(chainSetup, body, {first, second});
                std::string page;
                std::string error;
                ASSERT_TRUE(form.decode(run.output, page, error)) << error;
                ASSERT_EQ(page, shortPage.expected);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WrapperForms, TwoCutsTest, ::testing::ValuesIn(testsupport::wrapperForms()),
                         [](const ::testing::TestParamInfo<testsupport::WrapperForm>& info) {
                             return info.param.name;
                         });

}  // namespace

namespace {

enum class Stream { WHOLE, TRUNCATED, BAD };

struct BackEndCase {
    const char* name;
    bool isGzip;
    int32_t mode;  // recompress or decompress
    Stream stream;
    bool big;
};

void PrintTo(const BackEndCase& c, std::ostream* os) { *os << c.name; }

const BackEndCase kBackEndCases[] = {
    {"gzip_recompress", true, 1, Stream::WHOLE, false},
    {"deflate_recompress", false, 1, Stream::WHOLE, false},
    {"deflate_decompress", false, 3, Stream::WHOLE, false},
    {"gzip_recompress_big", true, 1, Stream::WHOLE, true},
    {"deflate_decompress_big", false, 3, Stream::WHOLE, true},
    {"gzip_recompress_bad", true, 1, Stream::BAD, false},
    {"deflate_recompress_bad", false, 1, Stream::BAD, false},
    {"gzip_decompress_bad", true, 3, Stream::BAD, false},
    {"gzip_recompress_truncated", true, 1, Stream::TRUNCATED, false},
    {"deflate_recompress_truncated", false, 1, Stream::TRUNCATED, false},
    {"gzip_decompress_truncated", true, 3, Stream::TRUNCATED, false},
    {"gzip_recompress_truncated_big", true, 1, Stream::TRUNCATED, true},
};

// The test page with 2 MiB more rows that deflate shrinks a hundredfold: one 8 KB block of input
// decompresses to far more than the stage's buffers hold.
const std::string& bigPage() {
    static const std::string page = [] {
        std::string rows;
        for (int i = 0; i < 200; ++i) rows += "<tr><td>bulk " + std::to_string(i) + "</td><td>value</td></tr>\n";
        std::string filler;
        while (filler.size() < (2u << 20)) filler += rows;
        std::string p = testsupport::filterTestPage();
        return p.insert(p.rfind("</body>"), filler);
    }();
    return page;
}

// The page without the tag when it holds it once; false when it holds it more than once.
bool withoutOneTag(const std::string& page, std::string& rest) {
    const std::string& tag = testsupport::filterTestTag();
    rest = page;
    const size_t at = rest.find(tag);
    if (at == std::string::npos) return true;
    rest.erase(at, tag.size());
    return rest.find(tag) == std::string::npos;
}

class BackEndStreamTest : public ::testing::TestWithParam<BackEndCase> {};

// Compressed bodies as a back end sends them, cut at random, the response's end with its last
// data or in a fragment of its own: a whole stream gives the page with the tag; a bad one passes
// byte for byte; a truncated one passes byte for byte when its end comes with all its data, and
// never becomes a whole stream otherwise: what can be read of it is the back end's text, with the
// tag at most once.
TEST_P(BackEndStreamTest, EveryCuttingKeepsTheStreamAndItsEncoding) {
    const BackEndCase& c = GetParam();
    const std::string& page = c.big ? bigPage() : testsupport::filterTestPage();
    std::string expected = page;
    expected.insert(expected.find("<script src=\"app.js\">"), testsupport::filterTestTag());
    std::string body = testsupport::compressBody(page, c.isGzip);
    if (c.stream == Stream::TRUNCATED) body.resize(body.size() * 2 / 3);
    // A bad gzip stream is a plain page; a bad deflate stream a gzip one, whose first byte is no
    // deflate block.
    if (c.stream == Stream::BAD) body = c.isGzip ? page : testsupport::compressBody(page, true);
    std::string readable;
    testsupport::decompressPrefix(body, c.isGzip, readable);
    ChainSetup chainSetup;
    chainSetup.gzipMode = c.mode;
    chainSetup.isGzip = c.isGzip;
    chainSetup.text = testsupport::filterTestTag();
    const bool recompressed = c.mode == 1;

    const uint32_t seed = runSeed();
    std::mt19937 random(seed);
    const std::vector<size_t> maxPieces =
        c.big ? std::vector<size_t>{97, 8193, 0} : std::vector<size_t>{1, 7, 100, 4097, 0};
    for (size_t maxPiece : maxPieces) {
        for (bool endAlone : {false, true}) {
            const size_t limit = maxPiece == 0 ? body.size() : maxPiece;
            std::vector<size_t> cuts =
                maxPiece == 0 ? std::vector<size_t>{} : testsupport::randomCuts(body.size(), limit, 1, random);
            size_t cut = 0;
            for (size_t length : cuts) cut += length;
            if (endAlone) cuts.push_back(body.size() - cut);
            SCOPED_TRACE("seed " + std::to_string(seed) + " (QV_FILTER_SEED), largest fragment " +
                         std::to_string(limit) + (endAlone ? ", the end alone" : ""));
            const testsupport::ChainRun run = testsupport::runThrough(chainSetup, body, cuts);
            std::string out = run.output;
            bool complete = true;
            if (recompressed && run.output != body) complete = testsupport::decompressPrefix(run.output, c.isGzip, out);
            if (c.stream == Stream::WHOLE) {
                EXPECT_TRUE(complete);
                ASSERT_TRUE(out == expected) << out.size() << " B instead of " << expected.size();
                continue;
            }
            // The end of a truncated stream with all its data: nothing went out before it was seen.
            if (c.stream == Stream::BAD || cuts.empty()) {
                ASSERT_TRUE(run.output == body) << run.output.size() << " B instead of " << body.size();
                continue;
            }
            if (run.output == body) continue;
            if (recompressed) {
                EXPECT_FALSE(complete) << "a truncated stream became a whole one";
            }
            std::string rest;
            ASSERT_TRUE(withoutOneTag(out, rest)) << "the tag more than once";
            ASSERT_TRUE(rest == readable) << rest.size() << " B instead of " << readable.size();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BackEndStreams, BackEndStreamTest, ::testing::ValuesIn(kBackEndCases),
                         [](const ::testing::TestParamInfo<BackEndCase>& info) { return info.param.name; });

}  // namespace
