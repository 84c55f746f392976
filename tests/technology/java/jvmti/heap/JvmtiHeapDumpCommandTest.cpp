// A real JDK 17 virtual machine runs a program with a known heap (qvtest/HeapApp) under the
// shipped agent core (-agentpath); the collector stand-in's controller asks for a simple and an
// extended heap dump, and decodes both on the heap-dump channel. The program goes on and ends
// normally afterwards.
#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <gtest/gtest.h>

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

const std::string FIXTURES = std::string(QV_BINARY_DIR) + "/java-fixtures";

// Commands 11 (simple dump, with a collection first) and 22 (extended dump, strings and field
// values captured) once the program has made its heap, each answered with the status 200 before
// the dump runs.
std::string script(const std::string& readyFile) {
    return R"({"channels": {"Controller": {"commands": [
        {"command": 11, "value": 1, "afterFile": ")" +
           readyFile + R"(", "expect": {"status": 200}},
        {"command": 22, "value": 0, "payload": "0000000100000001", "expect": {"status": 200}}]}}})";
}

int countOf(const std::vector<std::string>& lines, const std::string& fragment) {
    int n = 0;
    for (const std::string& line : lines) n += line.find(fragment) != std::string::npos ? 1 : 0;
    return n;
}

TEST(JvmtiHeapDumpCommandTest, SimpleAndExtendedDumpsOfARunningProgram) {
    testsupport::ScratchDirectory scratch("qvheapcommand");
    const std::string goFile = scratch.file("go");
    const std::string readyFile = scratch.file("ready");
    CollectorStandIn standIn(script(readyFile));
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const std::string agentPath =
        std::string("-agentpath:") + QV_AGENT_CORE_LIBRARY + "=server=127.0.0.1:" + std::to_string(standIn.port()) +
        ",storage=" + scratch.path() + ",agentname=heapapp,loglevelcon=off,loglevelfile=fine,wait=10";
    // The program runs as a child of its own (no thread of this test waits for it), so that the
    // test reads the stand-in meanwhile.
    const std::string outputFile = scratch.file("output");
    const std::string command = testsupport::jvmShellPrefix() + " '" QV_JAVA "' '" + agentPath + "' -cp '" + FIXTURES +
                                "' qvtest.HeapApp '" + goFile + "' '" + readyFile + "' > '" + outputFile + "' 2>&1";
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    apr_proc_t process{};
    ASSERT_TRUE(testsupport::startShell(&process, command, pool));
    const bool ended = standIn.waitFor(90, [](const CollectorStandIn& s) {
        return countOf(s.frames("heapRecord"), "\"record\": \"endDump\"") +
                   countOf(s.frames("heapRecord"), "\"record\": \"abortDump\"") >=
               2;
    });
    testsupport::writeWholeFile(goFile, "go");
    int exitCode = -1;
    apr_exit_why_e why = APR_PROC_EXIT;
    apr_proc_wait(&process, &exitCode, &why, APR_WAIT);
    apr_pool_destroy(pool);
    const std::string output = testsupport::readWholeFile(outputFile);
    ASSERT_TRUE(ended) << standIn.record() << testsupport::agentLogText(scratch.path(), "heapapp");
    EXPECT_EQ(0, exitCode) << output;
    EXPECT_NE(std::string::npos, output.find("heapapp: done")) << output;
    // The other threads are suspended through the agent's JVMTI thread implementation.
    EXPECT_EQ(std::string::npos,
              testsupport::agentLogText(scratch.path(), "heapapp").find("no thread suspender available"));

    const std::vector<std::string> records = standIn.frames("heapRecord");
    EXPECT_EQ(0, countOf(records, "\"record\": \"abortDump\"")) << testsupport::agentLogText(scratch.path(), "heapapp");
    EXPECT_EQ(1, countOf(records, "\"record\": \"startDump\", \"kind\": 33"));
    EXPECT_EQ(1, countOf(records, "\"record\": \"startDump\", \"kind\": 34"));
    // The simple dump's record of the test's own node class counts its 1000 nodes (a class of
    // the JDK may have as many instances).
    std::vector<std::string> nodeRecords;
    for (const std::string& record : records) {
        if (CollectorStandIn::field(record, "record") == "\"simpleRecord\"" &&
            CollectorStandIn::text(CollectorStandIn::field(record, "text")) == "Lqvtest/HeapNode;")
            nodeRecords.push_back(record);
    }
    ASSERT_EQ(1u, nodeRecords.size()) << standIn.record();
    EXPECT_EQ("1000", CollectorStandIn::field(nodeRecords[0], "b")) << nodeRecords[0];
    EXPECT_EQ(1, countOf(records, "\"text\": \"node-7\"")) << "the extended dump's string values";
    EXPECT_GE(countOf(records, "\"record\": \"primitiveFieldValue\""), 1000);
    EXPECT_EQ(2, countOf(standIn.frames("controllerReply"), "\"match\": true"));
}

}  // namespace
