/*
 * Names the chosen page treatment as text, quoting the search text for the two types that insert
 * at one; a type outside 0..4 gets the faulty marker instead of an exception.
 */
#include "agent/InjectionBehavior.h"

namespace agent {

util::String InjectionBehavior::toString() const {
    util::String text;
    switch (type_) {
        case NOOP:
            return util::String("noop");
        case AUTO:
            return util::String("auto");
        case BEFORE:
            return text.format("before '%s'", text_.c_str());
        case AFTER:
            return text.format("after '%s'", text_.c_str());
        case BLOCK:
            return util::String("block");
        default:
            return util::String("(faulty InjectionBehavior)");
    }
}

}  // namespace agent
