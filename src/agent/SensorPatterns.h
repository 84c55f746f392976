// The element records of the collector's sensor and capture settings, held by value in the
// lists of agent::AgentParameters. Copying a record copies its strings and nested lists element
// by element.
#pragma once

#include <cstdint>
#include <cstring>

#include "util/ArrayList.h"
#include "util/String.h"

namespace agent {

// A flag and two pattern texts, each with its match code.
struct SensorPatterns {
    bool flag = false;
    util::String pattern1;
    int32_t match1 = 0;
    util::String pattern2;
    int32_t match2 = 0;
};

// A flag and three pattern texts, each with its match code.
struct SensorPatternTriple : SensorPatterns {
    util::String pattern3;
    int32_t match3 = 0;
};

struct SensorAttribute {
    int32_t kind = 0;
    util::String text1;
    util::String text2;
};

struct HeapProperty {
    int32_t id = 0;
    bool flag1 = false;
    bool flag2 = false;
    util::ArrayList<SensorPatterns> patterns;
};

// Its patterns carry an empty pattern2 and match2 0.
struct HeapSizeProperty {
    int32_t id = 0;
    bool flag = false;
    util::ArrayList<SensorPatterns> patterns;
};

// N bytes held by value (an IPv6-sized address for N = 16).
template <size_t N>
struct ByteArray {
    ByteArray() { std::memset(bytes, 0, N); }
    explicit ByteArray(const uint8_t* source) { std::memcpy(bytes, source, N); }
    bool operator==(const ByteArray& other) const { return std::memcmp(bytes, other.bytes, N) == 0; }
    bool operator!=(const ByteArray& other) const { return !(*this == other); }

    uint8_t bytes[N];
};

// Five values of a browser matcher, in wire order.
struct BrowserMatcherDesc {
    BrowserMatcherDesc() = default;
    BrowserMatcherDesc(int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5)
        : value1(v1), value2(v2), value3(v3), value4(v4), value5(v5) {}

    int32_t value1 = 0;
    int32_t value2 = 0;
    int32_t value3 = 0;
    int32_t value4 = 0;
    int32_t value5 = 0;
};

}  // namespace agent
