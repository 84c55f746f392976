/*
 * Splits a comma-separated text into wildcard patterns and answers the first, in text order, that
 * matches a name. Because set drops empty pieces, an empty answer from findMatch can only mean
 * that nothing matched, which matches() relies on.
 */
#include "util/PatternList.h"

namespace util {

void PatternList::set(const String& text) {
    text_ = text;
    ArrayList<String> pieces(16);
    text.split(',', true, pieces);
    ArrayList<String> patterns(16);
    for (uint64_t i = 0; i < pieces.size(); ++i) {
        // "a,,b" gives two patterns, "a" and "b".
        if (!pieces[i].isEmpty()) patterns.add(pieces[i]);
    }
    patterns_ = patterns;
}

String PatternList::findMatch(const String& name) const {
    for (uint64_t i = 0; i < patterns_.size(); ++i) {
        if (name.matchesWildcard(patterns_[i], true, false)) return patterns_[i];
    }
    return String();
}

String PatternList::toString(bool asText) const {
    if (asText) return text_;
    String result("[ ");
    for (uint64_t i = 0; i < patterns_.size(); ++i) {
        if (i > 0) result.append(", ");
        result.append(patterns_[i]);
    }
    result.append(" ]");
    return result;
}

}  // namespace util
