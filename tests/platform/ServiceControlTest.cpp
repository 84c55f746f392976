// ctest-labels: threads
#include "platform/ServiceControl.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/EventLog.h"
#include "platform/StateFiles.h"
#include "support/base/Eventually.h"
#include "support/base/ScratchDirectory.h"

namespace {

namespace svc = platform::service;

// Points the service functions at a scratch directory. The state directory and the forced failure
// are set through free functions and shared by the whole process, so tests of this fixture cannot
// run side by side in one process. Several tests act through the files of a service there: its
// .service configuration, .status state, .start request and .restarts record.
class ServiceControlTest : public ::testing::Test {
protected:
    // Only names the directory. Tests that write into it themselves first call createService or
    // makeDirectories.
    void SetUp() override { svc::setStateDirectory(directory_.file("state")); }
    // Runs after a failed ASSERT too, so a failure forced by setFailure cannot leak into the next
    // test.
    void TearDown() override {
        svc::setFailure(0);
        svc::setStateDirectory("");
    }
    // A valid configuration that tests then spoil in one place. Its command line has a quoted
    // program path with a blank, so reading it back also checks that quotes survive.
    svc::Config config(const std::string& name) {
        svc::Config c;
        c.name = name;
        c.displayName = name;
        c.commandLine = "\"/opt/qv/qv launcher\" -service -instance \"x\"";
        c.account = "LocalSystem";
        c.startType = svc::DEMAND_START;
        return c;
    }
    std::string file(const std::string& name) { return directory_.file("state/" + name); }
    testsupport::ScratchDirectory directory_{"qvservices"};
};

// A name becomes part of a file name such as "Good.service", which is why separators and a leading
// dot are refused. The lengths 256 and 257 mark the limit from both sides.
TEST_F(ServiceControlTest, NamesAndTextsAreChecked) {
    const struct {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"instance", "Sample 7.2 x64 (blue)", true},
        {"plus_and_dash", "a+b-c_d", true},
        {"empty", "", false},
        {"parent", "../escape", false},
        {"slash", "a/b", false},
        {"backslash", "a\\b", false},
        {"dot_first", ".hidden", false},
        {"blank_first", " lead", false},
        {"tab", "a\tb", false},
        {"line_break", "a\nb", false},
        {"longest", std::string(256, 'n'), true},
        {"too_long", std::string(257, 'n'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.valid, svc::isValidName(c.text)) << c.name;
    // Texts may hold the slashes and quotes that names may not. The second argument is the
    // greatest length: 101 characters against 100 fail. A line break is refused because the state
    // files keep one key=value pair per line.
    EXPECT_TRUE(svc::isValidText("\"/a b\" -x", 100));
    EXPECT_FALSE(svc::isValidText("a\nb", 100));
    EXPECT_FALSE(svc::isValidText(std::string(101, 'x'), 100));
}

// Quotes only switch the splitting at blanks off and on; they do not end an argument. So -x="a b"c
// gives the single argument "-x=a bc", and a bare "" gives an empty argument instead of none.
TEST_F(ServiceControlTest, CommandLinesSplitAtBlanksOutsideQuotes) {
    const struct {
        const char* name;
        std::string line;
        bool ok;
        std::vector<std::string> expected;
    } cases[] = {
        {"quoted_program", "\"/a b/c\" -service -instance \"blue\"", true, {"/a b/c", "-service", "-instance", "blue"}},
        {"many_blanks", "  a   b ", true, {"a", "b"}},
        {"empty_quotes", "a \"\"", true, {"a", ""}},
        {"joined_quote", "-x=\"a b\"c", true, {"-x=a bc"}},
        {"unterminated", "\"/a b", false, {}},
        {"too_many", [] {
             std::string s;
             // The <= makes one argument more than MAX_ARGUMENTS.
             for (size_t i = 0; i <= svc::MAX_ARGUMENTS; ++i) s += "a ";
             return s;
         }(), false, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments;
        EXPECT_EQ(c.ok, svc::splitCommandLine(c.line, arguments)) << c.name;
        // After a refusal the content of arguments is left unchecked, so callers should not count
        // on it.
        if (c.ok) {
            EXPECT_EQ(c.expected, arguments) << c.name;
        }
    }
}

TEST_F(ServiceControlTest, DatabaseCreatesChangesListsAndDeletes) {
    // B is created before A, so that the listing below, with A first, shows sorting by name and
    // not the order of creation.
    ASSERT_EQ(svc::OK, svc::createService(config("B service")));
    ASSERT_EQ(svc::OK, svc::createService(config("A service")));
    EXPECT_EQ(svc::ERROR_SERVICE_EXISTS, svc::createService(config("A service")));
    svc::Config bad = config("C service");
    // Written as it is, the line break would add a line of its own to the service's file.
    bad.commandLine += "\n-injected";
    EXPECT_EQ(svc::ERROR_INVALID_PARAMETER, svc::createService(bad));
    EXPECT_EQ(svc::ERROR_INVALID_NAME, svc::createService(config("../C")));

    svc::Config read;
    ASSERT_EQ(svc::OK, svc::queryConfig("A service", read));
    EXPECT_EQ(config("A service").commandLine, read.commandLine);
    EXPECT_EQ("LocalSystem", read.account);
    EXPECT_EQ(svc::OK, svc::changeStartType("A service", svc::AUTO_START));
    EXPECT_EQ(svc::ERROR_INVALID_PARAMETER, svc::changeStartType("A service", 9));
    EXPECT_EQ(svc::OK, svc::changeDependencies("A service", {"B service"}));
    EXPECT_EQ(svc::ERROR_INVALID_PARAMETER, svc::changeDependencies("A service", {"bad/name"}));
    // Read again after the two refused changes: the start type and the dependency from the
    // accepted calls must still be there.
    ASSERT_EQ(svc::OK, svc::queryConfig("A service", read));
    EXPECT_EQ(svc::AUTO_START, read.startType);
    EXPECT_EQ(std::vector<std::string>{"B service"}, read.dependencies);

    std::vector<svc::Entry> services;
    ASSERT_EQ(svc::OK, svc::enumerate(services));
    ASSERT_EQ(2u, services.size());
    EXPECT_EQ("A service", services[0].name);
    EXPECT_EQ(svc::STOPPED, services[0].status.state);

    EXPECT_EQ(svc::OK, svc::deleteService("A service"));
    EXPECT_EQ(svc::ERROR_SERVICE_DOES_NOT_EXIST, svc::deleteService("A service"));
    EXPECT_EQ(svc::ERROR_SERVICE_DOES_NOT_EXIST, svc::queryConfig("A service", read));
    svc::Status status;
    EXPECT_EQ(svc::ERROR_SERVICE_DOES_NOT_EXIST, svc::queryStatus("A service", status));
    EXPECT_EQ(svc::ERROR_SERVICE_DOES_NOT_EXIST, svc::startService("A service", {}));
    // B exists but does not run, which is a different error from a service that does not exist.
    EXPECT_EQ(svc::ERROR_SERVICE_NOT_ACTIVE, svc::controlService("B service", svc::CONTROL_STOP, status));
}

TEST_F(ServiceControlTest, DamagedFilesAreRefused) {
    ASSERT_EQ(svc::OK, svc::createService(config("Good")));
    // Three kinds of damage to a configuration: a name that differs from the file name, a file
    // that is too large, and a start type that is not a number. The bad Good.status damages only
    // the state of a service whose configuration is sound.
    ASSERT_TRUE(testsupport::writeWholeFile(file("Renamed.service"), "name=Other\ncommandLine=/bin/true\n"));
    ASSERT_TRUE(testsupport::writeWholeFile(file("Huge.service"), "name=Huge\ncommandLine=" + std::string(70000, 'x') + "\n"));
    ASSERT_TRUE(testsupport::writeWholeFile(file("Type.service"), "name=Type\ncommandLine=/bin/true\nstartType=x\n"));
    ASSERT_TRUE(testsupport::writeWholeFile(file("Good.status"), "state=99\n"));
    svc::Config read;
    EXPECT_EQ(svc::ERROR_BAD_DATABASE, svc::queryConfig("Renamed", read));
    EXPECT_EQ(svc::ERROR_BAD_DATABASE, svc::queryConfig("Huge", read));
    EXPECT_EQ(svc::ERROR_BAD_DATABASE, svc::queryConfig("Type", read));
    svc::Status status;
    // A state that cannot be used reads as STOPPED and the query succeeds, whereas a damaged
    // configuration is an error.
    ASSERT_EQ(svc::OK, svc::queryStatus("Good", status));
    EXPECT_EQ(svc::STOPPED, status.state);
    std::vector<svc::Entry> services;
    ASSERT_EQ(svc::OK, svc::enumerate(services));
    // The listing skips the three damaged services instead of failing, so one bad file does not
    // hide the rest.
    ASSERT_EQ(1u, services.size());
    EXPECT_EQ("Good", services[0].name);
}

TEST_F(ServiceControlTest, StateOfAProcessThatIsGoneReadsAsStopped) {
    ASSERT_EQ(svc::OK, svc::createService(config("Gone")));
    pid_t child = fork();
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // shares by copy with the test program.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int ignored;
    // Until it is reaped, an ended child still holds its pid as a zombie. After this call the pid
    // written below belongs to no process.
    waitpid(child, &ignored, 0);
    ASSERT_TRUE(testsupport::writeWholeFile(file("Gone.status"), "state=4\npid=" + std::to_string(child) + "\n"));
    svc::Status status;
    ASSERT_EQ(svc::OK, svc::queryStatus("Gone", status));
    EXPECT_EQ(svc::STOPPED, status.state);
}

TEST_F(ServiceControlTest, DispatcherOnlyServesAProcessStartedForIt) {
    ASSERT_EQ(svc::OK, svc::createService(config("Lonely")));
    // No start was recorded for this process, so the dispatcher refuses at once and the empty
    // entry is never run.
    EXPECT_EQ(svc::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
              svc::runDispatcher("Lonely", [](int32_t, char**) {}));
    int32_t error = 0;
    // A failed registration returns the handle 0 and puts the cause in error. The 7 below is a
    // handle nobody was given.
    EXPECT_EQ(0, svc::registerControlHandler("Lonely", [](int32_t) {}, &error));
    EXPECT_EQ(svc::ERROR_SERVICE_NOT_IN_EXE, error);
    EXPECT_EQ(svc::ERROR_INVALID_PARAMETER, svc::setStatus(7, svc::Status()));
    // From here on calls report this error, until 0 switches it off; the last query shows that the
    // service itself was not touched.
    svc::setFailure(svc::ERROR_ACCESS_DENIED);
    svc::Config read;
    EXPECT_EQ(svc::ERROR_ACCESS_DENIED, svc::queryConfig("Lonely", read));
    svc::setFailure(0);
    EXPECT_EQ(svc::OK, svc::queryConfig("Lonely", read));
}

// Global because the control handler is a lambda without captures and can reach nothing else. The
// two atomics are shared between threads; mainArguments is not atomic and is read by the test only
// after the dispatcher thread was joined.
std::atomic<bool> stopRequested{false};
std::atomic<svc::StatusHandle> handle{0};
std::vector<std::string> mainArguments;

// The service under test: it keeps its arguments, registers the handler, reports RUNNING, polls
// for the stop every 5 ms and reports STOPPED. The RUNNING report comes after handle is set, and
// the test sends its stop only after waiting for it, so the handler finds a valid handle.
void serviceMain(int32_t argc, char** argv) {
    mainArguments.assign(argv, argv + argc);
    int32_t error = 0;
    handle = svc::registerControlHandler("Dispatched", [](int32_t control) {
        if (control == svc::CONTROL_STOP) {
            svc::Status status;
            status.state = svc::STOP_PENDING;
            // Must come before stopRequested is set. The other way round, serviceMain could report
            // STOPPED first and this late STOP_PENDING would overwrite it.
            svc::setStatus(handle, status);
            stopRequested = true;
        }
    }, &error);
    if (handle == 0) return;
    svc::Status status;
    status.state = svc::RUNNING;
    svc::setStatus(handle, status);
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    status.state = svc::STOPPED;
    svc::setStatus(handle, status);
}

// The dispatcher in this process: a start request recorded for this process, SIGTERM blocked
// in every thread so that the dispatcher takes it, and a stop sent through controlService.
TEST_F(ServiceControlTest, DispatcherRunsTheEntryAndPassesTheStopControl) {
    ASSERT_EQ(svc::OK, svc::createService(config("Dispatched")));
    ASSERT_TRUE(testsupport::writeWholeFile(file("Dispatched.status"),
                                            "state=2\npid=" + std::to_string(getpid()) + "\n"));
    ASSERT_TRUE(testsupport::writeWholeFile(file("Dispatched.start"), "argument=-extra\nargument=two words\n"));
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    // Must come before the thread is created, because a new thread inherits the signal mask of its
    // creator.
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &term, &previous));
    std::atomic<int32_t> result{-1};
    std::thread dispatcher([&] { result = svc::runDispatcher("Dispatched", serviceMain); });

    svc::Status status;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The state is looked at only when the query succeeded, and the deadline turns a service that
    // never starts into a failed check instead of an endless loop.
    while ((svc::queryStatus("Dispatched", status) != svc::OK || status.state != svc::RUNNING) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(svc::RUNNING, status.state);
    EXPECT_EQ(svc::ERROR_SERVICE_ALREADY_RUNNING, svc::startService("Dispatched", {}));
    EXPECT_EQ(svc::OK, svc::controlService("Dispatched", svc::CONTROL_STOP, status));
    // Depending on timing the service may still be stopping or have stopped already, so only
    // RUNNING is ruled out.
    EXPECT_NE(svc::RUNNING, status.state);
    dispatcher.join();
    // Restored after the join: unblocked earlier, a SIGTERM still pending could be delivered to
    // this thread and end the test program.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(svc::OK, result.load());
    // The service's name comes first, like a program's own name in argv, followed by the arguments
    // of the request in their order.
    EXPECT_EQ((std::vector<std::string>{"Dispatched", "-extra", "two words"}), mainArguments);
    ASSERT_EQ(svc::OK, svc::queryStatus("Dispatched", status));
    EXPECT_EQ(svc::STOPPED, status.state);
    EXPECT_NE(0, access(file("Dispatched.start").c_str(), F_OK));  // the request was taken
}

// The supervisor of a start: an end by a signal or a non-zero status is written with its cause
// and restarted three times; the fourth end leaves the service stopped. A clean end is not an
// abnormal one.
struct EndCase {
    // Serves as test name, service name and the event source that ends() filters by, so it has to
    // be valid for all three.
    const char* name;
    // Is placed between double quotes in the command line, so it cannot contain one itself.
    const char* script;  // what the service's shell does
    const char* cause;   // null: a clean end
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second Test base
// beside that of ServiceControlTest.
class ServiceEndTest : public ServiceControlTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ServiceEndTest, AbnormalEndsAreWrittenWithTheirCauseAndRestartedUnderTheLimit) {
    const EndCase& row = GetParam();
    svc::Config c = config(row.name);
    c.commandLine = std::string("/bin/sh -c \"") + row.script + "\"";
    ASSERT_EQ(svc::OK, svc::createService(c));
    ASSERT_EQ(svc::OK, svc::startService(row.name, {}));
    // Collects the message, the second string, of this service's abnormal ends in log order. A log
    // that cannot be read gives an empty list, so the wait below simply tries again.
    auto ends = [&] {
        std::vector<std::string> texts;
        std::vector<platform::eventlog::Record> records;
        if (!platform::eventlog::readAll(records)) return texts;
        for (const auto& r : records) {
            if (r.source == row.name && r.eventId == svc::ABNORMAL_END_EVENT && r.strings.size() == 2) {
                texts.push_back(r.strings[1]);
            }
        }
        return texts;
    };
    svc::Status status;
    // The first run and three restarts make four abnormal ends.
    const size_t expected = row.cause != nullptr ? 4 : 0;
    testsupport::eventually(
        [&] {
            // The count alone is not enough, since the last record may appear before the final
            // state. For a clean end the expected count is 0 and the state alone decides.
            return ends().size() >= expected && svc::queryStatus(row.name, status) == svc::OK &&
                   status.state == svc::STOPPED;
        },
        std::chrono::seconds(20));
    const std::vector<std::string> texts = ends();
    ASSERT_EQ(expected, texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        // Index 0 reads "restart 1 of at most 3" and index 2 "restart 3"; index 3 is the end that
        // is not restarted.
        const std::string then =
            i < 3 ? "; restarting it (restart " + std::to_string(i + 1) + " of at most 3 within 10 minutes)"
                  : "; not restarted: it was restarted 3 times within 10 minutes and stays stopped until it is "
                    "started again";
        // rfind from position 0 can only match at the start, so this asks whether the text begins
        // with the phrase.
        EXPECT_EQ(0u, texts[i].rfind("The service process ", 0)) << texts[i];
        // cause is null only in the clean row, where the ASSERT on the count has made sure that
        // this loop has no text to visit.
        EXPECT_NE(std::string::npos, texts[i].find(std::string(" ended abnormally: ") + row.cause + then)) << texts[i];
    }
    ASSERT_EQ(svc::OK, svc::queryStatus(row.name, status));
    EXPECT_EQ(svc::STOPPED, status.state);
    EXPECT_EQ(row.cause != nullptr ? svc::ERROR_PROCESS_ABORTED : 0, status.win32ExitCode);
}

// The restarts of a start are counted once for all its processes: when the service process has
// restarted its agent twice itself (as the launcher does), the supervisor restarts the service
// process once more and then leaves it stopped. A new start begins a new bound.
TEST_F(ServiceControlTest, TheSupervisorAndTheServiceShareOneRestartBound) {
    // The service process ends abnormally once the go file exists.
    const std::string go = directory_.file("go");
    svc::Config c = config("Shared");
    // The path stands in single quotes because the double quotes already enclose the whole script.
    // The shell looks for the file every 50 ms.
    c.commandLine = "/bin/sh -c \"while [ ! -e '" + go + "' ]; do sleep 0.05; done; exit 3\"";
    ASSERT_EQ(svc::OK, svc::createService(c));
    ASSERT_EQ(svc::OK, svc::startService("Shared", {}));
    // Opened after the start, because a start begins a new bound. The two claims stand for
    // restarts made by the service itself and leave 3 - 2 = 1 for the supervisor.
    svc::SharedRestartLimit service("Shared");
    ASSERT_TRUE(service.claim(svc::monotonicMicros()));
    ASSERT_TRUE(service.claim(svc::monotonicMicros()));
    EXPECT_EQ(1, service.left());
    // Created only after both claims, so the supervisor cannot take a restart before them. The
    // file stays, so the restarted process ends at once too.
    FILE* goFile = std::fopen(go.c_str(), "w");
    ASSERT_NE(nullptr, goFile);
    std::fclose(goFile);
    auto ends = [] {
        std::vector<std::string> texts;
        std::vector<platform::eventlog::Record> records;
        if (!platform::eventlog::readAll(records)) return texts;
        for (const auto& r : records) {
            if (r.source == "Shared" && r.eventId == svc::ABNORMAL_END_EVENT && r.strings.size() == 2) {
                texts.push_back(r.strings[1]);
            }
        }
        return texts;
    };
    svc::Status status;
    testsupport::eventually(
        [&] {
            return ends().size() >= 2 && svc::queryStatus("Shared", status) == svc::OK && status.state == svc::STOPPED;
        },
        std::chrono::seconds(20));
    const std::vector<std::string> texts = ends();
    ASSERT_EQ(2u, texts.size());
    // Number 3 although it is the supervisor's first restart: the claims above took 1 and 2.
    EXPECT_NE(std::string::npos, texts[0].find("; restarting it (restart 3 of at most 3 within 10 minutes)")) << texts[0];
    EXPECT_NE(std::string::npos, texts[1].find("; not restarted: it was restarted 3 times")) << texts[1];
    EXPECT_EQ(0, service.left());
    EXPECT_FALSE(service.claim(svc::monotonicMicros()));

    // A new start, a new bound.
    ASSERT_EQ(0, std::remove(go.c_str()));
    ASSERT_EQ(svc::OK, svc::startService("Shared", {}));
    // The go file is gone again, so the new process is still waiting and no restart can have been
    // claimed when this is read.
    EXPECT_EQ(3, svc::SharedRestartLimit("Shared").left());
    goFile = std::fopen(go.c_str(), "w");
    ASSERT_NE(nullptr, goFile);
    std::fclose(goFile);
    testsupport::eventually(
        [&] {
            // The log still holds the 2 records of the first start; the new one adds 4, at indexes
            // 2 to 5.
            return ends().size() >= 6 && svc::queryStatus("Shared", status) == svc::OK && status.state == svc::STOPPED;
        },
        std::chrono::seconds(30));
    const std::vector<std::string> again = ends();
    ASSERT_EQ(6u, again.size());
    EXPECT_NE(std::string::npos, again[2].find("(restart 1 of at most 3 within 10 minutes)")) << again[2];
    EXPECT_NE(std::string::npos, again[5].find("; not restarted")) << again[5];
}

TEST_F(ServiceControlTest, ARestartRecordThatCannotBeReadRefusesTheRestart) {
    svc::RestartLimit limit;
    // One claim is recorded, so 3 - 1 = 2 restarts are left. The refused texts below have a claim
    // that is not a number and no exhausted line.
    EXPECT_TRUE(limit.load("exhausted=0\nclaim=5\n"));
    EXPECT_EQ(2, limit.left());
    EXPECT_FALSE(limit.load("exhausted=0\nclaim=x\n"));
    EXPECT_FALSE(limit.load("claim=5\n"));
    EXPECT_EQ(2, limit.left()) << "a refused text leaves the limit as it was";
    ASSERT_TRUE(limit.load(limit.save()));
    EXPECT_EQ(2, limit.left());

    // This test creates no service, so it makes the state directory itself; file("") is that
    // directory.
    ASSERT_TRUE(platform::files::makeDirectories(file("")));
    FILE* damaged = std::fopen(file("Damaged.restarts").c_str(), "w");
    ASSERT_NE(nullptr, damaged);
    std::fputs("claim=1\nclaim=2\n", damaged);
    std::fclose(damaged);
    svc::SharedRestartLimit shared("Damaged");
    // The record lacks its exhausted line and cannot be loaded. The claim is then refused and
    // nothing is left, because counting from zero would grant three new restarts to a service
    // whose history is unknown.
    EXPECT_FALSE(shared.claim(svc::monotonicMicros()));
    EXPECT_EQ(0, shared.left());
}

// The shell leaves $$ to itself as its own pid, so "kill -TERM $$" ends the service process by a
// signal and not by an exit status.
INSTANTIATE_TEST_SUITE_P(Ends, ServiceEndTest,
                         ::testing::Values(EndCase{"NonZeroStatus", "exit 3", "exit status 3"},
                                           EndCase{"Signal", "kill -TERM $$", "signal 15 (TERM)"},
                                           EndCase{"CleanEnd", "exit 0", nullptr}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
