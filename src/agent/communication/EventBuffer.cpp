#include "agent/communication/EventBuffer.h"

#include <cstring>

#include "agent/communication/Buffer.h"
#include "agent/communication/BufferManager.h"
#include "util/StringParam.h"

namespace agent {
namespace communication {

namespace {

uint8_t* storeBig(uint8_t* at, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    return at + width;
}

uint8_t* storeVar(uint8_t* at, uint64_t value) {
    while (value >= 0x80) {
        *at++ = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    *at++ = static_cast<uint8_t>(value);
    return at;
}

uint32_t zigzag32(int32_t value) {
    return (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31);
}

uint64_t zigzag64(int64_t value) {
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

uint32_t floatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

uint64_t doubleBits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Bytes are converted in pieces of this size and appended with put.
constexpr uint32_t STAGING_SIZE = 128;

}  // namespace

uint32_t EventBuffer::unsignedVarIntSize(uint32_t value) { return unsignedVarLongSize(value); }

uint32_t EventBuffer::unsignedVarLongSize(uint64_t value) {
    uint32_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

uint32_t EventBuffer::remaining() const {
    return manager->getChunkSize() - link.current->usedLength;
}

EventChunk* EventBuffer::moveOn() {
    EventChunk* current = link.current;
    EventBuffer* fresh = manager->acquire(BufferManager::CONTINUATION_CHUNK);
    if (fresh == nullptr) throw Buffer::BufferOverflowException("no buffer available");
    current->nextOffset = static_cast<int32_t>(reinterpret_cast<intptr_t>(current) -
                                               reinterpret_cast<intptr_t>(fresh));
    if (current == this) fresh->link.total = usedLength;
    link.current = fresh;
    return fresh;
}

uint8_t* EventBuffer::reserve(uint32_t n) {
    const uint32_t size = manager->getChunkSize();
    if (n > size) throw Buffer::BufferOverflowException("buffer overflow: item larger than a chunk");
    EventChunk* current = link.current;
    if (size - current->usedLength < n) current = moveOn();
    uint8_t* at = current->data() + current->usedLength;
    current->usedLength += n;
    if (current != this) next()->link.total += n;
    return at;
}

void EventBuffer::put(const void* bytes, uint32_t n) {
    if (n == 0) return;
    if (bytes == nullptr) throw Buffer::BufferCorruptionException();
    const uint8_t* source = static_cast<const uint8_t*>(bytes);
    const uint32_t size = manager->getChunkSize();
    while (n > 0) {
        EventChunk* current = link.current;
        if (current->usedLength >= size) current = moveOn();
        uint32_t piece = size - current->usedLength;
        if (piece > n) piece = n;
        std::memcpy(current->data() + current->usedLength, source, piece);
        current->usedLength += piece;
        if (current != this) next()->link.total += piece;
        source += piece;
        n -= piece;
    }
}

void EventBuffer::putByte(uint8_t value) { *reserve(1) = value; }

void EventBuffer::putBytes2(uint8_t a, uint8_t b) {
    uint8_t* at = reserve(2);
    at[0] = a;
    at[1] = b;
}

void EventBuffer::putBytes3(uint8_t a, uint8_t b, uint8_t c) {
    uint8_t* at = reserve(3);
    at[0] = a;
    at[1] = b;
    at[2] = c;
}

void EventBuffer::putShort(int16_t value) { storeBig(reserve(2), static_cast<uint16_t>(value), 2); }

void EventBuffer::putInt(int32_t value) { storeBig(reserve(4), static_cast<uint32_t>(value), 4); }

void EventBuffer::putInt2(int32_t a, int32_t b) {
    uint8_t* at = reserve(8);
    at = storeBig(at, static_cast<uint32_t>(a), 4);
    storeBig(at, static_cast<uint32_t>(b), 4);
}

void EventBuffer::putInt3(int32_t a, int32_t b, int32_t c) {
    uint8_t* at = reserve(12);
    at = storeBig(at, static_cast<uint32_t>(a), 4);
    at = storeBig(at, static_cast<uint32_t>(b), 4);
    storeBig(at, static_cast<uint32_t>(c), 4);
}

void EventBuffer::putLong(int64_t value) { storeBig(reserve(8), static_cast<uint64_t>(value), 8); }

void EventBuffer::putLong2(int64_t a, int64_t b) {
    uint8_t* at = reserve(16);
    at = storeBig(at, static_cast<uint64_t>(a), 8);
    storeBig(at, static_cast<uint64_t>(b), 8);
}

void EventBuffer::putLong3(int64_t a, int64_t b, int64_t c) {
    uint8_t* at = reserve(24);
    at = storeBig(at, static_cast<uint64_t>(a), 8);
    at = storeBig(at, static_cast<uint64_t>(b), 8);
    storeBig(at, static_cast<uint64_t>(c), 8);
}

void EventBuffer::putFloat(float value) { storeBig(reserve(4), floatBits(value), 4); }

void EventBuffer::putFloat2(float a, float b) {
    uint8_t* at = reserve(8);
    at = storeBig(at, floatBits(a), 4);
    storeBig(at, floatBits(b), 4);
}

void EventBuffer::putDouble(double value) { storeBig(reserve(8), doubleBits(value), 8); }

void EventBuffer::putVarInt(int32_t value) {
    const uint32_t v = zigzag32(value);
    storeVar(reserve(unsignedVarIntSize(v)), v);
}

void EventBuffer::putVarInt2(int32_t a, int32_t b) {
    const uint32_t va = zigzag32(a);
    const uint32_t vb = zigzag32(b);
    uint8_t* at = reserve(unsignedVarIntSize(va) + unsignedVarIntSize(vb));
    storeVar(storeVar(at, va), vb);
}

void EventBuffer::putUnsignedVarInt(uint32_t value) {
    storeVar(reserve(unsignedVarIntSize(value)), value);
}

void EventBuffer::putVarLong(int64_t value) {
    const uint64_t v = zigzag64(value);
    storeVar(reserve(unsignedVarLongSize(v)), v);
}

void EventBuffer::putVarLong2(int64_t a, int64_t b) {
    const uint64_t va = zigzag64(a);
    const uint64_t vb = zigzag64(b);
    uint8_t* at = reserve(unsignedVarLongSize(va) + unsignedVarLongSize(vb));
    storeVar(storeVar(at, va), vb);
}

void EventBuffer::putHeader(int16_t tag, int32_t length) {
    uint8_t* at = reserve(6);
    at = storeBig(at, static_cast<uint16_t>(tag), 2);
    storeBig(at, static_cast<uint32_t>(length), 4);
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
    putHeader(tag, length);
    put(bytes, static_cast<uint32_t>(length));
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
        int width;
        if (lead < 0x80) {
            width = 1;
        } else if (lead < 0xC0) {
            throw Buffer::UTFDataFormatException("illegal utf8 encoding");
        } else if (lead < 0xE0) {
            width = 2;
        } else if (lead < 0xF0) {
            width = 3;
        } else {
            width = 4;
        }
        for (int i = 1; i < width; ++i) {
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
    storeBig(header, static_cast<uint16_t>(CCSID_UTF8), 2);
    uint8_t* length = header + 2;
    uint8_t staging[STAGING_SIZE];
    uint32_t staged = 0;
    uint32_t total = 0;
    for (int32_t i = 0; i < maxUnits && units[i] != 0; ++i) {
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
    const uint32_t n = maxLength > 0 ? static_cast<uint32_t>(strnlen(text, static_cast<size_t>(maxLength))) : 0;
    putHeader(CCSID_ASCII, static_cast<int32_t>(n));
    uint8_t staging[STAGING_SIZE];
    for (uint32_t done = 0; done < n;) {
        uint32_t piece = n - done;
        if (piece > STAGING_SIZE) piece = STAGING_SIZE;
        for (uint32_t i = 0; i < piece; ++i) {
            const uint8_t byte = static_cast<uint8_t>(text[done + i]);
            staging[i] = byte >= 0x80 ? static_cast<uint8_t>('?') : byte;
        }
        put(staging, piece);
        done += piece;
    }
}

void EventBuffer::skip(uint32_t n) { reserve(n); }

uint8_t* EventBuffer::reserveInt() { return reserve(4); }

uint32_t EventBuffer::htonlInto(uint8_t* address, uint32_t value) {
    storeBig(address, value, 4);
    uint32_t word;
    std::memcpy(&word, address, sizeof word);
    return word;
}

}  // namespace communication
}  // namespace agent
