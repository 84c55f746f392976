// ctest-labels: threads
// The broker agent in the test program over the driver: the user-exit entry (registration, its
// return codes and the broker log entries of a failed start), the broker's identity in the
// configuration, the lazy start under concurrent input messages, and the registry-file check of
// whether the broker has the user exit enabled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication/EventSender.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/ScopedVariable.h"
#include "support/broker/BrokerScene.h"
#include "technology/wsmb/BrokerFunctions.h"
#include "technology/wsmb/MBAgent.h"

namespace {

using technology::wsmb::MBAgent;
using testsupport::ScopedVariable;
using testsupport::broker::BrokerScene;
using testsupport::broker::LogEntry;
using testsupport::broker::MessageTrees;

// Tests that build their own MBAgent call this in place of initializeUserExits, since their agents
// still reach the broker through the function table. It returns void because an ASSERT can only
// stand in a void function. A failure is recorded here but returns from this helper alone, and the
// text streamed with it names what could not be bound.
void bind() {
    std::string missing;
    ASSERT_TRUE(technology::wsmb::bindBrokerFunctions(technology::wsmb::brokerFunctions(), missing)) << missing;
}

// The agent's log so far, from the file its log writes.
std::string flushed(MBAgent& agent, const BrokerScene& scene) {
    // The log is flushed before its file is read, so that lines the agent has already logged are
    // not missed.
    agent.getLog()->flush();
    return scene.agentLog();
}

// The log of the entry's agent so far.
std::string entryLog(const BrokerScene& scene) {
    // The agent is looked up at each call because there is none after a terminate. The file is
    // then read as it stands, without a flush.
    if (MBAgent* agent = technology::wsmb::getAgent()) agent->getLog()->flush();
    return scene.agentLog();
}

// Entries are picked by their exact trace text and keep their order. Other entries of the broker's
// log, such as the initializing entry written for broker debugging, do not disturb the counts the
// tests make.
std::vector<LogEntry> failures(const std::vector<LogEntry>& entries) {
    std::vector<LogEntry> found;
    for (const LogEntry& entry : entries) {
        if (entry.traceText == "Failed to initialize quorVanel agent") found.push_back(entry);
    }
    return found;
}

// --- the entry ---------------------------------------------------------------------------------

TEST(MBUserExitEntry, RegistersTheTableUnderItsNameWithTheAgentAsContext) {
    // The scene has to exist before the entry runs, because the registration is read back from its
    // driver.
    BrokerScene scene;
    technology::wsmb::initializeUserExits();
    MBAgent* agent = technology::wsmb::getAgent();
    ASSERT_NE(nullptr, agent);
    const auto registrations = scene.driver.registrations();
    ASSERT_EQ(1u, registrations.size());
    EXPECT_EQ("qvwsmbagent", registrations[0].name);
    EXPECT_EQ(0, registrations[0].rc);
    // The context is what ties the callbacks to an agent. The tests below that register by hand
    // pass the address of their own agent in the same place.
    EXPECT_EQ(agent, registrations[0].context);
    const platform::host::broker::UserExitFunctions& table = registrations[0].functions;
    EXPECT_EQ(0, table.reserved);
    // The length is given because the four characters are compared as a fixed field, without
    // relying on a terminating zero after them.
    EXPECT_EQ(std::string("XVFT"), std::string(table.structureId, 4));
    EXPECT_EQ(2, table.version);
    // The callbacks have different signatures, so each is cast to a plain pointer to fit into one
    // list.
    for (const void* callback :
         {reinterpret_cast<const void*>(table.inputMessage), reinterpret_cast<const void*>(table.transactionEvent),
          reinterpret_cast<const void*>(table.propagatedMessage), reinterpret_cast<const void*>(table.nodeCompletion),
          reinterpret_cast<const void*>(table.outputMessage)}) {
        EXPECT_NE(nullptr, callback);
    }
    // The agent name is put together from the other two: the configured name "WebSphere_MB", then
    // the environment name "QM1-BROKER1-default" in brackets.
    EXPECT_STREQ("WebSphere_MB", agent->getMBConfiguration()->getConfiguredAgentName().c_str());
    EXPECT_STREQ("WebSphere_MB[QM1-BROKER1-default]", agent->getMBConfiguration()->getAgentName().c_str());
    EXPECT_STREQ("QM1-BROKER1-default", agent->getMBConfiguration()->getEnvironmentName().c_str());
    EXPECT_EQ(4, agent->getTechnologyType());
    EXPECT_STREQ("wsmb", agent->getSubTechnologyName());
    EXPECT_FALSE(agent->isStarted()) << "the agent starts with the first input message";
    EXPECT_TRUE(failures(scene.driver.logEntries()).empty());
    // Read before the terminate below, while there is still an agent whose log can be flushed.
    const std::string log = entryLog(scene);
    EXPECT_NE(std::string::npos, log.find("bipInitializeUserExits: running in thread [")) << log;
    EXPECT_NE(std::string::npos, log.find("Registered user exit \"qvwsmbagent\"")) << log;
    technology::wsmb::terminateUserExits();
    EXPECT_EQ(nullptr, technology::wsmb::getAgent());
    // The agent is gone by now, so the file is read directly. The shutdown line must have reached
    // it without a flush from the test.
    EXPECT_NE(std::string::npos, scene.agentLog().find("Shutting down MBAgent"));
}

// Every start that ends early leaves one failure entry in the broker's log, the agent's lines
// reach its log file (opened after the failure when the broker information could not be read)
// and, with the console log off, none of them the broker's console.
TEST(MBUserExitEntry, BrokerFailuresEndTheStartWithABrokerLogEntry) {
    // Each case makes one broker call fail with one return code. The same call appears with two
    // codes where the code changes what is reported.
    struct Case {
        const char* call;
        int32_t rc;
        const char* insert;  // in the failure entry's insert
        const char* line;    // in the agent's log file
    };
    // One text serves as both the expected insert and the expected log line. Code 44 from the
    // registration is reported with this message, while code 9 from the same call gets the general
    // "failed with rc 9".
    const char* const loadedTwice =
        "The user exit \"qvwsmbagent\" was loaded more than once, please check your user exit path. Additional "
        "agent instance was not registered.";
    // The two cciGetBrokerInfo cases differ in detail: with code 7 the insert names the call and
    // the code, with code 64 it also carries the broker's exception, including the node and its
    // type.
    const Case cases[] = {
        {"cciGetBrokerInfo", 7, "Call \"cciGetBrokerInfo\" failed with rc 7",
         "severe  [native] Exception in bipInitializeUserExits: "},
        {"cciGetBrokerInfo", 64,
         "failed with rc 64: RECOVERABLE exception ImbDataFlowNode.cpp:1234 ImbDataFlowNode::evaluate(): Node throwing "
         "exception, at object \"Flow.Compute\" of type \"ComIbmComputeNode\"",
         "severe  [native] Exception in bipInitializeUserExits: "},
        {"cciRegisterUserExit", 9, "Call \"cciRegisterUserExit\" failed with rc 9",
         "severe  [native] Exception in bipInitializeUserExits: "},
        {"cciRegisterUserExit", 44, loadedTwice, loadedTwice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.rc));
        // A new scene for each case keeps the entries of an earlier failure out of the count of
        // one expected below.
        BrokerScene scene;
        // The failure is planted by function name and has to be in place before the entry makes
        // its broker calls.
        scene.driver.failures[c.call] = c.rc;
        // Only the entry itself runs under the capture. It is ended right after, as GoogleTest
        // allows one capture of stderr at a time.
        testing::internal::CaptureStderr();
        technology::wsmb::initializeUserExits();
        const std::string consoleText = testing::internal::GetCapturedStderr();
        // Holds for both calls: a start that fails at the broker information must not register,
        // and a refused registration must leave nothing registered.
        EXPECT_EQ(nullptr, scene.driver.registered());
        const std::vector<LogEntry> entries = failures(scene.driver.logEntries());
        const std::string log = entryLog(scene);
        ASSERT_EQ(1u, entries.size());
        EXPECT_EQ(1, entries[0].type);
        EXPECT_EQ("bipInitializeUserExits", entries[0].function);
        EXPECT_EQ("qvwsmbagent", entries[0].messageSource);
        EXPECT_EQ(0, entries[0].messageNumber);
        ASSERT_EQ(1u, entries[0].inserts.size());
        EXPECT_NE(std::string::npos, entries[0].inserts[0].find(c.insert)) << entries[0].inserts[0];
        EXPECT_NE(std::string::npos, log.find(c.line)) << log;
        EXPECT_NE(std::string::npos, log.find("bipInitializeUserExits: running in thread [")) << log;
        EXPECT_EQ(std::string::npos, consoleText.find("[native]")) << consoleText;
        // Called after a failed start as well, while this case's scene still exists, before the
        // next case runs the entry again.
        technology::wsmb::terminateUserExits();
    }
}

TEST(MBUserExitEntry, WritesTheInitializingEntryWhenAskedForBrokerDebugging) {
    BrokerScene scene;
    // The variable must be set before the entry runs, because the entry written at its beginning
    // is the one under test.
    ScopedVariable debug("QV_WSMBDEBUG", "");
    technology::wsmb::initializeUserExits();
    const std::vector<LogEntry> entries = scene.driver.logEntries();
    ASSERT_FALSE(entries.empty());
    // Type 2 sets this entry apart from the failure entries, which have type 1. It is also
    // expected to be the first entry in the broker's log.
    EXPECT_EQ(2, entries[0].type);
    EXPECT_EQ("bipInitializeUserExits", entries[0].function);
    EXPECT_EQ("Initializing quorVanel agent", entries[0].traceText);
    EXPECT_TRUE(entries[0].inserts.empty());
    technology::wsmb::terminateUserExits();
}

TEST(MBUserExitEntry, AWorkPathFromTheBrokersVariables) {
    struct Case {
        const char* workPath;
        const char* registry;
        const char* expected;
    };
    // MQSI_WORKPATH wins over MQSI_REGISTRY: "/w" with "/r" gives "/w". With the first one null,
    // "/r" is taken, and with both null the work path is empty.
    const Case cases[] = {{"/w", "/r", "/w"}, {nullptr, "/r", "/r"}, {nullptr, nullptr, ""}};
    BrokerScene scene;
    for (const Case& c : cases) {
        // Both variables are set before the agent is built and stay set until after the check, so
        // it does not matter at which of the two points the agent reads them.
        ScopedVariable workPath("MQSI_WORKPATH", c.workPath);
        ScopedVariable registry("MQSI_REGISTRY", c.registry);
        MBAgent agent;
        EXPECT_STREQ(c.expected, agent.getWorkPath().c_str());
    }
}

// --- the lazy start ----------------------------------------------------------------------------

// An agent whose start fails once every input callback of a burst is inside.
class FailingStartAgent : public MBAgent {
public:
    // The driver is kept by reference and must outlive the agent. The tests declare the scene
    // first, so it is destroyed last.
    explicit FailingStartAgent(testsupport::broker::BrokerDriver& driver, int burst) : driver_(driver), burst_(burst) {}
    // Holds the start open until the driver has raised the expected number of input callbacks, so
    // that they meet a start still in progress. The wait's result is ignored: after 20 seconds
    // without enough callbacks the start fails all the same.
    bool initialize(agent::AbortFlag&) override {
        ++starts;
        testsupport::eventually([&] { return driver_.inputCallbacksRaised() >= burst_; }, std::chrono::seconds(20));
        return false;
    }
    // Atomic so that starts made at the same moment by different threads would each be counted,
    // and so that the test can read the count from its own thread.
    std::atomic<int> starts{0};

private:
    testsupport::broker::BrokerDriver& driver_;
    int burst_;
};

TEST(MBAgentLazyStart, ThirtyTwoInputMessagesStartTheAgentOnceAndAFailedStartIsNotRetried) {
    BrokerScene scene;
    // The following steps do by hand what the entry otherwise does, because the entry would make
    // its own agent and this test needs the one with the failing start.
    bind();
    constexpr int THREADS = 32;
    FailingStartAgent agent(scene.driver, THREADS);
    agent.initBrokerInfo();
    // Begins at -1 so that a registration that leaves the code untouched fails the check for 0.
    int32_t rc = -1;
    scene.driver.registerUserExit(&rc, u"qvwsmbagent", &agent, &MBAgent::userExitFunctions());
    ASSERT_EQ(0, rc);
    const testsupport::broker::Flow flow = scene.simpleFlow();
    // 32 threads with 3 messages each make 96 messages. The start is held until 32 input callbacks
    // have been raised, which is one for each thread.
    const int done = scene.driver.runFlow(flow, THREADS, 3, [] { return BrokerScene::sampleTrees(); });
    EXPECT_EQ(THREADS * 3, done) << "every message went through every callback";
    EXPECT_EQ(1, agent.starts.load());
    // Started means that the start was made, not that it succeeded: the agent counts as started
    // although it can send nothing. A later message therefore finds no start left to make.
    EXPECT_TRUE(agent.isStarted());
    EXPECT_FALSE(agent.canSendEvents());
    // More messages later: no second start.
    EXPECT_EQ(4, scene.driver.runFlow(flow, 2, 2, [] { return BrokerScene::sampleTrees(); }));
    // The 4 further messages, 2 threads with 2 each, leave the count of starts where it was.
    EXPECT_EQ(1, agent.starts.load());
    const std::vector<LogEntry> entries = failures(scene.driver.logEntries());
    // One entry for all 100 messages: the failure is reported once per start and not once per
    // message.
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(1, entries[0].type);
    EXPECT_EQ("MBAgent::lazyInit", entries[0].function);
    EXPECT_EQ("qvwsmbagent", entries[0].messageSource);
    EXPECT_TRUE(entries[0].inserts.empty());
    const std::string log = flushed(agent, scene);
    // The first and the last occurrence are at the same position, so the line appears no more than
    // once. The check would also hold if it were absent, which the next one rules out.
    EXPECT_EQ(log.find("severe  [native] Failed to initialize quorVanel agent"),
              log.rfind("severe  [native] Failed to initialize quorVanel agent"));
    EXPECT_NE(std::string::npos, log.find("severe  [native] Failed to initialize quorVanel agent")) << log;
}

// Messages while the collector is out of reach get no path; each is counted as a skipped path
// for the next ping.
TEST(MBAgentLazyStart, MessagesWhileTheCollectorIsOutOfReachAreCountedAsSkippedPaths) {
    // Held by pointer so that the collector can be taken away in the middle of the test.
    auto standIn = std::make_unique<testsupport::CollectorStandIn>();
    ASSERT_TRUE(standIn->ready()) << standIn->output();
    BrokerScene scene("127.0.0.1:" + std::to_string(standIn->port()));
    technology::wsmb::initializeUserExits();
    MBAgent* agent = technology::wsmb::getAgent();
    ASSERT_NE(nullptr, agent);
    agent->lazyInit();
    // The agent must have been connected once, so that the test covers a lost connection with an
    // event sender in place. Messages before the first connection have their own test.
    ASSERT_TRUE(testsupport::eventually([agent] { return agent->canSendEvents(); }));
    standIn.reset();
    // The messages may only flow once the agent has noticed the loss. Before that they could still
    // be given paths and would not be counted as skipped.
    ASSERT_TRUE(testsupport::eventually([agent] { return !agent->canSendEvents(); }, std::chrono::seconds(30)));
    agent::communication::EventSender* sender = agent->getEventSender();
    ASSERT_NE(nullptr, sender);
    // Drops what was counted up to here, so that the total below comes from the three messages
    // alone.
    sender->takeSkippedChainletEventCount();
    const testsupport::broker::Flow flow = scene.simpleFlow();
    for (int i = 0; i < 3; ++i) scene.driver.runMessage(flow, *BrokerScene::sampleTrees());
    // A ping that cannot go out puts back what it took, so the counts are gathered until complete.
    int32_t counted = 0;
    // Each take removes what it returns, so the parts are added up. If a ping of the agent holds
    // the count at that moment, a take can return 0 and a later one the 3 that were put back.
    EXPECT_TRUE(testsupport::eventually([&] {
        counted += sender->takeSkippedChainletEventCount();
        return counted >= 3;
    }));
    // The wait ends at 3 or more; this check also refuses a message counted twice.
    EXPECT_EQ(3, counted);
    technology::wsmb::terminateUserExits();
}

// Messages that flow while the agent's start still waits for the collector (its first connection
// answered 2 s late) have no event sender to count them yet: they are counted all the same, and
// the first ping carries them.
TEST(MBAgentLazyStart, MessagesBeforeTheFirstConnectionAreCountedInTheFirstPing) {
    testsupport::CollectorStandIn standIn(R"({"connections": [{"part1": {"code": 200, "delay": 2}}]})");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    BrokerScene scene("127.0.0.1:" + std::to_string(standIn.port()));
    ScopedVariable wait("QV_WAIT", "30");
    technology::wsmb::initializeUserExits();
    MBAgent* agent = technology::wsmb::getAgent();
    ASSERT_NE(nullptr, agent);
    // The start runs on its own thread because it waits for the delayed answer, and the messages
    // have to flow during that wait.
    std::thread starting([agent] { agent->lazyInit(); });
    ASSERT_TRUE(testsupport::eventually([agent] { return agent->isStarted(); }));
    const testsupport::broker::Flow flow = scene.simpleFlow();
    for (int i = 0; i < 3; ++i) scene.driver.runMessage(flow, *BrokerScene::sampleTrees());
    // Taken before the join, because the event sender may exist once the start has finished. The
    // result is asserted only after the join, since leaving the test with a thread still joinable
    // would end the program.
    const bool early = agent->getEventSender() == nullptr;
    starting.join();
    ASSERT_TRUE(early) << "the messages came after the event sender was made";
    ASSERT_TRUE(testsupport::eventually([&] { return !standIn.frames("event", "Ping").empty(); },
                                        std::chrono::seconds(30)))
        << standIn.record();
    // Only the first ping counts here: the three messages must already be in it, not in a later
    // one.
    const std::string first = standIn.frames("event", "Ping").front();
    EXPECT_EQ("3", testsupport::CollectorStandIn::field(first, "skippedChainletEvents")) << first;
    technology::wsmb::terminateUserExits();
}

TEST(MBAgentLazyStart, TheFlowsTreesComeBackAsTheyWentAndEveryCallbackIsTraced) {
    BrokerScene scene;
    bind();
    // With a burst of 1, the single message of this test is enough to let the start go on and
    // fail.
    FailingStartAgent agent(scene.driver, 1);
    agent.initBrokerInfo();
    // Both flags are set before the message runs: the test looks for the dumped callback data as
    // well as for the Enter and Leave lines.
    agent.getDebugFlags()->debugDumpToLogWSMBNative.set(true);
    agent.getDebugFlags()->debugChainletWSMBNative.set(true);
    int32_t rc = -1;
    scene.driver.registerUserExit(&rc, u"qvwsmbagent", &agent, &MBAgent::userExitFunctions());
    auto trees = BrokerScene::sampleTrees();
    // The text of all four trees is kept before the run and compared after it, so a change that a
    // callback makes to what describe shows is found in whichever tree it happens.
    const std::string before = trees->message.root.describe() + trees->localEnvironment.root.describe() +
                               trees->exceptionList.root.describe() + trees->environment.root.describe();
    scene.driver.runMessage(scene.simpleFlow(), *trees);
    EXPECT_EQ(before, trees->message.root.describe() + trees->localEnvironment.root.describe() +
                          trees->exceptionList.root.describe() + trees->environment.root.describe());
    // In the broker's order, each callback between its Enter and Leave lines; without a chainlet
    // the tag id is -1.
    const std::string log = flushed(agent, scene);
    // The position of the last match. Each search starts there, so the lines must come in the
    // listed order, though others may stand between them. The second Enter of the propagated
    // callback, for example, is looked for from the first one's dump onwards and must be another
    // call.
    size_t at = 0;
    // The completions come from the inside out: the connection from Compute to the output node
    // completes before the one from the input node to Compute. The transaction event follows last.
    for (const char* line :
         {"Enter 'MBAgent::inputMessageCallback' [-1]", "|qvInputMessageCallback called: for ",
          "Leave 'MBAgent::inputMessageCallback' [-1]", "Enter 'MBAgent::propagatedMessageCallback' [-1]",
          "|qvPropagatedMessageCallback called: from ComIbmMQInputNode In out to ComIbmComputeNode",
          "Enter 'MBAgent::propagatedMessageCallback' [-1]", "Enter 'MBAgent::outputMessageCallback' [-1]",
          "Enter 'MBAgent::nodeCompletionCallback' [-1]",
          "|qvNodeCompletionCallback called: from ComIbmComputeNode Compute out to ComIbmMQOutputNode",
          "Enter 'MBAgent::nodeCompletionCallback' [-1]",
          "|qvNodeCompletionCallback called: from ComIbmMQInputNode In out to ComIbmComputeNode",
          "Enter 'MBAgent::transactionEventCallback' [-1]",
          "|qvTransactionEventCallback called: for ComIbmMQInputNode In\n|environment\n",
          "Leave 'MBAgent::transactionEventCallback' [-1]"}) {
        at = log.find(line, at);
        // Must stop at the first line not found, as a search starting from npos could not find any
        // later line either.
        ASSERT_NE(std::string::npos, at) << line << "\n" << log;
    }
}

// --- callbacks under failing broker calls ---------------------------------------------------------

TEST(MBAgentCallbacks, AFailingBrokerCallIsLoggedAndTheFlowGoesOn) {
    BrokerScene scene;
    bind();
    FailingStartAgent agent(scene.driver, 1);
    agent.initBrokerInfo();
    agent.getDebugFlags()->debugDumpToLogWSMBNative.set(true);
    int32_t rc = -1;
    scene.driver.registerUserExit(&rc, u"qvwsmbagent", &agent, &MBAgent::userExitFunctions());
    testsupport::broker::Flow flow = scene.simpleFlow();
    // The failures are planted on one connection and one node, not on the driver as a whole. The
    // other nodes and connections keep working, which the check of the output callback at the end
    // relies on.
    scene.driver.connection(*flow.input, *flow.steps[0].node).failures["cciGetTargetNode"] = 5;
    flow.input->failures["cciGetNodeType"] = 6;
    // One message run and one completed: the failing calls inside the callbacks did not stop the
    // flow.
    EXPECT_EQ(1, scene.driver.runFlow(flow, 1, 1, [] { return BrokerScene::sampleTrees(); }));
    const std::string log = flushed(agent, scene);
    // Each line is searched from the start of the log, so unlike in the trace test their order
    // does not matter. The first two belong to the failing node type, the last two to the failing
    // target node.
    for (const char* line :
         {"Exception while dumping callback data: MessageTreeDump.cpp: ", "Call \"cciGetNodeType\" failed with rc 6",
          "Exception in qvPropagatedMessageCallback:   MBAgent.cpp: ", "Call \"cciGetTargetNode\" failed with rc 5"}) {
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
    }
    // The completion of the same connection fails the same way; the other callbacks dump.
    EXPECT_NE(std::string::npos, log.find("Exception in qvNodeCompletionCallback:   MBAgent.cpp: ")) << log;
    EXPECT_NE(std::string::npos, log.find("|qvOutputMessageCallback called: for ComIbmMQOutputNode Out\n")) << log;
}

// --- the registry check ---------------------------------------------------------------------------

TEST(MBAgentRegistryCheck, TheRegistryFilesUnderTheWorkPath) {
    // The files are pairs of a path below the work path and the content to write there. The logged
    // text is only a part of the expected log line.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // "$W" stands for the work path
        const char* start;                                       // relative to the work path
        bool expected;
        std::string logged;
    };
    // Both paths are relative to a work path, so the same constants also serve below a redirected
    // one, as in "/ha" + list.
    const std::string list = "/registry/BROKER1/CurrentVersion/ActiveUserExitList.dat";
    const std::string shared = "/registry/BROKER1/HASharedWorkPath.dat";
    // The check is false only where a list was read and lacks the name. A list that cannot be
    // read, or a redirect that loops, counts as enabled with a message in the log. The name is
    // found anywhere in the text, so "myqvwsmbagentx" is enough. A redirect's content is used as
    // it stands: "$W/ha" with a line break leads to a path that cannot be read, although the list
    // below "/ha" exists.
    const Case cases[] = {
        {"enabled",
         {{list, "exitA\nqvwsmbagent\n"}},
         "",
         true,
         "info    [native] The user exit \"qvwsmbagent\" is enabled on broker level."},
        {"part of a longer name", {{list, "myqvwsmbagentx"}}, "", true, "is enabled on broker level."},
        {"not enabled",
         {{list, "otherexit"}},
         "",
         false,
         "warning [native] The user exit \"qvwsmbagent\" is not enabled on broker level. Use \"mqsichangebroker "
         "BROKER1 -e "
         "qvwsmbagent\" to enable it."},
        {"empty list", {{list, ""}}, "", false, "is not enabled on broker level."},
        {"redirected",
         {{shared, "$W/ha"}, {"/ha" + list, "qvwsmbagent"}},
         "",
         true,
         "Detected multi-instance installation with workpath \"$W/ha\""},
        {"redirected twice",
         {{shared, "$W/a"}, {"/a" + shared, "$W/b"}, {"/b" + list, "none"}},
         "",
         false,
         "Detected multi-instance installation with workpath \"$W/b\""},
        {"no files",
         {},
         "",
         true,
         "warning [native] Failed to read \"$W" +
             std::string("/registry/BROKER1/CurrentVersion/ActiveUserExitList.dat") +
             "\", can not check if user exit is enabled on a broker level"},
        {"redirect with a line break",
         {{shared, "$W/ha\n"}, {"/ha" + list, "qvwsmbagent"}},
         "",
         true,
         "Failed to read \"$W/ha\\n/registry/BROKER1/CurrentVersion/ActiveUserExitList.dat\""},
        {"redirect to itself", {{shared, "$W"}}, "", true, "leads back to a workpath already checked"},
        {"redirect loop of two",
         {{shared, "$W/a"}, {"/a" + shared, "$W"}},
         "",
         true,
         "The multi-instance workpath \"$W\" leads back to a workpath already checked"},
        {"a directory in place of the list", {{list + "/x", "qvwsmbagent"}}, "", true, "Failed to read \"$W/registry"},
    };
    bind();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrokerScene scene;
        const std::string work = scene.workPath();
        // Replaces each "$W" by the work path. The search goes on behind the inserted text, so a
        // work path that itself contained "$W" would not be expanded again and again.
        auto expand = [&](std::string text) {
            for (size_t at = text.find("$W"); at != std::string::npos; at = text.find("$W", at + work.size())) {
                text.replace(at, 2, work);
            }
            return text;
        };
        for (const auto& file : c.files) {
            // The two parts are joined as strings. Each file name starts with a slash, and joining
            // them as paths would drop the work path in front of it.
            const std::filesystem::path path(work + file.first);
            // This also sets up the case of the directory: writing a file "x" below the list's
            // path makes that path a directory, so reading it as a list fails.
            std::filesystem::create_directories(path.parent_path());
            ASSERT_TRUE(testsupport::writeWholeFile(path.string(), expand(file.second)));
        }
        MBAgent agent;
        agent.initBrokerInfo();
        EXPECT_EQ(c.expected, agent.checkUserExitEnabled(nullptr));
        const std::string log = flushed(agent, scene);
        // The expected text is expanded in the same way as the file contents, because the log
        // shows the real work path.
        EXPECT_NE(std::string::npos, log.find(expand(c.logged))) << log;
    }
}

TEST(MBAgentRegistryCheck, WithoutAWorkPathTheFileNameStartsAtTheRegistry) {
    BrokerScene scene;
    bind();
    // Set after the scene is built, so that this is the setting in force when the agent is made.
    ScopedVariable workPath("MQSI_WORKPATH", nullptr);
    MBAgent agent;
    agent.initBrokerInfo();
    // The list cannot be read at this path, so the exit counts as enabled. The message shows that
    // nothing was put in front of "/registry".
    EXPECT_TRUE(agent.checkUserExitEnabled(nullptr));
    EXPECT_NE(std::string::npos,
              flushed(agent, scene).find("Failed to read \"/registry/BROKER1/CurrentVersion/ActiveUserExitList.dat\""));
}

TEST(MBAgentRegistryCheck, AnUnconvertibleBrokerNameIsShownInHexadecimal) {
    BrokerScene scene;
    bind();
    // A lone surrogate is no UTF-16.
    scene.driver.brokerName = std::u16string(u"B") + char16_t(0xd800) + u"K";
    MBAgent agent;
    // Reads the broker's name from the driver, so the name above has to be set first.
    agent.initBrokerInfo();
    // The first three bytes of the text: 'B' 0x00 0x00 (the low byte of the surrogate).
    EXPECT_STREQ("420000", agent.getBrokerName());
    // The hexadecimal text takes the name's place in the path too, so the list is laid where the
    // agent will look for it.
    const std::string list = scene.workPath() + "/registry/420000/CurrentVersion/ActiveUserExitList.dat";
    std::filesystem::create_directories(std::filesystem::path(list).parent_path());
    ASSERT_TRUE(testsupport::writeWholeFile(list, "other"));
    // False shows that this list was really found: had the agent looked elsewhere, the failed read
    // would have given true.
    EXPECT_FALSE(agent.checkUserExitEnabled(nullptr));
    EXPECT_NE(std::string::npos,
              flushed(agent, scene).find("Use \"mqsichangebroker 420000 -e qvwsmbagent\" to enable it."));
}

}  // namespace
