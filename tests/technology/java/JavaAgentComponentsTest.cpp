/*
 * Starts a Java agent inside an embedded JVM and checks which concrete components it creates,
 * using dynamic_cast on what its getters and factory return. It then follows the metrics timer
 * from start to shutdown, through the live Java threads and the static fields of a Java class that
 * records each call. The configuration must come first, as the time provider and environment are
 * examined right after it, and the event sender is started last.
 */
#include <gtest/gtest.h>

#include <memory>

#include "agent/Controller.h"
#include "agent/communication/EventSender.h"
#include "support/java/EmbeddedJvm.h"
#include "support/java/JavaStaticFields.h"
#include "support/java/JavaThreads.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/JavaController.h"
#include "technology/java/JavaEnvironment.h"
#include "technology/java/JavaEventSender.h"
#include "technology/java/JavaTimeProvider.h"
#include "technology/java/shared/MetricsTask.h"

namespace {

using testsupport::eventually;

// The Java agent makes the Java forms of its environment, time provider, controller and event
// sender, and its event sender runs the Java tasks on the metrics timer.
TEST(JavaAgentComponentsTest, TheJavaAgentUsesItsJavaComponents) {
    JavaVM* vm = testsupport::EmbeddedJvm::vmWithAgentClasses();
    ASSERT_NE(nullptr, vm) << testsupport::EmbeddedJvm::error();
    testsupport::JavaStaticFields javaSender(testsupport::EmbeddedJvm::env(),
                                             technology::java::shared::MetricsTask::EVENT_SENDER_CLASS);
    testsupport::TestJavaAgent agent;
    agent.record = false;
    ASSERT_EQ(0, agent.initConfiguration(2, vm, "server=127.0.0.1:1,wait=0"));

    EXPECT_NE(nullptr, dynamic_cast<technology::java::JavaTimeProvider*>(agent.getTimeProvider()));
    EXPECT_NE(nullptr, dynamic_cast<technology::java::JavaEnvironment*>(agent.getEnvironment()));
    std::unique_ptr<agent::Controller> controller(agent.createJavaController());
    EXPECT_NE(nullptr, dynamic_cast<technology::java::JavaController*>(controller.get()));
    controller.reset();

    agent.setAgentClassesDefined(true);
    // The counter is a static Java field that outlives any one agent in this JVM, so the test
    // compares against its value before the start instead of assuming zero.
    const int before = javaSender.getInt("calls");
    ASSERT_TRUE(agent.startEventSender());
    EXPECT_NE(nullptr, dynamic_cast<technology::java::JavaEventSender*>(agent.getEventSender()));
    // The timer thread appears some time after startEventSender returns, so its presence is polled
    // for.
    ASSERT_TRUE(eventually(
        [] { return testsupport::liveJavaThreadsNamed(technology::java::JavaEventSender::METRICS_TIMER_THREAD) == 1; }));
    agent.shutdown();
    // Exactly one call is expected between start and shutdown, so a periodic run falling in
    // between would break this check.
    EXPECT_EQ(before + 1, javaSender.getInt("calls")) << "the metrics task runs once more as the sender stops";
    // The last call must have come from the timer's own thread and not from the one calling
    // shutdown.
    EXPECT_EQ("qvmetricstimer", javaSender.getString("lastThread"));
    EXPECT_TRUE(eventually(
        [] { return testsupport::liveJavaThreadsNamed(technology::java::JavaEventSender::METRICS_TIMER_THREAD) == 0; }));
}

}  // namespace
