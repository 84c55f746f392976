// ctest-labels: threads
// Tag headers of every length, byte and malformed form, sent over real HTTP into a flow of the
// test broker whose message then crosses a queue into a second flow that calls a third over
// HTTP: each request's message passes unchanged, its three paths arrive whole (the first a root
// path where the header is not a tag of this agent's collector), and the pings count every path
// that could not be sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/communication/EventSender.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/HttpGet.h"
#include "support/broker/BrokerNodes.h"
#include "support/broker/BrokerScene.h"
#include "technology/wsmb/ConnectedBrokerAgent.h"
#include "technology/wsmb/MBAgent.h"

namespace {

namespace host = platform::host::broker;
using namespace testsupport::broker;
using testsupport::CollectorStandIn;
using Trace = std::vector<std::string>;

const char* const REFUSED =
    "Ignoring a quorVanel tag that is unreadable or not of this collector; the message starts a root path";

const auto& text = eventText;

size_t count(const std::string& haystack, const std::string& needle) {
    size_t found = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++found;
    return found;
}

struct Case {
    std::string name;
    bool present;       // the request carries the header
    std::string value;  // its value
    int32_t tagId;      // the sender's tag id the first path continues; -1: a root path
    bool refused;       // the header is refused with the warning
};

class MBTagHeaderTest : public testsupport::broker::ConnectedBrokerAgent {
protected:
    // A tag of this agent's collector for a sender's path with tagId, then rest.
    std::string tag(int32_t tagId, const std::string& rest = "", int32_t serverId = -2, int32_t linkKind = 0) {
        const int32_t server = serverId == -2 ? agent->getServerId() : serverId;
        return "FW1;" + std::to_string(server) + ";77;" + std::to_string(tagId) + ";3;77;" + std::to_string(tagId) +
               ";" + std::to_string(linkKind) + rest;
    }

    std::vector<Case> cases() {
        std::vector<Case> all;
        all.push_back({"no header", false, "", -1, false});
        all.push_back({"NULL", true, "NULL", -1, false});
        all.push_back({"valid", true, tag(4001), 4001, false});
        // Lengths from 0 to 16 KiB: junk, and a valid tag followed by junk (ignored by readers).
        for (size_t length : {0, 1, 29, 255, 256, 269, 270, 4095, 4096, 4097, 8000, 16384}) {
            all.push_back({"junk of " + std::to_string(length), true, std::string(length, 'A'), -1, true});
        }
        int32_t nextTag = 4100;
        for (size_t length : {255, 256, 300, 4096, 16384}) {
            std::string value = tag(nextTag, ";");
            value.resize(length, 'z');
            all.push_back({"valid tag in " + std::to_string(length), true, value, nextTag++, false});
        }
        // Every byte value but the line ends: after a tag it is ignored; in place of the first
        // separator only ';' keeps the tag whole.
        std::string trailing = tag(nextTag, ";");
        for (int b = 0; b < 256; ++b) {
            if (b != '\r' && b != '\n') trailing += static_cast<char>(b);
        }
        all.push_back({"every byte after a tag", true, trailing, nextTag++, false});
        for (int b = 0; b < 256; ++b) {
            if (b == '\r' || b == '\n') continue;
            std::string value = tag(nextTag);
            value[value.find(';', 4)] = static_cast<char>(b);
            const bool whole = b == ';';
            all.push_back({"byte " + std::to_string(b), true, value, whole ? nextTag : -1, !whole});
            if (whole) ++nextTag;
        }
        // What the parser meets.
        const std::vector<std::pair<std::string, std::string>> malformed = {
            {"prefix only", "FW"},
            {"version only", "FW1"},
            {"no numbers", "FW1;"},
            {"six numbers", "FW1;1;2;3;4;5;6"},
            {"empty number", "FW1;1;;3;4;5;6;7"},
            {"letters", "FW1;a;b;c;d;e;f;g"},
            {"lower case prefix", "fw" + tag(4900).substr(2)},
            {"other prefix", "XW" + tag(4900).substr(2)},
            {"version 2", "FW2" + tag(4900).substr(3)},
            {"version 4", "FW4;999;999;999;999;999;999;999" + std::string(372, '9')},
            {"version overflow", "FW99999999999" + tag(4900).substr(3)},
            {"number overflow", "FW1;2147483648;1;2;3;4;5;6"},
            {"number underflow", "FW1;-2147483649;1;2;3;4;5;6"},
            {"minus alone", "FW1;-;1;2;3;4;5;6"},
            {"server -1", tag(4900, "", -1)},
            {"another server", tag(4900, "", 12345)},
            {"no tag id", tag(-1)},
            {"dropped link", tag(4900, "", -2, 4)},
            {"percent bytes",
             [] {
                 std::string v;
                 while (v.size() < 270) v += "%00%00%ff";
                 return v;
             }()},
            {"blank inside", "FW1; 7;1;2;3;4;5;6"},
        };
        for (const auto& form : malformed) all.push_back({form.first, true, form.second, -1, true});
        return all;
    }
};

TEST_F(MBTagHeaderTest, EveryTagHeaderGivesThreeWholePathsAndTheMessagePassesUnchanged) {
    const std::vector<Case> all = cases();
    const int requests = static_cast<int>(all.size());
    testsupport::broker::MqQueues queues;
    Flow stockFlow;
    stockFlow.input = &scene->driver.node("ComIbmWSInputNode", "Stock", "StockFlow");
    testsupport::broker::HttpInput stock(scene->driver, stockFlow, requests);

    // What the first flow's message held at its second node.
    std::string seenTag;
    bool seenHeader = false;
    Flow orders;
    orders.input = &scene->driver.node("ComIbmWSInputNode", "Orders", "OrderFlow");
    FlowStep route{&scene->driver.node("ComIbmComputeNode", "Route", "OrderFlow"), false, 0};
    route.action = [&](MessageTrees& trees) {
        const TreeElement* headers = trees.message.root.child("HTTPInputHeader");
        const TreeElement* header = headers != nullptr ? headers->child("X-Quorvanel") : nullptr;
        seenHeader = header != nullptr;
        seenTag = header != nullptr ? testsupport::broker::utf8(header->text) : "";
        TreeElement& rfh2 = trees.message.root.add("MQRFH2");
        rfh2.type = 1 << host::ELEMENT_TYPE_SHIFT;
        TreeElement& jms = rfh2.add("jms");
        jms.type = 1 << host::ELEMENT_TYPE_SHIFT;
        jms.add("Dst").character("queue:///ORDERS.B");
    };
    orders.steps.push_back(route);
    orders.steps.push_back(
        {&scene->driver.node("ComIbmMQOutputNode", "Put", "OrderFlow"), true, 0, queues.output("ORDERS.B")});
    testsupport::broker::HttpInput front(scene->driver, orders, requests);

    Flow backEnd;
    backEnd.input = &scene->driver.node("ComIbmMQInputNode", "Take", "BackEnd");
    backEnd.steps.push_back({&scene->driver.node("ComIbmComputeNode", "Prepare", "BackEnd"), false, 0});
    backEnd.steps.push_back({&scene->driver.node("ComIbmWSRequestNode", "Call", "BackEnd"), false, 0,
                             testsupport::broker::httpRequest(stock.port(), "/stock?item=7")});

    const auto started = std::chrono::steady_clock::now();
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        const std::string headers = c.present ? "X-Quorvanel: " + c.value + "\r\n" : "";
        const std::string answer = testsupport::httpGet(front.port(), "/orders?id=7", 10, headers);
        ASSERT_EQ(0u, answer.rfind("HTTP/1.1 200 OK", 0)) << answer;
        EXPECT_EQ("ok\n", testsupport::httpBody(answer));
        // The header as the broker read it, untouched by the agent.
        EXPECT_EQ(c.present, seenHeader);
        if (c.present) {
            EXPECT_EQ(testsupport::broker::utf8(testsupport::broker::utf16(c.value)), seenTag);
        }
        std::unique_ptr<MessageTrees> taken = queues.input("ORDERS.B");
        ASSERT_NE(nullptr, taken);
        scene->driver.runMessage(backEnd, *taken);
        const TreeElement* status = taken->message.root.child("HTTPResponseHeader");
        ASSERT_NE(nullptr, status);
        EXPECT_EQ(u"HTTP/1.1 200 OK", status->child("X-Original-HTTP-Status-Line")->text);
    }
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);

    const size_t paths = 3 * all.size();
    ASSERT_TRUE(standIn.waitFor(60, [paths](const CollectorStandIn& s) {
        return s.frames("event", "EndPath").size() >= paths;
    })) << standIn.frames("event", "EndPath").size();

    // Each path's events by its tag id (exits by the serial number of their entry).
    std::map<std::string, std::string> labels;  // method id -> label
    for (const std::string& request : standIn.frames("request")) {
        if (CollectorStandIn::field(request, "request") == "24") {
            labels[CollectorStandIn::field(request, "id")] = text(request, "method");
        }
    }
    std::map<std::string, std::string> serialTag;  // serial -> tag id
    std::map<std::string, std::string> serialLabel;
    std::map<std::string, Trace> traces;
    std::vector<std::string> starts;  // the start events in order
    for (const std::string& line : standIn.frames("event")) {
        const std::string name = text(line, "event");
        std::string tagId = CollectorStandIn::field(line, "tagId");
        std::string item = name;
        if (name == "StartRootPath" || name == "StartPath" || name == "StartLinkedRootPath") {
            starts.push_back(line);
            if (name != "StartRootPath") item += " " + CollectorStandIn::field(line, "originCode");
        } else if (name == "MethodEntry") {
            const std::string serial = CollectorStandIn::field(line, "serialNo");
            serialTag[serial] = tagId;
            serialLabel[serial] = labels[CollectorStandIn::field(line, "methodId")];
            item += " " + serialLabel[serial];
        } else if (name == "MethodExit" || name == "MethodException") {
            const std::string serial = CollectorStandIn::field(line, "serialNo");
            tagId = serialTag[serial];
            item += " " + serialLabel[serial];
        } else if (name.rfind("Insert", 0) == 0) {
            item += " " + CollectorStandIn::field(line, "taggingSensorId");
        } else if (name != "EndPath") {
            continue;
        }
        traces[tagId].push_back(item);
    }
    ASSERT_EQ(paths, starts.size());
    // Each flow thread's events arrive together: the starts in the order they were made.
    std::stable_sort(starts.begin(), starts.end(), [](const std::string& a, const std::string& b) {
        return std::stoll(CollectorStandIn::field(a, "tickCount")) <
               std::stoll(CollectorStandIn::field(b, "tickCount"));
    });
    size_t refusals = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const Case& c = all[i];
        SCOPED_TRACE(c.name);
        if (c.refused) ++refusals;
        const std::string& first = starts[3 * i];
        const std::string& second = starts[3 * i + 1];
        const std::string& third = starts[3 * i + 2];
        const std::string firstTag = CollectorStandIn::field(first, "tagId");
        const std::string secondTag = CollectorStandIn::field(second, "tagId");
        if (c.tagId < 0) {
            EXPECT_EQ("StartRootPath", text(first, "event"));
        } else {
            EXPECT_EQ("StartPath", text(first, "event"));
            EXPECT_EQ(std::to_string(c.tagId), CollectorStandIn::field(first, "prevTagId"));
        }
        // The request's URL is the path's text, as root path or continued.
        EXPECT_EQ("/orders?id=7", pathText(first, c.tagId < 0 ? "tagInfo" : "text")) << first;
        EXPECT_EQ("QM1/ORDERS.B", pathText(second, "text")) << second;
        EXPECT_EQ("/stock?item=7", pathText(third, "text")) << third;
        const std::string start = c.tagId < 0 ? "StartRootPath" : "StartPath 1";
        EXPECT_EQ((Trace{start, "MethodEntry Orders", "MethodEntry Route", "MethodEntry Put", "InsertAsyncLink 2",
                         "MethodExit Put", "MethodExit Route", "MethodExit Orders", "EndPath"}),
                  traces[firstTag]);
        EXPECT_EQ(firstTag, CollectorStandIn::field(second, "prevTagId"));
        EXPECT_EQ((Trace{"StartPath 2", "MethodEntry Take", "MethodEntry Prepare", "MethodEntry Call", "InsertLink 1",
                         "MethodExit Call", "MethodExit Prepare", "MethodExit Take", "EndPath"}),
                  traces[secondTag]);
        EXPECT_EQ(secondTag, CollectorStandIn::field(third, "prevTagId"));
        EXPECT_EQ((Trace{"StartPath 1", "MethodEntry Stock", "MethodExit Stock", "EndPath"}),
                  traces[CollectorStandIn::field(third, "tagId")]);
    }

    // Every path went out, so the pings count none as discarded or skipped.
    agent::communication::EventSender* sender = agent->getEventSender();
    ASSERT_NE(nullptr, sender);
    int64_t lost = sender->takeSkippedChainletEventCount() + sender->takeDiscardedEventCount();
    for (const std::string& ping : standIn.frames("event", "Ping")) {
        lost += std::stoi(CollectorStandIn::field(ping, "skippedChainletEvents"));
        lost += std::stoi(CollectorStandIn::field(ping, "discardedEvents"));
    }
    EXPECT_EQ(0, lost);

    // Refused headers share one warning, folded by the log (once more for each minute the test
    // took); nothing failed inside a callback.
    const std::string log = this->log();
    ASSERT_GT(refusals, 1u);
    EXPECT_GE(count(log, REFUSED), 1u);
    EXPECT_LE(count(log, REFUSED), 1u + static_cast<size_t>(minutes.count())) << log;
    EXPECT_EQ(std::string::npos, log.find("Exception in ")) << log;
    EXPECT_EQ(std::string::npos, log.find("failed, skipped")) << log;
}

// A broker call that fails while the input node reads its message costs the tag, the attachment
// or the node's own entry it was reading for, never the path.
TEST_F(MBTagHeaderTest, AFailingBrokerCallSkipsTheTagOrTheAttachmentNeverThePath) {
    struct Failure {
        const char* name;
        const char* element;  // the element of "HTTPInputHeader" whose call fails; null: the folder
        const char* call;
        const char* nodeCall;  // a call of the input node that fails instead; null: none
        const char* start;
        size_t entries;      // method entries of the path
        size_t attachments;  // attachments of the input node's entry
    };
    const Failure failures[] = {
        {"tag unreadable", "X-Quorvanel", "cniElementCharacterValue", nullptr, "StartRootPath", 2, 0},
        {"header folder unreadable", nullptr, "cniFirstChild", nullptr, "StartPath", 2, 0},
        {"tag search fails", nullptr, "cniSearchFirstChild", nullptr, "StartRootPath", 2, 1},
        {"input node's flow unreadable", nullptr, nullptr, "cniGetBrokerInfo", "StartPath", 1, 0},
        {"input node's type unreadable", nullptr, nullptr, "cciGetNodeType", "StartRootPath", 1, 0},
    };
    size_t paths = 0;
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        Flow flow;
        BrokerNode& input = scene->driver.node("ComIbmWSInputNode", "Orders", "OrderFlow");
        if (f.nodeCall != nullptr) input.failures[f.nodeCall] = 7;
        flow.input = &input;
        flow.steps.push_back({&scene->driver.node("ComIbmComputeNode", "Route", "OrderFlow"), false, 0});
        auto trees = BrokerScene::sampleTrees();
        TreeElement& headers = trees->message.root.add("HTTPInputHeader");
        headers.type = 1 << host::ELEMENT_TYPE_SHIFT;
        headers.add("X-Original-HTTP-Command").character("GET /orders HTTP/1.1");
        headers.add("X-Quorvanel").character(tag(4500));
        if (f.call != nullptr) {
            TreeElement& failing = f.element == nullptr ? headers : *headers.child(f.element);
            failing.failures[f.call] = 7;
        }
        const size_t entriesBefore = standIn.frames("event", "MethodEntry").size();
        scene->driver.runMessage(flow, *trees);
        ++paths;
        ASSERT_TRUE(standIn.waitFor(
            30, [paths](const CollectorStandIn& s) { return s.frames("event", "EndPath").size() >= paths; }));
        EXPECT_EQ(nullptr, agent->getThreadChainlet());
        std::vector<std::string> starts;
        for (const std::string& line : standIn.frames("event")) {
            if (text(line, "event").rfind("Start", 0) == 0) starts.push_back(line);
        }
        ASSERT_EQ(paths, starts.size());
        // Each flow thread's events arrive together: the starts in the order they were made.
        std::stable_sort(starts.begin(), starts.end(), [](const std::string& a, const std::string& b) {
            return std::stoll(CollectorStandIn::field(a, "tickCount")) <
                   std::stoll(CollectorStandIn::field(b, "tickCount"));
        });
        EXPECT_EQ(f.start, text(starts.back(), "event"));
        const std::vector<std::string> entries = standIn.frames("event", "MethodEntry");
        ASSERT_EQ(entriesBefore + f.entries, entries.size());
        if (f.entries == 2) {
            const std::string kinds = f.attachments == 0 ? "[]" : "[0]";
            EXPECT_EQ(kinds, CollectorStandIn::field(entries[entriesBefore], "attachmentKinds"));
        }
    }
    EXPECT_EQ(standIn.frames("event", "MethodEntry").size(), standIn.frames("event", "MethodExit").size())
        << "one exit per entry";
    const std::string log = this->log();
    EXPECT_EQ(std::string::npos, log.find("Exception in ")) << log;
    EXPECT_NE(std::string::npos, log.find("failed, skipped: ")) << log;
}

}  // namespace
