// ctest-labels: threads
#include "agent/TraceTag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/Attachment.h"
#include "agent/Controller.h"
#include "agent/TagData.h"
#include "agent/communication/ByteBuffer.h"
#include "support/base/LogCapture.h"
#include "support/agent/TestAgent.h"

namespace {

constexpr int32_t SERVER_ID = 7;
constexpr int32_t AGENT_ID = 0x2a;

// A test agent whose collector has the given server id, agent id 0x2a, logging into a capture.
class TagAgent : public test::TestAgent {
public:
    // Puts the capture in place of the base's log and remembers the base's own for the destructor.
    // The agent.id property is read as hexadecimal, so "2a" gives 42, the value of AGENT_ID.
    TagAgent(util::Log* capture, int32_t serverId) {
        ownLog_ = log_;
        log_ = capture;
        controller_ = new agent::Controller(this, nullptr);
        controller_->setServerId(serverId);
        putProperty("agent.id", "2a");
    }
    // Puts the base's own log back before the base destructor runs, so that the base ends with the
    // log it started with and not with the capture, which belongs to the fixture.
    ~TagAgent() override {
        delete controller_;
        controller_ = nullptr;
        log_ = ownLog_;
    }

private:
    util::Log* ownLog_ = nullptr;
};

// Tag data that reports its resets and its deletion.
struct ProbeTagData : agent::TagData {
    explicit ProbeTagData(std::atomic<int>* deletions) : deletions_(deletions) {}
    // The count lives in the factory and not here, so it can still be read once this object is
    // gone.
    ~ProbeTagData() override { ++*deletions_; }
    void reset() override { ++resets; }
    int resets = 0;
    std::atomic<int>* deletions_;
};

// Must outlive the tag data it creates, since each one holds a pointer to deletions. The counter
// is atomic because ending threads delete their tag data concurrently.
struct ProbeFactory : agent::TagDataFactory {
    agent::TagData* create() override { return new ProbeTagData(&deletions); }
    std::atomic<int> deletions{0};
};

// Only the type matters to these tests: it selects the bit in the tag's attachment mask.
struct FakeAttachment : agent::Attachment {
    explicit FakeAttachment(int32_t t) : type(t) {}
    int32_t getType() const override { return type; }
    void write(agent::communication::WriteBuffer&) override {}
    void reset() override {}
    int32_t type;
};

// The members stand in the order in which the text and binary forms carry them. The brace
// initializers in the tests rely on that order.
struct Numbers {
    int32_t server, agent, tag, sequence, originAgent, originTag, linkKind;
};

// Takes the stored server id, which is -1 in a tag that has none of its own. getServerId() answers
// with the agent's server id 7 for such a tag and would hide the difference.
Numbers numbersOf(const agent::TraceTag& tag) {
    return {tag.getStoredServerId(), tag.getAgentId(),    tag.getTagId(),   tag.getSequenceNumber(),
            tag.getTagField5(),      tag.getTagField6(), tag.getLinkKind()};
}

// Compares field by field, so that a failure shows which number differs; the name tells which case
// it was.
void expectNumbers(const Numbers& expected, const agent::TraceTag& tag, const std::string& name) {
    Numbers actual = numbersOf(tag);
    EXPECT_EQ(expected.server, actual.server) << name;
    EXPECT_EQ(expected.agent, actual.agent) << name;
    EXPECT_EQ(expected.tag, actual.tag) << name;
    EXPECT_EQ(expected.sequence, actual.sequence) << name;
    EXPECT_EQ(expected.originAgent, actual.originAgent) << name;
    EXPECT_EQ(expected.originTag, actual.originTag) << name;
    EXPECT_EQ(expected.linkKind, actual.linkKind) << name;
}

// Gives a version byte, a size byte and seven big-endian 32-bit numbers: 2 + 7 * 4 = 30 bytes. The
// size argument only fills its byte and never changes the real length, so a test can announce a
// wrong size over a complete record.
std::vector<uint8_t> binaryForm(uint8_t version, uint8_t size, const Numbers& n) {
    std::vector<uint8_t> bytes{version, size};
    for (int32_t v : {n.server, n.agent, n.tag, n.sequence, n.originAgent, n.originTag, n.linkKind}) {
        uint32_t u = static_cast<uint32_t>(v);
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(u >> shift));
    }
    return bytes;
}

class TraceTagTest : public ::testing::Test {
protected:
    // Declared before the agent, so it is built first and destroyed last; the agent holds a
    // pointer to its log.
    testsupport::LogCapture capture;
    TagAgent agent{capture.get(), SERVER_ID};
};

TEST_F(TraceTagTest, NewTagIsUnstartedAndWritesDefaultText) {
    agent::TraceTag tag(&agent, -1);
    EXPECT_FALSE(tag.isStarted());
    EXPECT_FALSE(tag.hasTag());
    EXPECT_EQ(SERVER_ID, tag.getServerId());
    // The 7 comes from the agent. Of the tag's own numbers, the sequence starts at 1 and the link
    // kind at 0, and the rest are -1 until a path starts.
    EXPECT_STREQ("FW1;7;-1;-1;1;-1;-1;0", tag.toText().c_str());
}

TEST_F(TraceTagTest, SetSerialNumberStartsRootPathWithConsecutiveTagIds) {
    agent::TraceTag first(&agent, -1);
    agent::TraceTag second(&agent, -1);
    int32_t id = first.setSerialNumber(11, -1);
    // Both tags draw from one series of ids, so with no other thread drawing, the second id
    // directly follows the first.
    EXPECT_EQ(id + 1, second.setSerialNumber(12, -1));
    // A root path is its own origin: its agent id and tag id appear again as the origin pair.
    expectNumbers({-1, AGENT_ID, id, 1, AGENT_ID, id, 0}, first, "first");
    EXPECT_TRUE(first.isStarted());
    EXPECT_FALSE(first.isLinked());
    EXPECT_EQ(11, first.getSerialNumber());

    // Again on a started tag: only the serial number changes.
    EXPECT_EQ(id, first.setSerialNumber(13, 99));
    EXPECT_EQ(id, first.getTagId());
    EXPECT_EQ(13, first.getSerialNumber());

    // Values other than -1 replace the defaults: 500 stands in for the agent's id 42, and 77 is
    // used instead of a drawn tag id.
    agent::TraceTag overridden(&agent, 500);
    EXPECT_EQ(77, overridden.setSerialNumber(1, 77));
    expectNumbers({-1, 500, 77, 1, 500, 77, 0}, overridden, "override");
}

TEST_F(TraceTagTest, SequenceNumberAdvancesOnlyWithTagId) {
    agent::TraceTag tag(&agent, -1);
    // Without a tag id the call returns 1 each time and advances nothing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1, tag.nextSequenceNumber());
    tag.setSerialNumber(1, -1);
    // Each call returns the current number and then advances it. After 1, 2 and 3 have been handed
    // out, the text form below shows 4.
    for (int32_t expected = 1; expected <= 3; ++expected) EXPECT_EQ(expected, tag.nextSequenceNumber());
    EXPECT_STREQ(("FW1;7;42;" + std::to_string(tag.getTagId()) + ";4;42;" + std::to_string(tag.getTagId()) + ";0")
                     .c_str(),
                 tag.toText().c_str());
}

TEST_F(TraceTagTest, ContinuesFromLinksAndCustomTags) {
    // The source ends up with agent 9, tag 5 and sequence number 2, as one number has been handed
    // out.
    agent::TraceTag source(&agent, 9);
    source.setSerialNumber(1, 5);
    source.nextSequenceNumber();
    source.setLinkKind(true);

    agent::TraceTag copy(&agent, -1);
    copy.copyFrom(source, 40);
    // The copy gets the agent's own id 42, the given tag id 40 and a fresh sequence of 1. The
    // source's 9 and 5 become the origin, and 9, 5 and 2 are also kept in the link fields. Link
    // kind 4 is what setLinkKind(true) left in the source.
    expectNumbers({-1, AGENT_ID, 40, 1, 9, 5, 4}, copy, "copy");
    EXPECT_EQ(9, copy.getLinkField1());
    EXPECT_EQ(5, copy.getLinkField2());
    EXPECT_EQ(2, copy.getLinkField3());
    EXPECT_TRUE(copy.isStarted() && copy.isLinked() && copy.isAsyncLink());

    agent::TraceTag custom(&agent, -1);
    custom.continueFromCustomTag(nullptr, 4, 3);
    EXPECT_TRUE(capture.hasLineEndingWith("Could not continue path from customTag: null"));
    // Zero length is refused as null is, and the tag id 3 is not taken over either, so the same
    // tag can still be started below.
    custom.continueFromCustomTag("abcd", 0, 3);
    EXPECT_FALSE(custom.isStarted());
    EXPECT_EQ(-1, custom.getTagId());
    const char bytes[] = "abcd";
    custom.continueFromCustomTag(bytes, 4, 3);
    EXPECT_TRUE(custom.isStarted() && custom.isLinked());
    EXPECT_EQ(3, custom.getTagId());
    // This compares addresses: the tag hands back the caller's own bytes and not a copy, so they
    // must stay alive while the tag refers to them.
    EXPECT_EQ(bytes, custom.getCustomTag());
    EXPECT_EQ(4, custom.getCustomTagLength());
    // A custom tag names no source agent, so the link field stays unset although the tag counts as
    // linked.
    EXPECT_EQ(-1, custom.getLinkField1());
}

// The rows cover -1, both ends of the 32-bit range, and 0x01020304, whose four different bytes
// would expose a wrong byte order. The server id is always the agent's, as another one would be
// refused.
const Numbers kRoundTrips[] = {
    {SERVER_ID, 1, 2, 3, 4, 5, 0},
    {SERVER_ID, -1, -1, 1, -1, -1, 2},
    {SERVER_ID, INT32_MAX, INT32_MIN, 0x01020304, -2, 0x7f000000, 4},
};

TEST_F(TraceTagTest, BinaryAndTextFormsRoundTrip) {
    for (const Numbers& n : kRoundTrips) {
        std::string name = std::to_string(n.agent) + "/" + std::to_string(n.tag);
        agent::TraceTag source(&agent, -1);
        std::vector<uint8_t> bytes = binaryForm(1, 30, n);
        // With true the tag stores the server id it read. The calls below without that argument
        // accept the same bytes but leave the stored id at -1.
        ASSERT_TRUE(source.fromBinary(bytes.data(), true)) << name;
        expectNumbers(n, source, name + " keepServerId");

        // Called without a buffer, toBinary() creates one that the caller must delete. All 30
        // bytes are still remaining, so it is ready to be read from its start.
        std::unique_ptr<agent::communication::ByteBuffer> written(source.toBinary());
        ASSERT_EQ(30u, written->remaining()) << name;
        EXPECT_EQ(0, std::memcmp(bytes.data(), written->array(), 30)) << name;

        agent::TraceTag fromBinary(&agent, -1);
        ASSERT_TRUE(fromBinary.fromBinary(written->array())) << name;
        expectNumbers({-1, n.agent, n.tag, n.sequence, n.originAgent, n.originTag, n.linkKind}, fromBinary,
                      name + " binary");

        agent::TraceTag fromText(&agent, -1);
        ASSERT_TRUE(fromText.fromText(source.toText().c_str())) << name;
        expectNumbers({-1, n.agent, n.tag, n.sequence, n.originAgent, n.originTag, n.linkKind}, fromText,
                      name + " text");

        // Large enough for these rows: the longest text is the third, with 53 characters plus the
        // terminator. Seven numbers of 11 characters each would need 88.
        char text[64];
        // The static converters work without a tag or agent, and must agree with the member
        // functions byte for byte.
        int32_t length = agent::TraceTag::formatTagString(bytes.data(), text, sizeof(text));
        EXPECT_STREQ(source.toText().c_str(), text) << name;
        EXPECT_EQ(static_cast<int32_t>(std::strlen(text)), length) << name;
        uint8_t parsed[30];
        EXPECT_EQ(30, agent::TraceTag::parseTagString(text, parsed, sizeof(parsed))) << name;
        EXPECT_EQ(0, std::memcmp(bytes.data(), parsed, 30)) << name;
    }
    // Accepted forms log nothing.
    EXPECT_EQ(capture.text(), "");
}

TEST_F(TraceTagTest, ToBinaryLeavesShortOrMissingBuffersUnchanged) {
    agent::TraceTag tag(&agent, -1);
    EXPECT_EQ(nullptr, tag.toBinary(nullptr));
    // One byte less than the 30 needed. The same buffer comes back either way, so only its unmoved
    // position shows that nothing was written.
    agent::communication::ByteBuffer shortBuffer(29);
    EXPECT_EQ(&shortBuffer, tag.toBinary(&shortBuffer));
    EXPECT_EQ(0u, shortBuffer.position());
    EXPECT_EQ(29u, shortBuffer.remaining());
}

struct RefusedBinary {
    const char* name;
    uint8_t version;
    uint8_t size;
    int32_t serverId;
    const char* logLine;
};

// Each row spoils a single header value or the server id. Size 255 is logged as 255, so the byte
// is read as unsigned.
const RefusedBinary kRefusedBinaries[] = {
    {"version 2", 2, 30, SERVER_ID, "Ignoring TraceTag with unsupported version: 2"},
    {"version 0", 0, 30, SERVER_ID, "Ignoring TraceTag with unsupported version: 0"},
    {"size 29", 1, 29, SERVER_ID, "Ignoring TraceTag with invalid size: 29"},
    {"size 255", 1, 255, SERVER_ID, "Ignoring TraceTag with invalid size: 255"},
    {"server id -1", 1, 30, -1,
     "Ignoring TraceTag with invalid serverId: -1, this agent is connected to server with id: 7"},
    {"other server", 1, 30, 8,
     "Cross-Server Chainlet not supported by this agent, ignoring TraceTag with incompatible serverId: 8, "
     "this agent is connected to server with id: 7"},
};

TEST_F(TraceTagTest, RefusedBinaryFormsLeaveTagUnchangedAndLog) {
    for (const RefusedBinary& c : kRefusedBinaries) {
        agent::TraceTag tag(&agent, -1);
        // Starts the tag with an id found in no refused form, so that even a partial takeover of
        // the numbers would show.
        tag.setSerialNumber(1, 321);
        Numbers before = numbersOf(tag);
        std::vector<uint8_t> bytes = binaryForm(c.version, c.size, {c.serverId, 1, 2, 3, 4, 5, 0});
        EXPECT_FALSE(tag.fromBinary(bytes.data())) << c.name;
        expectNumbers(before, tag, c.name);
        EXPECT_TRUE(capture.hasLineEndingWith(c.logLine)) << c.name << "\n" << capture.text();
        // formatTagString takes no agent and so has no server id to compare with; only the rows
        // with a bad version or size are tried on it. A refusal must leave the caller's text as it
        // was.
        if (c.serverId == SERVER_ID) {
            char text[64] = "untouched";
            EXPECT_EQ(-1, agent::TraceTag::formatTagString(bytes.data(), text, sizeof(text))) << c.name;
            EXPECT_STREQ("untouched", text) << c.name;
        }
    }
}

struct RefusedText {
    const char* name;
    const char* text;
    const char* logLine;
};

// The number limits are tested one step outside the 32-bit range: 2147483648 and -2147483649. A
// version too large for that range counts as malformed, not as unsupported. The line break in the
// control character row is logged as a question mark, which keeps the message on one line.
const RefusedText kRefusedTexts[] = {
    {"unsupported version", "FW2;7;1;2;3;4;5;0", "Ignoring TraceTag with unsupported version: 2"},
    {"invalid server id", "FW1;-1;1;2;3;4;5;0",
     "Ignoring TraceTag with invalid serverId: -1, this agent is connected to server with id: 7"},
    {"other server", "FW1;8;1;2;3;4;5;0",
     "Cross-Server Chainlet not supported by this agent, ignoring TraceTag with incompatible serverId: 8, "
     "this agent is connected to server with id: 7"},
    {"wrong prefix", "XW1;7;1;2;3;4;5;0", "Ignoring malformed TraceTag: XW1;7;1;2;3;4;5;0"},
    {"no version", "FW;7;1;2;3;4;5;0", "Ignoring malformed TraceTag: FW;7;1;2;3;4;5;0"},
    {"missing fields", "FW1;7;1;2", "Ignoring malformed TraceTag: FW1;7;1;2"},
    {"empty last field", "FW1;7;1;2;3;4;5;", "Ignoring malformed TraceTag: FW1;7;1;2;3;4;5;"},
    {"letters", "FW1;7;1;x;3;4;5;0", "Ignoring malformed TraceTag: FW1;7;1;x;3;4;5;0"},
    {"blank before number", "FW1;7; 1;2;3;4;5;0", "Ignoring malformed TraceTag: FW1;7; 1;2;3;4;5;0"},
    {"overflow", "FW1;7;1;2;3;4;5;2147483648", "Ignoring malformed TraceTag: FW1;7;1;2;3;4;5;2147483648"},
    {"negative overflow", "FW1;7;-2147483649;2;3;4;5;0",
     "Ignoring malformed TraceTag: FW1;7;-2147483649;2;3;4;5;0"},
    {"huge version", "FW99999999999;7;1;2;3;4;5;0", "Ignoring malformed TraceTag: FW99999999999;7;1;2;3;4;5;0"},
    {"control characters", "FW1;7\n;1", "Ignoring malformed TraceTag: FW1;7?;1"},
    {"empty", "", "Ignoring malformed TraceTag: "},
};

TEST_F(TraceTagTest, RefusedTextFormsLeaveTagUnchangedAndLog) {
    for (const RefusedText& c : kRefusedTexts) {
        agent::TraceTag tag(&agent, -1);
        tag.setSerialNumber(1, 321);
        Numbers before = numbersOf(tag);
        EXPECT_FALSE(tag.fromText(c.text)) << c.name;
        expectNumbers(before, tag, c.name);
        EXPECT_TRUE(capture.hasLineEndingWith(c.logLine)) << c.name << "\n" << capture.text();

        // Picks rows by their name, so renaming one changes the result expected of it.
        // parseTagString knows no agent: it converts a text with a foreign or negative server id
        // into 30 bytes, and refuses all other rows with -1.
        bool serverOnly = std::strncmp(c.name, "invalid server", 14) == 0 || std::strcmp(c.name, "other server") == 0;
        uint8_t out[30];
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(serverOnly ? 30 : -1, agent::TraceTag::parseTagString(c.text, out, sizeof(out))) << c.name;
        if (!serverOnly) {
            EXPECT_EQ(0xEE, out[0]) << c.name;
        }
    }
    agent::TraceTag tag(&agent, -1);
    EXPECT_FALSE(tag.fromText(nullptr));
}

TEST_F(TraceTagTest, TextReadersIgnoreWhatFollowsTheSeventhNumber) {
    agent::TraceTag tag(&agent, -1);
    // Reading stops once the seventh number ends, whether a separator or a letter follows: both
    // "0;extra text" and "0xyz" give 0. The number itself must be there, as the row with the empty
    // last field shows.
    EXPECT_TRUE(tag.fromText("FW1;7;10;3;2;10;3;0;extra text"));
    expectNumbers({-1, 10, 3, 2, 10, 3, 0}, tag, "trailing");
    uint8_t out[30];
    EXPECT_EQ(30, agent::TraceTag::parseTagString("FW1;7;10;3;2;10;3;0xyz", out, sizeof(out)));
}

TEST(TraceTagConversionTest, ParseAndFormatCheckArgumentsAndSizes) {
    // Version 1 and size 0x1E = 30, then 7, 10, 3, 2, 10, 3 and 0 as big-endian 32-bit numbers.
    const uint8_t expected[30] = {0x01, 0x1E, 0, 0, 0, 7, 0, 0, 0, 10, 0, 0, 0, 3, 0, 0, 0, 2,
                                  0,    0,    0, 10, 0, 0, 0, 3, 0, 0, 0, 0};
    // One byte more than the form needs: the last keeps its 0xEE only if the parser stops after 30
    // bytes.
    uint8_t out[31];
    std::memset(out, 0xEE, sizeof(out));
    // The room is checked before anything is written, so a refused call leaves the first byte
    // alone.
    EXPECT_EQ(-1, agent::TraceTag::parseTagString("FW1;7;10;3;2;10;3;0", out, 29));
    EXPECT_EQ(0xEE, out[0]);
    EXPECT_EQ(30, agent::TraceTag::parseTagString("FW1;7;10;3;2;10;3;0", out, 30));
    EXPECT_EQ(0, std::memcmp(expected, out, 30));
    EXPECT_EQ(0xEE, out[30]);
    EXPECT_EQ(-1, agent::TraceTag::parseTagString(nullptr, out, 30));
    EXPECT_EQ(-1, agent::TraceTag::parseTagString("FW1;7;10;3;2;10;3;0", nullptr, 30));

    const char text[] = "FW1;7;10;3;2;10;3;0";
    const uint64_t needed = sizeof(text);  // with the terminator
    char buffer[64];
    std::memset(buffer, 'x', sizeof(buffer));
    // The text has 19 characters and needs 20 with its terminator. Room for 19 is refused without
    // a write; room for 20 succeeds and returns 19, the length without the terminator.
    EXPECT_EQ(-1, agent::TraceTag::formatTagString(expected, buffer, needed - 1));
    EXPECT_EQ('x', buffer[0]);
    EXPECT_EQ(static_cast<int32_t>(needed - 1), agent::TraceTag::formatTagString(expected, buffer, needed));
    EXPECT_STREQ(text, buffer);
    EXPECT_EQ(-1, agent::TraceTag::formatTagString(nullptr, buffer, sizeof(buffer)));
    EXPECT_EQ(-1, agent::TraceTag::formatTagString(expected, nullptr, sizeof(buffer)));
}

TEST_F(TraceTagTest, ResetClearsStateAndResetsButKeepsTagData) {
    // Declared outside the inner block, so that the deletion count can still be read after the tag
    // has gone.
    ProbeFactory factory;
    FakeAttachment webRequest(22);
    FakeAttachment beyondMask(40);
    {
        agent::TraceTag tag(&agent, -1);
        auto* data = static_cast<ProbeTagData*>(factory.create());
        // The tag owns the data from here on and deletes it in its destructor.
        tag.setTagData(data);
        tag.continueFromCustomTag("ab", 2, 5);
        tag.incrementCount();
        tag.setLinkType(1);
        // Only this call sets a mask bit, bit 22 for the attachment's type. Type 40 lies beyond
        // the 32-bit mask, and the slots 32 and -1 are out of range and ignored.
        tag.setAttachment(3, &webRequest);
        tag.setAttachment(4, &beyondMask);
        tag.setAttachment(32, &webRequest);
        tag.setAttachment(-1, &webRequest);
        EXPECT_EQ(1u << 22, tag.getAttachmentMask());
        EXPECT_EQ(&webRequest, tag.getAttachment(3));
        EXPECT_EQ(nullptr, tag.getAttachment(32));

        tag.reset();
        expectNumbers({-1, -1, -1, 1, -1, -1, 0}, tag, "after reset");
        EXPECT_FALSE(tag.isStarted() || tag.isLinked());
        EXPECT_EQ(nullptr, tag.getCustomTag());
        EXPECT_EQ(0, tag.getCount());
        EXPECT_EQ(0, tag.getLinkType());
        EXPECT_EQ(-1, tag.getSerialNumber());
        EXPECT_EQ(0u, tag.getAttachmentMask());
        EXPECT_EQ(nullptr, tag.getAttachment(3));
        // The data object survives with its own reset() called once, so a tag can be reused
        // without creating new data.
        EXPECT_EQ(data, tag.getTagData());
        EXPECT_EQ(1, data->resets);
        EXPECT_EQ(0, factory.deletions.load());
    }
    // Leaving the block destroyed the tag, and its data with it.
    EXPECT_EQ(1, factory.deletions.load());
}

TEST_F(TraceTagTest, ThreadTagsAreKeptPerThreadAndDeletedAtThreadEnd) {
    ProbeFactory factory;
    // The first call on a thread creates the tag and has the factory make its data; later calls on
    // that thread return the same tag.
    agent::TraceTag* mine = agent.getOrCreateCurrentTraceTag(&factory);
    ASSERT_NE(nullptr, mine);
    EXPECT_NE(nullptr, mine->getTagData());
    EXPECT_EQ(mine, agent.getOrCreateCurrentTraceTag(&factory));
    EXPECT_EQ(mine, agent.getCurrentTraceTag());

    constexpr int THREADS = 4;
    constexpr int TAGS_PER_THREAD = 50;
    // Sized before the threads start, so that each one writes only to its own element and needs no
    // lock. The main thread reads them after the join.
    std::vector<std::vector<int32_t>> ids(THREADS);
    std::vector<agent::TraceTag*> others(THREADS, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // A new thread must start without a tag. If it had one, its entry in others would stay
            // null and fail the check after the join.
            if (agent.getCurrentTraceTag() != nullptr) return;
            agent::TraceTag* tag = agent.getOrCreateCurrentTraceTag(&factory);
            others[t] = tag;
            for (int i = 0; i < TAGS_PER_THREAD; ++i) {
                ids[t].push_back(tag->setSerialNumber(i, -1));
                // Without the reset the tag would stay started and setSerialNumber would return
                // the same id again instead of drawing a new one.
                tag->reset();
            }
            // Left in the key: the thread's end deletes it.
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::set<int32_t> unique;
    for (int t = 0; t < THREADS; ++t) {
        // These tags were deleted when their threads ended, so the pointers may be compared but
        // not followed.
        EXPECT_NE(nullptr, others[t]);
        EXPECT_NE(mine, others[t]);
        unique.insert(ids[t].begin(), ids[t].end());
    }
    // 4 * 50 = 200 ids without a duplicate: drawing them holds up under concurrent use.
    EXPECT_EQ(static_cast<size_t>(THREADS * TAGS_PER_THREAD), unique.size());
    // One deletion for each ended thread; the main thread's tag and data are still alive until the
    // removal below makes it five.
    EXPECT_EQ(THREADS, factory.deletions.load());

    agent.removeCurrentTraceTag();
    EXPECT_EQ(THREADS + 1, factory.deletions.load());
    EXPECT_EQ(nullptr, agent.getCurrentTraceTag());
    // The thread has no tag any more, and removing again must do no harm.
    agent.removeCurrentTraceTag();

    // Without a factory the thread still gets a tag, only without tag data.
    agent::TraceTag* plain = agent.getOrCreateCurrentTraceTag(nullptr);
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(nullptr, plain->getTagData());
    agent.removeCurrentTraceTag();
}

}  // namespace
