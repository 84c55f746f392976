/*
 * Decodes, compresses or recompresses a response fragment by fragment while the later stages read
 * and change its plain text. A pass begins on the server's fragment, the next stage reads and
 * inserts, and compress then decodes what was left unread, deflates if the mode asks for it and
 * replaces the fragment's data. Text read by the later stages gathers in output_ for one pass; the
 * zlib streams and held-back raw input last across passes. The server's fragment is reachable only
 * between beginPass and endPass.
 */
#include "technology/webserver/filter/GzipFilterWrapper.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "technology/webserver/filter/ZlibStreamPool.h"
#include "technology/webserver/foundation/QuoteForLog.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"

namespace technology::ws::filter {

namespace {

constexpr int64_t MAX_ZLIB_LENGTH = INT_MAX;

int32_t modeFor(bool inputCompressed, bool compressOutput) {
    if (!inputCompressed) return compressOutput ? GzipFilterWrapper::MODE_COMPRESS : GzipFilterWrapper::MODE_NONE;
    return compressOutput ? GzipFilterWrapper::MODE_RECOMPRESS : GzipFilterWrapper::MODE_DECOMPRESS;
}

using Kind = ZlibStreamPool::Kind;

Kind inflateKind(bool isGzip) { return ZlibStreamPool::kindOf(true, isGzip); }
Kind deflateKind(bool isGzip) { return ZlibStreamPool::kindOf(false, isGzip); }

void logTraffic(util::Log* log, const char* label, const uint8_t* bytes, int64_t length) {
    if (!isDebugFlagSet(WebserverDebugFlags::DEBUG_TRAFFIC) || !util::Log::isLoggable(log, util::Log::DEBUG)) return;
    util::String line(label);
    line.append(quoteForLog(bytes, length));
    log->logText(util::Log::DEBUG, line);
}

}  // namespace

GzipDataFragment::GzipDataFragment(util::Log* log, bool isGzip, int32_t mode)
    : log_(log), isGzip_(isGzip), mode_(mode) {}

GzipDataFragment::~GzipDataFragment() {
    // A stream that zlib refused is not given to another response.
    ZlibStreamPool::shared().giveBack(inflateKind(isGzip_), inflateStream_, !inflateRefused_);
    ZlibStreamPool::shared().giveBack(deflateKind(isGzip_), deflateStream_, !deflateRefused_);
}

// Resets only what belongs to one fragment. The zlib streams, inputEnded_ and rawHeld_ stay,
// because a compressed stream runs on across fragments and would lose its place.
void GzipDataFragment::beginPass(DataFragment* inner) {
    chunkStart_ = 0;
    delivered_ = 0;
    inner_ = inner;
    // What an earlier pass that failed left behind is not part of this pass.
    output_.clear();
    rawThisPass_.clear();
}

// Unlike decodeNext, this keeps the chunk in output_. With 1024 bytes and a 30-byte insertion
// already there, the next chunk starts at 1054, although only 1024 bytes were delivered before it.
bool GzipDataFragment::read(uint8_t* buffer, int64_t& length) {
    if (!decodeNext(buffer, length)) return false;
    output_.append(util::ByteString(buffer, length));
    // Where the chunk lies in output_, insertions before it included.
    chunkStart_ = output_.size() - length;
    return true;
}

void GzipDataFragment::insertAt(int64_t offset, const util::String& text) {
    output_.insert(offset + chunkStart_, util::ByteString(text));
    // Text put at or before the chunk's first byte moves the chunk. With chunkStart_ at 100, five
    // ASCII characters inserted at offset 0 make it 105, and offset 10 then means position 115,
    // the same byte as before.
    if (offset <= 0) chunkStart_ += text.length();
}

void GzipDataFragment::injectRelativeFragment(int64_t position, const util::ByteString& bytes) {
    output_.insert(position, bytes);
    if (position <= chunkStart_) chunkStart_ += bytes.size();
}

void GzipDataFragment::truncate(int64_t position) { output_.truncate(position); }

bool GzipDataFragment::replace(const util::ByteString& bytes) {
    util::Log::logAt(log_, util::Log::DEBUG,
                     "GzipDataFragment::replace: replacing output with %" APR_INT64_T_FMT " bytes", bytes.size());
    output_ = bytes;
    return true;
}

void GzipDataFragment::setMarker(int64_t, const util::String&) {
    logUnexpectedCall(log_, "GzipDataFragment", "setMarker");
}

void GzipDataFragment::setSlidingMarker(int64_t) { logUnexpectedCall(log_, "GzipDataFragment", "setSlidingMarker"); }

void GzipDataFragment::injectAtAllMarkers() { logUnexpectedCall(log_, "GzipDataFragment", "injectAtAllMarkers"); }

// The compressed stream may end before the server's last fragment, so its own end counts too.
// Outside a pass inner_ is null and inputEnded_ alone decides.
bool GzipDataFragment::containsEndOfStream() {
    return inputEnded_ || (inner_ != nullptr && inner_->containsEndOfStream());
}

bool GzipDataFragment::readInput(const char* what, int64_t& length) {
    length = INPUT_BLOCK;
    if (!inner_->read(input_, length)) return false;
    logTraffic(log_, what, input_, length);
    if (!decodedAny_) {
        // Until something decompresses, the input is kept: a pass that converts nothing replaces
        // it by nothing, and it is given back should the stream turn out unreadable. A stream
        // that yields nothing for long counts as such.
        rawThisPass_.append(util::ByteString(input_, length));
        // Eight full blocks make 65536 bytes, which is still allowed; a ninth makes 73728 and ends
        // the attempt. Setting inputFailed_ leads compress to pass the response unchanged, while
        // inflateRefused_ stays false because inflate reported no error.
        if (rawHeld_.size() + rawThisPass_.size() > RAW_HOLD_LIMIT) {
            util::Log::logAt(log_, util::Log::WARNING,
                             "GzipDataFragment: nothing decompressed from the first %" APR_INT64_T_FMT " B of input",
                             rawHeld_.size() + rawThisPass_.size());
            inputFailed_ = true;
            return false;
        }
    }
    return true;
}

// Delivers at most one buffer of plain bytes: a direct read in compress mode, otherwise the output
// of one productive inflate call. False means nothing was delivered; inputEnded_ and inputFailed_
// then tell an end or a failure from a mere lack of input.
bool GzipDataFragment::decodeNext(uint8_t* buffer, int64_t& length) {
    chunkStart_ = delivered_;
    int64_t capacity = length;
    length = 0;
    if (mode_ == GzipFilterWrapper::MODE_COMPRESS) {
        int64_t got = capacity;
        if (inner_->read(buffer, got)) {
            logTraffic(log_, "[debugTraffic] GzipDataFragment read(comp.o.) ", buffer, got);
            util::Log::logAt(log_, util::Log::DEBUG,
                             "Gzip(compress): underlying fragment yields %" APR_INT64_T_FMT " bytes", got);
            delivered_ += got;
            length = got;
            return true;
        }
        inputEnded_ = inner_->containsEndOfStream();
        util::Log::logAt(log_, util::Log::DEBUG,
                         "Gzip(compress): underlying fragment yields no more data, %s end of stream",
                         inputEnded_ ? "it's the" : "not an");
        return false;
    }
    // Nothing follows the end of the compressed input stream, nor a part that inflate refused.
    if (inputEnded_ || inputFailed_) return false;
    if (inflateStream_ == nullptr) {
        int64_t got = 0;
        if (!readInput("[debugTraffic] GzipDataFragment read(init) ", got)) {
            util::Log::logAt(log_, util::Log::DEBUG,
                             "GzipDataFragment: immediate end of stream on input initialization");
            return false;
        }
        util::Log::logAt(log_, util::Log::DEBUG, "GzipDataFragment: starting with %" APR_INT64_T_FMT " bytes of input",
                         got);
        util::Log::logAt(log_, util::Log::FINE,
                         isGzip_ ? "uncompress using GZIP algorithm" : "uncompress using DEFLATE algorithm");
        int rc = ZlibStreamPool::shared().take(inflateKind(isGzip_), inflateStream_);
        if (rc != Z_OK) {
            util::Log::logAt(log_, util::Log::SEVERE, "error uncompressing data stream (init: %d)", rc);
            inputFailed_ = true;
            return false;
        }
        inflateStream_->next_in = input_;
        inflateStream_->avail_in = static_cast<uInt>(got);
        chunkStart_ = 0;
        delivered_ = 0;
    }
    // A negative capacity becomes 0 and one above INT_MAX is cut to it before the narrowing cast.
    // Without room the loop below could not make progress.
    uInt room = static_cast<uInt>(std::min(std::max<int64_t>(capacity, 0), MAX_ZLIB_LENGTH));
    if (room == 0) return false;
    while (true) {
        // Output that did not fit the last buffer (the rest of a match) needs no more input.
        if (inflateStream_->avail_in == 0 && !outputPending_) {
            int64_t got = 0;
            if (!readInput("[debugTraffic] GzipDataFragment read(refill) ", got)) {
                util::Log::logAt(log_, util::Log::DEBUG,
                                 "GzipDataFragment: no more data to decompress (in this fragment)");
                return false;
            }
            inflateStream_->next_in = input_;
            inflateStream_->avail_in = static_cast<uInt>(got);
            util::Log::logAt(log_, util::Log::DEBUG,
                             "GzipDataFragment: received %" APR_INT64_T_FMT " bytes to decompress",
                             static_cast<int64_t>(inflateStream_->avail_in));
        }
        inflateStream_->next_out = buffer;
        inflateStream_->avail_out = room;
        int rc = inflate(inflateStream_, Z_SYNC_FLUSH);
        int64_t produced = room - inflateStream_->avail_out;
        // A full buffer only shows that more output may wait, so the next call runs inflate before
        // reading input. If nothing waits, inflate answers Z_BUF_ERROR with the buffer still
        // empty, which clears the flag, and the loop goes on to read a block.
        outputPending_ = inflateStream_->avail_out == 0;
        // Nothing was pending after all: inflate needs input.
        if (rc == Z_BUF_ERROR && inflateStream_->avail_in == 0) continue;
        if (rc == Z_OK) {
            // Input that ends inside the header or a block's codes yields nothing yet; an empty
            // read would tell the later stages that this pass has no more data.
            if (produced == 0 && room > 0) continue;
            markDecoded();
            delivered_ += produced;
            length = produced;
            return true;
        }
        if (rc == Z_STREAM_END) {
            util::Log::logAt(log_, util::Log::DEBUG, "GzipDataFragment: decompressing yielded end of stream");
            int endRc = ZlibStreamPool::shared().giveBack(inflateKind(isGzip_), inflateStream_, true);
            if (endRc != Z_OK)
                util::Log::logAt(log_, util::Log::SEVERE, "error uncompressing data stream (end: %d)", endRc);
            // From here on decodeNext returns false at its first check, so bytes behind the
            // compressed stream are never inflated.
            inputEnded_ = true;
            markDecoded();
            delivered_ += produced;
            length = produced;
            return produced > 0;
        }
        break;
    }
    // Reached by results such as Z_DATA_ERROR for a corrupt block. The two flags do different
    // work: inputFailed_ stops decoding and steers compress, while inflateRefused_ keeps the
    // stream from being reused.
    util::Log::logAt(log_, util::Log::WARNING, "inflate returns error: %s",
                     inflateStream_->msg != nullptr ? inflateStream_->msg : "<unknown error>");
    inputFailed_ = true;
    inflateRefused_ = true;
    return false;
}

void GzipDataFragment::markDecoded() {
    // This pass converts: its input stays in the inner fragment until the pass writes back.
    decodedAny_ = true;
    rawThisPass_.clear();
}

bool GzipDataFragment::writeBack(const util::ByteString& bytes) {
    // A pass that decompressed nothing holds its input back; it does not count as converted
    // output.
    outputStarted_ = mode_ == GzipFilterWrapper::MODE_COMPRESS || decodedAny_;
    if (outputStarted_) {
        rawHeld_.clear();
    } else {
        // The inner fragment is about to be replaced, so its input would otherwise be lost. A
        // first fragment holding just a 10-byte gzip header decodes to nothing: those 10 bytes go
        // into rawHeld_ and nothing is sent for now.
        rawHeld_.append(rawThisPass_);
    }
    rawThisPass_.clear();
    return inner_->replace(bytes);
}

// With blocks of 1500 and 3500 bytes to come out, the calls yield 1500, 1500 and 500, and the room
// left ends the loop. After an exactly full block the extra call may answer Z_BUF_ERROR, which
// only means that no progress was possible and is therefore accepted.
bool GzipDataFragment::deflateAll(int flush, int64_t blockSize, util::ByteString& result, int& rc) {
    // Output that does not fit the block stays in the stream: the call is repeated until a block
    // comes back with room left.
    do {
        std::vector<uint8_t> block(static_cast<size_t>(blockSize));
        deflateStream_->next_out = block.data();
        deflateStream_->avail_out = static_cast<uInt>(blockSize);
        rc = deflate(deflateStream_, flush);
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
            deflateRefused_ = true;
            return false;
        }
        result.append(util::ByteString(block.data(), blockSize - deflateStream_->avail_out));
        if (rc == Z_STREAM_END) return true;
    } while (deflateStream_->avail_out == 0);
    return true;
}

bool GzipDataFragment::handleUnreadableInput(bool& replaced) {
    // Relies on the caller having decoded until nothing more came; only then does a missing stream
    // end mean that the response is cut short. A response that ends without any bytes counts as
    // cut short too.
    const bool truncated = !inputEnded_ && !inputFailed_ && inner_->containsEndOfStream();
    if (!inputFailed_ && !truncated) return false;
    const char* reason = inputFailed_ ? "inflate refuses it" : "the response ends before the compressed stream";
    if (!outputStarted_) {
        // Nothing went out converted yet: the client gets the response as the server made it.
        util::Log::logAt(log_, util::Log::WARNING,
                         "GzipDataFragment: the compressed response cannot be read (%s), passing it unchanged", reason);
        unchanged_ = true;
        output_.clear();
        // The input that earlier passes held back goes in front of this pass's, which is still there.
        if (!rawHeld_.isEmpty()) inner_->injectRelativeFragment(0, rawHeld_);
        rawHeld_.clear();
        // This pass's copy is only dropped, because the inner fragment still has that data and
        // would otherwise carry it twice. With 10 bytes held and 300 in this fragment, the client
        // gets 310 in their first order.
        rawThisPass_.clear();
        replaced = false;
        return true;
    }
    if (!breakLogged_) {
        breakLogged_ = true;
        util::Log::logAt(log_, util::Log::WARNING,
                         "GzipDataFragment: the compressed response breaks off (%s) after %" APR_INT64_T_FMT
                         " B were decompressed; its output ends there without an end of stream",
                         reason, inflateStream_ != nullptr ? static_cast<int64_t>(inflateStream_->total_out) : 0);
    }
    return false;
}

bool GzipDataFragment::compress() {
    bool replaced = false;
    if (mode_ == GzipFilterWrapper::MODE_DECOMPRESS) {
        uint8_t buffer[PASS_BLOCK];
        // read also appends to output_, so text the later stages left unread lands behind what
        // they read.
        int64_t length = PASS_BLOCK;
        while (read(buffer, length)) length = PASS_BLOCK;
        if (handleUnreadableInput(replaced)) return replaced;
        util::Log::logAt(log_, util::Log::DEBUG, "Gzip(decompress): replacing data with %" APR_INT64_T_FMT " bytes",
                         output_.size());
        replaced = writeBack(output_);
        output_.clear();
        return replaced;
    }
    if (deflateStream_ == nullptr && !deflateFinished_) {
        util::Log::logAt(log_, util::Log::FINE,
                         isGzip_ ? "compress using GZIP algorithm" : "compress using DEFLATE algorithm");
        int rc = ZlibStreamPool::shared().take(deflateKind(isGzip_), deflateStream_);
        if (rc != Z_OK) {
            util::Log::logAt(log_, util::Log::SEVERE, "error compressing data stream (init: %d)", rc);
            return false;
        }
    }
    util::ByteString result;
    // What the later stages read, with their insertions.
    if (deflateFinished_ && !output_.isEmpty()) {
        util::Log::logAt(log_, util::Log::INFO,
                         "GzipDataFragment: ignoring %u B buffered data beyond end of compressed stream",
                         static_cast<unsigned>(output_.size()));
        // Emptying it here keeps the loop below from feeding a stream that has already been
        // finished and given back.
        output_.clear();
    }
    while (!output_.isEmpty()) {
        int64_t n = std::min(output_.size(), MAX_ZLIB_LENGTH);
        deflateStream_->next_in = const_cast<Bytef*>(output_.data());
        deflateStream_->avail_in = static_cast<uInt>(n);
        int rc = Z_OK;
        // Z_BLOCK closes the current deflate block, so this text goes out with its fragment, apart
        // from a few bits that may wait. The size allows for data that does not compress: 1024
        // bytes get 1024 + 1 + 13 = 1038.
        if (!deflateAll(Z_BLOCK, n + n / 1000 + 13, result, rc)) {
            util::Log::logAt(log_, util::Log::SEVERE, "GzipDataFragment: error compressing buffered data (deflate: %d)",
                             rc);
            return false;
        }
        output_.remove(0, n - deflateStream_->avail_in);
    }
    // The rest of the pass, not seen by the later stages.
    uint8_t piece[PASS_BLOCK];
    int64_t length = PASS_BLOCK;
    // decodeNext is used instead of read because this text must not return to output_, which was
    // just emptied. The loop runs on even after the output stream is finished, which drops the
    // surplus data.
    while (decodeNext(piece, length)) {
        if (deflateFinished_) {
            if (length > 0) {
                util::Log::logAt(log_, util::Log::INFO,
                                 "GzipDataFragment: ignoring %u B remaining data beyond end of compressed stream",
                                 static_cast<unsigned>(length));
            }
        } else {
            deflateStream_->next_in = piece;
            deflateStream_->avail_in = static_cast<uInt>(length);
            int rc = Z_OK;
            // Without a flush deflate may keep these bytes for a later pass; the flush that ends
            // or breaks off the stream brings them out at the latest.
            if (!deflateAll(Z_NO_FLUSH, OUTPUT_BLOCK, result, rc)) {
                util::Log::logAt(log_, util::Log::SEVERE,
                                 "GzipDataFragment: error compressing remaining data (deflate: %d)", rc);
                return false;
            }
        }
        length = PASS_BLOCK;
    }
    // Must run before writeBack: if the response passes unchanged, result is dropped, even when
    // this very pass had already decoded and deflated some of it.
    if (mode_ == GzipFilterWrapper::MODE_RECOMPRESS && handleUnreadableInput(replaced)) return replaced;
    // The output stream ends with the input's: the server's end of a plain response, the end of
    // the compressed stream of a compressed one.
    const bool ends = mode_ == GzipFilterWrapper::MODE_COMPRESS ? containsEndOfStream() : inputEnded_;
    if (ends) {
        if (!deflateFinished_) {
            deflateStream_->next_in = Z_NULL;
            deflateStream_->avail_in = 0;
            int rc = Z_OK;
            // deflateAll also returns true for a block with room left, so rc is checked as well:
            // only Z_STREAM_END shows that the stream is complete.
            if (!deflateAll(Z_FINISH, OUTPUT_BLOCK, result, rc) || rc != Z_STREAM_END) {
                util::Log::logAt(log_, util::Log::SEVERE,
                                 "GzipDataFragment: error compressing last piece of data (deflate: %d)", rc);
                return false;
            }
            unsigned long totalIn = deflateStream_->total_in;
            unsigned long totalOut = deflateStream_->total_out;
            ZlibStreamPool::shared().giveBack(deflateKind(isGzip_), deflateStream_, true);
            deflateFinished_ = true;
            util::Log::logAt(log_, util::Log::DEBUG, "compress completed: input %d bytes, compressed to %d bytes",
                             static_cast<int>(totalIn), static_cast<int>(totalOut));
        }
    } else if (deflateStream_ != nullptr) {
        // Holds in recompress mode only: compressing plain data never sets inputFailed_, and an
        // end in the inner fragment would have made ends true. Z_SYNC_FLUSH brings out what
        // deflate still holds, so the client can decode up to the break.
        if (inputFailed_ || inner_->containsEndOfStream()) {
            // A compressed input that broke off: what was decompressed goes out, the stream stays
            // open as the server's was.
            deflateStream_->next_in = Z_NULL;
            deflateStream_->avail_in = 0;
            int rc = Z_OK;
            if (!deflateAll(Z_SYNC_FLUSH, OUTPUT_BLOCK, result, rc)) {
                util::Log::logAt(log_, util::Log::SEVERE,
                                 "GzipDataFragment: error compressing last piece of data (deflate: %d)", rc);
                return false;
            }
        }
        util::Log::logAt(log_, util::Log::DEBUG, "compress not completed: input %d bytes, compressed to %d bytes",
                         static_cast<int>(deflateStream_->total_in), static_cast<int>(deflateStream_->total_out));
    }
    // After the end of the compressed stream this pass carries nothing: the ignored data is dropped,
    // never sent behind the finished stream.
    util::Log::logAt(log_, util::Log::DEBUG,
                     "GzipDataFragment::compress: replacing data with compressed %" APR_INT64_T_FMT " bytes",
                     result.size());
    return writeBack(result);
}

// fragment_ is built from mode_, so mode_ must stay declared before it in the class.
GzipFilterWrapper::GzipFilterWrapper(util::Log* log, bool isGzip, bool inputCompressed, bool compressOutput)
    : isGzip_(isGzip), mode_(modeFor(inputCompressed, compressOutput)), fragment_(log, isGzip, mode_) {}

GzipFilterWrapper::~GzipFilterWrapper() {}

// lastStatus_ starts at 4, none of the three statuses, so the first pass reaches the next stage.
// Once that stage answers INJECTED or UNINTERESTING it is no longer called, but data still runs
// through compress while the output needs it.
int32_t GzipFilterWrapper::process(DataFragment* fragment) {
    if (next == nullptr) {
        lastStatus_ = UNINTERESTING;
        return UNINTERESTING;
    }
    if (mode_ == MODE_NONE) return next->process(fragment);
    fragment_.beginPass(fragment);
    if (lastStatus_ == UNINTERESTING) {
        // An uninterested later stage frees the response only while nothing was converted or held
        // back. After that, stepping aside would put raw input behind converted output or lose the
        // held bytes.
        if (mode_ != MODE_COMPRESS && !fragment_.isConverting()) {
            fragment_.endPass();
            return UNINTERESTING;
        }
    } else if (lastStatus_ != INJECTED) {
        lastStatus_ = next->process(&fragment_);
    }
    fragment_.compress();
    if (fragment_.isPassedUnchanged()) {
        fragment_.endPass();
        lastStatus_ = UNINTERESTING;
        return UNINTERESTING;
    }
    // The chain must keep calling until the end, so the later stage's answer waits. If it injects
    // in the first of three fragments and the end is first seen in the third, the results are
    // NEED_MORE_DATA, NEED_MORE_DATA, INJECTED. This comes before endPass because
    // containsEndOfStream asks the inner fragment.
    int32_t status = fragment_.containsEndOfStream() ? lastStatus_ : NEED_MORE_DATA;
    fragment_.endPass();
    return status;
}

util::String GzipFilterWrapper::describe() {
    switch (mode_) {
        case MODE_RECOMPRESS:
            return "Gzip(recompress)";
        case MODE_COMPRESS:
            return "Gzip(compress)";
        case MODE_DECOMPRESS:
            return "Gzip(decompress)";
        case MODE_NONE:
            return "Gzip(none)";
        default:
            return "Gzip(?)";
    }
}

}  // namespace technology::ws::filter
