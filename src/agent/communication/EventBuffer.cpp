/*
 * Appends the variable-length parts of an event record, raw bytes and tagged text, and links
 * further chunks into the chain. The text writers emit a tag and a length first, then pass their
 * bytes to put, which spreads them over as many chunks as they need. The first chunk's link points
 * to the chunk being filled, while the second chunk's link holds the record's total. Every write
 * beyond the first chunk therefore has to raise that total along with the chunk's own usedLength.
 */
#include "agent/communication/EventBuffer.h"

#include <cstring>

#include "agent/communication/Buffer.h"
#include "agent/communication/BufferManager.h"
#include "util/StringParam.h"
#include "util/Utf8.h"

namespace agent {
namespace communication {

namespace {

// Bytes are converted in pieces of this size and appended with put.
constexpr uint32_t STAGING_SIZE = 128;

}  // namespace

EventChunk* EventBuffer::moveOn() {
    EventChunk* current = link.current;
    // Acquired before any header changes, so a failure leaves the chain as it was.
    EventBuffer* fresh = manager->acquire(BufferManager::CONTINUATION_CHUNK);
    if (fresh == nullptr) throw Buffer::BufferOverflowException("no buffer available");
    current->nextOffset = static_cast<int32_t>(reinterpret_cast<intptr_t>(current) -
                                               reinterpret_cast<intptr_t>(fresh));
    // The fresh chunk is the second one here, so its total starts with what the first chunk holds:
    // with 95 bytes used, a following 6-byte item makes it 101. Later chunks add to the same
    // total.
    if (current == this) fresh->link.total = usedLength;
    link.current = fresh;
    return fresh;
}

uint8_t* EventBuffer::reserveInNextChunk(uint32_t n) {
    // Tested before moveOn, so an oversized item takes no chunk from the manager.
    if (n > manager->getChunkSize()) throw Buffer::BufferOverflowException("buffer overflow: item larger than a chunk");
    EventChunk* current = moveOn();
    uint8_t* at = current->data() + current->usedLength;
    current->usedLength += n;
    next()->link.total += n;
    return at;
}

void EventBuffer::put(const void* bytes, uint32_t n) {
    if (n == 0) return;
    if (bytes == nullptr) throw Buffer::BufferCorruptionException();
    const uint8_t* source = static_cast<const uint8_t*>(bytes);
    const uint32_t size = manager->getChunkSize();
    while (n > 0) {
        EventChunk* current = link.current;
        // Moves on only while bytes are left, so a write that ends exactly at the chunk's end does
        // not link an empty chunk.
        if (current->usedLength >= size) current = moveOn();
        uint32_t piece = size - current->usedLength;
        if (piece > n) piece = n;
        std::memcpy(current->data() + current->usedLength, source, piece);
        current->usedLength += piece;
        // Bytes in the first chunk are not counted here; moveOn copies their sum when it links the
        // second chunk.
        if (current != this) next()->link.total += piece;
        source += piece;
        n -= piece;
    }
}

// One reservation of 6 bytes, 2 for the tag and 4 for the length, keeps the header within a single
// chunk.
void EventBuffer::putHeader(int16_t tag, int32_t length) {
    store32(store16(reserve(6), static_cast<uint16_t>(tag)), static_cast<uint32_t>(length));
}

void EventBuffer::putBytes(const void* bytes, int32_t length, int16_t tag) {
    if (bytes == nullptr) {
        putHeader(tag, -1);
        return;
    }
    if (length <= 0) {
        putHeader(tag, 0);
        return;
    }
    // Header and bytes in one step when both fit the current chunk, as the captured texts mostly do.
    const uint32_t n = static_cast<uint32_t>(length);
    const uint32_t room = manager->getChunkSize() - link.current->usedLength;
    // Testing room against 6 first keeps the unsigned subtraction from wrapping. With room 20, 14
    // bytes still go in one step; 15 take the header here and are split by put.
    if (room >= 6 && room - 6 >= n) {
        std::memcpy(store32(store16(reserve(6 + n), static_cast<uint16_t>(tag)), n), bytes, n);
        return;
    }
    putHeader(tag, length);
    put(bytes, n);
}

void EventBuffer::putBytesRecord(const util::StringParam* record) {
    if (record == nullptr) {
        putHeader(CCSID_ASCII, -1);
        return;
    }
    putBytes(record->text, record->length, static_cast<int16_t>(record->ccsid));
}

void EventBuffer::putUTF8(const char* text, int32_t maxChars) {
    putShort(CCSID_UTF8);
    if (text == nullptr) {
        putInt(-1);
        return;
    }
    const uint8_t* start = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* p = start;
    while (maxChars > 0 && *p != 0) {
        const uint8_t lead = *p;
        uint32_t width = util::utf8SequenceLength(lead);
        if (width == 0) {
            if (lead < 0xC0) throw Buffer::UTFDataFormatException("illegal utf8 encoding");
            width = 4;  // 0xF8 to 0xFF count as 4-byte leads here
        }
        // The further bytes only have to be non-zero.
        for (uint32_t i = 1; i < width; ++i) {
            // Tested in order and stopped at the first zero, so a character cut off by the
            // terminator is not read past it.
            if (p[i] == 0) {
                static const char* const messages[] = {
                    nullptr, nullptr, "illegal utf8 encoding of 2 bytes character",
                    "illegal utf8 encoding of 3 bytes character",
                    "illegal utf8 encoding of 4 bytes character"};
                throw Buffer::UTFDataFormatException(messages[width]);
            }
        }
        p += width;
        --maxChars;
    }
    // The budget counts characters but the length counts bytes: C3 A9 61 with maxChars 1 gives 2.
    const uint32_t n = static_cast<uint32_t>(p - start);
    putInt(static_cast<int32_t>(n));
    put(start, n);
}

void EventBuffer::putUTF16(const uint16_t* units, int32_t maxUnits) {
    if (units == nullptr) {
        putHeader(CCSID_UTF8, -1);
        return;
    }
    uint8_t* header = reserve(6);
    store16(header, static_cast<uint16_t>(CCSID_UTF8));
    // The byte count is known only after conversion, so the address is kept and filled in last. It
    // stays valid when put moves on, because chunks are linked and not relocated.
    uint8_t* length = header + 2;
    uint8_t staging[STAGING_SIZE];
    uint32_t staged = 0;
    uint32_t total = 0;
    for (int32_t i = 0; i < maxUnits && units[i] != 0; ++i) {
        // One unit adds up to 3 bytes: at 125 staged bytes it still fits the 128, at 126 the
        // staging is flushed first.
        if (staged > STAGING_SIZE - 3) {
            put(staging, staged);
            total += staged;
            staged = 0;
        }
        const uint16_t u = units[i];
        if (u < 0x80) {
            staging[staged++] = static_cast<uint8_t>(u);
        } else if (u < 0x800) {
            staging[staged++] = static_cast<uint8_t>(0xC0 | (u >> 6));
            staging[staged++] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        } else {
            // Three bytes for 0x800 and above: 0x20AC becomes E2 82 AC.
            staging[staged++] = static_cast<uint8_t>(0xE0 | (u >> 12));
            staging[staged++] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
            staging[staged++] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        }
    }
    put(staging, staged);
    total += staged;
    htonlInto(length, total);
}

void EventBuffer::putASCIILenient(const char* text, int32_t maxLength) {
    if (text == nullptr) {
        putHeader(CCSID_ASCII, -1);
        return;
    }
    // strnlen reads at most maxLength bytes, so a text that long needs no terminator.
    const uint32_t n = maxLength > 0 ? static_cast<uint32_t>(strnlen(text, static_cast<size_t>(maxLength))) : 0;
    putHeader(CCSID_ASCII, static_cast<int32_t>(n));
    uint8_t staging[STAGING_SIZE];
    for (uint32_t done = 0; done < n;) {
        uint32_t piece = n - done;
        if (piece > STAGING_SIZE) piece = STAGING_SIZE;
        for (uint32_t i = 0; i < piece; ++i) {
            const uint8_t byte = static_cast<uint8_t>(text[done + i]);
            // One '?' per byte, not per character, keeps the length already written correct: C3 A9
            // becomes two of them.
            staging[i] = byte >= 0x80 ? static_cast<uint8_t>('?') : byte;
        }
        put(staging, piece);
        done += piece;
    }
}

uint32_t EventBuffer::htonlInto(uint8_t* address, uint32_t value) {
    store32(address, value);
    uint32_t word;
    std::memcpy(&word, address, sizeof word);
    return word;
}

}  // namespace communication
}  // namespace agent
