/*
 * Writes and reads a header as name, then source. MIN_SIZE is the 6-byte string header plus 4
 * bytes for the source.
 */
#include "technology/webserver/config/HeaderCodec.h"

namespace technology::ws::config {

void HeaderCodec::write(AbstractByteBuffer& buffer, const util::Header& header) {
    buffer.putUTF8(header.name.c_str(), -1);
    buffer.putInt(header.source);
}

util::Header HeaderCodec::read(AbstractByteBuffer& buffer) {
    util::Header header;
    header.name = buffer.getUTF8();
    header.source = buffer.getInt();
    return header;
}

}  // namespace technology::ws::config
