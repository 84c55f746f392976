/*
 * Writes report records into one fixed buffer and reads received ones back. A record opens with
 * version, total size and id; the size is filled in when the record is finished, which also hands
 * the bytes to the sink. A checked write that does not fit clears writing_, so that the later
 * checked writes and the finish do nothing and the record is dropped whole. For reading,
 * prepareParse sets how many bytes arrived and parse then turns one record per call into calls of
 * a RequestVisitor. The writing and the parsing method of a record must keep the same field order,
 * since fixed fields carry no keys.
 */
#include "technology/webserver/report/ReportProtocol.h"

#include <apr.h>

#include <cstring>
#include <string>

#include "agent/communication/Buffer.h"
#include "agent/communication/ByteReader.h"
#include "technology/webserver/report/ReportSink.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Utf8.h"

namespace technology::ws {

using agent::communication::Buffer;
using agent::communication::ByteBuffer;
using agent::communication::ByteReader;

namespace {

// Bytes of a field header: u8 type, u16 key.
constexpr uint64_t FIELD_HEADER = 3;
// Bytes of a string header: u16 marker, i32 length.
constexpr uint64_t TEXT_HEADER = 6;
// Bytes a record 7 property takes at least: two string headers.
constexpr uint64_t MIN_PROPERTY = 2 * TEXT_HEADER;

// Null counts as 0 bytes, so the size checks of the callers need no case of their own for it.
uint64_t textLength(const char* text) { return text ? std::strlen(text) : 0; }

// Keeps the buffer's limit and restores it when the read ends, however it ends.
class LimitGuard {
public:
    explicit LimitGuard(ByteBuffer& buffer) : buffer_(buffer), limit_(buffer.limit()) {}
    ~LimitGuard() { buffer_.setLimit(limit_); }
    LimitGuard(const LimitGuard&) = delete;
    LimitGuard& operator=(const LimitGuard&) = delete;

private:
    ByteBuffer& buffer_;
    // In parse the limit is narrowed to one record; without its return, the records behind it
    // would be out of reach.
    uint32_t limit_;
};

// The text as "%02x " per byte, for the log.
std::string hexText(const util::String& text) {
    std::string out;
    // Two digits, a space and the final 0 fill the four bytes exactly. The cast to uint8_t below
    // matters for this: a byte such as 0xe9 could otherwise be sign-extended and print as
    // ffffffe9, cut off by the buffer.
    char digits[4];
    for (int32_t i = 0; i < text.length(); ++i) {
        std::snprintf(digits, sizeof(digits), "%02x ", static_cast<uint8_t>(text.c_str()[i]));
        out += digits;
    }
    return out;
}

// Works byte by byte, so the length stays the same and a two-byte character becomes two question
// marks. Valid characters outside ASCII are replaced as well, not just the broken bytes.
util::String withQuestionMarks(const util::String& text) {
    util::String copy(text.c_str(), text.length());
    char* p = copy.getBuffer();
    for (int32_t i = 0; i < copy.length(); ++i) {
        if (static_cast<uint8_t>(p[i]) >= 0x80) p[i] = '?';
    }
    return copy;
}

}  // namespace

ReportProtocol::ReportProtocol(util::Log* log, ReportSink* sink) : buffer_(CAPACITY), log_(log), sink_(sink) {}

// Sets up a report for reading. Without a sink finishRecord sends nothing, and the limit of 0
// makes a parse before prepareParse fail for want of a header.
ReportProtocol::ReportProtocol(util::Log* log, uint32_t storage) : buffer_(CAPACITY, storage), log_(log), sink_(nullptr) {
    resetAfterParse();
}

// Writing

void ReportProtocol::beginRecord(uint16_t id) {
    // Starting over at 0 with the full capacity discards whatever the buffer held, including a
    // record that was begun but not finished.
    buffer_.setPosition(0);
    buffer_.setLimit(buffer_.capacity());
    buffer_.putInt(static_cast<int32_t>(VERSION));
    // Holds the place of the size at offset 4 until finishRecord knows it. With the id that
    // follows, the header takes 4 + 4 + 2 = 10 bytes.
    buffer_.putInt(0);
    buffer_.putShort(static_cast<int16_t>(id));
    recordId_ = id;
    skippedInRecord_ = 0;
    lastRecordSent_ = false;
    writing_ = true;
}

void ReportProtocol::beginTypedRecord(uint16_t id, uint64_t slaveId) {
    beginRecord(id);
    // Needs no space check, because only the 10 header bytes precede it in a buffer just reset.
    buffer_.putLong(static_cast<int64_t>(slaveId));
}

void ReportProtocol::finishRecord() {
    // After an overflow, or on a second call, there is nothing to send. lastRecordSent_ then keeps
    // its value: false after an overflow, the result of the first send after a repeated call.
    if (!writing_) return;
    // The size counts from the version field on. A sub-agent status record, for example, has 10
    // header bytes, an 8-byte id and a 4-byte status, so 22 is written at offset 4.
    const uint32_t size = buffer_.position();
    buffer_.putInt(4, static_cast<int32_t>(size));
    writing_ = false;
    lastRecordSize_ = size;
    if (skippedInRecord_ > 0) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "ReportProtocol: %u optional fields did not fit into record %u and were skipped",
                         skippedInRecord_, static_cast<unsigned>(recordId_));
    }
    // The sink gets the buffer's own bytes, and the next beginRecord overwrites them.
    lastRecordSent_ = sink_ != nullptr && sink_->send(buffer_.array(), size);
}

// Decides by needed alone; reported only appears in the log, capped so that it can be printed as
// an int. The lengths are 64 bits wide, so a huge text cannot wrap around to a small number. A
// failure ends the record: as writing_ is now false, further checks fail without logging again.
bool ReportProtocol::fits(uint64_t needed, uint64_t reported) {
    if (!writing_) return false;
    if (needed <= buffer_.remaining()) return true;
    util::Log::logAt(log_, util::Log::SEVERE,
                     "ReportProtocol: BufferOverflowException. Position: %d, Limit: %d, Tried to write %d bytes",
                     static_cast<int>(buffer_.position()), static_cast<int>(buffer_.limit()),
                     static_cast<int>(reported > INT32_MAX ? INT32_MAX : reported));
    writing_ = false;
    return false;
}

// Unlike fits, a refusal leaves writing_ set, so the record goes on without this field.
// MANDATORY_RESERVE bytes must stay free after the field. beginRecord resets skippedInRecord_ but
// not skippedFields_, which therefore counts on across records.
bool ReportProtocol::fitsOptional(uint64_t needed) {
    if (!writing_) return false;
    if (needed + MANDATORY_RESERVE <= buffer_.remaining()) return true;
    ++skippedInRecord_;
    ++skippedFields_;
    return false;
}

// Writes 3 bytes unchecked; the caller must have included FIELD_HEADER in its own check.
void ReportProtocol::putFieldHeader(FieldType type, uint16_t key) {
    buffer_.put(static_cast<uint8_t>(type));
    buffer_.putShort(static_cast<int16_t>(key));
}

// Marker, length + 1, the bytes and a 0 byte; null: marker and -1. Space is checked by the caller.
void ReportProtocol::putTypedText(const char* text, uint64_t length, bool lenient) {
    if (text == nullptr) {
        buffer_.putNullTerminatedUTF8(nullptr, -1);
    } else if (lenient) {
        // Passes no length on, so the text must end with a 0 byte.
        buffer_.putNullTerminatedASCIILenient(text);
    } else {
        buffer_.putNullTerminatedUTF8(text, static_cast<int32_t>(length));
    }
}

void ReportProtocol::putString(uint16_t key, const char* text) {
    const uint64_t n = textLength(text);
    // For "abc" 13 bytes must be free: 3 for the field header, 6 for marker and length, 3
    // characters and the final 0. A null text needs only 9, but is checked as if it had a final 0.
    if (!fits(FIELD_HEADER + TEXT_HEADER + n + 1, n + 3)) return;
    putFieldHeader(TYPE_STRING, key);
    putTypedText(text, n, true);
}

void ReportProtocol::putUtf8String(uint16_t key, const char* text) {
    const uint64_t n = textLength(text);
    if (!fits(FIELD_HEADER + TEXT_HEADER + n + 1, n + 3)) return;
    // Null is valid here and is written as a null text. Invalid text does not fail the record; it
    // only switches to the lenient ASCII form. The check comes after fits, so a record already
    // given up is neither scanned nor warned about.
    const bool valid = text == nullptr || util::isValidUtf8(text, static_cast<uint32_t>(n));
    if (!valid) {
        util::Log::logAt(log_, util::Log::WARNING, "Unexpected invalid UTF-8 '%s' => discarding non-ASCII chars", text);
    }
    putFieldHeader(TYPE_STRING, key);
    putTypedText(text, n, !valid);
}

void ReportProtocol::putStringPair(uint16_t key, const char* name, const char* value) {
    const uint64_t nameLength = textLength(name);
    const uint64_t valueLength = textLength(value);
    // Both texts bring their own header and final 0. The name "Host" with the value "a" needs 3 +
    // 2 * 7 + 4 + 1 = 22 bytes.
    const uint64_t needed = FIELD_HEADER + 2 * (TEXT_HEADER + 1) + nameLength + valueLength;
    // Captured headers and parameters give way to the mandatory keys.
    if (!fitsOptional(needed)) return;
    if (!fits(needed, nameLength + valueLength + 3)) return;
    putFieldHeader(TYPE_STRING_PAIR, key);
    putTypedText(name, nameLength, true);
    putTypedText(value, valueLength, true);
}

void ReportProtocol::putLong(uint16_t key, int64_t value) {
    if (!fits(FIELD_HEADER + 8, 11)) return;
    putFieldHeader(TYPE_LONG, key);
    buffer_.putLong(value);
}

void ReportProtocol::putInt(uint16_t key, int32_t value) {
    if (!fits(FIELD_HEADER + 4, 7)) return;
    putFieldHeader(TYPE_INT, key);
    buffer_.putInt(value);
}

void ReportProtocol::putBlob(uint16_t key, const util::Bin& blob) {
    const uint64_t n = blob.getLength();
    // The length is written as a signed 32-bit number, and the reader refuses a negative one. A
    // blob too long for that ends the record just as an overflow does.
    if (n > 0x7FFFFFFF) {
        util::Log::logAt(log_, util::Log::SEVERE, "ReportProtocol: BufferOverflowException: blob too big");
        writing_ = false;
        return;
    }
    if (!fits(FIELD_HEADER + 4 + n, n + 5)) return;
    putFieldHeader(TYPE_BLOB, key);
    buffer_.putInt(static_cast<int32_t>(n));
    buffer_.put(blob.getData(), static_cast<uint32_t>(n));
}

// The four typed records share one layout: the slave id, then keyed fields in whatever order the
// caller puts them between begin and end. Nothing is sent before the end call.
void ReportProtocol::beginWebRequestEntry(uint64_t slaveId) { beginTypedRecord(WEB_REQUEST_ENTRY, slaveId); }
void ReportProtocol::endWebRequestEntry() { finishRecord(); }
void ReportProtocol::beginWebRequestExit(uint64_t slaveId) { beginTypedRecord(WEB_REQUEST_EXIT, slaveId); }
void ReportProtocol::endWebRequestExit() { finishRecord(); }
void ReportProtocol::beginEndUserAction(uint64_t slaveId) { beginTypedRecord(END_USER_ACTION, slaveId); }
void ReportProtocol::endEndUserAction() { finishRecord(); }
void ReportProtocol::beginMobileEndUserAction(uint64_t slaveId) { beginTypedRecord(MOBILE_END_USER_ACTION, slaveId); }
void ReportProtocol::endMobileEndUserAction() { finishRecord(); }

// Marker, the text length, the bytes without terminator.
void ReportProtocol::putPlainText(const util::String& text) {
    // The length is the exact byte count, unlike in putTypedText, where it includes the final 0.
    // An empty text is written as length 0 and read back as empty.
    const uint64_t n = static_cast<uint64_t>(text.length());
    if (!fits(TEXT_HEADER + n, n + 6)) return;
    buffer_.putUTF8(text.c_str(), text.length());
}

void ReportProtocol::sendProxyEnter(const ProxyEnterReport& r) {
    // The fixed fields are written unchecked: with the header they come to 10 + 3 * 8 + 7 * 4 = 62
    // bytes, far below the buffer's size. The order of the seven numbers must match the
    // PROXY_ENTER case of parse.
    beginRecord(PROXY_ENTER);
    buffer_.putLong(static_cast<int64_t>(r.id));
    buffer_.putLong(static_cast<int64_t>(r.start));
    buffer_.putLong(static_cast<int64_t>(r.cpuTime));
    for (uint32_t v : {r.sequenceNumber, r.tagNumber, r.subAgentId, r.requestTagNumber, r.constant, r.originAgentId,
                       r.originTagId}) {
        buffer_.putInt(static_cast<int32_t>(v));
    }
    finishRecord();
}

void ReportProtocol::sendProxyExit(const ProxyExitReport& r) {
    beginRecord(PROXY_EXIT);
    buffer_.putLong(static_cast<int64_t>(r.id));
    buffer_.putLong(static_cast<int64_t>(r.end));
    buffer_.putLong(static_cast<int64_t>(r.cpuTime));
    buffer_.putInt(static_cast<int32_t>(r.sequenceNumber));
    buffer_.putInt(static_cast<int32_t>(r.tagNumber));
    buffer_.putInt(static_cast<int32_t>(r.sharedCounter));
    putPlainText(r.uri);
    putPlainText(r.query);
    putPlainText(r.method);
    // The numbers before the texts always have room in a fresh record, but the three texts can use
    // up the buffer, so the status needs a check of its own.
    if (fits(4, 7)) buffer_.putInt(static_cast<int32_t>(r.status));
    finishRecord();
}

void ReportProtocol::sendSubAgentProperties(const SubAgentProperties& p) {
    util::Log::logAt(log_, util::Log::FINER, "sending sub agent properties: property count = %d",
                     static_cast<int>(p.properties.size()));
    beginRecord(SUB_AGENT_PROPERTIES);
    buffer_.putLong(static_cast<int64_t>(p.id));
    putPlainText(p.name);
    // The count goes out before the properties. It stays true because a property that does not fit
    // drops the whole record instead of being left out.
    if (fits(4, 7)) buffer_.putInt(static_cast<int32_t>(p.properties.size()));
    for (const auto& [name, value] : p.properties) {
        util::Log::logAt(log_, util::Log::FINER, "new property: %s - %s", name.c_str(), value.c_str());
        putPlainText(util::String(name.c_str(), static_cast<int32_t>(name.size())));
        putPlainText(util::String(value.c_str(), static_cast<int32_t>(value.size())));
    }
    // No count is written for these values; the reader takes as many as its own SubAgentProperties
    // holds, so both sides must agree on that number.
    for (uint64_t v : p.values) {
        if (fits(8, 11)) buffer_.putLong(static_cast<int64_t>(v));
    }
    finishRecord();
}

void ReportProtocol::sendWebserverMetrics(const WebserverMetricsReport& r) {
    // A record of fixed size, hence no checks. The extra numbers carry no count either, and the
    // WEBSERVER_METRICS case of parse must read the fields in this very order.
    beginRecord(WEBSERVER_METRICS);
    buffer_.putLong(static_cast<int64_t>(r.id));
    buffer_.putLong(static_cast<int64_t>(r.requests));
    buffer_.putLong(static_cast<int64_t>(r.bytes));
    buffer_.putInt(static_cast<int32_t>(r.idleWorkers));
    buffer_.putInt(static_cast<int32_t>(r.busyWorkers));
    buffer_.putInt(static_cast<int32_t>(r.maxWorkers));
    buffer_.putLong(static_cast<int64_t>(r.startTime));
    buffer_.putLong(static_cast<int64_t>(r.sampleTime));
    buffer_.putLong(static_cast<int64_t>(r.uptime));
    for (uint32_t v : r.extra) buffer_.putInt(static_cast<int32_t>(v));
    finishRecord();
}

void ReportProtocol::sendSubAgentStatus(uint64_t slaveId, uint32_t status) {
    beginRecord(SUB_AGENT_STATUS);
    buffer_.putLong(static_cast<int64_t>(slaveId));
    buffer_.putInt(static_cast<int32_t>(status));
    finishRecord();
}

ByteBuffer* ReportProtocol::beginEventBlock() {
    // The caller writes its events straight into the returned buffer behind the 10-byte header.
    // Those writes bypass fits, so room has to be secured with ensureSpace beforehand.
    beginRecord(REPORT_LINXI);
    return &buffer_;
}

void ReportProtocol::ensureSpace() {
    // Below the reserve the current block is sent and a new one begun in the same buffer. The
    // pointer from beginEventBlock remains usable, but positions noted before the call no longer
    // apply. To keep an event whole, call this before writing it, not in the middle, and keep it
    // within EVENT_BLOCK_RESERVE bytes.
    if (buffer_.limit() - buffer_.position() >= EVENT_BLOCK_RESERVE) return;
    finishRecord();
    beginRecord(REPORT_LINXI);
}

void ReportProtocol::endEventBlock() { finishRecord(); }

// Reading

void ReportProtocol::prepareParse(uint32_t size) {
    // The limit may still be 0 from resetAfterParse, so it is raised before the position is set
    // and then lowered to the bytes received. A size above the capacity is cut to it, and a record
    // claiming more than that fails in parse.
    buffer_.setLimit(buffer_.capacity());
    buffer_.setPosition(0);
    buffer_.setLimit(size < buffer_.capacity() ? size : buffer_.capacity());
}

void ReportProtocol::resetAfterParse() {
    // Leaves nothing to read, so that old bytes are not parsed again before the next prepareParse.
    buffer_.setPosition(0);
    buffer_.setLimit(0);
}

// Reads the record at the current position and returns its size; repeated calls walk through
// several records in one buffer. The kind of exception matters to the caller:
// BufferUnderflowException means that the bytes end before the record does, ConnectionError that
// the record itself is malformed, while a wrong text marker arrives as UTFDataFormatException.
uint32_t ReportProtocol::parse(RequestVisitor* visitor, uint32_t* remaining) {
    const uint32_t start = buffer_.position();
    if (buffer_.remaining() < 8) {
        throw Buffer::BufferUnderflowException("Buffer does not contain complete message", buffer_.position(),
                                               buffer_.limit());
    }
    const uint32_t version = static_cast<uint32_t>(buffer_.getInt());
    if (version != VERSION) {
        throw util::ConnectionError(PARSE_ERROR, "Wrong protocol version number: %d received (%d expected)",
                                    static_cast<int>(version), static_cast<int>(VERSION));
    }
    const uint32_t size = static_cast<uint32_t>(buffer_.getInt());
    // Version and size alone take 8 bytes. A size of 8 or 9 passes here, but reading the id then
    // hits the record's end and is reported as a ConnectionError.
    if (size < 8) throw util::ConnectionError(PARSE_ERROR, "Invalid package size: %d", static_cast<int>(size));
    // Without a visitor only these 8 bytes are consumed. The position stays behind the size field,
    // remaining counts from there, and the returned size is not compared with the bytes present.
    if (visitor == nullptr) {
        util::Log::logAt(log_, util::Log::FINE, "Skipping event for inactive sink");
        if (remaining) *remaining = buffer_.remaining();
        return size;
    }
    // Compares by subtraction in 64 bits, because start + size could wrap: with start 100 and size
    // 0xFFFFFFF0 the 32-bit sum would be 84. Once this has passed, computing end below cannot
    // overflow.
    if (static_cast<uint64_t>(size) > static_cast<uint64_t>(buffer_.limit()) - start) {
        throw Buffer::BufferUnderflowException("Buffer does not contain complete message", buffer_.position(),
                                               buffer_.limit());
    }
    const uint32_t end = start + size;
    uint16_t id = 0;
    {
        // While the guard lives, the limit is the record's end, so a field cannot read into the
        // next record. The block closes before remaining is computed, which has to count the
        // records that follow.
        LimitGuard guard(buffer_);
        buffer_.setLimit(end);
        try {
            id = static_cast<uint16_t>(buffer_.getShort());
            switch (id) {
            case WEB_REQUEST_ENTRY:
            case WEB_REQUEST_EXIT:
            case END_USER_ACTION:
            case MOBILE_END_USER_ACTION: parseTyped(id, *visitor, end); break;
            case REPORT_LINXI: parseEventBlock(*visitor, end); break;
            case WEBSERVER_METRICS: {
                WebserverMetricsReport r;
                r.id = static_cast<uint64_t>(buffer_.getLong());
                r.requests = static_cast<uint64_t>(buffer_.getLong());
                r.bytes = static_cast<uint64_t>(buffer_.getLong());
                r.idleWorkers = static_cast<uint32_t>(buffer_.getInt());
                r.busyWorkers = static_cast<uint32_t>(buffer_.getInt());
                r.maxWorkers = static_cast<uint32_t>(buffer_.getInt());
                r.startTime = static_cast<uint64_t>(buffer_.getLong());
                r.sampleTime = static_cast<uint64_t>(buffer_.getLong());
                r.uptime = static_cast<uint64_t>(buffer_.getLong());
                for (uint32_t& v : r.extra) v = static_cast<uint32_t>(buffer_.getInt());
                visitor->sendWebserverMetrics(r);
                break;
            }
            case SUB_AGENT_PROPERTIES: parseProperties(*visitor); break;
            case SUB_AGENT_STATUS: {
                const uint64_t slaveId = static_cast<uint64_t>(buffer_.getLong());
                const uint32_t status = static_cast<uint32_t>(buffer_.getInt());
                visitor->sendSubAgentStatus(slaveId, status);
                break;
            }
            case PROXY_ENTER: {
                ProxyEnterReport r;
                r.id = static_cast<uint64_t>(buffer_.getLong());
                r.start = static_cast<uint64_t>(buffer_.getLong());
                r.cpuTime = static_cast<uint64_t>(buffer_.getLong());
                for (uint32_t* v : {&r.sequenceNumber, &r.tagNumber, &r.subAgentId, &r.requestTagNumber, &r.constant,
                                    &r.originAgentId, &r.originTagId}) {
                    *v = static_cast<uint32_t>(buffer_.getInt());
                }
                visitor->sendProxyEnter(r);
                break;
            }
            case PROXY_EXIT: parseProxyExit(*visitor); break;
            default:
                throw util::ConnectionError(PARSE_ERROR, "Received package with invalid header report id %d and size %d",
                                            static_cast<int>(id), static_cast<int>(size));
            }
        } catch (const Buffer::BufferUnderflowException&) {
            // An underflow here comes from the narrowed limit: the record is complete but too
            // short for its fields. It is converted so that the caller does not mistake it for a
            // message still missing bytes.
            throw util::ConnectionError(PARSE_ERROR, "Record %d of size %d ends inside a field", static_cast<int>(id),
                                        static_cast<int>(size));
        } catch (const Buffer::UTFDataFormatException&) {
            throw;
        } catch (const Buffer::BufferCorruptionException&) {
            throw util::ConnectionError(PARSE_ERROR, "Record %d of size %d holds a malformed string",
                                        static_cast<int>(id), static_cast<int>(size));
        }
    }
    // Skips whatever a case left unread. A status record of size 30, for instance, is accepted,
    // and the 8 bytes after its 22 known ones are ignored.
    buffer_.setPosition(end);
    if (remaining) *remaining = buffer_.remaining();
    return size;
}

// Returns a pointer into the buffer, not a copy, so the text holds only until the buffer is filled
// again. The given end must be the record's end.
const char* ReportProtocol::readTypedText(ByteReader& in, uint32_t end) {
    if (static_cast<uint16_t>(in.getShort()) != UTF8_MARKER) {
        throw Buffer::UTFDataFormatException("CCSID_UTF8 mismatch");
    }
    const int32_t n = in.getInt();
    // A length below 1 stands for null. An empty text has length 1 for its final 0, so the two
    // stay distinct: one comes back as null, the other as "".
    if (n < 1) return nullptr;
    const uint32_t at = in.position();
    if (static_cast<uint64_t>(n) > end - at) {
        throw util::ConnectionError(PARSE_ERROR, "String of %d bytes runs past the end of record %d", static_cast<int>(n),
                                    static_cast<int>(recordId_));
    }
    const char* text = reinterpret_cast<const char*>(in.array() + at);
    // The visitor gets a bare pointer without a length, so the final 0 is what stops it at the end
    // of the text. A 0 byte further forward simply ends the text early.
    if (text[n - 1] != 0) {
        throw util::ConnectionError(PARSE_ERROR, "String of %d bytes lacks its final 0", static_cast<int>(n));
    }
    in.setPosition(at + static_cast<uint32_t>(n));
    return text;
}

// Replays the record as a begin call, one put call per field and an end call. A malformed field
// throws midway, so the visitor must cope with a begin and some fields that no end call follows.
void ReportProtocol::parseTyped(uint16_t id, RequestVisitor& visitor, uint32_t end) {
    // Kept for the error message of readTypedText, which is not told the id.
    recordId_ = id;
    // The fields read in place: a record holds many small ones.
    ByteReader in(buffer_);
    const uint64_t slaveId = static_cast<uint64_t>(in.getLong());
    switch (id) {
    case WEB_REQUEST_ENTRY: visitor.beginWebRequestEntry(slaveId); break;
    case WEB_REQUEST_EXIT: visitor.beginWebRequestExit(slaveId); break;
    case END_USER_ACTION: visitor.beginEndUserAction(slaveId); break;
    // Stands for MOBILE_END_USER_ACTION, since parse passes no other id than the four typed ones.
    // The same holds for the default of the closing switch.
    default: visitor.beginMobileEndUserAction(slaveId); break;
    }
    // There is no field count; the fields simply run up to the record's end.
    while (in.position() < end) {
        const uint8_t type = in.get();
        const uint16_t key = static_cast<uint16_t>(in.getShort());
        switch (type) {
        case TYPE_INT: visitor.putInt(key, in.getInt()); break;
        case TYPE_LONG: visitor.putLong(key, in.getLong()); break;
        // putString and putUtf8String write the same field type, so the reader cannot tell them
        // apart and calls putUtf8String for both.
        case TYPE_STRING: visitor.putUtf8String(key, readTypedText(in, end)); break;
        case TYPE_STRING_PAIR: {
            // Name and value are read in separate statements because C++ leaves the order of
            // evaluating call arguments open; read inside the call, they could be swapped.
            const char* name = readTypedText(in, end);
            const char* value = readTypedText(in, end);
            visitor.putStringPair(key, name, value);
            break;
        }
        case TYPE_BLOB: {
            const int32_t n = in.getInt();
            // Negative lengths must go first: cast to unsigned, they would turn into huge numbers.
            // A length of 0 is allowed and gives an empty blob.
            if (n < 0) throw util::ConnectionError(PARSE_ERROR, "Inconsistent blob");
            if (static_cast<uint32_t>(n) > in.remaining()) {
                throw util::ConnectionError(PARSE_ERROR, "Blob of %d bytes runs past the end of record %d",
                                            static_cast<int>(n), static_cast<int>(id));
            }
            util::Bin blob(in.array() + in.position(), static_cast<uint32_t>(n));
            in.setPosition(in.position() + static_cast<uint32_t>(n));
            visitor.putBlob(key, blob);
            break;
        }
        // The length of an unknown field type is not known, so there is no way to step over it to
        // the next field.
        default: throw util::ConnectionError(PARSE_ERROR, "Invalid data type: %d", static_cast<int>(type));
        }
    }
    switch (id) {
    case WEB_REQUEST_ENTRY: visitor.endWebRequestEntry(); break;
    case WEB_REQUEST_EXIT: visitor.endWebRequestExit(); break;
    case END_USER_ACTION: visitor.endEndUserAction(); break;
    default: visitor.endMobileEndUserAction(); break;
    }
}

void ReportProtocol::parseEventBlock(RequestVisitor& visitor, uint32_t end) {
    // The visitor supplies the buffer that receives the events; they are copied as raw bytes and
    // not decoded here. If it returns null or a buffer too small, endEventBlock is not called.
    ByteBuffer* events = visitor.beginEventBlock();
    // What follows the 10-byte header, so a record of size 10 gives an empty block, which is still
    // passed on.
    const uint32_t count = end - buffer_.position();
    if (events == nullptr || count > events->capacity()) {
        throw util::ConnectionError(PARSE_ERROR, "Oversize REPORT_LINXI, not enough buffer space to process it");
    }
    // The size was compared with the capacity, not the limit, because the limit left from earlier
    // use is replaced here.
    events->setPosition(0);
    events->setLimit(count);
    if (count > 0) events->put(buffer_.array() + buffer_.position(), count);
    buffer_.setPosition(end);
    visitor.endEventBlock();
}

util::String ReportProtocol::readPlainText() {
    if (static_cast<uint16_t>(buffer_.getShort()) != UTF8_MARKER) {
        throw Buffer::UTFDataFormatException("CCSID_UTF8 mismatch");
    }
    const int32_t n = buffer_.getInt();
    // Null and empty are not told apart in this form; both give an empty string.
    if (n <= 0) return util::String();
    if (static_cast<uint32_t>(n) > buffer_.remaining()) {
        throw util::ConnectionError(PARSE_ERROR, "String of %d bytes runs past the end of record %d", static_cast<int>(n),
                                    static_cast<int>(recordId_));
    }
    // The bytes have no final 0, so the string must be built with the length.
    util::String text(reinterpret_cast<const char*>(buffer_.array() + buffer_.position()), n);
    buffer_.setPosition(buffer_.position() + static_cast<uint32_t>(n));
    return text;
}

void ReportProtocol::parseProperties(RequestVisitor& visitor) {
    recordId_ = SUB_AGENT_PROPERTIES;
    SubAgentProperties p;
    p.id = static_cast<uint64_t>(buffer_.getLong());
    p.name = readPlainText();
    const uint32_t count = static_cast<uint32_t>(buffer_.getInt());
    util::Log::logAt(log_, util::Log::FINER,
                     "receiving sub agent properties: : slaveAgentId = %" APR_UINT64_T_HEX_FMT ", property count = %d",
                     static_cast<apr_uint64_t>(p.id), static_cast<int>(count));
    // Refuses an impossible count before the loop starts. With 100 bytes left, 8 properties pass
    // (96 bytes) and 9 do not (108). The product is taken in 64 bits so that a huge count cannot
    // wrap below the limit.
    if (static_cast<uint64_t>(count) * MIN_PROPERTY > buffer_.remaining()) {
        throw util::ConnectionError(PARSE_ERROR, "Invalid property count %u", count);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const util::String name = readPlainText();
        const util::String value = readPlainText();
        util::Log::logAt(log_, util::Log::FINER, "received new property: %s - %s", name.c_str(), value.c_str());
        // A name that occurs twice keeps its last value.
        p.properties[std::string(name.c_str(), static_cast<size_t>(name.length()))] =
            std::string(value.c_str(), static_cast<size_t>(value.length()));
    }
    for (uint64_t& v : p.values) v = static_cast<uint64_t>(buffer_.getLong());
    visitor.sendSubAgentProperties(p);
}

// Text that is not valid UTF-8 is repaired rather than refused: "caf" followed by the lone byte
// 0xe9 comes back as "caf?", and the record is still delivered.
util::String ReportProtocol::readCheckedText(const char* what) {
    const util::String text = readPlainText();
    if (util::isValidUtf8(text.c_str(), static_cast<uint32_t>(text.length()))) return text;
    // The hex dump is built only if the warning will be logged; it takes three characters per
    // byte.
    if (util::Log::isLoggable(log_, util::Log::WARNING)) {
        log_->log(util::Log::WARNING,
                  "ReportProtocol::parse: %s in proxy exit contains invalid UTF-8 => discarding non-ASCII chars: %s", what,
                  hexText(text).c_str());
    }
    return withQuestionMarks(text);
}

void ReportProtocol::parseProxyExit(RequestVisitor& visitor) {
    recordId_ = PROXY_EXIT;
    ProxyExitReport r;
    r.id = static_cast<uint64_t>(buffer_.getLong());
    r.end = static_cast<uint64_t>(buffer_.getLong());
    r.cpuTime = static_cast<uint64_t>(buffer_.getLong());
    r.sequenceNumber = static_cast<uint32_t>(buffer_.getInt());
    r.tagNumber = static_cast<uint32_t>(buffer_.getInt());
    r.sharedCounter = static_cast<uint32_t>(buffer_.getInt());
    // Order as in sendProxyExit: the three texts sit between the counters and the status, so a
    // text read wrongly would shift what follows it.
    r.uri = readCheckedText("URI");
    r.query = readCheckedText("Query string");
    r.method = readPlainText();
    r.status = static_cast<uint32_t>(buffer_.getInt());
    visitor.sendProxyExit(r);
}

}  // namespace technology::ws
