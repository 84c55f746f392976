// The per-process registry settings: which whitelist subkey a process matches, how its values
// become options (the environment winning), and the agent name's fallback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Registry.h"
#include "support/base/LogCapture.h"
#include "support/base/ScopedVariable.h"
#include "support/base/ScratchDirectory.h"
#include "technology/runtimes/dotnet/AgentRegSetting.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"

namespace {

using testsupport::ScopedVariable;

using platform::Registry;
using platform::RegistryHive;
using technology::dotnet::AgentRegSetting;
using technology::dotnet::DotNetConfiguration;

using Values = std::vector<std::pair<std::string, std::string>>;

// One whitelist entry to be written: the values are the conditions a process must meet, and the
// options it gets if it does.
struct Subkey {
    std::string name;
    Values values;
};

class AgentRegSettingTest : public ::testing::Test {
protected:
    // Each subkey names itself in "excludedassemblies", so the configuration tells which matched.
    void writeWhitelist(const std::vector<Subkey>& subkeys) {
        // The parent key has to exist even for an empty list, because a missing whitelist is a
        // different case from one without a match. A failed ASSERT leaves only this helper, not
        // the calling test.
        ASSERT_TRUE(registry_.createKey(RegistryHive::LOCAL_MACHINE, AgentRegSetting::WHITELIST_KEY));
        for (const Subkey& subkey : subkeys) {
            const std::string key = std::string(AgentRegSetting::WHITELIST_KEY) + "\\" + subkey.name;
            ASSERT_TRUE(registry_.createKey(RegistryHive::LOCAL_MACHINE, key));
            ASSERT_TRUE(registry_.setString(RegistryHive::LOCAL_MACHINE, key, "excludedassemblies", subkey.name));
            for (const auto& [name, value] : subkey.values) {
                ASSERT_TRUE(registry_.setString(RegistryHive::LOCAL_MACHINE, key, name, value));
            }
        }
    }

    // Returns the name of the matching subkey, read back from the excluded assemblies, or an empty
    // string if none matched. The settings are pending until readSettings has run, and it returns
    // true in both cases.
    std::string matched(const AgentRegSetting::ProcessData& process, testsupport::LogCapture& log) {
        DotNetConfiguration configuration(log.get(), "unnamed", nullptr);
        AgentRegSetting settings(log.get(), registry_);
        EXPECT_TRUE(settings.isPending());
        EXPECT_TRUE(settings.readSettings(configuration, process));
        EXPECT_FALSE(settings.isPending());
        return configuration.getExcludedAssemblies().c_str();
    }

    // The program path is quoted and appears again in the command line, followed by two arguments
    // in mixed case. The table's command-line rows rely on both.
    static AgentRegSetting::ProcessData shop() {
        return {"C:\\Apps\\Shop.exe", "HOST\\bob", "CONSOLE", "\"C:\\Apps\\Shop.exe\" --Site Main --trace"};
    }

    testsupport::ScratchDirectory directory_{"qvregistry"};
    // The registry keeps its keys below directory_, which is therefore declared first and removed
    // last.
    Registry registry_{directory_.path()};
    testsupport::LogCapture log_;
    // These three variables are cleared for the length of a test, since the environment wins over
    // the registry and a value set on the machine would change the results.
    ScopedVariable excluded_{"QV_EXCLUDEDASSEMBLIES", nullptr};
    ScopedVariable active_{"QV_AGENTACTIVE", nullptr};
    ScopedVariable name_{"QV_AGENTNAME", nullptr};
};

struct WhitelistCase {
    const char* name;
    std::vector<Subkey> subkeys;
    // The table compares "path" with the directory of the executable, "exec" with its file name,
    // and "cmdline" with the arguments that follow the program.
    AgentRegSetting::ProcessData process;
    const char* expected;  // "" for none
};

// Each row writes its own whitelist and asks which subkey the process gets. A subkey needs both
// path and exec to match; user, session type and command line restrict it further only when they
// are present.
TEST_F(AgentRegSettingTest, WhitelistTable) {
    const AgentRegSetting::ProcessData process = shop();
    // A subkey with a command-line piece wins over one without such a restriction, even if that
    // one is enumerated earlier. For "--Site Main --trace", a-any fits first but is only kept as a
    // fallback; b-site then matches its piece without regard to case and ends the search before
    // c-trace, which would fit too. Among unrestricted subkeys the first in enumeration order
    // wins, which is by name and not by creation: A-first comes before b-second although it is
    // written later.
    const WhitelistCase cases[] = {
        {"exact path and exec without regard to case",
         {{"k", {{"path", "c:\\APPS"}, {"exec", "SHOP.EXE"}}}},
         process,
         "k"},
        {"path and exec wildcards", {{"k", {{"path", "*"}, {"exec", "*"}}}}, process, "k"},
        {"an empty path is no wildcard", {{"k", {{"path", ""}, {"exec", "*"}}}}, process, ""},
        {"a missing exec is no wildcard", {{"k", {{"path", "*"}}}}, process, ""},
        {"another directory", {{"k", {{"path", "C:\\Apps\\Old"}, {"exec", "*"}}}}, process, ""},
        {"user without regard to case", {{"k", {{"path", "*"}, {"exec", "*"}, {"user", "host\\BOB"}}}}, process, "k"},
        {"other user", {{"k", {{"path", "*"}, {"exec", "*"}, {"user", "HOST\\alice"}}}}, process, ""},
        {"user and session type wildcards",
         {{"k", {{"path", "*"}, {"exec", "*"}, {"user", "*"}, {"sessiontype", "*"}}}},
         process,
         "k"},
        {"other session type", {{"k", {{"path", "*"}, {"exec", "*"}, {"sessiontype", "REMOTE"}}}}, process, ""},
        {"session type without regard to case",
         {{"k", {{"path", "*"}, {"exec", "*"}, {"sessiontype", "console"}}}},
         process,
         "k"},
        {"first unrestricted match in enumeration order",
         {{"b-second", {{"path", "*"}, {"exec", "*"}, {"cmdline", "*"}}}, {"A-first", {{"path", "*"}, {"exec", "*"}}}},
         process,
         "A-first"},
        {"a command-line piece beats an earlier fallback",
         {{"a-any", {{"path", "*"}, {"exec", "*"}, {"cmdline", "*"}}},
          {"b-site", {{"path", "*"}, {"exec", "*"}, {"cmdline", "--SITE main"}}},
          {"c-trace", {{"path", "*"}, {"exec", "*"}, {"cmdline", "--trace"}}}},
         process,
         "b-site"},
        {"a piece that is not in the arguments",
         {{"k", {{"path", "*"}, {"exec", "*"}, {"cmdline", "--site other"}}}},
         process,
         ""},
        {"the program's own path is no argument",
         {{"k", {{"path", "*"}, {"exec", "*"}, {"cmdline", "apps"}}}},
         process,
         ""},
        {"a path without a separator matches only the path wildcard",
         {{"a-dir", {{"path", "C:\\Apps"}, {"exec", "shop.exe"}}}, {"b-any", {{"path", "*"}, {"exec", "shop.exe"}}}},
         {"shop.exe", "HOST\\bob", "CONSOLE", "shop.exe"},
         "b-any"},
        {"a failing subkey does not stop the search",
         {{"a-user", {{"path", "*"}, {"exec", "*"}, {"user", "HOST\\eve"}}},
          {"b-ok", {{"path", "*"}, {"exec", "Shop.exe"}}}},
         process,
         "b-ok"},
    };
    for (const WhitelistCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A new directory for each row, because subkeys left from an earlier row could match as
        // well.
        testsupport::ScratchDirectory fresh("qvregistry");
        // The fixture's member is replaced, not shadowed by a local, because writeWhitelist and
        // matched both use the member.
        registry_ = Registry(fresh.path());
        writeWhitelist(row.subkeys);
        testsupport::LogCapture log;
        EXPECT_EQ(row.expected, matched(row.process, log));
        // The two messages exclude each other: one appears exactly when no subkey matched, the
        // other exactly when one did.
        EXPECT_EQ(*row.expected == '\0', log.contains("No Registry-Settings exist for this process"));
        EXPECT_EQ(*row.expected != '\0', log.contains("quorVanel Agent injected"));
        // The row's directory is deleted at the end of this iteration, so the member must not go
        // on pointing to it.
        registry_ = Registry(directory_.path());
    }
}

TEST_F(AgentRegSettingTest, ValuesBecomeOptionsAndTheEnvironmentWins) {
    writeWhitelist({{"k",
                     {{"path", "*"},
                      {"exec", "*"},
                      {"active", "true"},
                      {"keepdllinmemory", "false"},
                      {"server", "collector.example"},
                      {"port", "8040"}}}});
    {
        DotNetConfiguration configuration(log_.get(), "unnamed", nullptr);
        // The settings object is only a temporary: the options are kept by the configuration and
        // remain after it is gone.
        AgentRegSetting(log_.get(), registry_).readSettings(configuration, shop());
        EXPECT_TRUE(configuration.isActive());
        EXPECT_FALSE(configuration.isKeepDllInMemory());
        EXPECT_STREQ("collector.example", configuration.getCollector().host.c_str());
        EXPECT_EQ(8040, configuration.getCollector().port);
        // Without a name anywhere, the agent is named after the executable.
        EXPECT_STREQ("Shop.exe", configuration.getAgentName().c_str());
    }
    // Both variables now compete with the registry or the fallback: "false" beats the stored
    // active "true", and "Checkout" beats the executable's name. keepdllinmemory isn't overridden,
    // so its registry value still applies.
    ScopedVariable inactive("QV_AGENTACTIVE", "false");
    ScopedVariable named("QV_AGENTNAME", "Checkout");
    DotNetConfiguration configuration(log_.get(), "unnamed", nullptr);
    AgentRegSetting(log_.get(), registry_).readSettings(configuration, shop());
    EXPECT_FALSE(configuration.isActive());
    EXPECT_FALSE(configuration.isKeepDllInMemory());
    EXPECT_STREQ("Checkout", configuration.getAgentName().c_str());
}

// A missing whitelist key isn't an error: readSettings still returns true and logs neither the
// message about a missing match nor a failed enumeration. The name fallback works as before,
// taking "server" from a path with forward slashes.
TEST_F(AgentRegSettingTest, WithoutTheWhitelistOnlyTheEnvironmentApplies) {
    ScopedVariable active("QV_AGENTACTIVE", "true");
    DotNetConfiguration configuration(log_.get(), "unnamed", nullptr);
    AgentRegSetting settings(log_.get(), registry_);
    EXPECT_TRUE(settings.readSettings(configuration, {"/opt/app/bin/server", "HOST\\bob", "CONSOLE", "server"}));
    EXPECT_TRUE(configuration.isActive());
    EXPECT_STREQ("", configuration.getExcludedAssemblies().c_str());
    EXPECT_STREQ("server", configuration.getAgentName().c_str());
    EXPECT_FALSE(log_.contains("No Registry-Settings"));
    EXPECT_FALSE(log_.contains("RegEnumKey"));
}

// The program is cut off first, at the closing quote if it starts with one and otherwise at the
// first space. Spaces around the rest are trimmed but those inside stay, so "-a  b " gives "-a
// b". Without a closing quote everything counts as the program, and the arguments are empty.
TEST(AgentRegSettingPartsTest, ArgumentsAndPaths) {
    const struct {
        const char* commandLine;
        const char* arguments;
    } rows[] = {
        {"\"C:\\Program Files\\app.exe\" -a  b ", "-a  b"},
        {"app.exe   -x", "-x"},
        {"app.exe", ""},
        {"\"unterminated -x", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.commandLine);
        EXPECT_EQ(row.arguments, AgentRegSetting::argumentsOf(row.commandLine));
    }
    std::string directory;
    std::string file;
    // The split is at the last separator of either kind, and the separator itself belongs to
    // neither part.
    AgentRegSetting::splitPath("C:\\Apps\\Shop.exe", directory, file);
    EXPECT_EQ("C:\\Apps", directory);
    EXPECT_EQ("Shop.exe", file);
    AgentRegSetting::splitPath("/usr/bin/dotnet", directory, file);
    EXPECT_EQ("/usr/bin", directory);
    EXPECT_EQ("dotnet", file);
    // directory still holds "/usr/bin" here, so the check also shows that a path without a
    // separator clears it. That empty directory is why such a process matches only the path
    // wildcard in the whitelist.
    AgentRegSetting::splitPath("plain", directory, file);
    EXPECT_EQ("", directory);
    EXPECT_EQ("plain", file);
}

}  // namespace
