// A late attach with debugRetransformNative in the embedded JVM, against the collector stand-in,
// with JVMTI 17 counted as supported (as in the test build of the library): the retransformer
// thread retransforms the classes already loaded, and afterwards no class keeps the mark -1,
// read with the agent's own JVMTI environment, whose tags they are.
#include <gtest/gtest.h>
#include <jvmti.h>

#include <apr_time.h>

#include <string>

#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/base/ScratchDirectory.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiRetransformer.h"
#include "util/Log.h"

// As the test build of the library: JVMTI 9 and later count as supported.
extern "C" int qv_jvmti_test_build_supports_modern_versions(void) { return 1; }

namespace {

using technology::java::jvmti::JvmtiAgent;
using technology::java::jvmti::JvmtiRetransformer;
using testsupport::EmbeddedJvm;

std::string logOf(JvmtiAgent* agent) {
    util::Log* log = agent->getLog();
    log->flush();
    return testsupport::readWholeFile(log->getFileName().c_str());
}

TEST(JvmtiLateAttachTest, LoadedClassesAreRetransformedAndKeepNoMark) {
    JNIEnv* env = EmbeddedJvm::env();
    ASSERT_NE(nullptr, env) << EmbeddedJvm::error();
    // A class of the program loaded before the attach.
    jclass fixture = env->FindClass("qvtest/Plain");
    ASSERT_NE(nullptr, fixture);
    testsupport::CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    testsupport::ScratchDirectory storage("qvjvmtilateattach");
    const std::string options = "server=127.0.0.1:" + std::to_string(standIn.port()) +
                                ",wait=10,agentname=lateattach,loglevelcon=off,loglevelfile=fine,storage=" +
                                storage.path() + ",debugRetransformNative=true";
    ASSERT_EQ(0, JvmtiAgent::onAttach(EmbeddedJvm::vm(), options.c_str()));
    JvmtiAgent* agent = JvmtiAgent::getInstance();
    ASSERT_NE(nullptr, agent);

    std::string log;
    for (int i = 0; i < 600; ++i) {
        log = logOf(agent);
        if (log.find("Successfully transformed") != std::string::npos ||
            log.find("Could not retransform classes") != std::string::npos) {
            break;
        }
        apr_sleep(apr_time_from_msec(100));
    }
    EXPECT_NE(std::string::npos, log.find("Starting retransform Thread.")) << log;
    EXPECT_NE(std::string::npos, log.find("About to retransform ")) << log;
    ASSERT_NE(std::string::npos, log.find("Successfully transformed ")) << log;

    bool sent = false;
    for (const std::string& request : standIn.frames("request")) {
        sent = sent || testsupport::CollectorStandIn::field(request, "className") == "\"qvtest/Plain\"";
    }
    EXPECT_TRUE(sent) << "the class loaded before the attach went to the collector";

    jvmtiEnv* jvmti = agent->getJvmti();
    jint count = 0;
    jclass* classes = nullptr;
    ASSERT_EQ(JVMTI_ERROR_NONE, jvmti->GetLoadedClasses(&count, &classes));
    int marked = 0;
    bool fixtureListed = false;
    for (jint i = 0; i < count; ++i) {
        jlong tag = 0;
        if (jvmti->GetTag(classes[i], &tag) == JVMTI_ERROR_NONE && tag == JvmtiRetransformer::MARK) ++marked;
        fixtureListed = fixtureListed || env->IsSameObject(classes[i], fixture);
        env->DeleteLocalRef(classes[i]);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(classes));
    EXPECT_TRUE(fixtureListed) << "the class loaded before the attach is among those read";
    EXPECT_EQ(0, marked) << "classes still carrying the retransformer's mark";

    JvmtiAgent::VMDeath(jvmti, env);
    env->DeleteLocalRef(fixture);
}

}  // namespace
