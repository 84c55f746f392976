/*
 * Presents the data in an Apache bucket brigade as one run of bytes that can be read in chunks and
 * edited in place by position. Positions count data bytes only; metadata buckets are stepped over
 * and stay where they are. read moves a cursor (bucket and offset) along with position_ and notes
 * in chunkStart_ where the latest chunk began, which insertAt builds on. Insertions, truncate and
 * replace change the ring of buckets, correct these two positions and then call relocate, because
 * the old cursor may point at a split or freed bucket. The free functions walk and describe
 * brigades and filter chains.
 */
#include "technology/webserver/apache/ApacheDataFragment.h"

#include <cstddef>
#include <cstring>
#include <limits>

#include "technology/webserver/Request.h"
#include "technology/webserver/foundation/QuoteForLog.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/Log.h"

namespace technology::apache {

namespace {

// APR marks a bucket whose length is not known before reading with all bits set.
constexpr apr_size_t UNKNOWN_LENGTH = static_cast<apr_size_t>(-1);
constexpr const char* CLASS_NAME = "ApacheDataFragment";

// Both neighbours are reached through at's old link, so at->link.next has to be overwritten last.
void linkAfter(apr_bucket* at, apr_bucket* bucket) {
    bucket->link.next = at->link.next;
    bucket->link.prev = at;
    at->link.next->link.prev = bucket;
    at->link.next = bucket;
}

// With the sentinel as at, this appends to the end of the brigade.
void linkBefore(apr_bucket* at, apr_bucket* bucket) {
    bucket->link.next = at;
    bucket->link.prev = at->link.prev;
    at->link.prev->link.next = bucket;
    at->link.prev = bucket;
}

// The bucket's own links are left as they were; only its neighbours forget it.
void unlink(apr_bucket* bucket) {
    bucket->link.prev->link.next = bucket->link.next;
    bucket->link.next->link.prev = bucket->link.prev;
}

// The bucket's bytes where they can be reached without reading; null otherwise.
const char* reachableBytes(const apr_bucket* bucket) {
    const char* name = bucket->type != nullptr ? bucket->type->name : nullptr;
    if (name == nullptr || bucket->data == nullptr) return nullptr;
    // The payload's layout depends on the bucket type: a heap bucket points to a descriptor with a
    // base address, a transient or immortal one directly to the bytes. start is added because
    // buckets that came from a split share one payload.
    if (std::strcmp(name, "HEAP") == 0) return static_cast<const apr_bucket_heap*>(bucket->data)->base + bucket->start;
    if (std::strcmp(name, "TRANSIENT") == 0 || std::strcmp(name, "IMMORTAL") == 0) {
        return static_cast<const char*>(bucket->data) + bucket->start;
    }
    if (std::strcmp(name, "MMAP") == 0) {
        const apr_mmap_t* map = static_cast<const apr_bucket_mmap*>(bucket->data)->mmap;
        return map != nullptr ? static_cast<const char*>(map->mm) + bucket->start : nullptr;
    }
    return nullptr;
}

void describeChain(util::String& text, const ap_filter_t* filter) {
    bool first = true;
    for (; filter != nullptr; filter = filter->next) {
        if (!first) text.append(", ");
        first = false;
        text.append(filter->frec != nullptr && filter->frec->name != nullptr ? filter->frec->name : "(null)");
    }
}

}  // namespace

util::String filterTypeName(int32_t type) {
    switch (type) {
        case 10:
            return "resource";
        case 20:
            return "content_set";
        case 30:
            return "protocol";
        case 40:
            return "transcode";
        case 50:
            return "connection";
        case 60:
            return "network";
        default:
            // Apache modules also register at values in between, such as 55, which come out as the
            // plain number.
            break;
    }
    util::String text;
    text.format("%d", type);
    return text;
}

util::String escapeBytes(const uint8_t* bytes, int64_t length) { return ws::quoteForLog(bytes, length); }

namespace {

using Chain = ap_filter_t* request_rec::*;

// One direction's chains: the request's, its protocol's and its connection's.
util::String describeFilters(request_rec* record, const char* direction, Chain own, Chain proto,
                             ap_filter_t* conn_rec::*connection) {
    util::String text;
    text.format("%s filters: (", direction);
    // Without a record or a connection the parentheses stay empty, so the text keeps its shape.
    if (record != nullptr) describeChain(text, record->*own);
    text.append("), proto ");
    text.append(direction);
    text.append(" filters: (");
    if (record != nullptr) describeChain(text, record->*proto);
    text.append("), connection ");
    text.append(direction);
    text.append(" filters: (");
    if (record != nullptr && record->connection != nullptr) describeChain(text, record->connection->*connection);
    text.append(")");
    return text;
}

}  // namespace

util::String describeOutputFilters(request_rec* record) {
    return describeFilters(record, "output", &request_rec::output_filters, &request_rec::proto_output_filters,
                           &conn_rec::output_filters);
}

util::String describeInputFilters(request_rec* record) {
    return describeFilters(record, "input", &request_rec::input_filters, &request_rec::proto_input_filters,
                           &conn_rec::input_filters);
}

// The sentinel is no real bucket but an address chosen so that its link field falls on the
// brigade's list head. Only link may be touched through it, so walks compare against it before
// they look at a bucket's type or length.
apr_bucket* brigadeSentinel(apr_bucket_brigade* brigade) {
    return reinterpret_cast<apr_bucket*>(reinterpret_cast<char*>(&brigade->list) - offsetof(apr_bucket, link));
}

// In an empty brigade this is the sentinel.
apr_bucket* firstBucket(apr_bucket_brigade* brigade) { return brigade->list.next; }

apr_bucket* nextBucket(apr_bucket* bucket) { return bucket->link.next; }

// Identified by the address of the server's type object. APR flags this type as metadata too, so
// code that must tell the two apart tests for end-of-stream first.
bool isEndOfStream(const apr_bucket* bucket) {
    return bucket->type != nullptr && bucket->type == server().apr_bucket_type_eos;
}

bool isMetadata(const apr_bucket* bucket) { return bucket->type != nullptr && bucket->type->is_metadata != 0; }

void dumpBucketBrigade(util::Log* log, apr_bucket_brigade* brigade) {
    // Leaving early matters beyond speed: the reads below can block and can change the buckets.
    if (!util::Log::isLoggable(log, util::Log::DEBUG)) return;
    log->log(util::Log::DEBUG, "Current Bucket Brigade:");
    apr_bucket* sentinel = brigadeSentinel(brigade);
    // The next bucket is fetched after the current one was read, so a remainder that the read
    // split off behind it is shown as well.
    for (apr_bucket* bucket = firstBucket(brigade);; bucket = nextBucket(bucket)) {
        // Cut to 32 bits to fit the %08x format, so on a 64-bit platform this is only the lower
        // half of the address.
        const auto address = static_cast<unsigned>(reinterpret_cast<uintptr_t>(bucket));
        if (bucket == sentinel) {
            log->log(util::Log::DEBUG, "bucket %08x: type = %s", address, "sentinel");
            return;
        }
        if (isEndOfStream(bucket)) {
            log->log(util::Log::DEBUG, "bucket %08x: type = %s", address, "eos");
            continue;
        }
        if (isMetadata(bucket)) {
            log->log(util::Log::DEBUG, "bucket %08x: type = %s", address, "meta-data");
            continue;
        }
        log->log(util::Log::DEBUG, "bucket %08x: type = %s", address, "normal");
        const char* data = nullptr;
        apr_size_t length = 0;
        if (bucket->type->read(bucket, &data, &length, APR_BLOCK_READ) == APR_SUCCESS) {
            // The precision of "%.*s" is an int, so a longer bucket is shown only up to that size.
            const int shown = length > static_cast<apr_size_t>(std::numeric_limits<int>::max())
                                  ? std::numeric_limits<int>::max()
                                  : static_cast<int>(length);
            log->log(util::Log::DEBUG, "Complete bucket data: %.*s", shown, data != nullptr ? data : "");
        } else {
            log->log(util::Log::DEBUG, "Could not read bucket.");
        }
    }
}

ApacheDataFragment::ApacheDataFragment(util::Log* log, request_rec* record, apr_bucket_brigade* brigade)
    : brigade_(brigade), record_(record), log_(log) {
    // The first data bucket is read at once. loadTried_ is set even if that read fails, so that
    // read() ends the data there instead of trying again.
    cursor_ = dataBucketFrom(firstBucket(brigade_));
    if (cursor_ != brigadeSentinel(brigade_) && !isEndOfStream(cursor_)) loaded_ = readBucket(cursor_);
    loadTried_ = cursor_ != brigadeSentinel(brigade_) && !isEndOfStream(cursor_);
}

ApacheDataFragment::~ApacheDataFragment() {}

// Returns a data bucket, the end-of-stream bucket or the sentinel. Callers have to rule out the
// last two before they read.
apr_bucket* ApacheDataFragment::dataBucketFrom(apr_bucket* bucket) {
    apr_bucket* sentinel = brigadeSentinel(brigade_);
    while (bucket != sentinel && !isEndOfStream(bucket) && isMetadata(bucket)) bucket = nextBucket(bucket);
    return bucket;
}

bool ApacheDataFragment::readBucket(apr_bucket* bucket) {
    const char* data = nullptr;
    apr_size_t length = 0;
    if (bucket->type == nullptr || bucket->type->read(bucket, &data, &length, APR_BLOCK_READ) != APR_SUCCESS) {
        // Clearing both fields keeps a pointer into an earlier bucket from being used after a
        // failure.
        data_ = nullptr;
        dataLength_ = 0;
        return false;
    }
    // The bytes still belong to the bucket, so data_ is good only until that bucket is changed or
    // destroyed.
    data_ = data;
    if (static_cast<uint64_t>(length) > static_cast<uint64_t>(LARGEST_LENGTH)) {
        util::Log::logAt(log_, util::Log::INFO,
                         "Apache delivered a huge bucket read result (length: %" APR_UINT64_T_FMT
                         " B) on read, capping to 8 EB",
                         static_cast<uint64_t>(length));
        dataLength_ = LARGEST_LENGTH;
    } else {
        dataLength_ = static_cast<int64_t>(length);
    }
    return true;
}

int64_t ApacheDataFragment::bucketLength(const apr_bucket* bucket) {
    // Has to come before the size check: where apr_size_t has 64 bits, the marker is also its
    // largest value and would be taken for a huge length.
    if (bucket->length == UNKNOWN_LENGTH) return -1;
    if (static_cast<uint64_t>(bucket->length) > static_cast<uint64_t>(LARGEST_LENGTH)) {
        util::Log::logAt(log_, util::Log::INFO,
                         "Apache delivered a huge bucket length (length: %" APR_UINT64_T_FMT " B), capping to 8 EB",
                         static_cast<uint64_t>(bucket->length));
        return LARGEST_LENGTH;
    }
    return static_cast<int64_t>(bucket->length);
}

// May block, unlike bucketLength. A bucket that cannot be read counts as 0 bytes, so position
// walks step over it.
int64_t ApacheDataFragment::knownLength(apr_bucket* bucket) {
    int64_t length = bucketLength(bucket);
    if (length >= 0) return length;
    // A bucket of unknown length (a pipe, a socket) learns its length when it is read.
    const char* data = nullptr;
    apr_size_t got = 0;
    if (bucket->type->read(bucket, &data, &got, APR_BLOCK_READ) != APR_SUCCESS) return 0;
    // The length is taken from the bucket again because the read may have cut it down to the part
    // now in memory, with the rest in a new bucket behind it.
    length = bucketLength(bucket);
    return length >= 0 ? length : 0;
}

// length holds the buffer's capacity on entry and the bytes copied on return. With buckets of 5
// and 10 bytes and a capacity of 8, the first call copies 5 and 3 and leaves position_ at 8 and
// readOffset_ at 3. The next call copies 7, and the one after that returns false.
bool ApacheDataFragment::read(uint8_t* buffer, int64_t& length) {
    const int64_t capacity = length;
    length = 0;
    // Set before anything is copied, so offsets given to insertAt count from the first byte of
    // this chunk.
    chunkStart_ = position_;
    apr_bucket* sentinel = brigadeSentinel(brigade_);
    while (length < capacity) {
        if (cursor_ == sentinel || isEndOfStream(cursor_)) break;
        if (!loadTried_) {
            loaded_ = readBucket(cursor_);
            loadTried_ = true;
        }
        // A bucket that cannot be read ends the data here.
        if (!loaded_) break;
        // The cursor leaves a used-up bucket only when more data is wanted. Empty buckets are
        // passed here as well.
        if (readOffset_ >= dataLength_) {
            cursor_ = dataBucketFrom(nextBucket(cursor_));
            readOffset_ = 0;
            loadTried_ = false;
            loaded_ = false;
            continue;
        }
        int64_t n = dataLength_ - readOffset_;
        if (n > capacity - length) n = capacity - length;
        std::memcpy(buffer + length, data_ + readOffset_, static_cast<size_t>(n));
        length += n;
        readOffset_ += n;
        position_ += n;
    }
    return length > 0;
}

// Finds the bucket and offset for position_ by walking from the front. With buckets of 5 and 10
// bytes, position 8 gives the second bucket at offset 3, position 5 the second at 0, and position
// 15 the second at 10.
void ApacheDataFragment::relocate() {
    apr_bucket* sentinel = brigadeSentinel(brigade_);
    int64_t remaining = position_;
    apr_bucket* bucket = dataBucketFrom(firstBucket(brigade_));
    apr_bucket* lastData = nullptr;
    while (bucket != sentinel && !isEndOfStream(bucket)) {
        // Once the position is reached, the length is only looked up. A bucket of unknown length
        // then ends the walk unread, so an edit does not block on data that nobody has asked for
        // yet.
        const int64_t length = remaining > 0 ? knownLength(bucket) : bucketLength(bucket);
        if (remaining < length || (remaining == 0 && length < 0)) break;
        remaining -= length;
        lastData = bucket;
        bucket = dataBucketFrom(nextBucket(bucket));
    }
    if ((bucket == sentinel || isEndOfStream(bucket)) && lastData != nullptr && remaining == 0) {
        // At the end of the data: the next read moves on from the last data bucket.
        cursor_ = lastData;
        readOffset_ = bucketLength(lastData);
    } else {
        cursor_ = bucket;
        readOffset_ = bucket == sentinel || isEndOfStream(bucket) ? 0 : remaining;
    }
    // Makes read() load the cursor's bucket afresh, because data_ may still point into a bucket
    // that was split or destroyed.
    loadTried_ = false;
    loaded_ = false;
}

// Returns the bucket that starts at offset, which APR links directly behind the shortened one, or
// null if the bucket stays whole.
apr_bucket* ApacheDataFragment::splitAt(apr_bucket* bucket, int64_t offset) {
    if (bucket->type->split(bucket, static_cast<apr_size_t>(offset)) != APR_SUCCESS) {
        // A bucket that cannot split unread (a pipe, a socket) can once its data is in memory.
        const char* data = nullptr;
        apr_size_t length = 0;
        // The second split goes through bucket->type again because reading can turn the bucket
        // into another type.
        if (bucket->type->read(bucket, &data, &length, APR_BLOCK_READ) != APR_SUCCESS ||
            bucket->type->split(bucket, static_cast<apr_size_t>(offset)) != APR_SUCCESS) {
            util::Log::logAt(log_, util::Log::WARNING, "ApacheDataFragment: cannot split a bucket of type %s",
                             bucket->type->name != nullptr ? bucket->type->name : "nullptr");
            return nullptr;
        }
    }
    return nextBucket(bucket);
}

// Returns the new bucket, or null if there was nothing to insert or none could be created.
// position must not be negative. With buckets of 5 and 10 bytes, position 5 links the new one
// behind the first, and position 8 splits the second into 3 and 7 bytes and puts it between them.
apr_bucket* ApacheDataFragment::insertBucket(int64_t position, const uint8_t* bytes, int64_t length) {
    if (length <= 0) return nullptr;
    apr_size_t size = static_cast<apr_size_t>(length);
    if (static_cast<uint64_t>(length) > static_cast<uint64_t>(std::numeric_limits<apr_size_t>::max())) {
        util::Log::logAt(log_, util::Log::WARNING, "ApacheDataFragment: cutting an insertion of %" APR_INT64_T_FMT " B",
                         length);
        size = std::numeric_limits<apr_size_t>::max();
    }
    apr_bucket_alloc_t* allocator = record_ != nullptr && record_->connection != nullptr
                                        ? record_->connection->bucket_alloc
                                        : brigade_->bucket_alloc;
    // Without a free function APR copies the bytes, so the caller keeps its buffer and may release
    // it afterwards.
    apr_bucket* inserted =
        server().apr_bucket_heap_create(reinterpret_cast<const char*>(bytes), size, nullptr, allocator);
    if (inserted == nullptr) return nullptr;
    apr_bucket* sentinel = brigadeSentinel(brigade_);
    int64_t remaining = position;
    for (apr_bucket* bucket = firstBucket(brigade_);; bucket = nextBucket(bucket)) {
        // A position beyond the data ends up here. The bytes go in front of the end-of-stream
        // bucket, since data behind it would come after the end of the response or request body.
        if (bucket == sentinel || isEndOfStream(bucket)) {
            linkBefore(bucket, inserted);
            return inserted;
        }
        if (isMetadata(bucket)) continue;
        // Holds only for position 0, because later boundaries return at the bottom of the loop.
        // The bytes then follow any leading metadata.
        if (remaining == 0) {
            linkBefore(bucket, inserted);
            return inserted;
        }
        const int64_t bucketBytes = knownLength(bucket);
        if (remaining < bucketBytes) {
            apr_bucket* second = splitAt(bucket, remaining);
            // If the bucket cannot be split, the bytes go in behind it as a whole.
            linkBefore(second != nullptr ? second : nextBucket(bucket), inserted);
            return inserted;
        }
        remaining -= bucketBytes;
        // Linking directly behind the bucket that ends here keeps the bytes ahead of metadata that
        // follows it, such as a flush.
        if (remaining == 0) {
            linkAfter(bucket, inserted);
            return inserted;
        }
    }
}

void ApacheDataFragment::insertBytes(int64_t position, const uint8_t* bytes, int64_t length) {
    if (length <= 0) return;
    if (position < 0) position = 0;
    if (insertBucket(position, bytes, length) == nullptr) return;
    // Bytes put in at or before the read position are not read again.
    if (position <= position_) position_ += length;
    // An insertion further inside the chunk leaves chunkStart_ alone, so later offsets into that
    // chunk have to count the inserted bytes.
    if (position <= chunkStart_) chunkStart_ += length;
    relocate();
}

// offset counts from the start of the chunk that read() delivered last, not from the start of the
// brigade.
void ApacheDataFragment::insertAt(int64_t offset, const util::String& text) {
    insertBytes(chunkStart_ + offset, reinterpret_cast<const uint8_t*>(text.c_str()), text.length());
}

// Here position counts from the start of the brigade's data, whatever has been read.
void ApacheDataFragment::injectRelativeFragment(int64_t position, const util::ByteString& bytes) {
    insertBytes(position, bytes.data(), bytes.size());
}

// This and the two marker methods below leave the brigade unchanged and only report the call.
void ApacheDataFragment::setMarker(int64_t, const util::String&) {
    ws::filter::logUnexpectedCall(log_, CLASS_NAME, "setMarker");
}

void ApacheDataFragment::setSlidingMarker(int64_t) {
    ws::filter::logUnexpectedCall(log_, CLASS_NAME, "setSlidingMarker");
}

void ApacheDataFragment::injectAtAllMarkers() { ws::filter::logUnexpectedCall(log_, CLASS_NAME, "injectAtAllMarkers"); }

// The payload is released before the bucket structure that refers to it. The bucket is gone
// afterwards, so loops fetch its successor first.
void ApacheDataFragment::destroyBucket(apr_bucket* bucket) {
    unlink(bucket);
    bucket->type->destroy(bucket->data);
    bucket->free(bucket);
}

// Keeps the first position data bytes. With buckets of 5 and 10 bytes, 8 splits the second and
// drops its last 7 bytes, 5 drops the second whole, and 15 or more drops nothing because from
// stays at the sentinel.
void ApacheDataFragment::truncate(int64_t position) {
    if (position < 0) position = 0;
    apr_bucket* sentinel = brigadeSentinel(brigade_);
    int64_t remaining = position;
    apr_bucket* from = sentinel;
    for (apr_bucket* bucket = firstBucket(brigade_); bucket != sentinel; bucket = nextBucket(bucket)) {
        if (isMetadata(bucket)) continue;
        if (remaining == 0) {
            from = bucket;
            break;
        }
        const int64_t bucketBytes = knownLength(bucket);
        if (remaining < bucketBytes) {
            from = splitAt(bucket, remaining);
            // Without a split there is no clean cut, so brigade and positions stay as they are.
            if (from == nullptr) return;
            break;
        }
        remaining -= bucketBytes;
    }
    // Every data bucket from the cut on goes; metadata (end-of-stream among it) stays.
    for (apr_bucket* bucket = from; bucket != sentinel;) {
        apr_bucket* following = nextBucket(bucket);
        if (!isMetadata(bucket)) destroyBucket(bucket);
        bucket = following;
    }
    // Neither position may lie beyond the remaining data, and relocate relies on position_ being
    // corrected first.
    if (position_ > position) position_ = position;
    if (chunkStart_ > position) chunkStart_ = position;
    relocate();
}

// Metadata buckets survive, so an end-of-stream bucket still closes the brigade and the new data
// goes in front of it. Empty bytes leave a brigade without data, which also counts as success.
bool ApacheDataFragment::replace(const util::ByteString& bytes) {
    apr_bucket* sentinel = brigadeSentinel(brigade_);
    for (apr_bucket* bucket = firstBucket(brigade_); bucket != sentinel;) {
        apr_bucket* following = nextBucket(bucket);
        if (!isMetadata(bucket)) destroyBucket(bucket);
        bucket = following;
    }
    position_ = 0;
    chunkStart_ = 0;
    insertBucket(0, bytes.data(), bytes.size());
    // The new data is this pass's output: reading goes on behind it.
    position_ = bytes.size();
    chunkStart_ = position_;
    relocate();
    return true;
}

bool ApacheDataFragment::containsEndOfStream() {
    apr_bucket* sentinel = brigadeSentinel(brigade_);
    for (apr_bucket* bucket = firstBucket(brigade_); bucket != sentinel; bucket = nextBucket(bucket)) {
        if (isEndOfStream(bucket)) return true;
    }
    return false;
}

// Does not read, so it cannot block. One bucket of unknown length makes the whole result -1; after
// that bucket has been read, the same call can return a number.
int64_t ApacheDataFragment::getLength() {
    apr_bucket* sentinel = brigadeSentinel(brigade_);
    int64_t total = 0;
    for (apr_bucket* bucket = firstBucket(brigade_); bucket != sentinel; bucket = nextBucket(bucket)) {
        const int64_t length = bucketLength(bucket);
        if (length < 0) return -1;
        total += length;
    }
    return total;
}

// Uses only what is in memory, so describing a brigade does not consume or change it. A file
// bucket of 512 bytes before the end gives "bucket/FILE(length:512)+bucket/EOS(length:0)"; a
// bucket of unknown length shows only its type.
util::String ApacheDataFragment::describeBuckets(apr_bucket_brigade* brigade) {
    util::String text;
    apr_bucket* sentinel = brigadeSentinel(brigade);
    for (apr_bucket* bucket = firstBucket(brigade); bucket != sentinel; bucket = nextBucket(bucket)) {
        if (!text.isEmpty()) text.append("+");
        text.append("bucket/");
        text.append(bucket->type != nullptr && bucket->type->name != nullptr ? bucket->type->name : "nullptr");
        if (bucket->length == UNKNOWN_LENGTH) continue;
        const char* bytes = reachableBytes(bucket);
        if (bytes != nullptr && bucket->length <= static_cast<apr_size_t>(std::numeric_limits<int32_t>::max())) {
            text.append("(");
            text.append(escapeBytes(reinterpret_cast<const uint8_t*>(bytes), static_cast<int64_t>(bucket->length)));
            text.append(")");
        } else {
            util::String length;
            length.format("(length:%" APR_UINT64_T_FMT ")", static_cast<uint64_t>(bucket->length));
            text.append(length);
        }
    }
    return text;
}

}  // namespace technology::apache
