// The kit's tag operations through the 0x60300 table: the client-server link against the
// collector stand-in (InsertLink, InsertAsyncLink, InsertCustomLink, StartPath and the linked
// root path, byte for byte), and the refusals of bad buffers, invalid and foreign tags, null and
// oversized custom tags, each on a thread of its own with no collector at all.
// ctest-labels: threads
#include <gtest/gtest.h>

#include <qvnxi.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "technology/sdk/NativeKitFixture.h"

namespace {

using namespace nativekit;

constexpr int32_t SERVER_ID = 7;

// Reads four bytes, highest first, so 00 00 00 07 gives 7 and FF FF FF FF gives -1, the mark of an
// unset number. The caller must leave four readable bytes at the offset. The tests use 2 for the
// server id, 6 for the agent id, 10 for the tag id and 14 for the sequence number.
int32_t numberAt(const unsigned char* tag, int offset) {
    // Each byte is widened to unsigned before the shift, because a plain byte would be promoted to
    // int and 0xFF shifted by 24 does not fit there.
    return static_cast<int32_t>((uint32_t(tag[offset]) << 24) | (uint32_t(tag[offset + 1]) << 16) |
                                (uint32_t(tag[offset + 2]) << 8) | uint32_t(tag[offset + 3]));
}

// Runs f on a new thread (which starts without a trace tag) and waits for it.
void onFreshThread(const std::function<void()>& f) { std::thread(f).join(); }

// The calling side sends its tag twice and reports both links and a custom-tag link; two serving
// sides continue the received tag and a custom tag.
TEST(SDKTagOperationsTest, ClientAndServerSidesOfALinkReachTheCollectorByteForByte) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Kit kit("127.0.0.1:" + std::to_string(standIn.port()), "10");
    ASSERT_NE(nullptr, kit.table);
    // The id is set by hand before any tag is taken, since get_tag writes it into the tag and
    // set_tag refuses a tag that carries a different one.
    kit.setServerId(SERVER_ID);
    NxiFunctionTable60300* t = kit.table;
    NxiAgentHandle a = t->agent;

    const int32_t id = t->get_method_id(a, "call", "client.c", 7, "RPC", 0);
    // The method must be entered before get_tag: on a thread with nothing started the tag would
    // carry tag id -1, and the records below could not be matched to this side.
    const int32_t serial = t->get_serial_no(a, id, 1);
    ASSERT_GT(serial, 0);
    unsigned char first[NXI_TAG_SIZE];
    unsigned char second[NXI_TAG_SIZE];
    ASSERT_EQ(NXI_TAG_SIZE, t->get_tag(a, first, sizeof(first)));
    ASSERT_EQ(NXI_TAG_SIZE, t->get_tag(a, second, sizeof(second)));
    EXPECT_EQ(SERVER_ID, numberAt(first, 2));
    EXPECT_EQ(numberAt(first, 14) + 1, numberAt(second, 14)) << "each get_tag takes the next sequence number";
    const int32_t agentId = numberAt(first, 6);
    const int32_t clientTag = numberAt(first, 10);
    EXPECT_EQ(1, t->is_tag_valid(a, first));

    // The serving sides, each on a thread of its own.
    int32_t serverThread = 0;
    // Joined before the test goes on, so the captured thread id can be read without a lock and
    // this thread's records precede those of the next serving thread.
    onFreshThread([&] {
        serverThread = platform::currentThreadId();
        EXPECT_EQ(0, t->set_tag(a, first));
        t->start_server_chainlet(a);
        t->end_server_chainlet(a);
        t->end_server_chainlet(a);  // nothing started any more: no second end
    });
    static const unsigned char custom[] = {0xC0, 0xFF, 0xEE};
    int32_t customThread = 0;
    // A custom tag holds none of the kit's own numbers, so this side must begin a linked root path
    // instead of a path below the caller's.
    onFreshThread([&] {
        customThread = platform::currentThreadId();
        EXPECT_EQ(3, t->set_customtag(a, custom, sizeof(custom)));
        t->start_server_chainlet(a);
        t->end_server_chainlet(a);
    });

    // A server start with neither: a start path with unset numbers, and nothing to end.
    int32_t unsetThread = 0;
    onFreshThread([&] {
        unsetThread = platform::currentThreadId();
        t->start_server_chainlet(a);
        t->end_server_chainlet(a);
    });

    t->link_client_chainlet(a, NXI_LINK_SYNCHRONOUS, first);
    t->link_client_chainlet(a, NXI_LINK_ASYNCHRONOUS, second);
    // Takes no sequence number either: the custom link after it is still expected to get 3, right
    // after 1 and 2 of the two get_tag calls.
    t->link_client_chainlet(a, NXI_LINK_SYNCHRONOUS, nullptr);  // no tag given: nothing to link
    t->link_client_chainlet_by_customtag(a, NXI_LINK_ASYNCHRONOUS, custom, sizeof(custom));
    t->exit(a, id, serial);
    kit.release();

    // The filter leaves out the other events the calls cause, so that the positions and the count
    // of nine checked below depend on link and path records alone.
    const Stream received = streamOf(standIn).only({ev::EVENT_INSERT_LINK, ev::EVENT_INSERT_ASYNC_LINK,
                                                    ev::EVENT_INSERT_CUSTOM_LINK, ev::EVENT_START_PATH,
                                                    ev::EVENT_START_LINKED_ROOT_PATH, ev::EVENT_END_PATH});
    // Each thread's records arrive in the order the thread made them; between threads there is
    // no order. The serving threads ran one after the other, so their records are taken first, in
    // the order they came, then the calling thread's (its links and the end of its root path).
    Stream links;
    // Two passes over the same records, serving threads first and calling thread second. Each pass
    // keeps the order of arrival, which makes fixed positions usable however the threads' records
    // were interleaved.
    for (const bool calling : {false, true}) {
        for (size_t i = 0; i < received.records.size(); ++i) {
            // Records are hex text, two characters to a byte, so characters 6 and 7 are the fourth
            // byte, which holds the event type.
            const int type = std::stoi(received.records[i].substr(6, 2), nullptr, 16);
            // Link events come only from the calling side here, but both sides end paths, so an
            // end counts as the caller's only if it carries the caller's tag id.
            const bool ofCallingThread = type == ev::EVENT_INSERT_LINK || type == ev::EVENT_INSERT_ASYNC_LINK ||
                                         type == ev::EVENT_INSERT_CUSTOM_LINK ||
                                         (type == ev::EVENT_END_PATH && numberOf(received.decoded[i], "tagId") == clientTag);
            if (ofCallingThread != calling) continue;
            links.records.push_back(received.records[i]);
            links.decoded.push_back(received.decoded[i]);
        }
    }
    // Server path, its end, linked root path, its end, the unset start path, two links, the custom
    // link, the root end.
    ASSERT_EQ(9u, links.records.size()) << standIn.record();
    const std::string& start = links.decoded[0];
    const int64_t serverTag = numberOf(start, "tagId");
    EXPECT_NE(clientTag, serverTag);
    // The serving path has a tag id of its own, then the caller's agent id, tag id and sequence
    // number 1 from the first tag. Agent id and tag id come again because the caller is itself the
    // root. The tick count differs from run to run and is therefore taken from the received
    // record.
    EXPECT_EQ(record(ev::EVENT_START_PATH, i32(serverTag) + i32(agentId) + i32(clientTag) + i32(1) + i32(agentId) +
                                               i32(clientTag) + u8(102) + i32(serverThread) + "016f" + i32(0) +
                                               i64(numberOf(start, "tickCount")) + i32(0)),
              links.records[0])
        << start;
    EXPECT_EQ(record(ev::EVENT_END_PATH, i32(serverTag) + i32(0) + i32(0)), links.records[1]);

    const std::string& linkedRoot = links.decoded[2];
    const int64_t customTag = numberOf(linkedRoot, "tagId");
    // The five numbers that would name a caller and a root are all -1. The connection is carried
    // by the custom tag at the end, written as its length 3 and then its bytes.
    EXPECT_EQ(record(ev::EVENT_START_LINKED_ROOT_PATH,
                     i32(customTag) + i32(-1) + i32(-1) + i32(-1) + i32(-1) + i32(-1) + u8(102) + i32(customThread) +
                         "016f" + i32(0) + i64(numberOf(linkedRoot, "tickCount")) + i32(3) + "c0ffee"),
              links.records[2])
        << linkedRoot;
    EXPECT_EQ(record(ev::EVENT_END_PATH, i32(customTag) + i32(0) + i32(0)), links.records[3]);

    // Here even the path's own tag id is -1. No end record follows it, although the thread called
    // end_server_chainlet; an extra one would break the count of nine.
    EXPECT_EQ(record(ev::EVENT_START_PATH, i32(-1) + i32(-1) + i32(-1) + i32(-1) + i32(-1) + i32(-1) + u8(102) +
                                               i32(unsetThread) + "016f" + i32(0) +
                                               i64(numberOf(links.decoded[4], "tickCount")) + i32(0)),
              links.records[4]);

    // A link is matched to its server path by the caller's tag id and sequence number: 1 here and
    // in the start path above, 2 for the asynchronous link from the second tag.
    EXPECT_EQ(record(ev::EVENT_INSERT_LINK,
                     i32(clientTag) + i32(1) + i32(-1) + u8(102) + i64(numberOf(links.decoded[5], "tickCount"))),
              links.records[5]);
    EXPECT_EQ(record(ev::EVENT_INSERT_ASYNC_LINK,
                     i32(clientTag) + i32(2) + i32(-1) + u8(102) + i64(numberOf(links.decoded[6], "tickCount"))),
              links.records[6]);
    // The custom link takes the next number, 3, from the same counter as get_tag.
    EXPECT_EQ(record(ev::EVENT_INSERT_CUSTOM_LINK, i32(clientTag) + i32(3) + i32(-1) + u8(102) +
                                                       i64(numberOf(links.decoded[7], "tickCount")) + i32(1) + i32(3) +
                                                       "c0ffee"),
              links.records[7]);
    EXPECT_EQ(record(ev::EVENT_END_PATH, i32(clientTag) + i32(0) + i32(0)), links.records[8]);
}

// One kit serves all tests of the suite, so its log keeps growing; the tests look for a text
// anywhere in it and not at a position. Nothing may leave a tag on the shared test thread, which
// is why the calls that could do so run on fresh threads.
class SDKTagOperationsRefusalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kit = new Kit("127.0.0.1:1", "0", {"debugTaggingNXINative=true"});
        ASSERT_NE(nullptr, kit->table);
        kit->setServerId(SERVER_ID);
    }
    static void TearDownTestSuite() {
        delete kit;
        kit = nullptr;
    }
    // Static, like agent(), so that the lambdas handed to onFreshThread can call it without
    // capturing the fixture.
    static NxiFunctionTable60300* table() { return kit->table; }
    static NxiAgentHandle agent() { return kit->table->agent; }

    static Kit* kit;
};
Kit* SDKTagOperationsRefusalTest::kit = nullptr;

TEST_F(SDKTagOperationsRefusalTest, BuffersOnAThreadWithoutTag) {
    onFreshThread([] {
        unsigned char tag[NXI_TAG_SIZE + 1];
        EXPECT_EQ(-1, table()->get_tag(agent(), tag, NXI_TAG_SIZE - 1));
        EXPECT_EQ(-1, table()->get_tag(agent(), nullptr, NXI_TAG_SIZE));
        // A failed assertion in here leaves only the lambda; the log checks after it still run.
        ASSERT_EQ(NXI_TAG_SIZE, table()->get_tag(agent(), tag, NXI_TAG_SIZE));
        // The header is a 1 followed by the tag's size, 30. Seven four-byte numbers fill the rest:
        // 2 + 7 * 4 = 30.
        EXPECT_EQ(1, tag[0]);
        EXPECT_EQ(30, tag[1]);
        EXPECT_EQ(-1, numberAt(tag, 10)) << "an unset tag";

        // The text has 21 characters and needs 22 bytes with its terminator. The sequence number
        // is still 1 after the successful get_tag above, so an unset tag does not count up.
        const std::string unset = "FW1;7;-1;-1;1;-1;-1;0";
        char text[64];
        EXPECT_EQ(-1, table()->get_tag_as_string(agent(), text, unset.size())) << "no room for the terminator";
        EXPECT_EQ(-1, table()->get_tag_as_string(agent(), text, 0));
        EXPECT_EQ(static_cast<int32_t>(unset.size() + 1), table()->get_tag_as_string(agent(), text, unset.size() + 1));
        EXPECT_EQ(unset, text);
    });
    const std::string log = kit->logText();
    EXPECT_NE(std::string::npos, log.find("nxi.get_tag: buffer size too small, size=29, required=30")) << log;
    EXPECT_NE(std::string::npos, log.find("nxi.get_tag (tag=<null>): tag=FW1;7;-1;-1;1;-1;-1;0"));
    EXPECT_NE(std::string::npos, log.find("nxi.get_tag_as_string: buffer size too small, size=21, required=22"));
}

TEST_F(SDKTagOperationsRefusalTest, InvalidAndForeignTagsAreRefused) {
    // Conversion checks the form only: server id 8 or -1 and tag id -1 still give a full tag. The
    // refusal has to come from the functions that use the tag.
    auto tagOf = [](const char* text) {
        std::vector<unsigned char> tag(NXI_TAG_SIZE);
        EXPECT_EQ(NXI_TAG_SIZE, table()->string_to_tag(agent(), text, tag.data(), tag.size())) << text;
        return tag;
    };
    const std::vector<unsigned char> foreign = tagOf("FW1;8;3;4;1;3;4;0");
    const std::vector<unsigned char> noServer = tagOf("FW1;-1;3;4;1;3;4;0");
    const std::vector<unsigned char> unsetId = tagOf("FW1;7;3;-1;1;3;4;0");
    std::vector<unsigned char> corrupted = tagOf("FW1;7;3;4;1;3;4;0");
    // Spoils the size byte and leaves the version at 1. The text form of the same case has version
    // 2 instead, and that is the one the expected log line names.
    corrupted[1] = 29;
    struct Case {
        const char* name;
        const unsigned char* tag;
        const char* text;
        const char* logLine;
    } cases[] = {
        {"another collector's tag", foreign.data(), "FW1;8;3;4;1;3;4;0",
         "Cross-Server Chainlet not supported by this agent, ignoring TraceTag with incompatible serverId: 8"},
        {"a tag without server id", noServer.data(), "FW1;-1;3;4;1;3;4;0",
         "Ignoring TraceTag with invalid serverId: -1"},
        {"a tag without tag id", unsetId.data(), "FW1;7;3;-1;1;3;4;0", nullptr},
        {"a corrupted header", corrupted.data(), "FW2;7;3;4;1;3;4;0", "Ignoring TraceTag with unsupported version: 2"},
        {"no tag", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // A new thread for each case, so a tag wrongly continued in one could not show up in the
        // next.
        onFreshThread([&c] {
            EXPECT_EQ(0, table()->is_tag_valid(agent(), c.tag)) << c.name;
            EXPECT_EQ(-1, table()->set_tag(agent(), c.tag)) << c.name;
            EXPECT_EQ(-1, table()->set_tag_from_string(agent(), c.text)) << c.name;
            // Nothing was continued: the thread's tag stays unset.
            unsigned char tag[NXI_TAG_SIZE];
            ASSERT_EQ(NXI_TAG_SIZE, table()->get_tag(agent(), tag, sizeof(tag))) << c.name;
            EXPECT_EQ(-1, numberAt(tag, 10)) << c.name;
        });
        // Cases with a null logLine are checked by their return values alone.
        if (c.logLine != nullptr) {
            EXPECT_NE(std::string::npos, kit->logText().find(c.logLine)) << c.name;
        }
    }
    EXPECT_EQ(-1, table()->set_tag_from_string(agent(), ""));
}

TEST_F(SDKTagOperationsRefusalTest, LinksWithoutUsableTagSendNothingAndSayWhy) {
    // Static, so the lambda below can use it without a capture.
    static const unsigned char custom[] = {1, 2, 3};
    onFreshThread([] {
        table()->link_client_chainlet(agent(), NXI_LINK_SYNCHRONOUS, nullptr);
        table()->link_client_chainlet_from_string(agent(), NXI_LINK_SYNCHRONOUS, "garbage");
        table()->link_client_chainlet_from_string(agent(), NXI_LINK_ASYNCHRONOUS, nullptr);
        EXPECT_EQ(-1, table()->set_customtag(agent(), nullptr, 3));
        EXPECT_EQ(-1, table()->set_customtag(agent(), custom, 0));
        // 2147483648 is one more than a signed four-byte length can hold. The buffer has just
        // three bytes, so the length must be refused before any of it is read.
        EXPECT_EQ(-1, table()->set_customtag(agent(), custom, UINT64_C(1) << 31)) << "longer than an event can say";
        // The low 32 bits of this length are zero, so a check made after narrowing would see 0.
        // The log line with 1099511627776 shows that the full value was tested.
        table()->link_client_chainlet_by_customtag(agent(), NXI_LINK_SYNCHRONOUS, custom, UINT64_C(1) << 40);
        table()->start_server_chainlet(agent());  // a start path with unset numbers, then
        table()->end_server_chainlet(agent());    // nothing linked to end
        table()->exception_throw(agent(), 1, "no path", "Error");
        table()->custom_log(agent(), 1, "no path", NXI_LOG_INFO, "logger");
    });
    const std::string log = kit->logText();
    EXPECT_NE(std::string::npos, log.find("link_client_chainlet: inbound tag (tag=) not valid in this context")) << log;
    EXPECT_NE(std::string::npos, log.find("Could not link client chainlet from invalid trace tag: garbage"));
    EXPECT_NE(std::string::npos, log.find("Could not link client chainlet from invalid trace tag: null"));
    EXPECT_NE(std::string::npos, log.find("nxi.set_customtag: custom tag too long, length=2147483648"));
    EXPECT_NE(std::string::npos, log.find("custom tag too long, length=1099511627776"));
}

}  // namespace
