// A wrapping fragment that holds back the tail of a pass from a sliding marker on, so that text
// can still be inserted before a match that began in an earlier fragment: the held bytes are cut
// off the pass and put back in front of the next fragment, until the marker is cleared or the
// stream ends.
#pragma once

#include "technology/webserver/filter/WrappingFragment.h"

namespace technology::ws::filter {

class SlidingFragment : public WrappingFragment {
public:
    SlidingFragment() = default;
    ~SlidingFragment() override;

    void insertAt(int64_t offset, const util::String& text) override;
    void injectRelativeFragment(int64_t position, const util::ByteString& bytes) override;
    // Marker operations of the look-ahead layer: nothing here.
    void setMarker(int64_t, const util::String&) override {}
    void setSlidingMarker(int64_t count) override;
    void clearSlidingMarker() override;
    void forgetMarkers() override {}
    bool hasPendingInsertions() override { return false; }
    void injectAtAllMarkers() override {}
    void truncate(int64_t position) override;
    bool read(uint8_t* buffer, int64_t& length) override;
    bool replace(const util::ByteString& bytes) override;
    bool containsEndOfStream() override;

    void wrap(DataFragment* inner) override;
    void unwrap() override;
    bool needsMoreFragments() override { return false; }
    const char* getName() const override { return "Sliding"; }

private:
    // Puts carry_ in front of the inner fragment's data, at most once per pass.
    void putCarryIn();

    DataFragment* inner_ = nullptr;
    bool slidingMarkerSet_ = false;
    util::ByteString held_;   // from the sliding marker to the end of the data read so far
    util::ByteString carry_;  // held back at the end of the previous pass
    bool carryInserted_ = false;
    int64_t chunkStart_ = 0;  // absolute position of the current chunk in the inner fragment
    util::ByteString lastChunk_;
};

}  // namespace technology::ws::filter
