// The connect announcement to one mainframe-side agent or to all, and the choice of the outbound
// processor from the agent's settings.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/base/LogCapture.h"
#include "technology/zagent/protocol/osr/outbound/ConnectAnnouncement.h"

namespace {

namespace ob = zagent::protocol::osr::outbound;

// Stands in for an outbound processor: it keeps what is queued, so that a test can look at the
// event and at the client it was meant for.
class RecordingTarget : public ob::OutboundEventTarget {
public:
    void queueEvent(ob::BaseEvent* event, zagent::listener::AbstractClientSocketListenerThread* client) override {
        // The raw pointer becomes owned here, so the publisher must not delete an event after
        // queueing it.
        events.emplace_back(event);
        clients.push_back(client);
    }
    // The event at an index belongs to the client at the same index in the other list.
    std::vector<std::unique_ptr<ob::BaseEvent>> events;
    std::vector<zagent::listener::AbstractClientSocketListenerThread*> clients;
};

TEST(ConnectAnnouncementTest, ConnectEventToOneClientOrAll) {
    // An invented address that is only compared and passed on. The announcement must not look into
    // the client, which is why the id for the log line is a separate argument.
    auto* client = reinterpret_cast<zagent::listener::AbstractClientSocketListenerThread*>(0x1000);
    struct Case {
        zagent::listener::AbstractClientSocketListenerThread* client;
        std::string line;
    };
    // A null client means all agents. The id is passed in that case too but does not appear in the
    // line. The server id is logged in lower-case hex without a prefix.
    for (const Case& c : std::vector<Case>{
             {client, "Publishing connect message to a single Pellin Agent, id=host1.4242. ServerID[c0ffee]"},
             {nullptr, "Publishing connect message to all the Pellin Agents, ServerID[c0ffee], "}}) {
        // The log and the target are new for each case, so the count of one event holds and a line
        // from the first case cannot satisfy the second.
        testsupport::LogCapture log;
        RecordingTarget target;
        ob::publishConnectEvent(&target, c.client, "host1.4242", 0xC0FFEE, log.get());
        // This check ends the test on failure, because the lines below index the first entry.
        ASSERT_EQ(target.events.size(), 1u);
        EXPECT_EQ(target.clients[0], c.client);
        auto* connect = dynamic_cast<ob::ConnectEvent*>(target.events[0].get());
        ASSERT_NE(connect, nullptr);
        EXPECT_EQ(connect->getType(), 8);
        EXPECT_EQ(connect->getServerId(), 0xC0FFEEu);
        EXPECT_TRUE(log.hasLineEndingWith(c.line)) << log.text();
        EXPECT_TRUE(log.hasLineEndingWith("Sent connect event to the PellinAgents"));
    }

    // Without an outbound processor: nothing at all.
    testsupport::LogCapture log;
    // A null target is accepted and ends the call before either log line is written.
    ob::publishConnectEvent(nullptr, client, "host1.4242", 1, log.get());
    EXPECT_EQ(log.countLines("connect"), 0);
}

TEST(ConnectAnnouncementTest, OutboundProcessorChoice) {
    struct Case {
        bool sockets;
        const char* pipeName;
        int64_t descriptor;
        ob::OutboundProcessorKind kind;
        const char* line;
    };
    // The settings are tried in a fixed order: sockets win over a name, and a non-empty name wins
    // over the descriptor. An empty name counts as none, as null does, and a descriptor must be
    // above 0, so 0 and -3 both end in NONE.
    const std::vector<Case> cases = {
        {true, "/tmp/cfg", 5, ob::OutboundProcessorKind::SOCKET, "Opening socket outbound processor."},
        {false, "/tmp/cfg", 5, ob::OutboundProcessorKind::PIPE_BY_NAME,
         "Opening config pipe outbound processor with name: /tmp/cfg"},
        {false, "", 5, ob::OutboundProcessorKind::PIPE_BY_DESCRIPTOR, "Opening config pipe outbound processor with fd: 5"},
        {false, nullptr, 0, ob::OutboundProcessorKind::NONE,
         "configPipeName must be specified or configPipeFD must be set to a value greater than 0."},
        {false, nullptr, -3, ob::OutboundProcessorKind::NONE,
         "configPipeName must be specified or configPipeFD must be set to a value greater than 0."},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        EXPECT_EQ(ob::chooseOutboundProcessor(c.sockets, c.pipeName, c.descriptor, log.get()), c.kind) << c.line;
        EXPECT_TRUE(log.hasLineEndingWith(c.line)) << log.text();
    }
}

}  // namespace
