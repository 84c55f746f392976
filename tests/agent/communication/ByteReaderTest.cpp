// The in-place reader against the buffer's own reads: every read on inputs that are whole, cut at
// every length, of a wrong tag, of zero, negative and out-of-bound lengths and of text that is not
// UTF-8 gives the same value, the same exception (kind, text, position and limit) and leaves the
// buffer at the same position once the reader ends.
#include "agent/communication/ByteReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "util/Bin.h"

namespace agent {
namespace communication {
namespace {

using Bytes = std::vector<uint8_t>;

// What one read gave: its value as text, or the exception it raised; and the position after.
struct Outcome {
    std::string result;
    uint32_t position = 0;
};

template <typename Read>
std::string attempt(Read&& read) {
    try {
        return "value " + read();
    } catch (const Buffer::BufferUnderflowException& e) {
        return std::string("underflow ") + e.what() + " at " + std::to_string(e.getPosition()) + " of " +
               std::to_string(e.getLimit());
    } catch (const Buffer::UTFDataFormatException& e) {
        return std::string("utf ") + e.what();
    } catch (const Buffer::BufferCorruptionException&) {
        return "corruption";
    }
}

std::unique_ptr<ByteBuffer> readable(const Bytes& bytes, uint32_t skipped) {
    util::Bin bin(bytes.data(), static_cast<uint32_t>(bytes.size()));
    auto buffer = std::make_unique<ByteBuffer>(bin);
    buffer->setPosition(skipped);
    return buffer;
}

std::string text(const char* bytes, int32_t length) {
    return bytes == nullptr ? "null " + std::to_string(length) : std::string(bytes, static_cast<size_t>(length));
}

struct ReadCase {
    const char* name;
    std::function<std::string(ByteBuffer&)> byBuffer;
    std::function<std::string(ByteReader&)> byReader;
};

const ReadCase READS[] = {
    {"get", [](ByteBuffer& b) { return std::to_string(b.get()); },
     [](ByteReader& r) { return std::to_string(r.get()); }},
    {"getShort", [](ByteBuffer& b) { return std::to_string(b.getShort()); },
     [](ByteReader& r) { return std::to_string(r.getShort()); }},
    {"getInt", [](ByteBuffer& b) { return std::to_string(b.getInt()); },
     [](ByteReader& r) { return std::to_string(r.getInt()); }},
    {"getLong", [](ByteBuffer& b) { return std::to_string(b.getLong()); },
     [](ByteReader& r) { return std::to_string(r.getLong()); }},
    {"get bytes",
     [](ByteBuffer& b) {
         uint8_t out[5] = {};
         b.get(out, sizeof out);
         return std::string(out, out + sizeof out);
     },
     [](ByteReader& r) {
         uint8_t out[5] = {};
         r.get(out, sizeof out);
         return std::string(out, out + sizeof out);
     }},
    {"getUTF8", [](ByteBuffer& b) { return std::string(b.getUTF8().c_str()); },
     [](ByteReader& r) { return std::string(r.getUTF8().c_str()); }},
    {"getUTF8Lenient", [](ByteBuffer& b) { return std::string(b.getUTF8Lenient().c_str()); },
     [](ByteReader& r) { return std::string(r.getUTF8Lenient().c_str()); }},
    {"getUTF8Pointer",
     [](ByteBuffer& b) {
         int32_t length = -7;
         const char* bytes = b.getUTF8Pointer(&length);
         return text(bytes, length);
     },
     [](ByteReader& r) {
         int32_t length = -7;
         const char* bytes = r.getUTF8Pointer(&length);
         return text(bytes, length);
     }},
    // The record stands for the text getUTF8 copies: its bytes and length, never null.
    {"getUTF8Param",
     [](ByteBuffer& b) {
         const util::String copied = b.getUTF8();
         return std::string(copied.c_str(), static_cast<size_t>(copied.length())) + " ccsid 1209";
     },
     [](ByteReader& r) {
         const util::StringParam record = r.getUTF8Param();
         if (record.text == nullptr) return std::string("null");
         return std::string(record.text, static_cast<size_t>(record.length)) + " ccsid " + std::to_string(record.ccsid);
     }},
};

// Tag 1209 (0x04B9) and a 32-bit length before the bytes of each text.
const Bytes INPUTS[] = {
    {0x80, 0x7F, 0x01, 0xFE, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0},
    {0x04, 0xB9, 0x00, 0x00, 0x00, 0x03, 'a', 0xC3, 0xA9, 0x55},
    {0x04, 0xB9, 0x00, 0x00, 0x00, 0x02, 0xFF, 'A'},
    {0x04, 0xB9, 0x00, 0x00, 0x00, 0x00, 0x01},
    {0x04, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
    {0x04, 0xB8, 0x00, 0x00, 0x00, 0x01, 'x'},
    {0x04, 0xB9, 0x01, 0x00, 0x00, 0x01, 'x'},
    {0x04, 0xB9, 0x00, 0x00, 0x00, 0x14, 'a', 'b', 'c'},
};

TEST(ByteReader, ReadsAndFailsAsTheBufferDoesOnEveryInputCutAtEveryLength) {
    for (const Bytes& input : INPUTS) {
        for (size_t length = 0; length <= input.size(); ++length) {
            const Bytes cut(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
            // From the start and from a position inside, so that positions and limits are the
            // buffer's, not the reader's own.
            for (uint32_t skipped = 0; skipped <= (length > 0 ? 1u : 0u); ++skipped) {
                for (const ReadCase& read : READS) {
                    SCOPED_TRACE(std::string(read.name) + " of " + std::to_string(length) + " bytes from " +
                                 std::to_string(skipped) + ", input starting " + std::to_string(input[0]));
                    Outcome expected;
                    {
                        auto buffer = readable(cut, skipped);
                        expected.result = attempt([&] { return read.byBuffer(*buffer); });
                        expected.position = buffer->position();
                    }
                    Outcome actual;
                    auto buffer = readable(cut, skipped);
                    {
                        ByteReader reader(*buffer);
                        actual.result = attempt([&] { return read.byReader(reader); });
                    }
                    actual.position = buffer->position();
                    EXPECT_EQ(expected.result, actual.result);
                    EXPECT_EQ(expected.position, actual.position);
                }
            }
        }
    }
}

// A run of reads over one buffer: each one starts where the one before ended, and the buffer's
// position follows them once the reader ends, also when a read fails half-way through the run.
TEST(ByteReader, SuccessiveReadsMoveOnAndTheBufferTakesTheLastPosition) {
    const Bytes bytes = {0x00, 0x00, 0x00, 0x2A, 0x04, 0xB9, 0x00, 0x00, 0x00, 0x02, 'o', 'k', 0x7F, 0x01};
    auto buffer = readable(bytes, 0);
    {
        ByteReader reader(*buffer);
        EXPECT_EQ(42, reader.getInt());
        EXPECT_STREQ("ok", reader.getUTF8().c_str());
        EXPECT_EQ(0x7F, reader.get());
        EXPECT_EQ(1u, reader.remaining());
        EXPECT_THROW(reader.getShort(), Buffer::BufferUnderflowException);
        EXPECT_EQ(13u, reader.position());
    }
    EXPECT_EQ(13u, buffer->position());
    {
        ByteReader reader(*buffer);
        reader.setPosition(100);
        EXPECT_EQ(buffer->limit(), reader.position());
    }
    EXPECT_EQ(buffer->limit(), buffer->position());
}

}  // namespace
}  // namespace communication
}  // namespace agent
