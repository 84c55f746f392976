/*
 * Checks how an Environment turns the current process and the outcome of application server
 * detection into properties and log lines, and how it cuts command lines into parameters. The
 * process tests change what counts as the current process, first to a real child and then to an
 * empty directory, before they ask for properties. The detection tests use a subclass whose fields
 * supply the outcome, so these must be set before the first getProperties() call that succeeds;
 * later calls return the same object. The remaining tests pass hand-made properties and raw text
 * straight to the naming and splitting methods.
 */
#include "technology/shared/Environment.h"

#include <apr_thread_proc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessSelf.h"
#include "support/base/ChildProcessSelf.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "util/AprPool.h"
#include "util/ExecutablePath.h"
#include "util/Properties.h"

namespace {

using technology::shared::Environment;

// Copies the parameters into standard strings so that a whole result fits one EXPECT_EQ. The text
// is passed on unchecked, so a null argument tests splitParams() itself.
std::vector<std::string> split(const char* text) {
    util::ArrayList<util::String> list;
    Environment::splitParams(text, list);
    std::vector<std::string> result;
    for (uint64_t i = 0; i < list.size(); ++i) result.emplace_back(list[i].c_str());
    return result;
}

TEST(EnvironmentProcessTest, ReportsChildCommandLineWithSecretsMasked) {
    // The arguments after the script become the shell's positional parameters, which the script
    // ignores; they are there only to appear on the command line. The trailing ":" matters: with
    // sleep as the last command, a shell may replace itself by it, and the command line and
    // executable would then be those of sleep.
    testsupport::ChildProcessSelf child({"/bin/sh", "-c", "sleep 60 >/dev/null 2>&1; :", "qvchild", "two words", "--password=hunter2",
                            "-Dtoken", "abc", ""});
    ASSERT_TRUE(child.started());
    testsupport::LogCapture capture;
    Environment environment(capture.get());

    util::Properties* properties = environment.getProperties();
    ASSERT_NE(nullptr, properties);
    // Covers both ways a secret is given: after "=" in the same argument, and as the argument that
    // follows, as with -Dtoken. Arguments with blanks are shown in quotes, and an empty one as a
    // bare pair of quotes.
    const char* masked = "/bin/sh -c \"sleep 60 >/dev/null 2>&1; :\" qvchild \"two words\" --password=*** -Dtoken *** \"\"";
    EXPECT_STREQ("true", properties->getString("agent.environment.hasCommandLine", ""));
    EXPECT_STREQ(masked, properties->getString("agent.environment.commandLine", ""));
    EXPECT_STREQ("false", properties->getString("agent.environment.commandLineMayBeTruncated", ""));
    EXPECT_STREQ("true", properties->getString("agent.environment.hasWorkingDirectory", ""));
    // A child process starts in its parent's working directory, so the test's own directory is the
    // expected value.
    EXPECT_EQ(std::filesystem::current_path().string(),
              properties->getString("agent.environment.workingDirectory", ""));
    EXPECT_STREQ("false", properties->getString("agent.environment.hasDetectedAppServer", ""));
    // When nothing is detected the flag is still present as "false", but the value key is left out
    // altogether.
    EXPECT_FALSE(properties->containsKey("agent.environment.detectedAppServer"));
    EXPECT_TRUE(capture.hasLineEndingWith(std::string("Command line: ") + masked)) << capture.text();
    // Searches the whole captured log, so the secret may not turn up in some other line either.
    EXPECT_EQ(std::string::npos, capture.text().find("hunter2"));

    // The stored command line keeps the arguments apart for the technologies' scans.
    std::vector<std::string> expected{"/bin/sh", "-c", "\"sleep 60 >/dev/null 2>&1; :\"", "qvchild", "\"two words\"",
                                      "--password=hunter2", "-Dtoken", "abc", "\"\""};
    // This text is unmasked, unlike the property. Splitting leaves the quotes on, so the empty
    // argument comes back as two quote characters and not as an empty string.
    EXPECT_EQ(expected, split(environment.getCommandLine()));
    EXPECT_EQ(properties, environment.getProperties());

    char* path = nullptr;
    apr_size_t length = 0;
    ASSERT_EQ(APR_SUCCESS, util::getExecutablePath(nullptr, &path, &length));
    // /bin/sh is often a symbolic link, so the link is resolved before comparing. The string is
    // built from the reported length and does not depend on a terminator.
    EXPECT_EQ(std::filesystem::canonical("/bin/sh").string(), std::string(path, length));
    std::free(path);
}

TEST(EnvironmentProcessTest, MissingProcessFilesAreReportedThroughFlags) {
    testsupport::ScratchDirectory empty("qvenvempty");
    platform::ProcessSelfSource source(empty.path());
    // The source is a local object, so the pointer to it has to be withdrawn before the test ends.
    // Everything that reads the process runs between the two setCurrent() calls, and the checks
    // wait until after the second: a failing ASSERT returns at once and would otherwise leave a
    // dangling pointer behind.
    platform::ProcessSelfSource::setCurrent(&source);
    Environment environment(nullptr);
    util::Properties* properties = environment.getProperties();
    // Starts from values that are neither null nor zero, so the checks below prove that a failing
    // call resets both outputs.
    char* path = reinterpret_cast<char*>(1);
    apr_size_t length = 5;
    apr_status_t status = util::getExecutablePath(nullptr, &path, &length);
    platform::ProcessSelfSource::setCurrent(nullptr);

    // Missing process files do not make getProperties() fail; only a flag changes. A failed
    // detection, by contrast, yields null.
    ASSERT_NE(nullptr, properties);
    EXPECT_STREQ("false", properties->getString("agent.environment.hasCommandLine", ""));
    EXPECT_FALSE(properties->containsKey("agent.environment.commandLine"));
    EXPECT_EQ(APR_EGENERAL, status);
    EXPECT_EQ(nullptr, path);
    EXPECT_EQ(0u, length);
}

// An environment whose detection result the test sets.
class DetectingEnvironment : public Environment {
public:
    // Sets a fixed command line, which the properties then report in place of that of the test
    // program.
    explicit DetectingEnvironment(util::Log* log) : Environment(log) { setCommandLine("app -Dsecret=s3 run"); }
    // Counts the call before anything else, so failed attempts are included, and fills the
    // inherited members even when status is an error. The cell name is never set here, which the
    // check for an absent cell name relies on.
    apr_status_t detectAppServer() override {
        ++detections;
        appServer_ = server;
        majorVersion_ = major;
        minorVersion_ = minor;
        nodeName_ = copyText(node);
        serverName_ = copyText(serverName);
        applicationCommandLine_ = copyText(applicationCommandLine);
        return status;
    }
    int detections = 0;
    apr_status_t status = APR_SUCCESS;
    // A server code of 0 stands for no server, and version 0.0 is reported as no version.
    int32_t server = 0, major = 0, minor = 0;
    const char* node = nullptr;
    const char* serverName = nullptr;
    const char* applicationCommandLine = nullptr;
};

TEST(EnvironmentDetectionTest, AppServerWithoutVersionHasNoVersionKeys) {
    testsupport::LogCapture capture;
    DetectingEnvironment environment(capture.get());
    environment.server = Environment::APP_SERVER_WEBSPHERE;
    util::Properties* properties = environment.getProperties();
    ASSERT_NE(nullptr, properties);
    // Matching the end of the line also proves that no version text follows the name.
    EXPECT_TRUE(capture.hasLineEndingWith("Detected application server: IBM WebSphere"));
    EXPECT_TRUE(capture.hasLineEndingWith("Command line: app -Dsecret=*** run"));
    EXPECT_STREQ("app -Dsecret=*** run", properties->getString("agent.environment.commandLine", ""));
    EXPECT_STREQ("2", properties->getString("agent.environment.detectedAppServer", ""));
    EXPECT_STREQ("false", properties->getString("agent.environment.hasDetectedAppServerVersion", ""));
    EXPECT_FALSE(properties->containsKey("agent.environment.detectedAppServerMajor"));
    EXPECT_FALSE(properties->containsKey("agent.environment.detectedAppServerMinor"));
}

TEST(EnvironmentDetectionTest, DetectedNamesAndVersionAreLoggedAndReported) {
    testsupport::LogCapture capture;
    DetectingEnvironment environment(capture.get());
    environment.server = Environment::APP_SERVER_TOMCAT;
    environment.major = 8;
    environment.minor = 5;
    environment.node = "N";
    environment.serverName = "S";
    environment.applicationCommandLine = "run --api_key k";
    util::Properties* properties = environment.getProperties();
    ASSERT_NE(nullptr, properties);
    // The secret here is a separate argument after --api_key, so the application command line is
    // masked in the same way as the process's own.
    for (const char* line : {"Detected application server: Apache Tomcat. Version 8.5", "Detected node name: N",
                             "Detected server name: S", "Application command line: run --api_key ***"}) {
        EXPECT_TRUE(capture.hasLineEndingWith(line)) << line << "\n" << capture.text();
    }
    EXPECT_FALSE(capture.contains("Detected cell name"));
    struct Expected {
        const char* key;
        const char* value;  // null: absent
    } expected[] = {
        {"agent.environment.hasDetectedAppServerVersion", "true"},
        {"agent.environment.detectedAppServerMajor", "8"},
        {"agent.environment.detectedAppServerMinor", "5"},
        {"agent.environment.hasDetectedNodeName", "true"},
        {"agent.environment.detectedNodeName", "N"},
        {"agent.environment.hasDetectedCellName", "false"},
        {"agent.environment.detectedCellName", nullptr},
        {"agent.environment.detectedServerName", "S"},
    };
    for (const Expected& e : expected) {
        if (e.value == nullptr) {
            EXPECT_FALSE(properties->containsKey(e.key)) << e.key;
        } else {
            // The default makes a missing key visible in the failure message and distinct from an
            // empty value.
            EXPECT_STREQ(e.value, properties->getString(e.key, "<absent>")) << e.key;
        }
    }
    // "unnamed" gives way to the server's name; the node and server names follow in brackets, and
    // the undetected cell name leaves no gap.
    EXPECT_STREQ("Apache Tomcat[N-S]", environment.getDetectedAppServerProperty("unnamed", properties).c_str());
}

TEST(EnvironmentDetectionTest, FailedDetectionIsRetriedUntilPropertiesAreKept) {
    DetectingEnvironment environment(nullptr);
    environment.status = APR_EGENERAL;
    EXPECT_EQ(nullptr, environment.getProperties());
    // A failure is not remembered: the second call detects again, which makes two. The third
    // succeeds and its result is kept, so the fourth call leaves the counter at 3.
    EXPECT_EQ(nullptr, environment.getProperties());
    EXPECT_EQ(2, environment.detections);
    environment.status = APR_SUCCESS;
    util::Properties* properties = environment.getProperties();
    ASSERT_NE(nullptr, properties);
    EXPECT_EQ(properties, environment.getProperties());
    EXPECT_EQ(3, environment.detections);
}

TEST(EnvironmentNamesTest, AppServerNamesAndAgentNameDecoration) {
    Environment environment(nullptr);
    struct NameCase {
        int32_t code;
        const char* name;
    } names[] = {{-1, "Unknown"}, {0, "Unknown"}, {1, "BEA/Oracle WebLogic"}, {9, "Microsoft .NET Framework"},
                 {10, "Microsoft IIS"}, {11, "Unknown"}};
    // Codes 1 and 10 are the outermost ones with a name; 0 and 11 lie just outside.
    for (const NameCase& c : names) EXPECT_STREQ(c.name, environment.getAppServerName(c.code)) << c.code;

    struct DecorationCase {
        const char* name;
        const char* agentName;
        // The order of the entries has no effect: one case puts the server name first and still
        // expects cell, node, server.
        std::vector<std::pair<const char*, const char*>> properties;
        const char* expected;
    } cases[] = {
        {"replaceable name takes server name", "unnamed",
         {{"agent.environment.hasDetectedAppServer", "true"}, {"agent.environment.detectedAppServer", "4"},
          {"agent.environment.hasDetectedNodeName", "true"}, {"agent.environment.detectedNodeName", "N"},
          {"agent.environment.hasDetectedServerName", "true"}, {"agent.environment.detectedServerName", "S"}},
         "Apache Tomcat[N-S]"},
        {"own name keeps it", "X",
         {{"agent.environment.hasDetectedAppServer", "true"}, {"agent.environment.detectedAppServer", "4"},
          {"agent.environment.hasDetectedNodeName", "true"}, {"agent.environment.detectedNodeName", "N"},
          {"agent.environment.hasDetectedServerName", "true"}, {"agent.environment.detectedServerName", "S"}},
         "X[N-S]"},
        {"all three names in order", "X",
         {{"agent.environment.hasDetectedAppServer", "true"}, {"agent.environment.detectedAppServer", "2"},
          {"agent.environment.hasDetectedServerName", "true"}, {"agent.environment.detectedServerName", "S"},
          {"agent.environment.hasDetectedCellName", "true"}, {"agent.environment.detectedCellName", "C"},
          {"agent.environment.hasDetectedNodeName", "true"}, {"agent.environment.detectedNodeName", "N"}},
         "X[C-N-S]"},
        {"flagged but missing text", "X",
         {{"agent.environment.hasDetectedAppServer", "true"}, {"agent.environment.detectedAppServer", "2"},
          {"agent.environment.hasDetectedCellName", "true"}, {"agent.environment.hasDetectedNodeName", "true"},
          {"agent.environment.detectedNodeName", "N"}},
         "X[-N]"},
        {"no names", "X",
         {{"agent.environment.hasDetectedAppServer", "true"}, {"agent.environment.detectedAppServer", "2"}}, "X"},
        {"empty name without server", "", {{"agent.environment.hasDetectedAppServer", "false"}}, "unnamed"},
        {"flag false despite code", "X",
         {{"agent.environment.hasDetectedAppServer", "false"}, {"agent.environment.detectedAppServer", "4"}}, "X"},
        {"code 0", "unnamed",
         {{"agent.environment.hasDetectedAppServer", "true"}, {"agent.environment.detectedAppServer", "0"}},
         "unnamed"},
        {"negative code", nullptr,
         {{"agent.environment.hasDetectedAppServer", "true"}, {"agent.environment.detectedAppServer", "-3"},
          {"agent.environment.hasDetectedNodeName", "true"}, {"agent.environment.detectedNodeName", "N"}},
         "unnamed"},
        {"code without name", "unnamed",
         {{"agent.environment.hasDetectedAppServer", "true"}, {"agent.environment.detectedAppServer", "99"}},
         "Unknown"},
    };
    for (const DecorationCase& c : cases) {
        util::Properties properties(nullptr, false);
        for (const auto& entry : c.properties) properties.put(entry.first, entry.second);
        // A flag without its text still takes its place, hence "X[-N]". A false flag or a code of
        // 0 or less prevents any decoration, so code -3 ignores the node name and the null agent
        // name becomes "unnamed". Code 99 passes that check, and its lookup result "Unknown"
        // replaces the name.
        EXPECT_STREQ(c.expected, environment.getDetectedAppServerProperty(c.agentName, &properties).c_str())
            << c.name;
    }
    EXPECT_STREQ("X", environment.getDetectedAppServerProperty("X", nullptr).c_str());
}

TEST(EnvironmentParamsTest, SplitsAtBlanksOutsideQuotes) {
    struct SplitCase {
        const char* name;
        const char* text;
        std::vector<std::string> expected;
    } cases[] = {
        {"quoted middle", "a \"b c\" d", {"a", "\"b c\"", "d"}},
        {"blanks and tabs around", "  a\t\tb  ", {"a", "b"}},
        {"quote inside parameter", "-Dx=\"1 2\" y", {"-Dx=\"1 2\"", "y"}},
        {"unbalanced quote runs to the end", "a \"b c", {"a", "\"b c"}},
        {"empty", "", {}},
        {"blanks only", "   ", {}},
    };
    // A quote suspends splitting even in the middle of a parameter, so -Dx="1 2" stays whole, and
    // an unclosed quote takes in the rest of the text.
    for (const SplitCase& c : cases) EXPECT_EQ(c.expected, split(c.text)) << c.name;
    EXPECT_TRUE(split(nullptr).empty());

    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "EnvironmentTest_params");
    char* out = nullptr;
    // The last argument limits how many characters are read: 2 cuts "abc" to "ab", and the result
    // is the length taken.
    EXPECT_EQ(2, Environment::nextParam(pool, &out, "abc def", 2));
    EXPECT_STREQ("ab", out);
    // A terminator inside the limit ends the parameter, so only 3 of the 8 allowed characters
    // count.
    EXPECT_EQ(3, Environment::nextParam(pool, &out, "xyz\0tail", 8));
    EXPECT_STREQ("xyz", out);
    out = nullptr;
    // With -1 the text is read without a limit. A leading blank is not skipped: the length is 0
    // and no text is stored.
    EXPECT_EQ(0, Environment::nextParam(pool, &out, " a", -1));
    EXPECT_EQ(nullptr, out);
    // Without a pool the length is still measured, but no copy is made.
    EXPECT_EQ(3, Environment::nextParam(nullptr, &out, "abc", -1));
    EXPECT_EQ(nullptr, out);
}

}  // namespace
