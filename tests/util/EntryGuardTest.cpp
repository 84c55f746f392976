// The entry guard: what an entry answers and logs for each kind of exception, when it asks for
// the log, and where the line goes without one.
#include "util/EntryGuard.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "support/base/LogCapture.h"

namespace {

constexpr int FAILURE = -1;
// Differs from FAILURE so that the result shows which fallback was taken.
constexpr int OUT_OF_MEMORY = -12;

// One body for the guard to run, with the result and the log line it must lead to.
struct ThrowCase {
    const char* name;
    std::function<int()> body;
    int expected;
    const char* line;  // the caught-exception line, null for none
};

TEST(EntryGuard, AnswersAndLogsByWhatTheBodyThrows) {
    const ThrowCase cases[] = {
        {"returns", [] { return 7; }, 7, nullptr},
        {"out of memory", []() -> int { throw std::bad_alloc(); }, OUT_OF_MEMORY,
         "Caught exception at src\\entry\\Exports:42 - doWork: std::bad_alloc"},
        {"standard exception", []() -> int { throw std::runtime_error("broken pipe"); }, FAILURE,
         "Caught exception at src\\entry\\Exports:42 - doWork: broken pipe"},
        {"anything else", []() -> int { throw 5; }, FAILURE,
         "Caught exception at src\\entry\\Exports:42 - doWork: unknown exception"},
    };
    for (const ThrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        // Counts the calls to the log accessor: none when the body returns, exactly one after a
        // catch.
        int asked = 0;
        // The three site values come back in the logged line as path, line number and function
        // name, followed by the exception's text, or by "unknown exception" for a type not derived
        // from std::exception, such as the thrown int.
        const int result = util::guardEntry(
            {"doWork", "src\\entry\\Exports", 42},
            [&] {
                ++asked;
                return log.get();
            },
            util::EntryFallback<int>{FAILURE, OUT_OF_MEMORY}, c.body);
        EXPECT_EQ(c.expected, result);
        if (c.line == nullptr) {
            EXPECT_EQ(0, asked) << "the log is asked for only after a catch";
            EXPECT_EQ(0, log.countLines("Caught exception")) << log.text();
        } else {
            EXPECT_EQ(1, asked);
            EXPECT_EQ(1, log.countLines(c.line)) << log.text();
            // Counts severe lines of any text, so a second report in other words would fail as
            // well.
            EXPECT_EQ(1, log.countLines(" severe ")) << "logged once, at severe level: " << log.text();
        }
    }
}

TEST(EntryGuard, TheLogIsTheOneThereWhenTheExceptionIsCaught) {
    testsupport::LogCapture log;
    // Null when the guard is entered. The accessor captures it by reference, so it returns the log
    // set by the body only if the guard asks after the catch; asking on entry would give null and
    // lose the line.
    util::Log* current = nullptr;
    // A body without a result needs no fallback value.
    util::guardEntry(
        {"load", "src/Load.cpp", 9}, [&] { return current; },
        [&] {
            current = log.get();  // the body made the log, then failed
            throw std::runtime_error("late failure");
        });
    EXPECT_EQ(1, log.countLines("Caught exception at src/Load.cpp:9 - load: late failure")) << log.text();
}

TEST(EntryGuard, WithoutALogTheSiteChoosesTheStandardErrorStreamOrSilence) {
    struct Case {
        const char* name;
        util::EntrySite::MissingLog missingLog;
        std::function<util::Log*()> logOf;
        bool printed;
    };
    // In the last row the accessor itself throws. The guard treats that like a missing log, and
    // the printed line still carries the body's "no agent", not the accessor's "no log".
    const Case cases[] = {
        {"standard error", util::EntrySite::STANDARD_ERROR, [] { return nullptr; }, true},
        {"silent", util::EntrySite::SILENT, [] { return nullptr; }, false},
        {"the log cannot be had", util::EntrySite::STANDARD_ERROR,
         []() -> util::Log* { throw std::runtime_error("no log"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing has to start before the guard runs and end before the checks, so that only the
        // guard's own output is compared.
        testing::internal::CaptureStderr();
        const bool result = util::guardEntry({"start", "src\\host\\Service", 3, c.missingLog}, c.logOf, false,
                                             []() -> bool { throw std::logic_error("no agent"); });
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(result);
        // The whole captured text is compared, so the line must appear once and end in a newline,
        // and the silent case must print nothing at all.
        EXPECT_EQ(c.printed ? "Caught exception at src\\host\\Service:3 - start: no agent\n" : "", printed);
    }
}

}  // namespace
