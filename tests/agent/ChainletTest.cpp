// ctest-labels: threads
// Chainlets of the classic agent against the collector stand-in: a transaction of a sub-agent
// arrives byte for byte, a path whose start finds no event buffer is dropped (and counted) until
// it ends, the explicit-sequence and link forms, and the tag's text form.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/Chainlet.h"
#include "agent/LinkId.h"
#include "agent/TraceTag.h"
#include "agent/WebRequestAttachment.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventSender.h"
#include "support/agent/ClassicTestAgent.h"
#include "support/base/CollectorStandIn.h"
#include "support/agent/EventBytes.h"
#include "technology/shared/FixedSizeBufferManager.h"

namespace {

using testsupport::ClassicTestAgent;
using testsupport::waitUntil;
using testsupport::TextKey;
using testsupport::CollectorStandIn;
using B = testsupport::EventBytes;

constexpr int32_t SUB_AGENT = 7;
constexpr int64_t NOW = 123456789;

util::StringParam text(const char* value) {
    return util::StringParam{value, static_cast<int32_t>(std::strlen(value)), 1209};
}

std::string unquoted(const std::string& value) {
    return value.size() >= 2 && value.front() == '"' ? value.substr(1, value.size() - 2) : value;
}

// The record of an event frame as the agent wrote it, from the connection's data frames.
std::string recordHex(const CollectorStandIn& standIn, const std::string& eventLine) {
    const std::string conn = CollectorStandIn::field(eventLine, "conn");
    std::string stream;
    for (const std::string& data : standIn.frames("data")) {
        if (CollectorStandIn::field(data, "conn") == conn) stream += unquoted(CollectorStandIn::field(data, "hex"));
    }
    const size_t offset = std::stoul(CollectorStandIn::field(eventLine, "offset"));
    const size_t length = std::stoul(CollectorStandIn::field(eventLine, "length"));
    return stream.substr(2 * offset, 2 * length);
}

std::string hex(const testsupport::Bytes& bytes) {
    return testsupport::toHex(std::string(bytes.begin(), bytes.end()));
}

// The events of one name the stand-in decoded for the sub-agent.
std::vector<std::string> eventsOf(const CollectorStandIn& standIn, const char* name) {
    std::vector<std::string> found;
    for (const std::string& line : standIn.frames("event", name)) {
        if (CollectorStandIn::field(line, "subAgentId") == std::to_string(SUB_AGENT)) found.push_back(line);
    }
    return found;
}

// An agent in sub-agent mode on the stand-in, sending, with its own fixed time.
struct Connected {
    Connected() : agent({{"collector", "127.0.0.1:" + std::to_string(standIn.port())}}, "z") {
        agent.fixedTimestamp = NOW;
        started = standIn.ready() && agent.start() && waitUntil(10, [this] { return agent.canSendEvents(); });
    }
    CollectorStandIn standIn;
    ClassicTestAgent agent;
    bool started = false;
};

TEST(ChainletEvents, SubAgentTransactionArrivesByteForByte) {
    Connected c;
    ASSERT_TRUE(c.started) << c.agent.logText();
    agent::Chainlet* chainlet = c.agent.getOrCreateChainlet(TextKey("request-1"), SUB_AGENT);
    ASSERT_NE(chainlet, nullptr);

    const int32_t serial = chainlet->startRootPath(42, text("GET /shop"), text("info"), 1, 0);
    ASSERT_GE(serial, 1);
    const int32_t tagId = chainlet->getTagId();
    ASSERT_GE(tagId, 0);
    agent::WebRequestEntryAttachment request(false);
    request.setText(0, "/shop");
    request.setText(2, "GET");
    request.setNumbers(8080, 1);
    request.addRequestPair("Host", "example");
    agent::communication::event::EventPayload::Attachments attachments;
    attachments.add(&request);
    EXPECT_EQ(chainlet->enterMethod(5, serial, &attachments, nullptr, 0, 777), serial);
    chainlet->exitMethod(5, nullptr, nullptr, 0, 888);
    chainlet->endPath();
    EXPECT_FALSE(chainlet->isStarted());

    ASSERT_TRUE(c.standIn.waitFor(10, [](const CollectorStandIn& s) { return !eventsOf(s, "EndPath").empty(); }))
        << c.standIn.record();
    agent::communication::ByteBuffer written(1024);
    request.write(written);
    B requestBytes;
    for (uint32_t i = 0; i < written.position(); ++i) requestBytes.u8(written.array()[i]);

    struct Expected {
        const char* event;
        int type;
        B payload;
    } expected[] = {
        {"StartRootPath", 38,
         B().i32(SUB_AGENT).u8(1).i32(tagId).i32(42).text(1209, "info").text(1209, "GET /shop").i64(NOW).i32(-1).u8(0)},
        {"MethodEntry", 1, B().i32(SUB_AGENT).i64(5).i32(serial).i64(NOW).i64(777).u8(0).i32(tagId).i32(1).i32(1)},
        {"MethodExit", 2, B().i32(SUB_AGENT).i32(5).i64(NOW).i64(888).u8(0).i32(2).i32(0)},
        {"EndPath", 40, B().i32(SUB_AGENT).i32(tagId).i32(0).i32(0)},
    };
    expected[1].payload.bytes.insert(expected[1].payload.bytes.end(), requestBytes.bytes.begin(),
                                     requestBytes.bytes.end());
    for (const Expected& e : expected) {
        const std::vector<std::string> lines = eventsOf(c.standIn, e.event);
        ASSERT_EQ(lines.size(), 1u) << e.event << c.standIn.record();
        EXPECT_EQ(recordHex(c.standIn, lines[0]), hex(testsupport::eventRecord(e.type, e.payload))) << e.event;
    }
    // The stand-in read the attachment's fields, too.
    const std::string entry = eventsOf(c.standIn, "MethodEntry")[0];
    EXPECT_NE(entry.find("\"requestPairs\": [[\"Host\", \"example\"]]"), std::string::npos) << entry;
}

// A continued path's start carries the path's own text when its owner asks for it, else the name
// text as before (the third argument of startPath stays unused).
TEST(ChainletEvents, AContinuedPathCarriesItsPathTextWhenAskedFor) {
    Connected c;
    ASSERT_TRUE(c.started) << c.agent.logText();
    struct Case {
        const char* name;
        bool withText;
        const char* pathText;  // null: none
        const char* sent;
    };
    const Case cases[] = {
        {"path text asked for", true, "QM1/ORDERS", "QM1/ORDERS"},
        {"asked for, empty", true, "", "worker-3"},
        {"asked for, none", true, nullptr, "worker-3"},
        {"startPath", false, "QM1/ORDERS", "worker-3"},
    };
    agent::Chainlet* chainlet = c.agent.getOrCreateChainlet(TextKey("continued"), SUB_AGENT);
    ASSERT_NE(chainlet, nullptr);
    size_t sent = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const util::StringParam path = text(k.pathText != nullptr ? k.pathText : "");
        const util::StringParam* pathText = k.pathText != nullptr ? &path : nullptr;
        const std::string custom = "custom-" + std::to_string(sent);
        agent::LinkId link(custom.data(), static_cast<int32_t>(custom.size()), false, false);
        if (k.withText) {
            chainlet->startPathWithText(3, text("worker-3"), pathText, true, 8, &link, 0);
        } else {
            chainlet->startPath(3, text("worker-3"), pathText, true, 8, &link, 0);
        }
        chainlet->endPath();
        ++sent;
        ASSERT_TRUE(c.standIn.waitFor(10, [sent](const CollectorStandIn& s) {
            return eventsOf(s, "StartLinkedRootPath").size() >= sent;
        })) << c.standIn.record();
        const std::string line = eventsOf(c.standIn, "StartLinkedRootPath").back();
        EXPECT_EQ(k.sent, CollectorStandIn::text(CollectorStandIn::field(CollectorStandIn::field(line, "text"), "text")))
            << line;
    }
}

// A path whose StartRootPath finds no free buffer: -2, every later event a no-op (the stand-in
// sees none of them), endPath resets the tag without sending, and the refusal is counted.
TEST(ChainletEvents, RefusedStartDropsThePathUntilItEnds) {
    Connected c;
    ASSERT_TRUE(c.started) << c.agent.logText();
    agent::communication::EventSender* sender = c.agent.getEventSender();
    auto* manager = static_cast<technology::shared::FixedSizeBufferManager*>(sender->getBufferManager());
    agent::Chainlet* chainlet = c.agent.getOrCreateChainlet(TextKey("dropped"), SUB_AGENT);
    ASSERT_NE(chainlet, nullptr);
    // Drain what an earlier drop left in the counter.
    sender->takeSkippedChainletEventCount();
    std::vector<agent::communication::EventBuffer*> held;
    while (agent::communication::EventBuffer* buffer = manager->acquire(38)) held.push_back(buffer);
    ASSERT_FALSE(held.empty());

    EXPECT_EQ(chainlet->startRootPath(1, text("lost"), text(""), 0, 0), -2);
    for (agent::communication::EventBuffer* buffer : held) manager->release(buffer);
    EXPECT_TRUE(chainlet->isStarted());
    EXPECT_TRUE(chainlet->isDropped());
    EXPECT_FALSE(chainlet->canSend());
    EXPECT_EQ(chainlet->enterMethod(5, 1, nullptr, nullptr, 0, 1), -1);
    chainlet->exitMethod(5, nullptr, nullptr, 0, 1);
    chainlet->insertLink(false, 3, nullptr, 0);
    chainlet->endPath();
    EXPECT_FALSE(chainlet->isStarted());
    EXPECT_FALSE(chainlet->isDropped()) << "the next path may start";

    // The next path goes out again once the send thread has recycled the buffers.
    ASSERT_TRUE(waitUntil(10, [&] {
        const bool sent = chainlet->startRootPath(1, text("next"), text(""), 0, 0) >= 1;
        chainlet->endPath();
        return sent;
    }));
    ASSERT_TRUE(c.standIn.waitFor(10, [](const CollectorStandIn& s) { return !eventsOf(s, "EndPath").empty(); }));
    EXPECT_EQ(eventsOf(c.standIn, "StartRootPath").size(), 1u);
    EXPECT_TRUE(eventsOf(c.standIn, "MethodEntry").empty());
    EXPECT_TRUE(eventsOf(c.standIn, "MethodExit").empty());
    EXPECT_TRUE(eventsOf(c.standIn, "InsertLink").empty());
    EXPECT_EQ(eventsOf(c.standIn, "EndPath").size(), 1u);
    // Counted as a skipped path: either still in the sender or already carried by a ping.
    int32_t counted = sender->takeSkippedChainletEventCount();
    for (const std::string& ping : c.standIn.frames("event", "Ping")) {
        counted += std::stoi(CollectorStandIn::field(ping, "skippedChainletEvents"));
    }
    EXPECT_GE(counted, 1);
}

TEST(ChainletEvents, StartWithoutSendingLeavesTheTagUnstarted) {
    ClassicTestAgent agent(testsupport::OptionList{{"collector", "127.0.0.1:1"}});
    agent::Chainlet* chainlet = agent.getOrCreateChainlet(TextKey("offline"), SUB_AGENT);
    ASSERT_NE(chainlet, nullptr);
    EXPECT_EQ(chainlet->sendStartRootPath(0, 1, text("x"), text(""), 0, 1, 2, 3, 4), -2);
    EXPECT_FALSE(chainlet->isStarted());
    EXPECT_EQ(chainlet->enterMethod(1, 1, nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(chainlet->nextSerialNumber(), -1) << "not capturing without a controller";
    char buffer[64];
    EXPECT_FALSE(chainlet->copyTagString(buffer, sizeof(buffer))) << "tag not started";
}

// The forms whose sequence numbers differ: an explicit sequence sends without a started path,
// InsertLink keeps the sequence, a custom link and the copied tag text advance it.
TEST(ChainletEvents, SequenceNumbersOfExceptionsLinksAndTagTexts) {
    Connected c;
    ASSERT_TRUE(c.started) << c.agent.logText();
    agent::Chainlet* chainlet = c.agent.getOrCreateChainlet(TextKey("links"), SUB_AGENT);
    ASSERT_NE(chainlet, nullptr);
    const util::StringParam failure = text("boom");
    // Not started: the explicit sequence goes out, the default one does not, nor a negative id.
    chainlet->exitMethodWithException(9, nullptr, &failure, 0, 1, 41);
    chainlet->exitMethodWithException(9, nullptr, &failure, 0, 1, -1);
    chainlet->exitMethodWithException(-1, nullptr, &failure, 0, 1, 42);

    ASSERT_GE(chainlet->startRootPath(1, text("linked"), text(""), 0, 0), 1);
    const int32_t tagId = chainlet->getTagId();
    agent::TraceTag* tag = chainlet->getTag();
    EXPECT_EQ(tag->getSequenceNumber(), 1);
    chainlet->insertLink(false, 3, nullptr, 0);
    EXPECT_EQ(tag->getSequenceNumber(), 1) << "a plain link does not advance";
    const agent::LinkId custom("app-tag", 7, false, true);
    chainlet->insertLink(true, 3, &custom, 0);
    EXPECT_EQ(tag->getSequenceNumber(), 2);
    // A binary link shorter than a tag is not read.
    const agent::LinkId truncated("\x01\x1e", 2, true, true);
    chainlet->insertLink(false, 4, &truncated, 0);

    const std::string textForm = chainlet->getTagString().c_str();
    std::vector<char> exact(textForm.size());
    EXPECT_FALSE(chainlet->copyTagString(exact.data(), exact.size())) << "no room for the terminator";
    std::vector<char> room(textForm.size() + 1);
    ASSERT_TRUE(chainlet->copyTagString(room.data(), room.size()));
    EXPECT_EQ(std::string(room.data()), textForm);
    EXPECT_EQ(tag->getSequenceNumber(), 3);
    chainlet->endPath();

    ASSERT_TRUE(c.standIn.waitFor(10, [](const CollectorStandIn& s) { return !eventsOf(s, "EndPath").empty(); }));
    const std::vector<std::string> exceptions = eventsOf(c.standIn, "MethodException");
    ASSERT_EQ(exceptions.size(), 1u) << c.standIn.record();
    EXPECT_EQ(CollectorStandIn::field(exceptions[0], "serialNo"), "9");
    EXPECT_EQ(CollectorStandIn::field(exceptions[0], "tagHopCount"), "41");
    EXPECT_NE(exceptions[0].find("\"text\": \"boom\""), std::string::npos);
    const std::vector<std::string> links = eventsOf(c.standIn, "InsertLink");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(CollectorStandIn::field(links[0], "tagId"), std::to_string(tagId));
    EXPECT_EQ(CollectorStandIn::field(links[0], "entryTagHopCount"), "1");
    const std::vector<std::string> customs = eventsOf(c.standIn, "InsertCustomLink");
    ASSERT_EQ(customs.size(), 1u);
    EXPECT_EQ(CollectorStandIn::field(customs[0], "linkType"), "1");
    EXPECT_EQ(CollectorStandIn::field(customs[0], "customTag"), "\"" + testsupport::toHex("app-tag") + "\"");
}

}  // namespace
