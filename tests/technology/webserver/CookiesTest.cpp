/*
 * Tests reading and editing a Cookie header as plain text. The parser walks the header once and
 * hands each cookie to a consumer as positions in that header, which a recording consumer here
 * turns back into text. Lookup returns the first match, while setting and removing change the
 * header string in place and must leave the bytes of other cookies alone.
 */
#include "technology/webserver/Cookies.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using technology::ws::CookieConsumer;

// Every cookie the parser reports, as "name=value".
class RecordingConsumer : public CookieConsumer {
public:
    // The end positions are exclusive, so a length is end minus start. For a quoted value the
    // bounds lie inside the quotes.
    bool consume(const util::String& header, int32_t nameStart, int32_t nameEnd, int32_t valueStart,
                 int32_t valueEnd) override {
        const std::string text(header.c_str());
        cookies.push_back(text.substr(nameStart, nameEnd - nameStart) + "=" +
                          text.substr(valueStart, valueEnd - valueStart));
        // Returning false lets the parser go on to the next cookie; parseCookies then returns
        // false as well.
        return false;
    }
    std::vector<std::string> cookies;
};

TEST(CookieParserTest, ReportsEachCookieWithItsValueBounds) {
    struct Case {
        const char* header;
        std::vector<std::string> cookies;
    };
    // Names starting with "$" are attributes and are skipped. A name without "=" is reported with
    // an empty value if a ";" follows, but not at the end of the header. A quote left open
    // swallows the rest, so nothing is reported. Blanks around an unquoted value belong to it.
    const Case cases[] = {
        {"a=1; b=\"x;y\"; c=3", {"a=1", "b=x;y", "c=3"}},
        {"$Version=1; a=1", {"a=1"}},
        {"a=1; flag", {"a=1"}},
        {"flag; a=1", {"flag=", "a=1"}},
        {"x=1;  a=2", {"x=1", "a=2"}},
        {"a= 1 ;b=2", {"a= 1 ", "b=2"}},
        {"a=\"q\" ; b=2", {"a=q", "b=2"}},
        {"a=\"open; b=2", {}},
        {"a=", {"a="}},
        {"", {}},
        {"a=1; $Path=/; b=2", {"a=1", "b=2"}},
    };
    for (const Case& c : cases) {
        RecordingConsumer consumer;
        EXPECT_FALSE(technology::ws::parseCookies(c.header, consumer)) << c.header;
        EXPECT_EQ(c.cookies, consumer.cookies) << c.header;
    }
}

TEST(CookieParserTest, GetCookieFindsTheFirstOfExactlyThatName) {
    struct Case {
        const char* header;
        const char* name;
        const char* value;
    };
    // Names match whole and by case, so neither "ab" nor "A" answers for another name. A missing
    // cookie gives an empty text, just like one with an empty value.
    const Case cases[] = {
        {"x=1;  a=2", "a", "2"}, {"a=1; a=2", "a", "1"},    {"A=1; a=2", "a", "2"},  {"ab=1; b=2", "b", "2"},
        {"x=1", "a", ""},        {"b=\"x;y\"", "b", "x;y"}, {"$a=1; a=2", "a", "2"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.value, technology::ws::getCookie(c.header, c.name).c_str()) << c.header;
    }
    std::map<std::string, std::string> all;
    // For a repeated name the map keeps the last value, here 3, whereas getCookie returns the
    // first.
    technology::ws::parseAllCookies("a=1; b=2; a=3", all);
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}), all);
}

TEST(CookieParserTest, SetCookieReplacesTheValueInPlaceOrAppends) {
    struct Case {
        const char* header;
        const char* result;
    };
    // Only the value is replaced: quotes around it stay, and a bare name gains its "=". When the
    // cookie is missing, it is appended, with a separator that reuses a ";" already at the end.
    const Case cases[] = {
        {"x=1; a=2", "x=1; a=9"},
        {"x=1;", "x=1; a=9"},
        {"", "a=9"},
        {"x=1", "x=1; a=9"},
        {"x=1; a=\"2\"; y=3", "x=1; a=\"9\"; y=3"},
        {"a; x=1", "a=9; x=1"},
        {"a=; x=1", "a=9; x=1"},
    };
    for (const Case& c : cases) {
        util::String header(c.header);
        technology::ws::setCookie(header, "a", "9");
        EXPECT_STREQ(c.result, header.c_str()) << c.header;
    }
}

// Every other cookie keeps its bytes, quotes, blanks, attributes and order.
TEST(CookieParserTest, RemoveCookieCutsOutOnlyThatCookie) {
    struct Case {
        const char* header;
        const char* result;
    };
    // Every cookie of that name goes, each with one separator. In "a=1; b=2; a=3" the first takes
    // the "; " after it and the last the one before it, which leaves "b=2". In "x=1 ;  a=2" the
    // blank before the ";" stays, since it belongs to the value of x. An "a=1" inside the quotes
    // of another cookie is not a match.
    const Case cases[] = {
        {"a=1; b=2; b=3", "b=2; b=3"},
        {"x=1; a=2; y=\"q;r\"", "x=1; y=\"q;r\""},
        {"x = 1;  a=\"2\" ;  $Path=/;y=3", "x = 1;  $Path=/;y=3"},
        {"x=1;a=2", "x=1"},
        {"x=1 ;  a=2", "x=1 "},
        {"a=2", ""},
        {"a=1; b=2; a=3", "b=2"},
        {"x=1; ab=2; A=3", "x=1; ab=2; A=3"},
        {"a; b=2", "b=2"},
        {"x=\"a=1\"; y=2", "x=\"a=1\"; y=2"},
        // Text after a closing quote belongs to its cookie.
        {"a=\"1\"x; b=2", "b=2"},
        {"b=\"1\"x; a=2", "b=\"1\"x"},
        // A cookie without "=" keeps the ";" that makes it one.
        {"b; a=1", "b;"},
    };
    for (const Case& c : cases) {
        util::String header(c.header);
        technology::ws::removeCookie(header, "a");
        EXPECT_STREQ(c.result, header.c_str()) << c.header;
    }
}

}  // namespace
