// A byte stream to one peer with typed, big-endian reads and writes.
#pragma once

#include <apr_network_io.h>

#include <atomic>
#include <cstdint>

#include "util/AprPool.h"
#include "util/Bin.h"
#include "util/ConnectionErrorMapping.h"

namespace util {

class Bitset;
class Log;
class String;

// Writes collect in a send buffer that goes out when full or on flush; reads block until the
// requested bytes have arrived. Every failure throws ConnectionError and, except where stated,
// closes the connection first.
//
// Threads: the send buffer and the character set are not guarded; one writer at a time is the
// caller's duty. The transport (SocketConnection) lets a reader and a writer work at once and
// lets close() end a read or write blocked in another thread. close() never touches the send
// buffer itself: it marks it for emptying, and the writer's next operation empties it, so a
// close from another thread cannot meet a write in progress.
class Connection {
public:
    static constexpr uint16_t CCSID_ASCII = 367;
    static constexpr uint16_t CCSID_UTF16 = 1201;
    static constexpr uint16_t CCSID_UTF8 = 1209;
    // Longest plain text writeString sends.
    static constexpr int32_t MAX_STRING_LENGTH = 32767;
    static constexpr uint32_t BLOB_PARITY = 0xAAAAAAAA;
    // Largest blob readBin accepts; a longer announced length ends the connection.
    static constexpr int32_t MAX_BLOB_LENGTH = 256 * 1024 * 1024;
    // Largest bit count readBitset accepts (255 bytes).
    static constexpr int32_t MAX_BITSET_BITS = 255 * 8;

    // The status of every operation on a connection without a socket.
    static constexpr apr_status_t SOCKET_NOT_AVAILABLE = 128;
    // A non-blocking operation that would block (the other platform's number); this platform's
    // EAGAIN counts the same (see isWouldBlock).
    static constexpr apr_status_t WOULD_BLOCK = 730035;
    // Bad data from the peer: a length out of range.
    static constexpr apr_status_t PROTOCOL_ERROR = APR_EINVAL;
    static bool isWouldBlock(apr_status_t status);

    // Bytes, length and character set of one text; null bytes send the length -1.
    struct StringRecord {
        const char* bytes;
        int32_t length;
        uint16_t ccsid;
    };

    // log may be null (nothing is logged then). The send buffer holds bufferSize bytes.
    Connection(Log* log, uint32_t bufferSize);
    virtual ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Transport. *n is in/out: the count to move, then the count moved. sendTo, receiveFrom and
    // sendExactOnce return a status; receiveExact reads exactly n bytes or throws.
    virtual apr_status_t sendTo(const char* bytes, apr_size_t* n) = 0;
    virtual apr_status_t receiveFrom(char* buffer, apr_size_t* n) = 0;
    virtual bool isConnected() = 0;
    virtual apr_status_t sendExactOnce(const char* bytes, apr_size_t* n) = 0;
    // keepOpen: a failure throws without closing the connection.
    virtual void receiveExact(char* buffer, apr_size_t n, bool keepOpen) = 0;

    // Logs "Connection::close()" at finest and has the send buffer emptied (by the writer's
    // next operation).
    virtual void close();

    virtual void writeInt(int32_t value);
    virtual void writeShort(int16_t value);
    // The text with the connection's character set, cut to MAX_STRING_LENGTH bytes; null
    // writes the length -1.
    virtual void writeString(const char* text);
    // Raw bytes; a block larger than the buffer goes out directly after the buffered bytes.
    virtual void write(const void* bytes, uint32_t n);
    virtual void writeLong(int64_t value);
    virtual void writeByte(uint8_t value);

    void writeBin(const Bin& bin);
    // The CCSID (16 bits), then -1 for null bytes, else n (32 bits) and the n bytes.
    void writeString(const char* bytes, int32_t n, uint16_t ccsid);
    void writeString(const StringRecord& record);
    void writeAsciiString(const char* text);
    void writeUtf8String(const char* text);
    // Length (0 for null), length XOR 0xAAAAAAAA, the bytes.
    void writeBlob(const Bin* bin);
    // Bit count, then bit count / 8 bytes, byte 0 first.
    void writeBitset(const Bitset& bitset);

    // Sends every buffered byte, then resets the buffer to exactly the buffer size.
    void flush();
    // Flushes only when more than the buffer size is buffered.
    void flushIfOverfull();
    // Sends n bytes to the end, after the buffered ones unless bytes is the send buffer itself.
    void sendExact(const void* bytes, uint32_t n);

    int32_t readInt();
    int16_t readShort();
    int64_t readLong();
    uint8_t readByte();
    bool readBoolean();
    // A 16-bit length and that many bytes; a length of 0 or less leaves text unchanged.
    void readString(String& text);
    // A 16-bit length and that many bytes into buffer, zero-terminated when room is left.
    // A negative length or one above bufferSize throws status 12 and closes. Returns the length.
    int32_t readString(char* buffer, int32_t bufferSize);
    // Length, parity, bytes. *bin is reused (grown and cut to the length) or, when null, set to
    // a new Bin the caller owns. Returns the length; 0 for an empty blob; -1 on a parity
    // mismatch, which is logged and closes the connection; 0 when memory runs out (logged, the
    // connection is closed). A negative length or one above MAX_BLOB_LENGTH throws
    // PROTOCOL_ERROR and closes. Storage grows with the bytes that arrive, never ahead of them
    // by more than one step.
    int32_t readBin(Bin** bin);
    // A bit count and (count + 7) / 8 bytes into a new Bitset the caller owns. A count below 0
    // or above MAX_BITSET_BITS throws PROTOCOL_ERROR and closes.
    Bitset* readBitset();

    void setCharset(uint16_t ccsid) { charset_ = ccsid; }
    uint16_t getCharset() const { return charset_; }

    // Would-block statuses return at once. Otherwise closes first when asked, then throws
    // ConnectionError (text, status) with the text "<context>, <status>, <status text>".
    void throwError(apr_status_t status, const char* context, bool closeFirst);

    Log* getLog() const { return log_; }
    uint32_t getBufferSize() const { return bufferSize_; }
    // Bytes waiting in the send buffer. The writer's thread.
    uint32_t getBufferedLength() const { return discardPending_.load() ? 0 : sendBuffer_.getLength(); }

protected:
    // The send buffer for the writer, emptied first when a close asked for it.
    Bin& sendBuffer() {
        if (discardPending_.load(std::memory_order_acquire) && discardPending_.exchange(false)) sendBuffer_.clear();
        return sendBuffer_;
    }
    // Empties the send buffer now; the writer's thread (a connect, before its first write).
    void discardSendBuffer() {
        discardPending_.store(false);
        sendBuffer_.clear();
    }

    Log* log_;
    AprPool pool_;
    uint32_t bufferSize_;
    uint16_t charset_;
    ConnectionErrorMapping errorMapping_;

private:
    // value's low width bytes, most significant first, into the send buffer.
    void writeBigEndian(uint64_t value, int width);

    Bin sendBuffer_;
    std::atomic<bool> discardPending_{false};
};

}  // namespace util
