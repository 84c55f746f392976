/*
 * Moves one injection pattern with its detection mark between memory and the buffer; read must
 * take the fields in the order in which write puts them.
 */
#include "technology/webserver/config/StringPatternCodec.h"

namespace technology::ws::config {

void StringPatternCodec::write(AbstractByteBuffer& buffer, const StringPatternEx& pattern) {
    buffer.putUTF8(pattern.pattern.getText().c_str(), -1);
    buffer.putInt(pattern.pattern.getMatchType());
    buffer.put(static_cast<uint8_t>(pattern.pattern.isIgnoreCase() ? 1 : 0));
    buffer.put(static_cast<uint8_t>(pattern.autoDetected ? 1 : 0));
}

// The smallest element is 6 bytes of text framing, 4 of type and two flag bytes, which is
// MIN_SIZE. Any nonzero flag byte reads as true.
StringPatternEx StringPatternCodec::read(AbstractByteBuffer& buffer) {
    const util::String text = buffer.getUTF8();
    const int32_t type = buffer.getInt();
    const bool ignoreCase = buffer.get() != 0;
    StringPatternEx pattern;
    pattern.pattern = agent::InjectionPattern(text, type, ignoreCase);
    pattern.autoDetected = buffer.get() != 0;
    return pattern;
}

}  // namespace technology::ws::config
