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

std::atomic<uint64_t> droppedByType[PhpEventWriter::MAX_EVENT_TYPE + 1];
std::atomic<uint64_t> droppedTotal{0};

int32_t length32(const char* text) { return text != nullptr ? static_cast<int32_t>(std::strlen(text)) : 0; }

}  // namespace

void MemUsageAttachment::write(agent::communication::WriteBuffer& buffer) {
    buffer.putInt(atStart_);
    buffer.putInt(peak_);
}

PhpEventWriter::PhpEventWriter(util::Log* log, ws::ReportPool& pool, int32_t pathId)
    : pathId_(pathId),
      log_(log),
      pool_(pool),
      report_(pool.acquire()),
      buffer_(report_->beginEventBlock()),
      subAgentId_(pool.getSubAgentId()) {}

PhpEventWriter::~PhpEventWriter() {
    report_->endEventBlock();
    pool_.release(report_);
}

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
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint32_t position = buffer_->position();
        const int32_t serial = serial_;
        try {
            putHead(type);
            write();
            return true;
        } catch (const Buffer::BufferOverflowException&) {
            buffer_->setPosition(position);
            if (serialed) serial_ = serial;
        }
        if (attempt == 0) newBlock();
    }
    util::Log::logAt(log_, util::Log::WARNING, "BufferOverflowException: Cannot send %s", eventName(type));
    if (type >= 0 && type <= MAX_EVENT_TYPE) droppedByType[type].fetch_add(1, std::memory_order_relaxed);
    droppedTotal.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void PhpEventWriter::putHead(int32_t type) {
    buffer_->putInt(type);
    buffer_->putLong(static_cast<int64_t>(subAgentId_));
}

void PhpEventWriter::putText(ByteBuffer& buffer, const char* text) { buffer.putUTF8(text, -1); }

void PhpEventWriter::putQualifiedName(ByteBuffer& buffer, const char* className, const char* function) {
    const int32_t classLength = length32(className);
    if (classLength == 0) {
        putText(buffer, function);
        return;
    }
    const int32_t functionLength = length32(function);
    if (static_cast<uint64_t>(classLength) + static_cast<uint64_t>(functionLength) + 8 > buffer.remaining()) {
        throw Buffer::BufferOverflowException("buffer overflow: custom PHP putUTF8");
    }
    buffer.putShort(static_cast<int16_t>(UTF8_MARKER));
    buffer.putInt(classLength + functionLength + 2);
    buffer.put(reinterpret_cast<const uint8_t*>(className), static_cast<uint32_t>(classLength));
    buffer.put(reinterpret_cast<const uint8_t*>("::"), 2);
    if (functionLength > 0)
        buffer.put(reinterpret_cast<const uint8_t*>(function), static_cast<uint32_t>(functionLength));
}

// A text descriptor: marker, length and bytes; an absent text is the empty one.
void PhpEventWriter::putDescriptorText(const char* text) {
    const int32_t n = length32(text);
    if (static_cast<uint64_t>(n) + 6 > buffer_->remaining()) {
        throw Buffer::BufferOverflowException("buffer overflow: putString");
    }
    buffer_->putShort(static_cast<int16_t>(UTF8_MARKER));
    buffer_->putInt(n);
    if (n > 0) buffer_->put(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(n));
}

void PhpEventWriter::putAttachments(const PhpAttachments* attachments) {
    if (attachments == nullptr) {
        buffer_->putInt(0);
        return;
    }
    buffer_->putInt(static_cast<int32_t>(attachments->size()));
    for (agent::Attachment* attachment : *attachments) {
        buffer_->putInt(attachment->getType());
        const uint32_t lengthAt = buffer_->position();
        buffer_->putInt(0);
        attachment->write(*buffer_);
        buffer_->putInt(lengthAt, static_cast<int32_t>(buffer_->position() - lengthAt - 4));
    }
}

void PhpEventWriter::putValue(const CapturedArgument& value) {
    const uint8_t code = static_cast<uint8_t>(value.type);
    buffer_->put(code);
    switch (code) {
        case CapturedArgument::TYPE_BOOLEAN:
        case CapturedArgument::TYPE_BYTE:
        case CapturedArgument::TYPE_CHAR:
            buffer_->put(static_cast<uint8_t>(value.value));
            break;
        case CapturedArgument::TYPE_WCHAR:
        case CapturedArgument::TYPE_INT16:
            buffer_->putShort(static_cast<int16_t>(value.value));
            break;
        case CapturedArgument::TYPE_DOUBLE:
        case CapturedArgument::TYPE_INT64:
            buffer_->putLong(value.value);
            break;
        case CapturedArgument::TYPE_FLOAT:
        case CapturedArgument::TYPE_INT32:
            buffer_->putInt(static_cast<int32_t>(value.value));
            break;
        case CapturedArgument::TYPE_TEXT:
        case 128: {
            const char* text = reinterpret_cast<const char*>(static_cast<intptr_t>(value.value));
            if (text == nullptr || value.length < 0) {
                buffer_->putUTF8(nullptr, -1);
            } else {
                buffer_->putUTF8(text, value.length);
            }
            break;
        }
        default:
            break;
    }
}

void PhpEventWriter::putValues(const PhpCapturedValues* values) {
    if (values == nullptr) {
        buffer_->putInt(0);
        return;
    }
    buffer_->putInt(static_cast<int32_t>(values->size()));
    for (const CapturedArgument& value : *values) putValue(value);
}

bool PhpEventWriter::startRootPath(int64_t time, int32_t tagServerId, int32_t field3, int32_t field4, int32_t field5) {
    return send(START_ROOT_PATH, false, [&] {
        buffer_->putInt(pathId_);
        buffer_->putInt(0);
        putText(*buffer_, nullptr);
        putText(*buffer_, nullptr);
        buffer_->put(ORIGIN);
        buffer_->putLong(time);
        buffer_->putInt(tagServerId);
        if (tagServerId != -1) {
            buffer_->putInt(field3);
            buffer_->putInt(field4);
            buffer_->putInt(field5);
        }
    });
}

bool PhpEventWriter::startLinkedRootPath(int64_t time, const int32_t fields[5]) {
    return startTaggedPath(START_LINKED_ROOT_PATH, time, fields);
}

bool PhpEventWriter::startPath(int64_t time, const int32_t fields[5]) {
    return startTaggedPath(START_PATH, time, fields);
}

bool PhpEventWriter::startTaggedPath(int32_t type, int64_t time, const int32_t fields[5]) {
    return send(type, false, [&] {
        buffer_->putInt(pathId_);
        for (int i = 0; i < 5; ++i) buffer_->putInt(fields[i]);
        buffer_->put(ORIGIN);
        buffer_->putInt(0);
        putText(*buffer_, nullptr);
        buffer_->putLong(time);
    });
}

bool PhpEventWriter::endPath() {
    return send(END_PATH, false, [&] { buffer_->putInt(pathId_); });
}

bool PhpEventWriter::methodEnter(const char* file, const char* className, const char* function, const char* apiName,
                                 int32_t line, int32_t methodId, const PhpCapturedValues* arguments, int64_t time,
                                 int64_t cpuTime, const char* apiText) {
    return send(METHOD_ENTER, true, [&] {
        putText(*buffer_, file);
        putQualifiedName(*buffer_, className, function);
        putText(*buffer_, apiName);
        buffer_->putInt(line);
        buffer_->putInt(methodId);
        buffer_->putInt(pathId_);
        buffer_->putInt(0);
        putValues(arguments);
        buffer_->putLong(time);
        buffer_->putLong(cpuTime);
        buffer_->putInt(nextSerial());
        putText(*buffer_, apiText);
    });
}

bool PhpEventWriter::methodEnterById(int32_t pseudoMethodId, int32_t methodId, const PhpAttachments* attachments,
                                     const PhpCapturedValues* arguments, int64_t time, int64_t cpuTime) {
    return send(METHOD_ENTER_BY_ID, true, [&] {
        buffer_->putInt(pseudoMethodId);
        buffer_->putInt(methodId);
        buffer_->putInt(pathId_);
        putAttachments(attachments);
        putValues(arguments);
        buffer_->putLong(time);
        buffer_->putLong(cpuTime);
        buffer_->putInt(nextSerial());
    });
}

bool PhpEventWriter::methodExit(int32_t methodId, const PhpAttachments* attachments, const CapturedArgument* value,
                                int64_t time, int64_t cpuTime) {
    return send(METHOD_EXIT, true, [&] {
        buffer_->putInt(methodId);
        buffer_->putInt(pathId_);
        putAttachments(attachments);
        if (value != nullptr) {
            putValue(*value);
        } else {
            buffer_->put(static_cast<uint8_t>(0));
        }
        buffer_->putLong(time);
        buffer_->putLong(cpuTime);
        buffer_->putInt(nextSerial());
    });
}

bool PhpEventWriter::methodException(int32_t methodId, const PhpAttachments* attachments, const char* text,
                                     int64_t time) {
    return send(METHOD_EXCEPTION, true, [&] {
        buffer_->putInt(methodId);
        buffer_->putInt(pathId_);
        putAttachments(attachments);
        putText(*buffer_, text);
        buffer_->putLong(time);
        buffer_->putLong(time);
        buffer_->putInt(nextSerial());
    });
}

bool PhpEventWriter::exception(const char* className, const char* message, const std::vector<PhpStackElement>& elements,
                               int64_t time) {
    return send(EXCEPTION, true, [&] {
        buffer_->putInt(3);
        buffer_->putInt(pathId_);
        // The message first, then the class: the order in which the master reads the record.
        putText(*buffer_, message);
        putText(*buffer_, className);
        buffer_->putInt(static_cast<int32_t>(elements.size()));
        for (const PhpStackElement& element : elements) {
            putText(*buffer_, element.className);
            putText(*buffer_, element.file);
            putText(*buffer_, element.function);
            buffer_->putInt(element.line);
        }
        buffer_->putLong(time);
        buffer_->putInt(nextSerial());
    });
}

bool PhpEventWriter::error(int32_t phpErrorType, const char* message, const char* file, int32_t line, int64_t time) {
    return send(EXCEPTION_WITH_ERROR_TYPE, true, [&] {
        buffer_->putInt(3);
        buffer_->putInt(pathId_);
        putText(*buffer_, message);
        putText(*buffer_, nullptr);
        buffer_->putInt(1);
        putText(*buffer_, nullptr);
        putText(*buffer_, file);
        putText(*buffer_, nullptr);
        buffer_->putInt(line);
        buffer_->putLong(time);
        buffer_->putInt(nextSerial());
        buffer_->putInt(phpErrorType);
    });
}

bool PhpEventWriter::log(int32_t loggerKind, int32_t priority, const char* message, const char* loggerName) {
    return send(LOG, true, [&] {
        buffer_->putInt(loggerKind);
        buffer_->putInt(pathId_);
        buffer_->putInt(priority);
        putText(*buffer_, message);
        putText(*buffer_, loggerName);
        buffer_->putLong(0);
        buffer_->putInt(nextSerial());
    });
}

bool PhpEventWriter::insertLink(bool multiHandle, int64_t time) {
    return send(multiHandle ? INSERT_ASYNC_LINK : INSERT_LINK, true, [&] {
        buffer_->putInt(pathId_);
        buffer_->put(ORIGIN);
        buffer_->putLong(time);
        buffer_->putInt(nextSerial());
    });
}

bool PhpEventWriter::compile(const char* fileName, int64_t startTime, int64_t endTime, int64_t cpuTime) {
    return send(COMPILATION_TIME, false, [&] {
        buffer_->putInt(pathId_);
        buffer_->putLong(startTime);
        buffer_->putLong(endTime);
        buffer_->putLong(cpuTime);
        putDescriptorText(fileName);
    });
}

bool PhpEventWriter::connectionPool(int32_t poolId, const char* host, const char* database, const char* vendor,
                                    const char* connectionText, const char* user) {
    return send(CONNECTION_POOL, false, [&] {
        buffer_->putInt(pathId_);
        buffer_->putInt(0);
        buffer_->putInt(poolId);
        buffer_->putInt(0);
        putDescriptorText(host);
        putDescriptorText(database);
        putDescriptorText(vendor);
        putDescriptorText(nullptr);
        putDescriptorText(connectionText);
        putDescriptorText(user);
        buffer_->putInt(18);
        putDescriptorText(nullptr);
    });
}

}  // namespace technology::php
