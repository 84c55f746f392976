// A matcher for request URIs: a pattern text, how it must match (starts, ends, contains,
// equals) and whether case is ignored. Patterns that ignore case hold their text lower-cased,
// so only the candidate is lower-cased when matching. Comparison is byte for byte.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace agent {

struct SensorPatterns;

class InjectionPattern {
public:
    static constexpr int32_t MATCH_STARTS = 1;
    static constexpr int32_t MATCH_ENDS = 2;
    static constexpr int32_t MATCH_CONTAINS = 3;
    static constexpr int32_t MATCH_EQUALS = 4;

    // Empty text, "starts", case-sensitive.
    InjectionPattern();
    // With ignoreCase the text is kept lower-cased. A type outside 1..4 matches as "starts".
    InjectionPattern(const util::String& text, int32_t matchType, bool ignoreCase);
    // From a stored pattern record (pattern1 and match1): case-insensitive, the type normalised
    // as by fromCollectorType.
    explicit InjectionPattern(const SensorPatterns& record);

    // Collector match codes 2, 3 and 4 are kept, any other becomes 1; case-sensitive.
    static InjectionPattern fromCollectorType(const util::String& text, int32_t collectorMatch);
    // "ends" (2), "contains" (3), "equals" (4), "starts" for every other value.
    static const char* matchTypeName(int32_t type);

    bool matches(const util::String& text) const;

    const util::String& getText() const { return text_; }
    int32_t getMatchType() const { return matchType_; }
    bool isIgnoreCase() const { return ignoreCase_; }

private:
    static int32_t normalise(int32_t collectorMatch);

    util::String text_;
    int32_t matchType_;
    bool ignoreCase_;
};

}  // namespace agent
