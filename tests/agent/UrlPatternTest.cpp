// URL patterns: path, query and host matched by their match types, case ignored for configured
// patterns and kept for the collector's rules, and a disabled pattern that matches nothing.
#include "agent/UrlPattern.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(UrlPatternTest, MatchesPathQueryAndHostByTheirTypes) {
    const UrlPattern admin(true, "", InjectionPattern::MATCH_STARTS, "/admin", InjectionPattern::MATCH_STARTS, "",
                           InjectionPattern::MATCH_STARTS);
    // Each part has its own match type, and all three must hold. In the rows below, DEBUG=1 equals
    // debug=1 once case is ignored, while debug=10 fails because the query must be equal and not
    // merely begin the same way.
    const UrlPattern login(true, ".example.com", InjectionPattern::MATCH_ENDS, "login", InjectionPattern::MATCH_CONTAINS,
                           "debug=1", InjectionPattern::MATCH_EQUALS);
    struct Row {
        const char* name;
        // Holds a reference, so the two patterns above must outlive the table.
        const UrlPattern& pattern;
        const char* host;
        const char* path;
        const char* query;
        bool expected;
    } rows[] = {
        {"prefix ignoring case, any query", admin, "h", "/Admin/x", "a=1", true},
        {"prefix, empty query", admin, "h", "/admin", "", true},
        {"other path", admin, "h", "/user/admin", "", false},
        {"host suffix, path contains, query equals", login, "www.EXAMPLE.com", "/app/Login.jsp", "DEBUG=1", true},
        {"query not equal", login, "www.example.com", "/login", "debug=10", false},
        {"host not matching", login, "example.org", "/login", "debug=1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, row.pattern.matches(row.host, row.path, row.query));
    }
    EXPECT_TRUE(login.matches("/login", "debug=1")) << "without a host only path and query count";
    EXPECT_STREQ("/admin", admin.getPathText().c_str());
    EXPECT_EQ(InjectionPattern::MATCH_ENDS, login.getHostType());

    const UrlPattern disabled(false, "", 1, "", 1, "", 1);
    EXPECT_FALSE(disabled.matches("h", "/", ""));
    EXPECT_FALSE(UrlPattern().matches("/", ""));

    UrlPattern::Rule rule;
    rule.enabled = true;
    rule.pathText = "/Api";
    rule.pathMatch = 9;  // unknown codes become "starts"
    rule.queryText = "";
    // Code 3 selects MATCH_CONTAINS, whereas the unknown 9 above falls back.
    rule.queryMatch = 3;
    // Built from a Rule, the pattern compares case: /Api accepts /Api/v1 but refuses /api/v1,
    // whereas the configured /admin above accepts /Admin/x.
    const UrlPattern fromCollector(rule);
    EXPECT_EQ(InjectionPattern::MATCH_STARTS, fromCollector.getPathType());
    EXPECT_EQ(InjectionPattern::MATCH_CONTAINS, fromCollector.getQueryType());
    EXPECT_TRUE(fromCollector.matches("any.host", "/Api/v1", "x=1"));
    EXPECT_FALSE(fromCollector.matches("any.host", "/api/v1", "x=1")) << "the collector's rules keep case";

    UrlPattern copy(fromCollector);
    UrlPattern assigned;
    // The target starts out default-constructed, which matches nothing, so the match below shows
    // that the enabled flag and the path travel through both the copy constructor and the
    // assignment.
    assigned = copy;
    EXPECT_TRUE(assigned.matches("/Api", ""));
}

}  // namespace
}  // namespace agent
