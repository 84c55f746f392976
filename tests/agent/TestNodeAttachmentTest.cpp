/*
 * Checks the exact bytes a test node attachment writes, by building the expected bytes by hand and
 * comparing them with the buffer contents. A flag byte comes first, the optional text follows only
 * if the flag is 1, and four more texts close the record.
 */
#include "agent/TestNodeAttachment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"

namespace {

// The UTF-8 text layout: tag 1209, 32-bit length (-1 for null), bytes; all big-endian.
void appendText(std::vector<uint8_t>& out, const char* text) {
    // 1209 is 0x04B9, so the high byte 04 goes first.
    out.push_back(0x04);
    out.push_back(0xB9);
    // Null becomes -1, written as FF FF FF FF with nothing after it, which keeps it distinct from
    // an empty text of length 0.
    int32_t length = text != nullptr ? static_cast<int32_t>(std::string(text).size()) : -1;
    uint32_t u = static_cast<uint32_t>(length);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(u >> shift));
    if (text != nullptr) out.insert(out.end(), text, text + length);
}

std::vector<uint8_t> written(agent::TestNodeAttachment& attachment) {
    agent::communication::ByteBuffer buffer(512);
    attachment.write(buffer);
    return std::vector<uint8_t>(buffer.array(), buffer.array() + buffer.position());
}

TEST(TestNodeAttachmentTest, WritesFlagOptionalTextTextsAndTestRunIdInOrder) {
    struct Case {
        const char* name;
        const char* optional;
        const char* first;
        const char* second;
    } cases[] = {
        {"with optional text", "third", "first", "second"},
        {"without optional text", nullptr, "first", "second"},
        {"null and empty texts", nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        agent::TestNodeAttachment attachment(c.optional, c.first, c.second, "run-17");
        EXPECT_EQ(22, attachment.getType()) << c.name;
        std::vector<uint8_t> expected{static_cast<uint8_t>(c.optional != nullptr ? 1 : 0)};
        if (c.optional != nullptr) appendText(expected, c.optional);
        appendText(expected, c.first);
        // No constructor argument used here supplies the text between first and second, so it is
        // null in each case.
        appendText(expected, nullptr);
        appendText(expected, c.second);
        appendText(expected, "run-17");
        EXPECT_EQ(expected, written(attachment)) << c.name;
    }
}

TEST(TestNodeAttachmentTest, ResetClearsFlagAndTexts) {
    agent::TestNodeAttachment attachment("third", "first", "second", "run-17");
    attachment.reset();
    EXPECT_FALSE(attachment.hasOptionalText());
    std::vector<uint8_t> expected{0};
    // The cleared flag drops the optional text, leaving 1 + 4 * 6 = 25 bytes.
    for (int i = 0; i < 4; ++i) appendText(expected, nullptr);
    EXPECT_EQ(expected, written(attachment));
}

}  // namespace
