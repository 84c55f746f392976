/*
 * Splits a response whose handler writes its own HTTP head into head_ and body_, lets the later
 * filters work on the body, and joins the two again. For each send the order is
 * setInnerFragment(), readCurrentFragment(), process() and commit(). Positions count in body_,
 * which commit() empties. Content-Length is taken out of the head when the head ends, kept as a
 * number that edits adjust, and written back by the commit that sends the head.
 */
#include "technology/webserver/filter/HttpFilterWrapper.h"

#include <apr.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/Log.h"

namespace technology::ws::filter {

namespace {

constexpr uint64_t DEBUG_HTTP_FILTER_WRAPPER = 0x40;

void debug(util::Log* log, const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));
void debug(util::Log* log, const char* format, ...) {
    // Checked before the arguments are formatted, so a disabled log costs no text building at the
    // many calls below.
    if (!isDebugFlagSet(DEBUG_HTTP_FILTER_WRAPPER) || !util::Log::isLoggable(log, util::Log::DEBUG)) return;
    va_list args;
    va_start(args, format);
    util::Log::vlogAt(log, util::Log::DEBUG, format, args);
    va_end(args);
}

util::String textOf(const util::ByteString& bytes) {
    return util::String(reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(bytes.size()));
}

util::ByteString bytesOf(const char* text) { return util::ByteString(text, static_cast<int64_t>(std::strlen(text))); }

util::String trimmed(const util::ByteString& bytes, int64_t from, int64_t to) {
    util::String text = textOf(bytes.mid(from, to));
    text.trim();
    return text;
}

}  // namespace

HttpFilterWrapper::~HttpFilterWrapper() {}

int32_t HttpFilterWrapper::process(DataFragment*) {
    if (next == nullptr) return NEED_MORE_DATA;
    // The wrapper itself is the fragment the next stage reads and edits, so the stage never
    // touches the server's fragment directly.
    return next->process(static_cast<DataFragment*>(this));
}

void HttpFilterWrapper::insertAt(int64_t offset, const util::String& text) {
    // The offset counts from the start of the last read piece. After a second read of 4096 bytes
    // prevPosInFragment_ is 4096, so offset 100 means body position 4196.
    insertBytes(offset + prevPosInFragment_, reinterpret_cast<const uint8_t*>(text.c_str()), text.length());
}

void HttpFilterWrapper::injectRelativeFragment(int64_t position, const util::ByteString& bytes) {
    insertBytes(position, bytes.data(), bytes.size());
}

void HttpFilterWrapper::insertBytes(int64_t position, const uint8_t* bytes, int64_t count) {
    if (count <= 0) return;
    // Positions outside the body are pulled to its nearest end, so the insertion below is in
    // range.
    position = std::max<int64_t>(0, std::min(position, body_.size()));
    body_.insert(position, util::ByteString(bytes, count));
    if (contentLength_ >= 0) contentLength_ += count;
    bodyLength_ += count;
    // Strictly greater: text inserted exactly at the start of the last piece becomes part of it.
    // With the last piece at [4096, 8192), 50 bytes inserted at 4196 leave this start alone and
    // move the read position to 8242, so the next read continues at the same byte and does not
    // return the insertion.
    if (prevPosInFragment_ > position) prevPosInFragment_ += count;
    // Reading goes on behind inserted bytes that lie before the read position.
    if (posInFragment_ >= position) posInFragment_ += count;
    // Noted markers behind the insertion keep their place in the data.
    for (auto& marker : markers_) {
        if (marker.first > position) marker.first += count;
    }
}

void HttpFilterWrapper::setMarker(int64_t offset, const util::String& text) {
    debug(log_, "HttpFilterWrapper::setMarker: pos = %" APR_INT64_T_FMT ", text=%s", offset, text.c_str());
    // Stored as a body position, because the offset loses its meaning with the next read.
    markers_.emplace_back(offset + prevPosInFragment_, text);
}

void HttpFilterWrapper::forgetMarkers() {
    debug(log_, "HttpFilterWrapper::discardAllMarkers");
    markers_.clear();
}

void HttpFilterWrapper::injectAtAllMarkers() {
    debug(log_, "HttpFilterWrapper::injectAtAllMarkers");
    // Each insertion moves the markers behind it (insertBytes), so later ones stay in place.
    for (size_t i = 0; i < markers_.size(); ++i) {
        const int64_t position = markers_[i].first;
        const util::String text = markers_[i].second;
        insertBytes(position, reinterpret_cast<const uint8_t*>(text.c_str()), text.length());
        for (size_t j = i + 1; j < markers_.size(); ++j) {
            // insertBytes() leaves markers at the very same position alone, so they are moved here
            // to keep the order they were set in. Markers "A" and "BB", both at 10, go in at 10
            // and 11 and give "ABB"; without this the result would be "BBA".
            if (markers_[j].first == position) markers_[j].first += text.length();
        }
    }
    forgetMarkers();
}

void HttpFilterWrapper::truncate(int64_t) { logUnexpectedCall(log_, "HttpFilterWrapper", "truncate"); }

bool HttpFilterWrapper::read(uint8_t* buffer, int64_t& length) {
    debug(log_,
          "HttpFilterWrapper::read(). length=%" APR_INT64_T_FMT ", bodyContent.length()=%" APR_INT64_T_FMT
          ", posInFragment=%" APR_INT64_T_FMT ", prevPosInFragment=%" APR_INT64_T_FMT,
          length, body_.size(), posInFragment_, prevPosInFragment_);
    // Set even when nothing is left, so offsets given after the last read count from the end of
    // the body.
    prevPosInFragment_ = posInFragment_;
    const int64_t n = std::min(length, body_.size() - posInFragment_);
    if (n < 1) {
        // length is the buffer's size on entry and the number of bytes copied on return.
        length = 0;
        return false;
    }
    std::memcpy(buffer, body_.data() + posInFragment_, static_cast<size_t>(n));
    posInFragment_ += n;
    length = n;
    return true;
}

// Replaces only what lies behind absolutePosition_, the part of the body the current send added;
// earlier bytes stay.
bool HttpFilterWrapper::replace(const util::ByteString& bytes) {
    const int64_t start = std::min(absolutePosition_, body_.size());
    debug(log_,
          "HttpFilterWrapper::replace(): Replacing range [%" APR_INT64_T_FMT ",%" APR_INT64_T_FMT
          ") with %" APR_INT64_T_FMT " bytes",
          start, body_.size(), bytes.size());
    // Negative when the body shrinks: with 1000 bytes of which the last 400 are replaced by 150,
    // both lengths fall by 250.
    const int64_t difference = bytes.size() - (body_.size() - start);
    body_.truncate(start);
    body_.append(bytes);
    if (contentLength_ >= 0) contentLength_ += difference;
    bodyLength_ += difference;
    // The new bytes count as already read, so the filters are not given them again.
    posInFragment_ = body_.size();
    prevPosInFragment_ = body_.size();
    return true;
}

void HttpFilterWrapper::readCurrentFragment() {
    // Taken before the new data is added, so that replace() knows where this send's part begins.
    absolutePosition_ = body_.size();
    util::ByteString data;
    if (inner_ != nullptr) {
        uint8_t piece[READ_PIECE];
        for (;;) {
            int64_t length = READ_PIECE;
            // The loop ends when the inner fragment reports no more data, so the whole send is
            // held in memory before it is split.
            if (!inner_->read(piece, length)) break;
            data.append(util::ByteString(piece, length));
        }
    }
    debug(log_, "HttpFilterWrapper: Current fragment length: %d B", static_cast<int>(data.size()));
    if (headComplete_) {
        body_.append(data);
        bodyLength_ += data.size();
        debug(log_, "c bodyLength -> %" APR_INT64_T_FMT ", absolutePosition=%" APR_INT64_T_FMT, bodyLength_,
              absolutePosition_);
        return;
    }
    // The empty line may span the sends: the search starts three bytes before the new data.
    const int64_t before = head_.size();
    head_.append(data);
    // If the head so far is 100 bytes ending in "\r\n\r" and the send begins with "\n", starting
    // at 97 still finds the empty line.
    const int64_t end = head_.indexOf("\r\n\r\n", std::max<int64_t>(0, before - 3));
    if (end < 1) return;
    // The body must be copied out before the head is cut. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi"
    // end is 21, the body is "hi" and the head keeps 23 bytes, including the last line's "\r\n";
    // commit() adds the empty line again.
    body_ = head_.mid(end + 4);
    absolutePosition_ = 0;
    bodyLength_ += body_.size();
    head_.truncate(end + 2);
    debug(log_, end >= before ? "HttpFilterWrapper: endOfHead reached"
                              : "HttpFilterWrapper: endOfHead reached after adding current fragment");
    endOfHead();
}

void HttpFilterWrapper::endOfHead() {
    // The two bytes stand for the empty line, which head_ no longer holds.
    headSize_ = head_.size() + 2;
    debug(log_, "a bodyLength -> %" APR_INT64_T_FMT, bodyLength_);
    if (isDebugFlagSet(WebserverDebugFlags::DEBUG_TRAFFIC)) {
        util::Log::logAt(log_, util::Log::DEBUG, "[debugTraffic] Finished reading head: '%s', '%s'",
                         textOf(head_).c_str(), textOf(body_).c_str());
    }
    // Must be set before the call below, since setResponseHeader() refuses to change an incomplete
    // head.
    headComplete_ = true;
    util::String length;
    int64_t value = -1;
    // contentLength_ is still -1 here, so the lookup reads the real line. A value that is no
    // number or is negative leaves the line as the handler wrote it.
    if (getResponseHeader("Content-Length", length) && util::String::parseLong(length.c_str(), value) && value >= 0) {
        contentLength_ = value;
        // The line is removed because later insertions change the number; commit() appends it with
        // the final value.
        setResponseHeader("Content-Length", util::String());
    }
}

bool HttpFilterWrapper::commit() {
    if (!headComplete_ && inner_ != nullptr && !inner_->containsEndOfStream()) {
        // The bytes are already kept in head_, so the inner fragment is emptied to avoid sending
        // them twice. At the end of the stream nothing more can come, and what was collected is
        // written even without an empty line.
        inner_->clear();
        return true;
    }
    util::ByteString output;
    if (!head_.isEmpty()) {
        if (contentLength_ >= 0) {
            util::String text;
            text.format("%" APR_INT64_T_FMT, contentLength_);
            // Has to come before headCommitted_ is set, or the line would be refused. A length of
            // 1000 with 250 bytes inserted is written as 1250.
            setResponseHeader("Content-Length", text);
            // The length is now sent and can no longer follow changes; -1 stops the counting in
            // insertBytes() and replace().
            contentLength_ = -1;
        }
        output = head_ + bytesOf("\r\n") + body_;
        headCommitted_ = true;
    } else {
        output = body_;
    }
    debug(log_,
          "HttpFilterWrapper::commit(): Committing %" APR_INT64_T_FMT " bytes (%" APR_INT64_T_FMT "/%" APR_INT64_T_FMT
          ")",
          output.size(), head_.size(), body_.size());
    const bool result = inner_ != nullptr && inner_->replace(output);
    // An empty head makes the following commits write body bytes alone.
    head_.clear();
    body_.clear();
    absolutePosition_ = 0;
    posInFragment_ = 0;
    prevPosInFragment_ = 0;
    return result;
}

int64_t HttpFilterWrapper::findHeaderLine(const char* name) const {
    const util::ByteString wanted = bytesOf(name) + bytesOf(":");
    for (int64_t at = head_.indexOfIgnoreCase(wanted); at >= 0; at = head_.indexOfIgnoreCase(wanted, at + 1)) {
        // The match must follow a line end: a search for "Length:" also hits inside
        // "Content-Length:", which is passed over.
        if (at >= 2 && head_.data()[at - 2] == '\r' && head_.data()[at - 1] == '\n') return at;
    }
    return -1;
}

bool HttpFilterWrapper::getResponseHeader(const char* name, util::String& value) {
    // The line is not in the head while the number is known, so the number answers for it.
    if (util::String("Content-Length").equalsIgnoreCase(name) && contentLength_ >= 0) {
        value.format("%" APR_INT64_T_FMT, contentLength_);
        return true;
    }
    const int64_t at = findHeaderLine(name);
    if (at < 0) return false;
    const int64_t end = head_.indexOf('\r', at);
    if (end < 0) return false;
    value = trimmed(head_, at + static_cast<int64_t>(std::strlen(name)) + 1, end);
    return true;
}

void HttpFilterWrapper::setResponseHeader(const char* name, const util::String& value) {
    if (!headComplete_ || headCommitted_) {
        util::Log::logAt(
            log_, util::Log::WARNING,
            "HttpFilterWrapper::setResponseHeader(): Cannot update fragment since head was already commited.");
        return;
    }
    if (value.isEmpty()) {
        const int64_t at = findHeaderLine(name);
        if (at < 0) return;
        const int64_t end = head_.indexOf("\r\n", at);
        // The line's own "\r\n" goes too, or an empty line would be left and end the head early.
        const int64_t stop = end < 0 ? head_.size() : end + 2;
        head_.remove(at, stop);
        headSize_ -= stop - at;
        return;
    }
    util::String line(name);
    line.append(": ").append(value).append("\r\n");
    // Works because head_ ends in "\r\n". An existing line of the same name is kept, so replacing
    // one takes a removal first.
    head_.append(util::ByteString(line));
    headSize_ += line.length();
}

bool HttpFilterWrapper::setStatus(int32_t code, const util::String& reason) {
    if (headCommitted_) return false;
    const int64_t before = head_.size();
    // An incomplete head may hold no status line yet; then the new one is simply put in front.
    if (head_.startsWith("HTTP/1.")) {
        const int64_t end = head_.indexOf("\r\n", 1);
        head_.remove(0, end < 0 ? head_.size() : end + 2);
    }
    util::String line;
    line.format("HTTP/1.1 %d %s\r\n", code, reason.c_str());
    head_.insert(0, util::ByteString(line));
    // Before the head is complete headSize_ is not counted, as endOfHead() measures the whole.
    // Afterwards, changing "200 OK" to "404 Not Found" adds 7.
    if (headComplete_) headSize_ += head_.size() - before;
    return true;
}

void HttpFilterWrapper::getHeaders(Headers& headers) {
    int64_t at = head_.indexOf("\r\n");
    if (head_.isEmpty() || at < 0) return;
    while (at + 2 < head_.size()) {
        const int64_t start = at + 2;
        int64_t end = head_.indexOf("\r\n", start);
        if (end < 0) end = head_.size();
        const int64_t colon = head_.indexOf(':', start);
        // The search for ':' may run into a later line, which the upper bound rejects. It also
        // skips a line with nothing behind its colon, and the lower bound one with an empty name.
        if (colon > start && colon < end - 1) {
            headers.emplace_back(trimmed(head_, start, colon), trimmed(head_, colon + 1, end));
        }
        at = end;
    }
    if (contentLength_ >= 0) {
        util::String value;
        value.format("%" APR_INT64_T_FMT, contentLength_);
        headers.emplace_back(util::String("Content-Length"), value);
    }
}

}  // namespace technology::ws::filter
