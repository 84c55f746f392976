// Keeps a client or cache from mixing an injected page with the page the server holds: the
// response validators of an injected application are marked as "modified on this agent", and
// the marks are undone on incoming conditional requests before the server sees them.
//
// Outgoing: the ETag gets the marker appended inside its quotes (a response with only
// Last-Modified gets an ETag made from that date), and Last-Modified moves back one second.
// Incoming: marked If-Match, If-Range and If-None-Match lose the marker, ETags made from a date
// are dropped, date conditions move forward one second again; conditions that do not come from
// this agent are removed, so that the server answers with the full page.
//
// Dates are parsed by APR-util's HTTP date parser and written in the RFC 1123 form.
//
// Threads: belongs to one request and the thread that serves it.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {
class Log;
}

namespace technology::ws {

class Request;

class ETagModifier {
public:
    static constexpr const char* QUIRKS_HEADER = "X-quorvanel-etag-quirks";
    static constexpr const char* CREATED_QUIRKS_HEADER = "X-quorvanel-created-etag-quirks";
    static constexpr int64_t ONE_SECOND = 1000000;

    ETagModifier(util::Log* log, Request& request, const util::String& marker)
        : log_(log), request_(request), marker_(marker) {}

    // A null etag counts as absent.
    util::String appendMarker(const util::String* etag) const;
    util::String removeMarker(const util::String* etag) const;
    bool isMarked(const util::String& etag) const;
    // The date's whole seconds in double quotes, marked; empty for a value that is no HTTP date.
    util::String etagFromDate(const util::String& date) const;
    // The date moved by microseconds; a value that is no HTTP date unchanged; null: empty.
    static util::String shiftDate(const util::String* date, int64_t microseconds);

    // dateHeader may be null (the If-Range case). True when it handled the header.
    bool handleCondition(const char* header, const char* dateHeader);
    // On the request headers, before the server sees them.
    void handleIncoming();
    // On the response headers; returns the ETag made from Last-Modified (empty without one).
    util::String handleOutgoing();

private:
    util::Log* log_;
    Request& request_;
    util::String marker_;
};

}  // namespace technology::ws
