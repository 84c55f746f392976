/*
 * Keeps the start of an unfinished match within reach of a later insertion. While a marker is set,
 * read adds each chunk to held_; unwrap cuts that tail off and keeps it as carry_ for the next
 * pass. The carry goes back in only when an insertion reaches into it, or otherwise by the end of
 * the pass, and chunkStart_ moves with it.
 */
#include "technology/webserver/filter/SlidingFragment.h"

namespace technology::ws::filter {

SlidingFragment::~SlidingFragment() {
    if (inner_ != nullptr) unwrap();
}

void SlidingFragment::wrap(DataFragment* inner) {
    inner_ = inner;
    carryInserted_ = false;
    chunkStart_ = 0;
    lastChunk_.clear();
}

void SlidingFragment::putCarryIn() {
    if (carryInserted_) return;
    carryInserted_ = true;
    if (carry_.isEmpty()) return;
    inner_->injectRelativeFragment(0, carry_);
    chunkStart_ += carry_.size();
}

bool SlidingFragment::read(uint8_t* buffer, int64_t& length) {
    // Moves on even when the read fails: with lastChunk_ then empty, the two still add up to the
    // end of the data read.
    chunkStart_ += lastChunk_.size();
    if (!inner_->read(buffer, length)) {
        lastChunk_.clear();
        return false;
    }
    lastChunk_.assign(buffer, length);
    if (slidingMarkerSet_) held_.append(lastChunk_);
    return true;
}

void SlidingFragment::insertAt(int64_t offset, const util::String& text) {
    // With 3 carried bytes and chunkStart_ 0, offset -2 becomes position 3 - 2 = 1 once the carry
    // is in.
    if (offset + chunkStart_ < 0) putCarryIn();
    inner_->injectRelativeFragment(offset + chunkStart_, util::ByteString(text));
    // Text in front of the current chunk moves it.
    if (offset <= 0) chunkStart_ += text.length();
    clearSlidingMarker();
}

void SlidingFragment::injectRelativeFragment(int64_t position, const util::ByteString& bytes) {
    inner_->injectRelativeFragment(position, bytes);
    if (position <= chunkStart_) chunkStart_ += bytes.size();
    clearSlidingMarker();
}

void SlidingFragment::setSlidingMarker(int64_t count) {
    // While a marker is set, a new one may reach back into what the old one holds (a code unit
    // split between chunks).
    const util::ByteString& source = slidingMarkerSet_ ? held_ : lastChunk_;
    held_ = source.mid(source.size() - count);
    slidingMarkerSet_ = true;
}

void SlidingFragment::clearSlidingMarker() {
    slidingMarkerSet_ = false;
    held_.clear();
}

void SlidingFragment::truncate(int64_t position) {
    putCarryIn();
    // The position counts from this pass's own data, which now lies behind the carry.
    inner_->truncate(position + carry_.size());
}

bool SlidingFragment::replace(const util::ByteString& bytes) {
    inner_->replace(carry_ + bytes);
    // The carry went in together with bytes, so unwrap must not add it again.
    carryInserted_ = true;
    return true;
}

bool SlidingFragment::containsEndOfStream() { return inner_ != nullptr && inner_->containsEndOfStream(); }

void SlidingFragment::unwrap() {
    putCarryIn();
    if (slidingMarkerSet_) {
        drain();
        if (!inner_->containsEndOfStream()) {
            // held_ may begin inside the carry, which therefore had to go in first: 3 carried
            // bytes and 2 read ones give 3 + 2 - 5 = 0.
            if (!held_.isEmpty()) inner_->truncate(chunkStart_ + lastChunk_.size() - held_.size());
            carry_ = held_;
        } else {
            carry_.clear();
        }
    } else {
        carry_.clear();
    }
    inner_ = nullptr;
    chunkStart_ = 0;
    lastChunk_.clear();
}

}  // namespace technology::ws::filter
