// The chain stage that lets the later stages read plain text of a gzip- or deflate-encoded
// response, collects what they read with their insertions, and at the end of each pass writes the
// result back into the server's fragment, recompressed or not; it also compresses a plain response.
// The compressed output spans the whole response: each fragment carries the block-flushed bytes
// produced for it and the last one the stream's end, which comes only with the end of the
// compressed input. A compressed response that cannot be read (a bad stream, one that ends early)
// passes as it came while nothing converted went out; after that, its output stops where the
// input broke off, without an end.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "technology/webserver/filter/DataStreamFilter.h"
#include "util/Log.h"

namespace technology::ws::filter {

// The fragment the gzip stage hands to the later stages. Its zlib streams live across all passes
// of a response; they come from and go back to the process's spare streams (ZlibStreamPool).
class GzipDataFragment : public DataFragment {
public:
    static constexpr int64_t INPUT_BLOCK = 8192;
    static constexpr int64_t PASS_BLOCK = 1024;
    static constexpr int64_t OUTPUT_BLOCK = 1500;
    // Input kept at most while nothing decompresses from it.
    static constexpr int64_t RAW_HOLD_LIMIT = 65536;

    GzipDataFragment(util::Log* log, bool isGzip, int32_t mode);
    ~GzipDataFragment() override;
    GzipDataFragment(const GzipDataFragment&) = delete;
    GzipDataFragment& operator=(const GzipDataFragment&) = delete;

    void insertAt(int64_t offset, const util::String& text) override;
    void injectRelativeFragment(int64_t position, const util::ByteString& bytes) override;
    void setMarker(int64_t offset, const util::String& text) override;
    void setSlidingMarker(int64_t count) override;
    void clearSlidingMarker() override {}
    void forgetMarkers() override {}
    bool hasPendingInsertions() override { return false; }
    void injectAtAllMarkers() override;
    void truncate(int64_t position) override;
    bool read(uint8_t* buffer, int64_t& length) override;
    bool replace(const util::ByteString& bytes) override;
    bool containsEndOfStream() override;

    // Begins a pass over the server's fragment.
    void beginPass(DataFragment* inner);
    void endPass() { inner_ = nullptr; }
    // Ends a pass: writes what this pass produced into the inner fragment. False on a zlib failure
    // (the inner fragment then keeps its data).
    bool compress();
    bool isOutputStarted() const { return outputStarted_; }
    // Converted output went out, or input was held back for it: the response goes on through the
    // stage.
    bool isConverting() const { return outputStarted_ || !rawHeld_.isEmpty(); }
    // The compressed input could not be read whole (a bad stream, or one that the response ends
    // before its end) before anything was written back: the response passes as it came.
    bool isPassedUnchanged() const { return unchanged_; }
    // Converted output went out, or the response passes unchanged.
    bool hasDecided() const { return outputStarted_ || unchanged_; }

private:
    // The next piece of plain text into buffer (capacity in, length out), without keeping it.
    bool decodeNext(uint8_t* buffer, int64_t& length);
    // The next input block into input_, its length into length.
    bool readInput(const char* what, int64_t& length);
    // Deflates the input set in the stream with flush until it is consumed and the output of the
    // flush is out, appending it to result; false with the zlib result on a failure.
    bool deflateAll(int flush, int64_t blockSize, util::ByteString& result, int& rc);
    // When the input cannot be read to its end (inflate refused it, or the response ended before
    // it): with nothing converted sent yet, leaves this pass's data as it is, gives back what
    // earlier passes held and answers true (compress ends there, with replaced false); otherwise
    // notes the break once and answers false, and the pass flushes what was decompressed.
    bool handleUnreadableInput(bool& replaced);
    void markDecoded();
    // Replaces the inner fragment's data with what the pass produced.
    bool writeBack(const util::ByteString& bytes);

    util::Log* log_;
    DataFragment* inner_ = nullptr;
    z_stream* inflateStream_ = nullptr;  // set while initialised
    z_stream* deflateStream_ = nullptr;  // set while initialised
    uint8_t input_[INPUT_BLOCK];
    int64_t chunkStart_ = 0;  // position in output_ of the chunk last delivered
    int64_t delivered_ = 0;   // bytes delivered in this pass
    util::ByteString output_;
    bool inputEnded_ = false;
    bool isGzip_;
    int32_t mode_;
    bool deflateFinished_ = false;
    bool outputStarted_ = false;
    bool inputFailed_ = false;     // inflate refused the input
    bool inflateRefused_ = false;  // an inflate call failed: the stream is not reused
    bool deflateRefused_ = false;  // a deflate call failed: the stream is not reused
    bool unchanged_ = false;
    bool breakLogged_ = false;
    bool decodedAny_ = false;       // inflate has produced output or reached the stream's end
    util::ByteString rawHeld_;      // the input of earlier passes that decompressed nothing
    util::ByteString rawThisPass_;  // this pass's input while nothing decompressed
    bool outputPending_ = false;    // inflate filled the last buffer and may hold more output
};

class GzipFilterWrapper : public DataStreamFilter {
public:
    static constexpr int32_t MODE_RECOMPRESS = 1;
    static constexpr int32_t MODE_COMPRESS = 2;
    static constexpr int32_t MODE_DECOMPRESS = 3;
    static constexpr int32_t MODE_NONE = 4;

    // isGzip: gzip framing, else raw deflate.
    GzipFilterWrapper(util::Log* log, bool isGzip, bool inputCompressed, bool compressOutput);
    ~GzipFilterWrapper() override;

    int32_t process(DataFragment* fragment) override;
    util::String describe() override;
    int32_t getMode() const { return mode_; }
    // The compressed body could not be read: it passes as it came.
    bool isPassedUnchanged() const { return fragment_.isPassedUnchanged(); }
    // Whether the body goes out converted or unchanged is settled.
    bool hasDecided() const { return fragment_.hasDecided(); }
    bool isGzip() const { return isGzip_; }

private:
    int32_t lastStatus_ = 4;
    bool isGzip_;
    int32_t mode_;
    GzipDataFragment fragment_;
};

}  // namespace technology::ws::filter
