// The typed stream of a connection over a scripted socket: wire layouts, buffering, reads,
// bad input from the peer, error texts and the close discipline.
// ctest-labels: threads
#include "util/Connection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/base/LogCapture.h"
#include "support/base/FakeSocket.h"
#include "util/Bitset.h"
#include "util/ConnectionError.h"
#include "util/ConnectionErrorMapping.h"
#include "util/String.h"

namespace {

using testsupport::FakeSocket;
using testsupport::FakeSocketConnection;
using util::Bin;
using util::Bitset;
using util::Connection;
using util::ConnectionError;

// Gives upper-case pairs with single blanks between them, so the results can be compared with the
// tables below as text. The loop takes each byte as unsigned char, because a negative char would
// give a bad index after the shift.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reads two hexadecimal digits per byte and skips all other characters, so blanks may stand
// anywhere. "6F" becomes 6 * 16 + 15 = 111. A single digit left at the end yields no byte.
std::string unhex(const std::string& text) {
    std::string out;
    int nibbles = 0;
    unsigned value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else continue;
        value = value * 16 + static_cast<unsigned>(digit);
        if (++nibbles == 2) {
            out += static_cast<char>(value);
            nibbles = 0;
            value = 0;
        }
    }
    return out;
}

// Holds a connection over a scripted socket. The state object is shared with that socket, so a
// test can feed input, script failures and inspect the outcome even after the socket has been
// deleted. The log is declared first and so outlives the connection that was given a pointer to
// it.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { connect(64); }

    // Replaces both state and connection, so table rows can start afresh. Input and scripted
    // statuses must be set after this call, as they would otherwise belong to the previous state.
    void connect(uint32_t bufferSize, int64_t socketTimeout = 0, int64_t connectTimeout = 0) {
        state_ = std::make_shared<FakeSocket::State>();
        connection_ = std::make_unique<FakeSocketConnection>(state_, log_.get(), bufferSize, socketTimeout,
                                                             connectTimeout);
        connection_->connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr);
    }
    void feed(const std::string& bytes) {
        // The mutex guards the state because some tests use the socket from a second thread.
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->incoming += bytes;
    }
    std::string sent() {
        std::lock_guard<std::mutex> guard(state_->mutex);
        // The copy is made while the lock is held, so the caller can compare it without locking.
        return state_->sent;
    }

    testsupport::LogCapture log_;
    std::shared_ptr<FakeSocket::State> state_;
    std::unique_ptr<FakeSocketConnection> connection_;
};

// --- Writes ---

struct WriteCase {
    const char* name;
    std::function<void(Connection&)> write;
    std::string expected;  // hexadecimal
};

TEST_F(ConnectionTest, WritesBigEndianLayoutsOnlyOnFlush) {
    Bin twoBytes(unhex("01 02").data(), 2);
    Bitset bits(16);
    bits.set(0);
    bits.set(9);
    // A text goes out as a two-byte charset number, a four-byte length and the bytes: 1209 is 04
    // B9, 1201 is 04 B1 and the default 367 is 01 6F. Length FF FF FF FF (-1) stands for null,
    // which keeps it apart from an empty text with length 0. A blob has its length, then a parity
    // word equal to the length XOR AAAAAAAA, so 2 gives AAAAAAA8. A bit set is preceded by its
    // number of bits, 16 = 0x10, not by its number of bytes.
    const WriteCase cases[] = {
        {"int", [](Connection& c) { c.writeInt(0x01020304); }, "01 02 03 04"},
        {"negative int", [](Connection& c) { c.writeInt(-2); }, "FF FF FF FE"},
        {"short", [](Connection& c) { c.writeShort(0x0102); }, "01 02"},
        {"negative short", [](Connection& c) { c.writeShort(-1); }, "FF FF"},
        {"long high word first", [](Connection& c) { c.writeLong(0x0102030405060708LL); },
         "01 02 03 04 05 06 07 08"},
        {"negative long", [](Connection& c) { c.writeLong(-2); }, "FF FF FF FF FF FF FF FE"},
        {"byte", [](Connection& c) { c.writeByte(0xAB); }, "AB"},
        {"raw bytes", [](Connection& c) { c.write("\x01\x00\x02", 3); }, "01 00 02"},
        {"bin without length", [&](Connection& c) { c.writeBin(twoBytes); }, "01 02"},
        {"string with ccsid", [](Connection& c) { c.writeString("ab", 2, 1201); }, "04 B1 00 00 00 02 61 62"},
        {"null bytes with ccsid", [](Connection& c) { c.writeString(nullptr, 5, 1209); }, "04 B9 FF FF FF FF"},
        {"string record", [](Connection& c) { c.writeString(Connection::StringRecord{"a", 1, 1209}); },
         "04 B9 00 00 00 01 61"},
        {"plain text, default charset", [](Connection& c) { c.writeString("abc"); },
         "01 6F 00 00 00 03 61 62 63"},
        {"plain text, negotiated charset",
         [](Connection& c) {
             // The negotiated charset changes only the number in front; the text bytes go out as
             // they are.
             c.setCharset(1209);
             c.writeString("abc");
         },
         "04 B9 00 00 00 03 61 62 63"},
        {"plain null text", [](Connection& c) { c.writeString(static_cast<const char*>(nullptr)); },
         "01 6F FF FF FF FF"},
        {"plain empty text", [](Connection& c) { c.writeString(""); }, "01 6F 00 00 00 00"},
        {"ascii text ignores charset",
         [](Connection& c) {
             c.setCharset(1209);
             c.writeAsciiString("a");
         },
         "01 6F 00 00 00 01 61"},
        {"utf-8 text", [](Connection& c) { c.writeUtf8String("\xC3\xA9"); }, "04 B9 00 00 00 02 C3 A9"},
        {"utf-8 null text", [](Connection& c) { c.writeUtf8String(nullptr); }, "04 B9 FF FF FF FF"},
        {"null blob", [](Connection& c) { c.writeBlob(nullptr); }, "00 00 00 00 AA AA AA AA"},
        {"blob with parity", [&](Connection& c) { c.writeBlob(&twoBytes); }, "00 00 00 02 AA AA AA A8 01 02"},
        {"bitset", [&](Connection& c) { c.writeBitset(bits); }, "00 00 00 10 01 02"},
    };
    for (const WriteCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A charset set in one row would otherwise change the number written in later rows.
        connect(64);
        row.write(*connection_);
        // The longest row has 10 bytes and the buffer 64, so a full buffer cannot cause an early
        // send.
        EXPECT_EQ("", hex(sent())) << "nothing goes out before flush";
        connection_->flush();
        EXPECT_EQ(row.expected, hex(sent()));
        EXPECT_EQ(0u, connection_->getBufferedLength());
    }
}

TEST_F(ConnectionTest, PlainTextsAreCutAt32767Bytes) {
    struct Row {
        const char* name;
        std::function<void(Connection&, const char*)> write;
        std::string tag;
    };
    const Row rows[] = {
        {"plain", [](Connection& c, const char* t) { c.writeString(t); }, "01 6F"},
        {"plain, utf-16 charset",
         [](Connection& c, const char* t) {
             c.setCharset(1201);
             c.writeString(t);
         },
         "04 B1"},
        {"ascii", [](Connection& c, const char* t) { c.writeAsciiString(t); }, "01 6F"},
        {"utf-8", [](Connection& c, const char* t) { c.writeUtf8String(t); }, "04 B9"},
    };
    // The first 32767 characters differ from the rest, so a single "b" in the output would reveal
    // a cut at the wrong place.
    const std::string text = std::string(32767, 'a') + std::string(40000 - 32767, 'b');
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The buffer is much smaller than the text, so parts may go out before the flush. Only the
        // complete output is compared.
        connect(1024);
        row.write(*connection_, text.c_str());
        connection_->flush();
        const std::string out = sent();
        // Six bytes of header, two for the charset and four for the length, precede the text.
        ASSERT_EQ(6u + 32767u, out.size());
        // The length field must hold the length after the cut, 7F FF = 32767, since the receiver
        // would otherwise wait for bytes that never come.
        EXPECT_EQ(row.tag + " 00 00 7F FF", hex(out.substr(0, 6)));
        EXPECT_EQ(std::string(32767, 'a'), out.substr(6));
    }
}

TEST_F(ConnectionTest, BufferedBytesPrecedeALargeBlockAndPartialSendsKeepOrder) {
    connect(16);
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        // With at most three bytes per send, the 44 bytes below need at least 15 sends, and each
        // one has to go on where the last one stopped.
        state_->maxSend = 3;
        state_->sendStatuses.push_back(EAGAIN);  // a would-block send moves nothing and is retried
    }
    const std::string block(40, 'z');
    // Written in big-endian order this value is the text "abcd", which makes the order easy to see
    // in the output.
    connection_->writeInt(0x61626364);
    // 40 bytes cannot fit the 16-byte buffer, so they go out without a flush. The four bytes
    // already buffered must leave first, or the stream would be out of order.
    connection_->write(block.data(), static_cast<uint32_t>(block.size()));
    EXPECT_EQ("abcd" + block, sent());
    EXPECT_EQ(0u, connection_->getBufferedLength());

    // A full buffer goes out before the value that does not fit.
    connect(16);
    // Four values fill the 16 bytes exactly. The fifth forces them out and remains buffered alone,
    // which gives the 16 sent and 4 waiting bytes below.
    for (int i = 0; i < 5; ++i) connection_->writeInt(i);
    EXPECT_EQ(16u, sent().size());
    EXPECT_EQ(4u, connection_->getBufferedLength());
    connection_->flush();
    EXPECT_EQ("00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04", hex(sent()));
}

// --- Reads ---

TEST_F(ConnectionTest, ReadsConvertFromBigEndianAcrossPartialReceives) {
    struct Row {
        const char* name;
        std::string bytes;
        // One wide result type serves all rows and also shows the sign handling: FF FE read as a
        // short is -2, while the byte F0 is 240.
        std::function<int64_t(Connection&)> read;
        int64_t expected;
    };
    const Row rows[] = {
        {"int", "01 02 03 04", [](Connection& c) { return c.readInt(); }, 0x01020304},
        {"negative int", "FF FF FF FE", [](Connection& c) { return c.readInt(); }, -2},
        {"short", "01 02", [](Connection& c) { return c.readShort(); }, 0x0102},
        {"negative short", "FF FE", [](Connection& c) { return c.readShort(); }, -2},
        {"long", "01 02 03 04 05 06 07 08", [](Connection& c) { return c.readLong(); }, 0x0102030405060708LL},
        {"negative long", "FF FF FF FF FF FF FF FF", [](Connection& c) { return c.readLong(); }, -1},
        {"byte", "F0", [](Connection& c) { return c.readByte(); }, 0xF0},
        {"boolean zero", "00", [](Connection& c) { return c.readBoolean() ? 1 : 0; }, 0},
        {"boolean non-zero", "02", [](Connection& c) { return c.readBoolean() ? 1 : 0; }, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        connect(64);
        {
            std::lock_guard<std::mutex> guard(state_->mutex);
            // Single-byte receives make each value of more than one byte arrive in pieces that
            // have to be joined.
            state_->maxReceive = 1;
            // Would-block statuses between the bytes are no error.
            state_->receiveStatuses = {EAGAIN, Connection::WOULD_BLOCK};
        }
        // The extra byte 7E marks the end of the value. Reading too much or too little would make
        // the readByte() below return something else or fail.
        feed(unhex(row.bytes) + "\x7E");
        EXPECT_EQ(row.expected, row.read(*connection_));
        EXPECT_EQ(0x7E, connection_->readByte()) << "exactly the value's bytes were consumed";
    }
}

TEST_F(ConnectionTest, ReceiveFromReturnsWhatArrivedWhileReceiveExactWaitsForAll) {
    feed("abc");
    char buffer[16] = {};
    // The count works both ways: it carries the room in the buffer in and the number of received
    // bytes out.
    apr_size_t n = sizeof(buffer);
    EXPECT_EQ(APR_SUCCESS, connection_->receiveFrom(buffer, &n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ("abc", std::string(buffer, n));

    feed("de");
    try {
        // Two bytes arrive and then the stream ends, so the call fails rather than return a
        // partial result. With false as the last argument, the error also closes the connection.
        connection_->receiveExact(buffer, 3, false);
        FAIL() << "three bytes cannot come from two";
    } catch (const ConnectionError& error) {
        EXPECT_EQ(APR_EOF, error.getCode());
    }
    EXPECT_FALSE(connection_->isConnected());
}

TEST_F(ConnectionTest, ReadStringIntoStringLeavesItForEmptyOrNullLengths) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // Texts that are read have a two-byte length and no charset number, unlike the six-byte header
    // of written ones. FF FF is -1 and means null.
    const Row rows[] = {
        {"three bytes", "00 03 61 62 63", "abc"},
        {"null length", "FF FF", "previous"},
        {"zero length", "00 00", "previous"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        connect(64);
        feed(unhex(row.bytes) + "\x55");
        // The initial text makes it visible whether the target was written to.
        util::String text("previous");
        connection_->readString(text);
        EXPECT_STREQ(row.expected.c_str(), text.c_str());
        // Even when the target stays unchanged, the length field has been consumed and the stream
        // stands at the next value.
        EXPECT_EQ(0x55, connection_->readByte());
    }
}

TEST_F(ConnectionTest, ReadStringIntoBufferRefusesWhatDoesNotFit) {
    feed(unhex("00 03 61 62 63"));
    // Three characters and the terminating zero fill the four bytes exactly. The "x" filling shows
    // that the zero comes from the read.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(3, connection_->readString(buffer, sizeof(buffer)));
    EXPECT_STREQ("abc", buffer);

    // Five characters cannot fit into four bytes. A null length is refused with the same error,
    // although the String variant accepts it.
    for (const char* bytes : {"00 05 61 62 63 64 65", "FF FF"}) {
        SCOPED_TRACE(bytes);
        connect(64);
        feed(unhex(bytes));
        try {
            connection_->readString(buffer, sizeof(buffer));
            FAIL() << "no error";
        } catch (const ConnectionError& error) {
            EXPECT_EQ(12, error.getCode());
            // rfind() with position 0 checks the beginning only, so the text after the status
            // number stays open.
            EXPECT_EQ(0, std::string(error.what()).rfind("The passed buffer is too small to receive the string, 12, ", 0))
                << error.what();
        }
        // The refusal also closes the connection: unread text bytes would otherwise be taken for
        // the next value.
        EXPECT_FALSE(connection_->isConnected());
    }
}

// --- Blobs and bit sets ---

TEST_F(ConnectionTest, ReadBinChecksParityAndSizesTheBinExactly) {
    struct Row {
        const char* name;
        std::string bytes;
        // With false the pointer passed in is null and readBin() creates the Bin itself; with true
        // it must fill the one it is given.
        bool givenBin;
        int32_t result;
        std::string content;
        bool stillConnected;
    };
    const Row rows[] = {
        {"five bytes into a new bin", "00 00 00 05 AA AA AA AF 01 02 03 04 05", false, 5, "01 02 03 04 05", true},
        {"two bytes into a larger bin", "00 00 00 02 AA AA AA A8 07 08", true, 2, "07 08", true},
        {"empty blob", "00 00 00 00 AA AA AA AA", true, 0, "", true},
        {"parity mismatch", "00 00 00 05 00 00 00 05 01 02 03 04 05", true, -1, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        connect(64);
        feed(unhex(row.bytes));
        Bin* bin = row.givenBin ? new Bin(100, 0) : nullptr;
        Bin* const given = bin;
        // A wrong parity is reported by the result -1 and not by an exception, but the connection
        // is closed all the same.
        EXPECT_EQ(row.result, connection_->readBin(&bin));
        EXPECT_EQ(row.stillConnected, connection_->isConnected());
        if (row.givenBin) {
            EXPECT_EQ(given, bin) << "a given Bin is reused";
        }
        // An empty blob and a parity error deliver no content, so there is nothing to compare.
        if (row.result > 0) {
            ASSERT_NE(nullptr, bin);
            EXPECT_EQ(row.content, hex(std::string(reinterpret_cast<const char*>(bin->getData()), bin->getLength())));
            // The capacity has to match the length, even for a given Bin that was larger before.
            EXPECT_EQ(static_cast<uint32_t>(row.result), bin->getCapacity());
        }
        // The Bin belongs to the caller in both cases, and deleting a null pointer has no effect.
        delete bin;
    }
    // Length 5 calls for the parity AAAAAAAF; the row sent 5 again. The log shows both numbers in
    // decimal.
    EXPECT_NE(std::string::npos,
              log_.text().find("readBin: protocol error due to parity mismatch (length:5 parity:5)"));
}

TEST_F(ConnectionTest, BlobsAndBitsetsRoundTrip) {
    // Larger than the first storage step, so the blob is read in growing pieces.
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    // Only the low byte of i * 7 is kept. Because 7 is odd, 256 neighbouring bytes all differ, so
    // content shifted by less than that would be noticed.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    Bin blob(payload.data(), static_cast<uint32_t>(payload.size()));
    Bitset bits(120);
    // These bits lie at the edges of bytes, where an error in the bit position would show first.
    for (int n : {0, 7, 8, 63, 119}) bits.set(n);
    Bitset empty(0);

    connect(4096);
    connection_->writeBlob(&blob);
    connection_->writeBitset(bits);
    connection_->writeBitset(empty);
    connection_->flush();
    // Feeds the connection its own output, so the written frames are read back in the order in
    // which they were written.
    feed(sent());

    Bin* received = nullptr;
    ASSERT_EQ(static_cast<int32_t>(payload.size()), connection_->readBin(&received));
    ASSERT_NE(nullptr, received);
    EXPECT_TRUE(received->equals(blob));
    // The storage grew in pieces during the read, and still no spare room may remain at the end.
    EXPECT_EQ(received->getLength(), received->getCapacity());
    delete received;

    // readBitset() hands over a heap object, which the unique_ptr deletes.
    std::unique_ptr<Bitset> bitsBack(connection_->readBitset());
    EXPECT_TRUE(bitsBack->equals(bits)) << bitsBack->toString().c_str();
    std::unique_ptr<Bitset> emptyBack(connection_->readBitset());
    // A bit set of size 0 comes back as an object and not as a null pointer.
    EXPECT_EQ(0, emptyBack->size());
}

// --- Bad input from the peer ---

TEST_F(ConnectionTest, BadLengthsAndTruncatedFramesEndTheConnection) {
    struct Row {
        const char* name;
        std::string bytes;
        std::function<void(Connection&)> read;
        int32_t code;
    };
    auto readBin = [](Connection& c) {
        Bin* bin = nullptr;
        c.readBin(&bin);
        delete bin;
    };
    auto readBitset = [](Connection& c) { delete c.readBitset(); };
    auto readString = [](Connection& c) {
        util::String text;
        c.readString(text);
    };
    // The parity words of the oversized and negative blobs are correct, for example 7FFFFFFF XOR
    // AAAAAAAA = D5555555, so it is the length that gets them refused. 10 00 00 01 is one byte
    // more than 256 MiB. The truncated rows announce acceptable lengths and fail only when the
    // stream ends, hence the other code.
    const Row rows[] = {
        {"2 GiB blob", "7F FF FF FF D5 55 55 55 01 02", readBin, Connection::PROTOCOL_ERROR},
        {"blob above the limit", "10 00 00 01 BA AA AA AB 01", readBin, Connection::PROTOCOL_ERROR},
        {"negative blob length", "FF FF FF FB 55 55 55 51", readBin, Connection::PROTOCOL_ERROR},
        {"negative bit count", "FF FF FF F8 00", readBitset, Connection::PROTOCOL_ERROR},
        {"1 GiB of bits", "40 00 00 00 00", readBitset, Connection::PROTOCOL_ERROR},
        {"truncated blob", "00 00 00 0A AA AA AA A0 01 02 03", readBin, APR_EOF},
        {"truncated string", "00 0A 61 62", readString, APR_EOF},
        {"truncated int", "00 01", [](Connection& c) { c.readInt(); }, APR_EOF},
        {"truncated bit set", "00 00 00 10 01", readBitset, APR_EOF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        connect(64);
        feed(unhex(row.bytes));
        try {
            row.read(*connection_);
            FAIL() << "no error";
        } catch (const ConnectionError& error) {
            EXPECT_EQ(row.code, error.getCode()) << error.what();
        }
        EXPECT_FALSE(connection_->isConnected());
        // The socket itself must be gone, not merely marked as closed.
        EXPECT_TRUE(state_->deleted);
    }
}

TEST_F(ConnectionTest, ABlobThatStopsArrivingNeverGetsItsAnnouncedStorage) {
    // 200 MiB announced (within the limit), 10 bytes sent, then the stream ends.
    feed(unhex("0C 80 00 00 A6 2A AA AA") + std::string(10, 'q'));
    // Supplying the Bin keeps it within reach after the exception, so its capacity can be
    // examined.
    Bin* bin = new Bin(0u);
    EXPECT_THROW(connection_->readBin(&bin), ConnectionError);
    ASSERT_NE(nullptr, bin);
    // Storage may grow only as bytes arrive. With 10 bytes received, at most 1 MiB may have been
    // reserved, although 200 MiB were announced.
    EXPECT_LE(bin->getCapacity(), 1024u * 1024u);
    delete bin;
    EXPECT_FALSE(connection_->isConnected());
}

// --- Errors ---

TEST(ConnectionErrorMappingTest, TextsOfTheSocketStatuses) {
    struct Row {
        int32_t status;
        const char* text;
    };
    // Several statuses share one text: APR_TIMEUP, ETIMEDOUT, 730060 and 720258 all read
    // "Connection timed out". The message is thus the same whichever of these numbers is reported.
    const Row rows[] = {
        {ECONNREFUSED, "Connection refused"},
        {730061, "Connection refused"},
        {EINPROGRESS, "Operation now in progress"},
        {730036, "Operation now in progress"},
        {ECONNABORTED, "Software caused connection abort"},
        {730053, "Software caused connection abort"},
        {ECONNRESET, "Connection reset by peer"},
        {720064, "Connection reset by peer"},
        {730054, "Connection reset by peer"},
        {APR_TIMEUP, "Connection timed out"},
        {ETIMEDOUT, "Connection timed out"},
        {730060, "Connection timed out"},
        {720258, "Connection timed out"},
        {EHOSTUNREACH, "No route to host"},
        {730065, "No route to host"},
        {ENETUNREACH, "Network is unreachable"},
        {730051, "Network is unreachable"},
        {128, "Socket not available or already closed"},
    };
    util::ConnectionErrorMapping mapping;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        ASSERT_NE(nullptr, mapping.getMessage(row.status));
        EXPECT_STREQ(row.text, mapping.getMessage(row.status));
    }
    // A status without an entry gives null, so a caller needs another source for the text. The
    // end-of-stream row in the socket failure test shows the text used in that case.
    EXPECT_EQ(nullptr, mapping.getMessage(APR_EOF));
    // An existing entry wins: add() returns false and the first text remains.
    EXPECT_FALSE(mapping.add(ECONNREFUSED, "other"));
    EXPECT_STREQ("Connection refused", mapping.getMessage(ECONNREFUSED));
    EXPECT_TRUE(mapping.add(4711, "own"));
    EXPECT_STREQ("own", mapping.getMessage(4711));
}

TEST(ConnectionErrorTest, KeepsCodeAndBoundedText) {
    const std::string longText(5000, 'm');
    ConnectionError fromMessage(longText.c_str());
    // Texts are cut at 2047 characters.
    EXPECT_EQ(std::string(2047, 'm'), fromMessage.what());
    EXPECT_EQ(ConnectionError::GENERAL_ERROR, fromMessage.getCode());

    // The limit applies to the formatted result too, so the words after the long text are lost
    // while the code is kept.
    ConnectionError formatted(70007, "%s after %d tries", longText.c_str(), 3);
    EXPECT_EQ(2047u, std::string(formatted.what()).size());
    EXPECT_EQ(70007, formatted.getCode());

    // This form takes the text first and the code second; the formatting one above takes the code
    // first.
    ConnectionError copy(ConnectionError("x", 5));
    copy = formatted;
    EXPECT_EQ(70007, copy.getCode());
    EXPECT_STREQ(formatted.what(), copy.what());
    // A null message becomes an empty text, so what() can be used without a check.
    EXPECT_STREQ("", ConnectionError(static_cast<const char*>(nullptr)).what());
}

TEST_F(ConnectionTest, SocketFailuresCarryContextStatusAndText) {
    struct Row {
        const char* name;
        // The script is run on the new state just before the operation, so connecting is not
        // affected by the scripted failure.
        std::function<void(FakeSocket::State&)> script;
        std::function<void(Connection&)> operation;
        std::string text;
    };
    // Each message consists of the context, the status number and the text, separated by commas.
    // The numbers 104 and 32 are the Linux values of ECONNRESET and EPIPE.
    const Row rows[] = {
        {"reset while reading", [](FakeSocket::State& s) { s.receiveStatuses.push_back(ECONNRESET); },
         [](Connection& c) { c.readInt(); }, "receiveExact() ... error reading, 104, Connection reset by peer"},
        {"time-out while reading", [](FakeSocket::State& s) { s.receiveStatuses.push_back(APR_TIMEUP); },
         [](Connection& c) { c.readByte(); }, "receiveExact() ... error reading, 70007, Connection timed out"},
        {"end of stream (runtime text)", [](FakeSocket::State&) {}, [](Connection& c) { c.readByte(); },
         "receiveExact() ... error reading, 70014, End of file found"},
        {"broken pipe while sending", [](FakeSocket::State& s) { s.sendStatuses.push_back(EPIPE); },
         [](Connection& c) {
             c.writeInt(1);
             c.flush();
         },
         "sendExactOnce(), 32, Broken pipe"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        connect(64);
        {
            std::lock_guard<std::mutex> guard(state_->mutex);
            row.script(*state_);
        }
        try {
            row.operation(*connection_);
            FAIL() << "no error";
        } catch (const ConnectionError& error) {
            EXPECT_EQ(row.text, error.what());
        }
        EXPECT_FALSE(connection_->isConnected());
        // A failure also empties the write buffer. In the last row the unsent integer must not
        // turn up at the start of a later connection.
        EXPECT_EQ(0u, connection_->getBufferedLength());
    }
}

TEST_F(ConnectionTest, WithoutSocketEveryTransferFailsWith128) {
    connection_->close();
    // Writing only fills the buffer, so it succeeds without a socket; the error appears at the
    // flush.
    connection_->writeInt(7);
    try {
        connection_->flush();
        FAIL() << "no error";
    } catch (const ConnectionError& error) {
        EXPECT_STREQ("sendExact() ... not connected, 128, Socket not available or already closed", error.what());
    }
    try {
        connection_->readInt();
        FAIL() << "no error";
    } catch (const ConnectionError& error) {
        EXPECT_STREQ("receiveExact() ... not connected, 128, Socket not available or already closed", error.what());
    }
    // This call has no status to return and throws, while the two calls below report 128 as their
    // result.
    EXPECT_THROW(connection_->getOsSocketFD(), ConnectionError);
    apr_size_t n = 1;
    EXPECT_EQ(128, connection_->sendTo("x", &n));
    EXPECT_EQ(128, connection_->setSoTimeout(5));
}

TEST_F(ConnectionTest, WouldBlockIsNoErrorAndKeepOpenKeepsTheSocket) {
    for (apr_status_t status : {static_cast<apr_status_t>(Connection::WOULD_BLOCK), static_cast<apr_status_t>(EAGAIN)}) {
        // Both forms of would-block make throwError() return normally, so callers can use it
        // without sorting them out first.
        EXPECT_NO_THROW(connection_->throwError(status, "any", true));
    }
    EXPECT_TRUE(connection_->isConnected());

    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->receiveStatuses.push_back(APR_TIMEUP);
    }
    char byte;
    // True as the last argument keeps the socket after the error. The caller can try again after a
    // time-out, as the next read does.
    EXPECT_THROW(connection_->receiveExact(&byte, 1, true), ConnectionError);
    EXPECT_TRUE(connection_->isConnected());
    feed("k");
    connection_->receiveExact(&byte, 1, true);
    EXPECT_EQ('k', byte);
}

// --- Connecting and closing ---

TEST_F(ConnectionTest, ConnectAppliesTimeOutsAndIsDoneOnce) {
    struct Row {
        const char* name;
        int64_t socketTimeout;
        int64_t connectTimeout;
        std::vector<std::string> calls;
    };
    // The option numbers come from the constants, so the expected text follows them if they
    // change.
    const std::string noDelay = "setOption " + std::to_string(util::Socket::OPTION_TCP_NODELAY) + " 1";
    const std::string nonBlock = "setOption " + std::to_string(util::Socket::OPTION_NONBLOCK) + " 1";
    // With a connect time-out the socket is made non-blocking and given that limit before
    // connecting, and the limit for reads replaces it afterwards. A socket time-out of 0 or below
    // becomes -1, so the connect limit does not stay in force for reads.
    const Row rows[] = {
        {"both time-outs", 2000000, 5000000, {noDelay, nonBlock, "setTimeout 5000000", "connect", "setTimeout 2000000"}},
        // Without a socket time-out, reads wait without limit once connected.
        {"connect time-out only", 0, 5000000, {noDelay, nonBlock, "setTimeout 5000000", "connect", "setTimeout -1"}},
        {"no time-outs", -1, 0, {noDelay, "connect", "setTimeout -1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        connect(64, row.socketTimeout, row.connectTimeout);
        // The fixture has already connected. This second call must succeed without creating
        // another socket, and the exact list of calls below shows that it did not touch the first
        // one either.
        EXPECT_EQ(APR_SUCCESS, connection_->connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr));
        EXPECT_EQ(1, connection_->socketsCreated());
        std::lock_guard<std::mutex> guard(state_->mutex);
        EXPECT_EQ(row.calls, state_->calls);
    }
    EXPECT_EQ(42, connection_->getOsSocketFD());
}

TEST_F(ConnectionTest, AFailedConnectClosesAndAReconnectReachesTheSamePeer) {
    // The fixture's connection is replaced because the refusal has to be in place before connect()
    // runs.
    state_ = std::make_shared<FakeSocket::State>();
    state_->connectStatus = ECONNREFUSED;
    connection_ = std::make_unique<FakeSocketConnection>(state_, log_.get());
    connection_->writeInt(3);  // a stale buffer is dropped by connect
    try {
        connection_->connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr);
        FAIL() << "no error";
    } catch (const ConnectionError& error) {
        EXPECT_STREQ("connect()/apr_socket_connect(), 111, Connection refused", error.what());
        EXPECT_EQ(ECONNREFUSED, error.getCode());
    }
    EXPECT_FALSE(connection_->isConnected());
    EXPECT_TRUE(state_->deleted);
    // The peer address is still available after the failure, and the pointer is kept for
    // comparison with the one after the reconnect.
    apr_sockaddr_t* peer = connection_->getPeerAddress();
    ASSERT_NE(nullptr, peer);

    state_->connectStatus = APR_SUCCESS;
    connection_->connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr);
    EXPECT_TRUE(connection_->isConnected());
    EXPECT_EQ(peer, connection_->getPeerAddress()) << "the resolved address is kept";
    // The integer written before the first connect was discarded, so this flush has nothing to
    // send.
    connection_->flush();
    EXPECT_EQ("", sent());
    // A new port makes the resolved address out of date, so it is dropped.
    connection_->setPort(10);
    EXPECT_EQ(nullptr, connection_->getPeerAddress());
}

// A close from a second thread ends a receive blocked in the socket; the socket is deleted only
// after the receiver has left it.
TEST_F(ConnectionTest, CloseFromAnotherThreadEndsABlockedRead) {
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        // An empty input otherwise counts as the end of the stream, and the reader would finish
        // before the close.
        state_->blockWhenEmpty = true;
    }
    // Written by the reader and looked at only after join(), so it needs no lock.
    std::string failure;
    std::thread reader([this, &failure] {
        try {
            connection_->readInt();
            failure = "no error";
        } catch (const ConnectionError& error) {
            failure = error.what();
        }
    });
    // The close must come while the reader is inside the socket. If it came earlier, the read
    // would fail with the "not connected" text instead.
    ASSERT_TRUE(state_->waitForBlockedReceive(5));
    connection_->close();
    reader.join();
    // Only the beginning is compared; the status that a close produces is left open.
    EXPECT_EQ(0u, failure.rfind("receiveExact() ... error reading", 0)) << failure;
    EXPECT_TRUE(state_->deleted);
    // Counts the calls still inside the socket at the moment it was deleted. Any other value would
    // mean that the receiver was using a deleted object.
    EXPECT_EQ(0, state_->inUseAtDeletion);
    EXPECT_FALSE(connection_->isConnected());
}

TEST_F(ConnectionTest, ShutdownShutsBothDirectionsThenCloses) {
    connection_->shutdown();
    EXPECT_TRUE(state_->hasCall("shutdown"));
    EXPECT_TRUE(state_->hasCall("close"));
    // After a shutdown the socket is deleted as well, so no separate close() is needed.
    EXPECT_TRUE(state_->deleted);
    EXPECT_FALSE(connection_->isConnected());
}

}  // namespace
