// A message-flow node of a traced transaction: UTF-8 first text; u8 node kind; i64 number; u8
// flag; UTF-8 second text; for node kind 8 the UTF-8 third text.
#pragma once

#include <cstdint>

#include "agent/Attachment.h"
#include "util/String.h"

namespace agent {

class MessagingNodeAttachment : public Attachment {
public:
    // The node kind that carries the third text.
    static constexpr uint8_t KIND_WITH_THIRD_TEXT = 8;

    void write(communication::WriteBuffer& buffer) override;
    // Both bytes and the number 0, texts empty.
    void reset() override;

    void setFlag(uint8_t flag) { flag_ = flag; }
    void setNodeKind(uint8_t kind) { nodeKind_ = kind; }
    void setNumber(int64_t number) { number_ = number; }
    // index 0 to 2; a null text is empty. Throws util::OutOfRangeException for another index.
    void setText(uint32_t index, const char* text);
    // index 0 to 2. Throws util::OutOfRangeException for another index.
    const util::String& getText(uint32_t index) const;

protected:
    MessagingNodeAttachment() = default;

private:
    static constexpr uint32_t TEXTS = 3;

    uint8_t flag_ = 0;
    uint8_t nodeKind_ = 0;
    int64_t number_ = 0;
    util::String texts_[TEXTS];
};

// The exit of a message-flow node.
class MessagingNodeExitAttachment : public MessagingNodeAttachment {
public:
    static constexpr int32_t TYPE = 4;

    int32_t getType() const override { return TYPE; }
};

}  // namespace agent
