/*
 * Reads, clears and prints the bodies of the path-bound messages and of the two registrations. For
 * a time-stamped message, read takes the time stamp and hands the rest to the virtual readFields,
 * where a subclass may first call its parent's, so the bytes are consumed from base to leaf. The
 * order of the get calls is therefore the wire layout and must not change. Texts stay in the bytes
 * received, apart from the converted tags of one linked-path class, and toString passes them
 * through displayText.
 */
#include "technology/zagent/protocol/osr/communication/PathMessages.h"

#include <cinttypes>

#include "agent/communication/AbstractByteBuffer.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/Attachments.h"
#include "util/Log.h"

namespace zagent::protocol::osr::communication {

namespace {

// Clears the top bit of an id: 0x80000012 becomes 0x12.
constexpr uint32_t CONNECTION_POOL_ID_MASK = 0x7FFFFFFF;

}  // namespace

// Time stamp and CPU time

void TimeStampMessage::reset() {
    PathIdMessage::reset();
    timeStamp_ = 0;
}

void TimeStampMessage::read(Buffer& buffer) {
    timeStamp_ = getU64(buffer);
    // Dispatches to the most derived class, so a subclass adds fields by overriding readFields and
    // must not read the time stamp again.
    readFields(buffer);
}

std::string TimeStampMessage::toString() const {
    return formatText("%s timeStamp=%016" PRIX64 " ", MessageHeader::toString().c_str(), timeStamp_);
}

void CpuTimeMessage::reset() {
    TimeStampMessage::reset();
    cpuTime_ = 0;
}

void CpuTimeMessage::readFields(Buffer& buffer) { cpuTime_ = getU64(buffer); }

std::string CpuTimeMessage::toString() const {
    return formatText("%s cpuTime=%" PRId64, TimeStampMessage::toString().c_str(), static_cast<int64_t>(cpuTime_));
}

// Enter

void EnterMessage::reset() {
    CpuTimeMessage::reset();
    hopCount_ = 0;
    transformation_ = false;
    kind_ = 0;
    value_ = 0;
    programName_.clear();
    db_ = tp_ = false;
}

// The eight identification bytes have two forms, told apart by the first byte. Nonzero means all
// eight are a program name; zero means a big-endian kind in bytes 0 to 3 and a value or a short
// name in bytes 4 to 7.
void EnterMessage::readFields(Buffer& buffer) {
    CpuTimeMessage::readFields(buffer);
    hopCount_ = getU32(buffer);
    const std::string identification = readFixedText(buffer, 8, false);
    // Cleared here as well as in reset, because each path below sets only some of these fields and
    // an object read twice would otherwise keep the earlier ones.
    transformation_ = false;
    db_ = tp_ = false;
    kind_ = value_ = 0;
    programName_.clear();
    if (identification[0] != 0) {
        programName_ = identification;
        trimShortText(programName_);
        // In this form kind_ and value_ stay 0 and both flags false; only the name is known.
        return;
    }
    // The cast to uint8_t prevents sign extension of bytes from 0x80 up. Bytes 00 00 00 05 00 00
    // 01 2A give kind_ 5 and value_ 0x12A, which is 298.
    for (int i = 0; i < 4; ++i) kind_ = (kind_ << 8) | static_cast<uint8_t>(identification[i]);
    for (int i = 4; i < 8; ++i) value_ = (value_ << 8) | static_cast<uint8_t>(identification[i]);
    if (kind_ == KIND_TRANSFORMATION) {
        transformation_ = true;
    } else if (kind_ == KIND_TRANSACTION_PROGRAM || kind_ == KIND_DATABASE) {
        // The name is the same four bytes that value_ was built from, so value_ is no meaningful
        // id for these two kinds. A kind that matches none of the three keeps its numbers, with an
        // empty name and both flags false.
        programName_ = identification.substr(4);
        trimShortText(programName_);
        tp_ = kind_ == KIND_TRANSACTION_PROGRAM;
        db_ = kind_ == KIND_DATABASE;
    }
}

std::string EnterMessage::toString() const {
    const std::string identification =
        transformation_ ? formatText("transformation id=%X", value_)
                        : formatText("program name=%s, db=%s, tp=%s", displayText(programName_).c_str(), boolText(db_),
                                     boolText(tp_));
    return formatText("%s %s hopCount=%d", CpuTimeMessage::toString().c_str(), identification.c_str(),
                      static_cast<int>(hopCount_));
}

// Capture

void CaptureMessage::reset() {
    PathIdMessage::reset();
    capture_.reset();
}

std::string CaptureMessage::toString() const {
    return formatText("%s %s", MessageHeader::toString().c_str(), capture_.toString().c_str());
}

// Start path

void StartPathMessage::reset() {
    TimeStampMessage::reset();
    thread_ = pathNumber_ = 0;
    sensorId_ = 0;
    threadName_.clear();
    ccsid_ = 0;
    pathName_.clear();
}

// The CCSID stands between the two names on the wire, so it is known only after the thread name
// has been read.
void StartPathMessage::readFields(Buffer& buffer) {
    thread_ = getU32(buffer);
    pathNumber_ = getU32(buffer);
    sensorId_ = buffer.get();
    threadName_ = readShortText(buffer);
    ccsid_ = getU16(buffer);
    pathName_ = readShortText(buffer);
}

std::string StartPathMessage::toString() const {
    // Both names are also printed in hexadecimal, so that the bytes received can be checked when
    // their displayed text is unreadable.
    return formatText("%s thread=%d, pathId=%d, threadName=%s (%s), pathName=%s (%s) ccsId=%i, sensorId=%x",
                      TimeStampMessage::toString().c_str(), static_cast<int>(thread_), static_cast<int>(pathNumber_),
                      displayText(threadName_).c_str(), hexText(threadName_).c_str(), displayText(pathName_).c_str(),
                      hexText(pathName_).c_str(), static_cast<int>(ccsid_), sensorId_);
}

// Start linked path

void StartLinkedPathMessage::reset() {
    TimeStampMessage::reset();
    thread_ = 0;
    tag_ = TagData();
    threadName_.clear();
    pathName_.clear();
    tagBytes_.clear();
}

void StartLinkedPathMessage::readLinkFields(Buffer& buffer) {
    thread_ = getU32(buffer);
    tag_.read(buffer);
    threadName_ = readShortText(buffer);
    pathName_ = readShortText(buffer);
    tagBytes_ = readByteRun(buffer);
    // A string tag gets a terminating zero that is not on the wire, so tagBytes_ is one byte
    // longer than the run received. tag_ must have been read first, since it decides this.
    if (tag_.isStringTag()) tagBytes_.push_back('\0');
}

// The text shared by the linked-path classes: a subclass appends its own fields to it, and
// getCcsid supplies the CCSID even though the base reads none.
std::string StartLinkedPathMessage::linkText() const {
    return formatText("%s thread=%d, %s, threadName=%s (%s), pathName=%s, ccsId=%i, tagData=%s",
                      TimeStampMessage::toString().c_str(), static_cast<int>(thread_), tag_.toString().c_str(),
                      displayText(threadName_).c_str(), hexText(threadName_).c_str(), displayText(pathName_).c_str(),
                      static_cast<int>(getCcsid()), hexText(tagBytes_).c_str());
}

std::string StartLinkedPathMessage::toString() const { return linkText(); }

void StartLinkedPath51Message::reset() {
    StartLinkedPathMessage::reset();
    startLinkedPathId_ = 0;
    ccsid_ = 0;
}

// Replaces the parent's reading instead of extending it, because the extra id and the CCSID lie
// between the shared fields. A change to a shared field has to be made in both methods.
void StartLinkedPath51Message::readLinkFields(Buffer& buffer) {
    thread_ = getU32(buffer);
    startLinkedPathId_ = getU32(buffer);
    tag_.read(buffer);
    threadName_ = readShortText(buffer);
    ccsid_ = getU16(buffer);
    pathName_ = readShortText(buffer);
    tagBytes_ = readByteRun(buffer);
    if (tag_.isStringTag()) {
        // Converted before the terminator is added, so the zero is not part of the conversion:
        // EBCDIC C1 C2 becomes 41 42 00. Tags of other types are binary and stay as received.
        tagBytes_ = protocol::osr::StringConv::toAscii(tagBytes_);
        tagBytes_.push_back('\0');
    }
}

std::string StartLinkedPath51Message::toString() const {
    return formatText("%s startLinkedPathId=%d", linkText().c_str(), static_cast<int>(startLinkedPathId_));
}

// Insert link

void InsertLinkMessage::reset() {
    TimeStampMessage::reset();
    tag_ = TagData();
    tagBytes_.clear();
}

void InsertLinkMessage::readFields(Buffer& buffer) {
    tag_.read(buffer);
    // Kept exactly as received, with no conversion and no terminator even for a string tag, unlike
    // in the linked-path messages.
    tagBytes_ = readByteRun(buffer);
}

std::string InsertLinkMessage::toString() const {
    const std::string hex = hexText(tagBytes_);
    // The precision bounds the raw text to the size of the run, but a zero byte still ends it
    // early, and the width then pads on the left: 41 00 42 43 prints as three spaces and "A". The
    // hexadecimal form shows all the bytes.
    return formatText("%s %s, tagData=[%*.*s]%*.*s", TimeStampMessage::toString().c_str(), tag_.toString().c_str(),
                      static_cast<int>(tagBytes_.size()), static_cast<int>(tagBytes_.size()), tagBytes_.c_str(),
                      static_cast<int>(hex.size()), static_cast<int>(hex.size()), hex.c_str());
}

// Exception

void TranIdMessage::reset() {
    TimeStampMessage::reset();
    value_ = 0;
    text_.clear();
}

void TranIdMessage::readFields(Buffer& buffer) {
    value_ = getU32(buffer);
    text_ = readShortText(buffer);
}

std::string TranIdMessage::toString() const {
    return formatText("%s value=%u, text=%s", TimeStampMessage::toString().c_str(), value_, displayText(text_).c_str());
}

// Internal log and log

void InternalLogMessage::reset() {
    TimeStampMessage::reset();
    messageId_.clear();
    logLevel_ = 8;
    message_.clear();
}

void InternalLogMessage::readFields(Buffer& buffer) {
    messageId_ = readFixedText(buffer, 8, true);
    logLevel_ = buffer.get();
    message_ = readShortText(buffer);
    // A level beyond NONE is replaced by SEVERE, so the message is still reported. The marker is
    // appended after the text has been read, as reading would overwrite it, and in EBCDIC to match
    // the bytes already in message_.
    if (logLevel_ > util::Log::NONE) {
        logLevel_ = util::Log::SEVERE;
        message_ += protocol::osr::StringConv::toEbcdic(INVALID_LEVEL_TEXT);
    }
}

std::string InternalLogMessage::toString() const {
    const std::string id = displayText(messageId_);
    return formatText("%s messageId=%*.*s, logLevel=%s, message=%s", TimeStampMessage::toString().c_str(), 8, 8,
                      id.c_str(), util::Log::getLevelName(logLevel_), displayText(message_).c_str());
}

void LogMessage::reset() {
    InternalLogMessage::reset();
    loggerName_.clear();
}

void LogMessage::readFields(Buffer& buffer) {
    // The logger name follows the message text on the wire, so the parent reads first; its level
    // check has then already been applied.
    InternalLogMessage::readFields(buffer);
    loggerName_ = readShortText(buffer);
}

std::string LogMessage::toString() const {
    return formatText("%s loggerName=%s", InternalLogMessage::toString().c_str(), displayText(loggerName_).c_str());
}

// Registrations

void RegisterTransformationMessage::reset() {
    MessageHeader::reset();
    transformationId_ = apiType_ = 0;
    className_.clear();
    methodName_.clear();
}

// Overrides read itself, not readFields: a registration carries no time stamp, and its body starts
// right after the header.
void RegisterTransformationMessage::read(Buffer& buffer) {
    transformationId_ = getU32(buffer);
    apiType_ = getU32(buffer);
    className_ = readShortText(buffer);
    methodName_ = readShortText(buffer);
}

std::string RegisterTransformationMessage::toString() const {
    return formatText("%s transId=%X, apiType=%d, className=%s, methodName=%s", MessageHeader::toString().c_str(),
                      transformationId_, static_cast<int>(apiType_), displayText(className_).c_str(),
                      displayText(methodName_).c_str());
}

// Fills only the three fields the attachment provides; the pool, database, host and other names
// stay empty until set or read.
RegisterConnectionPoolMessage::RegisterConnectionPoolMessage(const ConnectionPoolNodeOSRAttachment& attachment)
    : connectionPoolId_(attachment.getConnectionPoolId()),
      userName_(attachment.getUserId()),
      maxThreads_(static_cast<uint32_t>(attachment.getThreadCount())) {}

void RegisterConnectionPoolMessage::reset() {
    MessageHeader::reset();
    connectionPoolId_ = maxThreads_ = 0;
    poolName_.clear();
    dbName_.clear();
    url_.clear();
    host_.clear();
    userName_.clear();
    path_.clear();
}

void RegisterConnectionPoolMessage::read(Buffer& buffer) {
    // The top bit is dropped on reading, so a message that is read and then serialized does not
    // write it back.
    connectionPoolId_ = getU32(buffer) & CONNECTION_POOL_ID_MASK;
    poolName_ = readFixedText(buffer, 8, true);
    dbName_ = readFixedText(buffer, 4, true);
    url_ = readFixedText(buffer, 8, true);
    host_ = readFixedText(buffer, 4, true);
    userName_ = readFixedText(buffer, 8, true);
    path_ = readFixedText(buffer, 8, true);
    maxThreads_ = getU32(buffer);
}

// Mirrors read field by field. The header takes 4 bytes, the two integers 8 and the six names 8 +
// 4 + 8 + 4 + 8 + 8 = 40, which makes 52. A new or resized field must change read, this method and
// WIRE_SIZE together, or the receiver loses its place.
int32_t RegisterConnectionPoolMessage::serialize(Buffer& buffer) {
    MessageHeader::serialize(buffer);
    buffer.putInt(static_cast<int32_t>(connectionPoolId_));
    writeFixedText(buffer, poolName_, 8);
    writeFixedText(buffer, dbName_, 4);
    writeFixedText(buffer, url_, 8);
    writeFixedText(buffer, host_, 4);
    writeFixedText(buffer, userName_, 8);
    writeFixedText(buffer, path_, 8);
    buffer.putInt(static_cast<int32_t>(maxThreads_));
    return WIRE_SIZE;
}

std::string RegisterConnectionPoolMessage::toString() const {
    return formatText("%s connectionPoolId=%X, poolName=%s, dbName=%s, url=%s, host=%s, userName=%s, path=%s, maxThreads=%d",
                      MessageHeader::toString().c_str(), connectionPoolId_, displayText(poolName_).c_str(),
                      displayText(dbName_).c_str(), displayText(url_).c_str(), displayText(host_).c_str(),
                      displayText(userName_).c_str(), displayText(path_).c_str(), static_cast<int>(maxThreads_));
}

}  // namespace zagent::protocol::osr::communication
