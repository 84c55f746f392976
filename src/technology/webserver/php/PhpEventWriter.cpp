/*
 * Encodes PHP events as binary records in the event block of a pooled report. Each event method
 * passes send a lambda that lists its fields; send puts the type and sub-agent id in front, runs
 * the lambda on a Record over the current block and commits the position once the fields fit.
 * Overflow is signalled by an exception: the attempt is undone and repeated in a fresh block, then
 * given up and counted. Field order and widths are the wire format, so a change in a lambda
 * changes what the reader must expect. A writer holds its report from constructor to destructor.
 */
#include "technology/webserver/php/PhpEventWriter.h"

#include <atomic>
#include <cstring>

#include "agent/communication/ByteBuffer.h"
#include "technology/webserver/report/ReportPool.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "util/Log.h"

namespace technology::php {

using agent::CapturedArgument;
using agent::communication::Buffer;
using agent::communication::ByteBuffer;

namespace {

// Shared by the writers of the whole process, hence atomic; relaxed order is enough because the
// counts guard no other data. The index is the event type itself, so the array has one slot more
// than the highest type.
std::atomic<uint64_t> droppedByType[PhpEventWriter::MAX_EVENT_TYPE + 1];
std::atomic<uint64_t> droppedTotal{0};

int32_t length32(const char* text) { return text != nullptr ? static_cast<int32_t>(std::strlen(text)) : 0; }

}  // namespace

// A record's fields written straight into the block's bytes, in the buffer's encoding: a field
// that does not fit throws the buffer's overflow exception before any of its bytes is written;
// the buffer's position moves only at commit (an attachment writes through the buffer itself).
class PhpEventWriter::Record {
public:
    explicit Record(ByteBuffer& buffer) : buffer_(buffer) { resume(); }

    void byte(uint8_t value) {
        need(1);
        at_[0] = value;
        at_ += 1;
    }
    void i16(int16_t value) { store(static_cast<uint16_t>(value)); }
    void i32(int32_t value) { store(static_cast<uint32_t>(value)); }
    void i64(int64_t value) { store(static_cast<uint64_t>(value)); }
    void bytes(const char* text, uint32_t n) {
        need(n);
        // A null text with length 0 is allowed here, and memcpy must not be given a null pointer
        // even for no bytes.
        if (n > 0) std::memcpy(at_, text, n);
        at_ += n;
    }
    // As the buffer's putUTF8: marker, length and bytes (at most maxLength when not negative), or
    // marker and -1 for none.
    void text(const char* text, int32_t maxLength = -1) {
        if (text == nullptr) {
            need(6);
            header(-1);
            return;
        }
        // With a limit the text needs no 0 byte within it, as strnlen reads no further than
        // maxLength.
        const size_t n = maxLength < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(maxLength));
        if (n > room()) throw Buffer::BufferOverflowException("buffer overflow: putUTF8");
        // Checks the whole field before the marker goes out: 2 bytes of marker, 4 of length, then
        // the text. With 10 bytes of room "abcd" just fits, while "hello" needs 11 and throws with
        // nothing written.
        need(6 + static_cast<uint64_t>(n));
        header(static_cast<int32_t>(n));
        bytes(text, static_cast<uint32_t>(n));
    }
    // Marker and length without the bytes; the caller checked the room.
    void header(int32_t length) {
        i16(static_cast<int16_t>(UTF8_MARKER));
        i32(length);
    }
    uint64_t room() const { return static_cast<uint64_t>(end_ - at_); }
    uint32_t offset() const { return static_cast<uint32_t>(at_ - base_); }
    // Overwrites four bytes without a room check, so the offset must be that of an int already
    // written in this record.
    void patch(uint32_t offset, int32_t value) { put(base_ + offset, static_cast<uint32_t>(value)); }

    // The buffer's position at the bytes written so far, and back from it.
    void commit() { buffer_.setPosition(offset()); }
    // Reads array, position and limit afresh, so that bytes an attachment wrote through the buffer
    // are counted and not overwritten.
    void resume() {
        base_ = buffer_.array();
        at_ = base_ + buffer_.position();
        end_ = base_ + buffer_.limit();
    }
    ByteBuffer& buffer() { return buffer_; }

private:
    void need(uint64_t n) const {
        if (n > room()) throw Buffer::BufferOverflowException("buffer overflow: PHP event");
    }
    template <typename Value>
    void store(Value value) {
        need(sizeof value);
        put(at_, value);
        at_ += sizeof value;
    }
    // Big-endian.
    template <typename Value>
    static void put(uint8_t* to, Value value) {
        // Fills from the last byte backwards: for 0x12345678 the first pass stores 0x78 in to[3]
        // and the fourth 0x12 in to[0], whatever the byte order of the machine.
        for (size_t i = sizeof value; i > 0; --i, value = static_cast<Value>(value >> 8)) {
            to[i - 1] = static_cast<uint8_t>(value);
        }
    }

    ByteBuffer& buffer_;
    uint8_t* base_ = nullptr;
    uint8_t* at_ = nullptr;
    uint8_t* end_ = nullptr;
};

void MemUsageAttachment::write(agent::communication::WriteBuffer& buffer) {
    buffer.putInt(atStart_);
    buffer.putInt(peak_);
}

// buffer_ is taken from report_, and members are initialized in the order of their declaration, so
// report_ must stay declared before buffer_. The pool is kept by reference and has to outlive the
// writer.
PhpEventWriter::PhpEventWriter(util::Log* log, ws::ReportPool& pool, int32_t pathId)
    : pathId_(pathId),
      log_(log),
      pool_(pool),
      report_(pool.acquire()),
      buffer_(report_->beginEventBlock()),
      subAgentId_(pool.getSubAgentId()) {}

PhpEventWriter::~PhpEventWriter() {
    // The open block is ended while the report is still this writer's; after release it may be
    // handed to another one.
    report_->endEventBlock();
    pool_.release(report_);
}

// The pointer must be replaced along with the block, since later records are written through
// buffer_.
void PhpEventWriter::newBlock() {
    report_->endEventBlock();
    buffer_ = report_->beginEventBlock();
}

void PhpEventWriter::ensureSpace() { report_->ensureSpace(); }

const char* PhpEventWriter::eventName(int32_t type) { return ws::eventBlockOverflowName(type); }

uint64_t PhpEventWriter::getDroppedCount(int32_t type) {
    return type >= 0 && type <= MAX_EVENT_TYPE ? droppedByType[type].load(std::memory_order_relaxed) : 0;
}

uint64_t PhpEventWriter::getDroppedTotal() { return droppedTotal.load(std::memory_order_relaxed); }

// Writes the record; on overflow once more in a fresh block, then the record is dropped. Either
// way a failed attempt leaves neither bytes nor a used serial behind.
template <typename Write>
bool PhpEventWriter::send(int32_t type, bool serialed, Write write) {
    // The lambda may run twice, so apart from drawing a serial it must have no effect that cannot
    // be repeated. A second overflow, in a fresh block, means that the record is too large to be
    // sent.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint32_t position = buffer_->position();
        // A lambda can overflow after drawing its serial, as methodEnter may in its closing text.
        // Putting the old value back lets the retry use the same number and leaves no gap for a
        // dropped record, so serialed must be true for each lambda that calls nextSerial.
        const int32_t serial = serial_;
        try {
            Record record(*buffer_);
            putHead(record, type);
            write(record);
            record.commit();
            return true;
        } catch (const Buffer::BufferOverflowException&) {
            // Needed although a Record moves the position only at commit: putAttachments commits
            // halfway through, and an overflow after that would leave part of a record in the
            // block.
            buffer_->setPosition(position);
            if (serialed) serial_ = serial;
        }
        if (attempt == 0) newBlock();
    }
    util::Log::logAt(log_, util::Log::WARNING, "BufferOverflowException: Cannot send %s", eventName(type));
    // A type outside the table is counted in the total only.
    if (type >= 0 && type <= MAX_EVENT_TYPE) droppedByType[type].fetch_add(1, std::memory_order_relaxed);
    droppedTotal.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void PhpEventWriter::putHead(Record& record, int32_t type) {
    record.i32(type);
    record.i64(static_cast<int64_t>(subAgentId_));
}

void PhpEventWriter::putText(ByteBuffer& buffer, const char* text) { buffer.putUTF8(text, -1); }

void PhpEventWriter::putQualifiedName(ByteBuffer& buffer, const char* className, const char* function) {
    Record record(buffer);
    putQualifiedName(record, className, function);
    record.commit();
}

void PhpEventWriter::putQualifiedName(Record& record, const char* className, const char* function) {
    const int32_t classLength = length32(className);
    // Without a class the function stands alone, and a null function is then written as none. With
    // a class a null function counts as empty, which gives "Foo::".
    if (classLength == 0) {
        record.text(function);
        return;
    }
    const int32_t functionLength = length32(function);
    // The 8 is 6 bytes of marker and length plus 2 for the "::". For "Foo" and "bar" the length
    // field holds 3 + 3 + 2 = 8 and the whole field takes 14 bytes.
    if (static_cast<uint64_t>(classLength) + static_cast<uint64_t>(functionLength) + 8 > record.room()) {
        throw Buffer::BufferOverflowException("buffer overflow: custom PHP putUTF8");
    }
    record.header(classLength + functionLength + 2);
    record.bytes(className, static_cast<uint32_t>(classLength));
    record.bytes("::", 2);
    record.bytes(function, static_cast<uint32_t>(functionLength));
}

// A text descriptor: marker, length and bytes; an absent text is the empty one.
void PhpEventWriter::putDescriptorText(Record& record, const char* text) {
    // Differs from Record::text for null: here the length is 0, there it is -1.
    const int32_t n = length32(text);
    if (static_cast<uint64_t>(n) + 6 > record.room()) {
        throw Buffer::BufferOverflowException("buffer overflow: putString");
    }
    record.header(n);
    record.bytes(text, static_cast<uint32_t>(n));
}

void PhpEventWriter::putAttachments(Record& record, const PhpAttachments* attachments) {
    if (attachments == nullptr) {
        record.i32(0);
        return;
    }
    record.i32(static_cast<int32_t>(attachments->size()));
    for (agent::Attachment* attachment : *attachments) {
        record.i32(attachment->getType());
        const uint32_t lengthAt = record.offset();
        // Placeholder: the length is known only after the attachment has written itself.
        record.i32(0);
        // The attachment writes at the buffer's own position, which lags behind the record until
        // this commit; without it the attachment would overwrite the fields before it.
        record.commit();
        attachment->write(record.buffer());
        record.resume();
        // The 4 takes off the length field itself: with the field at offset 20 and the attachment
        // ending at 32, the length is 32 - 20 - 4 = 8.
        record.patch(lengthAt, static_cast<int32_t>(record.offset() - lengthAt - 4));
    }
}

void PhpEventWriter::putValue(Record& record, const CapturedArgument& value) {
    const uint8_t code = static_cast<uint8_t>(value.type);
    record.byte(code);
    switch (code) {
        case CapturedArgument::TYPE_BOOLEAN:
        case CapturedArgument::TYPE_BYTE:
        case CapturedArgument::TYPE_CHAR:
            record.byte(static_cast<uint8_t>(value.value));
            break;
        case CapturedArgument::TYPE_WCHAR:
        case CapturedArgument::TYPE_INT16:
            record.i16(static_cast<int16_t>(value.value));
            break;
        case CapturedArgument::TYPE_DOUBLE:
        case CapturedArgument::TYPE_INT64:
            // Doubles share the integer's path, so value must already hold their 64 bits; nothing
            // is converted here. Floats do the same with the low 32 bits below.
            record.i64(value.value);
            break;
        case CapturedArgument::TYPE_FLOAT:
        case CapturedArgument::TYPE_INT32:
            record.i32(static_cast<int32_t>(value.value));
            break;
        case CapturedArgument::TYPE_TEXT:
        case 128: {
            const char* text = reinterpret_cast<const char*>(static_cast<intptr_t>(value.value));
            // A negative length means no text and must be caught here, because Record::text would
            // take it as no limit. Otherwise the length is an upper bound: "abcdef" with length 4
            // writes 4 bytes, "abc" with length 10 writes 3.
            record.text(value.length < 0 ? nullptr : text, value.length);
            break;
        }
        // Other types consist of their code byte alone.
        default:
            break;
    }
}

void PhpEventWriter::putValues(Record& record, const PhpCapturedValues* values) {
    if (values == nullptr) {
        record.i32(0);
        return;
    }
    record.i32(static_cast<int32_t>(values->size()));
    for (const CapturedArgument& value : *values) putValue(record, value);
}

bool PhpEventWriter::startRootPath(int64_t time, int32_t tagServerId, int32_t field3, int32_t field4, int32_t field5) {
    return send(START_ROOT_PATH, false, [&](Record& r) {
        r.i32(pathId_);
        r.i32(0);
        r.text(nullptr);
        r.text(nullptr);
        r.byte(ORIGIN);
        r.i64(time);
        r.i32(tagServerId);
        // A server id of -1 ends the record here, so the reader has to look at that field to know
        // the size: 45 bytes with the head, or 57 with the three further fields.
        if (tagServerId != -1) {
            r.i32(field3);
            r.i32(field4);
            r.i32(field5);
        }
    });
}

bool PhpEventWriter::startLinkedRootPath(int64_t time, const int32_t fields[5]) {
    return startTaggedPath(START_LINKED_ROOT_PATH, time, fields);
}

bool PhpEventWriter::startPath(int64_t time, const int32_t fields[5]) {
    return startTaggedPath(START_PATH, time, fields);
}

// The two tagged starts differ in their type only. The five fields are copied in order without
// being looked at, so the caller must pass a full array of five.
bool PhpEventWriter::startTaggedPath(int32_t type, int64_t time, const int32_t fields[5]) {
    return send(type, false, [&](Record& r) {
        r.i32(pathId_);
        for (int i = 0; i < 5; ++i) r.i32(fields[i]);
        r.byte(ORIGIN);
        r.i32(0);
        r.text(nullptr);
        r.i64(time);
    });
}

bool PhpEventWriter::endPath() {
    return send(END_PATH, false, [&](Record& r) { r.i32(pathId_); });
}

bool PhpEventWriter::methodEnter(const char* file, const char* className, const char* function, const char* apiName,
                                 int32_t line, int32_t methodId, const PhpCapturedValues* arguments, int64_t time,
                                 int64_t cpuTime, const char* apiText) {
    return send(METHOD_ENTER, true, [&](Record& r) {
        r.text(file);
        putQualifiedName(r, className, function);
        r.text(apiName);
        r.i32(line);
        r.i32(methodId);
        r.i32(pathId_);
        // A fixed 0 in the place where methodEnterById has its attachment count.
        r.i32(0);
        putValues(r, arguments);
        r.i64(time);
        r.i64(cpuTime);
        r.i32(nextSerial());
        r.text(apiText);
    });
}

bool PhpEventWriter::methodEnterById(int32_t pseudoMethodId, int32_t methodId, const PhpAttachments* attachments,
                                     const PhpCapturedValues* arguments, int64_t time, int64_t cpuTime) {
    return send(METHOD_ENTER_BY_ID, true, [&](Record& r) {
        r.i32(pseudoMethodId);
        r.i32(methodId);
        r.i32(pathId_);
        putAttachments(r, attachments);
        putValues(r, arguments);
        r.i64(time);
        r.i64(cpuTime);
        r.i32(nextSerial());
    });
}

bool PhpEventWriter::methodExit(int32_t methodId, const PhpAttachments* attachments, const CapturedArgument* value,
                                int64_t time, int64_t cpuTime) {
    return send(METHOD_EXIT, true, [&](Record& r) {
        r.i32(methodId);
        r.i32(pathId_);
        putAttachments(r, attachments);
        if (value != nullptr) {
            putValue(r, *value);
        } else {
            // A missing value still needs its type byte, since the times follow directly; 0 is
            // written with no data after it.
            r.byte(0);
        }
        r.i64(time);
        r.i64(cpuTime);
        r.i32(nextSerial());
    });
}

bool PhpEventWriter::methodException(int32_t methodId, const PhpAttachments* attachments, const char* text,
                                     int64_t time) {
    return send(METHOD_EXCEPTION, true, [&](Record& r) {
        r.i32(methodId);
        r.i32(pathId_);
        putAttachments(r, attachments);
        r.text(text);
        r.i64(time);
        r.i64(time);
        r.i32(nextSerial());
    });
}

bool PhpEventWriter::exception(const char* className, const char* message, const std::vector<PhpStackElement>& elements,
                               int64_t time) {
    return send(EXCEPTION, true, [&](Record& r) {
        r.i32(3);
        r.i32(pathId_);
        // The message first, then the class: the order in which the master reads the record.
        r.text(message);
        r.text(className);
        r.i32(static_cast<int32_t>(elements.size()));
        for (const PhpStackElement& element : elements) {
            r.text(element.className);
            r.text(element.file);
            r.text(element.function);
            r.i32(element.line);
        }
        r.i64(time);
        r.i32(nextSerial());
    });
}

// Follows the layout of exception() up to the serial, with the error's place given as a stack of
// one element that has a file and a line but neither class nor function. The error type comes
// after the serial.
bool PhpEventWriter::error(int32_t phpErrorType, const char* message, const char* file, int32_t line, int64_t time) {
    return send(EXCEPTION_WITH_ERROR_TYPE, true, [&](Record& r) {
        r.i32(3);
        r.i32(pathId_);
        r.text(message);
        r.text(nullptr);
        r.i32(1);
        r.text(nullptr);
        r.text(file);
        r.text(nullptr);
        r.i32(line);
        r.i64(time);
        r.i32(nextSerial());
        r.i32(phpErrorType);
    });
}

bool PhpEventWriter::log(int32_t loggerKind, int32_t priority, const char* message, const char* loggerName) {
    return send(LOG, true, [&](Record& r) {
        r.i32(loggerKind);
        r.i32(pathId_);
        r.i32(priority);
        r.text(message);
        r.text(loggerName);
        // The method takes no time, so the field before the serial is 0.
        r.i64(0);
        r.i32(nextSerial());
    });
}

bool PhpEventWriter::insertLink(bool multiHandle, int64_t time) {
    return send(multiHandle ? INSERT_ASYNC_LINK : INSERT_LINK, true, [&](Record& r) {
        r.i32(pathId_);
        r.byte(ORIGIN);
        r.i64(time);
        r.i32(nextSerial());
    });
}

// Both times and the CPU time are the caller's measurements, and the record carries no serial. A
// null file name is written as an empty text.
bool PhpEventWriter::compile(const char* fileName, int64_t startTime, int64_t endTime, int64_t cpuTime) {
    return send(COMPILATION_TIME, false, [&](Record& r) {
        r.i32(pathId_);
        r.i64(startTime);
        r.i64(endTime);
        r.i64(cpuTime);
        putDescriptorText(r, fileName);
    });
}

// Null arguments are allowed, as each text goes through putDescriptorText and becomes an empty
// one; the two fixed nulls keep their places in the record the same way.
bool PhpEventWriter::connectionPool(int32_t poolId, const char* host, const char* database, const char* vendor,
                                    const char* connectionText, const char* user) {
    return send(CONNECTION_POOL, false, [&](Record& r) {
        r.i32(pathId_);
        r.i32(0);
        r.i32(poolId);
        r.i32(0);
        putDescriptorText(r, host);
        putDescriptorText(r, database);
        putDescriptorText(r, vendor);
        putDescriptorText(r, nullptr);
        putDescriptorText(r, connectionText);
        putDescriptorText(r, user);
        r.i32(18);
        putDescriptorText(r, nullptr);
    });
}

}  // namespace technology::php
