/*
 * Decides whether a request URI fits a stored pattern. Constructors fix the pattern's letter case
 * and, for collector codes, the match type; matches then lower-cases a copy of the candidate if
 * needed and compares bytes at the position the type asks for.
 */
#include "agent/InjectionPattern.h"

#include <cstring>

#include "agent/SensorPatterns.h"

namespace agent {

namespace {

// Does no bounds check: the caller ensures that offset plus the pattern's length stays within
// text.
bool bytesAt(const util::String& text, int32_t offset, const util::String& pattern) {
    return std::memcmp(text.c_str() + offset, pattern.c_str(), static_cast<size_t>(pattern.length())) == 0;
}

}  // namespace

InjectionPattern::InjectionPattern() : matchType_(MATCH_STARTS), ignoreCase_(false) {}

InjectionPattern::InjectionPattern(const util::String& text, int32_t matchType, bool ignoreCase)
    : text_(text), matchType_(matchType), ignoreCase_(ignoreCase) {
    // Must agree with the lower-casing in matches; an upper-case letter left here could not match
    // any candidate.
    if (ignoreCase_) text_.toLowerCase();
}

InjectionPattern::InjectionPattern(const SensorPatterns& record)
    : InjectionPattern(record.pattern1, normalise(record.match1), true) {}

int32_t InjectionPattern::normalise(int32_t collectorMatch) {
    switch (collectorMatch) {
        case MATCH_ENDS:
        case MATCH_CONTAINS:
        case MATCH_EQUALS:
            return collectorMatch;
        default:
            return MATCH_STARTS;
    }
}

InjectionPattern InjectionPattern::fromCollectorType(const util::String& text, int32_t collectorMatch) {
    return InjectionPattern(text, normalise(collectorMatch), false);
}

const char* InjectionPattern::matchTypeName(int32_t type) {
    switch (type) {
        case MATCH_ENDS:
            return "ends";
        case MATCH_CONTAINS:
            return "contains";
        case MATCH_EQUALS:
            return "equals";
        default:
            return "starts";
    }
}

bool InjectionPattern::matches(const util::String& candidate) const {
    util::String text = candidate;
    if (ignoreCase_) text.toLowerCase();
    const int32_t n = text.length();
    const int32_t m = text_.length();
    switch (matchType_) {
        case MATCH_ENDS:
            // For a candidate of 10 bytes and a pattern of 4 the comparison starts at byte 6. The
            // length test comes first and keeps the offset from going negative.
            return m <= n && bytesAt(text, n - m, text_);
        case MATCH_CONTAINS:
            if (m == 0) return true;
            // A candidate of 3 bytes and a pattern of 2 are compared at 0 and 1; a longer pattern
            // than candidate skips the loop.
            for (int32_t at = 0; at + m <= n; ++at) {
                if (bytesAt(text, at, text_)) return true;
            }
            return false;
        case MATCH_EQUALS:
            return m == n && bytesAt(text, 0, text_);
        default:
            return m <= n && bytesAt(text, 0, text_);
    }
}

}  // namespace agent
