// The tag in message headers over the test broker: finding and creating elements (where a new
// folder goes and with which parser), the MQ link identifier's bytes, the HTTP input header of a
// web-service input node, and the tag element's text on the way in and out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "support/broker/BrokerScene.h"
#include "technology/wsmb/BrokerFunctions.h"
#include "technology/wsmb/MBAgent.h"
#include "technology/wsmb/MBChainlet.h"
#include "technology/wsmb/MBException.h"

namespace {

namespace host = platform::host::broker;
using technology::wsmb::ElementPath;
using technology::wsmb::MBAgent;
using technology::wsmb::MBChainlet;
using testsupport::broker::BrokerScene;
using testsupport::broker::Tree;
using testsupport::broker::TreeElement;
using Bytes = std::vector<uint8_t>;

// The agent's functions take the broker's opaque pointers, while the test broker works on its own
// Tree and TreeElement objects. These casts only relabel an address: nothing is copied or owned,
// so the object must outlive every use of the handle.
host::Message* handle(Tree& tree) { return reinterpret_cast<host::Message*>(&tree); }
host::Element* handle(TreeElement& element) { return reinterpret_cast<host::Element*>(&element); }
// The way back from a handle to the test element. It holds only for pointers that came from a
// TreeElement of the test broker; null stays null, so a search without a result can be compared
// directly.
TreeElement* element(host::Element* found) { return reinterpret_cast<TreeElement*>(found); }

// Serializes an attachment and returns just the bytes up to the buffer's position. Tests fill a
// reference attachment by hand and compare both byte strings, which covers every field that is
// written, also those not named in the test. The buffer has 65536 bytes, far more than the
// attachments here need.
Bytes written(agent::Attachment& attachment) {
    agent::communication::ByteBuffer buffer(1 << 16);
    attachment.write(buffer);
    return Bytes(buffer.array(), buffer.array() + buffer.position());
}

// The names of the root's children with the parser of those that have one.
std::string topLevel(const Tree& tree) {
    std::string text;
    for (const auto& child : tree.root.children) {
        text += testsupport::broker::utf8(child->name);
        if (!child->parser.empty()) text += "(" + testsupport::broker::utf8(child->parser) + ")";
        // The blank follows every name, the last one too, so expected texts end with a blank: a
        // root with MQMD and BLOB gives "MQMD BLOB ".
        text += " ";
    }
    return text;
}

// Gives each test a fresh scene and an agent whose broker functions are bound. A fatal failure in
// SetUp makes gtest skip the test body, so no test runs with functions that could not be bound.
class MBTagTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        // Must come before the agent's first use of the broker; on failure the assertion prints
        // the text left in missing and returns, so initBrokerInfo is not reached.
        ASSERT_TRUE(technology::wsmb::bindBrokerFunctions(technology::wsmb::brokerFunctions(), missing)) << missing;
        agent.initBrokerInfo();
    }

    std::string log() {
        // Flushed first, so that what the agent has logged up to here is in the text the scene
        // returns.
        agent.getLog()->flush();
        return scene.agentLog();
    }

    // Declared before the agent on purpose: members are built in this order and destroyed in
    // reverse, so the scene exists for the agent's whole life.
    BrokerScene scene;
    MBAgent agent;
};

// Runs findElement with create set on a root holding the given folders, then compares the root's
// children. A second call with the same arguments must return the same element and leave the tree
// as it was, so creating is idempotent.
TEST_F(MBTagTransportTest, FindElementCreatesFoldersWithTheirParserInTheirPlace) {
    struct Case {
        const char* name;
        std::vector<const char*> folders;  // the root's children before
        ElementPath path;
        bool fromLast;
        bool withParser;
        const char* after;  // the root's children after
    };
    // With a parser and a search from the front, the new folder goes behind MQMD, or behind
    // Properties where there is no MQMD, or else to the front. Without a parser it goes to the
    // front even though MQMD is there: MQMD, BLOB becomes MQRFH2, MQMD, BLOB. A search from the
    // last child appends the folder, with or without a parser.
    const Case cases[] = {
        {"after MQMD", {"Properties", "MQMD", "BLOB"}, technology::wsmb::httpRequestTagPath, false, true,
         "Properties MQMD HTTPRequestHeader(WSREQHDR) BLOB "},
        {"after Properties", {"Properties", "BLOB"}, technology::wsmb::rfh2TagPath, false, true,
         "Properties MQRFH2(MQHRF2) BLOB "},
        {"first child", {"BLOB"}, technology::wsmb::jmsTagPath, false, true, "JMSTransport(jms_transport) BLOB "},
        {"no parser", {"MQMD", "BLOB"}, technology::wsmb::rfh2TagPath, false, false, "MQRFH2 MQMD BLOB "},
        {"last child", {"MQMD", "BLOB"}, technology::wsmb::jmsTagPath, true, true,
         "MQMD BLOB JMSTransport(jms_transport) "},
        {"last, no parser", {"MQMD"}, technology::wsmb::httpRequestTagPath, true, false, "MQMD HTTPRequestHeader "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        for (const char* folder : c.folders) tree.root.add(folder);
        host::Element* found = agent.findElement(handle(tree), c.path, true, c.fromLast, c.withParser);
        EXPECT_EQ(c.after, topLevel(tree));
        // Every name of the path exists once, nested, and the last one is the answer.
        TreeElement* at = &tree.root;
        // Walks down from the root one name at a time. The fatal assertion inside the loop keeps
        // the next round from going through a null element.
        for (const host::BrokerChar* name : c.path) {
            at = at->child(technology::wsmb::toLocalText(name));
            ASSERT_NE(nullptr, at);
        }
        // Compares addresses, not names: findElement must answer with the innermost element of the
        // path, not with the folder it made at the root.
        EXPECT_EQ(at, element(found));
        // Found again, nothing more is made.
        const std::string before = tree.root.describe();
        EXPECT_EQ(found, agent.findElement(handle(tree), c.path, true, c.fromLast, c.withParser));
        EXPECT_EQ(before, tree.root.describe());
    }
}

// Two siblings share the name DestinationData, so the direction of the search decides which
// labelName is found: from the front "first", from the end "last".
TEST_F(MBTagTransportTest, FindElementWithoutCreateSearchesFromEitherEndAndChangesNothing) {
    Tree tree;
    TreeElement& data = tree.root.add("Destination").add("RouterList");
    data.add("DestinationData").add("labelName").character("first");
    data.add("DestinationData").add("labelName").character("last");
    const std::string before = tree.root.describe();
    const ElementPath path = {u"Destination", u"RouterList", u"DestinationData", u"labelName"};
    EXPECT_EQ("first", testsupport::broker::utf8(element(agent.findElement(handle(tree), path, false, false, false))->text));
    EXPECT_EQ("last", testsupport::broker::utf8(element(agent.findElement(handle(tree), path, false, true, false))->text));
    // A path that does not exist gives null and no exception when create is false; asking for a
    // parser as well still makes no folder.
    EXPECT_EQ(nullptr, agent.findElement(handle(tree), technology::wsmb::rfh2TagPath, false, false, true));
    EXPECT_EQ(before, tree.root.describe());
}

// Two ways to fail, told apart by exception type: a folder the agent has no rule for raises
// MBAgentException, a broker call that returns an error raises MBException with its return code.
// The exception for the folder does not name it; only the log does, which is why the log is
// checked too.
TEST_F(MBTagTransportTest, FindElementFailuresNameThePathAndUnknownFoldersAreRefused) {
    Tree tree;
    tree.root.add("MQMD");
    const ElementPath unknown = {u"NoSuchFolder", u"x"};
    try {
        agent.findElement(handle(tree), unknown, true, false, true);
        ADD_FAILURE() << "an unknown folder is refused";
    } catch (const technology::wsmb::MBAgentException& e) {
        EXPECT_STREQ("Unknown root element type", e.what());
    }
    // The refusal must come before anything is created, so the root still has MQMD alone.
    EXPECT_EQ("MQMD ", topLevel(tree));

    tree.root.children.front()->add("usr");
    // The failure sits on the root, so the search for the path's first name, MQRFH2, already
    // fails. The 7 is the code that must come back as the exception's rc and in its text.
    tree.root.failures["cniSearchFirstChild"] = 7;
    try {
        agent.findElement(handle(tree), technology::wsmb::rfh2TagPath, true, false, true);
        ADD_FAILURE() << "a failing search is raised";
    } catch (const technology::wsmb::MBException& e) {
        EXPECT_EQ(7, e.rc);
        EXPECT_NE(nullptr, std::strstr(e.what(), "Call \"cniSearchFirstChild\" failed with rc 7")) << e.what();
    }
    const std::string text = log();
    for (const char* line : {"severe  [native] Unknown root element type NoSuchFolder",
                             "Error while accessing path \"MQRFH2.usr.qvdTraceTagInfo\" on element \"MQRFH2\""}) {
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    }
}

// Builds the expected identifier by hand: the byte 0x01, the message id, the correlation id, then
// both names, each closed by a zero byte. For QM1 and ORDERS.IN that is 1 + 8 + 3 + 4 + 10 = 26
// bytes. A null or empty queue manager element falls back to the agent's own, QM1.
TEST_F(MBTagTransportTest, TheMqLinkIdentifierHasItsBytesAndTheAttachmentItsNames) {
    struct Case {
        const char* name;
        const char* queueManager;  // null: no element
        const char* expectedManager;
    };
    const Case cases[] = {{"agent's queue manager", nullptr, "QM1"},
                          {"empty element", "", "QM1"},
                          {"padded element", "QMX     ", "QMX"}};
    // Holds a zero byte and 0xff in the middle, so the id has to be copied by its length; treating
    // it as text would cut it after four bytes.
    const Bytes messageId = {'A', 'M', 'Q', ' ', 0x00, 0xff, 0x10, 0x7f};
    const Bytes correlationId = {0x01, 0x02, 0x03};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreeElement msgId, correlId, manager, queue;
        msgId.bytes = messageId;
        correlId.bytes = correlationId;
        manager.character(c.queueManager != nullptr ? c.queueManager : "");
        // Nine characters and 39 blanks make 48, the full width of an MQ object name. The blanks
        // must be gone from both the identifier and the attachment.
        queue.character(std::string("ORDERS.IN") + std::string(39, ' '));
        agent::MessagingNodeExitAttachment attachment;
        uint8_t buffer[technology::wsmb::MQ_LINK_ID_SIZE];
        // A fill pattern that shows whether the byte just behind the returned length was touched.
        std::memset(buffer, 0xee, sizeof(buffer));
        const int32_t length = agent.buildMqLinkId(attachment, buffer, handle(msgId), handle(correlId),
                                                   c.queueManager != nullptr ? handle(manager) : nullptr, handle(queue));
        Bytes expected = {0x01};
        expected.insert(expected.end(), messageId.begin(), messageId.end());
        expected.insert(expected.end(), correlationId.begin(), correlationId.end());
        for (const std::string& name : {std::string(c.expectedManager), std::string("ORDERS.IN")}) {
            expected.insert(expected.end(), name.begin(), name.end());
            expected.push_back(0);
        }
        // Fatal, because the next lines use length as an index into the buffer.
        ASSERT_EQ(static_cast<int32_t>(expected.size()), length);
        EXPECT_EQ(expected, Bytes(buffer, buffer + length));
        EXPECT_EQ(0xee, buffer[length]) << "nothing written past the identifier";

        agent::MessagingNodeExitAttachment reference;
        reference.setText(0, "ORDERS.IN");
        reference.setText(2, c.expectedManager);
        reference.setNodeKind(8);
        EXPECT_EQ(written(reference), written(attachment));
    }
}

// A flow thread keeps the texts of the names it met last: names met in turn, more than it keeps and
// coming back after others, each give their own identifier and attachment.
TEST_F(MBTagTransportTest, MqNamesMetInTurnEachGiveTheirOwnTexts) {
    struct Case {
        const char* queueManager;  // as the element holds it; empty: the agent's
        const char* queue;
        const char* expectedManager;
        const char* expectedQueue;
    };
    // The rows mix roles and padding: QMA and ORDERS.OUT each appear as queue manager and as
    // queue, and ORDERS.IN comes with and without blanks. A kept text handed out for the wrong
    // name or role would show here. In the last row the empty manager becomes QM1 but the empty
    // queue stays empty, leaving only its zero byte.
    const Case cases[] = {
        {"", "ORDERS.IN      ", "QM1", "ORDERS.IN"},
        {"QMA", "ORDERS.OUT", "QMA", "ORDERS.OUT"},
        {"QMB  ", "ORDERS.IN", "QMB", "ORDERS.IN"},
        {"", "Q1", "QM1", "Q1"},
        {"QMC", "Q2", "QMC", "Q2"},
        {"", "Q3 ", "QM1", "Q3"},
        {"QMA", "ORDERS.IN      ", "QMA", "ORDERS.IN"},
        {"ORDERS.OUT", "QMA", "ORDERS.OUT", "QMA"},
        {"", "", "QM1", ""},
    };
    const Bytes messageId = {'A', 'M', 'Q'};
    // The second round meets every name again after all the others, so names that are still kept
    // and names that were displaced must both give the right text.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.queueManager) + "/" + c.queue);
            // The correlation id gets no bytes and so adds none: the first row gives 1 + 3 + 0 + 4
            // + 10 = 18 bytes.
            TreeElement msgId, correlId, manager, queue;
            msgId.bytes = messageId;
            manager.character(c.queueManager);
            queue.character(c.queue);
            agent::MessagingNodeExitAttachment attachment;
            uint8_t buffer[technology::wsmb::MQ_LINK_ID_SIZE];
            const int32_t length = agent.buildMqLinkId(attachment, buffer, handle(msgId), handle(correlId),
                                                       handle(manager), handle(queue));
            Bytes expected = {0x01};
            expected.insert(expected.end(), messageId.begin(), messageId.end());
            for (const char* name : {c.expectedManager, c.expectedQueue}) {
                // The added 1 copies the terminating zero along with the name, which is the
                // separator the identifier needs.
                expected.insert(expected.end(), name, name + std::strlen(name) + 1);
            }
            EXPECT_EQ(expected, Bytes(buffer, buffer + length));
            EXPECT_STREQ(c.expectedQueue, attachment.getText(0).c_str());
            EXPECT_STREQ(c.expectedManager, attachment.getText(2).c_str());
        }
    }
}

// The command is split at runs of blanks, leading ones skipped, and the second word is the URL.
// The URI ends at the first '?' and the query at the next: "/a?b?c" gives URI "/a" and query "b",
// while the URL handed back as path text keeps all of it.
TEST_F(MBTagTransportTest, TheOriginalHttpCommandGivesMethodUrlUriAndQuery) {
    struct Case {
        const char* command;
        const char* method;
        const char* url;
        const char* uri;
        const char* query;
    };
    const Case cases[] = {
        {"GET /a/b?x=1&y=2 HTTP/1.1", "GET", "/a/b?x=1&y=2", "/a/b", "x=1&y=2"},
        {"POST /a/b HTTP/1.1", "POST", "/a/b", "/a/b", ""},
        {"GET  /a?b?c HTTP/1.1", "GET", "/a?b?c", "/a", "b"},
        {"   PUT   /x", "PUT", "/x", "/x", ""},
        {"GET", "GET", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Tree message;
        message.root.add("Properties");
        TreeElement& headers = message.root.add("HTTPInputHeader");
        headers.add("X-Original-HTTP-Command").character(c.command);
        headers.add("X-Quorvanel").character("FW1;7;10;3;2;10;3;0");
        headers.add("X-Remote-Addr").character("10.0.0.7");
        headers.add("Accept").character("*/*");
        headers.add("X-Server-Name").character("web1");
        headers.add("Content-Length").character("42");
        MBChainlet chainlet(&agent, nullptr);
        // Starts with a text of its own so that the bare "GET" proves something: the path text
        // must be overwritten with an empty one, not left alone.
        util::String pathText("unchanged");
        agent.readHttpInputHeader(chainlet, handle(message), pathText);
        EXPECT_STREQ(c.url, pathText.c_str());

        // Headers with a place of their own go into numbered texts or numbers: the remote address
        // into 2, the tag into 3, the server name into 6, Content-Length into the second number.
        // Only Accept is left as a name and value pair.
        agent::WebRequestEntryAttachment reference(false);
        reference.setText(0, c.uri);
        reference.setText(1, c.query);
        reference.setText(2, "10.0.0.7");
        reference.setText(3, "FW1;7;10;3;2;10;3;0");
        reference.setText(5, c.method);
        reference.setText(6, "web1");
        reference.addRequestPair("Accept", "*/*");
        reference.setNumbers(-1, 42);
        reference.setFlag(true);
        EXPECT_EQ(written(reference), written(chainlet.webRequestEntryAttachment));
        ASSERT_EQ(1u, chainlet.attachments.size());
        // The list points at the chainlet's own member and not at a copy, so the entry is valid
        // only as long as the chainlet lives.
        EXPECT_EQ(&chainlet.webRequestEntryAttachment, chainlet.attachments.get(0));
    }
}

TEST_F(MBTagTransportTest, AnInputHeaderLongerThanTheFirstBufferIsReadAgainAndATestRequestIsIgnored) {
    Tree message;
    TreeElement& headers = message.root.add("HTTPInputHeader");
    const std::string cookie(5000, 'c');
    headers.add("X-Long").character(cookie);
    MBChainlet chainlet(&agent, nullptr);
    util::String pathText;
    agent.readHttpInputHeader(chainlet, handle(message), pathText);
    agent::WebRequestEntryAttachment reference(false);
    // Of the 5000 characters the first 4095 are kept; the value is cut and the header is not
    // dropped.
    reference.addRequestPair("X-Long", cookie.substr(0, 4095).c_str());
    // There is no Content-Length in this folder, so the second number stays -1, where the test
    // before has 42.
    reference.setNumbers(-1, -1);
    EXPECT_EQ(written(reference), written(chainlet.webRequestEntryAttachment));

    agent.getDebugFlags()->debugDumpToLogWSMBNative.set(true);
    agent.getDebugFlags()->debugIgnoreEmptyHTTPRequestsNative.set(true);
    headers.add("User-Agent").character("EmptyHTTPRequestTest");
    // A new chainlet, because the first already carries an attachment. X-Long is still in the
    // folder, so an empty list shows that the User-Agent value makes the agent ignore the whole
    // header.
    MBChainlet ignored(&agent, nullptr);
    agent.readHttpInputHeader(ignored, handle(message), pathText);
    EXPECT_EQ(0u, ignored.attachments.size());
    const std::string text = log();
    for (const char* line : {"http header buffer to small: header size 5000",
                             "Got request for testing (User-Agent: EmptyHTTPRequestTest) - ignoring HTTPInputHeader!"}) {
        EXPECT_NE(std::string::npos, text.find(line)) << line;
    }
}

// Sends tags in and out through one chainlet and judges the result mainly by the log, whose lines
// must appear in the order of the calls.
TEST_F(MBTagTransportTest, TheTagElementOnTheWayInAndOut) {
    agent.getDebugFlags()->debugChainletWSMBNative.set(true);
    MBChainlet chainlet(&agent, nullptr);
    // In: "NULL" starts nothing, a tag of another collector is refused, one of the agent's own
    // collector is taken up.
    const std::string own = "FW1;" + std::to_string(agent.getServerId()) + ";10;3;2;10;3;0";
    for (const std::string& tag : {std::string("NULL"), std::string("FW1;7;10;3;2;10;3;0"), own}) {
        TreeElement element;
        element.character(tag);
        agent.startPathFromTagElement(chainlet, handle(element), util::String("In"), util::String("/q"), 2);
    }
    agent.startPathFromTagElement(chainlet, nullptr, util::String("In"), util::String(), 2);
    // Out: nothing to write into, or no started path to write.
    agent.insertTag(chainlet, nullptr, true, 2);
    TreeElement target;
    // Although the log has reported a sub-path for the agent's own tag, the chainlet still counts
    // as not started here, so the element must stay empty and the log must say why.
    agent.insertTag(chainlet, handle(target), true, 2);
    EXPECT_TRUE(target.text.empty());

    const std::string text = log();
    const std::string started = "Starting sub-path \"/q\"";
    size_t at = 0;
    for (const std::string& line : {std::string("got tag: NULL"), std::string("got tag: FW1;7;10;3;2;10;3;0"),
                                    std::string("warning [native] Ignoring a quorVanel tag that is unreadable or not "
                                                "of this collector; the message starts a root path"),
                                    "got tag: " + own, started,
                                    std::string("warning [native] Failed to insert quorVanel tag"),
                                    "Failed to set tag <chainlet not started> [" + std::to_string(chainlet.getTagId()) + "]"}) {
        // Searching from the previous match checks the order as well as the presence. The position
        // is not moved past that match, which is enough because neighbouring texts differ.
        at = text.find(line, at);
        ASSERT_NE(std::string::npos, at) << line << "\n" << text;
    }
    // First and last occurrence coincide only if the text appears once, so neither "NULL" nor the
    // refused tag, both given the same "/q", began a sub-path.
    EXPECT_EQ(text.find(started), text.rfind(started)) << "the text \"NULL\" starts no path\n" << text;
}

}  // namespace
