// ctest-labels: threads
// Messages through flows of the test broker, with the agent connected to the collector stand-in:
// the path each message becomes (entries and exits of the nodes in order, the path's start and
// end, links and exception events), the tag and MQ identity carried in the messages' headers,
// and the node stack and thread chainlet left behind.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/broker/BrokerScene.h"
#include "technology/wsmb/MBAgent.h"
#include "technology/wsmb/MBChainlet.h"

namespace {

namespace host = platform::host::broker;
using technology::wsmb::MBAgent;
using testsupport::CollectorStandIn;
using testsupport::broker::BrokerNode;
using testsupport::broker::BrokerScene;
using testsupport::broker::Flow;
using testsupport::broker::MessageTrees;
using testsupport::broker::TreeElement;

using Trace = std::vector<std::string>;

const std::set<std::string> PATH_EVENTS = {"StartRootPath",   "StartPath",     "StartLinkedRootPath", "EndPath",
                                           "MethodEntry",     "MethodExit",    "MethodException",     "Exception",
                                           "InsertLink",      "InsertAsyncLink", "InsertCustomLink"};

std::string text(const std::string& line, const std::string& key) {
    return CollectorStandIn::text(CollectorStandIn::field(line, key));
}

TreeElement& folder(TreeElement& parent, const std::string& name) {
    TreeElement& made = parent.add(name);
    made.type = 1 << host::ELEMENT_TYPE_SHIFT;
    return made;
}

TreeElement& bytes(TreeElement& parent, const std::string& name, const std::vector<uint8_t>& value) {
    TreeElement& made = parent.add(name);
    made.valueType = host::VALUE_BYTE_ARRAY;
    made.bytes = value;
    return made;
}

class MBFlowEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standIn.ready()) << standIn.output();
        scene = std::make_unique<BrokerScene>("127.0.0.1:" + std::to_string(standIn.port()));
        technology::wsmb::initializeUserExits();
        agent = technology::wsmb::getAgent();
        ASSERT_NE(nullptr, agent);
        agent->lazyInit();
        ASSERT_TRUE(testsupport::eventually([this] { return agent->canSendEvents() && agent->isCapturing(); }))
            << standIn.record();
    }

    void TearDown() override {
        if (technology::wsmb::getAgent() != nullptr) technology::wsmb::terminateUserExits();
    }

    std::string log() {
        agent->getLog()->flush();
        return scene->agentLog();
    }

    BrokerNode& node(const std::string& type, const std::string& label) {
        return scene->driver.node(type, label, "Orders");
    }

    // The events of the paths so far, once paths EndPath events have arrived, each as its name
    // and what identifies it: the node's label for entries and exits, the origin for starts, the
    // kind for links, the method id for exception events.
    Trace trace(size_t paths) {
        EXPECT_TRUE(standIn.waitFor(30, [paths](const CollectorStandIn& s) {
            return s.frames("event", "EndPath").size() >= paths;
        })) << standIn.record();
        std::map<std::string, std::string> labels;  // method id -> label
        for (const std::string& request : standIn.frames("request")) {
            if (CollectorStandIn::field(request, "request") == "24") {
                labels[CollectorStandIn::field(request, "id")] = text(request, "method");
            }
        }
        std::map<std::string, std::string> entered;  // serial -> label
        Trace out;
        events.clear();
        for (const std::string& line : standIn.frames("event")) {
            const std::string name = text(line, "event");
            if (PATH_EVENTS.count(name) == 0) continue;
            events.push_back(line);
            std::string item = name;
            if (name == "MethodEntry") {
                const std::string label = labels[CollectorStandIn::field(line, "methodId")];
                entered[CollectorStandIn::field(line, "serialNo")] = label;
                item += " " + label;
            } else if (name == "MethodExit" || name == "MethodException") {
                item += " " + entered[CollectorStandIn::field(line, "serialNo")];
            } else if (name == "StartPath" || name == "StartLinkedRootPath") {
                item += " " + CollectorStandIn::field(line, "originCode");
            } else if (name.rfind("Insert", 0) == 0) {
                item += " " + CollectorStandIn::field(line, "taggingSensorId");
            } else if (name == "Exception") {
                item += " " + labels[CollectorStandIn::field(line, "methodId")];
            }
            out.push_back(item);
        }
        return out;
    }

    // The event of trace()'s list at index.
    const std::string& event(size_t index) { return events.at(index); }

    CollectorStandIn standIn;
    std::unique_ptr<BrokerScene> scene;
    MBAgent* agent = nullptr;
    std::vector<std::string> events;
};

// --- a whole message ------------------------------------------------------------------------------

TEST_F(MBFlowEventsTest, AFullFlowBecomesOnePathWithTheNodesNestedInOrder) {
    Flow flow;
    flow.input = &node("ComIbmMQInputNode", "In");
    flow.steps.push_back({&node("ComIbmComputeNode", "Compute"), false, 0});
    flow.steps.push_back({&node("ComIbmMQOutputNode", "Out"), true, 0});
    auto trees = BrokerScene::sampleTrees();
    TreeElement& written = folder(folder(folder(trees->localEnvironment.root, "WrittenDestination"), "MQ"),
                                  "DestinationData");
    bytes(written, "msgId", {'M', 0x00, 0x01});
    bytes(written, "correlId", {'C'});
    written.add("queueManagerName").character("QMOUT   ");
    written.add("queueName").character("ORDERS.OUT      ");
    scene->driver.runMessage(flow, *trees);

    EXPECT_EQ((Trace{"StartRootPath", "MethodEntry In", "MethodEntry Compute", "MethodEntry Out", "InsertCustomLink 8",
                     "MethodExit Out", "MethodExit Compute", "MethodExit In", "EndPath"}),
              trace(1))
        << standIn.record();
    // The MQ identity of the written message is the link and the output node's exit attachment.
    EXPECT_EQ("\"014d000143514d4f5554004f52444552532e4f555400\"", CollectorStandIn::field(event(4), "customTag"))
        << event(4);
    EXPECT_EQ("[4]", CollectorStandIn::field(event(5), "attachmentKinds")) << event(5);
    EXPECT_NE(std::string::npos, event(5).find("ORDERS.OUT")) << event(5);
    EXPECT_EQ("[]", CollectorStandIn::field(event(6), "attachmentKinds")) << event(6);
    // The thread keeps nothing once the transaction has ended.
    EXPECT_EQ(nullptr, agent->getThreadChainlet());
    EXPECT_NE(std::string::npos, log().find("Failed to get MQ tagging information for starting path: no msgid no queuename"));
}

TEST_F(MBFlowEventsTest, AThreadStillHoldingAChainletReleasesItAtTheNextInput) {
    agent->getDebugFlags()->debugChainletWSMBNative.set(true);
    const testsupport::broker::Registration* exit = scene->driver.registered();
    ASSERT_NE(nullptr, exit);
    BrokerNode& input = node("ComIbmMQInputNode", "In");
    auto trees = BrokerScene::sampleTrees();
    auto message = reinterpret_cast<host::Message*>(&trees->message);
    // An input message whose transaction event never came.
    exit->functions.inputMessage(exit->context, message, message, message, message, nullptr,
                                 reinterpret_cast<host::Node*>(&input));
    agent::Chainlet* stale = agent->getThreadChainlet();
    ASSERT_NE(nullptr, stale);
    const int32_t staleTag = stale->getTagId();
    Flow flow;
    flow.input = &input;
    scene->driver.runMessage(flow, *trees);
    EXPECT_EQ(nullptr, agent->getThreadChainlet());
    EXPECT_EQ((Trace{"StartRootPath", "MethodEntry In", "StartRootPath", "MethodEntry In", "MethodExit In", "EndPath"}),
              trace(1));
    EXPECT_NE(std::string::npos, log().find("Chainlet still on tls: " + std::to_string(staleTag)));
}

// --- which nodes give events ------------------------------------------------------------------------

TEST_F(MBFlowEventsTest, FilteredAndSuppressedNodesGiveNoEventsFailuresExitByException) {
    struct Case {
        const char* name;
        const char* filter;
        bool suppress;
        int32_t computeStatus;
        int32_t transactionEvent;
        Trace expected;
    };
    const Case cases[] = {
        {"filtered by label", "Comp*", false, 0, 2,
         {"StartRootPath", "MethodEntry In", "MethodEntry Route", "MethodExit Route", "MethodExit In", "EndPath"}},
        {"propagated nodes suppressed", "", true, 0, 2,
         {"StartRootPath", "MethodEntry In", "MethodEntry Route", "MethodExit Route", "MethodExit In", "EndPath"}},
        {"failed node and rolled back transaction", "", false, 3, 1,
         {"StartRootPath", "MethodEntry In", "MethodEntry Route", "MethodEntry Compute", "MethodException Compute",
          "MethodExit Route", "MethodException In", "EndPath"}},
    };
    size_t paths = 0;
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(agent->getOptions()->setOption(technology::wsmb::MBAgentOptions::PROPAGATE_NODES_FILTER, c.filter,
                                                   true));
        agent->getDebugFlags()->debugDisablePropagateNodesMonitoringWSMBNative.set(c.suppress);
        Flow flow;
        flow.input = &node("ComIbmMQInputNode", "In");
        // The route node is never filtered nor suppressed: only nodes of types without a handler are.
        BrokerNode& route = node("ComIbmRouteToLabelNode", "Route");
        route.attributes[u"mode"] = u"routeToLast";
        flow.steps.push_back({&route, false, 0});
        flow.steps.push_back({&node("ComIbmComputeNode", "Compute"), false, c.computeStatus});
        flow.transactionEvent = c.transactionEvent;
        auto trees = BrokerScene::sampleTrees();
        scene->driver.runMessage(flow, *trees);
        const Trace all = trace(++paths);
        EXPECT_EQ(c.expected, Trace(all.begin() + static_cast<long>(seen), all.end()));
        if (c.computeStatus != 0) {
            const std::string& failed = event(seen + 4);
            EXPECT_NE(std::string::npos,
                      failed.find("RECOVERABLE exception ImbDataFlowNode.cpp:1234 ImbDataFlowNode::evaluate(): Node "
                                  "throwing exception"))
                << failed;
        }
        seen = all.size();
        EXPECT_EQ(nullptr, agent->getThreadChainlet());
    }
}

TEST_F(MBFlowEventsTest, AThrowNodeRegistersItsMethodOnceAndARouteNodeCapturesItsLabel) {
    Flow flow;
    flow.input = &node("ComIbmMQInputNode", "In");
    BrokerNode& route = node("ComIbmRouteToLabelNode", "Route");
    route.attributes[u"mode"] = u"routeToLast";
    flow.steps.push_back({&route, false, 0});
    BrokerNode& thrower = node("ComIbmThrowNode", "Throw");
    thrower.attributes[u"messageText"] = u"order rejected";
    flow.steps.push_back({&thrower, false, 2});
    for (int i = 0; i < 2; ++i) {
        auto trees = BrokerScene::sampleTrees();
        TreeElement& list = folder(folder(trees->localEnvironment.root, "Destination"), "RouterList");
        folder(list, "DestinationData").add("labelName").character("first");
        folder(list, "DestinationData").add("labelName").character("last");
        scene->driver.runMessage(flow, *trees);
    }
    const Trace one = {"StartRootPath",       "MethodEntry In",    "MethodEntry Route", "MethodEntry Throw",
                       "Exception ComIbmThrow", "MethodException Throw", "MethodExit Route", "MethodExit In",
                       "EndPath"};
    Trace both = one;
    both.insert(both.end(), one.begin(), one.end());
    EXPECT_EQ(both, trace(2)) << standIn.record();
    EXPECT_EQ("{\"tag\": 1203, \"text\": \"order rejected\"}", CollectorStandIn::field(event(4), "message"));
    EXPECT_EQ("{\"tag\": 1203, \"text\": \"ComIbmThrowNode\"}", CollectorStandIn::field(event(4), "className"));
    EXPECT_EQ("[{\"type\": 17, \"tag\": 1203, \"text\": \"last\"}]", CollectorStandIn::field(event(2), "arguments"))
        << event(2);
    // Registered once, under an id of its own.
    std::set<std::string> ids;
    int registrations = 0;
    for (const std::string& request : standIn.frames("request")) {
        if (CollectorStandIn::field(request, "request") != "24") continue;
        EXPECT_TRUE(ids.insert(CollectorStandIn::field(request, "id")).second) << request;
        if (text(request, "method") != "ComIbmThrow") continue;
        ++registrations;
        EXPECT_EQ("[\"Exception\"]", CollectorStandIn::field(request, "texts")) << request;
    }
    EXPECT_EQ(1, registrations) << standIn.record();
}

}  // namespace
