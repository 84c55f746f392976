/*
 * Reads and writes numbers, strings, bit sets and byte blocks in big-endian form over one storage
 * block. Relative calls work at position_ and move it on, while calls taking an index leave it
 * alone; both check against the limit and throw when the data does not fit. A tagged string is a
 * two-byte ccsid, a four-byte count and the data, with count -1 for null. The usual cycle is to
 * fill the buffer, flip it, read it back, and clear it before filling it again.
 */
#include "agent/communication/AbstractByteBuffer.h"

#include <cstring>

#include "agent/communication/ByteBuffer.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/StringParam.h"
#include "util/Utf8.h"

namespace agent {
namespace communication {

namespace {

const char kPutBytesOverflow[] = "buffer overflow: put(apr_byte_t*,apr_uint32_t)";
const char kGetBytesUnderflow[] = "buffer underflow: get(apr_byte_t *destBuffer, apr_uint32_t length";
const uint32_t kParityMask = 0xAAAAAAAAu;

// Text length up to the terminator, at most maxLength bytes when maxLength is not negative.
uint64_t boundedLength(const char* text, int32_t maxLength) {
    if (maxLength < 0) return std::strlen(text);
    // strnlen stops at maxLength, so a text of at least that many bytes needs no terminator.
    return strnlen(text, static_cast<size_t>(maxLength));
}

// The bound is tested before the unit is read, so an array of exactly maxUnits units needs no
// terminator; a negative maxUnits relies on one.
uint64_t boundedUnits(const uint16_t* units, int32_t maxUnits) {
    uint64_t n = 0;
    while ((maxUnits < 0 || n < static_cast<uint64_t>(maxUnits)) && units[n] != 0) ++n;
    return n;
}

bool isPureAscii(const char* text, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        if (static_cast<uint8_t>(text[i]) >= 0x80) return false;
    }
    return true;
}

}  // namespace

AbstractByteBuffer::AbstractByteBuffer(uint32_t capacity) : limit_(capacity), capacity_(capacity) {}

// The buffer owns its storage.
AbstractByteBuffer::~AbstractByteBuffer() { delete storage_; }

uint8_t* AbstractByteBuffer::bytes() { return storage_ ? storage_->getData() : nullptr; }

const uint8_t* AbstractByteBuffer::bytes() const { return storage_ ? storage_->getData() : nullptr; }

// Checks

void AbstractByteBuffer::requireRemaining(uint64_t n, const char* text) const {
    // n is 64 bits wide so that callers can add a header size to a text length without wrapping; 6
    // + 4294967295 stays large and is refused.
    if (n > remaining()) throw BufferOverflowException(text);
}

void AbstractByteBuffer::requireReadable(uint64_t n, const char* text) const {
    if (n > remaining()) throw BufferUnderflowException(text, position_, limit_);
}

void AbstractByteBuffer::requireIndex(uint32_t index, uint64_t width, const char* text) const {
    // The sum is formed in 64 bits. In 32 bits, index 4294967294 with width 4 would wrap to 2 and
    // pass.
    if (static_cast<uint64_t>(index) + width > limit_) throw IndexOutOfBoundsException(text);
}

void AbstractByteBuffer::ensureStorage(uint32_t n) {
    // Only lengthens: a smaller n leaves the storage as it is, and a buffer without storage is
    // left without.
    if (storage_ && storage_->getLength() < n) storage_->setLength(n);
}

// Raw access

void AbstractByteBuffer::storeBytes(uint32_t at, const void* source, uint32_t n) {
    // The test on n lets callers pass a null source with no bytes, which memmove itself does not
    // permit. memmove also copes with a source that lies inside this buffer.
    if (n > 0) std::memmove(bytes() + at, source, n);
}

void AbstractByteBuffer::storeShort(uint32_t at, int16_t value) {
    uint16_t v = static_cast<uint16_t>(value);
    uint8_t* p = bytes() + at;
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void AbstractByteBuffer::storeInt(uint32_t at, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    uint8_t* p = bytes() + at;
    // Filled from the last byte back, lowest bits first, so 0x01020304 is stored as 01 02 03 04.
    // The unsigned copy keeps the right shift free of sign bits.
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

void AbstractByteBuffer::storeLong(uint32_t at, int64_t value) {
    uint64_t v = static_cast<uint64_t>(value);
    uint8_t* p = bytes() + at;
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

int16_t AbstractByteBuffer::loadShort(uint32_t at) const {
    const uint8_t* p = bytes() + at;
    // The cast to 16 bits restores the sign: bytes FF FE give 0xFFFE, which is -2.
    return static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
}

int32_t AbstractByteBuffer::loadInt(uint32_t at) const {
    const uint8_t* p = bytes() + at;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
    return static_cast<int32_t>(v);
}

int64_t AbstractByteBuffer::loadLong(uint32_t at) const {
    const uint8_t* p = bytes() + at;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}

// Relative writes

void AbstractByteBuffer::put(const uint8_t* source, uint32_t n) {
    requireRemaining(n, kPutBytesOverflow);
    storeBytes(position_, source, n);
    position_ += n;
}

void AbstractByteBuffer::put(uint8_t byte) {
    if (position_ >= limit_) throw BufferOverflowException("buffer overflow: put(apr_byte_t)");
    storage_->at(position_) = byte;
    ++position_;
}

void AbstractByteBuffer::put(ByteBuffer& other) {
    // The count is the other buffer's limit, not what remains of it: with position 5 and limit 12,
    // 12 bytes are taken. Afterwards the other buffer counts as fully read.
    uint32_t n = other.limit();
    requireRemaining(n, kPutBytesOverflow);
    storeBytes(position_, other.array(), n);
    position_ += n;
    other.setPosition(other.limit());
}

void AbstractByteBuffer::putBoolean(bool value) { put(static_cast<uint8_t>(value ? 1 : 0)); }

void AbstractByteBuffer::putShort(int16_t value) {
    requireRemaining(2, "buffer overflow: putShort");
    storeShort(position_, value);
    position_ += 2;
}

void AbstractByteBuffer::putInt(int32_t value) {
    requireRemaining(4, "buffer overflow: putInt");
    storeInt(position_, value);
    position_ += 4;
}

void AbstractByteBuffer::putLong(int64_t value) {
    requireRemaining(8, "buffer overflow: putLong");
    storeLong(position_, value);
    position_ += 8;
}

void AbstractByteBuffer::putFloat(float value) {
    int32_t bits;
    // memcpy takes the bit pattern without breaking the aliasing rules; 1.0f becomes 0x3F800000
    // and is written as 3F 80 00 00.
    std::memcpy(&bits, &value, sizeof bits);
    putInt(bits);
}

void AbstractByteBuffer::putDouble(double value) {
    int64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    putLong(bits);
}

void AbstractByteBuffer::skip(uint32_t n) {
    requireRemaining(n, "buffer overflow: skip");
    // The bytes passed over keep whatever they held, so a caller that reserves room this way has
    // to fill it through an indexed put.
    position_ += n;
}

// Strings

void AbstractByteBuffer::putHeader(int16_t ccsid, int32_t count) {
    // Nothing is checked here; the caller must already have made sure that six bytes remain.
    storeShort(position_, ccsid);
    storeInt(position_ + 2, count);
    position_ += 6;
}

void AbstractByteBuffer::putTextBytes(const char* text, uint32_t n, bool lenient) {
    if (!lenient) {
        storeBytes(position_, text, n);
    } else {
        uint8_t* p = bytes() + position_;
        // Each byte outside ASCII becomes one question mark, so a two-byte character turns into
        // two. The length stays n, which keeps the count already written in the header true.
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t b = static_cast<uint8_t>(text[i]);
            p[i] = b >= 0x80 ? '?' : b;
        }
    }
    position_ += n;
}

void AbstractByteBuffer::putUTF8Layout(const char* text, uint64_t count, bool lenient,
                                       const char* overflowText) {
    // Null and empty both take six bytes and differ only in the count, -1 against 0.
    if (!text) {
        requireRemaining(6, overflowText);
        putHeader(CCSID_UTF8, -1);
        return;
    }
    // count <= remaining < 2^32 from here on, and remaining never exceeds the Bin's maximum.
    requireRemaining(6 + count, overflowText);
    putHeader(CCSID_UTF8, static_cast<int32_t>(count));
    putTextBytes(text, static_cast<uint32_t>(count), lenient);
}

void AbstractByteBuffer::putNullTerminatedLayout(const char* text, uint64_t count, bool lenient) {
    static const char kOverflow[] = "buffer overflow: putNullTerminatedUTF8";
    if (!text) {
        requireRemaining(6, kOverflow);
        putHeader(CCSID_UTF8, -1);
        return;
    }
    // Seven is the six-byte header plus the terminator. The count includes the terminator too:
    // "abc" is written with count 4 and takes 10 bytes.
    requireRemaining(7 + count, kOverflow);
    putHeader(CCSID_UTF8, static_cast<int32_t>(count + 1));
    putTextBytes(text, static_cast<uint32_t>(count), lenient);
    bytes()[position_++] = 0;
}

void AbstractByteBuffer::putUTF8(const char* text, int32_t maxLength) {
    putUTF8Layout(text, text ? boundedLength(text, maxLength) : 0, false, "buffer overflow: putUTF8");
}

void AbstractByteBuffer::putNullTerminatedUTF8(const char* text, int32_t maxLength) {
    putNullTerminatedLayout(text, text ? boundedLength(text, maxLength) : 0, false);
}

void AbstractByteBuffer::putNullTerminatedASCIILenient(const char* text) {
    putNullTerminatedLayout(text, text ? std::strlen(text) : 0, true);
}

void AbstractByteBuffer::putUTF16(const uint16_t* units, int32_t maxUnits) {
    static const char kOverflow[] = "buffer overflow: putUTF16";
    if (!units) {
        requireRemaining(6, kOverflow);
        putHeader(CCSID_UTF16, -1);
        return;
    }
    uint64_t count = boundedUnits(units, maxUnits);
    requireRemaining(6 + 2 * count, kOverflow);
    // The count is in units, not bytes: three units give count 3 and take 6 + 6 = 12 bytes.
    putHeader(CCSID_UTF16, static_cast<int32_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        storeShort(position_, static_cast<int16_t>(units[i]));
        position_ += 2;
    }
}

void AbstractByteBuffer::putString(const util::StringParam* record) {
    if (!record) {
        requireRemaining(6, "buffer overflow: putString");
        putHeader(CCSID_ASCII, -1);
        return;
    }
    // Tag, count and data are each checked on their own here, so when only the data does not fit,
    // the first six bytes are already written and position_ stands behind them. putUTF8 checks the
    // whole layout first.
    putShort(static_cast<int16_t>(record->ccsid));
    if (!record->text || record->length < 0) {
        putInt(-1);
        return;
    }
    putInt(record->length);
    put(reinterpret_cast<const uint8_t*>(record->text), static_cast<uint32_t>(record->length));
}

void AbstractByteBuffer::putASCIILenient(const char* source, uint32_t n) {
    // An empty source is written as null (count -1) here, whereas the overload for terminated text
    // writes an empty text with count 0.
    if (!source || n == 0) {
        putShort(CCSID_UTF8);
        putInt(-1);
        return;
    }
    requireRemaining(6 + static_cast<uint64_t>(n), "buffer overflow: putASCIILenient");
    putHeader(CCSID_UTF8, static_cast<int32_t>(n));
    putTextBytes(source, n, true);
}

void AbstractByteBuffer::putASCIILenient(const char* text) {
    uint64_t n = text ? std::strlen(text) : 0;
    // The scan only chooses the way of copying: pure ASCII goes over as one block, anything else
    // byte by byte with replacement.
    bool lenient = text && !isPureAscii(text, n);
    putUTF8Layout(text, n, lenient, "buffer overflow: putUTF8");
}

// Relative reads

void AbstractByteBuffer::get(uint8_t* destination, uint32_t n) {
    requireReadable(n, kGetBytesUnderflow);
    if (n > 0) std::memcpy(destination, bytes() + position_, n);
    position_ += n;
}

uint8_t AbstractByteBuffer::get() {
    requireReadable(1, "buffer underflow: get");
    uint8_t b = storage_->at(position_);
    ++position_;
    return b;
}

bool AbstractByteBuffer::getBoolean() { return get() != 0; }

// Checks, loads and then advances, so a failed read leaves position_ where it was. sizeof(Value)
// is both the width checked and the step, so Load must read exactly that many bytes.
template <typename Value, Value (AbstractByteBuffer::*Load)(uint32_t) const>
Value AbstractByteBuffer::take(const char* text) {
    requireReadable(sizeof(Value), text);
    const Value value = (this->*Load)(position_);
    position_ += sizeof(Value);
    return value;
}

int16_t AbstractByteBuffer::getShort() {
    return take<int16_t, &AbstractByteBuffer::loadShort>("buffer underflow: getShort");
}

int32_t AbstractByteBuffer::getInt() { return take<int32_t, &AbstractByteBuffer::loadInt>("buffer underflow: getInt"); }

int64_t AbstractByteBuffer::getLong() {
    return take<int64_t, &AbstractByteBuffer::loadLong>("buffer underflow: getLong");
}

float AbstractByteBuffer::getFloat() {
    const int32_t bits = take<int32_t, &AbstractByteBuffer::loadInt>("buffer underflow: getFloat");
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

double AbstractByteBuffer::getDouble() {
    const int64_t bits = take<int64_t, &AbstractByteBuffer::loadLong>("buffer underflow: getDouble");
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

util::String AbstractByteBuffer::getString() {
    // This form differs from the tagged strings: a two-byte length and the data, with no ccsid. 00
    // 03 followed by "abc" takes five bytes; a zero or negative length takes two and gives an
    // empty string.
    requireReadable(2, "buffer underflow: getShort");
    int16_t length = loadShort(position_);
    if (length <= 0) {
        position_ += 2;
        return util::String();
    }
    requireReadable(2 + static_cast<uint64_t>(length), kGetBytesUnderflow);
    util::String result(reinterpret_cast<const char*>(bytes() + position_ + 2), length);
    position_ += 2 + static_cast<uint32_t>(length);
    return result;
}

// Validates a whole tagged string without moving position_, so the callers can read the data at
// offset 6 and then advance by 6 plus the result. Null (-1) and empty (0) both come back as 0 and
// cannot be told apart afterwards.
int32_t AbstractByteBuffer::peekUTF8Length() const {
    requireReadable(2, "buffer underflow: getShort");
    if (loadShort(position_) != CCSID_UTF8) throw UTFDataFormatException("CCSID_UTF8 mismatch");
    requireReadable(6, "buffer underflow: getInt");
    int32_t length = loadInt(position_ + 2);
    if (length <= 0) return 0;
    // Tested before the remaining bytes, so an oversized count is reported as corruption and not
    // as an underflow.
    if (length > MAX_STRING_LENGTH) throw BufferCorruptionException();
    requireReadable(6 + static_cast<uint64_t>(length), kGetBytesUnderflow);
    return length;
}

util::String AbstractByteBuffer::getUTF8() {
    int32_t length = peekUTF8Length();
    util::String result(reinterpret_cast<const char*>(bytes() + position_ + 6), length);
    position_ += 6 + static_cast<uint32_t>(length);
    return result;
}

util::String AbstractByteBuffer::getUTF8Lenient() {
    int32_t length = peekUTF8Length();
    util::String result = lenientUTF8(reinterpret_cast<const char*>(bytes() + position_ + 6), length);
    position_ += 6 + static_cast<uint32_t>(length);
    return result;
}

util::String AbstractByteBuffer::lenientUTF8(const char* text, int32_t length) {
    if (text == nullptr || length <= 0) return util::String();
    util::String result(text, length);
    // Valid UTF-8 is returned unchanged. A single invalid sequence costs all non-ASCII bytes: a
    // two-byte character followed by a stray FF becomes three question marks, the length staying
    // the same.
    if (!util::isValidUtf8(text, static_cast<uint32_t>(length))) {
        char* p = result.getBuffer();
        for (int32_t i = 0; i < length; ++i) {
            if (static_cast<uint8_t>(p[i]) >= 0x80) p[i] = '?';
        }
    }
    return result;
}

const char* AbstractByteBuffer::getUTF8Pointer(int32_t* length) {
    int32_t n = peekUTF8Length();
    // The result points into the buffer's own storage and is not terminated here, so it must be
    // used with the length and before the storage is changed or freed. Null or empty text gives a
    // null pointer and length 0.
    const char* text = n > 0 ? reinterpret_cast<const char*>(bytes() + position_ + 6) : nullptr;
    position_ += 6 + static_cast<uint32_t>(n);
    if (length) *length = n;
    return text;
}

util::Bitset* AbstractByteBuffer::getBitset() {
    requireReadable(4, "buffer underflow: getInt");
    int32_t bits = loadInt(position_);
    if (bits < 0 || bits > MAX_BITSET_BITS) throw BufferCorruptionException();
    // Rounds up to whole bytes: 10 bits give (10 + 7) / 8 = 2 bytes. The set is then created with
    // 16 bits, so its size is a multiple of eight and not the count that was read.
    uint32_t byteCount = (static_cast<uint32_t>(bits) + 7) / 8;
    requireReadable(4 + static_cast<uint64_t>(byteCount), kGetBytesUnderflow);
    // The caller owns the new set. position_ moves only after it exists, so a failed allocation
    // leaves the buffer unread.
    util::Bitset* result =
        new util::Bitset(static_cast<int32_t>(byteCount * 8), bytes() + position_ + 4);
    position_ += 4 + byteCount;
    return result;
}

int32_t AbstractByteBuffer::getBin(util::Bin& bin) {
    requireReadable(8, "buffer underflow: getInt");
    int32_t length = loadInt(position_);
    uint32_t parity = static_cast<uint32_t>(loadInt(position_ + 4));
    // The second word must be the length XORed with the mask: length 5 needs 0xAAAAAAAF. It is
    // checked before the length is used for anything.
    if (parity != (static_cast<uint32_t>(length) ^ kParityMask)) {
        throw ParityMismatchException("Parity mismatch reading Bin");
    }
    if (length <= 0) {
        bin.clear();
        position_ += 8;
        // Returned as read, so the caller can tell 0 from a negative length although bin is empty
        // for both.
        return length;
    }
    // The length is bounded and its bytes are known to be present before bin is resized, so a
    // damaged count cannot cause a huge allocation.
    if (length > MAX_BIN_LENGTH) throw BufferCorruptionException();
    requireReadable(8 + static_cast<uint64_t>(length), kGetBytesUnderflow);
    bin.resize(static_cast<uint32_t>(length));
    std::memcpy(bin.getData(), bytes() + position_ + 8, static_cast<size_t>(length));
    position_ += 8 + static_cast<uint32_t>(length);
    return length;
}

// Position and limit

void AbstractByteBuffer::setPosition(uint32_t n) { position_ = n < limit_ ? n : limit_; }

void AbstractByteBuffer::setLimit(uint32_t n) {
    const uint32_t limit = n < capacity_ ? n : capacity_;
    // The storage is lengthened before limit_ moves, so that every index below the limit is backed
    // by storage, also after trimToLimit has cut it.
    ensureStorage(limit);
    limit_ = limit;
    if (position_ > limit_) position_ = limit_;
}

// The limit may have shrunk below the mark since it was set, hence the clamp.
void AbstractByteBuffer::reset() { position_ = mark_ < limit_ ? mark_ : limit_; }

void AbstractByteBuffer::clear() {
    // Restores the length that trimToLimit may have cut off. Old contents are not erased here, and
    // mark_ is kept.
    ensureStorage(capacity_);
    position_ = 0;
    limit_ = capacity_;
}

void AbstractByteBuffer::flip() {
    // limit_ has to take the position before that is zeroed. After 12 bytes written, the limit is
    // 12 and the position 0; a second flip with nothing read in between would set the limit to 0.
    limit_ = position_;
    position_ = 0;
}

void AbstractByteBuffer::trimToLimit() {
    if (storage_) storage_->truncate(limit_);
}

uint32_t AbstractByteBuffer::storageSize() const { return storage_ ? storage_->getCapacity() : 0; }

// Absolute access

int32_t AbstractByteBuffer::getInt(uint32_t index) {
    requireIndex(index, 4, "index out of bounds: getInt(apr_uint32_t)");
    return loadInt(index);
}

void AbstractByteBuffer::put(uint32_t index, const uint8_t* source, uint32_t n) {
    requireIndex(index, n, "index out of bounds: put");
    storeBytes(index, source, n);
}

void AbstractByteBuffer::put(uint32_t index, uint8_t byte) {
    requireIndex(index, 1, "buffer overflow: put(apr_uint32_t,apr_byte_t)");
    storage_->at(index) = byte;
}

void AbstractByteBuffer::putBoolean(uint32_t index, bool value) {
    put(index, static_cast<uint8_t>(value ? 1 : 0));
}

void AbstractByteBuffer::putShort(uint32_t index, int16_t value) {
    requireIndex(index, 2, "index out of bounds: putShort");
    storeShort(index, value);
}

void AbstractByteBuffer::putInt(uint32_t index, int32_t value) {
    requireIndex(index, 4, "index out of bounds: putInt");
    storeInt(index, value);
}

void AbstractByteBuffer::putLong(uint32_t index, int64_t value) {
    requireIndex(index, 8, "index out of bounds: putLong");
    storeLong(index, value);
}

void AbstractByteBuffer::putFloat(uint32_t index, float value) {
    int32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    putInt(index, bits);
}

void AbstractByteBuffer::putDouble(uint32_t index, double value) {
    int64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    putLong(index, bits);
}

namespace {

// The part of an indexed string layout (tag, count, data) that first ends beyond the limit.
const char* firstIndexFailure(uint64_t index, uint64_t dataBytes, uint32_t limit,
                              const char* dataText) {
    // Names the part that fails first, as separate writes would. With limit 10 and index 5 the tag
    // ends at 7 and fits, but the count ends at 11, so the putInt text is returned.
    if (index + 2 > limit) return "index out of bounds: putShort";
    if (index + 6 > limit) return "index out of bounds: putInt";
    if (index + 6 + dataBytes > limit) return dataText;
    return nullptr;
}

}  // namespace

void AbstractByteBuffer::putUTF8(uint32_t index, const char* text) {
    uint64_t count = text ? std::strlen(text) : 0;
    requireRemaining(6 + count, "index out of bounds: putUTF8");
    // All three parts are checked before the first store, so a refused call changes no byte.
    if (const char* failure = firstIndexFailure(index, count, limit_, "index out of bounds: put")) {
        throw IndexOutOfBoundsException(failure);
    }
    storeShort(index, CCSID_UTF8);
    // For null the count is -1 while the byte count stays 0, so the storeBytes call below copies
    // nothing.
    storeInt(index + 2, text ? static_cast<int32_t>(count) : -1);
    storeBytes(index + 6, text, static_cast<uint32_t>(count));
}

void AbstractByteBuffer::putUTF16(uint32_t index, const uint16_t* units, int32_t count) {
    uint64_t n = units ? boundedUnits(units, count) : 0;
    requireRemaining(6 + 2 * n, "index out of bounds: putUTF16");
    if (const char* failure =
            firstIndexFailure(index, 2 * n, limit_, "index out of bounds: putShort")) {
        throw IndexOutOfBoundsException(failure);
    }
    storeShort(index, CCSID_UTF16);
    storeInt(index + 2, units ? static_cast<int32_t>(n) : -1);
    for (uint64_t i = 0; i < n; ++i) {
        // Two bytes per unit after the six-byte header: with index 10, unit 3 goes to 10 + 6 + 6 =
        // 22.
        storeShort(index + 6 + static_cast<uint32_t>(2 * i), static_cast<int16_t>(units[i]));
    }
}

}  // namespace communication
}  // namespace agent
