/*
 * Turns typed values into a big-endian byte stream and back on top of a transport that derived
 * classes supply. Writes gather in the send buffer, and flush passes them to sendExact, which
 * repeats sendExactOnce until the bytes are out. Reads bypass that buffer and call receiveExact
 * directly, so a request still buffered must be flushed before waiting for its answer. Errors pass
 * through throwError, while close only marks the buffer for emptying by the writer.
 */
#include "util/Connection.h"

#include <apr_strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "util/Bitset.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/String.h"

namespace util {

namespace {

// Initial and minimum growth of a blob's storage while its bytes arrive.
constexpr uint32_t BLOB_READ_STEP = 1024 * 1024;
// Growth step of a Bin that readBin creates.
constexpr uint32_t NEW_BLOB_GROWTH_STEP = 1024;
constexpr size_t RUNTIME_TEXT_SIZE = 8192;

// Fills from the last byte backwards, taking the lowest 8 bits each time: 0x0102 with width 2
// becomes 01 02. out must hold width bytes.
void putBigEndian(uint8_t* out, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

uint64_t getBigEndian(const uint8_t* in, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | in[i];
    return value;
}

}  // namespace

bool Connection::isWouldBlock(apr_status_t status) {
    return status == WOULD_BLOCK || APR_STATUS_IS_EAGAIN(status);
}

// Texts are marked as ASCII until setCharset chooses another character set.
Connection::Connection(Log* log, uint32_t bufferSize)
    : log_(log),
      pool_(static_cast<apr_pool_t*>(nullptr), "Connection_mpMemoryPool"),
      bufferSize_(bufferSize),
      charset_(CCSID_ASCII),
      sendBuffer_(bufferSize, bufferSize) {}

Connection::~Connection() = default;

void Connection::close() {
    if (Log::isLoggable(log_, Log::FINEST)) log_->log(Log::FINEST, "Connection::close()");
    // The release store pairs with the acquire load in sendBuffer(), which does the emptying on
    // the writer's side.
    discardPending_.store(true, std::memory_order_release);
}

// width may be at most 8, the size of the local array.
void Connection::writeBigEndian(uint64_t value, int width) {
    uint8_t bytes[8];
    putBigEndian(bytes, value, width);
    // Going through sendBuffer() first drops bytes left from before a close, so they are neither
    // counted nor sent.
    if (!sendBuffer().hasRoom(width)) flush();
    sendBuffer_.append(bytes, static_cast<uint32_t>(width));
}

// The unsigned cast keeps the bit pattern, so -1 goes out as FF FF FF FF.
void Connection::writeInt(int32_t value) { writeBigEndian(static_cast<uint32_t>(value), 4); }

void Connection::writeShort(int16_t value) { writeBigEndian(static_cast<uint16_t>(value), 2); }

void Connection::writeLong(int64_t value) { writeBigEndian(static_cast<uint64_t>(value), 8); }

void Connection::writeByte(uint8_t value) {
    if (!sendBuffer().hasRoom(1)) flush();
    sendBuffer_.append(&value, 1);
}

void Connection::write(const void* bytes, uint32_t n) {
    if (bytes == nullptr || n == 0) return;
    // The size limit is tested first because hasRoom takes a signed 32-bit count.
    if (n <= AbstractBin::MAX_SIZE && sendBuffer().hasRoom(static_cast<int32_t>(n))) {
        sendBuffer_.append(bytes, n);
        return;
    }
    // The buffered bytes must leave first to keep the stream in order; a block that fits the
    // emptied buffer is then still gathered.
    flush();
    if (n <= AbstractBin::MAX_SIZE && sendBuffer_.hasRoom(static_cast<int32_t>(n))) {
        sendBuffer_.append(bytes, n);
        return;
    }
    sendExact(bytes, n);
}

void Connection::writeBin(const Bin& bin) {
    write(bin.getData(), bin.getLength());
}

void Connection::writeString(const char* bytes, int32_t n, uint16_t ccsid) {
    // "abc" in ASCII is sent as 01 6F (367), 00 00 00 03, 61 62 63. readString does not read this
    // layout: it expects a 16-bit length and no character set.
    writeShort(static_cast<int16_t>(ccsid));
    if (bytes == nullptr) {
        writeInt(-1);
        return;
    }
    // A negative length is sent as 0, so -1 on the wire stands only for null bytes.
    if (n < 0) n = 0;
    writeInt(n);
    write(bytes, static_cast<uint32_t>(n));
}

void Connection::writeString(const StringRecord& record) {
    writeString(record.bytes, record.length, record.ccsid);
}

namespace {

int32_t cappedLength(const char* text) {
    if (text == nullptr) return 0;
    // Stops at the limit, so the length fits and a longer text is not scanned to its end.
    return static_cast<int32_t>(strnlen(text, Connection::MAX_STRING_LENGTH));
}

}  // namespace

void Connection::writeString(const char* text) {
    writeString(text, cappedLength(text), charset_);
}

void Connection::writeAsciiString(const char* text) {
    writeString(text, cappedLength(text), CCSID_ASCII);
}

void Connection::writeUtf8String(const char* text) {
    writeString(text, cappedLength(text), CCSID_UTF8);
}

void Connection::writeBlob(const Bin* bin) {
    const uint32_t length = bin == nullptr ? 0 : bin->getLength();
    writeInt(static_cast<int32_t>(length));
    // Lets the receiver check the length before using it: length 5 is followed by 0xAAAAAAAF. A
    // null and an empty Bin look the same on the wire.
    writeInt(static_cast<int32_t>(length ^ BLOB_PARITY));
    if (length > 0) write(bin->getData(), length);
}

void Connection::writeBitset(const Bitset& bitset) {
    const int32_t bits = bitset.size();
    writeInt(bits);
    const int32_t bytes = bits / 8;
    for (int32_t i = 0; i < bytes; ++i) writeByte(bitset.getByte(i));
}

void Connection::flush() {
    if (sendBuffer().getLength() == 0) return;
    // sendExact recognises this pointer as the send buffer and does not call flush again. If it
    // throws, the reset below is skipped.
    sendExact(sendBuffer_.getData(), sendBuffer_.getLength());
    sendBuffer_.ensureCapacity(bufferSize_, true, true);
    sendBuffer_.clear();
}

void Connection::flushIfOverfull() {
    if (sendBuffer().getLength() > bufferSize_) flush();
}

void Connection::sendExact(const void* bytes, uint32_t n) {
    if (!isConnected()) throwError(SOCKET_NOT_AVAILABLE, "sendExact() ... not connected", true);
    const char* data = static_cast<const char*>(bytes);
    // Buffered bytes go ahead of a foreign block. Without the pointer comparison, flush and
    // sendExact would call each other endlessly.
    if (data != reinterpret_cast<const char*>(sendBuffer_.getData())) flush();
    uint32_t sent = 0;
    while (sent < n) {
        apr_size_t count = n - sent;
        sendExactOnce(data + sent, &count);
        // count comes back as the number moved. The cap keeps sent from passing n, which would
        // make the unsigned n - sent wrap around.
        if (count > n - sent) count = n - sent;
        sent += static_cast<uint32_t>(count);
    }
}

int32_t Connection::readInt() {
    uint8_t bytes[4];
    receiveExact(reinterpret_cast<char*>(bytes), 4, false);
    return static_cast<int32_t>(static_cast<uint32_t>(getBigEndian(bytes, 4)));
}

int16_t Connection::readShort() {
    uint8_t bytes[2];
    receiveExact(reinterpret_cast<char*>(bytes), 2, false);
    // Narrowing through the unsigned type restores the sign: FF FE becomes 0xFFFE and so -2.
    return static_cast<int16_t>(static_cast<uint16_t>(getBigEndian(bytes, 2)));
}

int64_t Connection::readLong() {
    uint8_t bytes[8];
    receiveExact(reinterpret_cast<char*>(bytes), 8, false);
    return static_cast<int64_t>(getBigEndian(bytes, 8));
}

uint8_t Connection::readByte() {
    uint8_t byte = 0;
    receiveExact(reinterpret_cast<char*>(&byte), 1, false);
    return byte;
}

bool Connection::readBoolean() {
    return readByte() != 0;
}

void Connection::readString(String& text) {
    const int16_t length = readShort();
    if (length <= 0) return;
    // Read into a separate String so that a failed read leaves text unchanged.
    String received;
    received.setLength(length);
    receiveExact(received.getBuffer(), static_cast<apr_size_t>(length), false);
    text = received;
}

int32_t Connection::readString(char* buffer, int32_t bufferSize) {
    const int16_t length = readShort();
    // Checked before any byte is stored. A length equal to bufferSize is accepted but leaves no
    // room for the terminator, so callers should use the returned length.
    if (length < 0 || length > bufferSize || (length > 0 && buffer == nullptr)) {
        throwError(APR_ENOMEM, "The passed buffer is too small to receive the string", true);
    }
    receiveExact(buffer, static_cast<apr_size_t>(length), false);
    if (length < bufferSize) buffer[length] = '\0';
    return length;
}

int32_t Connection::readBin(Bin** bin) {
    const int32_t length = readInt();
    const uint32_t parity = static_cast<uint32_t>(readInt());
    if ((static_cast<uint32_t>(length) ^ BLOB_PARITY) != parity) {
        if (Log::isLoggable(log_, Log::WARNING)) {
            log_->log(Log::WARNING, "readBin: protocol error due to parity mismatch (length:%d parity:%d)",
                      length, static_cast<int32_t>(parity));
        }
        // The stream is out of step with the peer: nothing after this header can be trusted.
        close();
        return -1;
    }
    // *bin is left as it was, so a reused Bin keeps its earlier contents and the caller must go by
    // the returned 0.
    if (length == 0) return 0;
    // Tested before anything is allocated, so an announced length cannot demand more than the
    // limit.
    if (length < 0 || length > MAX_BLOB_LENGTH) {
        char context[128];
        snprintf(context, sizeof(context), "readBin() ... invalid blob length %d (limit %d)", length,
                 MAX_BLOB_LENGTH);
        if (Log::isLoggable(log_, Log::WARNING)) log_->log(Log::WARNING, "%s", context);
        throwError(PROTOCOL_ERROR, context, true);
    }

    Bin* discard = nullptr;
    // With a null bin the blob is still read in full, into a temporary Bin, so the stream stands
    // at the next item afterwards.
    Bin** target = bin != nullptr ? bin : &discard;
    bool created = false;
    const uint32_t total = static_cast<uint32_t>(length);
    try {
        const uint32_t first = total < BLOB_READ_STEP ? total : BLOB_READ_STEP;
        if (*target == nullptr) {
            *target = new Bin(first, NEW_BLOB_GROWTH_STEP);
            created = true;
        }
        Bin* out = *target;
        uint32_t received = 0;
        while (received < total) {
            // Storage follows the bytes that arrive, doubling from the first step.
            const uint32_t step = received < BLOB_READ_STEP ? BLOB_READ_STEP : received;
            // For 5 MiB the ends are 1, 2, 4 and 5 MiB: the first step is fixed, later ones equal
            // what has arrived, and the last is cut to the total.
            const uint32_t end = total - received <= step ? total : received + step;
            // Growing can move the storage, so getData() is asked again for each piece; the bytes
            // already received must be kept.
            out->ensureCapacity(end, true);
            receiveExact(reinterpret_cast<char*>(out->getData()) + received, end - received, false);
            received = end;
        }
        // A reused Bin may have been longer than this blob.
        out->resize(total);
    } catch (const std::bad_alloc&) {
        // Only a Bin made here is deleted; one passed in stays with the caller, perhaps partly
        // overwritten.
        if (created) {
            delete *target;
            *target = nullptr;
        }
        if (Log::isLoggable(log_, Log::SEVERE)) {
            log_->log(Log::SEVERE, "Connection::readBin(): Could not allocate memory for receiving blob.");
        }
        // The rest of the blob is still unread, so later reads would take its bytes for new items.
        close();
        return 0;
    } catch (...) {
        if (created) {
            delete *target;
            *target = nullptr;
        }
        throw;
    }
    // Null, and so without effect, when the caller passed a bin.
    delete discard;
    return length;
}

Bitset* Connection::readBitset() {
    const int32_t bits = readInt();
    if (bits < 0 || bits > MAX_BITSET_BITS) {
        char context[128];
        snprintf(context, sizeof(context), "readBitset() ... invalid bit count %d (limit %d)", bits,
                 MAX_BITSET_BITS);
        if (Log::isLoggable(log_, Log::WARNING)) log_->log(Log::WARNING, "%s", context);
        throwError(PROTOCOL_ERROR, context, true);
    }
    // The check above keeps this within the array: 2040 bits need exactly 255 bytes. A count of 12
    // reads 2 bytes and gives a Bitset of 16 bits, rounded up to whole bytes.
    const int32_t bytes = (bits + 7) / 8;
    uint8_t data[MAX_BITSET_BITS / 8];
    receiveExact(reinterpret_cast<char*>(data), static_cast<apr_size_t>(bytes), false);
    return new Bitset(bytes * 8, data);
}

void Connection::throwError(apr_status_t status, const char* context, bool closeFirst) {
    // Callers must be ready for a return without an exception when the status can be a would-block
    // one.
    if (isWouldBlock(status)) return;
    // close() is virtual, so the derived class closes its transport here, before the caller sees
    // the exception.
    if (closeFirst) close();
    // The connection's own table has precedence; APR's text is used only when it has no entry.
    const char* text = errorMapping_.getMessage(static_cast<int32_t>(status));
    char runtimeText[RUNTIME_TEXT_SIZE];
    if (text == nullptr) text = apr_strerror(status, runtimeText, sizeof(runtimeText));
    char message[ConnectionError::MESSAGE_SIZE];
    // A text too long for the array is cut and still zero-terminated.
    snprintf(message, sizeof(message), "%s, %d, %s", context != nullptr ? context : "",
             static_cast<int>(status), text);
    throw ConnectionError(message, static_cast<int32_t>(status));
}

}  // namespace util
