// The eight PHP agent libraries: each exports exactly its map's names, and the tests' engine of
// the build's form and version loads it directly as its extension, accepts its module record,
// runs a request through the extension's functions and class, and its sub-agent reports under
// the build's technology code; a build of another version or form is refused by the engine,
// which runs on without it.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "support/ZendDriver/PhpInstallation.h"
#include "support/base/BuildPaths.h"
#include "support/base/LibraryExports.h"
#include "support/ws/ReportReceiver.h"

namespace {

using testsupport::php::PhpInstallation;

// One row per library under test. The version is written without its dot, so 53 is PHP 5.3 and 56
// is PHP 5.6.
struct Build {
    int version;
    bool threadSafe;
    const char* api;
    // Compared as whole text with the engine's record, so its API number and TS or NTS part must
    // agree with the api and threadSafe of the same row.
    const char* buildId;
    // The thread-safe and non-thread-safe builds of a version share one code: both rows of 56 have
    // 12.
    int technology;
    const char* executeHook;
};
const Build BUILDS[] = {
    {53, false, "20090626", "API20090626,NTS,VC9", 9, "zend_execute"},
    {54, false, "20100525", "API20100525,NTS,VC9", 10, "zend_execute"},
    {55, false, "20121212", "API20121212,NTS,VC11", 11, "zend_execute_ex"},
    {56, false, "20131226", "API20131226,NTS,VC11", 12, "zend_execute_ex"},
    {53, true, "20090626", "API20090626,TS,VC9", 9, "zend_execute"},
    {54, true, "20100525", "API20100525,TS,VC9", 10, "zend_execute"},
    {55, true, "20121212", "API20121212,TS,VC11", 11, "zend_execute_ex"},
    {56, true, "20131226", "API20131226,TS,VC11", 12, "zend_execute_ex"},
};

std::string name(const Build& b) { return testsupport::php::libraryName(b.version, b.threadSafe); }

TEST(PhpAgentLibraryTest, EachBuildExportsExactlyItsNames) {
    for (const Build& b : BUILDS) {
        // The split at 55 follows the executeHook column: 54 saves zend_execute and is linked with
        // qvphpagent.map, 55 saves zend_execute_ex and is linked with qvphpagent_ex.map.
        const std::string saved = b.version >= 55 ? "original_zend_execute_ex" : "original_zend_execute";
        const std::set<std::string> expected{
            "get_module",      "qvphpagent_functions", "qvExtClass_functions", saved,
            "setBootstrapped", "setAgentCorePath",     "setWaitConsumed",      "setBootstrapAgentPath"};
        const std::string map =
            std::string(QV_SOURCE_DIR) + (b.version >= 55 ? "/src/qvphpagent_ex.map" : "/src/qvphpagent.map");
        // Map and library are checked separately because a linker map may list a name that no
        // object defines; such a name would pass here and be absent from the library's dynamic
        // symbols.
        EXPECT_EQ(testsupport::mapGlobalNames(map), expected) << name(b);
        std::set<std::string> exported;
        ASSERT_TRUE(testsupport::definedDynamicSymbols(std::string(QV_PHP_AGENT_DIRECTORY) + "/" + name(b), exported));
        EXPECT_EQ(exported, expected) << name(b);
    }
}

TEST(PhpAgentLibraryTest, TheEngineOfEachBuildLoadsItAndRunsARequest) {
    for (const Build& b : BUILDS) {
        SCOPED_TRACE(name(b));
        // A fresh receiver for each build keeps a report of the previous build from answering
        // awaitRecord below. It comes before the installation, which needs its port.
        testsupport::ReportReceiver receiver;
        PhpInstallation php(b.version, b.threadSafe, receiver.port());
        const std::string script = php.script("index.php",
                                              "function greet\necho hello from greet\ncall qvphpagent_entered hi\nend\n"
                                              "call greet\nnew qvExtClass\ncall qvphpagent_left\n");
        // Without the flag a command-line process registers the extension but installs no hooks
        // and starts no sub-agent, so the hooks and properties checks below would fail.
        const testsupport::ChildResult result = php.run({"--script", script, "-d", "qvphpagent.useAgentForCmdLine=1"});
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        // Comparing the whole vector also demands that the module was recorded exactly once. For
        // 5.6 thread-safe the line is "module qvphpagent api=20131226 zts=1
        // build=API20131226,TS,VC11 version=0.1".
        EXPECT_EQ(php.recorded("module"), std::vector<std::string>{std::string("module qvphpagent api=") + b.api +
                                                                   " zts=" + (b.threadSafe ? "1" : "0") +
                                                                   " build=" + b.buildId + " version=0.1"})
            << php.record();
        EXPECT_EQ(php.recorded("startup"), std::vector<std::string>{"startup 0"});
        EXPECT_EQ(php.recorded("hooks"),
                  std::vector<std::string>{std::string("hooks ") + b.executeHook +
                                           " zend_compile_file zend_throw_exception_hook zend_error_cb"});
        EXPECT_EQ(php.recorded("shutdown"), std::vector<std::string>{"shutdown 0"});
        // Each text is searched for on its own, so their order is not checked. The script has no
        // step that frees the object, yet its destructor's line must appear.
        for (const char* text : {"hello from greet\n", "qvphpagent_entered usage:", "passed string: hi\n",
                                 "\tqvExtClass::__construct\n", "\tqvExtClass::__destruct\n", "qvphpagent_left\n"}) {
            EXPECT_NE(result.output.find(text), std::string::npos) << text << "\n" << result.output;
        }
        // The sub-agent's id carries the build's technology code in its upper half.
        const std::string properties = receiver.awaitRecord("sendSubAgentProperties");
        std::smatch id;
        ASSERT_TRUE(std::regex_search(properties, id, std::regex("^sendSubAgentProperties ([0-9]+) "))) << properties;
        // The id needs 64 bits: with code 12 and a lower half of 4096 it is 51539611648, and
        // shifting it right by 32 gives 12 again.
        EXPECT_EQ(std::stoull(id[1].str()) >> 32, static_cast<unsigned long long>(b.technology)) << properties;
    }
}

TEST(PhpAgentLibraryTest, TheEngineRefusesABuildOfAnotherVersionOrFormAndRunsWithoutIt) {
    // The first two cases differ only in thread safety, once in each direction; the last two
    // differ only in version, once with the engine newer than the build and once older.
    const struct {
        int engineVersion;
        bool engineThreadSafe;
        int buildVersion;
        bool buildThreadSafe;
    } cases[] = {{56, true, 56, false}, {56, false, 56, true}, {56, false, 55, false}, {53, true, 54, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.buildVersion) + (c.buildThreadSafe ? "_ts" : "") + " on " +
                     std::to_string(c.engineVersion) + (c.engineThreadSafe ? " ts" : ""));
        // The installation is made for the build, not the engine, so php.library() below is the
        // mismatched library. No receiver is needed, as the refused extension must not start.
        PhpInstallation php(c.buildVersion, c.buildThreadSafe, 9);
        const std::string script = php.script("index.php", "echo still here\ncall qvphpagent_left\n");
        // The command is put together here because engine and library must differ, while the
        // record still goes to the installation's file, where php.recorded finds it.
        std::vector<std::string> command{QV_ZEND_DRIVER, c.engineThreadSafe ? QV_ZEND_ENGINE_TS : QV_ZEND_ENGINE,
                                         "--version",    testsupport::php::versionText(c.engineVersion),
                                         "--extension",  php.library(),
                                         "--record",     php.file("record.txt"),
                                         "--script",     script,
                                         "-d",           "qvphpagent.useAgentForCmdLine=1"};
        const testsupport::ChildResult result = testsupport::runChild(command, {});
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        EXPECT_EQ(php.recorded("refused"), std::vector<std::string>{"refused record"}) << php.record();
        EXPECT_TRUE(php.recorded("startup").empty()) << php.record();
        EXPECT_NE(result.output.find("Unable to initialize module"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("still here\n"), std::string::npos) << result.output;
        // The extension would supply this function, so the error shows that none was left
        // registered under that name. The echo stands before the call so that its output does not
        // depend on how the call ends.
        EXPECT_NE(result.output.find("Call to undefined function qvphpagent_left()"), std::string::npos)
            << result.output;
    }
}

}  // namespace
