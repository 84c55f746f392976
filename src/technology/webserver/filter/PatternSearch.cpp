/*
 * Finds a pattern in a byte stream without going back over the data. The constructor folds the
 * pattern's whitespace and builds the fallback table. feed then moves state_, the number of
 * pattern bytes matched, and keeps one entry in extras_ for each of them, so that a match can be
 * measured in unfolded bytes.
 */
#include "technology/webserver/filter/PatternSearch.h"

namespace technology::ws::filter {

namespace {

bool isFoldedSpace(uint8_t byte) { return byte == 9 || byte == 10 || byte == 13 || byte == 32; }

}  // namespace

PatternSearch::PatternSearch(const util::String& pattern) {
    bool inSpace = false;
    for (int32_t i = 0; i < pattern.length(); ++i) {
        uint8_t byte = static_cast<uint8_t>(pattern.c_str()[i]);
        if (isFoldedSpace(byte)) {
            if (!inSpace) pattern_.append(' ');
            inSpace = true;
        } else {
            pattern_.append(static_cast<char>(byte));
            inSpace = false;
        }
    }
    int32_t length = pattern_.length();
    failure_.assign(static_cast<size_t>(length) + 1, 0);
    failure_[0] = -1;
    int32_t k = -1;
    // failure_[n] is the length of the longest shorter match still standing after n matched bytes:
    // for aab the table is -1, 0, 1, 0.
    for (int32_t j = 0; j < length; ++j) {
        while (k >= 0 && pattern_.c_str()[k] != pattern_.c_str()[j]) k = failure_[k];
        ++k;
        failure_[j + 1] = k;
    }
}

// After a fallback the last count matched bytes form the new match, so their entries are the ones
// to keep.
void PatternSearch::keepLastExtras(int32_t count) {
    if (count <= 0) {
        extras_.clear();
    } else if (static_cast<size_t>(count) < extras_.size()) {
        extras_.erase(extras_.begin(), extras_.end() - count);
    }
}

int32_t PatternSearch::feed(uint8_t byte) {
    int32_t length = pattern_.length();
    if (length == 0) return NO_MATCH;
    bool space = foldWhitespace_ && isFoldedSpace(byte);
    folded_ = space && lastWasSpace_;
    if (folded_) {
        if (!extras_.empty()) ++extras_.back();
        return lastResult_;
    }
    lastWasSpace_ = space;
    char c = space ? ' ' : static_cast<char>(byte);
    int32_t previous = state_;
    while (state_ >= 0 && c != pattern_.c_str()[state_]) {
        state_ = failure_[state_];
        keepLastExtras(state_);
    }
    bool matched = state_ >= 0;
    ++state_;
    if (matched) extras_.push_back(0);
    int32_t result;
    if (state_ == length) {
        // The pattern "a b", found as a, three whitespace bytes and b, gives 3 + 2 = 5.
        int32_t folded = 0;
        for (int32_t extra : extras_) folded += extra;
        matchedLength_ = length + folded;
        state_ = failure_[state_];
        keepLastExtras(state_);
        result = MATCH_COMPLETE;
    } else if (state_ == 1) {
        result = MATCH_STARTS;
    } else if (state_ > 1) {
        // Also the result of a fallback to a match that starts later: after aaa, the pattern aab
        // is at state_ 2.
        result = MATCH_CONTINUES;
    } else {
        extras_.clear();
        result = previous > 0 ? MATCH_LOST : NO_MATCH;
    }
    lastResult_ = result;
    return result;
}

}  // namespace technology::ws::filter
