/*
 * Checks that a list of URI patterns answers with the behavior of the first entry that matches,
 * and with AUTO when none does. A single test fills one list with three overlapping entries, looks
 * up several URIs, then reads entries by index and clears the list.
 */
#include "agent/SpecificInjectionSettings.h"

#include <gtest/gtest.h>

#include "util/Exceptions.h"

namespace {

using agent::InjectionBehavior;
using agent::InjectionPattern;
using agent::SpecificInjectionSettings;

TEST(SpecificInjectionSettingsTest, FirstMatchingSettingDecides) {
    SpecificInjectionSettings settings;
    EXPECT_EQ(InjectionBehavior::AUTO, settings.findBehavior("/x").getType());
    EXPECT_TRUE(settings.findBehavior("/x").getText().isEmpty());

    settings.addSetting(InjectionPattern("/admin", InjectionPattern::MATCH_STARTS, true),
                        InjectionBehavior(InjectionBehavior::BLOCK, ""));
    settings.addSetting(InjectionPattern(".html", InjectionPattern::MATCH_ENDS, false),
                        InjectionBehavior(InjectionBehavior::BEFORE, "<head>"));
    settings.addSetting(InjectionPattern("", InjectionPattern::MATCH_CONTAINS, false),
                        InjectionBehavior(InjectionBehavior::NOOP, ""));

    // The first URI also ends in .html, but the /admin entry was added earlier and wins. Its true
    // flag lets /ADMIN match; the false flag on .html keeps index.HTML out, so that URI falls
    // through to the last entry.
    const struct {
        const char* uri;
        const char* behavior;
    } cases[] = {
        {"/ADMIN/index.html", "block"},
        {"/shop/index.html", "before '<head>'"},
        {"/shop/index.HTML", "noop"},
        {"", "noop"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.behavior, settings.findBehavior(c.uri).toString().c_str()) << c.uri;

    EXPECT_EQ(3u, settings.size());
    EXPECT_STREQ(".html", settings.get(1).pattern.getText().c_str());
    EXPECT_THROW(settings.get(3), util::OutOfRangeException);
    settings.clear();
    EXPECT_THROW(settings.get(0), util::OutOfRangeException);
    EXPECT_EQ(InjectionBehavior::AUTO, settings.findBehavior("/ADMIN").getType());
}

}  // namespace
