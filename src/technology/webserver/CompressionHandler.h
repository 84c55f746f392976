// How one request's response compression is handled around the injection: whether the body is
// decompressed before the filter chain reads it, whether the output is compressed again and with
// which encoding, how Content-Encoding and Vary are corrected, and, before the request reaches
// the application, whether the client's Accept-Encoding is taken away so that the agent
// compresses the injected page itself.
//
// Threads: belongs to one request and the thread that serves it.
#pragma once

#include "util/String.h"

namespace util {
class Log;
}

namespace technology::ws {

class Request;

namespace filter {
class GzipFilterWrapper;
}

class CompressionHandler {
public:
    CompressionHandler(util::Log* log, Request& request) : log_(log), request_(request) {}

    void enable() { enabled_ = true; }
    // Before the request is handled: takes a gzip or deflate Accept-Encoding away.
    void prepareAcceptEncoding();
    // The module says the body is compressed with encoding though no Content-Encoding says so.
    void setCompressedWith(const util::String& encoding);
    // From an enclosing request.
    void mergeFrom(const CompressionHandler& other);
    bool isAcceptEncodingRemoved() const { return acceptEncodingRemoved_; }
    // Once the response headers are known.
    void initialize(bool compressInjectedResponse);
    void fixResponseHeaders();
    // Appends the decompressing or compressing stage and the layer after it.
    void createGzipFilter(bool insertBefore);
    // After the chain ran on a fragment: a body that the gzip stage could not read goes out as it
    // came, and so gets its Content-Encoding back where the stage was to take it away; true when
    // the stage passes the body unchanged.
    bool keepEncodingOfUnreadBody();
    // A stage that sends the body decompressed has not settled yet whether it can: the head,
    // whose Content-Encoding it took away, must not go out before (a server module holds back
    // what carries no body data until then).
    bool headWaitsForBody() const;

    bool isInitialized() const { return initialized_; }
    bool decompresses() const { return decompress_; }
    bool recompresses() const { return recompress_; }
    // A gzip stage goes into the chain.
    bool hasGzipStage() const { return isGzip_ || isDeflate_; }
    const util::String& getCompressWith() const { return compressWith_; }

private:
    util::Log* log_;
    Request& request_;
    bool initialized_ = false;
    bool enabled_ = false;
    util::String compressWith_;
    bool acceptEncodingRemoved_ = false;
    bool compressedWithoutHeader_ = false;
    util::String contentEncoding_;
    bool decompress_ = false;
    bool recompress_ = false;
    bool compressInjectedResponse_ = true;
    bool isGzip_ = false;
    bool isDeflate_ = false;
    filter::GzipFilterWrapper* gzipStage_ = nullptr;  // in the request's chain, which owns it
    bool encodingKept_ = false;
};

}  // namespace technology::ws
