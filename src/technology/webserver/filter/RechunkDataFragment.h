// A wrapping fragment for a response sent with chunked transfer coding: it shows the later stages
// the de-chunked data, collects it with their insertions, and at the end of every pass writes it
// back as one new chunk in place of the server's fragment (the last pass adds the terminating
// chunk). Chunks and size lines may straddle fragments; chunk extensions and trailers are dropped.
#pragma once

#include "technology/webserver/filter/WrappingFragment.h"
#include "util/Log.h"

namespace technology::ws::filter {

class RechunkDataFragment : public WrappingFragment {
public:
    static constexpr int64_t BUFFER_SIZE = 4096;
    // A chunk size that reaches this value counts as the last chunk.
    static constexpr int64_t MAX_CHUNK_SIZE = (int64_t{1} << 59) - 1;
    // Significant digits of a size line kept; more reach MAX_CHUNK_SIZE anyway.
    static constexpr int32_t MAX_SIZE_DIGITS = 16;

    enum ParseState : int32_t { SIZE_LINE = 0, CHUNK_DATA = 1, DATA_LINE_END = 2, LAST_CHUNK_SEEN = 3 };

    explicit RechunkDataFragment(util::Log* log);
    ~RechunkDataFragment() override;

    void insertAt(int64_t offset, const util::String& text) override;
    void injectRelativeFragment(int64_t position, const util::ByteString& bytes) override;
    void setMarker(int64_t offset, const util::String& text) override;
    void setSlidingMarker(int64_t count) override;
    void clearSlidingMarker() override;
    void forgetMarkers() override {}
    bool hasPendingInsertions() override { return false; }
    void injectAtAllMarkers() override;
    void truncate(int64_t position) override;
    bool read(uint8_t* buffer, int64_t& length) override;
    bool replace(const util::ByteString& bytes) override;
    bool containsEndOfStream() override;

    void wrap(DataFragment* inner) override;
    void unwrap() override;
    // True until the fragment with the end of the stream: every fragment must be re-framed.
    bool needsMoreFragments() override;
    const char* getName() const override { return "Rechunk"; }

    int32_t getParseState() const { return parseState_; }

private:
    // The chunk size at the start of sizeLine_ (hexadecimal digits up to the first other byte);
    // 0, with one warning, when it reaches MAX_CHUNK_SIZE.
    int64_t parseChunkSize();
    // Keeps the size line's significant digits and the byte that ends them.
    void appendToSizeLine(uint8_t byte);

    util::Log* log_;
    DataFragment* inner_ = nullptr;
    int64_t chunkRemaining_ = 0;
    uint8_t buffer_[BUFFER_SIZE];
    int32_t bufferPos_ = 0;
    int32_t bufferEnd_ = 0;
    int32_t parseState_ = SIZE_LINE;
    util::String sizeLine_;
    util::ByteString output_;  // this pass's de-chunked data with insertions; starts with held bytes
    int64_t chunkStart_ = 0;   // position in output_ of the chunk last delivered
    bool slidingMarkerSet_ = false;
    int64_t slidingCount_ = 0;  // bytes delivered since the sliding marker
};

}  // namespace technology::ws::filter
