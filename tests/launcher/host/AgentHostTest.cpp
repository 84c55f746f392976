// ctest-labels: threads
// The launcher host over scripted services: the choice by program name, the service options,
// the restart loop with its restart limit on a test clock, and stops that meet the run
// loop from other threads.
#include "launcher/host/AgentHost.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ConsoleControl.h"
#include "platform/EventLog.h"
#include "platform/ProcessSelf.h"
#include "platform/ServiceControl.h"
#include "support/base/ScratchDirectory.h"

namespace {

using launcher::host::AgentHost;
using launcher::host::ServiceEntry;
using testsupport::ScratchDirectory;

// The running program as the test names it.
class ProgramPath : public platform::ProcessSelfSource {
public:
    // The path registers itself for the whole process and its destructor sets none, not the one
    // before it. A test that puts its own path over the fixture's must therefore select while that
    // object lives.
    explicit ProgramPath(std::string path) : path_(std::move(path)) { platform::ProcessSelfSource::setCurrent(this); }
    ~ProgramPath() override { platform::ProcessSelfSource::setCurrent(nullptr); }
    bool readExecutablePath(std::string& path) const override {
        path = path_;
        return true;
    }

private:
    std::string path_;
};

// A service that behaves like the agent services: start sets its running flag, stop clears it,
// run waits while it is set (bounded) unless the script gives run's result at once.
struct Script {
    // Guards the counters and the recorded vectors, since start, run and stop may come from
    // different threads. The scripted results are read without it, so a test fills them before the
    // loop starts.
    std::mutex mutex;
    std::vector<int32_t> runResults;  // one per run; past the end run waits for a stop
    std::vector<bool> startResults;   // one per start; past the end true
    std::vector<std::string> arguments;
    std::vector<std::string> restartsLeft;  // the launcher's variable at each start
    // Counted at scriptGet and scriptRelease; equal numbers at the end show that the host gave
    // back what it obtained.
    int32_t obtained = 0;
    int32_t released = 0;
    int32_t starts = 0;
    int32_t runs = 0;
    int32_t stops = 0;
    std::atomic<bool> running{false};
    // True only while a run waits for a stop. A run with a scripted result does not set it, so a
    // test that polls it knows the loop is parked in run.
    std::atomic<bool> inRun{false};
    // Called without the mutex held: the hook may stop the host, and scriptStop locks the same
    // non-recursive mutex.
    std::function<void()> duringStart;
};

// The service functions are plain functions that ignore their void pointer, so they find the
// test's script here. It is valid only while a fixture lives.
Script* script = nullptr;

bool scriptStart(void*) {
    int32_t index;
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        // The old value is this start's index from zero, taken under the lock together with the
        // environment it saw.
        index = script->starts++;
        // A missing variable is recorded as the word "unset", which keeps it apart from one set to
        // an empty text.
        const char* left = std::getenv(QV_RESTARTS_LEFT_VARIABLE);
        script->restartsLeft.emplace_back(left != nullptr ? left : "unset");
    }
    // The hook comes before the running flag is set. A stop made in it clears a flag that the next
    // line sets again, so the run would wait on unless another stop follows.
    if (script->duringStart) script->duringStart();
    // Set even when this start is scripted to fail, so that a test can see whether the host stops
    // what a failed start left behind.
    script->running.store(true);
    // With {true, false} start 0 succeeds, start 1 fails and start 2 would succeed again. The size
    // is checked first, so the index never passes the end.
    return index >= static_cast<int32_t>(script->startResults.size()) || script->startResults[index];
}

int32_t scriptRun(void*) {
    int32_t index;
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        index = script->runs++;
    }
    // With {23} the first run returns 23 at once and a second one would wait. The running flag
    // stays set on this path; only scriptStop clears it.
    if (index < static_cast<int32_t>(script->runResults.size())) return script->runResults[index];
    script->inRun.store(true);
    // The bound turns a lost stop into a result of -1 after 20 seconds. Without it the loop thread
    // would not end, and neither would the test that waits for it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (script->running.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    script->inRun.store(false);
    // The flag, not the clock, decides: cleared means a stop arrived and gives 0, still set means
    // the time ran out and gives -1.
    return script->running.load() ? -1 : 0;
}

// Counts each call, also one that finds nothing running, because the tests on early stops check
// how often the host passed a stop on.
bool scriptStop(void*) {
    std::lock_guard<std::mutex> lock(script->mutex);
    ++script->stops;
    script->running.store(false);
    return true;
}

// The one record that every scriptGet answers. Its address cannot tell one selection from the
// next, so the tests compare the counts instead.
AgentService record{nullptr, &scriptStart, &scriptRun, &scriptStop};

// The arguments are copied and replace those of the selection before, so after a restart the
// script shows what the latest selection was handed.
AgentService* scriptGet(int32_t argc, char** argv) {
    std::lock_guard<std::mutex> lock(script->mutex);
    ++script->obtained;
    script->arguments.clear();
    for (int32_t i = 0; i < argc; ++i) script->arguments.emplace_back(argv[i]);
    return &record;
}

void scriptRelease(AgentService*) {
    std::lock_guard<std::mutex> lock(script->mutex);
    ++script->released;
}

// The second entry has a name but no functions: a service the launcher knows and this program does
// not carry.
std::vector<ServiceEntry> scriptedServices() {
    return {{"qvhostagent", "Quorvanel Host Agent", &scriptGet, &scriptRelease},
            {"qvwsagent", "Quorvanel Web Server Agent", nullptr, nullptr}};
}

class AgentHostTest : public ::testing::Test {
protected:
    // The members are complete when the body runs, so the global can point at script_. The state
    // directory is set by call and by environment variable, and a fresh one for each test keeps
    // restart counts and installed services from reaching the next.
    AgentHostTest() : program_("/opt/quorvanel/agent/lib64/qvhostagent") {
        script = &script_;
        platform::service::setStateDirectory(state_.path());
        setenv("QV_SERVICE_STATE_DIR", state_.path().c_str(), 1);
    }
    ~AgentHostTest() override {
        platform::service::setStateDirectory("");
        unsetenv("QV_SERVICE_STATE_DIR");
        // The host sets this variable in the test process itself; left behind, it would be visible
        // to the next test.
        unsetenv(QV_RESTARTS_LEFT_VARIABLE);
        script = nullptr;
    }

    // Runs selectAgentService with the program name and args.
    bool select(AgentHost& host, std::vector<std::string> args) {
        args.insert(args.begin(), "qvhostagent");
        // The texts are kept in the fixture, not in the parameter, because the pointers handed to
        // the host must stay valid after this method returns, through the restarts of a later run.
        arguments_ = args;
        pointers_.clear();
        // Pointers are taken only once the vector of texts is final; adding a text afterwards
        // could move them and leave the pointers dangling.
        for (std::string& a : arguments_) pointers_.push_back(&a[0]);
        // The closing null follows the convention of main and is not counted in the number passed
        // below.
        pointers_.push_back(nullptr);
        return host.selectAgentService(static_cast<int>(arguments_.size()), pointers_.data());
    }

    ScratchDirectory state_{"qvhoststate"};
    ProgramPath program_;
    Script script_;
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
};

// --- the program's name --------------------------------------------------------------------

TEST(AgentHostNameTest, BaseNames) {
    // The name starts after the last slash, loses its last suffix and becomes lower case. So
    // "qvzagent.1.2" keeps ".1", the dot in "/opt/a.b/" does not count, a leading dot is no
    // suffix, and a path ending in a slash gives an empty name.
    const std::pair<const char*, const char*> rows[] = {
        {"/opt/a/QVHOSTAGENT.EXE", "qvhostagent"}, {"/opt/a.b/qvwsagent", "qvwsagent"},
        {"qvzagent.1.2", "qvzagent.1"},            {"/opt/a/.qvzagent", ".qvzagent"},
        {"/opt/a/", ""},
    };
    for (const auto& row : rows) EXPECT_STREQ(row.second, AgentHost::baseNameOf(row.first).c_str()) << row.first;
}

TEST_F(AgentHostTest, UnknownOrAbsentServiceRunsNothing) {
    struct Row {
        const char* path;
        const char* line;
    };
    // The first name is in no entry; the second is in the table, but its entry has no functions.
    // Each has its own message.
    const Row rows[] = {
        {"/opt/a/qvagentlauncher", "qvagentlauncher is an unknown Agent Launcher\n"},
        {"/opt/a/qvwsagent", "qvwsagent: this program does not carry the service Quorvanel Web Server Agent\n"},
    };
    for (const Row& row : rows) {
        // The service is chosen by the executable's path: select passes "qvhostagent" as the
        // program name in both rows, yet the messages name the path's program.
        ProgramPath path(row.path);
        AgentHost host(scriptedServices());
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(select(host, {}));
        EXPECT_EQ(row.line, ::testing::internal::GetCapturedStderr());
        EXPECT_EQ(1, host.getFailed());
    }
    EXPECT_EQ(0, script_.obtained);
}

TEST_F(AgentHostTest, UpperCaseProgramSelectsTheServiceAndRecordsItsPath) {
    ProgramPath path("/opt/quorvanel/agent/lib64/QVHOSTAGENT.EXE");
    AgentHost host(scriptedServices());
    ASSERT_TRUE(select(host, {"server=x:1"}));
    EXPECT_STREQ("Quorvanel Host Agent", host.getName().c_str());
    EXPECT_TRUE(host.hasService());
    // The service sees the program name from the command line, not the upper-case one from the
    // path.
    EXPECT_EQ((std::vector<std::string>{"qvhostagent", "server=x:1"}), script_.arguments);
    EXPECT_FALSE(host.isServiceMode());
}

TEST_F(AgentHostTest, ProgramStartedWithoutArguments) {
    AgentHost host(scriptedServices());
    // With a count of zero and no array the host must not read the arguments; the service still
    // gets one, an empty program name.
    ASSERT_TRUE(host.selectAgentService(0, nullptr));
    EXPECT_EQ((std::vector<std::string>{""}), script_.arguments);
}

// --- service options -----------------------------------------------------------------------

struct OptionCase {
    const char* name;
    std::vector<std::string> arguments;
    // True when the options themselves finish the work, as help and listing do. The fields below
    // are then not checked.
    bool handled;
    bool serviceMode;
    const char* instance;
    std::vector<std::string> kept;  // after the program name
};

class AgentHostOptionTest : public AgentHostTest, public ::testing::WithParamInterface<OptionCase> {};

// The options are removed in place and the count is lowered with them. For {"a=1", "-service",
// "-instance", "blue"} the count goes from 5, with the program name, to 2, and only "a=1" is left
// behind the name.
TEST_P(AgentHostOptionTest, OptionsAreTakenOutAndTheRestGoesToTheService) {
    const OptionCase& row = GetParam();
    AgentHost host(scriptedServices());
    std::vector<std::string> args = row.arguments;
    args.insert(args.begin(), "qvzagent");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(row.handled, host.parseServiceOptions(argc, argv.data()));
    ::testing::internal::GetCapturedStdout();
    if (row.handled) return;
    EXPECT_EQ(row.serviceMode, host.isServiceMode());
    EXPECT_STREQ(row.instance, host.getInstance().c_str());
    std::vector<std::string> kept(argv.begin() + 1, argv.begin() + argc);
    EXPECT_EQ(row.kept, kept);
    // The array must end in null at its new, shorter length too.
    EXPECT_EQ(nullptr, argv[argc]);
}

// Some rows are less plain: an instance without -service is taken out but not kept, an unknown
// action moves behind the other arguments ("a=1", then "foo"), and "-service" after "-instance"
// counts as an option, not as the instance's name.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, AgentHostOptionTest,
    ::testing::Values(
        OptionCase{"InstanceWithoutServiceIsAConsoleRun", {"-instance", "blue", "a=1"}, false, false, "", {"a=1"}},
        OptionCase{"ServiceWithoutAction", {"a=1", "-service", "-instance", "blue"}, false, true, "blue", {"a=1"}},
        OptionCase{"DashDashIsAnEmptyAction", {"-service", "--", "x"}, false, true, "", {"x"}},
        OptionCase{"UnknownActionGoesToTheService", {"-service", "foo", "a=1"}, false, true, "", {"a=1", "foo"}},
        OptionCase{"InstanceWithoutValue", {"-instance", "-service"}, false, true, "", {}},
        OptionCase{"Help", {"a=1", "--help", "-service"}, true, false, "", {}},
        OptionCase{"SlashHelp", {"/?"}, true, false, "", {}},
        OptionCase{"Listing", {"-service", "list"}, true, false, "", {}}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

TEST_F(AgentHostTest, InstallAndUninstallAnInstanceRunNoAgent) {
    AgentHost host(scriptedServices());
    ::testing::internal::CaptureStdout();
    // False here does not mean failure: the installation is done and there is no agent to run.
    EXPECT_FALSE(select(host, {"-service", "install", "-instance", "blue", "-debugflags", "7"}));
    std::string out = ::testing::internal::GetCapturedStdout();
    const std::string name = host.getServiceName().c_str();
    EXPECT_NE(std::string::npos, name.find("(blue)")) << name;
    EXPECT_NE(std::string::npos, out.find("Service \"" + name + "\" installed successfully.\n")) << out;
    platform::service::Config config;
    ASSERT_EQ(platform::service::OK, platform::service::queryConfig(name, config));
    // The stored command line must carry the instance and the flags, since a process started from
    // it has no other way shown here to learn them.
    EXPECT_NE(std::string::npos, config.commandLine.find("-instance \"blue\" -debugflags 7")) << config.commandLine;

    // A new host must arrive at the same service name from the options alone, as a separate
    // uninstall command would.
    AgentHost again(scriptedServices());
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(select(again, {"-service", "uninstall", "-instance", "blue"}));
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Service \"" + name + "\" uninstalled.\n")) << out;
    EXPECT_EQ(0, script_.obtained);
}

// --- the restart loop ----------------------------------------------------------------------

struct LoopCase {
    const char* name;
    std::vector<int32_t> runResults;
    std::vector<int64_t> restartSeconds;  // the clock at each run that asks for a restart
    int32_t expectedRuns;
    int expectedResult;
    bool tooMany;
    std::vector<std::string> restartsLeft;  // what each start was told
};

class AgentHostLoopTest : public AgentHostTest, public ::testing::WithParamInterface<LoopCase> {};

// A run result of 23 asks for a restart. Each start is told how many restarts remain, and the
// result of run and getFailed must agree.
TEST_P(AgentHostLoopTest, RestartsAtMostThreeTimesInTenMinutes) {
    const LoopCase& row = GetParam();
    script_.runResults = row.runResults;
    AgentHost host(scriptedServices());
    size_t tick = 0;
    // Each reading moves on to the next time of the row, so an additional reading would shift all
    // later ones. The clock counts microseconds: 10 seconds are 10000000.
    host.setClock([&] {
        const int64_t seconds = tick < row.restartSeconds.size() ? row.restartSeconds[tick] : 100000;
        ++tick;
        return seconds * 1000000;
    });
    ASSERT_TRUE(select(host, {"a=1"}));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(row.expectedResult, host.run());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(row.expectedRuns, script_.runs);
    // Every restart obtains the record anew, so four runs mean four obtained and four released.
    EXPECT_EQ(script_.obtained, script_.released);
    EXPECT_EQ(row.expectedResult, host.getFailed());
    EXPECT_EQ(row.tooMany ? "Too many restart tries during last 10 minutes. Terminating qvhostagent.\n" : "", err);
    EXPECT_EQ(row.restartsLeft, script_.restartsLeft);
    // Every restart hands the service the arguments of the first selection.
    EXPECT_EQ((std::vector<std::string>{"qvhostagent", "a=1"}), script_.arguments);
}

// The window is 600 seconds, its edge included. At 100, 400 and 700 all three restarts count and
// none is left. At 301, 602 and 903 the first is 602 seconds old and has dropped out, so two count
// and one stays left, again and again.
INSTANTIATE_TEST_SUITE_P(
    Restarts, AgentHostLoopTest,
    ::testing::Values(
        LoopCase{"OneRun", {0}, {}, 1, 0, false, {"3"}},
        // The run started by the third restart is told that none is left; asking all the same
        // ends the program.
        LoopCase{"ImmediateRestartsEndAfterTheFourthRun", {23, 23, 23, 23, 23}, {1, 2, 3, 4}, 4, 1, true,
                 {"3", "2", "1", "0"}},
        LoopCase{"TheLastGrantedRunEndsNormally", {23, 23, 23, 0}, {1, 2, 3}, 4, 0, false, {"3", "2", "1", "0"}},
        // Restarts 10.5 s apart: the old quick-restart rule let them go on for ever.
        LoopCase{"RestartsTenSecondsApartAreBounded", {23, 23, 23, 23, 23}, {10, 21, 31, 42}, 4, 1, true,
                 {"3", "2", "1", "0"}},
        LoopCase{"ExactlyTenMinutesIsWithinTheWindow", {23, 23, 23, 23}, {100, 400, 700}, 4, 1, true,
                 {"3", "2", "1", "0"}},
        // Restarts more than five minutes apart never have three in one window.
        LoopCase{"RestartsFiveMinutesApartGoOn", {23, 23, 23, 23, 23, 23, 0}, {301, 602, 903, 1204, 1505, 1806}, 7,
                 0, false, {"3", "2", "1", "1", "1", "1", "1"}},
        // Once used up, the bound stays used up: a window that empties again does not renew it.
        LoopCase{"AUsedUpBoundIsNotRenewed", {23, 23, 23, 23}, {1, 2, 3, 5000}, 4, 1, true, {"3", "2", "1", "0"}}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

// As a service, the launcher's restarts and its supervisor's count against one bound: after the
// supervisor has restarted the service process once, the launcher restarts its agent twice more.
TEST_F(AgentHostTest, AsAServiceTheSupervisorsRestartsCountAgainstTheSameBound) {
    script_.runResults = {23, 23, 23, 23};
    AgentHost host(scriptedServices());
    ASSERT_TRUE(select(host, {"a=1"}));
    // Set by hand because the arguments hold no -service. Only in this mode does the run share its
    // bound with the supervisor, under the service's name.
    host.setServiceMode(true);
    int64_t now = 1000000;
    host.setClock([&now] { return now += 1000000; });
    // This claim stands for the supervisor's restart and uses one of the three before the loop
    // begins. The first start is therefore told 2, and the third run, told 0, is the last.
    ASSERT_TRUE(platform::service::SharedRestartLimit(host.getServiceName().c_str()).claim(now));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(1, host.run());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(3, script_.runs);
    EXPECT_EQ((std::vector<std::string>{"2", "1", "0"}), script_.restartsLeft);
    // A new object with the same name sees the claims of the host, so the count belongs to the
    // name and not to the object.
    EXPECT_FALSE(platform::service::SharedRestartLimit(host.getServiceName().c_str()).claim(now + 1000000))
        << "the supervisor finds the bound used up";
}

TEST_F(AgentHostTest, FailedStartEndsTheLoopWithFailureAndGivesTheRecordBack) {
    script_.runResults = {23};
    // The first start succeeds and its run asks for a restart; the second start fails, and its
    // record must be given back as well.
    script_.startResults = {true, false};
    AgentHost host(scriptedServices());
    ASSERT_TRUE(select(host, {}));
    EXPECT_EQ(1, host.run());
    EXPECT_EQ(1, host.getFailed());
    EXPECT_EQ(2, script_.starts);
    EXPECT_EQ(2, script_.obtained);
    EXPECT_EQ(2, script_.released);
    EXPECT_FALSE(script_.running.load());  // what the failed start left was stopped
}

// --- stops ---------------------------------------------------------------------------------

TEST_F(AgentHostTest, ServiceStopEndsTheRunAndNoRestartFollows) {
    AgentHost host(scriptedServices());
    ASSERT_TRUE(select(host, {}));
    // The loop needs its own thread because run blocks until the stop. If a check below fails, the
    // future's destructor still waits for the loop, which the bound in scriptRun lets end.
    std::future<int> loop = std::async(std::launch::async, [&] { return host.run(); });
    // Waits at least 10 seconds at most steps, well within the 20 seconds of scriptRun, so the
    // stop meets a run that is really waiting.
    for (int i = 0; i < 2000 && !script_.inRun.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(script_.inRun.load());
    host.onStop();
    ASSERT_EQ(std::future_status::ready, loop.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(0, loop.get());
    EXPECT_TRUE(host.isStopRequested());
    // One record obtained in all: the stop ended the loop without another selection.
    EXPECT_EQ(1, script_.obtained);
    EXPECT_EQ(1, script_.released);
    EXPECT_FALSE(host.hasService());
}

TEST_F(AgentHostTest, StopBeforeTheServiceRunsIsPassedOnAfterItsStart) {
    AgentHost host(scriptedServices());
    ASSERT_TRUE(select(host, {}));
    // The stop arrives while the service starts, before it set its running flag.
    script_.duringStart = [&] { host.onStop(); };
    std::future<int> loop = std::async(std::launch::async, [&] { return host.run(); });
    // Shorter than the 20 seconds of scriptRun, so a stop that was not passed on shows here as a
    // timeout.
    ASSERT_EQ(std::future_status::ready, loop.wait_for(std::chrono::seconds(15)));
    EXPECT_EQ(0, loop.get());
    // The first stop came from the hook and was undone when the start set its flag; the second is
    // the host's own after the start, and it ends the run.
    EXPECT_EQ(2, script_.stops);
}

TEST_F(AgentHostTest, StopWithoutRecordIsReportedAndTheLoopEndsAtItsNextCheck) {
    script_.runResults = {23};
    AgentHost host(scriptedServices());
    ASSERT_TRUE(select(host, {}));
    host.onStop();  // stops the first record before its start
    ASSERT_TRUE(host.isStopRequested());
    // The scripted 23 is not reached: the loop sees the request before its first start, gives the
    // record back and ends without failure.
    EXPECT_EQ(0, host.run());
    EXPECT_EQ(0, script_.starts);
    EXPECT_EQ(1, script_.released);
    host.onStop();  // nothing left to stop
    std::vector<platform::eventlog::Record> records;
    ASSERT_TRUE(platform::eventlog::readAll(records));
    int warnings = 0;
    for (const auto& r : records) {
        // The log can hold other records, so number, type and text must all match. The list of
        // strings is checked before its first entry is read.
        if (r.eventId == AgentHost::EVENT_MESSAGE && r.type == platform::eventlog::WARNING && !r.strings.empty() &&
            r.strings[0] == "Trying to terminate service, but service was already released!") {
            ++warnings;
        }
    }
    // The first stop still had a record and warns of nothing; only the one after the loop does.
    EXPECT_EQ(1, warnings);
}

TEST_F(AgentHostTest, ConsoleEventsStopTheServiceAndAnswerOnceTheLoopEnded) {
    AgentHost host(scriptedServices());
    ASSERT_TRUE(select(host, {}));
    EXPECT_FALSE(host.handleConsoleEvent(5));  // shut-down is not handled
    EXPECT_FALSE(host.isStopRequested());
    std::atomic<bool> loopEnded{false};
    std::future<int> loop = std::async(std::launch::async, [&] {
        int result = host.run();
        loopEnded.store(true);
        return result;
    });
    for (int i = 0; i < 2000 && !script_.inRun.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(script_.inRun.load());
    // Through the platform's handler: SIGINT sent to the process reaches the console control
    // thread (one raised at this thread would wait here, where the handler blocks it).
    ASSERT_EQ(0, platform::console::setControlHandler([](int32_t event) {
                  // The handler is given the event alone, so it reaches the host through the
                  // current one.
                  return AgentHost::current()->handleConsoleEvent(event);
              }));
    ASSERT_EQ(0, kill(getpid(), SIGINT));
    ASSERT_EQ(std::future_status::ready, loop.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(0, loop.get());
    // Taken away while the host still lives, so that no later signal is led to a host that is
    // gone.
    platform::console::removeControlHandler();
    EXPECT_TRUE(host.isStopRequested());
    EXPECT_EQ(1, script_.stops);
    // A direct call after the end answers at once.
    const auto before = std::chrono::steady_clock::now();
    // The event is still answered as handled, and with the loop over there is nothing to wait for.
    EXPECT_TRUE(host.handleConsoleEvent(platform::console::CTRL_C));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

}  // namespace
