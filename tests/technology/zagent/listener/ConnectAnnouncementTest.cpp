// The connect announcement to one mainframe-side agent or to all.
#include "technology/zagent/listener/ConnectAnnouncement.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/base/LogCapture.h"

namespace {

namespace ob = zagent::protocol::osr::outbound;

// Takes over each queued event: the raw pointer goes straight into a unique_ptr, so the test can
// look at the event after the call and it is freed with the target. The client pointers are not
// owned and share the event's index.
class RecordingTarget : public zagent::listener::OutboundEventTarget {
public:
    void queueEvent(ob::BaseEvent* event, zagent::listener::AbstractClientSocketListenerThread* client) override {
        events.emplace_back(event);
        clients.push_back(client);
    }
    std::vector<std::unique_ptr<ob::BaseEvent>> events;
    std::vector<zagent::listener::AbstractClientSocketListenerThread*> clients;
};

TEST(ConnectAnnouncementTest, ConnectEventToOneClientOrAll) {
    // A made-up address that is just passed on and compared; publishConnectEvent must not look at
    // the object behind it.
    auto* client = reinterpret_cast<zagent::listener::AbstractClientSocketListenerThread*>(0x1000);
    struct Case {
        zagent::listener::AbstractClientSocketListenerThread* client;
        std::string line;
    };
    // The server id 0xC0FFEE is logged as lower-case hex without a prefix, and just the
    // single-client line names the agent's id.
    for (const Case& c : std::vector<Case>{
             {client, "Publishing connect message to a single Pellin Agent, id=host1.4242. ServerID[c0ffee]"},
             {nullptr, "Publishing connect message to all the Pellin Agents, ServerID[c0ffee], "}}) {
        testsupport::LogCapture log;
        RecordingTarget target;
        zagent::listener::publishConnectEvent(&target, c.client, "host1.4242", 0xC0FFEE, log.get());
        // Has to stop the test here on a failure, because index 0 is read next.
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
    // The client is not null, so the silence comes from the missing target alone.
    zagent::listener::publishConnectEvent(nullptr, client, "host1.4242", 1, log.get());
    EXPECT_EQ(log.countLines("connect"), 0);
}

}  // namespace
