/*
 * Converts a URL pattern to and from its list element form, three text and type pairs followed by
 * a flag; the smallest element is 3 * (6 + 4) + 1 = 31 bytes.
 */
#include "technology/webserver/config/UrlPatternCodec.h"

namespace technology::ws::config {

namespace {

void writeText(AbstractByteBuffer& buffer, const util::String& text) { buffer.putUTF8(text.c_str(), -1); }

}  // namespace

void UrlPatternCodec::write(AbstractByteBuffer& buffer, const agent::UrlPattern& pattern) {
    writeText(buffer, pattern.getQueryText());
    buffer.putInt(pattern.getQueryType());
    writeText(buffer, pattern.getPathText());
    buffer.putInt(pattern.getPathType());
    writeText(buffer, pattern.getHostText());
    buffer.putInt(pattern.getHostType());
    buffer.put(static_cast<uint8_t>(pattern.isEnabled() ? 1 : 0));
}

agent::UrlPattern UrlPatternCodec::read(AbstractByteBuffer& buffer) {
    // Each field goes into a local first because C++ leaves the evaluation order of arguments
    // open, and the constructor takes host, path and query in the reverse of the buffer's order.
    const util::String query = buffer.getUTF8();
    const int32_t queryType = buffer.getInt();
    const util::String path = buffer.getUTF8();
    const int32_t pathType = buffer.getInt();
    const util::String host = buffer.getUTF8();
    const int32_t hostType = buffer.getInt();
    const bool enabled = buffer.get() != 0;
    return agent::UrlPattern(enabled, host, hostType, path, pathType, query, queryType);
}

}  // namespace technology::ws::config
