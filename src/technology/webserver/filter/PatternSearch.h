// The matcher of the pattern injectors: an exact, case-sensitive Knuth-Morris-Pratt search fed
// one byte at a time, in which every run of whitespace (bytes 9, 10, 13, 32) in the pattern and in
// the data counts as one space. Its state lives across fragments.
#pragma once

#include <cstdint>
#include <vector>

#include "util/String.h"

namespace technology::ws::filter {

class PatternSearch {
public:
    // Results of feed.
    static constexpr int32_t NO_MATCH = 0;
    static constexpr int32_t MATCH_STARTS = 1;  // one pattern byte matched with this byte
    static constexpr int32_t MATCH_LOST = 2;
    static constexpr int32_t MATCH_CONTINUES = 3;
    static constexpr int32_t MATCH_COMPLETE = 4;

    explicit PatternSearch(const util::String& pattern);

    int32_t feed(uint8_t byte);
    // Length in the data of the last complete match, folded whitespace included.
    int32_t getMatchedLength() const { return matchedLength_; }
    const util::String& getPattern() const { return pattern_; }
    // True when the last byte fed was whitespace folded into the one before it.
    bool wasFolded() const { return folded_; }

private:
    void keepLastExtras(int32_t count);

    util::String pattern_;
    bool foldWhitespace_ = true;
    std::vector<int32_t> failure_;
    int32_t state_ = 0;
    std::vector<int32_t> extras_;  // per matched pattern byte: data whitespace folded into it
    int32_t matchedLength_ = 0;
    bool lastWasSpace_ = false;
    int32_t lastResult_ = NO_MATCH;
    bool folded_ = false;
};

}  // namespace technology::ws::filter
