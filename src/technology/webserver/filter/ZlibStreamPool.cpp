/*
 * Lends zlib streams out and takes them back through rows of atomic slots, one row per kind. A
 * slot holds null or a stream the pool owns: exchanging it for null passes ownership to the taker,
 * and a compare-exchange from null passes it back. A stream must come back under the kind it was
 * taken with, since the kind picks the reset and end functions.
 */
#include "technology/webserver/filter/ZlibStreamPool.h"

#include <cstdlib>
#include <new>

namespace technology::ws::filter {

namespace {

// Deflate's memory: each block 8 bytes larger than asked. Never throws into zlib.
voidpf allocateForZlib(voidpf, uInt items, uInt size) { return std::malloc(static_cast<size_t>(items) * size + 8); }

void freeForZlib(voidpf, voidpf address) { std::free(address); }

bool isGzipKind(ZlibStreamPool::Kind kind) {
    return kind == ZlibStreamPool::INFLATE_GZIP || kind == ZlibStreamPool::DEFLATE_GZIP;
}

}  // namespace

ZlibStreamPool::Kind ZlibStreamPool::kindOf(bool inflating, bool isGzip) {
    if (inflating) return isGzip ? INFLATE_GZIP : INFLATE_RAW;
    return isGzip ? DEFLATE_GZIP : DEFLATE_RAW;
}

ZlibStreamPool& ZlibStreamPool::shared() {
    static ZlibStreamPool* pool = new ZlibStreamPool();
    return *pool;
}

ZlibStreamPool::~ZlibStreamPool() { clear(); }

int ZlibStreamPool::take(Kind kind, z_stream*& stream) {
    stream = nullptr;
    for (size_t slot = 0; slot < CAPACITY[kind]; ++slot) {
        // The plain load spares an atomic write on an empty slot. Another thread may still empty
        // the slot before the exchange, hence the second null check.
        if (slots_[kind][slot].load(std::memory_order_relaxed) == nullptr) continue;
        // Acquire pairs with the release in giveBack, so the taker sees the finished reset.
        z_stream* spare = slots_[kind][slot].exchange(nullptr, std::memory_order_acquire);
        if (spare != nullptr) {
            stream = spare;
            return Z_OK;
        }
    }
    // Zeroed, because inflateInit2 reads next_in and the allocator fields; null allocators make
    // zlib use its own.
    z_stream* fresh = new (std::nothrow) z_stream{};
    if (fresh == nullptr) return Z_MEM_ERROR;
    // 31 is 15 + 16: a 32 KiB window with gzip framing. -15 is the same window for raw deflate
    // data without header or trailer.
    const int windowBits = isGzipKind(kind) ? 31 : -15;
    int rc;
    if (isInflate(kind)) {
        rc = inflateInit2(fresh, windowBits);
    } else {
        fresh->zalloc = allocateForZlib;
        fresh->zfree = freeForZlib;
        rc = deflateInit2(fresh, DEFLATE_LEVEL, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    }
    // A failed init leaves no zlib state behind, so only the struct is deleted.
    if (rc != Z_OK) {
        delete fresh;
        return rc;
    }
    stream = fresh;
    return Z_OK;
}

int ZlibStreamPool::giveBack(Kind kind, z_stream*& stream, bool usable) {
    z_stream* given = stream;
    stream = nullptr;
    if (given == nullptr) return Z_OK;
    // The count is only a snapshot that saves a needless reset; the compare-exchange below decides
    // whether a slot is really free.
    if (!usable || spares(kind) == CAPACITY[kind]) return end(kind, given);
    // Reset before another thread can take it; a stream the reset refuses is ended.
    const int rc = isInflate(kind) ? inflateReset(given) : deflateReset(given);
    if (rc != Z_OK) {
        end(kind, given);
        return rc;
    }
    // Drops the pointers into the caller's buffers, which may be gone by the time the stream is
    // taken again.
    given->next_in = Z_NULL;
    given->avail_in = 0;
    given->next_out = Z_NULL;
    given->avail_out = 0;
    for (size_t slot = 0; slot < CAPACITY[kind]; ++slot) {
        // Declared anew for each slot, since a failed compare-exchange overwrites it with the
        // stream it found.
        z_stream* empty = nullptr;
        if (slots_[kind][slot].compare_exchange_strong(empty, given, std::memory_order_release,
                                                       std::memory_order_relaxed))
            return Z_OK;
    }
    // Other threads filled the pool meanwhile.
    return end(kind, given);
}

size_t ZlibStreamPool::spares(Kind kind) const {
    size_t count = 0;
    for (size_t slot = 0; slot < CAPACITY[kind]; ++slot) {
        if (slots_[kind][slot].load(std::memory_order_acquire) != nullptr) ++count;
    }
    return count;
}

void ZlibStreamPool::clear() {
    for (int kind = 0; kind < KINDS; ++kind) {
        for (size_t slot = 0; slot < CAPACITY[kind]; ++slot) {
            z_stream* spare = slots_[kind][slot].exchange(nullptr, std::memory_order_acquire);
            if (spare != nullptr) end(static_cast<Kind>(kind), spare);
        }
    }
}

int ZlibStreamPool::end(Kind kind, z_stream* stream) {
    // deflateEnd answers Z_DATA_ERROR for a stream ended in the middle of its output, though its
    // memory is freed all the same.
    const int rc = isInflate(kind) ? inflateEnd(stream) : deflateEnd(stream);
    delete stream;
    return rc;
}

}  // namespace technology::ws::filter
