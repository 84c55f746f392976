/*
 * Runs the metrics task against a Java sender class in the embedded virtual machine and reads that
 * class's static fields to see what arrived. The sender can be told to throw, which shows that a
 * failed run is logged and doesn't stop the next one. Further runs, with a detached thread and
 * with no virtual machine at all, must end quietly without reaching Java.
 */
#include "technology/java/shared/MetricsTask.h"

#include <gtest/gtest.h>

#include "support/java/EmbeddedJvm.h"
#include "support/java/FakeJavaAgentAccess.h"
#include "support/java/JavaStaticFields.h"
#include "support/base/LogCapture.h"

namespace {

using technology::java::shared::MetricsTask;

TEST(MetricsTaskTest, EachRunCallsTheJavaSideAndSurvivesItsFailures) {
    JavaVM* vm = testsupport::EmbeddedJvm::vmWithAgentClasses();
    ASSERT_NE(nullptr, vm) << testsupport::EmbeddedJvm::error();
    JNIEnv* env = testsupport::EmbeddedJvm::env();
    testsupport::JavaStaticFields sender(env, MetricsTask::EVENT_SENDER_CLASS);
    testsupport::FakeJavaAgentAccess access;
    access.vm = vm;
    testsupport::LogCapture capture;
    MetricsTask task(&access, capture.get());

    // The counter is static in a Java class that the tests of this program share, so they compare
    // with its starting value instead of zero.
    const int before = sender.getInt("calls");
    struct Step {
        const char* name;
        bool fail;
    } steps[] = {{"first run looks the method up", false},
                 {"a throwing run", true},
                 {"the next run calls again", false}};
    int expected = before;
    for (const Step& step : steps) {
        sender.setBoolean("fail", step.fail);
        EXPECT_EQ(nullptr, task.run(nullptr, nullptr));
        // The sender counts the throwing run too, so the expected number rises in every step.
        EXPECT_EQ(++expected, sender.getInt("calls")) << step.name;
        EXPECT_FALSE(env->ExceptionCheck()) << step.name << ": no exception is left pending";
        EXPECT_EQ("main", sender.getString("lastThread")) << step.name;
    }
    // The flag would outlive this test in the shared class.
    sender.setBoolean("fail", false);
    EXPECT_EQ(1, capture.countLines("Exception occurred while sending metric events: ")) << capture.text();
    EXPECT_TRUE(capture.contains("metric events refused")) << capture.text();
}

TEST(MetricsTaskTest, DoesNothingWithoutAJniEnvironment) {
    JavaVM* vm = testsupport::EmbeddedJvm::vmWithAgentClasses();
    ASSERT_NE(nullptr, vm) << testsupport::EmbeddedJvm::error();
    testsupport::JavaStaticFields sender(testsupport::EmbeddedJvm::env(), MetricsTask::EVENT_SENDER_CLASS);
    const int before = sender.getInt("calls");

    // A virtual machine that has no environment for the calling thread.
    JNIInvokeInterface_ functions = *vm->functions;
    // Only GetEnv is replaced in the copied table; the other entries still lead to the real
    // virtual machine, whose own table stays untouched.
    functions.GetEnv = [](JavaVM*, void** env, jint) -> jint {
        *env = nullptr;
        return JNI_EDETACHED;
    };
    JavaVM detached{&functions};
    testsupport::FakeJavaAgentAccess access;
    access.vm = &detached;
    testsupport::LogCapture capture;
    MetricsTask task(&access, capture.get());
    EXPECT_EQ(nullptr, task.run(nullptr, nullptr));

    testsupport::FakeJavaAgentAccess noVm;
    // Here the access has no virtual machine set, so the task has to stop even before it asks for
    // an environment.
    MetricsTask withoutVm(&noVm, capture.get());
    EXPECT_EQ(nullptr, withoutVm.run(nullptr, nullptr));

    EXPECT_EQ(before, sender.getInt("calls"));
    EXPECT_FALSE(capture.contains("Exception")) << capture.text();
}

}  // namespace
