// The .NET option text of the newer product and the per-process variable that carries it.
#include "launcher/bootstrap/DotNetEntry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/Configuration.h"
#include "support/base/LogCapture.h"

namespace {

namespace lb = launcher::bootstrap;

// The process id is part of the name, so process 4711 reads QV_DOTNET_OPTIONS_4711. The tests
// spell the name here themselves, so a change of the name in the entry shows up as a missing
// variable.
std::string variableName(pid_t pid) { return "QV_DOTNET_OPTIONS_" + std::to_string(pid); }

// An empty list goes in as count 0 with a null pointer. The call still counts then: a parsed
// configuration gives the name "unnamed" and a loglevelcon part, which the case without parsing
// lacks.
void configure(agent::Configuration& configuration, const std::vector<const char*>& options) {
    configuration.parseOptions(static_cast<int32_t>(options.size()), options.empty() ? nullptr : options.data(), false);
}

struct TextCase {
    const char* name;
    bool parsed;  // false: options never applied, so no console level
    std::vector<const char*> options;
    bool active;
    std::vector<const char*> urls;
    const char* expected;
};

TEST(DotNetEntryTest, OptionText) {
    const TextCase cases[] = {
        {"options never applied", false, {}, false, {"U1"}, "active=false,name=n,server=U1,loglevel=info"},
        {"inactive, nothing configured",
         true,
         {},
         false,
         {"U1"},
         "active=false,name=unnamed,server=U1,loglevel=info,loglevelcon=info"},
        {"active, name as configured and empty urls kept",
         true,
         {"agentname=my agent#1"},
         true,
         {"U1", "", "U3"},
         "active=true,name=my agent#1,server=U1;;U3,loglevel=info,loglevelcon=info"},
        {"no urls leaves server empty",
         true,
         {"agentname=a"},
         true,
         {},
         "active=true,name=a,server=,loglevel=info,loglevelcon=info"},
        {"file level gives the console level too",
         true,
         {"agentname=a", "loglevel=debug"},
         false,
         {"U"},
         "active=false,name=a,server=U,loglevel=debug,loglevelcon=debug"},
        {"levels, log file and host name",
         true,
         {"agentname=a", "loglevel=warning", "loglevelcon=none", "logfile=/var/log/../tmp/qv.log",
          "overridehostname=front-1"},
         true,
         {"https://c:8043/communication", "http://c:8042/communication"},
         "active=true,name=a,server=https://c:8043/communication;http://c:8042/communication,loglevel=warning,"
         "loglevelcon=none,logfile=/var/tmp/qv.log,overridehostname=front-1"},
        {"console level of its own",
         true,
         {"agentname=a", "loglevelcon=severe"},
         false,
         {"U"},
         "active=false,name=a,server=U,loglevel=info,loglevelcon=severe"},
    };
    for (const TextCase& c : cases) {
        agent::Configuration configuration(nullptr, "qvagentcore");
        if (c.parsed) {
            configure(configuration, c.options);
        } else {
            // Nothing is parsed on this branch, so the name is set directly; the expected text
            // then has name=n but no loglevelcon.
            configuration.setAgentName("n");
        }
        // Order and empty entries must survive, because each URL keeps its place between the
        // semicolons: "U1", "", "U3" has to come out as server=U1;;U3.
        util::ArrayList<util::String> urls(4);
        for (const char* url : c.urls) urls.add(util::String(url));
        EXPECT_STREQ(c.expected, lb::buildDotNetVantorilOptions(configuration, c.active, urls).c_str()) << c.name;
    }
}

struct EnvironmentCase {
    const char* active;  // QV_AGENTACTIVE; null: unset
    // Only the start of the value differs from case to case; the test appends the rest, which is
    // the same for all of them.
    const char* prefix;
    // True where the value is not understood and the log must name the default. An unset variable
    // also ends in false, but without that message, while "1" and the empty text produce it.
    bool warned;
};

TEST(DotNetEntryTest, SetsTheVariableOfThisProcess) {
    const EnvironmentCase cases[] = {
        {nullptr, "active=false,", false}, {"true", "active=true,", false}, {"YES", "active=true,", false},
        {"False", "active=false,", false}, {"no", "active=false,", false},  {"1", "active=false,", true},
        {"", "active=false,", true},
    };
    const std::string name = variableName(getpid());
    for (const EnvironmentCase& c : cases) {
        // A fresh capture for each case keeps a warning logged for one value from satisfying or
        // spoiling the check of the next.
        testsupport::LogCapture log;
        agent::Configuration configuration(log.get(), "qvagentcore");
        // The log file path contains token=s3cret on purpose: the variable must carry the path
        // whole, while the log must not show the secret.
        configure(configuration, {"agentname=a", "logfile=/tmp/token=s3cret.log"});
        lb::PreparationContext context{log.get(), true, util::ArrayList<util::String>(4), &configuration, nullptr};
        context.endpointUrls.add(util::String("U"));
        if (c.active != nullptr) {
            setenv("QV_AGENTACTIVE", c.active, 1);
        } else {
            unsetenv("QV_AGENTACTIVE");
        }
        // Cleared first, so that a value found afterwards can only come from this call.
        unsetenv(name.c_str());
        lb::prepareVantorilEnvironment(context);
        const char* value = getenv(name.c_str());
        // Fatal on purpose, since the comparison below would otherwise read through a null
        // pointer.
        ASSERT_NE(nullptr, value) << (c.active != nullptr ? c.active : "(unset)");
        EXPECT_EQ(
            std::string(c.prefix) + "name=a,server=U,loglevel=info,loglevelcon=info,logfile=/tmp/token=s3cret.log",
            value);
        EXPECT_TRUE(
            log.contains("technology::dotnet::prepareVantorilEnvironment: setting vantoril environment "
                         "variables."));
        EXPECT_TRUE(log.contains(name.c_str())) << log.text();
        EXPECT_FALSE(log.contains("s3cret")) << log.text();
        EXPECT_EQ(c.warned, log.contains("for option 'active' - using default 'false'")) << log.text();
        unsetenv(name.c_str());
    }
    // The environment belongs to the whole test process, so it is cleaned up for the tests that
    // run later.
    unsetenv("QV_AGENTACTIVE");
}

TEST(DotNetEntryTest, WithoutDebugNothingIsLogged) {
    testsupport::LogCapture log;
    agent::Configuration configuration(log.get(), "qvagentcore");
    // A log is attached although the debug flag is false, so the silence checked below comes from
    // the flag and not from a missing log. The variable must be set all the same.
    lb::PreparationContext context{log.get(), false, util::ArrayList<util::String>(4), &configuration, nullptr};
    const std::string name = variableName(getpid());
    lb::prepareVantorilEnvironment(context);
    EXPECT_NE(nullptr, getenv(name.c_str()));
    EXPECT_FALSE(log.contains("prepareVantorilEnvironment")) << log.text();
    unsetenv(name.c_str());
}

TEST(DotNetEntryTest, AChildFindsNoVariableUnderItsOwnId) {
    agent::Configuration configuration(nullptr, "qvagentcore");
    lb::PreparationContext context{nullptr, false, util::ArrayList<util::String>(4), &configuration, nullptr};
    lb::prepareVantorilEnvironment(context);
    const std::string parentName = variableName(getpid());
    ASSERT_NE(nullptr, getenv(parentName.c_str()));
    // The child gets a copy of the environment, so the parent's variable is still there under the
    // parent's id. Its own getpid() differs, so the name it builds for itself finds nothing.
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        bool inherited = getenv(parentName.c_str()) != nullptr;
        bool own = getenv(variableName(getpid()).c_str()) != nullptr;
        // The result travels as the exit status, because a failed expectation in the child would
        // not reach the parent. _exit skips the exit handlers and stdio buffers copied from the
        // test program.
        _exit(inherited && !own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // WIFEXITED comes first, as the exit code means something only for a child that ended by
    // itself and not by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    unsetenv(parentName.c_str());
}

}  // namespace
