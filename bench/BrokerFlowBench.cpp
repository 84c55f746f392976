// Cost of a message through a three-node flow of the test broker (MQInput, Compute, MQOutput
// writing the message's headers to an in-process queue), on the flow's thread: the broker alone
// (no user exit registered, the nodes doing their work) and, in the same run, with the broker
// agent's user exit sending each message's path (root path, three entries, the MQ identity link,
// three exits, the path's end) to the collector stand-in. The time columns are the flow thread's;
// "dropped" counts the agent's events dropped during the figure (a figure taken while events were
// dropped is not comparable with one taken without). Each figure also runs on four flow threads at
// once over the same flow and queue, the time column then being each thread's per message. The
// figures' repetitions are interleaved (--benchmark_enable_random_interleaving=false takes them
// one figure after the other).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication/EventSender.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/ScopedVariable.h"
#include "support/broker/BrokerNodes.h"
#include "support/broker/BrokerScene.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/wsmb/MBAgent.h"

#include "BenchRuntime.h"

namespace {

using testsupport::broker::BrokerDriver;
using testsupport::broker::BrokerNode;
using testsupport::broker::Flow;
using testsupport::broker::MessageTrees;
using testsupport::broker::MqQueues;
using testsupport::broker::TreeElement;

constexpr const char* QUEUE = "ORDERS.OUT";

// The flow of both figures over driver.
Flow threeNodeFlow(BrokerDriver& driver, MqQueues& queues) {
    Flow flow;
    flow.input = &driver.node("ComIbmMQInputNode", "In", "Orders");
    flow.steps.push_back({&driver.node("ComIbmComputeNode", "Compute", "Orders"), false, 0});
    flow.steps.push_back({&driver.node("ComIbmMQOutputNode", "Out", "Orders"), true, 0, queues.output(QUEUE)});
    return flow;
}

// One message: the trees an MQInput node reads, the flow, the queue drained again.
void oneMessage(BrokerDriver& driver, const Flow& flow, MqQueues& queues, const std::vector<uint8_t>& incoming) {
    std::unique_ptr<MessageTrees> trees = MqQueues::decode(incoming, "ORDERS.IN");
    if (trees == nullptr) throw std::runtime_error("the incoming message does not decode");
    trees->message.root.child("XMLNSC")->add("order").character("42");
    driver.runMessage(flow, *trees);
    std::vector<uint8_t> written;
    queues.get(QUEUE, written);
    benchmark::DoNotOptimize(written.data());
}

std::vector<uint8_t> incomingMessage() {
    TreeElement root;
    return MqQueues::encode(root, std::vector<uint8_t>(24, 'M'));
}

uint64_t droppedEvents(technology::wsmb::MBAgent* agent) {
    agent::communication::EventSender* sender = agent != nullptr ? agent->getEventSender() : nullptr;
    if (sender == nullptr) return 0;
    uint64_t dropped = 0;
    for (int32_t type = 0; type < 256; ++type) dropped += sender->getDroppedEventCount(type);
    return dropped;
}

// Waits (bounded) until the agent has handed every event of the figures before to the socket, and
// a little longer for the stand-in to read what the socket holds, so that a figure does not start
// behind the stand-in's backlog of the one before it.
void settle(technology::wsmb::MBAgent* agent) {
    agent::communication::EventSender* sender = agent != nullptr ? agent->getEventSender() : nullptr;
    const auto* buffers =
        sender != nullptr ? dynamic_cast<const technology::shared::FixedSizeBufferManager*>(sender->getBufferManager())
                          : nullptr;
    if (buffers == nullptr) return;
    testsupport::eventually([buffers] { return buffers->getQueuedCount() == 0; }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void BM_FlowWithoutExit(benchmark::State& state) {
    BrokerDriver driver;
    MqQueues queues;
    const Flow flow = threeNodeFlow(driver, queues);
    const std::vector<uint8_t> incoming = incomingMessage();
    for (auto _ : state) oneMessage(driver, flow, queues, incoming);
    state.counters["dropped"] = 0;
}
BENCHMARK(BM_FlowWithoutExit)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4);

// The agent in this process, registered with the scene's driver and connected to the stand-in;
// made once, for every run of the figure with the exit.
struct ExitRig {
    ExitRig() : standIn(options()), scene("127.0.0.1:" + std::to_string(standIn.port())) {
        if (!standIn.ready()) throw std::runtime_error("the collector stand-in did not start");
        technology::wsmb::initializeUserExits();
        agent = technology::wsmb::getAgent();
        if (agent == nullptr) throw std::runtime_error("the user exit made no agent");
        agent->lazyInit();
        if (!testsupport::eventually([this] { return agent->canSendEvents() && agent->isCapturing(); })) {
            throw std::runtime_error("the agent did not connect");
        }
        flow = threeNodeFlow(scene.driver, queues);
    }
    ~ExitRig() { technology::wsmb::terminateUserExits(); }

    static testsupport::CollectorStandIn::Options options() {
        testsupport::CollectorStandIn::Options o;
        o.countEvents = true;
        o.maxSeconds = 900;
        return o;
    }

    testsupport::CollectorStandIn standIn;
    testsupport::broker::BrokerScene scene;
    // The agent logs what a deployment would: info and above (the scene asks for every level).
    testsupport::ScopedVariable fileLevel{"QV_LOGLEVELFILE", "info"};
    MqQueues queues;
    Flow flow;
    technology::wsmb::MBAgent* agent = nullptr;
};

std::unique_ptr<ExitRig> exitRig;
std::once_flag exitRigMade;

void BM_FlowWithExit(benchmark::State& state) {
    std::call_once(exitRigMade, [] { exitRig = std::make_unique<ExitRig>(); });
    const std::vector<uint8_t> incoming = incomingMessage();
    if (state.thread_index() == 0) {
        // The figure without the exit may have run in between, over a driver of its own.
        exitRig->scene.driver.makeCurrent();
        settle(exitRig->agent);
    }
    const uint64_t droppedBefore = droppedEvents(exitRig->agent);
    for (auto _ : state) oneMessage(exitRig->scene.driver, exitRig->flow, exitRig->queues, incoming);
    // Counters add up over the threads: the first thread's difference covers the whole figure.
    if (state.thread_index() == 0) {
        state.counters["dropped"] = static_cast<double>(droppedEvents(exitRig->agent) - droppedBefore);
    }
}
BENCHMARK(BM_FlowWithExit)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4);

}  // namespace

// Its own main: the tests' support library, linked for the broker driver, has one too; the agent
// goes before the program ends. The repetitions of the figures run interleaved unless the command
// line says otherwise: this machine's speed changes by itself over seconds, and two figures taken
// one after the other can fall on either side of such a change, which their difference then shows.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    char interleaved[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleaved);
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    exitRig.reset();
    benchmark::Shutdown();
    return 0;
}
