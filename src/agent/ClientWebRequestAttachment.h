// An outgoing web request of a traced transaction: i32 0; first and second text; i32 0; third
// text; i32 number. Texts take the lenient ASCII layout when the attachment is lenient, else
// UTF-8.
#pragma once

#include <cstdint>

#include "agent/Attachment.h"
#include "util/String.h"

namespace agent {

class ClientWebRequestAttachment : public Attachment {
public:
    static constexpr int32_t TYPE = 28;

    explicit ClientWebRequestAttachment(bool lenient) : lenient_(lenient) {}

    int32_t getType() const override { return TYPE; }
    void write(communication::WriteBuffer& buffer) override;
    // Empty texts, number 0.
    void reset() override;

    // index 0 to 2 (URL, query, method); a null text is empty. The URL and the query are kept as
    // util::maskQuerySecrets gives them. Throws util::OutOfRangeException for another index.
    void setText(uint32_t index, const char* text);
    void setNumber(int32_t number) { number_ = number; }

private:
    static constexpr uint32_t TEXTS = 3;

    bool lenient_;
    util::String texts_[TEXTS];
    int32_t number_ = 0;
};

}  // namespace agent
