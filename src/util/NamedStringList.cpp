/*
 * Splits a comma-separated text once, at construction, and keeps the pieces as wildcard patterns
 * that matches tries in order until one fits.
 */
#include "util/NamedStringList.h"

namespace util {

NamedStringList::NamedStringList(const String& text) : text_(text) {
    ArrayList<String> pieces;
    text.split(',', true, pieces);
    for (uint64_t i = 0; i < pieces.size(); ++i) {
        // For "a,,b" only "a" and "b" are kept.
        if (pieces.get(i).length() > 0) entries_.add(pieces.get(i));
    }
}

bool NamedStringList::matches(const String& text) const {
    for (uint64_t i = 0; i < entries_.size(); ++i) {
        if (text.matchesWildcard(entries_.get(i), true, false)) return true;
    }
    // Reached at once for an empty list, which therefore matches nothing.
    return false;
}

String NamedStringList::formatStringList(const ArrayList<String>& list, bool quoted) {
    String result("[ ");
    for (uint64_t i = 0; i < list.size(); ++i) {
        if (i > 0) result.append(", ");
        if (quoted) result.append("\"");
        result.append(list.get(i));
        if (quoted) result.append("\"");
    }
    result.append(" ]");
    return result;
}

}  // namespace util
