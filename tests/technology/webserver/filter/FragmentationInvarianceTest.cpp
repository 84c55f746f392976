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

#include "support/FilterChainRig.h"
#include "support/FilterTestPage.h"

namespace {

using testsupport::ChainSpec;
using testsupport::InjectorKind;

struct WrapperCase {
    const char* name;
    ChainSpec spec;
    // The server's body for a page.
    std::function<std::string(const std::string&)> encode;
    // The page the client sees in the chain's output; false when the output is malformed.
    std::function<bool(const std::string&, std::string&, std::string&)> decode;
    size_t cutStep;  // fragments are cut at multiples of this
    bool compressedOutput;
};

struct InjectorCase {
    const char* name;
    InjectorKind kind;
    std::function<std::string()> expected;
};

void PrintTo(const WrapperCase& wrapper, std::ostream* os) { *os << wrapper.name; }
void PrintTo(const InjectorCase& injector, std::ostream* os) { *os << injector.name; }

ChainSpec spec(bool chunked, int32_t gzipMode, bool isGzip, bool utf16Charset) {
    ChainSpec s;
    s.chunked = chunked;
    s.gzipMode = gzipMode;
    s.isGzip = isGzip;
    s.utf16Charset = utf16Charset;
    return s;
}

std::string identity(const std::string& page) { return page; }

bool plainOutput(const std::string& out, std::string& page, std::string&) {
    page = out;
    return true;
}

std::function<std::string(const std::string&)> compressed(bool isGzip) {
    return [isGzip](const std::string& page) { return testsupport::compressBody(page, isGzip); };
}

std::function<bool(const std::string&, std::string&, std::string&)> decompressed(bool isGzip) {
    return [isGzip](const std::string& out, std::string& page, std::string& error) {
        if (testsupport::decompressBody(out, isGzip, page)) return true;
        error = "not one complete compressed stream";
        return false;
    };
}

std::function<std::string(const std::string&)> utf16(bool bigEndian, bool bom) {
    return [bigEndian, bom](const std::string& page) { return testsupport::utf16Encode(page, bigEndian, bom); };
}

bool utf16Output(const std::string& out, std::string& page, std::string& error) {
    if (testsupport::utf16Decode(out, page)) return true;
    error = "not UTF-16 with units below 256";
    return false;
}

std::vector<size_t> serverChunks() { return {100, 4000, 1, 7000, 2, 3000}; }

std::string chunkedPlain(const std::string& page) { return testsupport::chunkBody(page, serverChunks()); }

bool dechunked(const std::string& out, std::string& page, std::string& error) {
    return testsupport::dechunkBody(out, page, error);
}

std::string chunkedGzip(const std::string& page) {
    return testsupport::chunkBody(testsupport::compressBody(page, true), serverChunks());
}

bool dechunkedGzip(const std::string& out, std::string& page, std::string& error) {
    std::string compressedBody;
    if (!testsupport::dechunkBody(out, compressedBody, error)) return false;
    return decompressed(true)(compressedBody, page, error);
}

const WrapperCase kWrappers[] = {
    {"plain", spec(false, 0, true, false), identity, plainOutput, 1, false},
    {"gzip_recompress", spec(false, 1, true, false), compressed(true), decompressed(true), 1, true},
    {"deflate_recompress", spec(false, 1, false, false), compressed(false), decompressed(false), 1, true},
    {"gzip_compress", spec(false, 2, true, false), identity, decompressed(true), 1, true},
    {"deflate_compress", spec(false, 2, false, false), identity, decompressed(false), 1, true},
    {"gzip_decompress", spec(false, 3, true, false), compressed(true), plainOutput, 1, false},
    {"deflate_decompress", spec(false, 3, false, false), compressed(false), plainOutput, 1, false},
    {"gzip_none", spec(false, 4, true, false), identity, plainOutput, 1, false},
    // A code unit is never split between fragments (servers write whole characters).
    {"utf16le_bom", spec(false, 0, true, false), utf16(false, true), utf16Output, 2, false},
    {"utf16be_bom", spec(false, 0, true, false), utf16(true, true), utf16Output, 2, false},
    {"utf16be_announced", spec(false, 0, true, true), utf16(true, false), utf16Output, 2, false},
    {"rechunk", spec(true, 0, true, false), chunkedPlain, dechunked, 1, false},
    {"rechunk_gzip_recompress", spec(true, 1, true, false), chunkedGzip, dechunkedGzip, 1, false},
};

const InjectorCase kInjectors[] = {
    {"auto", InjectorKind::AUTO, testsupport::filterTestExpectedAuto},
    {"before", InjectorKind::BEFORE, testsupport::filterTestExpectedBefore},
    {"after", InjectorKind::AFTER, testsupport::filterTestExpectedAfter},
};

// Largest fragment of each cutting; 0 stands for the whole body.
const size_t kMaxPieces[] = {1, 2, 5, 64, 1023, 1500, 4097, 0};

uint32_t runSeed() {
    if (const char* fixed = std::getenv("QV_FILTER_SEED")) return static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10));
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

class FragmentationInvarianceTest
    : public ::testing::TestWithParam<std::tuple<WrapperCase, InjectorCase>> {};

TEST_P(FragmentationInvarianceTest, EveryCuttingGivesTheWholeBodysPage) {
    const WrapperCase& wrapper = std::get<0>(GetParam());
    const InjectorCase& injector = std::get<1>(GetParam());
    ChainSpec chainSpec = wrapper.spec;
    chainSpec.injector = injector.kind;
    chainSpec.pattern = injector.kind == InjectorKind::BEFORE ? testsupport::filterTestBeforePattern()
                                                              : testsupport::filterTestAfterPattern();
    chainSpec.text = testsupport::filterTestTag();
    const std::string body = wrapper.encode(testsupport::filterTestPage());
    const std::string expected = injector.expected();

    testsupport::ChainRun whole = testsupport::runThrough(chainSpec, body, {});
    std::string wholePage;
    std::string error;
    ASSERT_TRUE(wrapper.decode(whole.output, wholePage, error)) << error;
    ASSERT_EQ(wholePage, expected);
    if (wrapper.compressedOutput) {
        std::string viaTool;
        ASSERT_TRUE(testsupport::decompressWithGzipTool(whole.output, chainSpec.isGzip, expected, viaTool));
        EXPECT_EQ(viaTool, expected);
    }

    const uint32_t seed = runSeed();
    std::mt19937 random(seed);
    for (size_t maxPiece : kMaxPieces) {
        for (int round = 0; round < (maxPiece == 0 ? 1 : 3); ++round) {
            size_t limit = maxPiece == 0 ? body.size() : maxPiece;
            std::vector<size_t> cuts = testsupport::randomCuts(body.size(), std::max(limit, wrapper.cutStep),
                                                               wrapper.cutStep, random);
            SCOPED_TRACE("seed " + std::to_string(seed) + " (QV_FILTER_SEED), largest fragment " +
                         std::to_string(limit) + ", round " + std::to_string(round));
            testsupport::ChainRun run = testsupport::runThrough(chainSpec, body, cuts);
            std::string page;
            ASSERT_TRUE(wrapper.decode(run.output, page, error)) << error;
            ASSERT_EQ(page, wholePage);
            if (wrapper.compressedOutput && maxPiece == 64 && round == 0) {
                std::string viaTool;
                ASSERT_TRUE(testsupport::decompressWithGzipTool(run.output, chainSpec.isGzip, expected, viaTool));
                EXPECT_EQ(viaTool, expected);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    WrappersAndInjectors, FragmentationInvarianceTest,
    ::testing::Combine(::testing::ValuesIn(kWrappers), ::testing::ValuesIn(kInjectors)),
    [](const ::testing::TestParamInfo<FragmentationInvarianceTest::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
