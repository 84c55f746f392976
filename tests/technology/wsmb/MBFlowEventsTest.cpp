// ctest-labels: threads
// Messages through flows of the test broker, with the agent connected to the collector stand-in:
// the path each message becomes (entries and exits of the nodes in order, the path's start and
// end, links and exception events), the tag and MQ identity carried in the messages' headers,
// and the node stack and thread chainlet left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/HttpGet.h"
#include "support/broker/BrokerNodes.h"
#include "support/broker/BrokerScene.h"
#include "technology/wsmb/ConnectedBrokerAgent.h"
#include "technology/wsmb/BrokerFunctions.h"
#include "technology/wsmb/MBAgent.h"
#include "technology/wsmb/MBChainlet.h"

namespace {

namespace host = platform::host::broker;
using technology::wsmb::MBAgent;
using testsupport::CollectorStandIn;
using testsupport::broker::BrokerNode;
using testsupport::broker::BrokerScene;
using testsupport::broker::Flow;
using testsupport::broker::FlowStep;
using testsupport::broker::MessageTrees;
using testsupport::broker::TreeElement;

using Trace = std::vector<std::string>;

const std::set<std::string> PATH_EVENTS = {"StartRootPath", "StartPath",       "StartLinkedRootPath", "EndPath",
                                           "MethodEntry",   "MethodExit",      "MethodException",     "Exception",
                                           "InsertLink",    "InsertAsyncLink", "InsertCustomLink"};

using testsupport::broker::pathText;
const auto& text = testsupport::broker::eventText;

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

class MBFlowEventsTest : public testsupport::broker::ConnectedBrokerAgent {
protected:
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

    std::vector<std::string> events;
};

// --- a whole message ------------------------------------------------------------------------------

TEST_F(MBFlowEventsTest, AFullFlowBecomesOnePathWithTheNodesNestedInOrder) {
    Flow flow;
    flow.input = &node("ComIbmMQInputNode", "In");
    flow.steps.push_back({&node("ComIbmComputeNode", "Compute"), false, 0});
    flow.steps.push_back({&node("ComIbmMQOutputNode", "Out"), true, 0});
    auto trees = BrokerScene::sampleTrees();
    TreeElement& written =
        folder(folder(folder(trees->localEnvironment.root, "WrittenDestination"), "MQ"), "DestinationData");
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
    EXPECT_EQ(nullptr, trees->message.root.child("MQRFH2")) << "the message itself carries nothing";
    EXPECT_EQ("[]", CollectorStandIn::field(event(6), "attachmentKinds")) << event(6);
    // The thread keeps nothing once the transaction has ended.
    EXPECT_EQ(nullptr, agent->getThreadChainlet());
    EXPECT_NE(std::string::npos,
              log().find("Failed to get MQ tagging information for starting path: no msgid no queuename"));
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

// A flow thread keeps its chainlet from message to message: whatever the message before left in
// it (an exit attachment with the written MQ identity, a captured route label, a failed node and
// a rolled-back transaction, another flow's nodes, a request node's header folder to take out, a
// filter since changed), the next message's
// events are those the same message gives on a thread of its own, field by field but for the
// numbers that differ from path to path.
TEST_F(MBFlowEventsTest, AFlowThreadsNextMessageGivesTheEventsOfItsFirst) {
    const auto writesIdentity = [](MessageTrees& trees) {
        TreeElement& written =
            folder(folder(folder(trees.localEnvironment.root, "WrittenDestination"), "MQ"), "DestinationData");
        bytes(written, "msgId", {'M', 0x00, 0x01});
        bytes(written, "correlId", {'C'});
        written.add("queueManagerName").character("QMOUT   ");
        written.add("queueName").character("ORDERS.OUT      ");
    };
    Flow probe;
    probe.input = &node("ComIbmMQInputNode", "In");
    BrokerNode& route = node("ComIbmRouteToLabelNode", "Route");
    route.attributes[u"mode"] = u"routeToLast";
    probe.steps.push_back({&route, false, 0});
    probe.steps.push_back({&node("ComIbmComputeNode", "Compute"), false, 0});
    probe.steps.push_back({&node("ComIbmMQOutputNode", "Out"), true, 0, writesIdentity});
    const auto probeTrees = [] {
        auto trees = BrokerScene::sampleTrees();
        TreeElement& list = folder(folder(trees->localEnvironment.root, "Destination"), "RouterList");
        folder(list, "DestinationData").add("labelName").character("last");
        folder(trees->message.root, "HTTPRequestHeader").add("Accept").character("*/*");
        return trees;
    };
    Flow failing;
    failing.input = &scene->driver.node("ComIbmMQInputNode", "Other", "Returns");
    failing.steps.push_back({&scene->driver.node("ComIbmComputeNode", "Compute", "Returns"), false, 3});
    failing.steps.push_back({&scene->driver.node("ComIbmMQOutputNode", "Out", "Returns"), true, 0, writesIdentity});
    failing.transactionEvent = 1;
    // Ends at a request node whose header folder was made for the tag, to be taken out again at a
    // next node that never comes.
    Flow calling;
    calling.input = &scene->driver.node("ComIbmMQInputNode", "In", "Calls");
    calling.steps.push_back({&scene->driver.node("ComIbmWSRequestNode", "Call", "Calls"), false, 0});

    // The probe's events without what differs from path to path: the frame's time and offset, the
    // path's tag, serial numbers, ticks, CPU times and the root path's thread.
    const std::regex pathNumbers(R"re("(t|offset|value|tagId|serialNo|tickCount|cpuTime)": -?[0-9.]+,? ?)re");
    size_t paths = 0;
    const auto lastPath = [&] {
        const Trace all = trace(paths);
        std::vector<std::string> out;
        size_t start = all.size();
        while (start > 0 && all[start - 1].rfind("StartRootPath", 0) != 0) --start;
        for (size_t i = start == 0 ? 0 : start - 1; i < all.size(); ++i) {
            out.push_back(all[i] + " " + std::regex_replace(event(i), pathNumbers, ""));
        }
        return out;
    };
    const auto onThread = [](const std::function<void()>& work) { std::thread(work).join(); };
    onThread([&] { scene->driver.runMessage(probe, *probeTrees()); });
    ++paths;
    const std::vector<std::string> expected = lastPath();
    ASSERT_EQ(11u, expected.size()) << testing::PrintToString(expected);

    struct Case {
        const char* name;
        std::function<void()> before;
        int paths;  // the paths it sends
    };
    const Case cases[] = {
        {"the same flow", [&] { scene->driver.runMessage(probe, *probeTrees()); }, 1},
        {"a failed node and a rolled-back transaction in another flow",
         [&] { scene->driver.runMessage(failing, *BrokerScene::sampleTrees()); }, 1},
        {"a request node's header folder left to take out",
         [&] { scene->driver.runMessage(calling, *BrokerScene::sampleTrees()); }, 1},
        {"a filter set and taken away meanwhile",
         [&] {
             auto& options = *agent->getOptions();
             ASSERT_TRUE(options.setOption(technology::wsmb::MBAgentOptions::PROPAGATE_NODES_FILTER, "Comp*", true));
             scene->driver.runMessage(probe, *probeTrees());
             ASSERT_TRUE(options.setOption(technology::wsmb::MBAgentOptions::PROPAGATE_NODES_FILTER, "", true));
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onThread([&] {
            c.before();
            auto trees = probeTrees();
            scene->driver.runMessage(probe, *trees);
            EXPECT_EQ(nullptr, agent->getThreadChainlet());
            EXPECT_TRUE(trees->message.root.detached.empty()) << "the message's own header folder stays";
        });
        paths += static_cast<size_t>(c.paths) + 1;
        EXPECT_EQ(expected, lastPath());
    }
}

// Flow threads at the same time each keep their own message's path.
TEST_F(MBFlowEventsTest, FlowThreadsAtTheSameTimeEachKeepTheirOwnPath) {
    constexpr int THREADS = 4;
    constexpr int MESSAGES = 5;
    Flow flow;
    flow.input = &node("ComIbmMQInputNode", "In");
    flow.steps.push_back({&node("ComIbmComputeNode", "Compute"), false, 0});
    flow.steps.push_back({&node("ComIbmComputeNode", "Log"), false, 0});
    std::atomic<int> stale{0};
    EXPECT_EQ(THREADS * MESSAGES, scene->driver.runFlow(flow, THREADS, MESSAGES, [this, &stale] {
        if (agent->getThreadChainlet() != nullptr) ++stale;
        return BrokerScene::sampleTrees();
    }));
    EXPECT_EQ(0, stale.load()) << "every message released its thread's chainlet";
    const Trace all = trace(THREADS * MESSAGES);
    std::map<std::string, int> counts;
    for (const std::string& item : all) ++counts[item];
    EXPECT_EQ(THREADS * MESSAGES, counts["StartRootPath"]);
    for (const char* label : {"In", "Compute", "Log"}) {
        EXPECT_EQ(THREADS * MESSAGES, counts[std::string("MethodEntry ") + label]) << label;
        EXPECT_EQ(THREADS * MESSAGES, counts[std::string("MethodExit ") + label]) << label;
    }
    // Each path has a tag of its own, and its events come in the order of its thread.
    std::set<std::string> tags;
    std::map<std::string, std::string> lastEvent;  // tag id -> the last event seen of that path
    for (const std::string& line : events) {
        const std::string name = text(line, "event");
        const std::string tag = CollectorStandIn::field(line, "tagId");
        if (name == "StartRootPath") {
            EXPECT_TRUE(tags.insert(tag).second) << line;
        }
        if (name == "MethodEntry" || name == "EndPath") {
            EXPECT_EQ(1u, tags.count(tag)) << "an event of a started path: " << line;
            EXPECT_NE("EndPath", lastEvent[tag]) << line;
            lastEvent[tag] = name;
        }
    }
    EXPECT_EQ(static_cast<size_t>(THREADS * MESSAGES), tags.size());
}

// Each node is a method: class its type (and flow), method its label, its API from the node
// table, "MessageBroker" for an input node of another type.
TEST_F(MBFlowEventsTest, NodesAreRegisteredAsMethodsOfTheirTypeFlowAndApi) {
    struct Case {
        const char* name;
        bool generic;
        const char* input;  // the input node's type
        const char* source;
        const char* apis;
        const char* nextSource;  // of the node after it
        const char* nextApis;
    };
    const Case cases[] = {
        {"generic, known input", true, "ComIbmMQInputNode", "ComIbmMQInputNode.Orders", "[\"MQSeries\"]",
         "ComIbmComputeNode.Orders", "[\"<api unknown>\"]"},
        {"generic, other input", true, "ComIbmFileInputNode", "ComIbmFileInputNode.Orders", "[\"MessageBroker\"]",
         "ComIbmComputeNode.Orders", "[\"<api unknown>\"]"},
        {"by flow, known input", false, "ComIbmJMSClientInputNode", "ComIbmJMSClientInputNode", "[\"Orders\", \"JMS\"]",
         "ComIbmComputeNode", "[\"Orders\"]"},
    };
    size_t paths = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent->getDebugFlags()->debugUseGenericApiWSMBNative.set(c.generic);
        Flow flow;
        const std::string label = std::string("In") + std::to_string(paths);
        flow.input = &node(c.input, label);
        flow.steps.push_back({&node("ComIbmComputeNode", "Next" + std::to_string(paths)), false, 0});
        scene->driver.runMessage(flow, *BrokerScene::sampleTrees());
        const Trace all = trace(++paths);
        EXPECT_EQ((Trace{"StartRootPath", "MethodEntry " + label, "MethodEntry Next" + std::to_string(paths - 1),
                         "MethodExit Next" + std::to_string(paths - 1), "MethodExit " + label, "EndPath"}),
                  Trace(all.end() - 6, all.end()));
        std::map<std::string, std::string> registered;  // label -> source and texts
        for (const std::string& request : standIn.frames("request")) {
            if (CollectorStandIn::field(request, "request") != "24") continue;
            registered[text(request, "method")] =
                text(request, "source") + " " + CollectorStandIn::field(request, "texts");
        }
        EXPECT_EQ(std::string(c.source) + " " + c.apis, registered[label]);
        EXPECT_EQ(std::string(c.nextSource) + " " + c.nextApis, registered["Next" + std::to_string(paths - 1)]);
    }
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
        std::vector<std::string> lines;  // message-flow lines of the log
    };
    const Case cases[] = {
        {"filtered by label",
         "Comp*, Route",
         false,
         0,
         2,
         {"StartRootPath", "MethodEntry In", "MethodEntry Route", "MethodExit Route", "MethodExit In", "EndPath"},
         {"1 <Orders>::<In>(ComIbmMQInputNode)", "2   <Orders>::<Route>(ComIbmRouteToLabelNode)",
          "2       filtered <Orders>::<Compute>(ComIbmComputeNode) matches 'Comp*, Route'",
          "4       filtered <Orders>::<Compute>(ComIbmComputeNode) matches 'Comp*, Route'",
          "4   <Orders>::<Route>(ComIbmRouteToLabelNode)", "5 <Orders>::<In>(ComIbmMQInputNode)"}},
        {"propagated nodes suppressed",
         "",
         true,
         0,
         2,
         {"StartRootPath", "MethodEntry In", "MethodEntry Route", "MethodExit Route", "MethodExit In", "EndPath"},
         {"2       discarding <Orders>::<Compute>(ComIbmComputeNode)",
          "4       discarding <Orders>::<Compute>(ComIbmComputeNode)"}},
        {"failed node and rolled back transaction",
         "",
         false,
         3,
         1,
         {"StartRootPath", "MethodEntry In", "MethodEntry Route", "MethodEntry Compute", "MethodException Compute",
          "MethodExit Route", "MethodException In", "EndPath"},
         {}},
    };
    agent->getDebugFlags()->debugMessageFlowWSMBNative.set(true);
    size_t paths = 0;
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            agent->getOptions()->setOption(technology::wsmb::MBAgentOptions::PROPAGATE_NODES_FILTER, c.filter, true));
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
        const size_t logged = log().size();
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
        const std::string text = log();
        size_t at = logged;
        for (const std::string& line : c.lines) {
            at = text.find(line, at);
            ASSERT_NE(std::string::npos, at) << line << "\n" << text;
        }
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
    const Trace one = {"StartRootPath",     "MethodEntry In",        "MethodEntry Route",
                       "MethodEntry Throw", "Exception ComIbmThrow", "MethodException Throw",
                       "MethodExit Route",  "MethodExit In",         "EndPath"};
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

// --- the tag in message headers -------------------------------------------------------------------

// A message that leaves by an MQ output node with an "MQRFH2"/"jms" folder carries the tag in
// "MQRFH2"/"usr"; the flow that reads it continues the sender's path by the tag alone, even when
// the message also has its MQ identity.
TEST_F(MBFlowEventsTest, TheTagTravelsInTheMqrfh2HeaderFromFlowToFlow) {
    Flow sender;
    sender.input = &node("ComIbmMQInputNode", "In");
    sender.steps.push_back({&node("ComIbmMQOutputNode", "Out"), true, 0});
    auto sent = BrokerScene::sampleTrees();
    folder(folder(folder(sent->message.root, "MQRFH2"), "jms"), "Dst").character("queue:///ORDERS.B");
    scene->driver.runMessage(sender, *sent);
    TreeElement* usr = sent->message.root.child("MQRFH2")->child("usr");
    ASSERT_NE(nullptr, usr);
    TreeElement* tag = usr->child("qvdTraceTagInfo");
    ASSERT_NE(nullptr, tag);
    const std::string tagText = testsupport::broker::utf8(tag->text);
    EXPECT_EQ((Trace{"StartRootPath", "MethodEntry In", "MethodEntry Out", "InsertAsyncLink 2", "MethodExit Out",
                     "MethodExit In", "EndPath"}),
              trace(1));
    const std::string senderTag = CollectorStandIn::field(event(0), "tagId");
    EXPECT_EQ(senderTag, CollectorStandIn::field(event(3), "tagId")) << event(3);
    EXPECT_EQ("[3]", CollectorStandIn::field(event(2), "attachmentKinds")) << "the destination of the output node";
    EXPECT_EQ(nullptr, sent->localEnvironment.root.child("WrittenDestination"));

    Flow receiver;
    receiver.input = &node("ComIbmMQInputNode", "Receive");
    auto received = BrokerScene::sampleTrees();
    TreeElement& mqmd = folder(received->message.root, "MQMD");
    bytes(mqmd, "MsgId", {1, 2, 3});
    bytes(mqmd, "CorrelId", {4});
    mqmd.add("SourceQueue").character("ORDERS.B");
    TreeElement& rfh2 = folder(received->message.root, "MQRFH2");
    folder(rfh2, "usr").add("qvdTraceTagInfo").character(tagText);
    folder(rfh2, "jms").add("Dst").character("queue:///ORDERS.B");
    scene->driver.runMessage(receiver, *received);
    const Trace both = trace(2);
    EXPECT_EQ((Trace{"StartPath 2", "MethodEntry Receive", "MethodExit Receive", "EndPath"}),
              Trace(both.begin() + 7, both.end()));
    EXPECT_EQ(senderTag, CollectorStandIn::field(event(7), "prevTagId")) << event(7);
    EXPECT_EQ("[3]", CollectorStandIn::field(event(8), "attachmentKinds")) << "the destination it came from";
}

// Without a tag, an MQ message is linked by its identity: message id, correlation id, the
// agent's queue manager and the source queue.
TEST_F(MBFlowEventsTest, AnMqInputWithoutTagIsLinkedByItsIdentityWhenItIsComplete) {
    struct Case {
        const char* name;
        bool correlationId;
        const char* tag;  // in "MQRFH2"/"usr"; null: no header
        const char* start;
        const char* customTag;  // of the linked root path
        const char* warning;
    };
    const Case cases[] = {
        {"whole identity", true, nullptr, "StartLinkedRootPath 8",
         "\"01010203"
         "04"
         "514d3100"
         "4f52444552532e494e00\"",
         nullptr},  // 0x01, ids, "QM1", "ORDERS.IN"
        {"no correlation id", false, nullptr, "StartRootPath", nullptr,
         "warning [native] Failed to get MQ tagging information for starting path:  \n"},
        // A tag element, even one saying "NULL", decides: the identity is not looked at.
        {"tag text NULL", true, "NULL", "StartRootPath", nullptr, nullptr},
    };
    size_t paths = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flow flow;
        flow.input = &node("ComIbmMQInputNode", "In");
        auto trees = BrokerScene::sampleTrees();
        TreeElement& mqmd = folder(trees->message.root, "MQMD");
        bytes(mqmd, "MsgId", {1, 2, 3});
        if (c.correlationId) bytes(mqmd, "CorrelId", {4});
        mqmd.add("SourceQueue").character("ORDERS.IN                                       ");
        if (c.tag != nullptr)
            folder(folder(trees->message.root, "MQRFH2"), "usr").add("qvdTraceTagInfo").character(c.tag);
        scene->driver.runMessage(flow, *trees);
        const Trace all = trace(++paths);
        const size_t start = all.size() - 4;
        EXPECT_EQ(c.start, all[start]);
        // The queue manager and the queue the message came from name the path.
        EXPECT_EQ("QM1/ORDERS.IN", pathText(event(start), c.customTag != nullptr ? "text" : "tagInfo"))
            << event(start);
        if (c.customTag != nullptr) {
            EXPECT_EQ(c.customTag, CollectorStandIn::field(event(start), "customTag")) << event(start);
            EXPECT_EQ("[3]", CollectorStandIn::field(event(start + 1), "attachmentKinds"));
        }
        if (c.warning != nullptr) {
            EXPECT_NE(std::string::npos, log().find(c.warning)) << log();
        }
    }
}

// The tag of a request node goes into the HTTP request header, or for a SOAP request over JMS
// into the JMS properties; a header folder made only for it goes at the next propagation.
TEST_F(MBFlowEventsTest, RequestNodesCarryTheTagInTheHeaderOfTheirTransport) {
    struct Case {
        const char* name;
        const char* type;
        const char* transport;  // null: no attribute
        const char* link;
        bool inHttpHeader;  // else in JMSTransport
    };
    const Case cases[] = {
        {"web-service request", "ComIbmWSRequestNode", nullptr, "InsertLink 1", true},
        {"SOAP request over HTTP", "ComIbmSOAPRequestNode", "http", "InsertLink 1", true},
        {"SOAP request over JMS", "ComIbmSOAPRequestNode", "jms", "InsertLink 2", false},
        {"upper-case JMS is not JMS", "ComIbmSOAPRequestNode", "JMS", "InsertLink 1", true},
        {"asynchronous SOAP request", "ComIbmSOAPAsyncRequestNode", "http", "InsertAsyncLink 1", true},
    };
    size_t paths = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flow flow;
        flow.input = &node("ComIbmMQInputNode", "In");
        BrokerNode& request = node(c.type, "Call");
        if (c.transport != nullptr) request.attributes[u"transport"] = testsupport::broker::utf16(c.transport);
        flow.steps.push_back({&request, false, 0});
        flow.steps.push_back({&node("ComIbmComputeNode", "After"), false, 0});
        auto trees = BrokerScene::sampleTrees();
        folder(trees->message.root, "MQMD");
        scene->driver.runMessage(flow, *trees);
        const Trace all = trace(++paths);
        // In, Call, the link, After, their exits, the end.
        EXPECT_EQ(c.link, all[all.size() - 6]);
        const std::string tagId = CollectorStandIn::field(event(all.size() - 9), "tagId");
        EXPECT_EQ(tagId, CollectorStandIn::field(event(all.size() - 6), "tagId"));

        TreeElement& root = trees->message.root;
        if (c.inHttpHeader) {
            // Made after "MQMD" for the tag, it was taken out again before the next node.
            EXPECT_EQ(nullptr, root.child("HTTPRequestHeader"));
            ASSERT_EQ(1u, root.detached.size());
            EXPECT_EQ(u"HTTPRequestHeader", root.detached[0]->name);
            EXPECT_EQ(u"WSREQHDR", root.detached[0]->parser);
            TreeElement* tag = root.detached[0]->child("X-quorVanel");
            ASSERT_NE(nullptr, tag);
            EXPECT_FALSE(tag->text.empty());
        } else {
            TreeElement* properties = root.child("JMSTransport");
            ASSERT_NE(nullptr, properties);
            size_t mqmd = 0;
            while (mqmd < root.children.size() && root.children[mqmd]->name != u"MQMD") ++mqmd;
            ASSERT_LT(mqmd + 1, root.children.size());
            EXPECT_EQ(properties, root.children[mqmd + 1].get()) << "created right after MQMD";
            TreeElement* tag =
                properties->child("Transport_Folders")->child("Application_Properties")->child("qvdTraceTagInfo");
            ASSERT_NE(nullptr, tag);
            EXPECT_FALSE(tag->text.empty());
        }
    }
    // A request header the message had already stays.
    Flow flow;
    flow.input = &node("ComIbmMQInputNode", "In");
    flow.steps.push_back({&node("ComIbmWSRequestNode", "Call"), false, 0});
    flow.steps.push_back({&node("ComIbmComputeNode", "After"), false, 0});
    auto trees = BrokerScene::sampleTrees();
    folder(trees->message.root, "HTTPRequestHeader").add("Accept").character("*/*");
    scene->driver.runMessage(flow, *trees);
    trace(++paths);
    ASSERT_NE(nullptr, trees->message.root.child("HTTPRequestHeader"));
    EXPECT_NE(nullptr, trees->message.root.child("HTTPRequestHeader")->child("X-quorVanel"));
    EXPECT_TRUE(trees->message.root.detached.empty());
    // Over JMS no header folder was made, so none was missed at the next node.
    EXPECT_EQ(std::string::npos, log().find("removeHTTPRequestHeaderFolder set but no HTTPRequestHeader present"))
        << log();
}

// A web-service input continues the path of the tag in its HTTP input header and carries the
// request as its entry's attachment; an empty request can be ignored altogether.
TEST_F(MBFlowEventsTest, AWebServiceInputContinuesTheTagOfItsHttpHeaderOrIsIgnoredWhenEmpty) {
    // A tag of this agent's: the first path's, as its output node wrote it.
    Flow sender;
    sender.input = &node("ComIbmMQInputNode", "In");
    sender.steps.push_back({&node("ComIbmWSRequestNode", "Call"), false, 0});
    auto sent = BrokerScene::sampleTrees();
    folder(sent->message.root, "HTTPRequestHeader");
    scene->driver.runMessage(sender, *sent);
    const std::string tagText =
        testsupport::broker::utf8(sent->message.root.child("HTTPRequestHeader")->child("X-quorVanel")->text);
    trace(1);
    const std::string senderTag = CollectorStandIn::field(event(0), "tagId");

    Flow service;
    service.input = &node("ComIbmWSInputNode", "Service");
    auto trees = BrokerScene::sampleTrees();
    TreeElement& headers = folder(trees->message.root, "HTTPInputHeader");
    headers.add("X-Original-HTTP-Command").character("POST /orders?id=7 HTTP/1.1");
    headers.add("X-Quorvanel").character(tagText);
    scene->driver.runMessage(service, *trees);
    Trace all = trace(2);
    EXPECT_EQ((Trace{"StartPath 1", "MethodEntry Service", "MethodExit Service", "EndPath"}),
              Trace(all.end() - 4, all.end()));
    EXPECT_EQ(senderTag, CollectorStandIn::field(event(all.size() - 4), "prevTagId"));
    EXPECT_EQ("[0]", CollectorStandIn::field(event(all.size() - 3), "attachmentKinds"));
    EXPECT_NE(std::string::npos, event(all.size() - 3).find("/orders")) << event(all.size() - 3);

    // Empty: no path, no events, and the rest of the message finds no chainlet.
    agent->getDebugFlags()->debugIgnoreEmptyHTTPRequestsNative.set(true);
    agent->getDebugFlags()->debugChainletWSMBNative.set(true);
    service.steps.push_back({&node("ComIbmComputeNode", "Compute"), false, 0});
    auto empty = BrokerScene::sampleTrees();
    scene->driver.runMessage(service, *empty);
    EXPECT_EQ(nullptr, agent->getThreadChainlet());
    scene->driver.runMessage(sender, *BrokerScene::sampleTrees());
    all = trace(3);
    EXPECT_EQ("StartRootPath", all[all.size() - 7]) << "nothing between the second and third path";
    EXPECT_EQ("EndPath", all[all.size() - 8]);
    const std::string text = log();
    for (const char* line :
         {"Ignore empty web request (empty HTTPInputHeader on ComIbmWSInputNode)",
          "propagatedMessageCallback called without a path", "nodeCompletionCallback called without a path",
          "transactionEventCallback called without a path"}) {
        EXPECT_NE(std::string::npos, text.find(line)) << line;
    }
}

// A JMS input continues the tag of its properties; a JMS output writes it there and its exit
// names the destination written to.
TEST_F(MBFlowEventsTest, JmsNodesCarryTheTagInTheMessagePropertiesAndNameTheirDestinations) {
    Flow sender;
    sender.input = &node("ComIbmJMSClientInputNode", "Take");
    sender.steps.push_back({&node("ComIbmJMSClientOutputNode", "Put"), true, 0});
    auto sent = BrokerScene::sampleTrees();
    folder(folder(folder(sent->localEnvironment.root, "WrittenDestination"), "JMS"), "DestinationData")
        .add("destinationName")
        .character("jms/orders");
    scene->driver.runMessage(sender, *sent);
    Trace all = trace(1);
    EXPECT_EQ((Trace{"StartRootPath", "MethodEntry Take", "MethodEntry Put", "InsertAsyncLink 2", "MethodExit Put",
                     "MethodExit Take", "EndPath"}),
              all);
    EXPECT_EQ("[4]", CollectorStandIn::field(event(4), "attachmentKinds"));
    EXPECT_NE(std::string::npos, event(4).find("jms/orders")) << event(4);
    const std::string senderTag = CollectorStandIn::field(event(0), "tagId");
    TreeElement* tag = sent->message.root.child("JMSTransport")
                           ->child("Transport_Folders")
                           ->child("Application_Properties")
                           ->child("qvdTraceTagInfo");
    ASSERT_NE(nullptr, tag);

    Flow receiver;
    receiver.input = &node("ComIbmJMSClientInputNode", "Take");
    receiver.steps.push_back({&node("ComIbmJMSClientOutputNode", "Put"), true, 0});
    auto received = BrokerScene::sampleTrees();
    TreeElement& folders = folder(folder(received->message.root, "JMSTransport"), "Transport_Folders");
    folder(folders, "Application_Properties").add("qvdTraceTagInfo").character(testsupport::broker::utf8(tag->text));
    folder(folders, "Header_Values").add("JMSDestination").character("jms/incoming");
    scene->driver.runMessage(receiver, *received);
    all = trace(2);
    EXPECT_EQ("StartPath 2", all[7]);
    EXPECT_EQ(senderTag, CollectorStandIn::field(event(7), "prevTagId"));
    EXPECT_EQ("[3]", CollectorStandIn::field(event(8), "attachmentKinds")) << "the destination it came from";
    EXPECT_NE(std::string::npos, event(11).find("unavailable")) << "no written destination: " << event(11);
}

// --- across real HTTP and the queues --------------------------------------------------------------

// An HTTP request enters flow A, which routes it to a queue with an MQRFH2 header; flow B takes
// it from the queue and calls the HTTP input of flow C: three paths, each continuing the one
// before through the headers the messages really carried.
TEST_F(MBFlowEventsTest, AMessageCrossesHttpAndTheQueuesFromFlowToFlow) {
    testsupport::broker::MqQueues queues;
    Flow server;
    server.input = &node("ComIbmWSInputNode", "Stock");
    testsupport::broker::HttpInput stock(scene->driver, server, 1);

    Flow orders;
    orders.input = &node("ComIbmWSInputNode", "Orders");
    FlowStep route{&node("ComIbmComputeNode", "Route"), false, 0};
    route.action = [](MessageTrees& trees) {
        folder(folder(folder(trees.message.root, "MQRFH2"), "jms"), "Dst").character("queue:///ORDERS.B");
    };
    orders.steps.push_back(route);
    FlowStep put{&node("ComIbmMQOutputNode", "Put"), true, 0};
    put.action = queues.output("ORDERS.B");
    orders.steps.push_back(put);
    testsupport::broker::HttpInput front(scene->driver, orders, 1);

    const std::string answer = testsupport::httpGet(front.port(), "/orders?id=7");
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200 OK", 0)) << answer;
    ASSERT_EQ(1u, queues.depth("ORDERS.B"));

    Flow backEnd;
    backEnd.input = &node("ComIbmMQInputNode", "Take");
    backEnd.steps.push_back({&node("ComIbmComputeNode", "Prepare"), false, 0});
    FlowStep call{&node("ComIbmWSRequestNode", "Call"), false, 0};
    call.action = testsupport::broker::httpRequest(stock.port(), "/stock?item=7");
    backEnd.steps.push_back(call);
    std::unique_ptr<MessageTrees> taken = queues.input("ORDERS.B");
    ASSERT_NE(nullptr, taken);
    scene->driver.runMessage(backEnd, *taken);
    TreeElement* status = taken->message.root.child("HTTPResponseHeader");
    ASSERT_NE(nullptr, status);
    EXPECT_EQ(u"HTTP/1.1 200 OK", status->child("X-Original-HTTP-Status-Line")->text);

    trace(3);
    std::vector<std::string> starts;  // the three paths' first events in the order they came
    for (const std::string& line : events) {
        const std::string name = text(line, "event");
        if (name.rfind("Start", 0) == 0) starts.push_back(line);
    }
    ASSERT_EQ(3u, starts.size()) << standIn.record();
    EXPECT_EQ("StartRootPath", text(starts[0], "event"));
    EXPECT_EQ("StartPath", text(starts[1], "event"));
    EXPECT_EQ("2", CollectorStandIn::field(starts[1], "originCode")) << "by the MQRFH2 header";
    EXPECT_EQ(CollectorStandIn::field(starts[0], "tagId"), CollectorStandIn::field(starts[1], "prevTagId"));
    EXPECT_EQ("StartPath", text(starts[2], "event"));
    EXPECT_EQ("1", CollectorStandIn::field(starts[2], "originCode")) << "by the HTTP request header";
    EXPECT_EQ(CollectorStandIn::field(starts[1], "tagId"), CollectorStandIn::field(starts[2], "prevTagId"));
    EXPECT_EQ(1, stock.handled());
    // Each path names where its message came from: the URL, the queue manager and queue.
    EXPECT_EQ("/orders?id=7", pathText(starts[0], "tagInfo")) << starts[0];
    EXPECT_EQ("QM1/ORDERS.B", pathText(starts[1], "text")) << starts[1];
    EXPECT_EQ("/stock?item=7", pathText(starts[2], "text")) << starts[2];
}

// The broker information of a node is asked in its node form (a buffer for the flow's name only,
// the node words 1 and 5), the only form the broker answers; the flow's name then names the
// node's method and its message-flow lines.
TEST_F(MBFlowEventsTest, TheBrokerInformationOfANodeIsAskedInItsNodeForm) {
    struct Form {
        const char* name;
        bool allBuffers;
        int32_t words[2];
        int32_t rc;
    };
    const Form forms[] = {
        {"node form", false, {1, 5}, 0},
        {"all three buffers", true, {1, 5}, 3},
        {"words left 0", false, {0, 0}, 3},
        {"words swapped", false, {5, 1}, 3},
    };
    BrokerNode& input = node("ComIbmMQInputNode", "In");
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        char16_t names[3][256] = {};
        host::BrokerInfo info{};
        info.version = host::BROKER_INFO_VERSION;
        for (int i = f.allBuffers ? 0 : 2; i < 3; ++i) info.names[i] = {names[i], 256, 0, 0};
        info.nodeWords[0] = f.words[0];
        info.nodeWords[1] = f.words[1];
        int32_t rc = -1;
        technology::wsmb::brokerFunctions().cniGetBrokerInfo(&rc, reinterpret_cast<host::Node*>(&input), &info);
        EXPECT_EQ(f.rc, rc);
        EXPECT_EQ(f.rc == 0 ? u"Orders" : u"", std::u16string(names[2]));
    }
    agent->getDebugFlags()->debugMessageFlowWSMBNative.set(true);
    Flow flow;
    flow.input = &input;
    flow.steps.push_back({&node("ComIbmComputeNode", "Compute"), false, 0});
    scene->driver.runMessage(flow, *BrokerScene::sampleTrees());
    EXPECT_EQ((Trace{"StartRootPath", "MethodEntry In", "MethodEntry Compute", "MethodExit Compute", "MethodExit In",
                     "EndPath"}),
              trace(1));
    std::set<std::string> sources;
    for (const std::string& request : standIn.frames("request")) {
        if (CollectorStandIn::field(request, "request") == "24") sources.insert(text(request, "source"));
    }
    EXPECT_EQ((std::set<std::string>{"ComIbmMQInputNode.Orders", "ComIbmComputeNode.Orders"}), sources);
    EXPECT_NE(std::string::npos, log().find("1 <Orders>::<In>(ComIbmMQInputNode)"));
    EXPECT_EQ(std::string::npos, log().find("Exception in ")) << log();
}

// A node stack emptied before the transaction event (a completion the broker raised once more)
// still ends the path there, not at the thread's next input.
TEST_F(MBFlowEventsTest, ATransactionEventOnAnEmptyNodeStackStillEndsThePath) {
    const testsupport::broker::Registration* exit = scene->driver.registered();
    ASSERT_NE(nullptr, exit);
    BrokerNode& input = node("ComIbmMQInputNode", "In");
    BrokerNode& compute = node("ComIbmComputeNode", "Compute");
    auto trees = BrokerScene::sampleTrees();
    auto message = reinterpret_cast<host::Message*>(&trees->message);
    auto connection = reinterpret_cast<host::Connection*>(&scene->driver.connection(input, compute));
    exit->functions.inputMessage(exit->context, message, message, message, message, nullptr,
                                 reinterpret_cast<host::Node*>(&input));
    exit->functions.propagatedMessage(exit->context, message, message, message, message, connection);
    for (int i = 0; i < 3; ++i) {
        exit->functions.nodeCompletion(exit->context, message, message, message, message, connection, 0);
    }
    exit->functions.transactionEvent(exit->context, host::TRANSACTION_COMMIT, message,
                                     reinterpret_cast<host::Node*>(&input));
    EXPECT_EQ(nullptr, agent->getThreadChainlet()) << "released at the transaction event";
    EXPECT_EQ((Trace{"StartRootPath", "MethodEntry In", "MethodEntry Compute", "MethodExit Compute", "MethodExit In",
                     "EndPath"}),
              trace(1));
    EXPECT_NE(std::string::npos,
              log().find("MBAgent::transactionEventCallback: tagId " +
                         CollectorStandIn::field(event(0), "tagId") + " has no valid serial numbers!"))
        << log();
}

}  // namespace
