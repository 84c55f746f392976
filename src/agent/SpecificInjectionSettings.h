// The URI-specific JavaScript injection rules: an ordered list of (pattern, behaviour) pairs;
// the first pattern that matches decides.
//
// Threads: not synchronised; the owner publishes a whole list to readers (util::Published).
#pragma once

#include <cstdint>

#include "agent/InjectionBehavior.h"
#include "agent/InjectionPattern.h"
#include "util/ArrayList.h"

namespace util {
class String;
}

namespace agent {

class SpecificInjectionSettings {
public:
    struct Setting {
        Setting(const InjectionPattern& p, const InjectionBehavior& b) : pattern(p), behavior(b) {}

        InjectionPattern pattern;
        InjectionBehavior behavior;
    };

    SpecificInjectionSettings() : settings_(16) {}

    void clear() { settings_.clear(); }
    void addSetting(const InjectionPattern& pattern, const InjectionBehavior& behavior);
    // The behaviour of the first setting whose pattern matches text; type 1 ("auto") with an
    // empty text when none does.
    InjectionBehavior findBehavior(const util::String& text) const;

    uint64_t size() const { return settings_.size(); }
    // util::OutOfRangeException ("Out of range") at or beyond size().
    const Setting& get(uint64_t index) const { return settings_.get(index); }

private:
    util::ArrayList<Setting> settings_;
};

}  // namespace agent
