// The launcher in process: the remote-agent launcher's child arguments, option validation, log
// and pid paths, service commands, and the exit-code decisions with the restart rule on a clock
// of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher/apps/ZAgentLauncher.h"
#include "support/base/ScopedVariable.h"
#include "support/base/ScratchDirectory.h"

namespace {

using apps::LauncherApp;

// Replaces the two things the exit-code tests must control or see: the clock, and the events
// reported. The rest is the real launcher.
class TestLauncher : public apps::ZAgentLauncher {
public:
    TestLauncher(int argc, const char* const* argv) : ZAgentLauncher(argc, argv) {}
    void reportEvent(int32_t type, int32_t eventId, const char* text, bool log) override {
        // The id is recorded first and the call then passed on, so the base class still does its
        // own reporting.
        events.push_back(eventId);
        ZAgentLauncher::reportEvent(type, eventId, text, log);
    }
    int64_t now() override { return clock; }
    // Microseconds, as the tests' factor of 1000000 shows. It stands still until a test sets it,
    // so run times are exact.
    int64_t clock = 0;
    // Event ids in the order they were reported, from construction on; nothing clears them between
    // calls.
    std::vector<int32_t> events;
};

// The path is taken from the running process, so it is a real program for -outerlauncher. It is
// empty if the link cannot be read.
std::string ownProgram() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// An inner (or outer) launcher over an ini file of the test: argv[0], then -q, -ini, -logdir,
// -basedir, -outerlauncher and extra.
class Launcher {
public:
    // extra comes last, and a repeated option overrides the earlier one. Tests rely on this to
    // replace the -ini, -logdir or -basedir given here.
    Launcher(const std::string& ini, const std::vector<std::string>& extra, bool inner = true) {
        testsupport::writeWholeFile(scratch_.file("z.ini"), ini);
        texts_ = {"qvzagentlauncher", "-q", "-ini=" + scratch_.file("z.ini"), "-logdir=" + scratch_.file("log"),
                  "-basedir=" + scratch_.path()};
        // -outerlauncher is what makes the launcher an inner one; the service command test leaves
        // it out.
        if (inner) texts_.push_back("-outerlauncher=" + ownProgram());
        texts_.insert(texts_.end(), extra.begin(), extra.end());
        // argv_ points into the strings of texts_, so this must come after the last change to
        // texts_.
        for (const std::string& text : texts_) argv_.push_back(text.c_str());
        argv_.push_back(nullptr);
        app_ = std::make_unique<TestLauncher>(static_cast<int>(texts_.size()), argv_.data());
    }
    bool init() { return app_->init(static_cast<int>(texts_.size()), argv_.data()); }
    TestLauncher& app() { return *app_; }
    // The child's arguments after its path.
    std::vector<std::string> childArguments() {
        std::vector<std::string> result;
        // The vector ends with a null pointer and its first entry is the program's path, so
        // copying starts at 1. The texts are copied so that the caller does not depend on the
        // launcher's storage.
        const char* const* vector = app_->buildChildArguments();
        for (int i = 1; vector[i] != nullptr; ++i) result.emplace_back(vector[i]);
        return result;
    }
    const testsupport::ScratchDirectory& scratch() const { return scratch_; }

private:
    testsupport::ScratchDirectory scratch_{"qvzlauncher"};
    std::vector<std::string> texts_;
    std::vector<const char*> argv_;
    std::unique_ptr<TestLauncher> app_;
};

// The smallest ini file that starts a child and allows restarts after a failure. Tests that need a
// launcher without restarts write their own text without the last option.
const std::string EXEC_INI = "-exec\n/bin/true\n-restartonfailure\n";

TEST(ZAgentLauncherArguments, ChildGetsKeyValueArgumentsFromCommandLineIniAndDefaults) {
    struct Case {
        const char* what;
        std::string ini;
        std::vector<std::string> options;
        std::vector<std::string> expected;
    };
    // The order of the expected texts counts: given settings come first, then the defaults for
    // those not given. With -server in the ini file, server therefore moves ahead of
    // osrlistenerport=8898. -Deof is not passed on itself; it divides the ini file, so that -wait
    // before it is kept by the launcher and -wait after it goes to the child.
    const std::vector<Case> cases = {
        {"defaults only", EXEC_INI, {}, {"osrlistenerport=8898", "server=localhost"}},
        {"name from the command line", EXEC_INI, {"-name", "prod1"},
         {"name=prod1", "osrlistenerport=8898", "server=localhost"}},
        {"port from the ini file", EXEC_INI + "-osrlistenerport=9000\n", {}, {"osrlistenerport=9000", "server=localhost"}},
        {"server from the ini file", EXEC_INI + "-server\ncollector:9998\n", {},
         {"server=collector:9998", "osrlistenerport=8898"}},
        {"undeclared option", EXEC_INI, {"-foo", "bar"}, {"foo=bar", "osrlistenerport=8898", "server=localhost"}},
        {"undeclared option with =", EXEC_INI, {"-foo=bar"}, {"foo=bar", "osrlistenerport=8898", "server=localhost"}},
        {"instance passes through", EXEC_INI, {"-instance", "A"},
         {"instance=A", "osrlistenerport=8898", "server=localhost"}},
        {"ini entries after Deof", EXEC_INI + "-Deof=true\n-extra=1\n", {},
         {"extra=1", "osrlistenerport=8898", "server=localhost"}},
        // The remote agent's own settings in the launcher's ini: after "-Deof" in each of its forms.
        {"wait after a bare Deof", EXEC_INI + "-Deof\n-wait=5\n", {}, {"wait=5", "osrlistenerport=8898", "server=localhost"}},
        {"wait on two lines after Deof and its value", EXEC_INI + "-Deof\ntrue\n-wait\n5\n", {},
         {"wait=5", "osrlistenerport=8898", "server=localhost"}},
        {"wait before Deof stays the launcher's", EXEC_INI + "-wait=5\n-Deof\n", {},
         {"osrlistenerport=8898", "server=localhost"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Launcher launcher(c.ini, c.options);
        ASSERT_TRUE(launcher.init()) << launcher.app().getLastError().c_str();
        // Whole lists are compared, so an extra, absent or reordered argument fails the case.
        EXPECT_EQ(c.expected, launcher.childArguments());
        EXPECT_EQ("/bin/true", std::string(launcher.app().getExecutable().c_str()));
        EXPECT_FALSE(launcher.app().isJavaMode());
    }
}

TEST(ZAgentLauncherArguments, InstanceNamesTheLauncherInLowerCaseAndNameDoesNot) {
    // The mixed-case instance shows the lowering to "prod". The name given beside it must not show
    // up in the directory.
    Launcher launcher(EXEC_INI, {"-instance", "Prod", "-name", "other"});
    ASSERT_TRUE(launcher.init());
    EXPECT_EQ(launcher.scratch().path() + "/instances/prod", std::string(launcher.app().instanceDirectory().c_str()));
    // The instance adds nothing to the log directory; a closing slash is added.
    EXPECT_EQ(launcher.scratch().file("log") + "/", std::string(launcher.app().getLogDirectory().c_str()));
}

TEST(LauncherOptions, ValidationTable) {
    struct Case {
        std::vector<std::string> options;
        const char* error;  // null: accepted
        // Values expected after an accepted option. Rejected rows hold zeros that are not
        // compared.
        int32_t lower, upper, timeout;
    };
    // Watchdog time-outs are accepted from 30 to 86400; below that 0 and 17 pass, while 1 and 29
    // do not. A single port is the lower bound and leaves the upper at 65535; with a colon the
    // upper must be present, not below the lower and not above 65535. The value 99999999999 does
    // not fit 32 bits and must be refused, not wrapped. -server is refused with "=", although the
    // ini file may give it a value on the next line.
    const std::vector<Case> cases = {
        {{"-timeout=0"}, nullptr, 50000, 65535, 0},
        {{"-timeout=17"}, nullptr, 50000, 65535, 17},
        {{"-timeout=30"}, nullptr, 50000, 65535, 30},
        {{"-timeout=86400"}, nullptr, 50000, 65535, 86400},
        {{"-timeout=1"}, "Invalid value for watchdog timeout specified: 1", 0, 0, 0},
        {{"-timeout=29"}, "Invalid value for watchdog timeout specified: 29", 0, 0, 0},
        {{"-timeout=86401"}, "Invalid value for watchdog timeout specified: 86401", 0, 0, 0},
        {{"-timeout=30s"}, "Invalid value for watchdog timeout specified: 30s", 0, 0, 0},
        {{"-portrange=2000"}, nullptr, 2000, 65535, 0},
        {{"-portrange=2000:2010"}, nullptr, 2000, 2010, 0},
        {{"-portrange=2000:1999"}, "Invalid upper bound value in portrange: 2000:1999", 0, 0, 0},
        {{"-portrange=999"}, "Invalid value for watchdog portrange specified: 999", 0, 0, 0},
        {{"-portrange=2000:70000"}, "Invalid upper bound value in portrange: 2000:70000", 0, 0, 0},
        {{"-portrange=2000:"}, "Invalid upper bound value in portrange: 2000:", 0, 0, 0},
        {{"-portrange=99999999999"}, "Invalid value for watchdog portrange specified: 99999999999", 0, 0, 0},
        {{"-gracetimeout=86400"}, nullptr, 50000, 65535, 0},
        {{"-gracetimeout=86401"}, "Invalid value for gracetimeout specified: 86401", 0, 0, 0},
        {{"-testRestartDelay=x1"}, "Invalid value for 'testRestartDelay', argument value must be numeric: x1", 0, 0, 0},
        {{"-server=host:1"}, "Java VM option -server must not have a value (unexpected value: host:1)", 0, 0, 0},
        {{"-loglevel=loud"}, "Invalid loglevel specified: loud", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        Launcher launcher(EXEC_INI, c.options);
        bool accepted = launcher.init();
        if (c.error == nullptr) {
            // Stops at an accepted row that failed, since the getters below would mean little
            // without a successful init().
            ASSERT_TRUE(accepted) << launcher.app().getLastError().c_str();
            EXPECT_EQ(c.lower, launcher.app().getLowerPort());
            EXPECT_EQ(c.upper, launcher.app().getUpperPort());
            EXPECT_EQ(c.timeout, launcher.app().getWatchdogTimeout());
        } else {
            EXPECT_FALSE(accepted);
            // The message is compared in full, including the user's value, so a changed text in
            // the launcher must be changed here too.
            EXPECT_EQ(std::string(c.error), std::string(launcher.app().getLastError().c_str()));
            EXPECT_EQ(1, launcher.app().getExitCode());
        }
    }
}

TEST(LauncherOptions, StartFailuresOfTheConfiguration) {
    {
        // The false makes this an outer launcher, so the service command is looked at and its
        // unknown word refused.
        Launcher launcher(EXEC_INI, {"-service", "restart"}, false);
        EXPECT_FALSE(launcher.init());
        EXPECT_EQ("Unkown service command detected: restart", std::string(launcher.app().getLastError().c_str()));
        EXPECT_EQ(1, launcher.app().getExitCode());
    }
    {
        // The constructor still writes its own ini file, but the later -ini wins and the launcher
        // looks for the absent one.
        Launcher launcher(EXEC_INI, {"-ini=/nonexistent/z.ini"});
        EXPECT_FALSE(launcher.init());
        EXPECT_EQ("Configuration file does not exist or failed to open file for reading: /nonexistent/z.ini",
                  std::string(launcher.app().getLastError().c_str()));
        EXPECT_EQ(1, launcher.app().getExitCode());
    }
    {
        // The ini file and the other settings are valid, so the base directory is the sole cause
        // of the failure.
        Launcher launcher(EXEC_INI, {"-basedir=/nonexistent/base"});
        EXPECT_FALSE(launcher.init());
        EXPECT_EQ("Base directory (basedir) does  not exist: /nonexistent/base",
                  std::string(launcher.app().getLastError().c_str()));
    }
}

TEST(LauncherFiles, LogDirectoryAndPidFile) {
    testsupport::ScratchDirectory temporary("qvzltmp");
    // The pid file goes to the directory named by TMPDIR, so the variable is set before a launcher
    // is made. This keeps pid files of other runs out of the test.
    testsupport::ScopedVariable tmpdir("TMPDIR", temporary.path().c_str());
    {
        // An absolute directory is taken as it stands, and its closing slash is not doubled.
        Launcher launcher(EXEC_INI, {"-logdir=" + temporary.path() + "/abs/", "-instance=a"});
        ASSERT_TRUE(launcher.init());
        EXPECT_EQ(temporary.path() + "/abs/", std::string(launcher.app().getLogDirectory().c_str()));
        ASSERT_TRUE(launcher.app().writePidFile());
        std::string pidFile = launcher.app().getPidFilePath().c_str();
        // The instance stands between the base name and ".pid", so instances of one launcher do
        // not share a pid file.
        EXPECT_EQ(temporary.path() + "/" + launcher.app().getBaseName().c_str() + ".a.pid", pidFile);
        EXPECT_EQ(std::to_string(::getpid()) + "\n", testsupport::readWholeFile(pidFile));
        launcher.app().deletePidFile();
        EXPECT_EQ("", testsupport::readWholeFile(pidFile));
    }
    {
        // A link planted at the pid file's place is not followed.
        Launcher launcher(EXEC_INI, {});
        ASSERT_TRUE(launcher.init());
        // Without an instance the name has no middle part. The path is put together here because
        // getPidFilePath() is not relied on before the file is written.
        std::string pidFile = temporary.path() + "/" + launcher.app().getBaseName().c_str() + ".pid";
        std::string target = temporary.file("victim");
        testsupport::writeWholeFile(target, "keep");
        // The link must be in place before writePidFile(), so that the write meets an existing
        // name.
        ASSERT_EQ(0, ::symlink(target.c_str(), pidFile.c_str()));
        EXPECT_FALSE(launcher.app().writePidFile());
        // Three things are required together: the write reports failure, the link's target keeps
        // its content, and no pid file path is remembered.
        EXPECT_EQ("keep", testsupport::readWholeFile(target));
        EXPECT_TRUE(launcher.app().getPidFilePath().isEmpty());
    }
}

TEST(LauncherFiles, RelativeLogDirectoryIsBelowTheProgram) {
    Launcher launcher(EXEC_INI, {"-logdir=logs"});
    ASSERT_TRUE(launcher.init());
    // The program's own directory is the base for a relative path, not the -basedir given by the
    // test, which is the scratch directory.
    EXPECT_EQ(std::string(launcher.app().getExecutableDirectory().c_str()) + "/logs/",
              std::string(launcher.app().getLogDirectory().c_str()));
}

TEST(LauncherExitCodes, InnerLauncherDecisionForTheChildsCode) {
    // Microseconds in a second, the unit of the launcher's clock and start times.
    constexpr int64_t S = 1000000;
    // The value is above the largest int32_t, so the cast turns it into the negative number
    // -1073741510, the form in which the child's code is passed.
    constexpr int32_t CTRL_C = static_cast<int32_t>(0xC000013A);
    struct Case {
        int32_t child;
        bool killed;
        bool restartOnFailure;
        int32_t restartCount;
        int64_t runSeconds;
        int32_t code;
        std::vector<int32_t> events;
    };
    // Codes 23 to 25 ask for a clean start, even without -restartonfailure. A killed child is
    // reported with 1005 and a failed one with 1006. Without restarts 1008 follows and the result
    // is 1. With them, the failure is restarted until the count is 3 and the run was short, when
    // 1007 follows. A long run is restarted whatever the count, as with 7 after 3600 seconds.
    const std::vector<Case> cases = {
        {0, false, true, 0, 5, LauncherApp::TERMINATE, {}},
        {23, false, true, 0, 5, LauncherApp::START_CLEAN, {1004}},
        {24, false, true, 2, 5, LauncherApp::START_CLEAN, {1004}},
        {25, false, false, 0, 5, LauncherApp::START_CLEAN, {1004}},
        {26, false, true, 0, 5, LauncherApp::TERMINATE, {1014}},
        {27, false, true, 0, 5, LauncherApp::TERMINATE, {1014}},
        {15, false, true, 0, 5, LauncherApp::TERMINATE, {}},
        {130, false, true, 0, 5, LauncherApp::TERMINATE, {}},
        {143, false, true, 0, 5, LauncherApp::TERMINATE, {}},
        {CTRL_C, false, true, 0, 5, LauncherApp::TERMINATE, {}},
        {0, true, true, 0, 5, LauncherApp::RESTART, {1005}},
        // A failed child that is not restarted ends the chain with a failure.
        {143, true, false, 0, 5, 1, {1005, 1008}},
        {139, false, false, 0, 5, 1, {1006, 1008}},
        {137, false, false, 0, 5, 1, {1006, 1008}},
        {1, false, true, 0, 10, LauncherApp::RESTART, {1006}},
        {139, false, true, 2, 10, LauncherApp::RESTART, {1006}},
        {139, false, true, 3, 10, 1, {1006, 1007}},
        {139, false, true, 3, 60, 1, {1006, 1007}},
        {139, false, true, 3, 61, LauncherApp::RESTART, {1006}},
        {139, true, true, 7, 3600, LauncherApp::RESTART, {1005}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "child " << c.child << " killed " << c.killed << " count " << c.restartCount
                                        << " after " << c.runSeconds << " s");
        // The two ini texts differ in -restartonfailure alone, so that option accounts for the
        // difference between rows.
        Launcher launcher(c.restartOnFailure ? EXEC_INI : "-exec\n/bin/true\n", {});
        ASSERT_TRUE(launcher.init());
        TestLauncher& app = launcher.app();
        app.setRestartCount(c.restartCount);
        app.setLastStartTime(1000 * S);
        // The half second tests the rounding at the limit. A run of 60.5 seconds still counts as
        // 60 and gives up at count 3, while 61.5 counts as 61 and is restarted.
        app.clock = (1000 + c.runSeconds) * S + S / 2;
        EXPECT_EQ(c.code, app.handleChildExit(c.child, c.killed));
        // The comparison covers the events since construction, so it also requires that init()
        // reported none.
        EXPECT_EQ(c.events, app.events);
    }
}

TEST(LauncherExitCodes, NorestartEndsEveryRun) {
    // EXEC_INI allows restarts, so this shows -norestart winning over it, for a crash (139) and
    // for a requested restart (23) alike.
    Launcher launcher(EXEC_INI, {"-norestart"});
    ASSERT_TRUE(launcher.init());
    EXPECT_EQ(LauncherApp::TERMINATE, launcher.app().handleChildExit(139, false));
    EXPECT_EQ(LauncherApp::TERMINATE, launcher.app().handleChildExit(23, false));
}

TEST(LauncherExitCodes, OuterLauncherDecisionForTheInnerCode) {
    struct Case {
        int32_t inner;
        bool continues;
        int32_t exitCode;
        int32_t restartCount;  // from 2
    };
    // Starting from 2, RESTART counts on to 3, while START and START_CLEAN set the count to 0.
    // Other codes end the loop and leave the count alone; TERMINATE ends with exit code 0, and
    // codes such as 5 become the launcher's own exit code.
    const std::vector<Case> cases = {
        {LauncherApp::RESTART, true, LauncherApp::RESTART, 3}, {LauncherApp::START, true, LauncherApp::START, 0},
        {LauncherApp::START_CLEAN, true, LauncherApp::START_CLEAN, 0}, {LauncherApp::TERMINATE, false, 0, 2},
        {5, false, 5, 2}, {1, false, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner);
        Launcher launcher(EXEC_INI, {});
        ASSERT_TRUE(launcher.init());
        launcher.app().setRestartCount(2);
        EXPECT_EQ(c.continues, launcher.app().handleInnerExit(c.inner));
        EXPECT_EQ(c.exitCode, launcher.app().getExitCode());
        EXPECT_EQ(c.restartCount, launcher.app().getRestartCount());
    }
}

TEST(LauncherExitCodes, LegacyLauncherCountsQuickRestartsItself) {
    constexpr int64_t S = 1000000;
    // In this mode no inner launcher reports a code, so handleLegacyExit both judges the child's
    // exit and keeps the restart count.
    Launcher launcher(EXEC_INI, {"-legacylauncher"});
    ASSERT_TRUE(launcher.init());
    TestLauncher& app = launcher.app();
    // Start times are set by hand, since no child is really started here.
    int64_t start = 1000 * S;
    // Three quick crashes restart; the fourth in a row gives up with 1007 and exit code 1.
    for (int crash = 1; crash <= 4; ++crash) {
        // Each run lasts 10 seconds, well within the 60 that make a crash count as quick.
        app.setLastStartTime(start);
        app.clock = start + 10 * S;
        // The same launcher is used throughout, so its count carries over from one crash to the
        // next. The first three calls return true and the fourth false.
        bool again = app.handleLegacyExit(139, false);
        EXPECT_EQ(crash < 4, again) << crash;
        // The next start lies one second after the last crash, which keeps the clock moving
        // forward.
        start += 11 * S;
    }
    EXPECT_EQ(1, app.getExitCode());
    EXPECT_EQ(1007, app.events.back());
    // A crash after more than 60 seconds starts a new sequence.
    app.setLastStartTime(start);
    // 61 seconds is just over the limit, so the count begins again at 1 although the launcher had
    // given up before.
    app.clock = start + 61 * S;
    EXPECT_TRUE(app.handleLegacyExit(139, false));
    EXPECT_EQ(1, app.getRestartCount());
    // A requested restart resets the sequence; the orderly end stops.
    EXPECT_TRUE(app.handleLegacyExit(23, false));
    // The reset does not depend on the run time: clock and start time are unchanged since the last
    // crash.
    EXPECT_EQ(0, app.getRestartCount());
    EXPECT_FALSE(app.handleLegacyExit(0, false));
}

TEST(LauncherExitCodes, LegacyLauncherWithoutRestartEndsWithAFailure) {
    struct Case {
        int32_t child;
        bool killed;
    };
    // The cases cover two signal codes, a killed child whose own code is 0, and an ordinary
    // failure.
    for (const Case& c : {Case{139, false}, Case{137, false}, Case{0, true}, Case{3, false}}) {
        SCOPED_TRACE(testing::Message() << "child " << c.child << " killed " << c.killed);
        // The ini text leaves out -restartonfailure, so the first failure is final.
        Launcher launcher("-exec\n/bin/true\n", {"-legacylauncher"});
        ASSERT_TRUE(launcher.init());
        EXPECT_FALSE(launcher.app().handleLegacyExit(c.child, c.killed));
        // The exit code is 1 whatever the child returned: 139 or 3 is not passed on, and a killed
        // child's 0 does not count as success.
        EXPECT_EQ(1, launcher.app().getExitCode());
        // 1008 must be the last event. The cause may be reported before it, so the list as a whole
        // is not compared.
        EXPECT_EQ(1008, launcher.app().events.back());
    }
}

}  // namespace
