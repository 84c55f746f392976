// The .NET part of scripts/demo end to end: the demo's application (tests/technology/dotnet/demo)
// against the stand-in with the demo's script, then the report over what the stand-in recorded.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"

namespace {

using testsupport::CollectorStandIn;

// The command's standard output and error, and its exit status (-1 when it did not end normally).
std::string runCommand(const std::string& command, int& status) {
    std::string output;
    status = -1;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
    const int ended = pclose(pipe);
    if (ended != -1 && WIFEXITED(ended)) status = WEXITSTATUS(ended);
    return output;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

TEST(DotNetDemoTest, TheReportShowsTheApplicationsTransactionModulesAndDumps) {
    testsupport::ScratchDirectory work("qvdotnetdemo");
    std::string script = testsupport::readWholeFile(std::string(QV_SOURCE_DIR) + "/tests/technology/dotnet/demo/standin.json");
    ASSERT_FALSE(script.empty());
    for (size_t at = script.find("@WORK@"); at != std::string::npos; at = script.find("@WORK@", at)) {
        script.replace(at, 6, work.path());
    }
    CollectorStandIn standIn(script);
    ASSERT_TRUE(standIn.ready()) << standIn.output();

    // The application's own bound for each of its waits is at most 30 s; the whole run 120 s.
    int status = 0;
    const std::string program = runCommand("timeout 120 " + quoted(std::string(QV_BINARY_DIR) + "/tests/qvdotnetdemo") +
                                               " " + std::to_string(standIn.port()) + " " + quoted(work.path()),
                                           status);
    ASSERT_EQ(0, status) << program;
    // The body installed at the compilation is the stand-in's golden one for that method.
    EXPECT_NE(std::string::npos, program.find("installed its rewritten body (11 bytes: 2a00280100000a02280200)")) << program;
    EXPECT_NE(std::string::npos, program.find("loaded the profiler through " + work.path() + "/install/agent/lib64/libqvagent.so"))
        << program;

    // The agent's event stream ends with its shut-down.
    ASSERT_TRUE(standIn.waitFor(30, [](const CollectorStandIn& s) { return !s.frames("event", "EventSenderEOF").empty(); }))
        << standIn.record();
    const std::string record = work.file("record.jsonl");
    ASSERT_TRUE(testsupport::writeWholeFile(record, standIn.record()));
    const std::string report = runCommand(
        "python3 " + quoted(std::string(QV_SOURCE_DIR) + "/tools/collector/report.py") + " " + quoted(record), status);
    ASSERT_EQ(0, status) << report;

    // The call's duration is its exit's tick count less its entry's, at the agent's rate.
    const std::vector<std::string> ticks = standIn.frames("ticks");
    const std::vector<std::string> entries = standIn.frames("event", "MethodEntry");
    const std::vector<std::string> exits = standIn.frames("event", "MethodExit");
    ASSERT_EQ(1u, ticks.size()) << standIn.record();
    ASSERT_EQ(1u, entries.size()) << standIn.record();
    ASSERT_EQ(1u, exits.size()) << standIn.record();
    const long long took = std::stoll(CollectorStandIn::field(exits[0], "tickCount")) -
                           std::stoll(CollectorStandIn::field(entries[0], "tickCount"));
    const long long perSecond = std::stoll(CollectorStandIn::field(ticks[0], "ticksPerSecond"));
    const std::string tree =
        "\n    Shop.Orders.Place(7) -> 3  " + CollectorStandIn::reportTiming(took, took, perSecond) + "\n";
    const struct {
        const char* what;
        const char* line;
    } shown[] = {
        {"the transaction tree", tree.c_str()},
        {"the instrumented module", "\n  Shop.dll (module 2 of dotnetshop), file uploaded (25 bytes): instrumented (metadata delta of 99 bytes)\n"},
        {"the core library offered", "\n  mscorlib.dll (module 1 of dotnetshop): not instrumented\n"},
        {"the other module offered", "\n  Shop.Data.dll (module 3 of dotnetshop): not instrumented\n"},
        {"the thread dump", "\nThread dump: 2 threads (1 runnable, 1 waiting), 0 monitors\n"},
        {"the heap dump", "\nHeap dump: 2 classes, 3 instances"},
        {"the path's events", "EndPath 1, "},
        {"the method's events", "MethodEntry 1, MethodExit 1, MethodId 1, "},
        {"the drops", "\n  dropped by the agents, as their pings report: 0 discarded, 0 skipped in paths\n"},
        {"the runtime", "\nNote: a real .NET runtime cannot load this build; the test runtime played the application\n"},
    };
    for (const auto& s : shown) {
        EXPECT_NE(std::string::npos, report.find(s.line)) << s.what << "\n" << report;
    }
    // One transaction, of the demo's agent, ended.
    EXPECT_EQ(0u, report.find("Transactions\n  path tag ")) << report;
    EXPECT_EQ(std::string::npos, report.find("(not ended)")) << report;
    EXPECT_EQ(std::string::npos, report.find("(no exit received)")) << report;
}

}  // namespace
