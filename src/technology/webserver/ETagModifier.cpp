/*
 * Rewrites validators in both directions, with handleOutgoing and handleIncoming as the entry
 * points. Outgoing, a tag is marked or made from the date, and the date moves back; incoming,
 * handleCondition recognises the marker, moves the date forward and compares it with the tag to
 * tell a made one from a server's own. The two directions must therefore use the same marker, the
 * same shift and the same etagFromDate.
 */
#include "technology/webserver/ETagModifier.h"

#include <apr_date.h>
#include <apr_time.h>

#include "technology/webserver/Request.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/Log.h"

namespace technology::ws {

namespace {

// APR_DATE_BAD (0) for a text that is no HTTP date.
apr_time_t parseDate(const util::String& text) { return apr_date_parse_http(text.c_str()); }

}  // namespace

// Looks only at the closing quote, so weak tags work too: with the marker "qv", W/"abc" becomes
// W/"abcqv" and a bare abc becomes abcqv.
util::String ETagModifier::appendMarker(const util::String* etag) const {
    if (etag == nullptr) return util::String("\"") + marker_ + "\"";
    if (etag->endsWith("\"")) return etag->substring(0, etag->length() - 1) + marker_ + "\"";
    return *etag + marker_;
}

util::String ETagModifier::removeMarker(const util::String* etag) const {
    if (etag == nullptr) return util::String();
    const util::String quoted = marker_ + "\"";
    if (etag->endsWith(quoted)) return etag->substring(0, etag->length() - quoted.length()) + "\"";
    if (etag->endsWith(marker_)) return etag->substring(0, etag->length() - marker_.length());
    return *etag;
}

bool ETagModifier::isMarked(const util::String& etag) const {
    const bool marked = etag.endsWith(marker_ + "\"") || etag.endsWith(marker_);
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                     "compare to \"%s\" of app config: etag was%s modified on this agent", marker_.c_str(),
                     marked ? "" : " not");
    return marked;
}

// Works on seconds since 1970: "Thu, 01 Jan 1970 00:01:40 GMT" with the marker "qv" gives "100qv",
// quotes included.
util::String ETagModifier::etagFromDate(const util::String& date) const {
    if (date.isEmpty()) return util::String();
    const apr_time_t time = parseDate(date);
    if (time == APR_DATE_BAD) return util::String();
    util::String seconds("\"");
    seconds.append(util::String::valueOf(static_cast<int64_t>(apr_time_sec(time)))).append("\"");
    return appendMarker(&seconds);
}

// APR times count microseconds while the written date has whole seconds, so a shift below
// ONE_SECOND could vanish in the text.
util::String ETagModifier::shiftDate(const util::String* date, int64_t microseconds) {
    if (date == nullptr) return util::String();
    const apr_time_t time = parseDate(*date);
    if (time == APR_DATE_BAD) return *date;
    char text[APR_RFC822_DATE_LEN];
    if (apr_rfc822_date(text, time + microseconds) != APR_SUCCESS) return *date;
    return util::String(text);
}

bool ETagModifier::handleCondition(const char* header, const char* dateHeader) {
    util::String value;
    if (!request_.getRequestHeader(header, value)) return false;
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "found header %s: %s", header, value.c_str());
    if (isMarked(value)) {
        util::String date;
        if (dateHeader != nullptr && request_.getRequestHeader(dateHeader, date)) {
            QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "found header %s: %s", dateHeader,
                             date.c_str());
            const util::String restored = shiftDate(&date, ONE_SECOND);
            // A response dated 00:01:40 went out with the tag "100qv" and the date 00:01:39. When
            // both come back, the restored date yields the same tag, which proves it was made
            // here; the server never issued it, so only the date condition is passed on.
            const bool created = value.equals(etagFromDate(restored));
            QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "ETag is%s created", created ? "" : " not");
            if (created) request_.removeRequestHeader(header);
            request_.setRequestHeader(dateHeader, restored);
            if (created) return true;
        }
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "modifiy incoming ETag");
        // Hands on the tag as the client sent it, marker included, before the request header loses
        // the marker.
        if (request_.returnsConditionalEntityTag()) request_.setResponseHeader(QUIRKS_HEADER, value);
        request_.setRequestHeader(header, removeMarker(&value));
        return true;
    }
    // If-Range may hold a date instead of a tag. A foreign tag is no date, so shiftDate returns it
    // unchanged.
    if (dateHeader == nullptr) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "try to modify If-Range header");
        request_.setRequestHeader(header, shiftDate(&value, ONE_SECOND));
        return true;
    }
    return false;
}

void ETagModifier::handleIncoming() {
    if (WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_SUPPRESS_HEADER_MODIFICATION)) return;
    handleCondition("If-Match", "If-Unmodified-Since");
    handleCondition("If-Range", nullptr);
    // False also means that If-None-Match was absent, so an If-Modified-Since sent alone is
    // removed as well. An unmarked If-Match, by contrast, stays, since its result is ignored.
    if (!handleCondition("If-None-Match", "If-Modified-Since")) {
        request_.removeRequestHeader("If-None-Match");
        request_.removeRequestHeader("If-Modified-Since");
    }
}

util::String ETagModifier::handleOutgoing() {
    util::String lastModified;
    util::String etag;
    const bool hasDate = request_.getResponseHeader("Last-Modified", lastModified);
    const bool hasEtag = request_.getResponseHeader("ETag", etag);
    const bool debug = WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_REQUESTS);
    if (hasEtag) {
        if (debug)
            QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "%s: modify outgoing ETag",
                             request_.toString().c_str());
        request_.setResponseHeader("ETag", appendMarker(&etag));
    } else if (hasDate) {
        if (debug)
            QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "%s: creating new ETag",
                             request_.toString().c_str());
        request_.setResponseHeader("ETag", etagFromDate(lastModified));
    }
    if (hasDate) request_.setResponseHeader("Last-Modified", shiftDate(&lastModified, -ONE_SECOND));
    // Made from the date before the shift, since lastModified still holds the server's value;
    // handleCondition compares against that same second. It is returned even when the response had
    // its own ETag.
    return hasDate ? etagFromDate(lastModified) : util::String();
}

}  // namespace technology::ws
