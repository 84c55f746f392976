// The response filter chain over arbitrary pages and cuttings: for every combination of the
// stages (re-chunking, a gzip mode 1 to 4 with gzip or raw deflate, UTF-16 with or without a
// byte-order mark) and each injector, the page read back from a cut body equals the one read back
// from the whole body in one fragment.
// Input: the stages, an injector, a count n, n fragment lengths, the server's chunk sizes, then
// the page (the filter tests' page when empty).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/ws/FilterChainRig.h"
#include "support/ws/FilterTestPage.h"
#include "support/FuzzRuntime.h"

namespace {

const testsupport::InjectorKind kInjectors[] = {testsupport::InjectorKind::AUTO, testsupport::InjectorKind::BEFORE,
                                                testsupport::InjectorKind::AFTER};

[[noreturn]] void differ(const char* what, const std::string& form, int injector) {
    std::fprintf(stderr, "FilterChainFuzz: %s (form %s, injector %d)\n", what, form.c_str(), injector);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    fuzz::Input input(data, size);
    const uint8_t stages = input.byte();
    const bool chunked = (stages & 1) != 0;
    const int32_t gzipMode = (stages >> 1) % 5;
    const bool isGzip = (stages & 0x10) == 0;
    const auto utf16 = static_cast<testsupport::Utf16Form>((stages >> 5) % 4);
    int injector = input.byte() % 3;
    size_t cutCount = input.byte() % 64;
    std::vector<size_t> lengths;
    for (size_t i = 0; i < cutCount; ++i) lengths.push_back(input.byte() % 128 + 1);
    std::vector<size_t> chunkSizes;
    for (size_t i = input.byte() % 8; i > 0; --i) chunkSizes.push_back(input.byte() * 16 + 1);
    const testsupport::WrapperForm form = testsupport::composedForm(chunked, gzipMode, isGzip, utf16, chunkSizes);
    std::vector<size_t> cuts;
    for (size_t length : lengths) cuts.push_back(length * form.cutStep);
    std::string page = input.rest();
    if (page.empty()) page = testsupport::filterTestPage();
    if (page.size() > 65536) return 0;

    testsupport::ChainSetup setup = form.setup;
    setup.injector = kInjectors[injector];
    setup.pattern = injector == 1 ? testsupport::filterTestBeforePattern() : testsupport::filterTestAfterPattern();
    setup.text = testsupport::filterTestTag();
    std::string body = form.encode(page);

    std::string wholePage;
    std::string cutPage;
    std::string error;
    bool wholeOk = form.decode(testsupport::runThrough(setup, body, {}).output, wholePage, error);
    bool cutOk = form.decode(testsupport::runThrough(setup, body, cuts).output, cutPage, error);
    if (wholeOk != cutOk) differ("one output is malformed", form.name, injector);
    if (wholeOk && wholePage != cutPage) differ("the cut body gives another page", form.name, injector);
    return 0;
}
