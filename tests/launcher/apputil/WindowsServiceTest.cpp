// ctest-labels: threads
#include "launcher/apputil/WindowsService.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/apputil/DirTools.h"
#include "platform/EventLog.h"
#include "platform/ServiceControl.h"
#include "support/base/BuildPaths.h"
#include "support/base/ScratchDirectory.h"

namespace {

namespace svc = platform::service;
namespace events = platform::eventlog;
using apputil::WindowsService;

// The name the sample takes with "-instance blue". The checks expect it unchanged as service name,
// event source and in log lines, so it has to follow the program's version text.
const std::string BLUE = "Sample 7.2 x64 (blue)";

// The outcome of one program run. The status is the exit code, or -1 when the command could not be
// started or did not exit normally, which matches neither the 0 nor the 1 the tests expect. The
// output holds stdout and stderr mixed.
struct Result {
    int status;
    std::string output;
};

// Evaluates the condition every 10 ms for up to 20 seconds, so the condition has to bear being
// called repeatedly. It only returns the result: callers that need success wrap it in an EXPECT or
// ASSERT.
bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last evaluation after the deadline, so a condition that became true during the final
    // sleep still counts.
    return condition();
}

// The sample launcher copied into a scratch directory with its ini file, and a service state
// directory of its own there.
class SampleProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The program runs from the scratch directory because its ini file is expected beside it
        // and its logs are read from log/sample below the same place.
        program_ = directory_.file("qvsample");
        ASSERT_EQ(APR_SUCCESS, apputil::DirTools::copyFileTo(QV_SAMPLE_APP, program_.c_str()));
        // One argument per line, so "-greeting" and its value "hello" are two lines. The comment
        // line and the CRLF ends belong to the fixture: the console test expects "Greeting: hello"
        // and both VM arguments in the log.
        ASSERT_TRUE(testsupport::writeWholeFile(directory_.file("qvsample.ini"),
                                                "# sample settings\r\n-greeting\r\nhello\r\n-vmargs\r\n-Xmx512m\r\n-Dfoo=bar\r\n"));
        state_ = directory_.file("state");
        // The environment variable reaches the programs that run() starts, while setStateDirectory
        // serves the calls made in this process. Both must name the same directory, or the checks
        // would query other services than the program installed.
        setenv("QV_SERVICE_STATE_DIR", state_.c_str(), 1);
        svc::setStateDirectory(state_);
    }
    void TearDown() override {
        // A service left running by a failed check is stopped, so no process outlives the test.
        std::vector<svc::Entry> services;
        if (svc::enumerate(services) == svc::OK) {
            for (const svc::Entry& e : services) {
                svc::Status status;
                // Only a running service is sent a stop; one in any other state is just waited for
                // below.
                if (e.status.state == svc::RUNNING) svc::controlService(e.name, svc::CONTROL_STOP, status);
                // A failing query also ends the wait, since the service may be gone by then. The
                // result is ignored, so a service that does not stop delays the teardown by about
                // 20 seconds and the remaining ones are still handled.
                waitFor([&] { return svc::queryStatus(e.name, status) != svc::OK || status.state == svc::STOPPED; });
            }
        }
        svc::setFailure(0);
        // Reset only after the loop above, which still finds and stops the services through this
        // directory.
        svc::setStateDirectory("");
        unsetenv("QV_SERVICE_STATE_DIR");
    }

    Result run(const std::vector<std::string>& arguments) {
        std::string command = "'" + program_ + "'";
        // Single quotes keep an argument with spaces together in the shell, so no argument may
        // contain a single quote itself.
        for (const std::string& a : arguments) command += " '" + a + "'";
        // popen reads stdout only, and error texts such as the one for an invalid log level are
        // looked up in the same output. Reading ends once every process holding the pipe has
        // closed it, so a service left running by a start command must not keep this output open.
        command += " 2>&1";
        Result result{-1, ""};
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return result;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
        int status = pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    // Every log file of the sample program, concatenated.
    std::string logs() {
        std::string text;
        std::string dir = directory_.file("log/sample");
        DIR* d = opendir(dir.c_str());
        // A directory that does not exist yet gives an empty text, so logs() can be polled before
        // the service has written its first line.
        if (d == nullptr) return text;
        while (dirent* e = readdir(d)) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test. readdir gives the files in no fixed order, so the joined text is good
            // for finding a line but not for comparing the order of lines across files.
            if (std::string(e->d_name).rfind("Sample_", 0) == 0) text += testsupport::readWholeFile(dir + "/" + e->d_name);
        }
        closedir(d);
        return text;
    }

    std::vector<std::string> logFileNames() {
        std::vector<std::string> names;
        DIR* d = opendir(directory_.file("log/sample").c_str());
        if (d == nullptr) return names;
        while (dirent* e = readdir(d)) {
            // Leaves out "." and ".." along with other dot files, but keeps names without the
            // expected prefix so that a test notices them.
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(d);
        return names;
    }

    static bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    testsupport::ScratchDirectory directory_{"qvsampleapp"};
    std::string program_;
    std::string state_;
};

TEST_F(SampleProgramTest, ConsoleRunReadsIniAndCommandLineAndReturnsTheFailedFlag) {
    Result ok = run({"-loglevel=fine"});
    EXPECT_EQ(0, ok.status) << ok.output;
    EXPECT_TRUE(contains(ok.output, "Sample\nVersion: 7.2.0.1697 - built 2018.10.04\n")) << ok.output;
    std::vector<std::string> files = logFileNames();
    // Counted before the further runs below, so it covers exactly one run of the program.
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(0u, files[0].rfind("Sample_", 0)) << files[0];
    std::string text = logs();
    const char* expected[] = {"Log level set fine(2)", " Sample, Copyright", "Native Launcher version: 7.2.0.1697",
                              "Greeting: hello", "VM arguments: -Xmx512m -Dfoo=bar"};
    for (const char* line : expected) EXPECT_TRUE(contains(text, line)) << line << "\n" << text;

    Result failed = run({"-q", "-fail"});
    EXPECT_EQ(1, failed.status) << failed.output;

    Result badLevel = run({"-loglevel=loud"});
    EXPECT_EQ(1, badLevel.status);
    EXPECT_TRUE(contains(badLevel.output, "Invalid loglevel specified: loud")) << badLevel.output;
    EXPECT_TRUE(contains(badLevel.output, "\nAvailable options:\n")) << badLevel.output;
    // The usage is printed for an invalid level, but must not mention the options that begin with
    // -debug.
    EXPECT_FALSE(contains(badLevel.output, "-debug*"));
}

// The whole life cycle is one test because each step works on the state left by the step before: a
// refused second install, a start, a refused uninstall, a stop and finally the removal.
TEST_F(SampleProgramTest, InstallsListsStartsStopsAndUninstallsItself) {
    Result installed = run({"-q", "-service", "install", "-instance", "blue", "-debugflags", "1"});
    ASSERT_EQ(0, installed.status) << installed.output;
    svc::Config config;
    ASSERT_EQ(svc::OK, svc::queryConfig(BLUE, config));
    // The recorded command line keeps -service, the instance (now in quotes) and the debug flags,
    // but neither -q nor the word install.
    EXPECT_EQ("\"" + program_ + "\" -service -instance \"blue\" -debugflags 1", config.commandLine);
    EXPECT_EQ("NT AUTHORITY\\LocalService", config.account);
    EXPECT_EQ(svc::AUTO_START, config.startType);
    events::SourceEntry source;
    ASSERT_TRUE(events::readSourceEntry(BLUE, source));
    EXPECT_EQ(program_, source.messageFile);
    EXPECT_EQ(7, source.typesSupported);
    EXPECT_EQ(1, source.categoryCount);

    // This second install passes no debug flags. The listing below still shows "-debugflags 1", so
    // a refused install leaves the recorded configuration as it was.
    Result again = run({"-q", "-service", "install", "-instance", "blue"});
    EXPECT_EQ(1, again.status);
    EXPECT_TRUE(contains(logs(), "Service \"" + BLUE + "\" is already installed"));

    Result listed = run({"-q", "-loglevel=config", "-service", "list"});
    EXPECT_EQ(0, listed.status);
    EXPECT_TRUE(contains(listed.output, "Currently installed \"Sample 7.2 x64\" services:\n"
                                        "  Sample 7.2 x64 (blue) ........................ Stopped\n"
                                        "    Command: \"" + program_ + "\" -service -instance \"blue\" -debugflags 1\n"
                                        "    Account: NT AUTHORITY\\LocalService\n"
                                        "    Startup: Automatic\n"))
        << listed.output;

    Result started = run({"-q", "-service", "start", "-instance", "blue"});
    ASSERT_EQ(0, started.status) << started.output;
    svc::Status status;
    ASSERT_EQ(svc::OK, svc::queryStatus(BLUE, status));
    EXPECT_EQ(svc::RUNNING, status.state);
    // The line comes from the service process, not from the start command that has already
    // returned, so it is polled for.
    EXPECT_TRUE(waitFor([&] { return contains(logs(), "Service running"); })) << logs();
    EXPECT_TRUE(contains(run({"-q", "-service", "list"}).output, "  Sample 7.2 x64 (blue) ........................ STARTED"));
    EXPECT_EQ(0, run({"-q", "-service", "start", "-instance", "blue"}).status);  // running already

    // A refused uninstall must leave both halves of the installation in place: the service
    // configuration and the event source entry.
    Result busy = run({"-q", "-service", "uninstall", "-instance", "blue"});
    EXPECT_EQ(1, busy.status);
    EXPECT_TRUE(contains(logs(), "Failed to uninstall service \"" + BLUE + "\": Service probably still running."));
    EXPECT_EQ(svc::OK, svc::queryConfig(BLUE, config));
    EXPECT_TRUE(events::readSourceEntry(BLUE, source));

    Result stopped = run({"-q", "-service", "stop", "-instance", "blue"});
    EXPECT_EQ(0, stopped.status) << stopped.output;
    EXPECT_TRUE(contains(stopped.output, "The \"" + BLUE + "\" service is stopping...\n"));
    ASSERT_EQ(svc::OK, svc::queryStatus(BLUE, status));
    EXPECT_EQ(svc::STOPPED, status.state);
    EXPECT_EQ(0, status.win32ExitCode);
    // The state can already be STOPPED while the service process is still writing its last line,
    // hence the wait. The next check does not poll, so it relies on "Service run ends" being
    // logged before this line.
    EXPECT_TRUE(waitFor([&] { return contains(logs(), "Service \"" + BLUE + "\" was stopped."); })) << logs();
    EXPECT_TRUE(contains(logs(), "Service run ends"));
    EXPECT_EQ(0, run({"-q", "-service", "stop", "-instance", "blue"}).status);  // stopped already

    std::vector<events::Record> records;
    ASSERT_TRUE(events::readAll(records));
    std::vector<std::string> seen;
    // The state directory belongs to this test alone, so every record has to come from this
    // service and carry its name as the first string.
    for (const events::Record& r : records) {
        EXPECT_EQ(BLUE, r.source);
        EXPECT_EQ(1, r.category);
        ASSERT_FALSE(r.strings.empty());
        EXPECT_EQ(BLUE, r.strings[0]);
        // Reduces a record to id/type/text, for example "1015/4/Service status: RUNNING". A record
        // with no second string becomes just "1001/0".
        seen.push_back(std::to_string(r.eventId) + "/" + std::to_string(r.type) +
                       (r.strings.size() > 1 ? "/" + r.strings[1] : ""));
    }
    const std::vector<std::string> expected = {
        "1015/4/Initializing serivce...", "1015/4/Service status: RUNNING", "1001/0",
        "1015/4/Service control request: STOP service", "1015/4/Service status: STOP PENDING",
        "1015/4/Service status: STOPPED", "1002/0"};
    // Looks for the expected entries as a subsequence: other records may stand between them, but
    // the order must hold. The position stays on a match, so two equal neighbours in the expected
    // list would be met by one record. After a missing entry the position is at the end and all
    // later entries fail too.
    size_t at = 0;
    for (const std::string& e : expected) {
        while (at < seen.size() && seen[at] != e) ++at;
        EXPECT_LT(at, seen.size()) << "missing or out of order: " << e;
    }

    Result removed = run({"-q", "-service", "uninstall", "-instance", "blue"});
    EXPECT_EQ(0, removed.status) << removed.output;
    EXPECT_EQ(svc::ERROR_SERVICE_DOES_NOT_EXIST, svc::queryConfig(BLUE, config));
    EXPECT_FALSE(events::readSourceEntry(BLUE, source));

    // An instance that was never installed fails with the system's own text and code rather than
    // being treated as already removed.
    Result unknown = run({"-q", "-service", "uninstall", "-instance", "nosuch"});
    EXPECT_EQ(1, unknown.status);
    EXPECT_TRUE(contains(logs(), "Failed to uninstall service \"Sample 7.2 x64 (nosuch)\": The specified service does "
                                 "not exist as an installed service. (Windows error code: 1060)"))
        << logs();
}

TEST_F(SampleProgramTest, ServiceModeFromAConsoleAsksForTheUsage) {
    // The bare -service is also how an installed service's command line begins. From a console no
    // service manager is there to take the connection, so the run ends with code 1063 and the
    // usage.
    Result result = run({"-service"});
    EXPECT_EQ(1, result.status);
    EXPECT_TRUE(contains(result.output, "Sample cannot be run as a console application. When using the -service "
                                        "parameter be sure to specify one of the valid arguments as listed below."))
        << result.output;
    EXPECT_TRUE(contains(result.output, "(Windows error code: 1063)"));
    EXPECT_TRUE(contains(result.output, "\nAvailable options:\n"));
}

// Sets up three services: the default instance stopped, the instance "red" running, and one that
// is not the sample's. The last must appear under listall and survive uninstallall.
TEST_F(SampleProgramTest, UninstallAllStopsRunningInstancesFirst) {
    ASSERT_EQ(0, run({"-q", "-service", "install"}).status);
    ASSERT_EQ(0, run({"-q", "-service", "install", "-instance", "red"}).status);
    ASSERT_EQ(0, run({"-q", "-service", "start", "-instance", "red"}).status);
    svc::Config other;
    other.name = "QUORVANEL Other 1";
    other.displayName = other.name;
    other.commandLine = "/bin/true";
    ASSERT_EQ(svc::OK, svc::createService(other));

    Result all = run({"-q", "-service", "listall"});
    EXPECT_TRUE(contains(all.output, "Currently installed quorVanel services:\n  QUORVANEL Other 1 "));
    EXPECT_FALSE(contains(all.output, "Sample 7.2")) << all.output;

    Result result = run({"-q", "-service", "uninstallall"});
    EXPECT_EQ(0, result.status) << result.output;
    EXPECT_TRUE(contains(result.output, "Uninstalling all instances of \"Sample 7.2 x64\" service:\n"));
    EXPECT_TRUE(contains(result.output, "The \"Sample 7.2 x64\" service was uninstalled.\n"));
    EXPECT_TRUE(contains(result.output, "The \"Sample 7.2 x64 (red)\" service is stopping...\n"));
    EXPECT_TRUE(contains(result.output, "The \"Sample 7.2 x64 (red)\" service was uninstalled.\n"));
    std::vector<svc::Entry> left;
    ASSERT_EQ(svc::OK, svc::enumerate(left));
    // Only the foreign service may remain, which shows that both instances were removed and that
    // the selection did not reach beyond the program's own services.
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ("QUORVANEL Other 1", left[0].name);
    // The stopped process's last event and line, so that nothing of it writes to this test's
    // directory once the test is over.
    EXPECT_TRUE(waitFor([&] { return contains(logs(), "Service \"Sample 7.2 x64 (red)\" was stopped."); })) << logs();
}

// kill -9 of the service process: the supervisor of its start writes the cause to the event log
// and starts it again, three times within ten minutes; the fourth end leaves it stopped until the
// next start, which grants three restarts anew. A stopped service is not started again.
TEST_F(SampleProgramTest, AbnormalEndsAreLoggedAndRestartedUnderTheLimit) {
    const std::string name = "Sample 7.2 x64";
    ASSERT_EQ(0, run({"-q", "-service", "install"}).status);
    ASSERT_EQ(0, run({"-q", "-service", "start"}).status);
    // The process of a running service (0 while none runs).
    auto runningPid = [&]() -> pid_t {
        svc::Status status;
        // The state is checked before the file is read, so the pid of a service recorded as
        // stopped is not returned.
        if (svc::queryStatus(name, status) != svc::OK || status.state != svc::RUNNING) return 0;
        const std::string text = testsupport::readWholeFile(state_ + "/" + name + ".status");
        // The leading newline ties the match to the start of a line, so pid must not be the first
        // entry. In "state=4\npid=123\n" the match is at 7, the number starts at 7 + 5 = 12, and
        // atoll stops at the line end with 123.
        const size_t at = text.find("\npid=");
        return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoll(text.c_str() + at + 5));
    };
    auto abnormalEnds = [&] {
        std::vector<std::string> texts;
        std::vector<events::Record> records;
        // An event log that cannot be read counts as no abnormal ends, which lets callers simply
        // poll again.
        if (!events::readAll(records)) return texts;
        for (const events::Record& r : records) {
            if (r.eventId == svc::ABNORMAL_END_EVENT && r.type == events::ERROR && r.strings.size() == 2 &&
                r.strings[0] == name) {
                texts.push_back(r.strings[1]);
            }
        }
        return texts;
    };
    // Grows by one text per kill and is compared as a whole each time, so a repeated, altered or
    // reordered record is noticed as well as a missing one.
    std::vector<std::string> expected;
    // Kills the running process and checks the record that follows. A failed ASSERT in here leaves
    // only this lambda, and the test body goes on.
    auto killAndExpect = [&](const std::string& then, bool restarted) {
        pid_t pid = 0;
        // The pid is assigned inside the condition, so the process killed below is the very one
        // whose presence ended the wait.
        ASSERT_TRUE(waitFor([&] { return (pid = runningPid()) != 0; })) << logs();
        ASSERT_EQ(0, ::kill(pid, SIGKILL));
        expected.push_back("The service process " + std::to_string(pid) + " ended abnormally: signal 9 (KILL); " + then);
        // Waits for the exact number of records first; the comparison after it then shows any
        // difference in the texts.
        ASSERT_TRUE(waitFor([&] { return abnormalEnds().size() == expected.size(); })) << logs();
        EXPECT_EQ(expected, abnormalEnds());
        if (restarted) {
            // Asks for a different pid, so a status that still names the killed process is not
            // taken for a restart.
            EXPECT_TRUE(waitFor([&] { return runningPid() != 0 && runningPid() != pid; })) << logs();
        }
    };
    for (int i = 1; i <= 3; ++i) {
        killAndExpect("restarting it (restart " + std::to_string(i) + " of at most 3 within 10 minutes)", true);
    }
    // The fourth kill since the start: three restarts have been used up, so the supervisor only
    // records the end.
    killAndExpect("not restarted: it was restarted 3 times within 10 minutes and stays stopped until it is started "
                  "again",
                  false);
    svc::Status status;
    // Queried without polling, so the stopped state and its exit code must be in place by the time
    // the event record can be read.
    ASSERT_EQ(svc::OK, svc::queryStatus(name, status));
    EXPECT_EQ(svc::STOPPED, status.state);
    EXPECT_EQ(svc::ERROR_PROCESS_ABORTED, status.win32ExitCode);
    std::string line = "  " + name + " ";
    // Rebuilds the listing's padding to column 48. The name has 14 characters, so the line is 2 +
    // 14 + 1 = 17 long and gets 31 dots. This works only for names of at most 45 characters.
    line.append(48 - line.size(), '.');
    EXPECT_TRUE(contains(run({"-q", "-service", "list"}).output, line + " Stopped\n"));

    ASSERT_EQ(0, run({"-q", "-service", "start"}).status);
    // The text says restart 1 again, which shows that the start command began a new count although
    // the ten minutes have not passed.
    killAndExpect("restarting it (restart 1 of at most 3 within 10 minutes)", true);
    ASSERT_TRUE(waitFor([&] { return runningPid() != 0; }));
    Result stopped = run({"-q", "-service", "stop"});
    EXPECT_EQ(0, stopped.status) << stopped.output;
    ASSERT_EQ(svc::OK, svc::queryStatus(name, status));
    EXPECT_EQ(svc::STOPPED, status.state);
    EXPECT_TRUE(waitFor([&] { return contains(logs(), "Service \"" + name + "\" was stopped."); })) << logs();
    // Still the five records of the five kills: an ordinary stop must not add one.
    EXPECT_EQ(expected, abnormalEnds());
}

// The framework in this process, for what needs no service process.
class InProcessService : public WindowsService {
public:
    InProcessService(const std::vector<const char*>& arguments)
        : WindowsService("Tool", static_cast<int>(arguments.size()), arguments.data()) {}
    int run() override { return 0; }
};

// Runs the service code inside the test process, against a state directory of its own. The
// launcher path it passes names a file that is never created, which is enough for installing and
// listing but makes a start fail.
class WindowsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        svc::setStateDirectory(directory_.file("state"));
        launcher_ = "-outerlauncher=" + directory_.file("qvtool");
        // The list holds a pointer into launcher_, so launcher_ must be set first and not be
        // changed while the arguments are in use.
        arguments_ = {"qvtool", "-q", launcher_.c_str()};
    }
    void TearDown() override {
        // An injected failure lasts until it is cleared, so it is reset here in case a test ended
        // before doing so.
        svc::setFailure(0);
        svc::setStateDirectory("");
    }
    testsupport::ScratchDirectory directory_{"qvservice"};
    std::string launcher_;
    std::vector<const char*> arguments_;
};

TEST_F(WindowsServiceTest, NamesAndListingLines) {
    InProcessService app(arguments_);
    EXPECT_STREQ("Tool 7.2 x64", app.getServiceName().c_str());
    EXPECT_STREQ("Tool 7.2 x64", app.getDescription().c_str());
    // The given name is added in parentheses to the service name only; the description stays that
    // of the program.
    app.setServiceName("blue");
    EXPECT_STREQ("Tool 7.2 x64 (blue)", app.getServiceName().c_str());
    EXPECT_STREQ("Tool 7.2 x64", app.getDescription().c_str());
    EXPECT_EQ(svc::STOPPED, app.getState());
    EXPECT_FALSE(app.isConsole());
    app.setServiceMode(false);
    EXPECT_TRUE(app.isConsole());

    std::string line = WindowsService::listingLine("Tool 7.2 x64 (blue)", svc::RUNNING).c_str();
    EXPECT_EQ("  Tool 7.2 x64 (blue) .......................... STARTED", line);
    // The state starts at column 48: "  Tool 7.2 x64 (blue) " takes 22 characters and 26 dots fill
    // the rest.
    EXPECT_EQ(48u, line.find(" STARTED"));
    // A name that already passes the column gets no dots, just two spaces before the state, and is
    // not cut.
    std::string longName(60, 'n');
    EXPECT_EQ("  " + longName + "  Stopped", std::string(WindowsService::listingLine(longName.c_str(), svc::STOPPED).c_str()));

    EXPECT_STREQ("manual", WindowsService::startTypeName(3));
    EXPECT_STREQ("<unknown>", WindowsService::startTypeName(9));
    EXPECT_STREQ("On System Startup", WindowsService::startTypeListingName(1).c_str());
    // For a start type it does not know, the listing shows the number itself, where startTypeName
    // gives "<unknown>".
    EXPECT_STREQ("9", WindowsService::startTypeListingName(9).c_str());
    EXPECT_STREQ("START PENDING", WindowsService::stateName(2));
    EXPECT_STREQ("<unknown>", WindowsService::stateName(0));
    EXPECT_STREQ("", WindowsService::stateListingName(8));
    EXPECT_STREQ("SHUTDOWN", WindowsService::controlName(5));
    EXPECT_STREQ("<user defined> (ignore)", WindowsService::controlName(200));
}

TEST_F(WindowsServiceTest, ManagerErrorsAreReportedWithTheirHints) {
    InProcessService app(arguments_);
    ASSERT_TRUE(app.initialize(static_cast<int>(arguments_.size()), arguments_.data()));

    // Makes just the named operation fail with the given code, so the error path runs without a
    // real lack of rights.
    svc::setFailure(svc::ERROR_ACCESS_DENIED, "createService");
    EXPECT_FALSE(app.install());
    EXPECT_EQ(1, app.getFailed());
    EXPECT_STREQ("Failed to install \"Tool 7.2 x64\" as service: Access is denied. (Windows error code: 5) This "
                 "task requires Administrator privileges. ",
                 app.getLastError().c_str());

    // Cleared by hand so that the 0 checked after the next install tells something about that
    // install and not about the failed one.
    app.setFailed(0);
    // An account that cannot be looked up does not fail the install: the service is recorded under
    // LocalSystem instead of the LocalService account seen in the sample's install.
    svc::setFailure(svc::ERROR_NONE_MAPPED, "lookupAccount");
    EXPECT_TRUE(app.install());
    EXPECT_EQ(0, app.getFailed());
    svc::Config config;
    ASSERT_EQ(svc::OK, svc::queryConfig("Tool 7.2 x64", config));
    EXPECT_EQ("LocalSystem", config.account);
    EXPECT_EQ("\"" + directory_.file("qvtool") + "\" -service", config.commandLine);
    svc::setFailure(0);

    svc::setFailure(svc::ERROR_ACCESS_DENIED, "enumerate");
    EXPECT_FALSE(app.list());
    EXPECT_EQ(1, app.getFailed());
    EXPECT_STREQ("Failed to enumerate services: Access is denied. (Windows error code: 5) This task requires "
                 "Administrator privileges. ",
                 app.getLastError().c_str());
    svc::setFailure(0);

    app.setFailed(0);
    EXPECT_FALSE(app.start(0, nullptr));  // the recorded program does not exist
    EXPECT_EQ(1, app.getFailed());
    // The hint about Administrator privileges is absent here, unlike in the two access-denied
    // messages above.
    EXPECT_STREQ("Failed to start \"Tool 7.2 x64\": The system cannot find the file specified. (Windows error code: 2)",
                 app.getLastError().c_str());
}

TEST_F(WindowsServiceTest, DependenciesAreAddedAndRemoved) {
    InProcessService app(arguments_);
    ASSERT_TRUE(app.initialize(static_cast<int>(arguments_.size()), arguments_.data()));
    svc::Config other;
    other.name = "Other";
    other.displayName = "Other";
    other.commandLine = "/bin/true";
    // A dependency that was there before, to show that adding and removing the tool's own name
    // leaves the others and their order alone.
    other.dependencies = {"Base"};
    ASSERT_EQ(svc::OK, svc::createService(other));
    // The messages are printed by this process, so stdout is captured only around the two calls
    // whose text is compared.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(app.setDependency("Other", true));
    EXPECT_TRUE(app.setDependency("Other", false));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("Service \"Other\" now depending on: Base, Tool 7.2 x64\nService \"Other\" now depending on: Base\n", out);
    svc::Config config;
    ASSERT_EQ(svc::OK, svc::queryConfig("Other", config));
    EXPECT_EQ(std::vector<std::string>{"Base"}, config.dependencies);
    EXPECT_TRUE(app.setDependency("Other", true));
    ASSERT_EQ(svc::OK, svc::queryConfig("Other", config));
    EXPECT_EQ((std::vector<std::string>{"Base", "Tool 7.2 x64"}), config.dependencies);

    EXPECT_FALSE(app.setDependency("Missing", true));
    EXPECT_EQ(1, app.getFailed());
    EXPECT_STREQ("Failed to lookup depending services for \"Tool 7.2 x64\": The specified service does not exist as an "
                 "installed service. (Windows error code: 1060)",
                 app.getLastError().c_str());
}

}  // namespace

namespace {

// A service whose work is to wait: run() returns once isRunning() turns false, so its end shows
// that the stop control arrived.
class WaitingService : public WindowsService {
public:
    using WindowsService::WindowsService;
    int run() override {
        ran = true;
        while (isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    }
    // Atomic because the service code sets it while the test's main thread polls it.
    std::atomic<bool> ran{false};
};

// runAsService in this process: a start request recorded for it, SIGTERM blocked in every
// thread so that the dispatcher takes the stop control.
TEST_F(WindowsServiceTest, RunsUnderTheDispatcherUntilStopped) {
    WaitingService app("Tool", static_cast<int>(arguments_.size()), arguments_.data());
    ASSERT_TRUE(app.initialize(static_cast<int>(arguments_.size()), arguments_.data()));
    app.setVerboseEvents(true);
    std::string name = app.getServiceName().c_str();
    svc::Config config;
    config.name = name;
    config.displayName = name;
    config.commandLine = "/bin/true";
    ASSERT_EQ(svc::OK, svc::createService(config));
    // Written by hand in place of a real start: state 2 is START PENDING, and the pid is that of
    // this process, so the dispatcher finds a start request meant for it.
    ASSERT_TRUE(testsupport::writeWholeFile(directory_.file("state/" + name + ".status"),
                                            "state=2\npid=" + std::to_string(getpid()) + "\n"));
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    // Must come before the thread is created, because a new thread inherits the mask of its
    // creator. With SIGTERM unblocked in any thread, its default action would end the whole test
    // process.
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &term, &previous));
    std::atomic<bool> dispatched{false};
    std::thread dispatcher([&] { dispatched = app.runAsService(); });

    svc::Status status;
    // An EXPECT and not an ASSERT: returning from here would destroy a thread that has not been
    // joined, which terminates the program. The checks up to the join follow the same rule.
    EXPECT_TRUE(waitFor([&] { return app.ran.load() && svc::queryStatus(name, status) == svc::OK && status.state == svc::RUNNING; }));
    EXPECT_TRUE(app.isRunning());
    EXPECT_EQ(svc::OK, svc::controlService(name, svc::CONTROL_STOP, status));
    dispatcher.join();
    // The old mask comes back only after the join, when the dispatcher no longer needs the signal
    // blocked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_TRUE(dispatched.load());
    EXPECT_EQ(0, app.getFailed());
    EXPECT_FALSE(app.isRunning());
    EXPECT_EQ(svc::STOPPED, app.getState());
    ASSERT_EQ(svc::OK, svc::queryStatus(name, status));
    EXPECT_EQ(svc::STOPPED, status.state);

    std::vector<events::Record> records;
    ASSERT_TRUE(events::readAll(records));
    std::vector<std::string> seen;
    // Takes the text of a record, or its event id where there is none, which is why the last
    // expected entry is "1002".
    for (const events::Record& r : records) seen.push_back(r.strings.size() > 1 ? r.strings[1] : std::to_string(r.eventId));
    // Start pending twice: at the entry and again in startService.
    const std::vector<std::string> expected = {"Initializing serivce...", "Service status: START PENDING",
                                               "Service status: START PENDING", "Service status: RUNNING", "Service control request: STOP service",
                                               "Service status: STOP PENDING", "Service status: STOPPED", "1002"};
    // An exact comparison, unlike the subsequence search in the life cycle test: an additional or
    // missing status record fails here.
    EXPECT_EQ(expected, seen);
}

}  // namespace
