/*
 * Checks how agent paths are derived: the configuration directory and file names from the agent
 * directory, and the agent directory itself from a module's file name or from a bootstrap text.
 * The bootstrap text is process-wide state that new path objects pick up, so the fixture clears it
 * before and after a test. A test that wants it must set it before constructing the object it
 * examines.
 */
#include "technology/webserver/foundation/WebserverAgentPaths.h"

#include <gtest/gtest.h>

#include <string>

#include "util/Path.h"

namespace {

using technology::ws::BOOTSTRAP_AGENT_PATH_LENGTH;
using technology::ws::WebserverAgentPathsImpl;
using technology::ws::WebserverAgentPathsImplException;

class WebserverAgentPathsTest : public ::testing::Test {
protected:
    void SetUp() override { technology::ws::setBootstrapAgentPathText(nullptr); }
    void TearDown() override { technology::ws::setBootstrapAgentPathText(nullptr); }
};

TEST_F(WebserverAgentPathsTest, ConfigDirectoryIsTheSiblingConf) {
    struct Case {
        const char* agentPath;
        const char* configDirectory;
    } cases[] = {
        {"C:/agent/lib", "C:/agent/conf"},
        {"/opt/qv/agent/lib64", "/opt/qv/agent/conf"},
        {"/lib", "/conf"},
        {"lib", "libconf"},
    };
    // The last path component gives way to conf and what precedes it stays, slash included:
    // /opt/qv/agent/lib64 keeps /opt/qv/agent/. Without a slash nothing is cut off, so lib turns
    // into libconf.
    for (const Case& c : cases) {
        WebserverAgentPathsImpl paths;
        paths.setAgentPath(c.agentPath);
        EXPECT_STREQ(c.configDirectory, paths.getConfigDirectory().c_str()) << c.agentPath;
    }
    WebserverAgentPathsImpl paths;
    paths.setAgentPath("/opt/qv/lib");
    EXPECT_STREQ("/opt/qv/conf/qvwsagent.ini", paths.getConfigFile("qvwsagent.ini").c_str());
    EXPECT_STREQ("/opt/qv/lib/libqvapacheagent24.so", paths.getAgentFile("libqvapacheagent24.so").c_str());
}

TEST_F(WebserverAgentPathsTest, EmptyAgentPathThrows) {
    WebserverAgentPathsImpl paths;
    EXPECT_FALSE(paths.hasAgentPath());
    try {
        paths.getAgentPath();
        FAIL() << "no exception";
    } catch (const WebserverAgentPathsImplException& e) {
        EXPECT_STREQ("Unable to establish agent location in the file system, bailing out", e.what());
    }
    // The configuration lookups build on the agent path, so they throw as well instead of
    // returning a path with no directory in front.
    EXPECT_THROW(paths.getConfigDirectory(), WebserverAgentPathsImplException);
    EXPECT_THROW(paths.getConfigFile("qvwsagent.ini"), WebserverAgentPathsImplException);
}

TEST_F(WebserverAgentPathsTest, BootstrapPathWinsOverTheModuleDirectory) {
    WebserverAgentPathsImpl fromModule(util::String("/usr/lib/qv/libqvapacheagent24.so"));
    EXPECT_STREQ("/usr/lib/qv", fromModule.getAgentPath().c_str());

    // A relative module name is resolved against the current directory, which differs between
    // runs, so the expected text is put together at run time.
    WebserverAgentPathsImpl relative(util::String("sub/libqvapacheagent24.so"));
    const std::string expected = std::string(util::Path::getCurrentDirectory().c_str()) + "/sub";
    EXPECT_EQ(expected, relative.getAgentPath().c_str());

    technology::ws::setBootstrapAgentPathText("/srv/bootstrap/agent");
    WebserverAgentPathsImpl fromBootstrap(util::String("/usr/lib/qv/libqvapacheagent24.so"));
    EXPECT_STREQ("/srv/bootstrap/agent", fromBootstrap.getAgentPath().c_str());
    WebserverAgentPathsImpl plain;
    EXPECT_STREQ("/srv/bootstrap/agent", plain.getAgentPath().c_str());
}

TEST_F(WebserverAgentPathsTest, BootstrapPathKeeps8191Characters) {
    const std::string longest(BOOTSTRAP_AGENT_PATH_LENGTH, 'a');
    technology::ws::setBootstrapAgentPathText(longest.c_str());
    EXPECT_EQ(longest, technology::ws::getBootstrapAgentPath().c_str());
    // Three characters over the limit: the text is cut, not rejected, and it replaces the one set
    // before.
    const std::string tooLong = std::string(BOOTSTRAP_AGENT_PATH_LENGTH, 'b') + "cut";
    technology::ws::setBootstrapAgentPathText(tooLong.c_str());
    EXPECT_EQ(std::string(BOOTSTRAP_AGENT_PATH_LENGTH, 'b'), technology::ws::getBootstrapAgentPath().c_str());
}

}  // namespace
