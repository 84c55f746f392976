/*
 * Checks the helpers behind the web-server entries by calling them directly, without loading an
 * agent library. Server versions and node or pool names become a description, agent settings and
 * ini directives become one option string, and a consumer hands that string on: the IIS one
 * through an environment variable, the Apache one by keeping it for its caller. The bootstrap path
 * and the environment variables are shared by the whole process, so the tests set and clear them
 * around their checks.
 */
#include "launcher/bootstrap/WebserverLoader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "agent/Configuration.h"
#include "agent/config/ConfigFile.h"
#include "launcher/bootstrap/ApacheLoader.h"
#include "support/base/LogCapture.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/foundation/WebserverOptions.h"

namespace {

namespace lb = launcher::bootstrap;

// The setter returns a pointer to the terminating zero of the stored text, so the text's start can
// be found by going back its length: 9000 characters are cut to 8191, and end - 8191 is the first
// of them. A null path clears the stored text.
TEST(WebserverLoaderTest, BootstrapAgentPathKeepsAtMost8191Characters) {
    const std::string longPath(9000, 'p');
    char* end = lb::setBootstrapAgentPathText(longPath.c_str());
    EXPECT_EQ('\0', *end);
    EXPECT_EQ(longPath.substr(0, 8191), lb::getBootstrapAgentPath().c_str());
    EXPECT_EQ(end - 8191, std::strstr(end - 8191, "ppp"));

    end = lb::setBootstrapAgentPathText("/opt/qv/agent/lib64");
    EXPECT_STREQ("/opt/qv/agent/lib64", lb::getBootstrapAgentPath().c_str());
    EXPECT_STREQ("", end);
    lb::setBootstrapAgentPathText(nullptr);
    EXPECT_STREQ("", lb::getBootstrapAgentPath().c_str());
}

// From 8 on, the major version is in the upper 16 bits and the minor in the lower: 0x80005 gives
// 8.5. Version 7 is the other way round, with 7 in the lower half, so 0x50007 gives 7.5. An
// unknown version drops the number, a space in the pool name becomes %20, and a null pool still
// leaves the dash.
TEST(WebserverLoaderTest, IisServerDescriptions) {
    struct Case {
        uint32_t version;
        const char16_t* pool;
        const char* text;
    } cases[] = {
        {7, u"Pool", "IIS 7.0-Pool"},
        {0x50007, u"Pool", "IIS 7.5-Pool"},
        {0x80000, u"Pool", "IIS 8.0-Pool"},
        {0x80005, u"DefaultAppPool", "IIS 8.5-DefaultAppPool"},
        {0xA0000, u"My Pool", "IIS 10.0-My%20Pool"},
        {0x60000, u"Pool", "IIS-Pool"},
        {0x80005, nullptr, "IIS 8.5-"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.text, lb::describeIisServer(c.version, c.pool).c_str()) << c.version;
    }
}

// A longer value is cut and still counts as read. Only an unset variable or a null name gives
// false.
TEST(WebserverLoaderTest, EnvironmentValuesAreCutTo127Characters) {
    const std::string value(200, 'v');
    setenv("QV_TEST_LONG_VALUE", value.c_str(), 1);
    util::String read;
    ASSERT_TRUE(lb::getEnvironmentValue("QV_TEST_LONG_VALUE", read));
    EXPECT_EQ(value.substr(0, 127), read.c_str());
    unsetenv("QV_TEST_LONG_VALUE");
    EXPECT_FALSE(lb::getEnvironmentValue("QV_TEST_LONG_VALUE", read));
    EXPECT_FALSE(lb::getEnvironmentValue(nullptr, read));
}

TEST(WebserverLoaderTest, IisConsumerSetsTheVariable) {
    for (bool debug : {false, true}) {
        testsupport::LogCapture log;
        lb::IISOptionsStringConsumer consumer("IIS 8.5-Pool");
        EXPECT_STREQ("IIS 8.5-Pool", consumer.getServerDescription().c_str());
        consumer.consume("name=a,token=s3cret,server=u", debug, log.get());
        EXPECT_STREQ("name=a,token=s3cret,server=u", getenv("QV_IIS_OPTIONS"));
        // The line is logged only with debug on, and the token is masked there, while the variable
        // above holds the full string.
        EXPECT_EQ(debug, log.contains("Setting QV_IIS_OPTIONS to name=a,token=***")) << debug;
        EXPECT_FALSE(log.contains("s3cret")) << log.text();
        unsetenv("QV_IIS_OPTIONS");
    }
}

// An empty environment leaves environmentname out of the result. The expected text is compared
// whole, so the order of the options counts too.
struct OptionsCase {
    const char* name;
    const char* section;  // null: none
    const char* environment;
    const char* expected;
};

// Directives are translated, not copied: 1mib becomes 1048576, removetag=true becomes
// chainlettagging=false, and /var/log/../log is shortened to /var/log before the file name
// qv_ws_1[Apache 2.2-node].log is added. Switches that are false and sizes of 0 add nothing. The
// output follows a fixed order: overridehostname comes first in the third section but last in its
// result.
TEST(WebserverLoaderTest, NewerProductOptionString) {
    const OptionsCase cases[] = {
        {"no section", nullptr, "", "name=ws_1,server=u1;;u2,loglevel=info"},
        {"environment and translated directives",
         "logfilepath=/var/log/../log\nlogfilesize=1mib\nremovetag=true\ndebugrequests=true\ndebuginjection=true\n"
         "debugtraffic=true\ndebugmodule=TRUE\nsharedmemoryheapsize=0\n",
         "Apache 2.2-node",
         "name=ws_1,environmentname=Apache 2.2-node,server=u1;;u2,loglevel=info,"
         "logfile=/var/log/qv_ws_1[Apache 2.2-node].log,logfilesize=1048576,chainlettagging=false,"
         "debugRUMNative=true,debugHookingNative=TRUE,debugBrokerTrafficNative=true,debugTrafficNative=true"},
        {"texts in table order",
         "overridehostname=h\ndebugreportprotocol=true\nremovetag=no\nstorage=/s\ncompressinjectedresponse=false\n"
         "iisincomingheader=x-h\niisinjectionspeedup=htm:never\nlogfilepath=/l\nsharedmemoryheapsize=2mib\n",
         "",
         "name=ws_1,server=u1;;u2,loglevel=info,logfile=/l/qv_ws_1.log,storage=/s,shmheapsize=2097152,"
         "chainlettagging=true,allowinjectedhtmlcompression=false,iisurlheadername=x-h,iisinjectionspeedup=htm:never,"
         "debugBrokerTrafficNative=true,overridehostname=h"},
        {"false switches add nothing", "debugtraffic=false\ndebugrequests=false\nlogfilesize=0\n", "",
         "name=ws_1,server=u1;;u2,loglevel=info"},
    };
    for (const OptionsCase& c : cases) {
        agent::Configuration configuration(nullptr, "qvagent");
        configuration.setAgentName("ws_1");
        util::ArrayList<util::String> urls;
        urls.add("u1");
        // The empty entry is kept, which gives the two semicolons in "u1;;u2".
        urls.add("");
        urls.add("u2");
        agent::config::ConfigFile file;
        // Both sets of keys are registered before the parse, on a new file object per case, so no
        // directive carries over.
        technology::ws::WebserverOptions::registerKeys(file);
        technology::ws::WebserverDebugFlags::registerDirectives(file);
        if (c.section != nullptr)
            file.parse("qvwsagent.ini", c.section, static_cast<int32_t>(strlen(c.section)), nullptr);
        util::String text = lb::buildWebserverVantorilOptions(
            configuration, urls, c.section != nullptr ? &file.getRoot() : nullptr, c.environment);
        EXPECT_STREQ(c.expected, text.c_str()) << c.name;
    }
}

// An Apache version in the text wins over the product's own: IBM_HTTP_Server/6.1 alone gives 20,
// but 22 when Apache/2.2.8 follows. The match is case-sensitive, and 0 means no supported version,
// as for 2.3.1, which is not rounded to a neighbour.
TEST(ApacheLoaderTest, VersionTexts) {
    struct Case {
        const char* text;
        int32_t code;
    } cases[] = {
        {"Apache/2.4.57 (Debian)", 24},
        {"Apache/2.2.3 (Unix)", 22},
        {"Apache/2.0.63", 20},
        {"Apache/2.3.1", 0},
        {"IBM_HTTP_Server/7.0.0.0 (Unix)", 22},
        {"Oracle-Application-Server-11g", 22},
        {"Oracle-Application-Server-10g/10.1.3", 20},
        {"IBM_HTTP_Server/6.1", 20},
        {"IBM_HTTP_Server/6.1 Apache/2.2.8", 22},
        {"apache/2.4", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, lb::chooseApacheVersion(c.text)) << (c.text != nullptr ? c.text : "(null)");
    }
}

TEST(ApacheLoaderTest, ServerDescriptionsAndConsumer) {
    // A null node name leaves the dash out, while an empty one keeps it.
    EXPECT_STREQ("Apache 2.2-node", lb::formatApacheServerDescription(22, "node").c_str());
    EXPECT_STREQ("Apache 2.4", lb::formatApacheServerDescription(24, nullptr).c_str());
    EXPECT_STREQ("Apache 2.0-", lb::formatApacheServerDescription(20, "").c_str());

    lb::ApacheOptionsStringConsumer consumer(22);
    unsetenv("QV_APACHE_NODE_NAME");
    EXPECT_STREQ("Apache 2.2", consumer.getServerDescription().c_str());
    setenv("QV_APACHE_NODE_NAME", "front", 1);
    // The node name is read at each call, so a change after construction is seen.
    EXPECT_STREQ("Apache 2.2-front", consumer.getServerDescription().c_str());
    unsetenv("QV_APACHE_NODE_NAME");
    EXPECT_STREQ("", consumer.getOptionString().c_str());
    consumer.consume("name=x", false, nullptr);
    EXPECT_STREQ("name=x", consumer.getOptionString().c_str());
}

// A separate parent, known by the lack of AP_PARENT_PID, never loads and leaves no mark, however
// often it is called. Its child loads at once. A single process only sets the mark at its first
// call and loads from the second on.
TEST(ApacheLoaderTest, LoadsFromTheSecondCallOfAChild) {
    struct Case {
        const char* name;
        bool separateParent;
        const char* parentPid;
        bool first;
        bool second;
        bool marked;
    } cases[] = {
        {"separate parent process", true, nullptr, false, false, false},
        {"its child", true, "4711", false, true, true},
        {"one process", false, nullptr, false, true, true},
    };
    for (const Case& c : cases) {
        // The mark lives in the environment, so one left by the case before would make a first
        // call look like a second.
        unsetenv("QV_ISBOOTSTRAPPED");
        if (c.parentPid != nullptr) {
            setenv("AP_PARENT_PID", c.parentPid, 1);
        } else {
            unsetenv("AP_PARENT_PID");
        }
        EXPECT_EQ(c.first, lb::checkAndMarkBootstrapped(c.separateParent)) << c.name;
        EXPECT_EQ(c.marked, getenv("QV_ISBOOTSTRAPPED") != nullptr) << c.name;
        EXPECT_EQ(c.second, lb::checkAndMarkBootstrapped(c.separateParent)) << c.name;
        EXPECT_EQ(c.second, lb::checkAndMarkBootstrapped(c.separateParent)) << c.name;
    }
    unsetenv("QV_ISBOOTSTRAPPED");
    unsetenv("AP_PARENT_PID");
}

}  // namespace
