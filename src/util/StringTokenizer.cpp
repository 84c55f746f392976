/*
 * Walks the text from left to right, with position_ at the end of the last token returned. The
 * scan method finds the next token's half-open range without changing the object; hasMoreTokens
 * stores that range, and nextToken consumes it or scans for itself when none is stored. Calling
 * hasMoreTokens is therefore optional and can be repeated without losing a token.
 */
#include "util/StringTokenizer.h"

#include <cstring>

#include "util/Exceptions.h"

namespace util {

StringTokenizer::StringTokenizer(const String& text, const String& delimiters, bool returnDelimiters,
                                 bool honourQuotes)
    : text_(text), delimiters_(delimiters), returnDelimiters_(returnDelimiters),
      honourQuotes_(honourQuotes) {}

bool StringTokenizer::isDelimiter(char c) const {
    // The delimiter set may not hold a zero byte; a zero in the text is an ordinary character.
    return c != '\0' && std::memchr(delimiters_.c_str(), c, delimiters_.length()) != nullptr;
}

bool StringTokenizer::scan(int32_t from, int32_t& start, int32_t& end) const {
    const char* text = text_.c_str();
    const int32_t length = text_.length();
    int32_t i = from;
    // A run of delimiters is one token: with ',' as delimiter, "a,,b" gives "a", ",,", "b".
    // Without returnDelimiters the run is skipped, leaving "a" and "b".
    if (i < length && returnDelimiters_ && isDelimiter(text[i])) {
        while (i < length && isDelimiter(text[i])) ++i;
        start = from;
        end = i;
        return true;
    }
    while (i < length && isDelimiter(text[i])) ++i;
    // Reached by trailing delimiters: after the "a" of "a," text remains but no token, so
    // nextToken throws.
    if (i >= length) return false;
    start = i;
    char openQuote = '\0';
    bool escaped = false;
    for (; i < length; ++i) {
        const char c = text[i];
        if (honourQuotes_) {
            if (escaped) {
                escaped = false;
                continue;
            }
            if (c == '\\') {
                escaped = true;
                continue;
            }
            if (c == '"' || c == '\'') {
                if (openQuote == '\0') {
                    openQuote = c;
                } else if (openQuote == c) {
                    openQuote = '\0';
                }
                continue;
            }
        }
        // In x="a,b",c the comma at index 4 lies in an open quote and is passed over; the one at
        // index 7 ends the token, giving the range 0 to 7.
        if (openQuote == '\0' && isDelimiter(c)) break;
    }
    end = i;
    return true;
}

bool StringTokenizer::hasMoreTokens() {
    if (position_ >= text_.length()) return false;
    if (lookAheadStart_ >= 0) return true;
    int32_t start = -1;
    int32_t end = -1;
    if (!scan(position_, start, end)) return false;
    lookAheadStart_ = start;
    lookAheadEnd_ = end;
    return true;
}

String StringTokenizer::nextToken() {
    if (position_ >= text_.length()) throw OutOfRangeException();
    int32_t start = lookAheadStart_;
    int32_t end = lookAheadEnd_;
    lookAheadStart_ = -1;
    lookAheadEnd_ = -1;
    if (start < 0 && !scan(position_, start, end)) throw OutOfRangeException();
    position_ = end;
    return text_.substring(start, end);
}

}  // namespace util
