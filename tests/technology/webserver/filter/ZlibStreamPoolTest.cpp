// The process's spare zlib streams: the pool keeps no more than its capacity of each kind, a
// reused stream compresses a response to the very bytes a fresh one gives, and a stream zlib
// refused never goes back into the pool.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "StageProbe.h"
#include "support/ws/FilterChainRig.h"
#include "support/ws/MemoryFragment.h"
#include "technology/webserver/filter/GzipFilterWrapper.h"
#include "technology/webserver/filter/ZlibStreamPool.h"

namespace {

using filtertest::StageProbe;
using technology::ws::filter::DataFragment;
using technology::ws::filter::GzipFilterWrapper;
using technology::ws::filter::ZlibStreamPool;

constexpr ZlibStreamPool::Kind kKinds[] = {ZlibStreamPool::INFLATE_GZIP, ZlibStreamPool::INFLATE_RAW,
                                           ZlibStreamPool::DEFLATE_GZIP, ZlibStreamPool::DEFLATE_RAW};
const std::string kTag = "<script src=\"/tag.js\"></script>";

std::string pageOf(int seed, int rows) {
    std::string page = "<html><head><title>" + std::to_string(seed) + "</title></head><body>";
    for (int i = 0; i < rows; ++i) page += "<p>row " + std::to_string(i * seed + 7) + " of the table</p>\n";
    return page + "</body></html>";
}

// What the gzip stage sends for the body cut into the fragments' lengths, the tag inserted at the
// front of the first pass.
std::string run(const std::string& body, bool isGzip, bool inputCompressed, std::vector<size_t> cuts) {
    StageProbe probe([](DataFragment& fragment, int pass) {
        if (pass == 0) fragment.insertAt(0, util::String(kTag.c_str()));
    });
    GzipFilterWrapper stage(nullptr, isGzip, inputCompressed, true);
    stage.next = &probe;
    std::string sent;
    size_t from = 0;
    cuts.push_back(body.size());
    for (size_t to : cuts) {
        testsupport::MemoryFragment fragment(body.substr(from, to - from), to == body.size());
        stage.process(&fragment);
        sent += fragment.data();
        from = to;
    }
    return sent;
}

TEST(ZlibStreamPool, KeepsAtMostItsCapacityOfEachKindAndHandsTheSparesOutAgain) {
    ZlibStreamPool pool;
    for (ZlibStreamPool::Kind kind : kKinds) {
        SCOPED_TRACE(kind);
        const size_t capacity = ZlibStreamPool::CAPACITY[kind];
        std::vector<z_stream*> taken(capacity + 2, nullptr);
        for (z_stream*& stream : taken) ASSERT_EQ(Z_OK, pool.take(kind, stream));
        for (z_stream*& stream : taken) {
            EXPECT_EQ(Z_OK, pool.giveBack(kind, stream, true));
            EXPECT_EQ(nullptr, stream);
        }
        EXPECT_EQ(capacity, pool.spares(kind));
        std::vector<z_stream*> again(capacity, nullptr);
        for (z_stream*& stream : again) ASSERT_EQ(Z_OK, pool.take(kind, stream));
        EXPECT_EQ(0u, pool.spares(kind));
        for (size_t i = 0; i < again.size(); ++i) {
            EXPECT_NE(nullptr, again[i]);
            // A spare is handed out once.
            for (size_t j = 0; j < i; ++j) EXPECT_NE(again[j], again[i]);
        }
        // Given back unusable: ended, whatever room the pool has.
        EXPECT_EQ(Z_OK, pool.giveBack(kind, again[0], false));
        EXPECT_EQ(0u, pool.spares(kind));
        for (size_t i = 1; i < again.size(); ++i) pool.giveBack(kind, again[i], true);
        EXPECT_EQ(capacity - 1, pool.spares(kind));
    }
    // The other kinds were not touched by a kind's traffic.
    pool.clear();
    for (ZlibStreamPool::Kind kind : kKinds) EXPECT_EQ(0u, pool.spares(kind));
}

// Responses compressed (a plain body) or recompressed (a compressed one) with the pool's spares,
// after responses that ended, that broke off in the middle and that were of the other framing,
// are byte for byte what the same response gives with fresh streams.
TEST(ZlibStreamPool, AReusedStreamGivesTheBytesOfAFreshOne) {
    struct Case {
        const char* name;
        bool isGzip;
        bool inputCompressed;
    } cases[] = {
        {"gzip, compress", true, false},
        {"gzip, recompress", true, true},
        {"deflate, compress", false, false},
        {"deflate, recompress", false, true},
    };
    ZlibStreamPool& pool = ZlibStreamPool::shared();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string page = pageOf(3, 900);
        const std::string body = c.inputCompressed ? testsupport::compressBody(page, c.isGzip) : page;
        const std::vector<size_t> cuts = {body.size() / 3, body.size() / 2};
        pool.clear();
        const std::string fresh = run(body, c.isGzip, c.inputCompressed, cuts);
        std::string plain;
        ASSERT_TRUE(testsupport::decompressBody(fresh, c.isGzip, plain));
        ASSERT_EQ(kTag + page, plain);

        // Earlier responses leave their streams: one whole, one cut short after its first fragment.
        pool.clear();
        const std::string other = pageOf(11, 2000);
        const std::string otherBody = c.inputCompressed ? testsupport::compressBody(other, c.isGzip) : other;
        run(otherBody, c.isGzip, c.inputCompressed, {otherBody.size() / 4});
        {
            StageProbe probe;
            GzipFilterWrapper cut(nullptr, c.isGzip, c.inputCompressed, true);
            cut.next = &probe;
            testsupport::MemoryFragment fragment(otherBody.substr(0, otherBody.size() / 2), false);
            cut.process(&fragment);
        }
        ASSERT_LE(1u, pool.spares(ZlibStreamPool::kindOf(false, c.isGzip)));
        EXPECT_TRUE(run(body, c.isGzip, c.inputCompressed, cuts) == fresh);
    }
    pool.clear();
}

// The first part of the page compressed and flushed to a byte boundary, then a block of the
// reserved type, which inflate refuses; empty for no first part.
std::string refusedAfter(const std::string& part, bool isGzip) {
    z_stream stream{};
    EXPECT_EQ(Z_OK, deflateInit2(&stream, 6, Z_DEFLATED, isGzip ? 31 : -15, 8, Z_DEFAULT_STRATEGY));
    std::string out(part.size() + 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    stream.avail_in = static_cast<uInt>(part.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_OK, deflate(&stream, Z_SYNC_FLUSH));
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    // Final bit set, block type 3.
    return out + "\x07" + std::string(200, 'x');
}

// A compressed body that inflate refuses, at its first block or after some of it went out: the
// response passes or breaks off as before, and its inflate stream is ended instead of going back;
// a good body's stream does go back.
TEST(ZlibStreamPool, AStreamThatInflateRefusedIsNotKeptForTheNextResponse) {
    ZlibStreamPool& pool = ZlibStreamPool::shared();
    const std::string page = pageOf(5, 1200);
    for (bool isGzip : {true, false}) {
        SCOPED_TRACE(isGzip ? "gzip" : "deflate");
        const ZlibStreamPool::Kind kind = ZlibStreamPool::kindOf(true, isGzip);
        for (const std::string& broken : {refusedAfter("", isGzip), refusedAfter(page, isGzip)}) {
            for (bool compressOutput : {true, false}) {
                pool.clear();
                {
                    StageProbe probe;
                    GzipFilterWrapper stage(nullptr, isGzip, true, compressOutput);
                    stage.next = &probe;
                    const size_t half = broken.size() / 2;
                    testsupport::MemoryFragment first(broken.substr(0, half), false);
                    stage.process(&first);
                    testsupport::MemoryFragment last(broken.substr(half), true);
                    stage.process(&last);
                }
                EXPECT_EQ(0u, pool.spares(kind)) << broken.size() << " " << compressOutput;
            }
        }
        pool.clear();
        run(testsupport::compressBody(page, isGzip), isGzip, true, {});
        EXPECT_EQ(1u, pool.spares(kind));
    }
    pool.clear();
}

}  // namespace
