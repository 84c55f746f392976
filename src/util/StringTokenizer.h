// Splits a text into tokens at any of a set of delimiter characters, optionally returning runs of
// delimiters as tokens of their own and keeping quoted stretches together.
//
// With quotes honoured, '"' or '\'' opens a quoted stretch when none is open and closes the open
// one when it is the same character; a '\\' escapes the character that follows it (an escaped
// quote neither opens nor closes). Quote and escape characters stay in the token. An unclosed
// quote runs to the end of the text.
// Not thread-safe; a tokenizer lives for one split.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

class StringTokenizer {
public:
    StringTokenizer(const String& text, const String& delimiters, bool returnDelimiters,
                    bool honourQuotes);

    // True when a token starts before the end; keeps it for nextToken.
    bool hasMoreTokens();
    // The next token; throws OutOfRangeException ("Out of range") when none is left.
    String nextToken();

private:
    bool isDelimiter(char c) const;
    // Finds the token starting at or after from; false when none starts before the end.
    bool scan(int32_t from, int32_t& start, int32_t& end) const;

    String text_;
    String delimiters_;
    bool returnDelimiters_;
    bool honourQuotes_;
    int32_t position_ = 0;
    int32_t lookAheadStart_ = -1;
    int32_t lookAheadEnd_ = -1;
};

}  // namespace util
