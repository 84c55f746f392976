// A real JDK 17 virtual machine runs the test build of the agent core (on which JVMTI 9 and later
// count as supported) against the collector stand-in. Hot sensor placement: the stand-in sends
// command 7 for a class of the running program, first with the bytes of another class (refused),
// then for a class loader that does not exist (reported freed), then payloads that cannot be read
// and a class that does not exist, last with the class's changed file, after which the program's
// next call answers differently. Late attach with
// debugRetransformNative: the classes already loaded are retransformed.
#include <gtest/gtest.h>

#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/JavaChild.h"
#include "support/base/ScratchDirectory.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::ScratchDirectory;

const std::string FIXTURES = std::string(QV_BINARY_DIR) + "/java-fixtures";

// The text after "prefix" up to the end of its line, or "" when absent.
std::string lineAfter(const std::string& text, const std::string& prefix) {
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return "";
    const size_t start = at + prefix.size();
    return text.substr(start, text.find('\n', start) - start);
}

class JvmtiRedefinitionTest : public ::testing::Test {
protected:
    std::string options(const CollectorStandIn& standIn, const std::string& extra = "") const {
        return "server=127.0.0.1:" + std::to_string(standIn.port()) + ",storage=" + scratch.path() +
               ",agentname=redefineapp,loglevelcon=off,loglevelfile=fine,wait=10,buffers=64" + extra;
    }
    std::string agentLog() const { return testsupport::agentLogText(scratch.path(), "redefineapp"); }

    ScratchDirectory scratch{"qvjvmtiredefine"};
};

TEST_F(JvmtiRedefinitionTest, HotSensorPlacementChangesTheRunningProgram) {
    const std::string original = testsupport::readWholeFile(FIXTURES + "/qvtest/Answer.class");
    const size_t at = original.find("original-answer");
    ASSERT_NE(std::string::npos, at) << "the fixture's answer is in its constant pool";
    std::string changed = original;
    changed.replace(at, 15, "replaced-answer");
    const std::string changedFile = scratch.file("Answer.class");
    ASSERT_TRUE(testsupport::writeWholeFile(changedFile, changed));
    const std::string otherFile = FIXTURES + "/qvtest/Plain.class";

    auto redefine = [](const std::string& file, int loader, const std::string& expect, const std::string& extra) {
        return "{\"command\": 7" + extra + ", \"redefine\": {\"classes\": [{\"name\": \"qvtest.Answer\", \"classFile\": \"" +
               file + "\", \"loader\": " + std::to_string(loader) + "}]}, \"expect\": " + expect + "}";
    };
    // The first command waits until the program has asked once.
    const std::string ready = scratch.file("ready");
    const std::string script =
        "{\"channels\": {\"Controller\": {\"commands\": [" +
        redefine(otherFile, 0, "{\"freedLoaders\": [], \"status\": 500, \"errors\": [[0, 69]]}",
                 ", \"afterFile\": \"" + ready + "\"") +
        ", " + redefine(changedFile, 424242, "{\"freedLoaders\": [424242], \"status\": 200}", "") +
        // Payloads cut short or announcing more classes than they hold, and a class that does not
        // exist: the program runs on.
        ", {\"command\": 7, \"redefine\": {\"classes\": [{\"name\": \"qvtest.Answer\", \"classFile\": \"" +
        changedFile + "\"}], \"cut\": 40}, \"expect\": {\"failure\": 103}}" +
        ", " + redefine(changedFile, 0, "{\"failure\": 103}", ", \"value\": 2") +
        ", {\"command\": 7, \"redefine\": {\"classes\": [{\"name\": \"qvtest.NoSuchAnswer\", \"classHex\": "
        "\"cafebabe\"}]}, \"expect\": {\"freedLoaders\": [], \"status\": 200}}, " +
        redefine(changedFile, 0, "{\"freedLoaders\": [], \"status\": 200}", "") + "]}}}";
    CollectorStandIn standIn(script);
    ASSERT_TRUE(standIn.ready()) << standIn.output();

    const std::string agentPath = std::string("-agentpath:") + QV_AGENT_CORE_TESTVM_LIBRARY + "=" + options(standIn);
    testsupport::ChildResult result = testsupport::runChild(
        {QV_JAVA, agentPath, "-cp", FIXTURES, "qvtest.Answer", "60", ready}, testsupport::jvmSanitizerEnvironment());
    EXPECT_EQ(0, result.exitStatus) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("first=original-answer")) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("then=replaced-answer")) << result.output << "\n" << agentLog();

    ASSERT_TRUE(standIn.waitForFrames("controllerReply", 6, 20)) << standIn.record();
    for (const std::string& reply : standIn.frames("controllerReply")) {
        EXPECT_EQ("true", CollectorStandIn::field(reply, "match")) << reply;
    }
    const std::string log = agentLog();
    for (const char* line : {"qvtest.Answer not redefined. Error code 69.",
                             "Skipping Class qvtest.Answer for Hot Sensor Placement, because classloader with id "
                             "424242 has been freed!",
                             "qvtest.Answer successfully redefined.",
                             "  1 error(s) occurred, 0/1 class(es) redefined in 1 step(s).",
                             "  0 error(s) occurred, 1/1 class(es) redefined in 1 step(s)."}) {
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
    }
}

TEST_F(JvmtiRedefinitionTest, LateAttachRetransformsTheLoadedClasses) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    testsupport::AttachableJavaApp app(FIXTURES, scratch);
    ASSERT_FALSE(app.pid().empty()) << app.output();
    testsupport::ChildResult attach =
        app.attach(QV_AGENT_CORE_TESTVM_LIBRARY, options(standIn, ",debugRetransformNative=true"));
    EXPECT_NE(std::string::npos, attach.output.find("return code: 0")) << attach.output;
    bool done = false;
    for (int i = 0; i < 600 && !done; ++i) {
        const std::string log = agentLog();
        done = log.find("Successfully transformed") != std::string::npos ||
               log.find("Could not retransform classes") != std::string::npos;
        if (!done) apr_sleep(apr_time_from_msec(100));
    }
    EXPECT_EQ(0, app.finish()) << app.output();

    const std::string log = agentLog();
    EXPECT_NE(std::string::npos, log.find("Starting retransform Thread.")) << log;
    const std::string chosen = lineAfter(log, "About to retransform ");
    ASSERT_FALSE(chosen.empty()) << log;
    // How many classes the JDK has loaded by then is the JDK's own figure; what is the agent's is
    // that every class chosen was transformed, the program's own among them.
    EXPECT_GT(std::atoi(chosen.c_str()), 0) << log;
    EXPECT_EQ(chosen, lineAfter(log, "Successfully transformed ")) << log;
    // A class the program loaded before the attach went to the collector.
    bool sent = false;
    for (const std::string& request : standIn.frames("request")) {
        sent = sent || CollectorStandIn::field(request, "className") == "\"qvtest/AgentApp\"";
    }
    EXPECT_TRUE(sent) << standIn.record();
}

}  // namespace
