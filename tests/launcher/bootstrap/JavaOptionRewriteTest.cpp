// The Java entries' option string for a library of the newer product: the collector options with
// a value leave, the endpoint URLs come as one "server" option, secrets stay out of the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/bootstrap/JavaEntry.h"
#include "support/base/LogCapture.h"

namespace {

using launcher::bootstrap::JavaOptionPair;
using launcher::bootstrap::PreparationContext;

// One row: the string received, the endpoint URLs known to the context and the string to be
// forwarded. The name becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
struct Case {
    const char* name;
    const char* received;
    std::vector<const char*> urls;
    const char* forwarded;
};

class JavaOptionRewriteTest : public ::testing::TestWithParam<Case> {};

// The call reads the received string and the URLs from the context and writes its result into the
// forwarded half of the same pair. With "server=a:9998,agentname=x,port=9998" and the URLs U1 and
// U2, server and port drop out, agentname=x stays and server=U1;U2 is appended.
TEST_P(JavaOptionRewriteTest, Rewrites) {
    const Case& c = GetParam();
    testsupport::LogCapture log;
    JavaOptionPair pair{util::String(c.received)};
    PreparationContext context{log.get(), true, util::ArrayList<util::String>(4), nullptr, &pair};
    for (const char* url : c.urls) context.endpointUrls.add(util::String(url));
    launcher::bootstrap::prepareVantorilOptionString(context);
    EXPECT_EQ(std::string(c.forwarded), pair.forwarded.c_str());
    // The received string must stay as it was; only the forwarded one is rewritten.
    EXPECT_EQ(std::string(c.received), pair.received.c_str());
    // Checked for all rows, but it can only fail for the one whose password is s3cret. That row
    // also shows that the forwarded string keeps the password unmasked.
    EXPECT_FALSE(log.contains("s3cret")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JavaOptionRewriteTest,
    ::testing::Values(
        Case{"CollectorOptionsLeave", "server=a:9998,agentname=x,port=9998", {"U1", "U2"}, "agentname=x,server=U1;U2"},
        Case{"EveryCollectorOption",
             "collector=c,serverhost=h,serverport=1,collectorlist=l,usehttp=true,wait=5", {"U"}, "wait=5,server=U"},
        Case{"AFlagAloneStays", "server,agentname=x", {"U"}, "server,agentname=x,server=U"},
        Case{"NamesAreCaseSensitive", "Server=a,agentname=x", {"U"}, "Server=a,agentname=x,server=U"},
        Case{"WithoutUrlsNoServer", "server=a,agentname=x", {}, "agentname=x"},
        Case{"EmptyUrlsKept", "agentname=x", {"U1", "", "U3"}, "agentname=x,server=U1;;U3"},
        Case{"BlanksTrimmedEmptyPiecesDropped", " agentname = x ,, port=1 ", {"U"}, "agentname = x,server=U"},
        Case{"SecretsMaskedInTheLog", "agentname=x,password=s3cret", {"U"}, "agentname=x,password=s3cret,server=U"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Checks the log text itself, which the rows above leave open: the string before the rewrite and
// the one after it, each under its own label.
TEST(JavaOptionRewriteTest, LogsBothStrings) {
    testsupport::LogCapture log;
    JavaOptionPair pair{util::String("agentname=x,server=a")};
    PreparationContext context{log.get(), true, util::ArrayList<util::String>(4), nullptr, &pair};
    context.endpointUrls.add(util::String("U"));
    launcher::bootstrap::prepareVantorilOptionString(context);
    EXPECT_TRUE(log.contains("technology::java::prepareVantorilOptionString: options_in: agentname=x,server=a"));
    EXPECT_TRUE(log.contains("technology::java::prepareVantorilOptionString: options_out: agentname=x,server=U"));
}

}  // namespace
