// A wrapping fragment that notes insertion points as markers, lets the injector scan on, and
// withholds the data from the earliest marker on, across passes, until the injector commits the
// noted points (injectAtAllMarkers) or forgets them. Withheld data is released unchanged at the
// end of the stream.
#pragma once

#include "technology/webserver/filter/FragmentUtils.h"
#include "technology/webserver/filter/WrappingFragment.h"
#include "util/TypedLinkedList.h"

namespace technology::ws::filter {

class LookaheadFragment : public WrappingFragment {
public:
    LookaheadFragment() = default;
    // Unwraps a pass still in progress.
    ~LookaheadFragment() override;

    void insertAt(int64_t offset, const util::String& text) override;
    void injectRelativeFragment(int64_t position, const util::ByteString& bytes) override;
    void setMarker(int64_t offset, const util::String& text) override;
    void setSlidingMarker(int64_t count) override;
    void clearSlidingMarker() override;
    void forgetMarkers() override;
    bool hasPendingInsertions() override;
    void injectAtAllMarkers() override;
    void truncate(int64_t position) override;
    void clear() override;
    bool read(uint8_t* buffer, int64_t& length) override;
    bool replace(const util::ByteString& bytes) override;
    bool containsEndOfStream() override;

    void wrap(DataFragment* inner) override;
    void unwrap() override;
    bool needsMoreFragments() override { return false; }
    const char* getName() const override { return "Lookahead"; }

private:
    DataFragment* inner_ = nullptr;
    int64_t chunkStart_ = 0;
    util::ByteString lastChunk_;
    bool withholding_ = false;        // data of earlier passes is cut off and held here
    util::ByteString heldWithTexts_;  // the held data with every noted text in it
    util::ByteString heldPlain_;      // the same without the texts
    util::TypedLinkedList<FragmentUtils::Marker> markers_;
    int64_t earliestPosition_ = -1;
    util::String earliestText_;
};

}  // namespace technology::ws::filter
