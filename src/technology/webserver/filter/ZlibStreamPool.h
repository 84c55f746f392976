// Spare zlib streams of the process, reset between responses so that a response does not pay a
// stream's set-up (deflate's is some 260 KB of tables cleared). The pool holds at most a fixed
// number of each kind; a response that finds none makes a fresh stream, and a stream given back to
// a full pool is ended. Taking and giving back are lock-free: each spare sits in a slot of its own.
#pragma once

#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace technology::ws::filter {

class ZlibStreamPool {
public:
    enum Kind { INFLATE_GZIP, INFLATE_RAW, DEFLATE_GZIP, DEFLATE_RAW, KINDS };
    // Spares kept of each kind: a deflate stream holds 262 KiB, an inflate one up to 39 KiB, so the
    // pool holds at most 1.5 MiB.
    static constexpr size_t CAPACITY[KINDS] = {4, 1, 4, 1};
    static constexpr size_t MAX_CAPACITY = 4;
    // The deflate level of the streams made here.
    static constexpr int DEFLATE_LEVEL = 5;

    static Kind kindOf(bool inflating, bool isGzip);
    static bool isInflate(Kind kind) { return kind == INFLATE_GZIP || kind == INFLATE_RAW; }

    // The pool of the process; never destroyed, so that streams given back while the process ends
    // find it.
    static ZlibStreamPool& shared();

    ZlibStreamPool() = default;
    // Ends the spares.
    ~ZlibStreamPool();
    ZlibStreamPool(const ZlibStreamPool&) = delete;
    ZlibStreamPool& operator=(const ZlibStreamPool&) = delete;

    // An initialised stream of the kind into stream, without input: a spare when there is one, else
    // a fresh one; the zlib result (stream stays null on a failure).
    int take(Kind kind, z_stream*& stream);
    // Hands the stream back and clears stream: reset as a spare when it is usable and a slot is
    // free, otherwise ended. A stream that a zlib call refused (usable false) is always ended.
    // Answers the result of the reset or the end.
    int giveBack(Kind kind, z_stream*& stream, bool usable);
    // Spares of the kind held now.
    size_t spares(Kind kind) const;
    // Ends every spare.
    void clear();

private:
    static int end(Kind kind, z_stream* stream);

    std::atomic<z_stream*> slots_[KINDS][MAX_CAPACITY] = {};
};

}  // namespace technology::ws::filter
