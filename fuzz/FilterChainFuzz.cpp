// The response filter chain over arbitrary pages and cuttings: for each wrapper form and injector
// the page read back from a cut body equals the one read back from the whole body in one fragment.
// Input: a wrapper form, an injector, a count n, n fragment lengths, then the page (the filter
// tests' page when empty).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/FilterChainRig.h"
#include "support/FilterTestPage.h"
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
    const auto& forms = testsupport::wrapperForms();
    const testsupport::WrapperForm& form = forms[input.byte() % forms.size()];
    int injector = input.byte() % 3;
    size_t cutCount = input.byte() % 64;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < cutCount; ++i) cuts.push_back((input.byte() % 128 + 1) * form.cutStep);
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
