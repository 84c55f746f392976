// The PHP agent's trace tag: the incoming "X-quorVanel" tag of a request as ws::WsaTag reads and
// classifies it, and the tag the agent sends on for the outgoing calls of the running path.
//
// Outgoing tag: "FW1;<server id>;<sub-agent configuration id>;<path id>;<serial + offset>;
// <origin agent id>;<origin path id>;2", the serial being the path's last event serial, so that
// offset names the serial that the caller's next event will carry.
//
// Threads: one tag per PHP thread, used by that thread only.
#pragma once

#include <cstdint>

#include "technology/webserver/WsaTag.h"
#include "util/String.h"

namespace technology::ws::config {
class WSSensorConfig;
}

namespace technology::php {

class PhpEventSender;

class PhpTag : public ws::WsaTag {
public:
    static constexpr const char* HEADER = "X-quorVanel";
    static constexpr int32_t OUTGOING_FLAGS = 2;

    PhpTag() = default;
    ~PhpTag() override;
};

// Empty outside a request.
util::String outgoingTagText(const PhpEventSender& sender, int32_t offset);
// "X-quorVanel: " and the outgoing tag; empty outside a request.
util::String outgoingTagHeader(const PhpEventSender& sender, int32_t offset);
// "X-quorVanel: " and text.
util::String tagHeaderLine(const util::String& text);

// The response tag of a named request: the tag's response text with the sub-agent's configuration
// id, the request's path id, the web-server sensor's session-recording start text and, only when
// that is not empty, its state text, and the agent's server id.
util::String responseTagText(const PhpTag& tag, int32_t agentId, int32_t pathId,
                             const ws::config::WSSensorConfig& sensor, int32_t serverId);

}  // namespace technology::php
