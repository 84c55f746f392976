// The broker chainlet: what it takes from the agent at creation (the suppression flag and a copy
// of the node filter, both kept for the whole message), its node stack with the warnings of an
// empty or left-over stack, and its making and deleting through the thread's chainlet slot.
#include <gtest/gtest.h>

#include <string>

#include "support/broker/BrokerScene.h"
#include "technology/wsmb/BrokerFunctions.h"
#include "technology/wsmb/MBAgent.h"
#include "technology/wsmb/MBChainlet.h"
#include "util/Log.h"

namespace {

using technology::wsmb::MBAgent;
using technology::wsmb::MBAgentOptions;
using technology::wsmb::MBChainlet;
using testsupport::broker::BrokerScene;

class MBChainletTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        ASSERT_TRUE(technology::wsmb::bindBrokerFunctions(technology::wsmb::brokerFunctions(), missing)) << missing;
        agent.initBrokerInfo();
    }

    std::string log() {
        agent.getLog()->flush();
        return scene.agentLog();
    }

    static std::string tagged(const char* text, int32_t tagId) {
        return std::string(text) + " [" + std::to_string(tagId) + "]";
    }

    BrokerScene scene;
    MBAgent agent;
};

TEST_F(MBChainletTest, TakesTheSuppressionFlagAndTheNodeFilterAtCreationAndKeepsThem) {
    agent.getDebugFlags()->debugMessageFlowWSMBNative.set(true);
    ASSERT_TRUE(agent.getOptions()->setOption(MBAgentOptions::PROPAGATE_NODES_FILTER, "Comp*, Log?", true));
    MBChainlet plain(&agent, nullptr);
    agent.getDebugFlags()->debugDisablePropagateNodesMonitoringWSMBNative.set(true);
    MBChainlet suppressing(&agent, nullptr);

    // Changes during the message do not reach a chainlet already made.
    ASSERT_TRUE(agent.getOptions()->setOption(MBAgentOptions::PROPAGATE_NODES_FILTER, "Other", true));
    agent.getDebugFlags()->debugDisablePropagateNodesMonitoringWSMBNative.set(false);
    EXPECT_FALSE(plain.suppressPropagateNodes);
    EXPECT_TRUE(suppressing.suppressPropagateNodes);
    for (MBChainlet* chainlet : {&plain, &suppressing}) {
        EXPECT_TRUE(chainlet->nodeFilter.matches(util::String("compute1")));
        EXPECT_TRUE(chainlet->nodeFilter.matches(util::String("LOGX")));
        EXPECT_FALSE(chainlet->nodeFilter.matches(util::String("Other")));
        EXPECT_EQ(-1, chainlet->getSubAgentId());
        EXPECT_FALSE(chainlet->mqRfh2JmsPresent);
        EXPECT_FALSE(chainlet->removeHttpRequestHeaderFolder);
    }
    MBChainlet later(&agent, nullptr);
    EXPECT_FALSE(later.suppressPropagateNodes);
    EXPECT_TRUE(later.nodeFilter.matches(util::String("other")));

    // The attachment types the collector tells apart, and the lists' room.
    EXPECT_EQ(3, plain.entryAttachment.getType());
    EXPECT_EQ(4, plain.exitAttachment.getType());
    EXPECT_EQ(4, plain.jmsExitAttachment.getType());
    EXPECT_EQ(0, plain.webRequestEntryAttachment.getType());
    EXPECT_EQ(16u, plain.msgFlowNodes.getCapacity());
    EXPECT_EQ(16u, plain.attachments.getCapacity());
    EXPECT_EQ(16u, plain.capturedArguments.getCapacity());

    const std::string text = log();
    const std::string suppress = "Suppress propagate node monitoring in current message flow (identified by threadID)";
    EXPECT_EQ(text.find(suppress), text.rfind(suppress)) << "only the suppressing chainlet says so\n" << text;
    EXPECT_NE(std::string::npos, text.find(suppress)) << text;
    EXPECT_NE(std::string::npos,
              text.find("Applying node filter [ Comp*, Log? ] to current message flow (identified by threadID)"))
        << text;
}

TEST_F(MBChainletTest, TheNodeStackKeepsItsOrderAndLogsWhatIsWrongWithoutThrowing) {
    agent.getDebugFlags()->debugChainletWSMBNative.set(true);
    MBChainlet chainlet(&agent, nullptr);
    const int32_t tagId = chainlet.getTagId();

    // An empty stack: top answers null, pop does nothing; both warn with the list's text.
    EXPECT_EQ(nullptr, chainlet.topMsgFlowNode());
    chainlet.popMsgFlowNode(true);
    EXPECT_EQ(0u, chainlet.msgFlowNodes.size());

    agent::MessagingNodeExitAttachment attachment;
    for (int32_t serial : {7, -1, 9}) {
        MBChainlet::MsgFlowNode record;
        record.serialNumber = serial;
        record.dumpText = util::String(("dump " + std::to_string(serial)).c_str());
        if (serial == 9) record.exitAttachment = &attachment;
        chainlet.pushMsgFlowNode(record);
    }
    ASSERT_NE(nullptr, chainlet.topMsgFlowNode());
    EXPECT_EQ(9, chainlet.topMsgFlowNode()->serialNumber);
    EXPECT_STREQ("dump 9", chainlet.topMsgFlowNode()->dumpText.c_str());
    EXPECT_EQ(&attachment, chainlet.topMsgFlowNode()->exitAttachment);
    chainlet.popMsgFlowNode(false);
    ASSERT_NE(nullptr, chainlet.topMsgFlowNode());
    EXPECT_EQ(-1, chainlet.topMsgFlowNode()->serialNumber) << "a record whose entry was not sent stays until its exit";
    chainlet.pushMsgFlowNode(MBChainlet::MsgFlowNode{});

    // The transaction end: three records, the top one goes, the other two are cleared.
    ASSERT_EQ(3u, chainlet.msgFlowNodes.size());
    chainlet.popMsgFlowNode(true);
    EXPECT_EQ(0u, chainlet.msgFlowNodes.size());
    EXPECT_EQ(nullptr, chainlet.topMsgFlowNode());

    const std::string text = log();
    size_t at = 0;
    for (const std::string& line :
         {tagged("MBChainlet::topMsgFlowNode: Failed to read top node from empty stack", tagId) + " - Out of range",
          tagged("MBChainlet::popMsgFlowNode: Failed to pop node from empty stack", tagId) + " - Out of range",
          tagged("MBChainlet::pushMsgFlowNode: node serialNo 7", tagId),
          tagged("MBChainlet::pushMsgFlowNode: node serialNo 9", tagId),
          tagged("MBChainlet::topMsgFlowNode: node serialNo 9", tagId),
          tagged("MBChainlet::popMsgFlowNode: node serialNo 9", tagId),
          tagged("MBChainlet::popMsgFlowNode: node serialNo -1", tagId), tagged("Clearing remaining 2 nodes", tagId)}) {
        at = text.find(line, at);
        ASSERT_NE(std::string::npos, at) << line << "\n" << text;
    }
    EXPECT_EQ(std::string::npos, text.find("Clearing remaining 0")) << text;
}

TEST_F(MBChainletTest, TheThreadsChainletIsABrokerChainletAndGoesWhole) {
    agent::Chainlet* made = agent.getOrCreateThreadChainlet();
    auto* chainlet = dynamic_cast<MBChainlet*>(made);
    ASSERT_NE(nullptr, chainlet);
    EXPECT_EQ(made, agent.getThreadChainlet());
    EXPECT_EQ(-1, chainlet->getSubAgentId());
    MBChainlet::MsgFlowNode record;
    record.serialNumber = 1;
    record.dumpText = util::String("a dump text long enough to live on the heap, not inside the string");
    chainlet->pushMsgFlowNode(record);
    chainlet->attachments.add(&chainlet->entryAttachment);
    // Deleted through the base: the records and texts go with it (the leak check sees the rest).
    agent.releaseThreadChainlet();
    EXPECT_EQ(nullptr, agent.getThreadChainlet());
}

// The thread's chainlet recycled at a message's end is the one its next message gets: as new (no
// path, nothing on the stack, no attachment, flag or text of the message before; the thread's
// last CPU time reading stays), with the settings as they are at that message's start; the nodes
// it met stay known while messages come from the same input node. A chainlet of another agent is
// not taken.
TEST_F(MBChainletTest, ARecycledThreadChainletComesBackAsNewWithTheSettingsOfItsNextMessage) {
    auto* chainlet = static_cast<MBChainlet*>(agent.getOrCreateThreadChainlet());
    ASSERT_NE(nullptr, chainlet);
    const auto* input = reinterpret_cast<const platform::host::broker::Node*>(&agent);
    const auto* other = reinterpret_cast<const platform::host::broker::Node*>(&scene);
    chainlet->enterAt(input);
    chainlet->knownNode(input).typeId = 3;
    chainlet->knownNode(input).methodIds[MBChainlet::KnownNode::methodIndex(true, true)] = 11;
    MBChainlet::MsgFlowNode record;
    record.serialNumber = 5;
    chainlet->pushMsgFlowNode(record);
    chainlet->mqRfh2JmsPresent = true;
    chainlet->removeHttpRequestHeaderFolder = true;
    chainlet->exitAttachment.setText(0, "ORDERS.OUT");
    chainlet->exitAttachment.setNodeKind(8);
    chainlet->webRequestEntryAttachment.setText(0, "/orders");
    chainlet->attachments.add(&chainlet->exitAttachment);
    chainlet->capturedTexts.emplace_back(u"label");
    chainlet->pathText = util::String("QM/ORDERS.IN");
    chainlet->cpuTime = 77;
    agent.recycleThreadChainlet();
    EXPECT_EQ(nullptr, agent.getThreadChainlet());

    agent.getDebugFlags()->debugDisablePropagateNodesMonitoringWSMBNative.set(true);
    ASSERT_TRUE(agent.getOptions()->setOption(MBAgentOptions::PROPAGATE_NODES_FILTER, "Comp*", true));
    auto* next = static_cast<MBChainlet*>(agent.getOrCreateThreadChainlet());
    ASSERT_EQ(chainlet, next) << "the thread's next message has the same chainlet";
    EXPECT_FALSE(next->isStarted());
    EXPECT_EQ(0u, next->msgFlowNodes.size());
    EXPECT_FALSE(next->mqRfh2JmsPresent);
    EXPECT_FALSE(next->removeHttpRequestHeaderFolder);
    EXPECT_TRUE(next->exitAttachment.getText(0).isEmpty());
    EXPECT_EQ(0u, next->attachments.size());
    EXPECT_EQ(0u, next->capturedTexts.size());
    EXPECT_TRUE(next->pathText.isEmpty());
    EXPECT_EQ(77, next->cpuTime) << "the thread's last CPU time reading stays";
    EXPECT_TRUE(next->suppressPropagateNodes) << "the settings at the next message's start";
    EXPECT_TRUE(next->nodeFilter.matches(util::String("Compute")));

    next->enterAt(input);
    EXPECT_EQ(3, next->knownNode(input).typeId) << "the same input: its nodes are known";
    EXPECT_EQ(11, next->knownNode(input).methodIds[MBChainlet::KnownNode::methodIndex(true, true)]);
    EXPECT_EQ(-1, next->knownNode(input).methodIds[MBChainlet::KnownNode::methodIndex(true, false)]);
    next->enterAt(other);
    EXPECT_EQ(-1, next->knownNode(input).typeId) << "another input node: none known";
    // Beyond the records' number, the node met longest ago goes first.
    next->knownNode(input).typeId = 1;
    for (size_t i = 1; i < MBChainlet::KNOWN_NODES; ++i) {
        next->knownNode(reinterpret_cast<const platform::host::broker::Node*>(i * 8)).typeId = 2;
    }
    EXPECT_EQ(1, next->knownNode(input).typeId);
    next->knownNode(reinterpret_cast<const platform::host::broker::Node*>(MBChainlet::KNOWN_NODES * 8));
    EXPECT_EQ(-1, next->knownNode(input).typeId);
    agent.recycleThreadChainlet();

    // Another agent on this thread makes its own.
    {
        MBAgent second;
        auto* its = static_cast<MBChainlet*>(second.getOrCreateThreadChainlet());
        EXPECT_NE(chainlet, its);
        second.releaseThreadChainlet();
    }
    EXPECT_EQ(chainlet, agent.getOrCreateThreadChainlet());
    agent.releaseThreadChainlet();
}

}  // namespace
