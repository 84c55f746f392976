// The response stage for handlers that write the HTTP head themselves inside the body: it
// collects the head across sends until its empty line, hands the filters after it only the body,
// lets the request read and change the head's lines and status, and writes head and body back
// into the server's fragment at each commit, with Content-Length recomputed from every size
// change made up to the first commit after the end of the head.
//
// One per request, owned by the request's filter chain; the inner fragment is the server's
// fragment of the current send. Threads: the server thread of the request.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "technology/webserver/filter/DataStreamFilter.h"
#include "util/ByteString.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology::ws::filter {

class HttpFilterWrapper : public DataStreamFilter, public DataFragment {
public:
    static constexpr int64_t READ_PIECE = 4096;
    using Headers = std::vector<std::pair<util::String, util::String>>;

    explicit HttpFilterWrapper(util::Log* log) : log_(log) {}
    ~HttpFilterWrapper() override;

    // The stage: the next stage gets this wrapper's body; the fragment given is not read.
    int32_t process(DataFragment* fragment) override;
    util::String describe() override { return util::String("HTTP"); }

    // The fragment the filters after this stage see: positions count in the body.
    void insertAt(int64_t offset, const util::String& text) override;
    void injectRelativeFragment(int64_t position, const util::ByteString& bytes) override;
    void setMarker(int64_t offset, const util::String& text) override;
    void setSlidingMarker(int64_t) override {}
    void clearSlidingMarker() override {}
    void forgetMarkers() override;
    bool hasPendingInsertions() override { return !markers_.empty(); }
    void injectAtAllMarkers() override;
    void truncate(int64_t position) override;
    void clear() override { replace(util::ByteString()); }
    bool read(uint8_t* buffer, int64_t& length) override;
    bool replace(const util::ByteString& bytes) override;
    bool containsEndOfStream() override { return inner_ != nullptr && inner_->containsEndOfStream(); }

    // Before each send's processing.
    void setInnerFragment(DataFragmentWithLength* fragment) { inner_ = fragment; }
    // Reads the current send's data whole into the head (until it is complete) and the body.
    void readCurrentFragment();
    // After the filters of each send: writes what is ready into the inner fragment (nothing
    // while the head is incomplete and more sends follow). The inner fragment's replace result.
    bool commit();

    // The head's header: Content-Length while its value is known, else the line's trimmed value.
    bool getResponseHeader(const char* name, util::String& value);
    // An empty value removes the first line of the name, another appends a line. Refused with a
    // warning before the head is complete and once it was committed.
    void setResponseHeader(const char* name, const util::String& value);
    // Replaces the status line (or puts one in front); false once the head was committed.
    bool setStatus(int32_t code, const util::String& reason);
    // The header lines after the status line, then Content-Length while its value is known.
    void getHeaders(Headers& headers);

    bool isHeadComplete() const { return headComplete_; }
    int64_t getHeadSize() const { return headSize_; }
    int64_t getContentLength() const { return contentLength_; }
    int64_t getBodyLength() const { return bodyLength_; }
    // The body the next commit writes (a direct response's data).
    void setBody(const util::ByteString& body) {
        body_ = body;
        absolutePosition_ = 0;
    }

private:
    void insertBytes(int64_t position, const uint8_t* bytes, int64_t count);
    void endOfHead();
    // The position of the line "name:" in the head (at its start or after a line end), or -1.
    int64_t findHeaderLine(const char* name) const;

    util::Log* log_;
    DataFragmentWithLength* inner_ = nullptr;
    util::ByteString head_;
    util::ByteString body_;
    int64_t posInFragment_ = 0;
    int64_t prevPosInFragment_ = 0;
    int64_t absolutePosition_ = 0;
    bool headComplete_ = false;
    bool headCommitted_ = false;
    int64_t contentLength_ = -1;
    int64_t headSize_ = 0;
    int64_t bodyLength_ = 0;
    std::vector<std::pair<int64_t, util::String>> markers_;
};

}  // namespace technology::ws::filter
