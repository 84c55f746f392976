/*
 * Strips the server's chunk framing on reading and frames the collected result anew in unwrap.
 * read fills buffer_ from the inner fragment and runs a state machine over size line, data and
 * line end; the data goes both to the caller and to output_, where insertions land. unwrap drains
 * the rest, sets aside what a sliding marker holds and replaces the inner fragment's content.
 * parseState_, sizeLine_, chunkRemaining_ and output_ last from pass to pass, so a new fragment
 * resumes where the previous one stopped.
 */
#include "technology/webserver/filter/RechunkDataFragment.h"

#include <algorithm>
#include <cstring>

namespace technology::ws::filter {

namespace {

int32_t hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

RechunkDataFragment::RechunkDataFragment(util::Log* log) : log_(log) {}

RechunkDataFragment::~RechunkDataFragment() {}

void RechunkDataFragment::wrap(DataFragment* inner) {
    inner_ = inner;
    bufferPos_ = 0;
    bufferEnd_ = 0;
}

void RechunkDataFragment::appendToSizeLine(uint8_t byte) {
    // Leading zeros do not change the size, and nothing after the digits is read: the line kept
    // stays short whatever the server sends.
    if (sizeLine_.length() > MAX_SIZE_DIGITS) return;
    // The first other byte, such as a carriage return or semicolon, is kept as an end mark and
    // shuts out the rest: 001A;x is kept as "1A;" and parses to 1 * 16 + 10 = 26.
    if (sizeLine_.length() > 0 && hexDigit(sizeLine_.c_str()[sizeLine_.length() - 1]) < 0) return;
    if (byte == '0' && sizeLine_.isEmpty()) return;
    sizeLine_.append(static_cast<char>(byte));
}

int64_t RechunkDataFragment::parseChunkSize() {
    int64_t value = 0;
    for (int32_t i = 0; i < sizeLine_.length(); ++i) {
        int32_t digit = hexDigit(sizeLine_.c_str()[i]);
        if (digit < 0) break;
        // Tested before multiplying, so that value cannot overflow: the largest one let through is
        // 2^59 - 2, which grows to at most 2^63 - 17.
        if (value >= MAX_CHUNK_SIZE) break;
        value = value * 16 + digit;
    }
    if (value >= MAX_CHUNK_SIZE) {
        util::Log::logAt(
            log_, util::Log::WARNING,
            "Chunked data malformed, excessively long chunk found => HTML injection may not work as expected");
        return 0;
    }
    return value;
}

bool RechunkDataFragment::read(uint8_t* buffer, int64_t& length) {
    int64_t capacity = length;
    length = 0;
    if (capacity <= 0 || inner_ == nullptr) {
        chunkStart_ = 0;
        return false;
    }
    while (parseState_ != LAST_CHUNK_SEEN) {
        if (bufferPos_ >= bufferEnd_) {
            int64_t n = BUFFER_SIZE;
            if (!inner_->read(buffer_, n) || n <= 0) {
                chunkStart_ = 0;
                return false;
            }
            bufferPos_ = 0;
            bufferEnd_ = static_cast<int32_t>(n);
        }
        const uint8_t* start = buffer_ + bufferPos_;
        int32_t available = bufferEnd_ - bufferPos_;
        const void* lineFeed = std::memchr(start, '\n', static_cast<size_t>(available));
        int32_t lineLength =
            lineFeed == nullptr ? available : static_cast<int32_t>(static_cast<const uint8_t*>(lineFeed) - start);
        switch (parseState_) {
            case SIZE_LINE: {
                for (int32_t i = 0; i < lineLength; ++i) appendToSizeLine(start[i]);
                if (lineFeed == nullptr) {
                    // The line goes on in the next buffer, perhaps in the next pass; sizeLine_
                    // keeps what has come so far.
                    bufferPos_ = bufferEnd_;
                    break;
                }
                bufferPos_ += lineLength + 1;
                chunkRemaining_ = parseChunkSize();
                sizeLine_.clear();
                // LAST_CHUNK_SEEN is final: no later pass sets another state, so read delivers
                // nothing more.
                parseState_ = chunkRemaining_ == 0 ? LAST_CHUNK_SEEN : CHUNK_DATA;
                break;
            }
            case CHUNK_DATA: {
                // Stopping at the chunk's end keeps framing bytes out of the data. A line feed
                // found above has no meaning here, as data may contain any byte.
                int64_t n = std::min<int64_t>({available, capacity, chunkRemaining_});
                std::memcpy(buffer, start, static_cast<size_t>(n));
                // Taken before the append, so that insertAt can turn an offset in this chunk into
                // a position: with 5 bytes already in output_, offset 1 becomes 6.
                chunkStart_ = output_.size();
                output_.append(util::ByteString(start, n));
                // The count reaches to the end of the data, so it grows with each delivery: a
                // marker set with 2 and 6 more bytes make 8.
                if (slidingMarkerSet_) slidingCount_ += n;
                bufferPos_ += static_cast<int32_t>(n);
                chunkRemaining_ -= n;
                if (chunkRemaining_ == 0) parseState_ = DATA_LINE_END;
                length = n;
                return true;
            }
            case DATA_LINE_END:
                if (lineFeed == nullptr) {
                    bufferPos_ = bufferEnd_;
                    break;
                }
                bufferPos_ += lineLength + 1;
                sizeLine_.clear();
                parseState_ = SIZE_LINE;
                break;
            default:
                break;
        }
    }
    return false;
}

void RechunkDataFragment::insertAt(int64_t offset, const util::String& text) {
    // A negative offset reaches into earlier chunks or into bytes held from the pass before, as
    // both are in output_.
    output_.insert(offset + chunkStart_, util::ByteString(text));
    // Text in front of the current chunk moves it.
    if (offset <= 0) chunkStart_ += text.length();
    clearSlidingMarker();
}

void RechunkDataFragment::injectRelativeFragment(int64_t position, const util::ByteString& bytes) {
    output_.insert(position, bytes);
    if (position <= chunkStart_) chunkStart_ += bytes.size();
}

void RechunkDataFragment::setSlidingMarker(int64_t count) {
    // The first marker stays in place, since slidingCount_ already counts from it.
    if (slidingMarkerSet_) return;
    slidingMarkerSet_ = true;
    slidingCount_ = count;
}

void RechunkDataFragment::clearSlidingMarker() {
    slidingMarkerSet_ = false;
    slidingCount_ = 0;
}

void RechunkDataFragment::setMarker(int64_t, const util::String&) {
    logUnexpectedCall(log_, "RechunkDataFragment", "setMarker");
}

void RechunkDataFragment::injectAtAllMarkers() { logUnexpectedCall(log_, "RechunkDataFragment", "injectAtAllMarkers"); }

void RechunkDataFragment::truncate(int64_t position) {
    // Bytes still unread would otherwise be appended behind the cut when unwrap drains.
    drain();
    output_.truncate(position);
}

bool RechunkDataFragment::replace(const util::ByteString& bytes) {
    drain();
    output_ = bytes;
    return true;
}

bool RechunkDataFragment::containsEndOfStream() { return inner_ != nullptr && inner_->containsEndOfStream(); }

bool RechunkDataFragment::needsMoreFragments() { return inner_ != nullptr && !inner_->containsEndOfStream(); }

void RechunkDataFragment::unwrap() {
    drain();
    bool end = inner_->containsEndOfStream();
    util::ByteString aside;
    if (!end && slidingMarkerSet_) {
        int64_t keep = std::max<int64_t>(0, output_.size() - slidingCount_);
        aside = output_.mid(keep);
        output_.truncate(keep);
    }
    util::ByteString data;
    // An empty pass writes no chunk, because a chunk of size 0 would end the body for the client.
    if (!output_.isEmpty()) {
        util::String sizeLine;
        sizeLine.format("%" APR_UINT64_T_HEX_FMT "\r\n", static_cast<uint64_t>(output_.size()));
        data.append(util::ByteString(sizeLine));
        data.append(output_);
        data.append(util::ByteString("\r\n", 2));
    }
    if (end) data.append(util::ByteString("0\r\n\r\n", 5));
    // Done with empty data too, so that the server's own framing bytes do not go out.
    inner_->replace(data);
    inner_ = nullptr;
    // The held bytes open the next pass's output_. The marker and its count stay set, so they are
    // held again unless it is cleared.
    output_ = aside;
    chunkStart_ = aside.size();
}

}  // namespace technology::ws::filter
