/*
 * Drives the clean-up task through sequences of class unload counts, with a fake agent access that
 * supplies the count and the clean-up's result and counts the requests. The task compares the
 * current count with the one stored at its last successful clean-up, so the steps of a case build
 * on each other and their order matters. The configuration decides through guardmethods whether
 * the task does anything at all.
 */
#include "technology/java/shared/ClassUnloadCleanupTask.h"

#include <gtest/gtest.h>

#include "support/java/FakeJavaAgentAccess.h"
#include "support/base/LogCapture.h"
#include "technology/java/JavaConfiguration.h"

namespace {

using technology::java::shared::ClassUnloadCleanupTask;

TEST(ClassUnloadCleanupTaskTest, CleansUpOnlyAfterAThousandMoreUnloadsWithGuardedMethods) {
    struct Step {
        const char* name;
        // The running total of unloaded classes, not the increase since the previous step.
        int64_t unloaded;
        bool cleanupResult;
        int cleanups;  // clean-ups asked for so far
        // Moves only when a clean-up succeeds. After the failures at 1500 it is still 0, so the
        // next run tries again; success at 1600 puts the next clean-up at 2600, and 2599 is one
        // short.
        int32_t stored;
    };
    struct Case {
        const char* name;
        bool guardMethods;
        Step steps[6];
    } cases[] = {
        {"guarded methods",
         true,
         {{"999 unloads are too few", 999, true, 0, 0},
          {"1000 unloads clean up", 1000, true, 1, 1000},
          {"no new unloads", 1000, true, 1, 1000},
          {"999 more are too few", 1999, true, 1, 1000},
          {"1000 more clean up again", 2000, true, 2, 2000},
          {"a large jump cleans up once", 50000, true, 3, 50000}}},
        {"a failed clean-up is tried again",
         true,
         {{"fails", 1500, false, 1, 0},
          {"tried again and fails", 1500, false, 2, 0},
          {"succeeds", 1600, true, 3, 1600},
          {"then waits for 1000 more", 2599, true, 3, 1600},
          {"and cleans up", 2600, true, 4, 2600},
          {"nothing more", 2600, true, 4, 2600}}},
        {"without guarded methods nothing happens",
         false,
         {{"1000", 1000, true, 0, 0},
          {"5000", 5000, true, 0, 0},
          {"6000", 6000, true, 0, 0},
          {"7000", 7000, true, 0, 0},
          {"8000", 8000, true, 0, 0},
          {"9000", 9000, true, 0, 0}}},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture capture;
        technology::java::JavaConfiguration configuration(capture.get(), "qvagentcore", nullptr);
        ASSERT_TRUE(configuration.parseOptionString(c.guardMethods ? "guardmethods=true" : "guardmethods=false"));
        testsupport::FakeJavaAgentAccess access;
        // One task serves all steps of a case, because the stored count lives in it. A new case
        // starts again from zero.
        ClassUnloadCleanupTask task(&access, &configuration);
        for (const Step& step : c.steps) {
            access.unloadedClasses = step.unloaded;
            access.cleanupResult = step.cleanupResult;
            EXPECT_EQ(nullptr, task.run(nullptr, nullptr));
            EXPECT_EQ(step.cleanups, access.cleanups) << c.name << ": " << step.name;
            EXPECT_EQ(step.stored, task.getCleanedUnloadCount()) << c.name << ": " << step.name;
        }
    }
}

}  // namespace
