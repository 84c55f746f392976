// Start-up of a small Java program (qvtest.HookApp, one call of its entry method Orders.place) with
// the agent core loaded and the collector stand-in instrumenting its classes, beside the same
// program without the agent, in the same run. Each iteration is one whole virtual machine, from
// the start of java to its exit (wall time).
//
//   BM_Startup_NoAgent             java -cp <fixtures> qvtest.HookApp place
//   BM_Startup_AgentInstrumenting/default_timer
//                                  the same with -agentpath: the test build of the agent core
//                                  (JVMTI 9 and later count as supported), registered with the
//                                  stand-in, every class through the class-file load hook to the
//                                  stand-in and back, qvtest.Orders and qvtest.Stock instrumented
//                                  by the stand-in's instrumenter (started and warmed by one
//                                  untimed run). "classes" counts the class files that reached
//                                  the stand-in per run, "dropped" the events that the pings and
//                                  shut-down warnings of all runs counted as dropped.
//   BM_Startup_AgentInstrumenting/posix_timer
//                                  the same with hirestimer=posix: the default timer choice
//                                  checks each candidate against the system clock over 10 ms at
//                                  start-up; this one takes the POSIX timer unchecked.
//   .../default_timer_no_jvm_metrics, .../posix_timer_no_jvm_metrics
//                                  the same two with the stand-in's agent classes told not to
//                                  read the JVM's management beans (-Dqvstandin.jvmmetrics=off):
//                                  the shut-down's last run of the metrics task then initialises
//                                  no JVM management, which is the cost of those classes, not of
//                                  the agent.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "BenchRuntime.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/EventBooks.h"
#include "support/base/JavaChild.h"
#include "support/base/ScratchDirectory.h"

namespace {

using testsupport::CollectorStandIn;

const std::string FIXTURES = std::string(QV_BINARY_DIR) + "/java-fixtures";

std::vector<std::string> program(const std::string& agentPath, const char* property = "") {
    std::vector<std::string> arguments = {QV_JAVA};
    if (!agentPath.empty()) arguments.push_back(agentPath);
    if (*property != '\0') arguments.push_back(property);
    for (const char* argument : {"-cp", FIXTURES.c_str(), "qvtest.HookApp", "place"}) arguments.push_back(argument);
    return arguments;
}

size_t classRequests(const CollectorStandIn& standIn) {
    size_t n = 0;
    for (const std::string& frame : standIn.frames("request")) {
        const std::string request = CollectorStandIn::field(frame, "request");
        if (request == "3" || request == "6") ++n;
    }
    return n;
}

void BM_Startup_NoAgent(benchmark::State& state) {
    for (auto _ : state) {
        const testsupport::ChildResult result = testsupport::runChild(program(""), {});
        if (result.exitStatus != 0) state.SkipWithError(result.output.c_str());
    }
}
BENCHMARK(BM_Startup_NoAgent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_Startup_AgentInstrumenting(benchmark::State& state, const char* timerOption, const char* property) {
    CollectorStandIn::Options options;
    options.script = R"({"channels": {"Instrumentation": {"sensors": ["qvtest.Orders.*", "qvtest.Stock.*"]}}})";
    options.instrumenter = true;
    options.maxSeconds = 600;
    CollectorStandIn standIn(options);
    if (!standIn.ready()) {
        state.SkipWithError("the collector stand-in did not start");
        return;
    }
    testsupport::ScratchDirectory storage("qvstartupbench");
    const std::string agentPath = std::string("-agentpath:") + QV_AGENT_CORE_TESTVM_LIBRARY +
                                  "=server=127.0.0.1:" + std::to_string(standIn.port()) + ",storage=" + storage.path() +
                                  ",agentname=startupbench,loglevelcon=off,loglevelfile=info,wait=10" + timerOption;
    // Untimed: the instrumenter's own virtual machine starts with the first class it is given.
    testsupport::runChild(program(agentPath, property), {});
    size_t before = classRequests(standIn);
    size_t runs = 0;
    for (auto _ : state) {
        const testsupport::ChildResult result = testsupport::runChild(program(agentPath, property), {});
        if (result.exitStatus != 0) state.SkipWithError(result.output.c_str());
        ++runs;
    }
    if (runs > 0) {
        state.counters["classes"] = static_cast<double>(classRequests(standIn) - before) / static_cast<double>(runs);
    }
    const testsupport::EventBooks books =
        testsupport::readEventBooks(&standIn, testsupport::agentLogText(storage.path(), "startupbench"));
    state.counters["dropped"] = static_cast<double>(books.pingDiscarded + books.unreportedEvents);
}
constexpr const char* NO_JVM_METRICS = "-Dqvstandin.jvmmetrics=off";
BENCHMARK_CAPTURE(BM_Startup_AgentInstrumenting, default_timer, "", "")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_Startup_AgentInstrumenting, posix_timer, ",hirestimer=posix", "")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_Startup_AgentInstrumenting, default_timer_no_jvm_metrics, "", NO_JVM_METRICS)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_Startup_AgentInstrumenting, posix_timer_no_jvm_metrics, ",hirestimer=posix", NO_JVM_METRICS)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
