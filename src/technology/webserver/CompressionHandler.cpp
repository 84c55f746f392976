/*
 * Decides for one request whether the response body is unpacked before the filter chain reads it
 * and packed again afterwards, and keeps Content-Encoding and Vary in step with that. The calls
 * before the response leave a wanted encoding and two flags; initialize combines these with the
 * response's own Content-Encoding into decompress_, recompress_ and the gzip or deflate choice.
 * fixResponseHeaders and createGzipFilter act on that choice, so they do nothing before initialize
 * has run. Once the chain runs, headWaitsForBody and keepEncodingOfUnreadBody ask the stage
 * whether it could read the body.
 */
#include "technology/webserver/CompressionHandler.h"

#include <memory>

#include "technology/webserver/Request.h"
#include "technology/webserver/filter/GzipFilterWrapper.h"
#include "technology/webserver/filter/LookaheadFragment.h"
#include "technology/webserver/filter/SlidingFragment.h"
#include "technology/webserver/filter/WrappingFilter.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/ArrayList.h"
#include "util/SecretMasking.h"

namespace technology::ws {

namespace {

bool containsIgnoringCase(const util::String& text, const char* part) { return text.indexOfIgnoreCase(part) >= 0; }

}  // namespace

// The encoding is kept in compressWith_ because the header is gone afterwards and initialize needs
// to know what the client accepts. Gzip wins over deflate: "deflate, gzip, br" gives "gzip". With
// neither in it, as in "br", the header stays and nothing is recorded.
void CompressionHandler::prepareAcceptEncoding() {
    if (!enabled_ || WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_SUPPRESS_HEADER_MODIFICATION)) return;
    util::String accepted;
    if (!request_.getRequestHeader("Accept-Encoding", accepted)) return;
    const char* encoding = nullptr;
    if (containsIgnoringCase(accepted, "gzip")) {
        encoding = "gzip";
    } else if (containsIgnoringCase(accepted, "deflate")) {
        encoding = "deflate";
    } else {
        return;
    }
    compressWith_ = encoding;
    request_.removeRequestHeader("Accept-Encoding");
    acceptEncodingRemoved_ = true;
}

// The flag makes initialize choose decompression for a response without Content-Encoding; the
// encoding alone would mean a plain body that may be packed.
void CompressionHandler::setCompressedWith(const util::String& encoding) {
    compressWith_ = encoding;
    compressedWithoutHeader_ = true;
}

// Only adds: a flag already set here stays set, and an empty encoding in other leaves this one
// alone. To influence the gzip stage it must come before initialize, which reads these fields.
void CompressionHandler::mergeFrom(const CompressionHandler& other) {
    if (other.acceptEncodingRemoved_) acceptEncodingRemoved_ = true;
    if (other.compressedWithoutHeader_) compressedWithoutHeader_ = true;
    if (!other.compressWith_.isEmpty()) compressWith_ = other.compressWith_;
}

void CompressionHandler::initialize(bool compressInjectedResponse) {
    initialized_ = true;
    compressInjectedResponse_ = compressInjectedResponse;
    if (!request_.getResponseHeader("Content-Encoding", contentEncoding_)) contentEncoding_.clear();
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                     "initialize compression handler: Accept-Encoding header %sremoved, shouldCompressWithThisType: "
                     "'%s'; Content-Encoding header: '%s', compressInjectedResponse: %s",
                     acceptEncodingRemoved_ ? "" : "not ", compressWith_.c_str(), contentEncoding_.c_str(),
                     compressInjectedResponse ? "true" : "false");
    // The response's own encoding takes precedence over the one kept from the client. "gzip" with
    // compressInjectedResponse true sets decompress_ and recompress_ and leaves compressWith_ at
    // "gzip"; with false only decompress_ is set and compressWith_ ends empty. "br" sets
    // decompress_ as well but matches neither kind below, so no gzip stage follows.
    if (!contentEncoding_.isEmpty()) {
        compressWith_.clear();
        decompress_ = true;
    } else {
        // Without the header the body counts as plain unless setCompressedWith or a merge said
        // otherwise, and the kept encoding is the one to pack with. If there is none, nothing is
        // left to do.
        contentEncoding_ = compressWith_;
        if (contentEncoding_.isEmpty()) return;
        decompress_ = compressedWithoutHeader_;
    }
    recompress_ = compressInjectedResponse;
    if (decompress_ || recompress_) {
        util::String lower = contentEncoding_.deepCopy();
        lower.toLowerCase();
        isGzip_ = lower.indexOf("gzip") >= 0;
        isDeflate_ = lower.indexOf("deflate") >= 0;
        if (isGzip_ || isDeflate_) {
            if (decompress_ && !recompress_) {
                compressWith_.clear();
            } else {
                compressWith_ = contentEncoding_;
            }
        }
    } else {
        isGzip_ = false;
        isDeflate_ = false;
    }
}

// A body that is unpacked and packed again leaves with the encoding it came with, so only the two
// one-way cases change headers.
void CompressionHandler::fixResponseHeaders() {
    // The headers describe what the gzip stage does to the body; without one the body leaves as
    // it came, and so do they.
    if (!hasGzipStage()) return;
    const bool debug = WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_INJECTION);
    const util::String name = debug ? request_.toString() : util::String();
    util::String vary;
    const bool hasVary = request_.getResponseHeader("Vary", vary);
    if (decompress_ && !recompress_) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "%s: Discarding Content-Encoding header",
                         name.c_str());
        request_.removeResponseHeader("Content-Encoding");
        if (!hasVary) return;
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                         "%s: Adapting Vary response header '%s' to remove Accept-Encoding (if any)", name.c_str(),
                         vary.c_str());
        // The body sent no longer varies with Accept-Encoding, so that element goes and the others
        // keep their order: "Cookie,Accept-Encoding" becomes "Cookie".
        util::ArrayList<util::String> elements;
        vary.split(',', true, elements);
        util::String kept;
        for (uint64_t i = 0; i < elements.size(); ++i) {
            if (elements.get(i).equalsIgnoreCase("Accept-Encoding")) continue;
            if (!kept.isEmpty()) kept.append(", ");
            kept.append(elements.get(i));
        }
        request_.setResponseHeader("Vary", kept);
    } else if (!decompress_ && recompress_) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "%s: Setting Content-Encoding to '%s'",
                         name.c_str(), contentEncoding_.c_str());
        request_.setResponseHeader("Content-Encoding", contentEncoding_);
        // The packed body suits only clients that accept its encoding, so caches must learn that
        // the answer depends on Accept-Encoding. A "*" already covers every header and is left
        // alone.
        if (!hasVary) {
            QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "%s: Setting Vary response header to '%s'",
                             name.c_str(), "Accept-Encoding");
            request_.setResponseHeader("Vary", "Accept-Encoding");
        } else if (!containsIgnoringCase(vary, "Accept-Encoding") && vary.indexOf('*') < 0) {
            vary.append(", Accept-Encoding");
            QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "%s: Changing Vary response header to '%s'",
                             name.c_str(), vary.c_str());
            request_.setResponseHeader("Vary", vary);
        }
    }
}

// Only isGzip_ is handed to the stage, so false there means deflate, and gzip wins if the encoding
// text names both.
void CompressionHandler::createGzipFilter(bool insertBefore) {
    if (!isGzip_ && !isDeflate_) return;
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "Creating Gzip filter wrapper for request to %s",
                     util::maskQuerySecrets(request_.getUrl().getPath()).c_str());
    filter::FilterChain& chain = request_.getFilterChain();
    auto stage = std::make_unique<filter::GzipFilterWrapper>(log_, isGzip_, decompress_, recompress_);
    // Taken before the move, which hands ownership to the chain; the pointer is good only while
    // the chain keeps the stage.
    gzipStage_ = stage.get();
    chain.append(std::move(stage));
    if (insertBefore) {
        chain.append(std::make_unique<filter::WrappingFilter>(std::make_unique<filter::SlidingFragment>()));
    } else {
        chain.append(std::make_unique<filter::WrappingFilter>(std::make_unique<filter::LookaheadFragment>()));
    }
}

// Only when the body is unpacked and not packed again was Content-Encoding removed, so only then
// can the head still need it back.
bool CompressionHandler::headWaitsForBody() const {
    return gzipStage_ != nullptr && decompress_ && !recompress_ && !gzipStage_->hasDecided();
}

bool CompressionHandler::keepEncodingOfUnreadBody() {
    if (gzipStage_ == nullptr || !gzipStage_->isPassedUnchanged()) return false;
    // When the body was to be packed again, fixResponseHeaders left Content-Encoding in place and
    // there is nothing to restore. encodingKept_ limits the restoring to one time; later calls
    // still return true.
    if (encodingKept_ || !decompress_ || recompress_) return true;
    encodingKept_ = true;
    // The head waited for this decision (headWaitsForBody).
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                     "%s: Restoring Content-Encoding '%s' of a body passed unchanged", request_.toString().c_str(),
                     contentEncoding_.c_str());
    request_.setResponseHeader("Content-Encoding", contentEncoding_);
    return true;
}

}  // namespace technology::ws
