/*
 * Copies address and mask as raw 16-byte blocks, 32 bytes in all, with no length prefix; read must
 * take them in the order write puts them.
 */
#include "technology/webserver/config/IpRangeCodec.h"

namespace technology::ws::config {

void IpRangeCodec::write(AbstractByteBuffer& buffer, const util::IpRange& range) {
    buffer.put(range.getAddress(), 16);
    buffer.put(range.getMask(), 16);
}

util::IpRange IpRangeCodec::read(AbstractByteBuffer& buffer) {
    uint8_t address[16];
    uint8_t mask[16];
    buffer.get(address, 16);
    buffer.get(mask, 16);
    return util::IpRange(address, mask);
}

}  // namespace technology::ws::config
