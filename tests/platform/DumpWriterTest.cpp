// ctest-labels: threads fork
#include "platform/DumpWriter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Thread.h"
#include "support/base/DumpReader.h"
#include "support/base/Sanitizers.h"
#include "support/base/ScratchDirectory.h"

namespace {

using testsupport::ScratchDirectory;

// Text to look for in the bytes of a dump. Its size includes the closing zero, which the copy loop
// below relies on.
constexpr char STACK_MARKER[] = "qv-stack-marker-7f3a91";

// Lists the names ending in .dmp that have at least one character before the ending. The
// directory's order is unspecified, so callers should compare against at most one name or sort
// first.
std::vector<std::string> dumpFiles(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0) names.push_back(name);
    }
    return names;
}

std::string executablePath() {
    char buffer[PATH_MAX] = {};
    // readlink does not add a closing zero, so the string is built from the returned length; a
    // failure gives an empty string.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Writes a dump while a marker lies in this frame, so the captured stack must hold it.
__attribute__((noinline)) int writeWithMarker(const std::string& path) {
    // volatile makes the compiler really store the copy in this frame, and the read after the call
    // keeps it needed until the dump is written. Without both, the marker might be optimised away.
    // A result of -1 means the copy was changed meanwhile.
    volatile char marker[sizeof STACK_MARKER];
    for (size_t i = 0; i < sizeof STACK_MARKER; ++i) marker[i] = STACK_MARKER[i];
    int result = platform::writeDumpFile(path.c_str());
    return marker[0] == STACK_MARKER[0] ? result : -1;
}

TEST(DumpWriterOnDemand, WritesDumpOfCallingThreadThatTheReaderPrints) {
    ScratchDirectory directory("qvdump");
    std::string path = directory.file("now.dmp");
    ASSERT_EQ(0, writeWithMarker(path));

    std::string output;
    ASSERT_EQ(0, testsupport::runDumpReader(path, output)) << output;
    std::string pid = std::to_string(getpid());
    std::string tid = std::to_string(platform::currentThreadId());
    // The line end is part of the search, so that process 123 is not taken for 1234.
    EXPECT_NE(std::string::npos, output.find("pid: " + pid + "\n")) << output;
    EXPECT_NE(std::string::npos, output.find("signal: none")) << output;
    EXPECT_NE(std::string::npos, output.find("faulting thread: " + tid + "\n")) << output;
    EXPECT_NE(std::string::npos, output.find("registers of thread " + tid + ":")) << output;
    EXPECT_NE(std::string::npos, output.find("  rip ")) << output;
    EXPECT_NE(std::string::npos, output.find("  thread " + tid + " R ")) << output;
    EXPECT_NE(std::string::npos, output.find(" " + executablePath() + "\n")) << output;
    EXPECT_NE(std::string::npos, output.find("stack of thread " + tid + " at ")) << output;

    // The marker is searched for in the raw file, independent of how the reader prints stack
    // bytes.
    std::string bytes = testsupport::readWholeFile(path);
    EXPECT_NE(std::string::npos, bytes.find(STACK_MARKER)) << "the caller's stack frame is not in the dump";
}

// Every failure is reported as an errno value, and the listing at the end shows that none of the
// failed calls left a file behind.
TEST(DumpWriterOnDemand, FailsWithoutLeavingOrOverwritingFiles) {
    ScratchDirectory directory("qvdump");
    std::string existing = directory.file("existing.dmp");
    ASSERT_TRUE(testsupport::writeWholeFile(existing, "keep"));
    EXPECT_EQ(EEXIST, platform::writeDumpFile(existing.c_str()));
    EXPECT_EQ("keep", testsupport::readWholeFile(existing));

    EXPECT_EQ(ENOENT, platform::writeDumpFile(directory.file("missing/x.dmp").c_str()));
    EXPECT_EQ(EINVAL, platform::writeDumpFile(nullptr));
    EXPECT_EQ(EINVAL, platform::writeDumpFile(""));

    // Makes the next opening of a dump fail with the given error. It is set back to 0 before the
    // result is checked, so that it cannot affect later dumps in this process.
    platform::setDumpOpenFailure(EACCES);
    int result = platform::writeDumpFile(directory.file("refused.dmp").c_str());
    platform::setDumpOpenFailure(0);
    EXPECT_EQ(EACCES, result);
    EXPECT_EQ(std::vector<std::string>{"existing.dmp"}, dumpFiles(directory.path()));
}

// Damaged copies of a good dump, each refused by the reader with status 2.

struct DamageCase {
    const char* name;
    // Takes the good bytes by value, so each row damages its own copy. The lambdas capture nothing
    // and therefore convert to this plain function pointer.
    std::string (*damage)(std::string bytes);
};

// Overwrites four bytes in the machine's byte order. The caller must ensure that offset + 4 lies
// within the bytes, as there is no check.
std::string setU32(std::string bytes, size_t offset, uint32_t value) {
    memcpy(&bytes[offset], &value, sizeof value);
    return bytes;
}

constexpr size_t FIRST_RECORD = platform::DUMP_HEADER_SIZE;

// Each row spoils one thing. The offsets rely on a record beginning with 16 bytes of header, so
// the first record's data starts at FIRST_RECORD + 16, and on the end record being the last 16
// bytes of the file. A change to the dump layout has to be followed here.
const DamageCase DAMAGE_CASES[] = {
    {"Empty", [](std::string) { return std::string(); }},
    {"ShortHeader", [](std::string b) { return b.substr(0, 20); }},
    {"BadMagic", [](std::string b) { b[0] = 'X'; return b; }},
    {"UnknownVersion", [](std::string b) { return setU32(b, 8, 2); }},
    {"RecordLongerThanFile", [](std::string b) { return setU32(b, FIRST_RECORD + 12, 1); }},
    {"CutInsideRecord", [](std::string b) { return b.substr(0, FIRST_RECORD + 16 + 100); }},
    {"NoEndRecord", [](std::string b) { return b.substr(0, b.size() - 16); }},
    {"RegisterCountMismatch", [](std::string b) { return setU32(b, FIRST_RECORD + 16 + 4, 5); }},
    {"DataAfterEndRecord", [](std::string b) { return b + std::string(16, '\0'); }},
};

TEST(DumpReader, RefusesDamagedDumps) {
    ScratchDirectory directory("qvdump");
    std::string good = directory.file("good.dmp");
    ASSERT_EQ(0, platform::writeDumpFile(good.c_str()));
    std::string bytes = testsupport::readWholeFile(good);
    // Ensures that the offsets and cuts in the table fall inside the file.
    ASSERT_GT(bytes.size(), FIRST_RECORD + 16 + 100);
    uint32_t firstType = 0;
    memcpy(&firstType, &bytes[FIRST_RECORD], sizeof firstType);
    // The register count row writes into the first record's data, so that record must be the one
    // with the registers; otherwise the row would damage something else.
    ASSERT_EQ(platform::DUMP_RECORD_REGISTERS, firstType);

    for (const DamageCase& row : DAMAGE_CASES) {
        std::string path = directory.file(std::string(row.name) + ".dmp");
        ASSERT_TRUE(testsupport::writeWholeFile(path, row.damage(bytes)));
        std::string output;
        // The reader's status tells the failures apart: 2 for a file it can read but not accept, 1
        // for the absent file below.
        EXPECT_EQ(2, testsupport::runDumpReader(path, output)) << row.name << ": " << output;
        EXPECT_NE(std::string::npos, output.find("malformed dump")) << row.name << ": " << output;
    }
    std::string output;
    EXPECT_EQ(1, testsupport::runDumpReader(directory.file("absent.dmp"), output)) << output;
}

// Crashes of a child process with the handler installed.

enum class Trigger { FAULT, ABORT, TRAP, RAISE };

struct CrashCase {
    const char* name;
    Trigger trigger;
    int signal;
    bool previousHandler;  // a previous handler that ends the process with status 42
};

// Uses _exit, which may be called in a signal handler. Status 42 differs from the 10 and 11 the
// child uses for its own failures.
void previousHandler(int) { _exit(42); }

// Ends the process in the chosen way. Just RAISE uses the signal argument; the others produce
// their own signal, so a row's signal must match its trigger.
__attribute__((noinline)) void crash(Trigger trigger, int signal) {
    switch (trigger) {
        // Address 16 lies in the unmapped first page, so the write faults, and the reader must
        // later print that address as 0x10.
        case Trigger::FAULT:
            *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(16)) = 1;
            break;
        case Trigger::ABORT:
            abort();
        case Trigger::TRAP:
            // On x86 this executes an invalid instruction, which arrives as SIGILL.
            __builtin_trap();
        case Trigger::RAISE:
            // The signal is sent by software, so it goes through the handler without a faulting
            // instruction behind it. The call can return if the signal does not end the process.
            raise(signal);
            break;
    }
}

// Fatal signals start from their default action in the child: the sanitizers' own handlers
// would otherwise turn the re-raised signal into an exit status.
void resetFatalSignals() {
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(signal, SIG_DFL);
}

class CrashHandlerCrashTest : public ::testing::TestWithParam<CrashCase> {};

// The child installs the handler and crashes; the test then judges its wait status and the files
// it left. Status 10 means that the installation failed, 11 that the crash returned.
TEST_P(CrashHandlerCrashTest, WritesReadableDumpAndLetsTheSignalTakeItsCourse) {
    const CrashCase& row = GetParam();
    ScratchDirectory directory("qvcrash");
    int child = 0;
    int status = testsupport::runInChild(
        [&] {
            resetFatalSignals();
            // Set after the reset, which would undo it, and before the installation, so that the
            // crash handler finds it as the previous action to pass the signal on to.
            if (row.previousHandler) ::signal(row.signal, previousHandler);
            int error = 0;
            if (platform::CrashHandler::install(directory.path().c_str(), platform::DUMP_FULL, {}, &error) == nullptr) {
                _exit(10);
            }
            crash(row.trigger, row.signal);
            _exit(11);  // the crash did not end the process
        },
        &child);

    // With a previous handler the process must end through its status 42; without one it must die
    // of the original signal, so that a waiting parent still sees the true cause.
    if (row.previousHandler) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "status " << status;
    } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(row.signal, WTERMSIG(status));
    }
    std::vector<std::string> dumps = dumpFiles(directory.path());
    // Exactly one dump per crash. The assertion also guards the use of dumps[0] below.
    ASSERT_EQ(1u, dumps.size()) << testsupport::listDirectory(directory.path());
    // The name is the dump's id plus the four characters of ".dmp".
    EXPECT_EQ(platform::DUMP_ID_LENGTH + 4, dumps[0].size()) << dumps[0];

    std::string output;
    ASSERT_EQ(0, testsupport::runDumpReader(directory.file(dumps[0]), output)) << output;
    EXPECT_NE(std::string::npos, output.find("pid: " + std::to_string(child) + "\n")) << output;
    // The opening bracket after the number keeps signal 1 from matching 11.
    EXPECT_NE(std::string::npos, output.find("signal: " + std::to_string(row.signal) + " (")) << output;
    // On Linux a process's first thread has the process id as its thread id, so child serves for
    // both.
    EXPECT_NE(std::string::npos, output.find("stack of thread " + std::to_string(child) + " at ")) << output;
    // Just the real fault has an address to check; 16 is printed as 0x10.
    if (row.trigger == Trigger::FAULT) {
        EXPECT_NE(std::string::npos, output.find("fault address: 0x10\n")) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashHandlerCrashTest,
    ::testing::Values(CrashCase{"SegmentationFault", Trigger::FAULT, SIGSEGV, false},
                      CrashCase{"Abort", Trigger::ABORT, SIGABRT, false},
                      CrashCase{"IllegalInstruction", Trigger::TRAP, SIGILL, false},
                      CrashCase{"SentFloatingPointError", Trigger::RAISE, SIGFPE, false},
                      CrashCase{"SentBusError", Trigger::RAISE, SIGBUS, false},
                      CrashCase{"FaultChainsToPreviousHandler", Trigger::FAULT, SIGSEGV, true},
                      CrashCase{"SentSignalChainsToPreviousHandler", Trigger::RAISE, SIGBUS, true}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// The callbacks of the crash path, run on the handler's service thread in the child. They
// leave their traces as files: "filter-<signal>" and "written-<succeeded>", and the dump
// renamed to "renamed.dmp".
struct CallbackTrace {
    std::string directory;
    bool answer;
};

// Leaves a file named after the signal, such as filter-11 for SIGSEGV, and gives the answer the
// case has chosen.
bool recordingFilter(void* context, int signal) {
    auto* trace = static_cast<CallbackTrace*>(context);
    testsupport::writeWholeFile(trace->directory + "/filter-" + std::to_string(signal), "");
    return trace->answer;
}

// The rename works just when the dump already has its final name at this moment. After a failed
// dump there is nothing to rename; the result is ignored and no renamed.dmp appears.
void recordingWritten(void* context, const char* directory, const char* id, bool succeeded) {
    auto* trace = static_cast<CallbackTrace*>(context);
    testsupport::writeWholeFile(trace->directory + "/written-" + (succeeded ? "1" : "0"), "");
    std::string written = std::string(directory) + "/" + id + ".dmp";
    std::rename(written.c_str(), (trace->directory + "/renamed.dmp").c_str());
}

struct CallbackCase {
    const char* name;
    bool filterAnswer;
    int openFailure;
    // The whole directory listing, one name per line, so an unexpected extra file fails the case
    // too.
    const char* expectedFiles;
};

class CrashHandlerCallbackTest : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(CrashHandlerCallbackTest, FilterDecidesAndWrittenIsToldTheOutcome) {
    const CallbackCase& row = GetParam();
    ScratchDirectory directory("qvcrash");
    int status = testsupport::runInChild([&] {
        resetFatalSignals();
        // Static, so that the context pointer given to the handler stays valid for the rest of the
        // child's life.
        static CallbackTrace trace;
        trace.directory = directory.path();
        trace.answer = row.filterAnswer;
        platform::CrashCallbacks callbacks;
        callbacks.filter = recordingFilter;
        callbacks.written = recordingWritten;
        callbacks.context = &trace;
        // Set in the child, so the test's own process is unaffected. In the OpenFails row the
        // filter still agrees, and written is then told of the failure.
        platform::setDumpOpenFailure(row.openFailure);
        if (platform::CrashHandler::install(directory.path().c_str(), platform::DUMP_NORMAL, callbacks, nullptr) ==
            nullptr) {
            _exit(10);
        }
        crash(Trigger::FAULT, SIGSEGV);
        _exit(11);
    });
    // The process dies of SIGSEGV in all three rows, whether the dump was written, refused or
    // failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    EXPECT_EQ(row.expectedFiles, testsupport::listDirectory(directory.path()));
    // Just the row where the filter agrees leaves this file; it must be a readable dump of the
    // smaller type that was asked for.
    if (std::filesystem::exists(directory.file("renamed.dmp"))) {
        std::string output;
        EXPECT_EQ(0, testsupport::runDumpReader(directory.file("renamed.dmp"), output)) << output;
        EXPECT_NE(std::string::npos, output.find("dump type: normal")) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, CrashHandlerCallbackTest,
    ::testing::Values(CallbackCase{"FilterRefuses", false, 0, "filter-11\n"},
                      CallbackCase{"FilterAgrees", true, 0, "filter-11\nrenamed.dmp\nwritten-1\n"},
                      CallbackCase{"OpenFails", true, EACCES, "filter-11\nwritten-0\n"}),
    [](const ::testing::TestParamInfo<CallbackCase>& info) { return std::string(info.param.name); });

// A child forked after install has no service thread of its own: it replaces the inherited
// handler, and then its crash is filtered and written like its parent's, whose service thread the
// replacement left serving.
TEST(CrashHandlerFork, AForkedChildReplacesTheInheritedHandlerAndBothReportTheirCrashes) {
#if defined(QV_THREAD_SANITIZED_BUILD)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked while threads run";
#endif
    // A directory for each process keeps their traces apart, so it can be seen which of them
    // reported its crash.
    ScratchDirectory parentDirectory("qvcrash");
    ScratchDirectory childDirectory("qvcrash");
    int status = testsupport::runInChild([&] {
        resetFatalSignals();
        static CallbackTrace parentTrace{parentDirectory.path(), true};
        static CallbackTrace childTrace{childDirectory.path(), true};
        platform::CrashCallbacks callbacks;
        callbacks.filter = recordingFilter;
        callbacks.written = recordingWritten;
        callbacks.context = &parentTrace;
        platform::CrashHandler* handler =
            platform::CrashHandler::install(parentDirectory.path().c_str(), platform::DUMP_NORMAL, callbacks, nullptr);
        if (handler == nullptr) _exit(10);
        const pid_t forked = fork();
        if (forked == 0) {
            // The inherited handler has to go first, since an installation is refused with EBUSY
            // while one is in place.
            delete handler;
            // The callbacks stay the same; the new context sends the traces to the child's
            // directory.
            callbacks.context = &childTrace;
            if (platform::CrashHandler::install(childDirectory.path().c_str(), platform::DUMP_NORMAL, callbacks,
                                                nullptr) == nullptr) {
                _exit(12);
            }
            crash(Trigger::FAULT, SIGSEGV);
            _exit(13);
        }
        int childStatus = 0;
        // The parent crashes after the child has replaced its handler and died, so its own report
        // shows that the deletion in the child did not disturb it. Status 14 stands for a failed
        // fork or wait. A child that leaves with 12 or 13 shows up here as 15, because it did not
        // die of SIGSEGV.
        if (forked < 0 || waitpid(forked, &childStatus, 0) != forked) _exit(14);
        if (!WIFSIGNALED(childStatus) || WTERMSIG(childStatus) != SIGSEGV) _exit(15);
        crash(Trigger::FAULT, SIGSEGV);
        _exit(11);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    for (const ScratchDirectory* directory : {&childDirectory, &parentDirectory}) {
        EXPECT_EQ("filter-11\nrenamed.dmp\nwritten-1\n", testsupport::listDirectory(directory->path()));
    }
}

// Installing in this process, without crashing.

void markerHandler(int) {}

TEST(CrashHandlerInstall, OneAtATimeAndRemovalRestoresPreviousActions) {
    struct sigaction original[2];
    const int signals[2] = {SIGSEGV, SIGABRT};
    struct sigaction marker {};
    marker.sa_handler = markerHandler;
    sigemptyset(&marker.sa_mask);
    // Puts a known handler in place for two of the signals and keeps the earlier actions, which
    // are given back at the end of the test.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(0, sigaction(signals[i], &marker, &original[i]));

    ScratchDirectory directory("qvcrash");
    // Starts at -1 so that the 0 expected below must have been written by the successful
    // installation.
    int error = -1;
    platform::CrashHandler* first = platform::CrashHandler::install(directory.path().c_str(), platform::DUMP_FULL, {}, &error);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0, error);
    struct sigaction current {};
    sigaction(SIGSEGV, nullptr, &current);
    EXPECT_NE(reinterpret_cast<void*>(markerHandler), reinterpret_cast<void*>(current.sa_handler));

    // A second installation is refused while the first exists, and the first stays in force.
    EXPECT_EQ(nullptr, platform::CrashHandler::install(directory.path().c_str(), platform::DUMP_FULL, {}, &error));
    EXPECT_EQ(EBUSY, error);

    delete first;
    for (int signal : signals) {
        sigaction(signal, nullptr, &current);
        EXPECT_EQ(reinterpret_cast<void*>(markerHandler), reinterpret_cast<void*>(current.sa_handler)) << signal;
    }

    // Deleting the first handler frees the place for another one.
    platform::CrashHandler* again = platform::CrashHandler::install(directory.path().c_str(), platform::DUMP_FULL, {}, &error);
    EXPECT_NE(nullptr, again);
    delete again;

    // By now no handler is installed, so the refusal comes from the directory argument and not
    // from EBUSY.
    for (const char* bad : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(nullptr, platform::CrashHandler::install(bad, platform::DUMP_FULL, {}, &error));
        EXPECT_EQ(EINVAL, error);
    }
    // Comes last, after the crash handler's removal has put the marker back; restoring earlier
    // would be overwritten by that removal.
    for (int i = 0; i < 2; ++i) sigaction(signals[i], &original[i], nullptr);
}

}  // namespace
