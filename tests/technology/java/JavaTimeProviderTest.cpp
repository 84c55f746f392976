/*
 * Checks how the time provider picks its timer and what it then reads. A filled-in JVMTI function
 * table plays the virtual machine, so a test sets times and error codes as plain fields before
 * asking the provider. The provider reaches that table through the agent access object and takes
 * wall-clock time from a fake clock; both may be changed after it is built, because it looks them
 * up when asked. The last test uses a real embedded JVM.
 */
#include "technology/java/JavaTimeProvider.h"

#include <gtest/gtest.h>

#include <string>

#include "support/java/EmbeddedJvm.h"
#include "support/java/FakeJavaAgentAccess.h"
#include "support/base/LogCapture.h"
#include "support/base/FakeClock.h"
#include "util/AprPool.h"

namespace {

using technology::java::JavaTimeProvider;
using util::TimeProvider;

// A JVMTI environment whose timer, timer information and CPU clock answer what the test says.
struct FakeJvmti {
    // The JVMTI table holds plain C function pointers, so these lambdas cannot capture the object
    // and go through the static current instead. The fake constructed last is the one that
    // answers, so two cannot be used side by side.
    FakeJvmti() {
        table.GetTime = [](jvmtiEnv*, jlong* nanos) {
            *nanos = current->time;
            return current->timeError;
        };
        table.GetTimerInfo = [](jvmtiEnv*, jvmtiTimerInfo* info) {
            info->max_value = -1;
            info->may_skip_forward = JNI_TRUE;
            info->may_skip_backward = JNI_FALSE;
            return current->timerInfoError;
        };
        table.GetCurrentThreadCpuTime = [](jvmtiEnv*, jlong* nanos) {
            *nanos = current->cpuTime;
            return current->cpuError;
        };
        env.functions = &table;
        current = this;
    }
    jvmtiEnv* get() { return &env; }

    // Value-initialised, so entries the constructor does not set are null. A provider that starts
    // calling another JVMTI function needs that entry filled in first.
    jvmtiInterface_1_ table{};
    _jvmtiEnv env{};
    jlong time = 5000;
    jvmtiError timeError = JVMTI_ERROR_NONE;
    jvmtiError timerInfoError = JVMTI_ERROR_NONE;
    jlong cpuTime = 777;
    jvmtiError cpuError = JVMTI_ERROR_NONE;
    static FakeJvmti* current;
};
FakeJvmti* FakeJvmti::current = nullptr;

struct Provider {
    // Runs after all members, provider included, are built. The tick test expects exact sums,
    // which leaves no room for clock reads that take time.
    Provider() { clock.readCostNanos = 0; }
    util::AprPool pool{static_cast<apr_pool_t*>(nullptr), "JavaTimeProviderTest"};
    testsupport::LogCapture capture;
    testsupport::FakeClock clock;
    testsupport::FakeJavaAgentAccess access;
    FakeJvmti jvmti;
    // Declared last because it takes pointers to the members above; it is also destroyed before
    // them.
    JavaTimeProvider provider{capture.get(), pool.getPool(), &access, &clock};
};

TEST(JavaTimeProviderTest, JavaTimerIsChosenOnlyWhenAllowedAndUsable) {
    struct Case {
        const char* name;
        int32_t flags;
        bool jvmti;
        bool zing;
        jvmtiError timerInfoError;
        int32_t type;       // chosen timer
        const char* line;   // a line the choice logs
    } cases[] = {
        {"allowed and usable", TimeProvider::TIMER_JAVA, true, false, JVMTI_ERROR_NONE, TimeProvider::TIMER_JAVA,
         "Java Hi-Res timer capabilities: maxvalue=-1, skipforward=yes, skipbackward=no"},
        {"not among the allowed timers", TimeProvider::TIMER_STANDARD, true, false, JVMTI_ERROR_NONE,
         TimeProvider::TIMER_STANDARD, "Standard timer detected."},
        {"no JVMTI environment", TimeProvider::TIMER_JAVA, false, false, JVMTI_ERROR_NONE,
         TimeProvider::TIMER_STANDARD, "Failed to get JVMTI environment"},
        {"Zing: the selection goes on", TimeProvider::TIMER_JAVA | TimeProvider::TIMER_STANDARD, true, true,
         JVMTI_ERROR_NONE, TimeProvider::TIMER_STANDARD, "Java-Hires-timer does not work on Azul Zing VM"},
        {"timer information fails", TimeProvider::TIMER_JAVA, true, false, JVMTI_ERROR_WRONG_PHASE,
         TimeProvider::TIMER_STANDARD, "JVMTI GetTimerInfo failed with JVMTI error code 112"},
    };
    for (const Case& c : cases) {
        Provider p;
        p.access.jvmti = c.jvmti ? p.jvmti.get() : nullptr;
        p.access.zing = c.zing;
        p.jvmti.timerInfoError = c.timerInfoError;
        // select returns true just for the Java timer. The other rows, even those with TIMER_JAVA
        // as the sole flag, return false and end with the standard timer in place.
        EXPECT_EQ(c.type == TimeProvider::TIMER_JAVA, p.provider.select(c.flags, -1)) << c.name;
        EXPECT_EQ(c.type, p.provider.getTimerType()) << c.name;
        EXPECT_TRUE(p.capture.hasLineEndingWith(c.line)) << c.name << "\n" << p.capture.text();
        if (c.type == TimeProvider::TIMER_JAVA) {
            EXPECT_EQ(1000000000u, p.provider.getFrequency()) << c.name;
            EXPECT_TRUE(p.capture.hasLineEndingWith("High-resolution Java timer detected.")) << c.name;
        } else {
            EXPECT_FALSE(p.capture.contains("Java timer detected")) << c.name;
        }
    }
    // Without an agent access object the attempt must return false instead of asking for a JVMTI
    // environment. The second provider borrows the log, pool and clock of the first.
    Provider withoutAgent;
    JavaTimeProvider provider(withoutAgent.capture.get(), withoutAgent.pool.getPool(), nullptr, &withoutAgent.clock);
    EXPECT_FALSE(provider.tryJavaTimer());
}

TEST(JavaTimeProviderTest, TicksComeFromTheJavaTimerOrTheWallClockForUnattachedThreads) {
    Provider p;
    p.access.jvmti = p.jvmti.get();
    p.jvmti.time = 123456789;
    ASSERT_TRUE(p.provider.select(TimeProvider::TIMER_JAVA, -1));
    EXPECT_EQ(123456789u, p.provider.getTickBase());
    p.jvmti.time = 223456789;
    EXPECT_EQ(223456789, p.provider.getTicks());

    // Five seconds later, on a thread the virtual machine does not know.
    p.clock.sleepMicros(5000000);
    // The fallback is the tick base plus the wall-clock time since the start: 123456789 +
    // 5000000000 = 5123456789. The fake still writes 223456789, so a reading that comes with an
    // error is shown to be ignored.
    p.jvmti.timeError = JVMTI_ERROR_UNATTACHED_THREAD;
    EXPECT_EQ(123456789 + INT64_C(5000000000), p.provider.getTicks());
    EXPECT_EQ(p.provider.getStartTime() * 1000 + INT64_C(5000000000), p.provider.getTimeNanos())
        << "the fallback stays on the nanosecond scale";

    // This error does not lead to the wall clock; the result is 0.
    p.jvmti.timeError = JVMTI_ERROR_INTERNAL;
    EXPECT_EQ(0, p.provider.getTicks());
}

TEST(JavaTimeProviderTest, ThreadCpuTimeByMode) {
    struct Case {
        const char* name;
        int32_t mode;
        bool source;  // the JVMTI environment or the JVMPI clock exists
        jvmtiError error;
        int64_t expected;
        bool warning;
    } cases[] = {
        {"JVMTI", 1, true, JVMTI_ERROR_NONE, 777, false},
        {"JVMTI before the live phase", 1, true, JVMTI_ERROR_WRONG_PHASE, -1, false},
        {"JVMTI without the capability", 1, true, JVMTI_ERROR_MUST_POSSESS_CAPABILITY, -1, true},
        {"JVMTI without an environment", 1, false, JVMTI_ERROR_NONE, -1, false},
        {"JVMPI", 0, true, JVMTI_ERROR_NONE, 4242, false},
        {"JVMPI without its interface", 0, false, JVMTI_ERROR_NONE, -1, false},
        {"other modes are the base's", 5, true, JVMTI_ERROR_NONE, 31337, false},
    };
    // The sources answer 777, 4242 and 31337, so the value returned tells which one was read; -1
    // means no reading.
    for (const Case& c : cases) {
        Provider p;
        p.clock.threadCpuNanos = 31337;
        p.jvmti.cpuError = c.error;
        if (c.source) {
            p.access.jvmti = p.jvmti.get();
            p.access.jvmpiCpuTime = []() -> jlong { return 4242; };
        }
        p.provider.setThreadTimeMode(c.mode);
        EXPECT_EQ(c.mode, p.provider.getThreadTimeMode()) << c.name;
        EXPECT_EQ(c.expected, p.provider.getThreadCpuTime()) << c.name;
        // Code 99 is JVMTI_ERROR_MUST_POSSESS_CAPABILITY. The wrong-phase row also gives -1 but
        // must not log this.
        EXPECT_EQ(c.warning, p.capture.contains("Error getting thread CPU time from JVMTI: 99")) << c.name;
    }
}

TEST(JavaTimeProviderTest, RealJvmTimerAndCpuClock) {
    JavaVM* vm = testsupport::EmbeddedJvm::vm();
    ASSERT_NE(nullptr, vm) << testsupport::EmbeddedJvm::error();
    Provider p;
    ASSERT_EQ(JNI_OK, vm->GetEnv(reinterpret_cast<void**>(&p.access.jvmti), JVMTI_VERSION_1_0));
    jvmtiCapabilities capabilities{};
    // Without this capability JVMTI refuses GetCurrentThreadCpuTime with error 99.
    capabilities.can_get_current_thread_cpu_time = 1;
    ASSERT_EQ(JVMTI_ERROR_NONE, p.access.jvmti->AddCapabilities(&capabilities));

    JavaTimeProvider provider(p.capture.get(), p.pool.getPool(), &p.access);
    ASSERT_TRUE(provider.select(TimeProvider::TIMER_JAVA, -1));
    const int64_t first = provider.getTicks();
    jlong now = 0;
    ASSERT_EQ(JVMTI_ERROR_NONE, p.access.jvmti->GetTime(&now));
    const int64_t second = provider.getTicks();
    // A direct JVMTI reading taken between two provider readings must lie between them, which ties
    // getTicks to the same origin and scale. Equality is allowed because successive reads can
    // coincide.
    EXPECT_LE(first, now);
    EXPECT_LE(now, second);

    provider.setThreadTimeMode(JavaTimeProvider::MODE_JVMTI);
    EXPECT_GT(provider.getThreadCpuTime(), 0);
    EXPECT_FALSE(p.capture.contains("Error getting thread CPU time"));
}

}  // namespace
