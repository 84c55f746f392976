// URLs: parse and rebuild round trips, the parts of absolute URLs with ports, IPv6 hosts,
// queries and fragments, the refused texts, query parameters with repeated and empty pieces,
// percent-encoding of every byte class, and wide text converted with unsafe bytes escaped.
#include "util/Url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "util/String.h"

namespace {

using util::String;
using util::Url;

// One text with the parts expected from it. The query and fragment are given without their "?" and
// "#", a missing path reads as "/", and a refused text has all parts empty.
struct ParseCase {
    const char* name;
    const char* text;
    bool valid;
    const char* scheme;
    const char* authority;
    const char* path;
    const char* query;
    const char* fragment;
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of the
// bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class UrlParseTest : public ::testing::TestWithParam<ParseCase> {};

// The checks up to the early return hold for refused texts too: their parts are empty, yet
// toString still gives the text back.
TEST_P(UrlParseTest, SplitsTheTextAndGivesItBackUnchanged) {
    const ParseCase& c = GetParam();
    Url url;
    EXPECT_EQ(c.valid, url.parse(c.text));
    EXPECT_STREQ(c.scheme, url.getScheme().c_str());
    EXPECT_STREQ(c.authority, url.getAuthority().c_str());
    EXPECT_STREQ(c.path, url.getPath().c_str());
    EXPECT_STREQ(c.query, url.getQuery().c_str());
    EXPECT_STREQ(c.fragment, url.getFragment().c_str());
    EXPECT_STREQ(c.text, url.toString().c_str()) << "an untouched URL comes back as parsed";
    // A refused text has no parts to rebuild from; joining empty ones gives "://", which does not
    // parse.
    if (!c.valid) return;
    // Rebuilt from its parts, a URL parses to the same parts.
    Url rebuilt;
    rebuilt.setScheme(url.getScheme());
    rebuilt.setAuthority(url.getAuthority());
    rebuilt.setPath(url.getPath());
    rebuilt.setQuery(url.getQuery());
    rebuilt.setFragment(url.getFragment());
    Url again;
    ASSERT_TRUE(again.parse(rebuilt.toString()));
    EXPECT_STREQ(c.authority, again.getAuthority().c_str());
    EXPECT_STREQ(c.path, again.getPath().c_str());
    EXPECT_STREQ(c.query, again.getQuery().c_str());
    EXPECT_STREQ(c.fragment, again.getFragment().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlParseTest,
    ::testing::Values(
        ParseCase{"host_only", "app://host", true, "app", "host", "/", "", ""},
        ParseCase{"query_without_path", "app://host?x=1", true, "app", "host", "/", "x=1", ""},
        ParseCase{"all_parts", "app://h/p?a=1#frag", true, "app", "h", "/p", "a=1", "frag"},
        ParseCase{"port", "http://example.com:8080/a/b", true, "http", "example.com:8080", "/a/b", "", ""},
        ParseCase{"ipv6_host", "https://[::1]:8043/x?y", true, "https", "[::1]:8043", "/x", "y", ""},
        ParseCase{"user_information_stays", "ftp://me:pw@host/", true, "ftp", "me:pw@host", "/", "", ""},
        ParseCase{"slash_inside_the_query", "app://host?next=/home", true, "app", "host", "/", "next=/home", ""},
        ParseCase{"second_question_mark", "app://h/p?a=?b", true, "app", "h", "/p", "a=?b", ""},
        ParseCase{"fragment_without_query", "app://h/p#top", true, "app", "h", "/p", "", "top"},
        ParseCase{"hash_in_the_fragment", "app://h/#a#b", true, "app", "h", "/", "", "a#b"},
        ParseCase{"empty_query", "app://h/p?", true, "app", "h", "/p", "", ""},
        ParseCase{"no_scheme", "://host", false, "", "", "", "", ""},
        ParseCase{"nothing_after_separator", "app://", false, "", "", "", "", ""},
        ParseCase{"empty_authority", "app:///path", false, "", "", "", "", ""},
        ParseCase{"empty_authority_before_query", "app://?x=1", false, "", "", "", "", ""},
        ParseCase{"only_a_fragment_after_separator", "app://#f", false, "", "", "", "", ""},
        ParseCase{"no_separator", "mailto:someone", false, "", "", "", "", ""},
        ParseCase{"empty", "", false, "", "", "", "", ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(UrlTest, SettersRebuildTheText) {
    Url url;
    // With nothing set, only the separator is left.
    EXPECT_STREQ("://", url.toString().c_str());
    ASSERT_TRUE(url.parse("app://h/p?a=1"));
    url.setPath("/q");
    EXPECT_STREQ("app://h/q?a=1", url.toString().c_str());
    // An empty query takes its "?" with it, and setting a fragment brings its "#".
    url.setQuery("");
    url.setFragment("f");
    EXPECT_STREQ("app://h/q#f", url.toString().c_str());
    url.setScheme("https");
    url.setAuthority("other:1");
    EXPECT_STREQ("https://other:1/q#f", url.toString().c_str());

    Url copy(url);
    copy.setPath("/copy");
    EXPECT_STREQ("https://other:1/copy#f", copy.toString().c_str());
    EXPECT_STREQ("https://other:1/q#f", url.toString().c_str());
    Url assigned;
    assigned = copy;
    EXPECT_STREQ("https://other:1/copy#f", assigned.toString().c_str());

    // The parser validates nothing: an over-long host is kept as it is.
    const std::string host(5000, 'h');
    ASSERT_TRUE(url.parse(("http://" + host + ":80/p").c_str()));
    EXPECT_EQ(host + ":80", url.getAuthority().c_str());

    // A refused parse still replaces the text of the URL held before.
    ASSERT_FALSE(url.parse("app:///bad"));
    EXPECT_STREQ("app:///bad", url.toString().c_str());
}

TEST(UrlTest, ReadsQueryParametersDecoded) {
    Url url;
    // The query is cut at "&", each piece is trimmed and then split at "=". " d=%41+B" therefore
    // gives the name "d" and the value "A B", and "%66=%zz" is stored under "f". Names are
    // compared with case.
    ASSERT_TRUE(url.parse("app://h/p?a=1&b&&c=x=y& d=%41+B&a=2&e=&%66=%zz&Case=1"));
    struct Row {
        const char* name;
        bool found;
        const char* value;
    } rows[] = {
        {"a", true, "2"},  // a later piece wins
        {"b", true, ""},
        {"", true, ""},    // the empty piece between "&&"
        {"c", false, ""},  // more than one "="
        {"d", true, "A B"},
        {" d", false, ""},  // pieces are trimmed
        {"e", true, ""},
        {"f", true, "%zz"},  // keys are decoded, a "%" without digits stays
        {"%66", false, ""},  // the name asked for is not
        {"case", false, ""},
        {"Case", true, "1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts with a leftover text because a lookup that finds nothing must also empty the
        // value, as the rows with false expect.
        String value("stale");
        EXPECT_EQ(row.found, url.getParameter(row.name, value));
        EXPECT_STREQ(row.value, value.c_str());
    }

    // A copy takes the parameters with it; a new query replaces them.
    Url copy(url);
    String value;
    EXPECT_TRUE(copy.getParameter("d", value));
    url.setQuery("z=9");
    EXPECT_FALSE(url.getParameter("a", value));
    EXPECT_TRUE(url.getParameter("z", value));
    EXPECT_STREQ("9", value.c_str());
    // The copy keeps its own parameters after the query of its source was replaced.
    EXPECT_TRUE(copy.getParameter("a", value));

    ASSERT_TRUE(url.parse("app://h/p"));
    EXPECT_FALSE(url.getParameter("z", value)) << "a new parse forgets the old parameters";
}

TEST(UrlTest, PercentEncodingOfEveryByteClass) {
    // This is the form style of encoding: the space becomes "+", and both "/" and "~" are escaped.
    EXPECT_STREQ("a+b%2Fc%7E", Url::percentEncode("a b/c~").c_str());
    // "%4g" lacks a second hex digit and stays whole, "%41" becomes "A" and "+" a space.
    EXPECT_STREQ("%4gA ", Url::percentDecode("%4g%41+").c_str());

    // Every byte 1..255: letters, digits and "*-._" stay, space is "+", the rest "%XX"; decoding
    // gives every byte back.
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    const String encoded = Url::percentEncode(String(all.data(), static_cast<int32_t>(all.size())));
    std::string expected;
    for (int b = 1; b < 256; ++b) {
        const bool kept = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '*' ||
                          b == '-' || b == '.' || b == '_';
        // Room for "%", two hex digits and the closing zero; b stays below 256, so two digits are
        // enough. Byte 10, for example, gives "%0A".
        char escaped[4];
        snprintf(escaped, sizeof(escaped), "%%%02X", b);
        expected += kept ? std::string(1, static_cast<char>(b)) : b == ' ' ? std::string("+") : std::string(escaped);
    }
    EXPECT_EQ(expected, encoded.c_str());
    const String decoded = Url::percentDecode(encoded);
    // Built with the length so that a wrong byte count shows, even where a zero byte would end a
    // plain C string comparison.
    EXPECT_EQ(all, std::string(decoded.c_str(), static_cast<size_t>(decoded.length())));

    // In "%%41" the first "%" is not followed by two hex digits and is copied, then "%41" gives
    // "A". In "a+%2B" the plain "+" turns into a space while the escaped one comes out as "+", so
    // the result is not decoded again. "%e9" yields a lone byte: decoding does not ask for valid
    // UTF-8.
    struct Row {
        const char* text;
        const char* decoded;
    } rows[] = {
        {"%", "%"},        {"%4", "%4"},   {"%zz", "%zz"}, {"100%", "100%"},
        {"%%41", "%A"},    {"%e9", "\xe9"}, {"%C3%A9", "\xc3\xa9"}, {"a+%2B", "a +"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_STREQ(row.decoded, Url::percentDecode(row.text).c_str());
    }
    for (char c : {'0', '9', 'a', 'f', 'A', 'F'}) EXPECT_LE(0, Url::hexDigitValue(c)) << c;
    EXPECT_EQ(15, Url::hexDigitValue('f'));
    EXPECT_EQ(10, Url::hexDigitValue('A'));
    // Mostly the direct neighbours of the digit ranges: "/" and ":" around 0 to 9, "@" and "G"
    // around A to F, "`" and "g" around a to f.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(-1, Url::hexDigitValue(c)) << int(c);
}

TEST(UrlTest, UnsafeBytesAndWideTextAreEscaped) {
    // Unlike percentEncode, this writes a space as "%20" and leaves "/" alone, so a whole path can
    // be passed through it.
    EXPECT_STREQ("a%20b/%C3%BC", Url::escapeUnsafeBytes("a b/\xc3\xbc").c_str());
    const String safe("a/b");
    const String same = Url::escapeUnsafeBytes(safe);
    EXPECT_STREQ("a/b", same.c_str());
    // EXPECT_EQ on two char pointers compares addresses, so this demands that the result share the
    // text buffer of its argument, not merely equal it.
    EXPECT_EQ(safe.c_str(), same.c_str()) << "a safe text is given back as it is";
    EXPECT_STREQ("%09\x7f%80", Url::escapeUnsafeBytes("\t\x7f\x80").c_str()) << "127 stays, 128 is escaped";

    // The text goes from UTF-16 to UTF-8 and is then escaped: U+00E9 becomes the bytes C3 A9, and
    // a surrogate pair becomes one sequence of four bytes. A lone surrogate turns into U+FFFD, EF
    // BF BD, and the "x" after it survives. It is built from a char16_t because a literal cannot
    // name a surrogate.
    struct Row {
        const char* name;
        std::u16string text;
        const char* expected;
    } rows[] = {
        {"space", u"My Pool", "My%20Pool"},
        {"latin", u"Caf\u00e9", "Caf%C3%A9"},
        {"plain", u"DefaultAppPool", "DefaultAppPool"},
        {"surrogate pair", u"\U0001F600", "%F0%9F%98%80"},
        {"unpaired surrogate", std::u16string(1, char16_t(0xD800)) + u"x", "%EF%BF%BDx"},
        {"empty", u"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both ways in must agree: fromWide takes a count of code units, wideTextToString reads up
        // to the closing zero.
        EXPECT_STREQ(row.expected,
                     util::fromWide(row.text.data(), static_cast<int32_t>(row.text.size())).c_str());
        EXPECT_STREQ(row.expected, util::wideTextToString(row.text.c_str()).c_str());
    }
    EXPECT_STREQ("Caf", util::fromWide(u"Caf\u00e9", 3).c_str()) << "only length code units";
    // Null gives an empty text even with a length of 4, so the pointer has to be checked before
    // the length is used.
    EXPECT_STREQ("", util::fromWide(nullptr, 4).c_str());
    EXPECT_STREQ("", util::wideTextToString(nullptr).c_str());
}

}  // namespace
