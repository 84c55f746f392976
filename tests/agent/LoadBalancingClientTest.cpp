#include "agent/LoadBalancingClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "agent/CollectorList.h"
#include "agent/Configuration.h"
#include "platform/Thread.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "support/agent/TestChannels.h"
#include "util/SocketConnection.h"

namespace {

using agent::CollectorList;
using agent::LoadBalancingClient;
using testsupport::ChannelAgent;
using testsupport::CollectorStandIn;
using testsupport::OptionList;

// The groups of the list, each as its "host:port|..." text, joined by new lines.
std::string groupsText(agent::Configuration& configuration) {
    const CollectorList::Groups groups = configuration.getCollectorList().getGroups();
    std::string text;
    for (uint64_t i = 0; i < groups.size(); ++i) {
        text += CollectorList::formatGroup(groups.get(i)).c_str();
        text += "\n";
    }
    return text;
}

// An agent whose collector list is the file's groups (when given) followed by the stand-in.
struct Exchange {
    // Members are built in declaration order: files, standIn, agent, client. options() runs while
    // agent is still unbuilt, so it may use files and standIn but neither agent nor client.
    // Declaring agent above standIn would ask for the port of an object that does not exist yet.
    explicit Exchange(const std::string& script, const std::string& peerFile = "")
        : standIn(script), agent(options(peerFile)), client(&agent, &agent.configuration()) {}

    OptionList options(const std::string& peerFile) {
        OptionList list = {{"collector", "127.0.0.1:" + std::to_string(standIn.port())},
                           {"agentname", "x"},
                           {"sotimeout", "10"},
                           {"ctimeout", "5"},
                           {"collectorlist", files.file("collectorlist.x")}};
        // The file has to be on disk before the agent gets these options, because its groups are
        // expected in the configuration right after construction. Without a given text nothing is
        // written, and the file later reads as empty unless the client stored a list.
        if (!peerFile.empty()) testsupport::writeWholeFile(files.file("collectorlist.x"), peerFile);
        return list;
    }

    std::string peerListFile() const { return testsupport::readWholeFile(files.file("collectorlist.x")); }
    std::string standInGroup() const { return "127.0.0.1:" + std::to_string(standIn.port()) + "\n"; }

    testsupport::ScratchDirectory files{"qvlb"};
    CollectorStandIn standIn;
    ChannelAgent agent;
    LoadBalancingClient client;
};

// The collector's list is stored: the file holds its groups with the default port filled in,
// the configured collector stays the last group and the first peer becomes the collector.
TEST(LoadBalancingClientTest, AnsweredListIsWrittenToThePeerListFile) {
    Exchange exchange(R"({"channels": {"Load Balancing": {"peers": ["c1:9000|c2", "c3|c4:1"]}}})");
    ASSERT_TRUE(exchange.standIn.ready()) << exchange.standIn.output();

    ASSERT_EQ(0, exchange.client.readConfiguration(false)) << exchange.client.getLastError().getMessage();

    EXPECT_EQ("c1:9000|c2:9998\nc3:9998|c4:1\n", exchange.peerListFile());
    EXPECT_EQ("c1:9000|c2:9998\nc3:9998|c4:1\n" + exchange.standInGroup(), groupsText(exchange.agent.configuration()));
    EXPECT_EQ("c1", std::string(exchange.agent.configuration().getCollector().host.c_str()));
    ASSERT_TRUE(exchange.standIn.waitForFrames("ack", 1, 15)) << exchange.standIn.record();
    EXPECT_EQ("200", CollectorStandIn::field(exchange.standIn.frames("ack")[0], "code"));
    const std::string request = exchange.standIn.frames("loadBalancing")[0];
    EXPECT_EQ("[7, 2, 0, 1697]", CollectorStandIn::field(request, "version"));
    EXPECT_EQ(std::to_string(exchange.agent.getStartTime() ^ platform::currentProcessId()),
              CollectorStandIn::field(request, "startXorPid"));
    EXPECT_EQ(1, exchange.agent.countLogLines("Reading LoadBalancing configuration from 127.0.0.1:" +
                                              std::to_string(exchange.standIn.port())));
    EXPECT_EQ(1, exchange.agent.countLogLines("Storing collector peer list (2 entries) to "));
}

// Answers that end the exchange without a list: the list and the file stay as they were.
TEST(LoadBalancingClientTest, AnswersThatEndTheExchangeChangeNothing) {
    const struct {
        const char* name;
        const char* rule;
        int32_t result;
        const char* logLine;
    } cases[] = {
        {"low memory answer", R"({"response": 406, "peers": ["c1"]})", 0, nullptr},
        {"declined", R"({"response": 500})", LoadBalancingClient::STATUS_REFUSED,
         "Could not retrieve LoadBalancing configuration from 127.0.0.1:"},
        {"unknown code", R"({"response": 201})", LoadBalancingClient::STATUS_REFUSED,
         "Could not retrieve LoadBalancing configuration from 127.0.0.1:"},
        {"code cut short", R"({"response": {"action": "close-mid", "cut": 2}})", -1,
         "Could not retrieve LoadBalancing configuration from 127.0.0.1:"},
        {"count beyond what follows", R"({"peers": ["c1", "c2"], "peersCount": 5})", -1,
         "Could not retrieve LoadBalancing configuration from 127.0.0.1:"},
        {"list cut short", R"({"peers": ["c1:9000|c2"], "peersCut": 6})", -1,
         "Could not retrieve LoadBalancing configuration from 127.0.0.1:"},
        {"negative count", R"({"peers": ["c1"], "peersCount": -1})", -1,
         "Invalid number of peer groups -1 received. Incompatible protocol?"},
        {"count above the bound", R"({"peers": ["c1"], "peersCount": 30000})", -1,
         "Invalid number of peer groups 30000 received. Incompatible protocol?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange exchange(std::string(R"({"channels": {"Load Balancing": )") + c.rule + "}}");
        ASSERT_TRUE(exchange.standIn.ready()) << exchange.standIn.output();
        const int32_t result = exchange.client.readConfiguration(false);
        // A nonnegative result in the table has to match exactly, while -1 means merely some
        // nonzero result.
        if (c.result >= 0) {
            EXPECT_EQ(c.result, result);
        } else {
            EXPECT_NE(0, result);
        }
        // Result 0 does not mean that a list was stored: the 406 row returns 0, yet the file and
        // the groups must stay as untouched as after a failure.
        if (result != 0) {
            EXPECT_EQ(result, exchange.client.getLastError().getCode());
            EXPECT_NE(nullptr, std::strstr(exchange.client.getLastError().getMessage(),
                                           "Exception while retrieving LoadBalancing configuration: ("));
        }
        if (c.logLine != nullptr) {
            EXPECT_NE(std::string::npos, exchange.agent.logText().find(c.logLine)) << exchange.agent.logText();
        }
        if (result != 0) {
            // The rows with a bad count log this general line as well as their "Invalid number"
            // line.
            EXPECT_EQ(1, exchange.agent.countLogLines("Could not retrieve LoadBalancing configuration from 127.0.0.1:"));
        }
        EXPECT_EQ("", exchange.peerListFile());
        EXPECT_EQ(exchange.standInGroup(), groupsText(exchange.agent.configuration()));
        EXPECT_FALSE(exchange.client.getConnection()->isConnected());
        // The stand-in saw the agent close, and no acknowledgement.
        ASSERT_TRUE(exchange.standIn.waitForFrames("end", 1, 15)) << exchange.standIn.record();
        // The absence means something only after the "end" frame; before it, an acknowledgement
        // could still be on its way.
        EXPECT_TRUE(exchange.standIn.frames("ack").empty());
    }
}

// A collector that cannot be reached is logged and skipped; the next endpoint answers.
TEST(LoadBalancingClientTest, UnreachableCollectorMovesOnToTheNextEndpoint) {
    Exchange exchange(R"({"channels": {"Load Balancing": {"peers": ["c9"]}}})", "127.0.0.1:1\n");
    ASSERT_TRUE(exchange.standIn.ready()) << exchange.standIn.output();
    ASSERT_EQ("127.0.0.1:1\n" + exchange.standInGroup(), groupsText(exchange.agent.configuration()));

    ASSERT_EQ(0, exchange.client.readConfiguration(true)) << exchange.client.getLastError().getMessage();

    EXPECT_EQ(1, exchange.agent.countLogLines("Could not retrieve LoadBalancing configuration from 127.0.0.1:1 ("));
    EXPECT_EQ("c9:9998\n", exchange.peerListFile());
    EXPECT_EQ("c9:9998\n" + exchange.standInGroup(), groupsText(exchange.agent.configuration()));
}

// A long peer list whose entries all refuse: one line names their count and the last failure,
// not one line per entry.
TEST(LoadBalancingClientTest, UnreachableEntriesOfALongListAreLoggedInOneLine) {
    constexpr int ENTRIES = 20000;
    std::string peers;
    for (int i = 0; i < ENTRIES; ++i) peers += "127.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250) + ":1\n";
    Exchange exchange(R"({"channels": {"Load Balancing": {"peers": ["c9"]}}})", peers);
    ASSERT_TRUE(exchange.standIn.ready()) << exchange.standIn.output();
    // Lines at info level and above, as an agent's default log has them.
    auto shownLines = [&] {
        return exchange.agent.countLogLines("] info ") + exchange.agent.countLogLines("] warning ") +
               exchange.agent.countLogLines("] severe ");
    };
    // Taken after construction, so lines logged while the agent was set up do not count against
    // the limit of 3.
    const int before = shownLines();

    ASSERT_EQ(0, exchange.client.readConfiguration(false)) << exchange.client.getLastError().getMessage();

    EXPECT_EQ(1, exchange.agent.countLogLines("Could not retrieve LoadBalancing configuration from 20000 collectors, "
                                              "the last 127.0.79.250:1 (111): Connection refused"))
        << exchange.agent.logText();
    EXPECT_LE(shownLines() - before, 3) << exchange.agent.logText();
    EXPECT_EQ("c9:9998\n", exchange.peerListFile());
}

// The client goes by the configuration it is handed, not by the agent's own. This one is
// constructed but never loaded, so there is no endpoint to try.
TEST(LoadBalancingClientTest, EmptyCollectorListTriesNothing) {
    ChannelAgent agent(OptionList{{"agentname", "x"}});
    agent::Configuration unloaded(agent.getLog(), "qvagentcore");
    LoadBalancingClient client(&agent, &unloaded);
    EXPECT_EQ(LoadBalancingClient::STATUS_NO_COLLECTOR, client.readConfiguration(false));
}

}  // namespace
