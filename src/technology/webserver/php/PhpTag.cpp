/*
 * Builds the tag texts the agent sends: the outgoing tag from the sender's current state, its
 * header line, and the response tag. The header function relies on the text function returning an
 * empty string when there is nothing to send.
 */
#include "technology/webserver/php/PhpTag.h"

#include <cstdio>

#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/config/WSSensorConfig.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/php/PhpEventSender.h"

namespace technology::php {

PhpTag::~PhpTag() = default;

util::String outgoingTagText(const PhpEventSender& sender, int32_t offset) {
    const auto& configuration = sender.getConfiguration();
    ws::SubAgentCore* core = sender.getCore();
    const PhpEventWriter* writer = sender.getWriter();
    if (configuration == nullptr || core == nullptr || writer == nullptr) return util::String();
    // Eight 32-bit numbers of at most 11 characters, the two letters, seven semicolons and the
    // terminator make 98 bytes, so the text is not cut.
    char text[128];
    // With a last serial of 41 and an offset of 1 the fifth field reads 42.
    std::snprintf(text, sizeof(text), "FW%d;%d;%d;%d;%d;%d;%d;%d", ws::WsaTag::VERSION,
                  static_cast<int>(configuration->serverId.get()), static_cast<int>(core->getSubAgentConfigurationId()),
                  static_cast<int>(sender.getPathId()), static_cast<int>(writer->getSerial() + offset),
                  static_cast<int>(sender.getOriginAgentId()), static_cast<int>(sender.getOriginPathId()),
                  static_cast<int>(PhpTag::OUTGOING_FLAGS));
    return util::String(text);
}

util::String outgoingTagHeader(const PhpEventSender& sender, int32_t offset) {
    const util::String tag = outgoingTagText(sender, offset);
    // An empty tag is passed on as it is, so that no header with a bare name goes out.
    return tag.isEmpty() ? tag : tagHeaderLine(tag);
}

util::String tagHeaderLine(const util::String& text) {
    util::String line(PhpTag::HEADER);
    line += ": ";
    line += text;
    return line;
}

util::String responseTagText(const PhpTag& tag, int32_t agentId, int32_t pathId,
                             const ws::config::WSSensorConfig& sensor, int32_t serverId) {
    const util::String start = sensor.sessionRecordingStart.get();
    const util::String state = start.isEmpty() ? util::String() : sensor.sessionRecordingState.get();
    return tag.toString(agentId, pathId, start, state, serverId);
}

}  // namespace technology::php
