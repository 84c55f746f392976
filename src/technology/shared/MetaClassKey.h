// One entry of the collector's instrumentation blacklist: a class name (internal form) and the
// MD5 digest of the class file the collector declines to instrument.
#pragma once

#include <cstdint>
#include <cstring>

#include "util/String.h"

namespace technology::shared {

struct MetaClassKey {
    static constexpr int32_t DIGEST_SIZE = 16;

    util::String name;
    uint8_t digest[DIGEST_SIZE] = {};

    bool matches(const uint8_t* other) const { return other != nullptr && std::memcmp(digest, other, DIGEST_SIZE) == 0; }
};

}  // namespace technology::shared
