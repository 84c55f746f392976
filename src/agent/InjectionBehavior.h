// What to do with a page whose URI matched: nothing, the automatic placement, insert the
// JavaScript agent before or after a text, or block it.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace agent {

class InjectionBehavior {
public:
    static constexpr int32_t NOOP = 0;
    static constexpr int32_t AUTO = 1;
    static constexpr int32_t BEFORE = 2;
    static constexpr int32_t AFTER = 3;
    static constexpr int32_t BLOCK = 4;

    InjectionBehavior() : type_(NOOP) {}
    InjectionBehavior(int32_t type, const util::String& text) : type_(type), text_(text) {}

    // "noop", "auto", "before '<text>'", "after '<text>'", "block", or
    // "(faulty InjectionBehavior)" for any other type.
    util::String toString() const;

    int32_t getType() const { return type_; }
    const util::String& getText() const { return text_; }

private:
    int32_t type_;
    util::String text_;
};

}  // namespace agent
