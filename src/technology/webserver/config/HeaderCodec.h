// A captured header as an element of a list attribute: utf8 name, i32 source.
#pragma once

#include <cstdint>

#include "technology/webserver/config/ListAttribute.h"
#include "util/Header.h"

namespace technology::ws::config {

struct HeaderCodec {
    static constexpr uint32_t MIN_SIZE = 10;
    static void write(AbstractByteBuffer& buffer, const util::Header& header);
    static util::Header read(AbstractByteBuffer& buffer);
};

using HeaderListAttribute = ListAttribute<util::Header, HeaderCodec>;

}  // namespace technology::ws::config
