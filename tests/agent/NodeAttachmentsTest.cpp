// The node attachments' wire layouts against bytes written out by hand, their reset state, the
// statement buffer's cut, the lists an SQL node reads, and the pool of key/value pairs the
// web-request attachments share.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "agent/ClientWebRequestAttachment.h"
#include "agent/ConnectionPoolAttachment.h"
#include "agent/MessagingNodeAttachment.h"
#include "agent/SQLNodeAttachment.h"
#include "agent/WebRequestAttachment.h"
#include "agent/communication/ByteBuffer.h"
#include "util/Exceptions.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Expected bytes, big-endian like the wire.
struct Expect {
    Bytes bytes;
    Expect& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Expect& i16(int16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
    Expect& i32(int32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<uint8_t>(static_cast<uint32_t>(v) >> shift));
        return *this;
    }
    Expect& i64(int64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) u8(static_cast<uint8_t>(static_cast<uint64_t>(v) >> shift));
        return *this;
    }
    // Tag, 32-bit length, bytes; null is length -1.
    Expect& text(const char* t, int16_t tag = 1209) {
        i16(tag);
        if (t == nullptr) return i32(-1);
        i32(static_cast<int32_t>(std::strlen(t)));
        bytes.insert(bytes.end(), t, t + std::strlen(t));
        return *this;
    }
};

Bytes written(agent::Attachment& attachment, uint32_t capacity = 1 << 17) {
    agent::communication::ByteBuffer buffer(capacity);
    attachment.write(buffer);
    return Bytes(buffer.array(), buffer.array() + buffer.position());
}

TEST(NodeAttachments, ClientWebRequestTextsFollowTheLenientFlag) {
    for (const bool lenient : {false, true}) {
        SCOPED_TRACE(lenient ? "lenient" : "UTF-8");
        agent::ClientWebRequestAttachment attachment(lenient);
        attachment.setText(0, "GET");
        attachment.setText(1, "/caf\xc3\xa9");
        attachment.setText(2, nullptr);
        attachment.setNumber(503);
        EXPECT_EQ(attachment.getType(), 28);
        Expect expected;
        expected.i32(0).text("GET").text(lenient ? "/caf??" : "/caf\xc3\xa9").i32(0).text("").i32(503);
        EXPECT_EQ(written(attachment), expected.bytes);
        EXPECT_THROW(attachment.setText(3, "x"), util::OutOfRangeException);
        attachment.reset();
        EXPECT_EQ(written(attachment), Expect().i32(0).text("").text("").i32(0).text("").i32(0).bytes);
    }
}

TEST(NodeAttachments, ConnectionPoolWritesItsIdAndBlockOrZeroAlone) {
    struct Case {
        const char* name;
        int32_t poolId;
        const char* block;
        Bytes expected;
    } cases[] = {
        {"pool id 0", 0, "ignored", Expect().i32(0).bytes},
        {"without block", 17, nullptr, Expect().i32(17).i32(4).bytes},
        {"empty block", 17, "", Expect().i32(17).i32(4).bytes},
        {"with block", 17, "jdbc:db", Expect().i32(-17).i32(4).text("jdbc:db", 367).bytes},
        {"lowest id with block", INT32_MIN, "b", Expect().i32(INT32_MIN).i32(4).text("b", 367).bytes},
    };
    for (const Case& c : cases) {
        agent::ConnectionPoolAttachment attachment;
        attachment.setPoolId(c.poolId);
        attachment.setValue(4);
        attachment.setByteBlock(c.block, c.block != nullptr ? static_cast<int32_t>(std::strlen(c.block)) : 0, 367);
        EXPECT_EQ(written(attachment), c.expected) << c.name;
        EXPECT_TRUE(attachment.ownsData());
        attachment.reset();
        EXPECT_EQ(written(attachment), Expect().i32(0).bytes) << c.name << " after reset";
    }
}

TEST(NodeAttachments, MessagingNodeWritesTheThirdTextOnlyForKindEight) {
    for (const uint8_t kind : {uint8_t{8}, uint8_t{3}}) {
        agent::MessagingNodeExitAttachment attachment;
        attachment.setText(0, "queue");
        attachment.setText(1, "flow");
        attachment.setText(2, "third");
        attachment.setNodeKind(kind);
        attachment.setNumber(int64_t{1} << 40);
        attachment.setFlag(1);
        Expect expected;
        expected.text("queue").u8(kind).i64(int64_t{1} << 40).u8(1).text("flow");
        if (kind == 8) expected.text("third");
        EXPECT_EQ(attachment.getType(), 4);
        EXPECT_EQ(written(attachment), expected.bytes) << static_cast<int>(kind);
    }
    agent::MessagingNodeExitAttachment reset;
    reset.setText(0, "x");
    reset.setNodeKind(8);
    reset.reset();
    EXPECT_EQ(written(reset), Expect().text("").u8(0).i64(0).u8(0).text("").bytes);
}

TEST(NodeAttachments, SqlNodeCountsValuesNegativeWithoutNames) {
    const util::StringParam statement{"select ?", 8, 1209};
    {
        agent::SQLNodeAttachment values;
        values.setNumber(5);
        values.setStatement(statement);
        for (const char* v : {"1", "two", "3"}) values.addValue(v);
        EXPECT_EQ(written(values),
                  Expect().i32(5).i32(0).text("select ?").i32(-3).text("1").text("two").text("3").bytes);
    }
    {
        agent::SQLNodeAttachment named;
        named.setStatement(statement);
        named.addName("a");
        named.addName("b");
        named.addValue("1");
        named.addValue(nullptr);
        EXPECT_EQ(written(named), Expect().i32(-1).i32(0).text("select ?").i32(2).text("a").text("1").text("b").text("").bytes);
        named.reset();
        EXPECT_EQ(written(named), Expect().i32(-1).i32(0).text("").i32(0).bytes);
    }
    // Fewer names than values: the writer refuses rather than read past the names.
    agent::SQLNodeAttachment short_;
    short_.addName("a");
    short_.addValue("1");
    short_.addValue("2");
    EXPECT_THROW(written(short_), util::OutOfRangeException);
}

// Each captured database call makes one: its buffer is the statement's, not the longest one's.
TEST(NodeAttachments, SqlNodeHoldsOnlyItsStatement) {
    EXPECT_LT(sizeof(agent::SQLNodeAttachment), 1024u);
}

TEST(NodeAttachments, SqlStatementIsCutAtItsBufferOnACharacterBoundary) {
    constexpr int32_t CAPACITY = agent::SQLNodeAttachment::STATEMENT_CAPACITY;
    // "é" is two bytes; placed across the buffer's end it goes whole.
    std::string straddling(CAPACITY - 1, 'x');
    straddling += "\xc3\xa9tail";
    struct Case {
        const char* name;
        std::string text;
        uint16_t tag;
        int32_t kept;
    } cases[] = {
        {"fits", std::string(CAPACITY, 'x'), 1209, CAPACITY},
        {"longer", std::string(CAPACITY + 100, 'x'), 1209, CAPACITY},
        {"character across the end", straddling, 1209, CAPACITY - 1},
        {"bytes of another encoding", straddling, 367, CAPACITY},
    };
    for (const Case& c : cases) {
        agent::SQLNodeAttachment attachment;
        attachment.setStatement(util::StringParam{c.text.data(), static_cast<int32_t>(c.text.size()), c.tag});
        EXPECT_EQ(attachment.getStatement().length, c.kept) << c.name;
        EXPECT_EQ(std::memcmp(attachment.getStatement().text, c.text.data(), static_cast<size_t>(c.kept)), 0) << c.name;
        EXPECT_EQ(written(attachment).size(), static_cast<size_t>(4 + 4 + 6 + c.kept + 4)) << c.name;
    }
    agent::SQLNodeAttachment refused;
    refused.setStatement(util::StringParam{"abc", -4, 1209});
    EXPECT_EQ(refused.getStatement().length, 0);
}

// Secrets never reach the statement, bind and outgoing-request attachments: a statement in UTF-8
// or ASCII is kept masked with its shape (one in another encoding as it came), a value bound to a
// secret name is "***" whether the name comes before or after it, an unnamed value has the secrets
// inside it masked, and an outgoing URL and query are masked.
TEST(NodeAttachments, SecretsNeverReachTheSqlAndOutgoingRequestAttachments) {
    const std::string sql = "UPDATE users SET password = 'S1' WHERE name = 'bob'";
    const std::string masked = "UPDATE users SET password = '***' WHERE name = 'bob'";
    struct StatementCase {
        uint16_t tag;
        const std::string* kept;
    } statements[] = {{1209, &masked}, {367, &masked}, {37, &sql}};
    for (const StatementCase& c : statements) {
        agent::SQLNodeAttachment attachment;
        attachment.setStatement(util::StringParam{sql.data(), static_cast<int32_t>(sql.size()), c.tag});
        const util::StringParam& kept = attachment.getStatement();
        EXPECT_EQ(*c.kept, std::string(kept.text, static_cast<size_t>(kept.length))) << c.tag;
    }

    agent::SQLNodeAttachment named;
    named.setStatement(util::StringParam{"insert", 6, 1209});
    named.addName(":name");
    named.addName(":password");
    named.addValue("bob");
    named.addValue("S2");
    named.addValue("S3");
    named.addName("user_pass");
    EXPECT_EQ(written(named), Expect()
                                  .i32(-1).i32(0).text("insert").i32(3)
                                  .text(":name").text("bob").text(":password").text("***").text("user_pass").text("***")
                                  .bytes);
    agent::SQLNodeAttachment unnamed;
    unnamed.addValue("host=h password=S4");
    unnamed.addValue("plain");
    EXPECT_EQ(written(unnamed),
              Expect().i32(-1).i32(0).text("").i32(-2).text("host=h password=***").text("plain").bytes);
    // Values bound in the statement's secret places: by position without names or with numbers as
    // names, by the placeholder's name otherwise. Each step is a name ("n:") or a value.
    struct PlaceCase {
        const char* statement;
        std::vector<std::string> steps;
        std::vector<std::pair<const char*, const char*>> written;  // name (null: none) and value
    } places[] = {
        {"UPDATE users SET pwd = ? WHERE id = ?", {"S7", "4"}, {{nullptr, "***"}, {nullptr, "4"}}},
        {"INSERT INTO users (name, pass) VALUES (?, ?)", {"n:1", "bob", "n:2", "S8"}, {{"1", "***"}, {"2", "***"}}},
        {"SELECT id FROM users WHERE user_pw = :p AND name = :n", {"S9", "n::P", "n::n", "bob"},
         {{":P", "***"}, {":n", "bob"}}},
    };
    for (const PlaceCase& c : places) {
        agent::SQLNodeAttachment attachment;
        attachment.setStatement(util::StringParam{c.statement, static_cast<int32_t>(std::strlen(c.statement)), 1209});
        for (const std::string& step : c.steps) {
            if (step.rfind("n:", 0) == 0) {
                attachment.addName(step.c_str() + 2);
            } else {
                attachment.addValue(step.c_str());
            }
        }
        const bool named = c.written.front().first != nullptr;
        Expect expected;
        expected.i32(-1).i32(0).text(c.statement).i32(named ? 2 : -2);
        for (const auto& pair : c.written) {
            if (named) expected.text(pair.first);
            expected.text(pair.second);
        }
        EXPECT_EQ(written(attachment), expected.bytes) << c.statement;
    }
    agent::ClientWebRequestAttachment outgoing(false);
    outgoing.setText(0, "https://u:S5@api.example/v1");
    outgoing.setText(1, "q=1&api_key=S6");
    outgoing.setText(2, "POST");
    EXPECT_EQ(written(outgoing), Expect()
                                     .i32(0).text("https://u:***@api.example/v1").text("q=1&api_key=***").i32(0)
                                     .text("POST").i32(0)
                                     .bytes);
}

TEST(NodeAttachments, WebRequestEntryLayout) {
    agent::WebRequestEntryAttachment attachment(false);
    const char* texts[] = {"t1", "", "t3", "t4", "t5 not written", "t6", "t7"};
    for (uint32_t i = 0; i < 7; ++i) attachment.setText(i, texts[i]);
    attachment.setFlag(false);
    attachment.setNumbers(80, 443);
    attachment.addRequestPair("Host", "shop");
    attachment.addPair("extra", "x");
    Expect expected;
    expected.u8(1).text("t3").i32(0).text("t6").i32(0).text("t1").text(nullptr).text("t4").u8(0).i32(80).i32(443);
    expected.i32(1).text("Host").i32(1).text("shop").i32(0).i32(1).text("extra").text("x").text("t7");
    EXPECT_EQ(attachment.getType(), 0);
    EXPECT_EQ(written(attachment), expected.bytes);

    attachment.setText(1, "t2");
    const Bytes withSecond = written(attachment);
    Expect second;
    second.u8(1).text("t3").i32(0).text("t6").i32(0).text("t1").text("t2");
    EXPECT_TRUE(std::equal(second.bytes.begin(), second.bytes.end(), withSecond.begin()));

    attachment.reset();
    Expect empty;
    empty.u8(1).text("").i32(0).text("").i32(0).text("").text(nullptr).text("").u8(1).i32(-1).i32(-1);
    empty.i32(0).i32(0).i32(0).text("");
    EXPECT_EQ(written(attachment), empty.bytes);
}

TEST(NodeAttachments, WebRequestExitLayout) {
    agent::WebRequestExitAttachment attachment(true);
    attachment.setStatus(404);
    attachment.setNumbers(1, 2);
    attachment.addFirstPair("Content-Type", "text/\xe2\x82\xac");
    attachment.addSecondPair("Set-Cookie", "\xe2\x82\xac");
    attachment.addPair("k", "v");
    Expect expected;
    expected.i32(404).i32(1).i32(2).i32(1).text("Content-Type").i32(1).text("text/???");
    expected.i32(1).text("Set-Cookie").i32(1).text("\xe2\x82\xac").text(nullptr).text(nullptr);
    expected.i32(1).text("k").text("v");
    EXPECT_EQ(attachment.getType(), 1);
    EXPECT_EQ(written(attachment), expected.bytes);
    attachment.reset();
    EXPECT_EQ(written(attachment),
              Expect().i32(0).i32(-1).i32(-1).i32(0).i32(0).text(nullptr).text(nullptr).i32(0).bytes);
}

// The pool keeps what comes back up to its capacity of 100, then grows to the maximum of 128;
// one more pair beyond that is deleted and the pool keeps its lower half.
TEST(NodeAttachments, PairPoolGrowsToItsMaximumThenHalves) {
    struct Case {
        int returned;
        uint32_t kept;
        uint32_t capacity;
    } cases[] = {{100, 100, 100}, {101, 101, 128}, {128, 128, 128}, {129, 64, 128}};
    for (const Case& c : cases) {
        agent::WebRequestExitAttachment attachment(false);
        for (int i = 0; i < c.returned; ++i) {
            if (i % 3 == 0) attachment.addFirstPair("a", "1");
            if (i % 3 == 1) attachment.addSecondPair("b", "2");
            if (i % 3 == 2) attachment.addPair("c", "3");
        }
        EXPECT_EQ(attachment.getPool().size(), 0u) << c.returned;
        attachment.reset();
        EXPECT_EQ(attachment.getPool().size(), c.kept) << c.returned;
        EXPECT_EQ(attachment.getPool().capacity(), c.capacity) << c.returned;
        // Filled again, the attachment takes its pairs from the pool, and each holds its new texts.
        attachment.addPair("d", "4");
        EXPECT_EQ(attachment.getPool().size(), c.kept - 1) << c.returned;
        EXPECT_EQ(written(attachment), Expect().i32(0).i32(-1).i32(-1).i32(0).i32(0).text(nullptr).text(nullptr)
                                           .i32(1).text("d").text("4").bytes);
    }
}

// A buffer too small for the attachment raises the overflow and writes nothing past its end.
TEST(NodeAttachments, SmallBufferOverflowsInsideItsBounds) {
    agent::WebRequestEntryAttachment attachment(false);
    attachment.setText(0, std::string(200, 'x').c_str());
    agent::communication::ByteBuffer buffer(64);
    EXPECT_THROW(attachment.write(buffer), agent::communication::Buffer::BufferOverflowException);
    EXPECT_LE(buffer.position(), 64u);
}

}  // namespace
