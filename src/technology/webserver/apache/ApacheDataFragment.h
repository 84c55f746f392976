// The response data of one bucket brigade as the request's filter chain sees it, and the texts
// that describe brigades, buckets and filter chains in log lines.
//
// The fragment reads the brigade's data buckets in ring order (metadata buckets are skipped, an
// end-of-stream bucket ends the data) and changes the brigade in place: inserted bytes become new
// heap buckets made with the connection's bucket allocator, buckets are split where an insertion
// or a cut falls inside one, cut and replaced buckets are destroyed. The brigade is not owned.
// Buckets are read and split through their type's functions; the ring is walked with the
// standard offsets, not with the runtime's ring macros.
//
// Positions count from the brigade's first data byte. Bytes inserted at or before the read
// position are not read again; after a cut reading goes on at the cut at the latest, after a
// replacement behind the new data (it is the pass's output).
//
// Threads: the request's server thread.
#pragma once

#include <cstdint>

#include "technology/webserver/apache/ServerFunctions.h"
#include "technology/webserver/filter/DataFragment.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology::apache {

// "resource", "content_set", "protocol", "transcode", "connection", "network" for the server's
// filter types 10 to 60; any other number in decimal.
util::String filterTypeName(int32_t type);

// The bytes as one double-quoted literal: control bytes, 127 and bytes from 128 as "\x" with two
// lower-case hex digits, the double quote, the apostrophe and the backslash behind a backslash,
// and a hex digit that follows a hex escape behind two double quotes ("" ends and restarts the
// literal); the same as ws::quoteForLog.
util::String escapeBytes(const uint8_t* bytes, int64_t length);

// "output filters: (...), proto output filters: (...), connection output filters: (...)" with the
// names of each chain joined by ", " ("(null)" for a nameless filter); the input form likewise.
util::String describeOutputFilters(request_rec* record);
util::String describeInputFilters(request_rec* record);

// "Current Bucket Brigade:" and a line per bucket (its kind, a data bucket's bytes after a
// blocking read) at debug level.
void dumpBucketBrigade(util::Log* log, apr_bucket_brigade* brigade);

// The brigade's ring: its sentinel, its first bucket, a bucket's successor.
apr_bucket* brigadeSentinel(apr_bucket_brigade* brigade);
apr_bucket* firstBucket(apr_bucket_brigade* brigade);
apr_bucket* nextBucket(apr_bucket* bucket);
bool isEndOfStream(const apr_bucket* bucket);
bool isMetadata(const apr_bucket* bucket);

class ApacheDataFragment : public ws::filter::DataFragmentWithLength {
public:
    static constexpr int64_t LARGEST_LENGTH = INT64_MAX;

    // log may be null; record gives the connection's bucket allocator.
    ApacheDataFragment(util::Log* log, request_rec* record, apr_bucket_brigade* brigade);
    ~ApacheDataFragment() override;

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
    // The sum of the bucket lengths; -1 when one is unknown.
    int64_t getLength() override;

    // "bucket/<type>" per bucket joined by "+", each with "(<quoted bytes>)" or "(length:<n>)" when
    // its length is known.
    static util::String describeBuckets(apr_bucket_brigade* brigade);

private:
    // Reads bucket into data_ and dataLength_; false (length 0) when the read failed.
    bool readBucket(apr_bucket* bucket);
    // The bucket's length, capped; -1 when unknown.
    int64_t bucketLength(const apr_bucket* bucket);
    // The length, reading a bucket of unknown length first.
    int64_t knownLength(apr_bucket* bucket);
    // The first data bucket from bucket on (metadata other than end-of-stream skipped), or the
    // sentinel.
    apr_bucket* dataBucketFrom(apr_bucket* bucket);
    // Splits bucket at offset; the second part, or null when the bucket cannot split.
    apr_bucket* splitAt(apr_bucket* bucket, int64_t offset);
    // A heap bucket with a copy of the bytes linked in at the absolute position; null for none.
    apr_bucket* insertBucket(int64_t position, const uint8_t* bytes, int64_t length);
    void insertBytes(int64_t position, const uint8_t* bytes, int64_t length);
    void destroyBucket(apr_bucket* bucket);
    // Finds the bucket and offset of the read position again after the ring changed.
    void relocate();

    apr_bucket_brigade* brigade_;
    request_rec* record_;
    // The bucket being read and the offset of its next byte.
    apr_bucket* cursor_;
    int64_t readOffset_ = 0;
    // Absolute positions of the next byte to read and of the last read's first byte.
    int64_t position_ = 0;
    int64_t chunkStart_ = 0;
    // The cursor bucket's data, once read.
    const char* data_ = nullptr;
    int64_t dataLength_ = 0;
    bool loadTried_ = false;
    bool loaded_ = false;
    util::Log* log_;
};

}  // namespace technology::apache
