/*
 * Checks the string cache that lets a writer send a text once and a two-byte id afterwards. The
 * fixture writes into a pooled event buffer, copies the bytes out of its chunks and compares them
 * with the expected record. Ids, eviction, invalidation across writers, truncation and a failed
 * definition are covered.
 */
#include "util/SimpleStringCacheWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/communication/Buffer.h"
#include "agent/communication/EventBuffer.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "util/AprPool.h"

namespace {

using agent::communication::EventBuffer;
using agent::communication::EventChunk;
using technology::shared::FixedSizeBufferManager;
using Bytes = std::vector<uint8_t>;
using Writer = util::SimpleStringCacheWriter<EventBuffer>;

// Joins the chunks in list order, so a text that spans several chunks reads as one run. The bytes
// are copied and stay valid after the buffer is released; a null chunk gives an empty result.
Bytes recordOf(const EventChunk* chunk) {
    Bytes bytes;
    for (; chunk != nullptr; chunk = chunk->next()) {
        bytes.insert(bytes.end(), chunk->data(), chunk->data() + chunk->length());
    }
    return bytes;
}

class StringCacheFixture : public ::testing::Test {
protected:
    // The bytes one writeString produces.
    Bytes write(const char* text) {
        EventBuffer* buffer = manager.acquire(1);
        writer.writeString(*buffer, text);
        Bytes bytes = recordOf(buffer);
        manager.release(buffer);
        manager.flushAll(0);
        return bytes;
    }

    // Declared before the writer that uses it, so it is destroyed after the writer.
    util::AprPool pool{static_cast<apr_pool_t*>(nullptr), "test"};
    FixedSizeBufferManager manager{nullptr, nullptr, 4, 100, 4096, 64};
    Writer writer{pool.getPool()};
};

// A definition is FF FF, the two-byte id, 04 B9, a four-byte length and the text; a repeat is the
// id alone. Clearing forgets the texts but not the counter, so c1 comes back with id 2, not 0.
TEST_F(StringCacheFixture, FirstWriteDefinesTheTextLaterWritesSendTheId) {
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0, 0, 0x04, 0xB9, 0, 0, 0, 2, 'c', '1'}), write("c1"));
    EXPECT_EQ((Bytes{0, 0}), write("c1"));
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0, 1, 0x04, 0xB9, 0, 0, 0, 2, 'c', '2'}), write("c2"));
    writer.clear();
    EXPECT_EQ(util::SimpleStringCache::NO_ID, writer.find("c1"));
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0, 2, 0x04, 0xB9, 0, 0, 0, 2, 'c', '1'}), write("c1"));
}

// A new event connection: every writer of the process defines its texts again, including one
// made after an earlier invalidation.
TEST_F(StringCacheFixture, InvalidateAllMakesEveryWriterDefineItsTextsAgain) {
    Writer other{pool.getPool()};
    EventBuffer* buffer = manager.acquire(1);
    other.writeString(*buffer, "o1");
    manager.release(buffer);
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0, 0, 0x04, 0xB9, 0, 0, 0, 2, 'c', '1'}), write("c1"));
    EXPECT_EQ((Bytes{0, 0}), write("c1"));

    Writer::invalidateAll();
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0, 1, 0x04, 0xB9, 0, 0, 0, 2, 'c', '1'}), write("c1"));
    EXPECT_EQ((Bytes{0, 1}), write("c1"));
    // The lookup alone does not apply the invalidation, so the old id 0 is still found; the write
    // below defines o1 again as id 1.
    EXPECT_EQ(0, other.find("o1")) << "a writer forgets only when it next writes";
    buffer = manager.acquire(1);
    other.writeString(*buffer, "o1");
    Bytes bytes = recordOf(buffer);
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0, 1}), Bytes(bytes.begin(), bytes.begin() + 4));
    manager.release(buffer);

    Writer later{pool.getPool()};
    buffer = manager.acquire(1);
    later.writeString(*buffer, "l1");
    later.writeString(*buffer, "l1");
    bytes = recordOf(buffer);
    EXPECT_EQ((Bytes{0, 0}), Bytes(bytes.end() - 2, bytes.end())) << "the second write sends the id";
    manager.release(buffer);
    EXPECT_EQ(0, later.find("l1")) << "a writer made after the invalidation keeps its texts";
}

// Ids run from 0 to 32767. The next text takes id 0 from t0; adding t0 again then takes id 1 from
// t1.
TEST_F(StringCacheFixture, IdsWrapAfter32768TextsAndTheOldHolderLosesItsId) {
    for (int i = 0; i < 32768; ++i) ASSERT_EQ(i, writer.add(("t" + std::to_string(i)).c_str()));
    EXPECT_EQ(0, writer.add("new"));
    EXPECT_EQ(util::SimpleStringCache::NO_ID, writer.find("t0"));
    EXPECT_EQ(1, writer.find("t1"));
    EXPECT_EQ(1, writer.add("t0"));
    EXPECT_EQ(util::SimpleStringCache::NO_ID, writer.find("t1"));
}

TEST_F(StringCacheFixture, LongTextIsCutTo32767Characters) {
    const std::string text(40000, 'k');
    Bytes bytes = write(text.c_str());
    // 4 bytes of marker and id, 6 of tag and length, then the text; the length field holds 7F FF,
    // which is 32767.
    ASSERT_EQ(4u + 6u + 32767u, bytes.size());
    EXPECT_EQ((Bytes{0x04, 0xB9, 0, 0, 0x7F, 0xFF}), Bytes(bytes.begin() + 4, bytes.begin() + 10));
}

TEST_F(StringCacheFixture, DefinitionThatFailsIsForgottenSoTheNextWriteDefinesAgain) {
    EventBuffer* buffer = manager.acquire(1);
    // The text ends in the first byte of a two-byte UTF-8 sequence. The failed definition still
    // uses up id 0, so the next text gets id 1.
    EXPECT_THROW(writer.writeString(*buffer, "bad\xC3"), agent::communication::Buffer::UTFDataFormatException);
    manager.release(buffer);
    EXPECT_EQ(util::SimpleStringCache::NO_ID, writer.find("bad\xC3"));
    Bytes bytes = write("ok");
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0, 1}), Bytes(bytes.begin(), bytes.begin() + 4));
}

}  // namespace
