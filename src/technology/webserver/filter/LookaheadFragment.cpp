/*
 * Keeps two copies of the data from the earliest noted insertion point on, one with the noted
 * texts and one without, so that either can go out later. A pass runs from wrap through reads and
 * marker calls to unwrap, which cuts that data off the inner fragment. The copies and withholding_
 * last into the next pass, while chunkStart_ and lastChunk_ start afresh. Positions count from the
 * start of the pass's own data, so a negative one lies in data of earlier passes.
 */
#include "technology/webserver/filter/LookaheadFragment.h"

namespace technology::ws::filter {

LookaheadFragment::~LookaheadFragment() {
    if (inner_ != nullptr) unwrap();
}

void LookaheadFragment::wrap(DataFragment* inner) {
    inner_ = inner;
    chunkStart_ = 0;
    lastChunk_.clear();
}

bool LookaheadFragment::read(uint8_t* buffer, int64_t& length) {
    // A failed read leaves chunkStart_ and lastChunk_ alone, so together they still give the end
    // of the last chunk.
    if (!inner_->read(buffer, length)) return false;
    chunkStart_ += lastChunk_.size();
    lastChunk_.assign(buffer, length);
    if (hasPendingInsertions()) {
        heldWithTexts_.append(lastChunk_);
        heldPlain_.append(lastChunk_);
    }
    return true;
}

void LookaheadFragment::setMarker(int64_t offset, const util::String& text) {
    int64_t position = offset + chunkStart_;
    util::ByteString bytes(text);
    FragmentUtils::Marker marker;
    marker.position = position;
    marker.text = text;
    if (withholding_) {
        // The current chunk is the tail of the held copy, so its start is found from the end. With
        // the earlier bytes ab and the chunk c, offset -1 gives -1 + 3 - 1 = 1, between a and b.
        heldWithTexts_.insert(offset + heldWithTexts_.size() - lastChunk_.size(), bytes);
        // A position in the data held from earlier passes: its text goes out with that data.
        if (position < 0) return;
    } else if (markers_.isEmpty()) {
        earliestPosition_ = position;
        earliestText_ = text;
        // With the chunk abcdef, offset 2 and text X, the copies become cdef and Xcdef.
        heldPlain_ = lastChunk_.mid(offset);
        heldWithTexts_ = bytes + heldPlain_;
    } else if (earliestPosition_ <= position) {
        // The texts already noted at or before the position lie in front of it.
        int64_t textsBefore = 0;
        for (auto it = markers_.iterator(); it.hasNext();) {
            const FragmentUtils::Marker& noted = it.next();
            if (noted.position <= position) textsBefore += noted.text.length();
        }
        // Going on from that example with chunkStart_ 0, Y at position 4 gives 4 - 2 + 1 = 3,
        // hence XcdYef.
        heldWithTexts_.insert(position - earliestPosition_ + textsBefore, bytes);
    } else {
        earliestPosition_ = position;
        earliestText_ = text;
        util::ByteString front = lastChunk_.mid(offset, lastChunk_.size() - heldPlain_.size());
        heldPlain_ = front + heldPlain_;
        heldWithTexts_ = bytes + front + heldWithTexts_;
    }
    markers_.add(marker);
}

bool LookaheadFragment::hasPendingInsertions() { return !markers_.isEmpty() || withholding_; }

void LookaheadFragment::injectAtAllMarkers() {
    if (!hasPendingInsertions()) return;
    int64_t added = 0;
    int64_t addedBeforeChunk = 0;
    for (auto it = markers_.iterator(); it.hasNext();) {
        const FragmentUtils::Marker& marker = it.next();
        inner_->injectRelativeFragment(marker.position, util::ByteString(marker.text));
        added += marker.text.length();
        if (marker.position < chunkStart_) addedBeforeChunk += marker.text.length();
    }
    if (withholding_) {
        // What precedes this pass's bytes and texts in the held copy came from earlier passes.
        // With Xcdef held, the chunk gh and Y noted at offset 1, the copy is XcdefgYh and 8 - 0 -
        // 2 - 1 = 5 bytes go out. They go in after the markers' texts, whose positions count from
        // the start of this pass's data.
        util::ByteString earlier = heldWithTexts_.left(heldWithTexts_.size() - chunkStart_ - lastChunk_.size() - added);
        inner_->injectRelativeFragment(0, earlier);
        addedBeforeChunk += earlier.size();
        heldWithTexts_.clear();
        heldPlain_.clear();
        withholding_ = false;
    }
    // The current chunk moved behind what went in front of it.
    chunkStart_ += addedBeforeChunk;
    markers_.clear();
    earliestPosition_ = -1;
    earliestText_.clear();
}

void LookaheadFragment::forgetMarkers() {
    if (withholding_) {
        // This pass's bytes are still in the inner fragment, so only the part from earlier passes
        // is put back; the whole copy would send this pass's bytes twice.
        util::ByteString earlier = heldPlain_.left(heldPlain_.size() - chunkStart_ - lastChunk_.size());
        inner_->injectRelativeFragment(0, earlier);
        // The inner fragment's data, and this pass's chunks in it, moved behind the released bytes,
        // so that a marker noted later in this pass cuts at the right place.
        chunkStart_ += earlier.size();
        withholding_ = false;
    }
    heldPlain_.clear();
    heldWithTexts_.clear();
    markers_.clear();
    earliestPosition_ = -1;
    earliestText_.clear();
}

void LookaheadFragment::insertAt(int64_t offset, const util::String& text) {
    inner_->insertAt(offset, text);
    if (offset <= 0) chunkStart_ += text.length();
    forgetMarkers();
}

void LookaheadFragment::injectRelativeFragment(int64_t position, const util::ByteString& bytes) {
    inner_->injectRelativeFragment(position, bytes);
    if (position <= chunkStart_) chunkStart_ += bytes.size();
    forgetMarkers();
}

void LookaheadFragment::truncate(int64_t position) {
    forgetMarkers();
    inner_->truncate(position);
}

void LookaheadFragment::clear() {
    // Forgetting first puts withheld bytes into the inner fragment, so the clear removes them too
    // and none turn up in a later pass.
    forgetMarkers();
    inner_->clear();
}

void LookaheadFragment::setSlidingMarker(int64_t count) { inner_->setSlidingMarker(count); }

void LookaheadFragment::clearSlidingMarker() { inner_->clearSlidingMarker(); }

bool LookaheadFragment::replace(const util::ByteString& bytes) { return inner_->replace(bytes); }

bool LookaheadFragment::containsEndOfStream() { return inner_ != nullptr && inner_->containsEndOfStream(); }

void LookaheadFragment::unwrap() {
    // No pass follows the end of the stream, so withheld data goes back now, and both branches
    // below are skipped.
    if (inner_->containsEndOfStream()) forgetMarkers();
    if (withholding_) {
        // The held copies take in new data only through read, so bytes still unread at the clear
        // would be in neither place.
        drain();
        inner_->clear();
        // Their texts are in heldWithTexts_; their positions belonged to this pass.
        markers_.clear();
    } else if (!markers_.isEmpty()) {
        drain();
        // From here on the cut data exists only in the held copies, until injectAtAllMarkers or
        // forgetMarkers puts it back.
        inner_->truncate(earliestPosition_);
        markers_.clear();
        withholding_ = true;
    }
    inner_ = nullptr;
}

}  // namespace technology::ws::filter
