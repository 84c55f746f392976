// The injector that places the agent tag where the HTML tag rules say (HtmlTagRules). It reads in
// 1024-byte chunks, notes possible positions as markers of the look-ahead layer before it, and
// commits or forgets them as the rules decide; it gives up on a rule's give-up, on a parse error
// with nothing noted, and after THRESHOLD scanned bytes. With markInvalidHtml (the request's
// health check is active) a failure puts INVALID_HTML_TEXT into the page instead. Once it has
// injected or given up it answers with that status at once and reads nothing.
#pragma once

#include "technology/webserver/filter/DataStreamFilter.h"
#include "technology/webserver/filter/HtmlTagRules.h"
#include "util/Log.h"

namespace technology::ws::filter {

class AutoHtmlInjector : public DataStreamFilter {
public:
    static constexpr int64_t THRESHOLD = 100000;
    static constexpr const char* INVALID_HTML_TEXT = "<<<HEALTHCHECKRESULT:INVALID_HTML>>>";
    static constexpr int32_t SCANNING = 1;

    AutoHtmlInjector(util::Log* log, const util::String& text, bool markInvalidHtml);
    int32_t process(DataFragment* fragment) override;
    util::String describe() override { return "Injector(auto)"; }

    int32_t getState() const { return state_; }
    int32_t getLastAction() const { return lastAction_; }
    int64_t getBytesScanned() const { return bytesScanned_; }

private:
    void debug(const char* format, const util::String& reason) const;
    int32_t finishInjected();
    // Commits the noted positions.
    int32_t injectAsNoted(DataFragment* fragment, const util::String& reason);
    // The text right after the tag's ">" at chunk offset offset.
    int32_t injectAfter(DataFragment* fragment, int64_t offset, const util::String& reason);
    // Logs the giving-up line, then markOrGiveUp.
    int32_t giveUp(DataFragment* fragment, int64_t offset, const util::String& reason);
    // The health-check text at chunk offset offset (INJECTED), or UNINTERESTING.
    int32_t markOrGiveUp(DataFragment* fragment, int64_t offset);

    util::Log* log_;
    util::String text_;
    bool markInvalidHtml_;
    int32_t state_ = SCANNING;
    HtmlTagRules rules_;
    int64_t threshold_ = THRESHOLD;
    int64_t bytesScanned_ = 0;
    int32_t lastAction_ = 0;
};

}  // namespace technology::ws::filter
