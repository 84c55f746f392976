// The control message: the key/value pair of action 5 by its table of keys and ranges, the value
// of action 4, the refusals of a wire size below 5 or a payload beyond the buffer (from a block
// and straight from the control pipe, where the stream stays in step), and the written form.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "agent/communication/OverlayByteBuffer.h"
#include "support/base/LogCapture.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "util/ConnectionError.h"

namespace {

namespace oc = zagent::protocol::osr::communication;

// A connection that serves the bytes given to it and counts what was taken.
class ScriptedConnection : public util::Connection {
public:
    // Takes the whole script up front; the bytes are moved in, so the connection does not depend
    // on the caller's string.
    explicit ScriptedConnection(std::string bytes) : util::Connection(nullptr, 64), bytes_(std::move(bytes)) {}
    // The sending calls and receiveFrom report success with zero bytes moved, so receiveExact is
    // the one way to get at the script.
    apr_status_t sendTo(const char*, apr_size_t* n) override { *n = 0; return APR_SUCCESS; }
    apr_status_t receiveFrom(char*, apr_size_t* n) override { *n = 0; return APR_SUCCESS; }
    bool isConnected() override { return true; }
    apr_status_t sendExactOnce(const char*, apr_size_t* n) override { *n = 0; return APR_SUCCESS; }
    // Serves all n bytes or none: a request past the end throws before anything is copied, and the
    // position stays where it was.
    void receiveExact(char* buffer, apr_size_t n, bool) override {
        if (position_ + n > bytes_.size()) throw util::ConnectionError("end of stream", 70014);
        // string::copy adds no terminating zero, so exactly n bytes of the caller's buffer are
        // written.
        bytes_.copy(buffer, n, position_);
        position_ += n;
    }
    // Shows how much of the stream was taken, which is how the tests see that a refused message
    // was still consumed whole.
    size_t position() const { return position_; }

private:
    std::string bytes_;
    // Never passes the size of the script, because receiveExact checks the end before it advances.
    size_t position_ = 0;
};

// Big-endian, low 16 bits only: 3005 gives 0B BD, and anything above 65535 would lose its upper
// part.
std::string be16(uint32_t v) { return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

// A control message as the control pipe carries it: package header, message header, action,
// payload; wireSize overrides the message's own size.
std::string piped(uint8_t action, const std::string& payload, int wireSize = -1) {
    // The size counts the 2 size bytes, 2 type bytes and the action, 5 in all, plus the payload.
    // An override changes the number but not the bytes sent, so a message can lie about its
    // length.
    const uint32_t size = wireSize < 0 ? static_cast<uint32_t>(5 + payload.size()) : static_cast<uint32_t>(wireSize);
    // The package header is 16 bytes and comes before the message's own size, which does not count
    // it.
    std::string package = std::string("\x00\x00\x00\x00\x00\x01\x00\x02", 8) + std::string(8, '\0');
    return package + be16(size) + be16(6) + static_cast<char>(action) + payload;
}

// Parses a payload directly, without a header or wire size. The action must be set beforehand,
// since it decides how the payload is read.
std::unique_ptr<oc::ControlMessage> parsed(uint8_t action, const std::string& payload) {
    auto message = std::make_unique<oc::ControlMessage>(action);
    message->parsePayload(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size()));
    return message;
}

// Expected key, value and error text for each payload; an empty error means the pair is accepted.
TEST(ControlMessageTest, KeyValuePairsOfActionFive) {
    struct Case {
        std::string payload;
        std::string key;
        std::string value;
        std::string error;
    };
    // A plain "\0" literal would convert to an empty string, so the zero byte is built with an
    // explicit length.
    const std::string z("\0", 1);
    // The timeout cases pin both ends of a range: 10 and 30 pass, 9 and 31 do not. Keys and values
    // are lowered in case. A pair refused by its range keeps its key and value for the caller,
    // while a payload too short or badly formed leaves both empty.
    const std::vector<Case> cases = {
        {"plnlatencytimeout" + z + "30" + z, "plnlatencytimeout", "30", ""},
        {"plnlatencytimeout" + z + "10" + z, "plnlatencytimeout", "10", ""},
        {"plnlatencytimeout" + z + "31" + z, "plnlatencytimeout", "31",
         "Control action[5] plnlatencytimeout=31 is invalid or out of range"},
        {"plnlatencytimeout" + z + "9" + z, "plnlatencytimeout", "9",
         "Control action[5] plnlatencytimeout=9 is invalid or out of range"},
        {"TransactionTimeout" + z + "60" + z, "transactiontimeout", "60", ""},
        {"osrheartbeatintervalsec" + z + "300" + z, "osrheartbeatintervalsec", "300", ""},
        {"osrheartbeatintervalsec" + z + "301" + z, "osrheartbeatintervalsec", "301",
         "Control action[5] osrheartbeatintervalsec=301 is invalid or out of range"},
        {"transactiontimeout" + z + "6x" + z, "transactiontimeout", "6x",
         "Control action[5] transactiontimeout=6x is invalid or out of range"},
        {"DebugPingNative" + z + "TRUE" + z, "debugpingnative", "true", ""},
        {"osrversion" + z + "anything" + z, "osrversion", "anything", ""},
        {"debugpellinoutboundnative" + z + "x" + z, "debugpellinoutboundnative", "x", ""},
        {"otherkey" + z + "1" + z, "otherkey", "1", "Control action[5] otherkey=1 is invalid or out of range"},
        {"ab" + z, "", "", "Control action[5] invalid key/value pair - too short"},
        {"abcdef", "", "", "Control action[5] invalid key/value pair - wrong format"},
        {z + "abc" + z, "", "", "Control action[5] invalid key/value pair - bad key"},
        {"osrversion" + z + z, "", "", "Control action[5] = is invalid or out of range"},
        // Without the closing zero byte the value stops one byte short of the payload's end.
        {"osrversion" + z + "12", "osrversion", "1", ""},
        {"osrversion" + z, "osrversion", "", "Control action[5] osrversion= is invalid or out of range"},
    };
    for (const Case& c : cases) {
        const auto message = parsed(5, c.payload);
        // The payload is shown in hex on failure, because its zero bytes would be hard to see in
        // plain text.
        EXPECT_EQ(message->getKey(), c.key) << oc::hexText(c.payload);
        EXPECT_EQ(message->getKeyValue(), c.value) << oc::hexText(c.payload);
        EXPECT_EQ(message->getErrorText(), c.error) << oc::hexText(c.payload);
    }
}

// Action 4 takes its value from a payload of exactly one byte. With none or two, the value stays
// at 4, which is the default and not an echo of the action number, as a reset message of another
// action answers 4 as well.
TEST(ControlMessageTest, ValueOfActionFourAndOtherActions) {
    EXPECT_EQ(parsed(4, "\x07")->getValue(), 7);
    EXPECT_EQ(parsed(4, "")->getValue(), 4);
    EXPECT_EQ(parsed(4, "\x07\x08")->getValue(), 4);
    // Other actions keep the payload without interpreting it, so free text is valid and its length
    // is kept.
    const auto other = parsed(3, "whatever");
    EXPECT_TRUE(other->isValid());
    EXPECT_EQ(other->getPayloadLength(), 8u);
}

TEST(ControlMessageTest, ReceiveReadsOneMessageAndRefusesBadSizes) {
    testsupport::LogCapture log;
    // The global converter is given the capture's log, so destroyGlobal at the end has to run
    // while the capture still exists.
    zagent::protocol::osr::StringConv::createGlobal(log.get());
    const std::string z("\0", 1);
    const std::string good = piped(5, "osrversion" + z + "7" + z);
    // Five message bytes are sent though the size claims 4, so the receiver has to take the action
    // byte even from a message it refuses.
    const std::string tooSmall = piped(5, "", 4);
    // The wire size, 3005, still fits two bytes, so the message is well formed and fails on the
    // payload limit alone.
    const std::string tooLarge = piped(1, std::string(3000, 'x'));
    ScriptedConnection connection(good + tooSmall + tooLarge + good);

    // One object takes all four messages, so a refusal must not leave it unable to receive the
    // next.
    oc::ControlMessage message;
    ASSERT_TRUE(message.receive(connection));
    EXPECT_EQ(message.getAction(), 5);
    EXPECT_EQ(message.getKeyValue(), "7");
    // Exactly 16 + 5 + 13 = 34 bytes are taken. Reading ahead would swallow the start of the next
    // package.
    EXPECT_EQ(connection.position(), good.size());

    EXPECT_FALSE(message.receive(connection));
    EXPECT_TRUE(log.contains("refusing a control message of wire size 4, below 5"));
    // The 3000 bytes must be read off the pipe although they are not kept; otherwise the next
    // receive would take payload bytes for a package header.
    EXPECT_FALSE(message.receive(connection));
    EXPECT_TRUE(log.contains("refusing a control payload of 3000 bytes, above its buffer of 2048"));
    // The stream stayed in step: the next message reads whole.
    ASSERT_TRUE(message.receive(connection));
    EXPECT_EQ(message.getKey(), "osrversion");
    // The total is 34 + 21 + 3021 + 34 = 3110 bytes, the whole script.
    EXPECT_EQ(connection.position(), good.size() + tooSmall.size() + tooLarge.size() + good.size());
    zagent::protocol::osr::StringConv::destroyGlobal();
}

TEST(ControlMessageTest, ReadFromABlockRefusesBadSizes) {
    testsupport::LogCapture log;
    zagent::protocol::osr::StringConv::createGlobal(log.get());
    // The wire size is what the header claims, and available is the number of payload bytes that
    // really follow the action.
    struct Case {
        int32_t wireSize;
        uint32_t available;
        bool accepted;
    };
    // 9 fits its 4 bytes exactly; 4 is below the minimum; 10 needs 5 bytes where 4 are left; 2054
    // has all its 2049 bytes present but is one above the payload buffer of 2048.
    for (const Case& c : std::vector<Case>{{9, 4, true}, {4, 4, false}, {10, 4, false}, {2054, 2049, false}}) {
        std::string body(1 + c.available, 'k');
        // Action 3 leaves the payload uninterpreted, so the filler letters cannot cause a refusal
        // of their own.
        body[0] = 3;
        agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(body.size()), &body[0]);
        oc::ControlMessage message;
        // The block holds no message header, so the size reaches the message through setHeader,
        // which must come before read.
        message.setHeader(c.wireSize, 1, nullptr);
        if (c.accepted) {
            message.read(buffer);
            EXPECT_EQ(message.getPayloadLength(), static_cast<uint32_t>(c.wireSize - 5));
        } else {
            // Reading from a block reports a bad size by throwing, where receive on the pipe
            // answers false.
            EXPECT_THROW(message.read(buffer), util::ConnectionError) << c.wireSize;
        }
    }
    EXPECT_TRUE(log.contains("Refusing a control message of wire size 4, below 5"));
    // The 5 bytes are from the case of wire size 10, less the 5 bytes of header and action.
    EXPECT_TRUE(log.contains("Refusing a control message payload of 5 bytes"));
    zagent::protocol::osr::StringConv::destroyGlobal();
}

TEST(ControlMessageTest, WritesHeaderAndAction) {
    oc::ControlMessage message(9);
    agent::communication::ByteBuffer buffer(16);
    // Without a payload the message is a size of 5, the type 6 and the action byte.
    EXPECT_EQ(message.serialize(buffer), 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.array()), 5), std::string("\x00\x05\x00\x06\x09", 5));
    // Reset brings the action to 0 but the value to its default of 4, so a value of 4 does not
    // show that one was received.
    message.reset();
    EXPECT_EQ(message.getAction(), 0);
    EXPECT_EQ(message.getValue(), 4);
}

}  // namespace
