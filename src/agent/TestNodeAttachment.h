// The attachment of a test node's exit: up to three texts of the application and the test-run id.
#pragma once

#include <cstdint>

#include "agent/Attachment.h"
#include "util/String.h"

namespace agent {

class TestNodeAttachment : public Attachment {
public:
    static constexpr int32_t TYPE = 22;

    TestNodeAttachment();
    // Copies the texts; a null optionalText is absent, a null first or second text is written as
    // a null text.
    TestNodeAttachment(const char* optionalText, const char* first, const char* second,
                       const util::String& testRunId);

    int32_t getType() const override { return TYPE; }
    // The flag, the optional text (only when present), the first text, a null text, the second
    // text, the test-run id, as UTF-8 text layouts. Buffer exceptions propagate.
    void write(communication::WriteBuffer& buffer) override;
    // Clears the flag and the four texts.
    void reset() override;

    bool hasOptionalText() const { return optional_.present; }

private:
    struct Text {
        bool present = false;
        util::String text;
        void set(const char* value);
        void clear();
        void write(communication::WriteBuffer& buffer) const;
    };

    Text optional_;
    Text first_;
    Text second_;
    Text testRunId_;
};

}  // namespace agent
