// Where the injectors put the agent tag: the automatic injector's placement rules, the pattern
// injectors with whitespace folding and matches across fragments, and the matcher's results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/LogCapture.h"
#include "support/ws/FilterChainRig.h"
#include "support/ws/MemoryFragment.h"
#include "technology/webserver/filter/AutoHtmlInjector.h"
#include "technology/webserver/filter/PatternSearch.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"

namespace {

using technology::ws::WebserverDebugFlags;
using technology::ws::filter::AutoHtmlInjector;
using technology::ws::filter::DataStreamFilter;
using testsupport::ChainRun;
using testsupport::ChainSetup;
using testsupport::InjectorKind;

const std::string kTag = "<script>T</script>";
const std::string kHealthText = "<<<HEALTHCHECKRESULT:INVALID_HTML>>>";

// The text goes in front of the first occurrence of the anchor, moved on by shift. A missing
// anchor yields a text that matches no page, so a mistyped case fails instead of comparing the
// unchanged page.
std::string with(std::string page, const std::string& at, const std::string& text, size_t shift = 0) {
    size_t position = page.find(at);
    return position == std::string::npos ? "<anchor not found>" : page.insert(position + shift, text);
}

// Only whole pieces are listed; what is left over becomes the last fragment. 20 bytes in pieces of
// 7 give {7, 7} and a rest of 6, and a page shorter than the piece gives no cuts. piece must not
// be 0.
std::vector<size_t> evenCuts(size_t size, size_t piece) { return std::vector<size_t>(size / piece, piece); }

// The destructor also runs when an assertion leaves the test early, so the flag cannot leak into
// tests that expect a silent log.
class DebugInjection {
public:
    DebugInjection() { WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_INJECTION, true); }
    ~DebugInjection() { WebserverDebugFlags::reset(); }
};

// expected is the whole output and must be the same however the page is cut. An empty reason skips
// the log check.
struct AutoCase {
    const char* name;
    std::string page;
    std::string expected;
    int32_t status;      // the chain's last answer
    const char* reason;  // the rule named in the injector's decisive debug line
    // Changes the outcome of giving up: "hello" goes out unchanged with status 3 without it, but
    // with the health text in front and status 2 with it.
    bool markInvalidHtml;
};

// The page is 100041 bytes long and contains nothing but an open title for the first 100019, so
// the injector reaches its limit before any tag could decide the place.
const std::string kLongTitle = "<html><head><title>" + std::string(100000, 'x') + "</title></head></html>";

// In the cases below the tag lands in front of an external script or a stylesheet link, otherwise
// in front of </head> or behind <body>. A style or noscript element only notes a position: a parse
// error falls back on it, while a later <base> cancels it. A meta tag left open gets </meta>
// written in front of the injected tag. With nothing noted, a parse error or an unexpected
// beginning leaves the page as it is and answers 3.
const AutoCase kAutoCases[] = {
    {"bom_and_whitespace_then_html_and_body", "\xEF\xBB\xBF \r\n<html><body><p>hi</p></body></html>",
     "\xEF\xBB\xBF \r\n<html><body>" + kTag + "<p>hi</p></body></html>", 2, "(<body> tag rule)", false},
    {"first_byte_not_lt", "hello <html><body></body></html>", "hello <html><body></body></html>", 3,
     "(initial tag rule), not a '<'", false},
    {"head_title_external_script",
     "<html><head><title>Shop</title><script src=\"a.js\"></script></head><body>x</body></html>",
     with("<html><head><title>Shop</title><script src=\"a.js\"></script></head><body>x</body></html>", "<script", kTag),
     2, "(<script src> tag rule", false},
    {"self_closed_meta_only", "<html><head><meta charset=\"utf-8\"/></head><body></body></html>",
     "<html><head><meta charset=\"utf-8\"/>" + kTag + "</head><body></body></html>", 2, "(</head> tag rule)", false},
    {"unclosed_meta_only", "<html><head><meta charset=\"utf-8\"></head><body></body></html>",
     "<html><head><meta charset=\"utf-8\"></meta>" + kTag + "</head><body></body></html>", 2, "(</head> tag rule)",
     false},
    {"closing_tag_while_meta_open",
     "<html><head><meta name=\"a\"></noscript><script src=\"a.js\"></script></head></html>",
     "<html><head><meta name=\"a\"></meta>" + kTag + "</noscript><script src=\"a.js\"></script></head></html>", 2,
     "(<script src> tag rule", false},
    {"base_forgets_the_noted_position",
     "<html><head><noscript></noscript><base href=\"/\"><script src=\"a.js\"></script></head></html>",
     with("<html><head><noscript></noscript><base href=\"/\"><script src=\"a.js\"></script></head></html>", "<script",
          kTag),
     2, "(<script src> tag rule", false},
    {"html_and_body_without_head", "<html><body><p>x</p></body></html>",
     "<html><body>" + kTag + "<p>x</p></body></html>", 2, "(<body> tag rule)", false},
    {"closing_html_before_html", "</html><html><body></body></html>", "</html><html><body></body></html>", 3,
     "(initial tag rule), '</html>'", false},
    {"unknown_tag_before_html", "<div><html><body></body></html>", "<div><html><body></body></html>", 3,
     "(initial tag rule), unknown tag", false},
    {"doctype_and_link", "<!DOCTYPE html>\n<html><head><link rel=\"stylesheet\" href=\"a.css\"></head></html>",
     with("<!DOCTYPE html>\n<html><head><link rel=\"stylesheet\" href=\"a.css\"></head></html>", "<link", kTag), 2,
     "(<link> tag rule)", false},
    {"other_doctype_gives_up", "<!DOCTYPE svg><html></html>", "<!DOCTYPE svg><html></html>", 3, "(<!DOCTYPE> rule)",
     false},
    {"comment_before_html", "<!-- <b> -- x --><html><body></body></html>",
     "<!-- <b> -- x --><html><body>" + kTag + "</body></html>", 2, "(<body> tag rule)", false},
    {"parse_error_commits_the_noted_position", "<html><head><style>p{}</style><a href=\"x\"<b></head></html>",
     with("<html><head><style>p{}</style><a href=\"x\"<b></head></html>", "<style", kTag), 2,
     "(parse error rule), '<' within tag", false},
    {"parse_error_with_nothing_noted_gives_up", "<html><body x=\"1\"<p></body></html>",
     "<html><body x=\"1\"<p></body></html>", 3, "(parse error rule), '<' within tag", false},
    {"threshold_gives_up", kLongTitle, kLongTitle, 3, "injection threshold reached", false},
    {"threshold_with_health_check", kLongTitle, std::string(kLongTitle).insert(99999, kHealthText), 2,
     "injection threshold reached", true},
    {"give_up_with_health_check", "hello", kHealthText + "hello", 2, "(initial tag rule), not a '<'", true},
    {"undecided_at_end_with_health_check", "<html><head><title>t</title>", "<html><head><title>t</title>" + kHealthText,
     2, "", true},
};

// GoogleTest finds this function by the argument type and prints the name of a failing case
// instead of the raw bytes of the struct.
void PrintTo(const AutoCase& c, std::ostream* os) { *os << c.name; }

class AutoPlacementTest : public ::testing::TestWithParam<AutoCase> {};

TEST_P(AutoPlacementTest, PutsTheTagWhereTheRulesSay) {
    const AutoCase& c = GetParam();
    // Must live for the whole test, because the reasons checked below appear in the log only while
    // the flag is on.
    DebugInjection debug;
    ChainSetup setup;
    setup.injector = InjectorKind::AUTO;
    setup.text = kTag;
    setup.markInvalidHtml = c.markInvalidHtml;
    // 0 stands for a page sent uncut. Pieces of 1 and 7 split tags in the middle, so the injector
    // must carry its state from fragment to fragment.
    const size_t pieces[] = {0, 1, 7, 1024};
    for (size_t piece : pieces) {
        // Sending the long title byte by byte would take 100041 passes, so large pages skip this
        // cutting.
        if (piece == 1 && c.page.size() > 10000) continue;
        SCOPED_TRACE(piece == 0 ? std::string("one fragment") : "fragments of " + std::to_string(piece));
        // A new capture for each cutting, so a reason logged by an earlier run cannot satisfy the
        // check for this one.
        testsupport::LogCapture capture;
        ChainRun run = testsupport::runThrough(
            setup, c.page, piece == 0 ? std::vector<size_t>{} : evenCuts(c.page.size(), piece), capture.get());
        EXPECT_EQ(run.output, c.expected);
        // Only the last answer is compared, since the number of answers before the decision
        // depends on the cutting.
        EXPECT_EQ(run.statuses.back(), c.status);
        if (*c.reason != '\0') {
            EXPECT_TRUE(capture.contains(std::string("reason: ") + c.reason)) << capture.text();
        }
    }
}

// The case name becomes part of the test name, so it must be unique in the table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Pages, AutoPlacementTest, ::testing::ValuesIn(kAutoCases),
                         [](const ::testing::TestParamInfo<AutoCase>& info) { return info.param.name; });

// A chain that keeps running after the decision (re-chunking, compression) gets no second tag
// and no second scan.
TEST(AutoHtmlInjector, AnswersItsDecisionAtOnceAfterwards) {
    const std::pair<std::string, int32_t> decisions[] = {{"<html><body>", 2}, {"oops", 3}};
    for (const auto& decision : decisions) {
        AutoHtmlInjector injector(nullptr, kTag.c_str(), false);
        testsupport::MemoryFragment first(decision.first, false);
        EXPECT_EQ(injector.process(&first), decision.second);
        // On its own this text would earn a tag, as the first decision shows. It must come back
        // unchanged with the earlier answer, both after an injection and after giving up.
        testsupport::MemoryFragment later("<html><body>", false);
        EXPECT_EQ(injector.process(&later), decision.second);
        EXPECT_EQ(later.data(), "<html><body>");
    }
}

TEST(AutoHtmlInjector, LogsNothingWithoutTheDebugFlag) {
    // The flags are shared by the process, so they are cleared first and the result does not
    // depend on which test ran before.
    WebserverDebugFlags::reset();
    testsupport::LogCapture capture;
    ChainSetup setup;
    setup.text = kTag;
    testsupport::runThrough(setup, "<html><body></body></html>", {}, capture.get());
    EXPECT_FALSE(capture.contains("HtmlInjector:"));
}

// Comparing single fragments instead of the joined output also checks which bytes are held back
// and when they are released.
struct PatternCase {
    const char* name;
    InjectorKind kind;
    const char* pattern;
    std::string page;
    std::vector<size_t> cuts;
    std::vector<std::string> pieces;  // each fragment as sent
};

// The before injector must hold back a tail that could begin the pattern, as the tag has to go in
// front of it. Cut at 5, the page abc<div id="m">z arrives as abc<d and the rest: abc goes out, <d
// is held, and the second send carries the tag and the whole div. A tail that leads to no match is
// released with the last fragment. The after injector can send a partial match at once, since its
// tag follows the end of the match.
const PatternCase kPatternCases[] = {
    {"before_line_break_matches_blank",
     InjectorKind::BEFORE,
     "<p class=\"a\">",
     "x<p\nclass=\"a\">y",
     {},
     {"x" + kTag + "<p\nclass=\"a\">y"}},
    {"before_whitespace_runs_fold", InjectorKind::BEFORE, "a  b", "zz a \t\r\n b!", {}, {"zz " + kTag + "a \t\r\n b!"}},
    {"before_match_across_fragments_lands_in_held_tail",
     InjectorKind::BEFORE,
     "<div id=\"m\">",
     "abc<div id=\"m\">z",
     {5},
     {"abc", kTag + "<div id=\"m\">z"}},
    {"before_match_across_three_fragments",
     InjectorKind::BEFORE,
     "<div id=\"m\">",
     "abc<div id=\"m\">z",
     {4, 4, 4},
     {"abc", "", "", kTag + "<div id=\"m\">z"}},
    {"before_only_the_first_occurrence", InjectorKind::BEFORE, "<b>", "1<b>2<b>3", {2}, {"1", kTag + "<b>2<b>3"}},
    {"before_pattern_beginning_with_whitespace",
     InjectorKind::BEFORE,
     " <b>",
     "a \n<b>",
     {2, 1},
     {"a", "", kTag + " \n<b>"}},
    {"before_partial_match_at_end_is_released", InjectorKind::BEFORE, "abcd", "xxab", {3}, {"xx", "ab"}},
    {"before_absent_pattern_changes_nothing", InjectorKind::BEFORE, "<main>", "<p>text</p>", {4}, {"<p>t", "ext</p>"}},
    {"after_match_across_fragments",
     InjectorKind::AFTER,
     "</head>",
     "<head></head><body>",
     {10},
     {"<head></he", "ad>" + kTag + "<body>"}},
    {"after_whitespace_folded",
     InjectorKind::AFTER,
     "<body class=\"x\">",
     "<body \n class=\"x\">!",
     {},
     {"<body \n class=\"x\">" + kTag + "!"}},
    {"after_only_the_first_occurrence", InjectorKind::AFTER, "<b>", "<b><b>", {}, {"<b>" + kTag + "<b>"}},
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class PatternInjectorTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternInjectorTest, InjectsAtTheFirstMatch) {
    const PatternCase& c = GetParam();
    ChainSetup setup;
    setup.injector = c.kind;
    setup.pattern = c.pattern;
    setup.text = kTag;
    ChainRun run = testsupport::runThrough(setup, c.page, c.cuts);
    // The count of pieces is compared too, so a fragment whose bytes are all held back must still
    // appear, as an empty string.
    EXPECT_EQ(run.pieces, c.pieces);
}

INSTANTIATE_TEST_SUITE_P(Patterns, PatternInjectorTest, ::testing::ValuesIn(kPatternCases),
                         [](const ::testing::TestParamInfo<PatternCase>& info) { return info.param.name; });

TEST(PatternInjectors, NeverGiveUp) {
    ChainSetup setup;
    setup.injector = InjectorKind::AFTER;
    setup.pattern = "<main>";
    setup.text = kTag;
    ChainRun run = testsupport::runThrough(setup, "<p>x</p>", {3});
    // The pattern is absent, and still both fragments are answered with 1, even the last. The
    // automatic injector would answer 3 when it finds no place.
    EXPECT_EQ(run.statuses, (std::vector<int32_t>{1, 1}));
}

// As the cases show, 0 means no match under way, 1 a match begun, 3 one continuing, 2 one lost and
// 4 one complete.
struct SearchCase {
    const char* name;
    const char* pattern;
    std::string data;
    std::string results;  // one digit per byte fed
    int32_t matchedLength;
};

// For "ab" in "xaxab" the bytes give 0, 1, 2, 1, 4: the second x loses the match and the next a
// begins a new one. For "aab" in "aaab" the third a does not lose it, because the last two a's
// still fit the beginning. A run of whitespace matches as one blank, but the length counts the
// bytes really read, 6 for "a  \n b", so the beginning of the match can be found in the data.
const SearchCase kSearchCases[] = {
    {"restart_inside_a_partial_match", "aab", "aaab", "1334", 3},
    {"lost_and_found_again", "ab", "xaxab", "01214", 2},
    {"folded_whitespace_counts_in_the_length", "a b", "a  \n b", "133334", 6},
    {"pattern_whitespace_folded_too", "a \t b", "a b", "134", 3},
    {"case_sensitive", "Ab", "ab", "00", 0},
    {"empty_pattern_matches_nothing", "", "ab", "00", 0},
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class PatternSearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(PatternSearchTest, ResultsPerByte) {
    const SearchCase& c = GetParam();
    technology::ws::filter::PatternSearch search(c.pattern);
    std::string results;
    // Adding the result to '0' gives one character per byte, which works as long as the results
    // stay below 10. The cast keeps bytes above 127 from turning negative.
    for (char byte : c.data) results += static_cast<char>('0' + search.feed(static_cast<uint8_t>(byte)));
    EXPECT_EQ(results, c.results);
    // Read after the last byte. Where a case has a match, it completes on exactly that byte; the
    // others expect 0.
    EXPECT_EQ(search.getMatchedLength(), c.matchedLength);
}

INSTANTIATE_TEST_SUITE_P(Searches, PatternSearchTest, ::testing::ValuesIn(kSearchCases),
                         [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

TEST(Injectors, Describe) {
    ChainSetup setup;
    const std::pair<InjectorKind, const char*> kinds[] = {{InjectorKind::AUTO, "Injector(auto)"},
                                                          {InjectorKind::BEFORE, "Injector(before)"},
                                                          {InjectorKind::AFTER, "Injector(after)"},
                                                          {InjectorKind::NOOP, "Injector(noop)"}};
    for (const auto& kind : kinds) {
        setup.injector = kind.first;
        technology::ws::filter::FilterChain chain;
        testsupport::buildChain(chain, setup, nullptr);
        // The injector is the last stage, so the loop follows next to the end and does not depend
        // on how many stages come before it.
        DataStreamFilter* last = chain.head();
        while (last->next != nullptr) last = last->next;
        EXPECT_STREQ(last->describe().c_str(), kind.second);
    }
}

TEST(NoopInjector, PassesTheDataUnchanged) {
    ChainSetup setup;
    setup.injector = InjectorKind::NOOP;
    ChainRun run = testsupport::runThrough(setup, "<html><body></body></html>", {5});
    // The cut makes two fragments but one answer is expected: after the first 3 the chain is not
    // asked again, and the rest must still reach the output.
    EXPECT_EQ(run.statuses, (std::vector<int32_t>{3}));
    EXPECT_EQ(run.output, "<html><body></body></html>");
}

}  // namespace
