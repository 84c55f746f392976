// The extension's start-up decisions: which process is monitored (SAPI, parent check and
// qvphpagent.useAgentForCmdLine), the SAPI types, the parent-process check over a process table,
// qvphpagent.apacheVersion and the CGI processes' shared sub-agent id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/ProcessSource.h"
#include "support/base/ScratchDirectory.h"
#include "technology/webserver/php/PhpExtension.h"
#include "technology/webserver/php/ProcessCheck.h"

namespace {

using technology::php::SapiType;
using technology::php::Startup;

// Calls the start-up functions with tables of fixed inputs and compares the results with expected
// values, so no PHP engine takes part. For the parent check, a test first builds a small process
// table under a scratch directory and gives its root to a ProcessSource, which the check reads in
// place of the system's table. A failed row streams its inputs and the loop goes on, so one run
// shows all wrong rows.
TEST(PhpExtensionTest, StartupDependsOnTheSapiTheParentAndTheCommandLineFlag) {
    // For CLI the flag alone decides, and CGI is monitored with or without a parent. For FPM and
    // OTHER a parent id other than 0 gives INERT, and the flag does not lift that: {FPM, 4711,
    // true} stays INERT.
    const struct {
        SapiType sapi;
        uint32_t parent;
        bool useAgentForCmdLine;
        Startup expected;
    } cases[] = {
        {SapiType::CLI, 0, false, Startup::CLI_DISABLED},    {SapiType::CLI, 0, true, Startup::MONITORED},
        {SapiType::CLI, 4711, false, Startup::CLI_DISABLED}, {SapiType::CLI, 4711, true, Startup::MONITORED},
        {SapiType::CGI, 4711, false, Startup::MONITORED},    {SapiType::CGI, 0, false, Startup::MONITORED},
        {SapiType::FPM, 0, false, Startup::MONITORED},       {SapiType::FPM, 4711, true, Startup::INERT},
        {SapiType::OTHER, 0, false, Startup::MONITORED},     {SapiType::OTHER, 4711, false, Startup::INERT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(technology::php::decideStartup(c.sapi, c.parent, c.useAgentForCmdLine), c.expected)
            << static_cast<int>(c.sapi) << " " << c.parent << " " << c.useAgentForCmdLine;
    }
}

TEST(PhpExtensionTest, SapiTypesAndApacheVersions) {
    const struct {
        const char* name;
        SapiType type;
    } sapis[] = {{"cli", SapiType::CLI}, {"fpm-fcgi", SapiType::FPM},         {"cgi-fcgi", SapiType::CGI},
                 {"cgi", SapiType::CGI}, {"apache2handler", SapiType::OTHER}, {"cli-server", SapiType::OTHER},
                 {"", SapiType::OTHER},  {nullptr, SapiType::OTHER}};
    for (const auto& c : sapis) EXPECT_EQ(technology::php::sapiTypeOf(c.name), c.type) << (c.name ? c.name : "null");

    const struct {
        const char* text;
        // The version is a character code, '4' for both 2.4 and 2.4.58. Text that names none of
        // 2.0, 2.2 and 2.4 gives 'n'.
        int32_t expected;
    } versions[] = {{"2.4", '4'}, {"2.2", '2'}, {"2.0", '0'}, {"2.4.58", '4'}, {"2.3", 'n'}, {"2", 'n'},
                    {"2.", 'n'},  {"3.4", 'n'}, {"", 'n'},    {nullptr, 'n'},  {"24", 'n'}};
    for (const auto& c : versions) {
        EXPECT_EQ(technology::php::apacheVersionOf(c.text), c.expected) << (c.text ? c.text : "null");
    }
}

TEST(PhpExtensionTest, CgiProcessesOfOneParentShareTheirSubAgentId) {
    EXPECT_EQ(technology::php::cgiSubAgentId(12, 4711), (uint64_t{12} << 32) | 4711u);
    // The largest parent id fills the low 32 bits and must leave the upper half at 9; a
    // sign-extended parent would overwrite it with ones.
    EXPECT_EQ(technology::php::cgiSubAgentId(9, 0xFFFFFFFFu), 0x9FFFFFFFFull);
}

// A process table of the test's own: <root>/proc/<pid>/stat and <root>/proc/<pid>/exe.
class ProcessTable {
public:
    void add(uint32_t pid, uint32_t parent, const std::string& program, const std::string& name = "php") {
        const std::string dir = scratch_.file("proc/" + std::to_string(pid));
        std::filesystem::create_directories(dir);
        if (parent != 0) {
            // The parent id is the second field after the name. Process 202 becomes "202 (a (b) c)
            // S 200 ...", so the name ends at the last closing parenthesis; counting blanks from
            // the start would miss 200.
            testsupport::writeWholeFile(dir + "/stat", std::to_string(pid) + " (" + name + ") S " +
                                                           std::to_string(parent) +
                                                           " 1 1 0 -1 4194560 10 0 0 0 5 3 0 0 20 0 1 0 1234 0 0\n");
        }
        // A symbolic link may point to a file that does not exist, so none of these programs has
        // to be installed.
        if (!program.empty()) std::filesystem::create_symlink(program, dir + "/exe");
    }
    std::string root() const { return scratch_.path() + "/"; }

private:
    testsupport::ScratchDirectory scratch_{"qvproc"};
};

TEST(PhpExtensionTest, TheParentCheckTellsWorkersFromControllingProcesses) {
    ProcessTable table;
    table.add(100, 1, "/usr/sbin/php-fpm");              // a worker's parent
    table.add(101, 100, "/usr/sbin/php-fpm");            // worker: same program as its parent
    table.add(200, 1, "/usr/bin/bash");                  // a shell
    table.add(201, 200, "/opt/php/sbin/php-fpm");        // controlling process started from the shell
    table.add(202, 200, "/usr/bin/php-cgi", "a (b) c");  // a name with blanks and parentheses
    table.add(300, 0, "/usr/bin/php");                   // no stat
    table.add(301, 999, "/usr/bin/php");                 // parent without a record
    // Linux adds " (deleted)" to the exe link once the running file is removed. Process 401
    // expects 0, so the suffix must not make worker and parent look like different programs.
    table.add(400, 1, "/usr/sbin/httpd (deleted)");
    table.add(401, 400, "/usr/sbin/httpd");
    const struct {
        uint32_t pid;
        bool isCgi;
        // Without isCgi the parent id is returned when the programs differ, and 0 when they match
        // or the parent's is unreadable. With isCgi the programs do not matter: 101 gives 100, and
        // 301 gives 999 although 999 has no record.
        uint32_t expected;
    } cases[] = {
        {101, false, 0}, {201, false, 200}, {202, false, 200}, {202, true, 200}, {101, true, 100},
        {300, false, 0}, {300, true, 0},    {301, false, 0},   {301, true, 999}, {401, false, 0},
    };
    const platform::ProcessSource processes(table.root());
    for (const auto& c : cases) {
        EXPECT_EQ(technology::php::parentProcessCheck(c.isCgi, nullptr, processes, c.pid), c.expected)
            << c.pid << " " << c.isCgi;
    }
    // The real table: this test's parent runs another program.
    EXPECT_EQ(technology::php::parentProcessCheck(false, nullptr), static_cast<uint32_t>(getppid()));
}

}  // namespace
