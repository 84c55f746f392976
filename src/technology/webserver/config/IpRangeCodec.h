// An address range as an element of a list attribute: 16 address bytes, 16 mask bytes.
#pragma once

#include <cstdint>

#include "technology/webserver/config/ListAttribute.h"
#include "util/IpRange.h"

namespace technology::ws::config {

struct IpRangeCodec {
    static constexpr uint32_t MIN_SIZE = 32;
    static void write(AbstractByteBuffer& buffer, const util::IpRange& range);
    static util::IpRange read(AbstractByteBuffer& buffer);
};

using IpRangeListAttribute = ListAttribute<util::IpRange, IpRangeCodec>;

}  // namespace technology::ws::config
