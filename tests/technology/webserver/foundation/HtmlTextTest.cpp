// Text for HTML: the markup characters become entities, the apostrophe only where asked; every
// other byte (also non-ASCII) stays as it is.
#include "technology/webserver/foundation/HtmlText.h"

#include <gtest/gtest.h>

namespace {

TEST(HtmlText, MarkupCharactersBecomeEntities) {
    const struct {
        const char* text;
        bool apostrophe;
        const char* html;
    } cases[] = {
        {"", true, ""},
        {"plain text", false, "plain text"},
        {"a&b<c>d\"e", false, "a&amp;b&lt;c&gt;d&quot;e"},
        {"it's", false, "it's"},
        {"it's", true, "it&#39;s"},
        {"&amp;", true, "&amp;amp;"},
        {"caf\xc3\xa9 \x01", true, "caf\xc3\xa9 \x01"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.html, technology::ws::htmlText(util::String(c.text), c.apostrophe).c_str())
            << c.text << " apostrophe=" << c.apostrophe;
    }
}

}  // namespace
