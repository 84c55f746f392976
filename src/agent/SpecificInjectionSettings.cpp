/*
 * Keeps injection rules in the order they were added and scans them from the front, so an earlier
 * rule hides a later one that would match the same text.
 */
#include "agent/SpecificInjectionSettings.h"

#include "util/String.h"

namespace agent {

void SpecificInjectionSettings::addSetting(const InjectionPattern& pattern, const InjectionBehavior& behavior) {
    settings_.add(Setting(pattern, behavior));
}

InjectionBehavior SpecificInjectionSettings::findBehavior(const util::String& text) const {
    for (uint64_t i = 0; i < settings_.size(); ++i) {
        const Setting& setting = settings_.get(i);
        if (setting.pattern.matches(text)) return setting.behavior;
    }
    return InjectionBehavior(InjectionBehavior::AUTO, util::String());
}

}  // namespace agent
