/*
 * Writes and reads the URI-specific injection settings as a counted sequence of variable-length
 * records. Both directions go field by field through the buffer's cursor with no tags or record
 * lengths, so writeTo and readFrom must keep the same field order and widths. Reading fills the
 * attribute's own settings object in place.
 */
#include "technology/webserver/config/SpecificInjectionSettingsAttribute.h"

#include "agent/communication/Buffer.h"

namespace technology::ws::config {

using agent::communication::Buffer;

namespace {

void writeText(AbstractByteBuffer& buffer, const util::String& text) { buffer.putUTF8(text.c_str(), -1); }

}  // namespace

void SpecificInjectionSettingsAttribute::writeTo(AbstractByteBuffer& buffer) const {
    buffer.putInt(static_cast<int32_t>(value_.size()));
    for (uint64_t i = 0; i < value_.size(); ++i) {
        const agent::SpecificInjectionSettings::Setting& setting = value_.get(i);
        buffer.putInt(setting.pattern.getMatchType());
        writeText(buffer, setting.pattern.getText());
        buffer.put(static_cast<uint8_t>(setting.pattern.isIgnoreCase() ? 1 : 0));
        buffer.putInt(setting.behavior.getType());
        writeText(buffer, setting.behavior.getText());
    }
}

void SpecificInjectionSettingsAttribute::readFrom(AbstractByteBuffer& buffer) {
    value_.clear();
    const int32_t count = buffer.getInt();
    // Every setting takes at least 4 + 6 + 1 + 4 + 6 bytes.
    if (count < 0 || static_cast<uint64_t>(count) * 21 > buffer.remaining()) throw Buffer::BufferCorruptionException();
    for (int32_t i = 0; i < count; ++i) {
        const int32_t type = buffer.getInt();
        const util::String text = buffer.getUTF8();
        const bool ignoreCase = buffer.get() != 0;
        const int32_t behaviorType = buffer.getInt();
        const util::String behaviorText = buffer.getUTF8();
        value_.addSetting(agent::InjectionPattern(text, type, ignoreCase), agent::InjectionBehavior(behaviorType, behaviorText));
    }
}

}  // namespace technology::ws::config
