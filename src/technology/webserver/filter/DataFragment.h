// A piece of response data as the response filters see it: read chunk by chunk, with operations
// to insert text, to note insertion points, to cut and to replace the data.
//
// Positions and lengths are signed 64-bit byte counts. The current chunk is the data the last
// successful read returned; a relative offset counts from its first byte and may be negative
// (before it) or lie beyond it. A fragment that cannot honour an operation logs one severe line
// through logUnexpectedCall and does nothing else.
//
// Threads: a fragment belongs to the one server thread that handles its request.
#pragma once

#include <cstdint>

#include "util/ByteString.h"
#include "util/Log.h"
#include "util/String.h"

namespace technology::ws::filter {

class DataFragment {
public:
    virtual ~DataFragment();

    // Inserts text at a position relative to the current chunk.
    virtual void insertAt(int64_t offset, const util::String& text) = 0;
    // Inserts bytes at an absolute position counted from the start of this fragment's data.
    virtual void injectRelativeFragment(int64_t position, const util::ByteString& bytes) = 0;
    // Notes that text is to go at a position relative to the current chunk, without inserting it.
    virtual void setMarker(int64_t offset, const util::String& text) = 0;
    // Marks the position count bytes before the end of the current chunk as the start of a
    // possible match; replaces an earlier sliding marker.
    virtual void setSlidingMarker(int64_t count) = 0;
    virtual void clearSlidingMarker() = 0;
    // Drops every noted marker and releases withheld data unchanged.
    virtual void forgetMarkers() = 0;
    // True while markers are noted or data is withheld.
    virtual bool hasPendingInsertions() = 0;
    // Inserts the text of every noted marker and releases withheld data with the texts in it.
    virtual void injectAtAllMarkers() = 0;
    // Drops all data after the absolute position.
    virtual void truncate(int64_t position) = 0;
    // replace with no bytes.
    virtual void clear();
    // Copies the next chunk into buffer; length is the capacity in and the bytes delivered out.
    // False when this fragment has no more data.
    virtual bool read(uint8_t* buffer, int64_t& length) = 0;
    // Replaces the whole data of the fragment; true on success.
    virtual bool replace(const util::ByteString& bytes) = 0;
    // True when the end of the response body lies in this fragment.
    virtual bool containsEndOfStream() = 0;
};

// A server module's fragment: it knows its length, which corrects Content-Length.
class DataFragmentWithLength : public DataFragment {
public:
    virtual int64_t getLength() = 0;
};

// "Unexpected call to <className>::<operation> => HTML injection may not work as expected" at
// severe level (nothing without a log).
void logUnexpectedCall(util::Log* log, const char* className, const char* operation);

}  // namespace technology::ws::filter
