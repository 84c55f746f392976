// ctest-labels: threads
// The JVMTI agent's start decision in the embedded JVM, loaded there as on a late attach (without
// a collector): on a virtual machine whose vendor needs it, the start waits for the kept thread's
// start event and then runs on the attached "qvagentstarter" thread, which unload joins; further
// loads change nothing and further attaches are refused.
#include <gtest/gtest.h>
#include <jvmti.h>

#include <string>

#include "support/java/EmbeddedJvm.h"
#include "support/base/ScratchDirectory.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "util/Log.h"

namespace {

using technology::java::jvmti::JvmtiAgent;
using testsupport::EmbeddedJvm;

TEST(JvmtiAgentStartTest, AFujitsuMachineStartsOnTheAgentStarterThread) {
    JNIEnv* env = EmbeddedJvm::env();
    ASSERT_NE(nullptr, env) << EmbeddedJvm::error();
    testsupport::ScratchDirectory storage("qvjvmtistart");
    const std::string options = "server=127.0.0.1:1,wait=0,agentname=jvmtistart,loglevelcon=off,storage=" +
                                storage.path() + ",debugJavaAgentNative=true";
    ASSERT_EQ(0, JvmtiAgent::onLoad(EmbeddedJvm::vm(), options.c_str()));
    JvmtiAgent* agent = JvmtiAgent::getInstance();
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ(0, JvmtiAgent::onLoad(EmbeddedJvm::vm(), options.c_str())) << "a second load changes nothing";
    EXPECT_EQ(agent, JvmtiAgent::getInstance());
    EXPECT_EQ(-1, JvmtiAgent::onAttach(EmbeddedJvm::vm(), options.c_str()));
    EXPECT_GT(agent->getInstrumentationState(), 0) << "instrumentation disabled";

    // A thread whose start was not seen: VMInit keeps it, its start event starts the agent.
    agent->setVendorOverride("FUJITSU LIMITED");
    jclass threadClass = env->FindClass("java/lang/Thread");
    jobject thread = env->NewObject(threadClass, env->GetMethodID(threadClass, "<init>", "()V"));
    ASSERT_NE(nullptr, thread);
    JvmtiAgent::VMInit(agent->getJvmti(), env, thread);
    EXPECT_FALSE(agent->isInitialized()) << "the start waits for the kept thread";
    JvmtiAgent::ThreadStart(agent->getJvmti(), env, thread);
    JvmtiAgent::onUnload();
    EXPECT_TRUE(agent->isInitialized()) << "started on the agent-starter thread, which unload joined";

    util::Log* log = agent->getLog();
    log->flush();
    const std::string text = testsupport::readWholeFile(log->getFileName().c_str());
    for (const char* fragment : {"VMInit (0x", "Trying to attach qvagentstarter thread to start other agent threads...",
                                 "Successfully attached qvagentstarter thread !",
                                 "Java 9 is not supported by this Agent!", "CONTINUING WITHOUT INSTRUMENTATION",
                                 "Agent_OnUnload"}) {
        EXPECT_NE(std::string::npos, text.find(fragment)) << fragment << "\n" << text;
    }
    JvmtiAgent::VMDeath(agent->getJvmti(), env);
    EXPECT_TRUE(agent->isShutDown());
    env->DeleteLocalRef(thread);
    env->DeleteLocalRef(threadClass);
}

}  // namespace
