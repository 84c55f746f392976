/*
 * Feeds User-Agent headers to the detector and compares its text form, which holds a browser
 * number, a major and minor version and a mobile flag. The table drives one parameterized test, so
 * a new header needs just a new row. Many rows carry the tokens of several browsers, and their
 * results pin which token wins and where the version is taken from. The last rows cover malformed
 * version numbers.
 */
#include "technology/webserver/foundation/UserAgent.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using technology::ws::UserAgent;

// header may be null, which must give the same result as an empty one.
struct Case {
    const char* name;
    const char* header;
    // Version parts after the second are dropped, so 120.0.6099.224 gives 120.0. A part that is
    // expected but has no digits gives -1: 12.x becomes 12.-1 and .7 becomes -1.7. Where no dot
    // follows, the minor part is 0, so abc gives -1.0.
    const char* detected;  // UserAgent::toString
};

// The more specific token has to win: Opera and old Edge headers also name Chrome and Safari, and
// a crawler's may too, while Edg counts as Chrome. Opera's Version/12.14 goes before Opera/9.80,
// and Safari without Version/ falls back to the number behind Safari/. Trident needs rv: to be
// recognized without MSIE. The mobile flag is true in the rows whose header contains Mobile; the
// Mobi of OperaMini does not set it.
const Case CASES[] = {
    {"Empty", "", "UserAgent[0,0.0,false]"},
    {"Null", nullptr, "UserAgent[0,0.0,false]"},
    {"HeadlessChromium",
     "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.6099.224 "
     "Safari/537.36",
     "UserAgent[2,120.0,false]"},
    {"ChromeDesktop",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
     "Safari/537.36",
     "UserAgent[2,120.0,false]"},
    {"ChromeAndroid",
     "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.144 Mobile "
     "Safari/537.36",
     "UserAgent[2,120.0,true]"},
    {"EdgeChromiumIsChrome",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
     "Safari/537.36 Edg/120.0.2210.91",
     "UserAgent[2,120.0,false]"},
    {"EdgeLegacy",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/70.0.3538.102 "
     "Safari/537.36 Edge/18.19582",
     "UserAgent[8,18.19582,false]"},
    {"OperaChromium",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
     "Safari/537.36 OPR/106.0.0.0",
     "UserAgent[3,106.0,false]"},
    {"OperaPresto", "Opera/9.80 (Windows NT 6.0) Presto/2.12.388 Version/12.14", "UserAgent[3,12.14,false]"},
    {"OperaMini",
     "Opera/9.80 (J2ME/MIDP; Opera Mini/9.80 (S60; SymbOS; Opera Mobi/23.348; U; en) Presto/2.5.25 Version/10.54",
     "UserAgent[3,10.54,false]"},
    {"OperaOldBlank", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; en) Opera 8.50", "UserAgent[3,8.50,false]"},
    {"Firefox", "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0", "UserAgent[1,115.0,false]"},
    {"FirefoxBeta", "Mozilla/5.0 (Windows NT 6.1; rv:52.0) Gecko/20100101 Firefox/52.0b3", "UserAgent[1,52.0,false]"},
    {"FirefoxAndroid", "Mozilla/5.0 (Android 13; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0",
     "UserAgent[1,121.0,true]"},
    {"EndsWithFirefox", "Mozilla/5.0 Gecko Firefox", "UserAgent[1,0.0,false]"},
    {"InternetExplorer11", "Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko",
     "UserAgent[4,11.0,false]"},
    {"InternetExplorer8", "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)",
     "UserAgent[4,8.0,false]"},
    {"TridentWithoutRv", "Mozilla/5.0 (Windows NT 6.3; Trident/7.0) like Gecko", "UserAgent[0,0.0,false]"},
    {"SafariIphone",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
     "Mobile/15E148 Safari/604.1",
     "UserAgent[5,17.1,true]"},
    {"SafariWithoutVersion", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Safari/605.1.15",
     "UserAgent[5,605.1,false]"},
    {"WebKitOnly", "Mozilla/5.0 (X11; Linux) AppleWebKit/605.1.15 (KHTML, like Gecko) Epiphany/605.1.15",
     "UserAgent[5,0.0,false]"},
    {"AndroidStock",
     "Mozilla/5.0 (Linux; U; Android 4.0.3; ko-kr; LG-L160L Build/IML74K) AppleWebKit/534.30 (KHTML, like Gecko) "
     "Version/4.0 Mobile Safari/534.30",
     "UserAgent[6,4.0,true]"},
    {"Googlebot", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "UserAgent[7,0.0,false]"},
    {"GooglebotSmartphone",
     "Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.6099.216 Mobile Safari/537.36 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
     "UserAgent[7,0.0,true]"},
    {"Bingbot", "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", "UserAgent[7,0.0,false]"},
    {"Baiduspider", "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)",
     "UserAgent[7,0.0,false]"},
    {"Crawler", "ia_archiver (+http://www.alexa.com/site/help/webmasters; crawler@alexa.com)",
     "UserAgent[7,0.0,false]"},
    {"Curl", "curl/8.5.0", "UserAgent[0,0.0,false]"},
    {"ChromeLetters", "Mozilla/5.0 Chrome/abc Safari/537.36", "UserAgent[2,-1.0,false]"},
    {"ChromeDotLetters", "Mozilla/5.0 Chrome/12.x Safari/537.36", "UserAgent[2,12.-1,false]"},
    {"ChromeNoDigitsBeforeDot", "Mozilla/5.0 Chrome/.7 Safari/537.36", "UserAgent[2,-1.7,false]"},
    {"ChromeTrailingDot", "Mozilla/5.0 Chrome/9. Safari/537.36", "UserAgent[2,9.-1,false]"},
    {"VersionAtSemicolon", "Mozilla/4.0 (MSIE 7.0;Windows)", "UserAgent[4,7.0,false]"},
};

class UserAgentTest : public ::testing::TestWithParam<Case> {};

TEST_P(UserAgentTest, DetectsBrowserVersionAndMobile) {
    // The header is added to the failure message, with an empty string in place of the null one.
    EXPECT_EQ(GetParam().detected, UserAgent(GetParam().header).toString()) << (GetParam().header ? GetParam().header : "");
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Headers, UserAgentTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
