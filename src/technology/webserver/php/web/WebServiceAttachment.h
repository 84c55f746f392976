// A web-service call: location, function and the tag that was sent (UTF-8 texts), the sizes of
// the last request and response (headers and body, -1 when unknown) and a flag byte.
#pragma once

#include <cstdint>

#include "agent/Attachment.h"
#include "util/String.h"

namespace technology::php {

class WebServiceAttachment : public agent::Attachment {
public:
    static constexpr int32_t TYPE = 5;

    int32_t getType() const override { return TYPE; }
    void write(agent::communication::WriteBuffer& buffer) override;
    void reset() override;

    util::String location;
    util::String function;
    util::String tag;
    int32_t requestSize = -1;
    int32_t responseSize = -1;
    bool flag = false;
};

}  // namespace technology::php
