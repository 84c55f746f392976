// qvzagentlauncher as a service over the platform's service layer (its database and event log
// in a scratch directory): install, start, a stop that ends the whole chain through the shutdown
// pipe, the events of the run, uninstall; and the refusal of an unknown service command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/EventLog.h"
#include "platform/ServiceControl.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/Eventually.h"
#include "support/base/ScopedVariable.h"
#include "support/base/ScratchDirectory.h"

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::writeWholeFile;

// The child records its start and waits for the shutdown command on its pipe.
const char* const CHILD_SCRIPT = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$$ $*" >> "$dir/starts"
p="$XDG_RUNTIME_DIR/quorvanel.$$"
while [ ! -p "$p" ]; do sleep 0.02; done
b=$(head -c 1 "$p" | od -An -tu1 | tr -d ' ')
echo "$b" >> "$dir/received"
[ "$b" = 220 ] && exit 0
exit 9
)";

// Gives each test a scratch directory holding the child script, its ini file and the service
// state. Tests run launcher() once per service command, and what one command leaves in the state
// directory is what the next one works on. The test process asks the platform layer about the same
// state directly.
class LauncherService : public ::testing::Test {
protected:
    // The state directory is set twice: through state_ for the platform calls made in this
    // process, and in launcher() for the programs it runs. Both must name the same path, or the
    // test would look at another database than the launcher.
    LauncherService()
        : state_("QV_SERVICE_STATE_DIR", scratch_.file("state").c_str()) {
        writeWholeFile(scratch_.file("child.sh"), CHILD_SCRIPT);
        ::chmod(scratch_.file("child.sh").c_str(), 0755);
        writeWholeFile(scratch_.file("z.ini"), "-exec\n" + scratch_.file("child.sh") + "\n-restartonfailure\n");
        ::mkdir(scratch_.file("run").c_str(), 0700);
    }

    // Runs one launcher command to its end and returns its exit status and output. The run
    // directory given here is where the child script looks for its pipe.
    testsupport::ChildResult launcher(const std::vector<std::string>& options) {
        std::vector<std::string> command = {std::string(testsupport::build::binaryDir) + "/qvzagentlauncher"};
        command.insert(command.end(), options.begin(), options.end());
        return testsupport::runChild(command, {{"XDG_RUNTIME_DIR", scratch_.file("run")},
                                               {"TMPDIR", scratch_.path()},
                                               {"QV_SERVICE_STATE_DIR", scratch_.file("state")}});
    }
    // The options that tie an installation to this scratch directory. Start, stop and uninstall
    // pass just the instance, which is enough to find the service by name.
    std::vector<std::string> common() const {
        return {"-ini=" + scratch_.file("z.ini"), "-logdir=" + scratch_.file("log"), "-basedir=" + scratch_.path(),
                "-instance", "svc"};
    }
    // Collects the event ids whose source equals the given text exactly, in the order in which the
    // records were read. A source without records gives an empty list.
    std::vector<int32_t> eventIds(const std::string& source) {
        std::vector<platform::eventlog::Record> records;
        platform::eventlog::readAll(records);
        std::vector<int32_t> ids;
        for (const auto& record : records) {
            if (record.source == source) ids.push_back(record.eventId);
        }
        return ids;
    }

    // Must stay declared before state_, whose initialiser already calls scratch_.file().
    testsupport::ScratchDirectory scratch_{"qvzservice"};
    testsupport::ScopedVariable state_;
};

// Goes through the life of one service in order. The steps that later ones build on use ASSERT, so
// a failed install or start ends the test there instead of causing a row of follow-up errors.
TEST_F(LauncherService, InstallStartStopUninstall) {
    // The text has to equal the name the launcher builds, with the instance in brackets. It serves
    // as the key for the status and configuration queries and as the source of the events.
    const std::string name = "Quorvanel Qvzagent 7.2 x64 (svc)";
    std::vector<std::string> install = {"-service", "install"};
    for (const std::string& option : common()) install.push_back(option);
    testsupport::ChildResult installed = launcher(install);
    ASSERT_EQ(0, installed.exitStatus) << installed.output;
    EXPECT_NE(std::string::npos, installed.output.find("Service \"" + name + "\" installed successfully.")) << installed.output;

    // Neither the ini file nor the directories are given here. That the script of z.ini runs all
    // the same shows that the options from the installation are in effect.
    testsupport::ChildResult started = launcher({"-service", "start", "-instance", "svc"});
    ASSERT_EQ(0, started.exitStatus) << started.output;
    EXPECT_NE(std::string::npos, started.output.find("The \"" + name + "\" service was started successfully."));
    // The start command may return before the script has written its line, so the file is polled.
    ASSERT_TRUE(eventually([&] { return !readWholeFile(scratch_.file("starts")).empty(); }));
    EXPECT_NE(std::string::npos, readWholeFile(scratch_.file("starts")).find("osrlistenerport=8898 server=localhost"));

    testsupport::ChildResult stopped = launcher({"-service", "stop", "-instance", "svc"});
    EXPECT_EQ(0, stopped.exitStatus) << stopped.output;
    EXPECT_NE(std::string::npos, stopped.output.find("The \"" + name + "\" service was stopped successfully."));
    // The stop reached the child as the shutdown command, and nothing of the chain runs on.
    ASSERT_TRUE(eventually([&] { return readWholeFile(scratch_.file("received")) == "220\n"; }));
    platform::service::Status status;
    // The query fills status on each try. Both a successful call and the STOPPED state are needed,
    // since the state means nothing if the call failed.
    ASSERT_TRUE(eventually([&] {
        return platform::service::queryStatus(name, status) == platform::service::OK &&
               status.state == platform::service::STOPPED;
    }));
    // Started (inner launcher) and stopped; no failure.
    std::vector<int32_t> ids = eventIds(name);
    // The list may hold further events. The test asks for 1001 and for the absence of the five
    // failure ids, not for an exact sequence.
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), 1001));
    for (int32_t failure : {1005, 1006, 1007, 1010, 1014}) EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), failure));

    testsupport::ChildResult removed = launcher({"-service", "uninstall", "-instance", "svc"});
    EXPECT_EQ(0, removed.exitStatus) << removed.output;
    EXPECT_NE(std::string::npos, removed.output.find("Service \"" + name + "\" uninstalled."));
    platform::service::Config config;
    // A query that still succeeded would mean that the entry had stayed in the database after the
    // uninstall message.
    EXPECT_NE(platform::service::OK, platform::service::queryConfig(name, config));
}

// Both refusals must give exit status 1. The first needs no installed service, because the command
// word itself is rejected.
TEST_F(LauncherService, UnknownCommandAndConsoleStartOfTheServiceAreRefused) {
    testsupport::ChildResult unknown = launcher({"-service", "restart", "-instance", "svc"});
    EXPECT_EQ(1, unknown.exitStatus);
    EXPECT_NE(std::string::npos, unknown.output.find("Unkown service command detected: restart")) << unknown.output;
    // "-service" without a value outside the service manager: the dispatcher refuses to run.
    std::vector<std::string> options = {"-service"};
    for (const std::string& option : common()) options.push_back(option);
    testsupport::ChildResult console = launcher(options);
    EXPECT_EQ(1, console.exitStatus) << console.output;
    // An exit status of 1 could also follow a failed run, so the missing start record proves that
    // the child was not launched.
    EXPECT_TRUE(readWholeFile(scratch_.file("starts")).empty());
}

}  // namespace
