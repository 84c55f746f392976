// The attachments the master adds to a web request's method entry: the end-user-monitoring data
// of the request (21), its application (25) and the tagging header of a mobile request (26),
// each written as UTF-8 texts (tag 1209, no length limit) and big-endian integers; and the
// identity attachment, which passes a sub-agent's attachment payload through unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/Attachment.h"
#include "util/String.h"

namespace agent::wsmaster {

// Texts, header "x-qvPC" and referer; two values; the flag byte.
class EuWebRequestAttachment : public Attachment {
public:
    static constexpr int32_t TYPE = 21;

    int32_t getType() const override { return TYPE; }
    void write(communication::WriteBuffer& buffer) override;
    void reset() override;

    util::String text;
    util::String pageContextHeader;
    util::String referer;
    int32_t value = 0;
    int32_t secondValue = 0;
    uint8_t flag = 0;
};

class ApplicationAttachment : public Attachment {
public:
    static constexpr int32_t TYPE = 25;

    int32_t getType() const override { return TYPE; }
    void write(communication::WriteBuffer& buffer) override;
    void reset() override { applicationName = util::String(); }

    util::String applicationName;
};

class EuMobileWebRequestAttachment : public Attachment {
public:
    static constexpr int32_t TYPE = 26;

    int32_t getType() const override { return TYPE; }
    void write(communication::WriteBuffer& buffer) override;
    void reset() override { taggingHeader = util::String(); }
    // The header is set and begins with "MT" (case counts): the request is a mobile one and the
    // attachment goes with it.
    bool isMobileRequest() const;

    util::String taggingHeader;
};

// A received attachment: its type and payload bytes, written as they are.
class IdentityAttachment : public Attachment {
public:
    // type outside 0..MAX_TYPE throws util::OutOfRangeException.
    IdentityAttachment(int32_t type, const uint8_t* bytes, uint32_t length);
    // The same over bytes given up by their owner, without copying them.
    IdentityAttachment(int32_t type, std::vector<uint8_t>&& bytes);

    int32_t getType() const override { return type_; }
    void write(communication::WriteBuffer& buffer) override;
    void reset() override {}

    const std::vector<uint8_t>& getBytes() const { return bytes_; }

private:
    int32_t type_;
    std::vector<uint8_t> bytes_;
};

}  // namespace agent::wsmaster
