/*
 * Reads the attachments that agents send with their events and turns them into native attachments.
 * newAttachmentMessage picks the class by attachment id and version, read takes the fields from
 * the buffer in wire order, and toNativeAttachment copies them into an object acquired from the
 * given pool. Fields are kept largely as received and are cut or converted when handed on or
 * printed. Each reset clears its base class first and then its own fields, so that no value of an
 * earlier message remains.
 */
#include "technology/zagent/protocol/osr/communication/Attachments.h"

#include <algorithm>
#include <cinttypes>

#include "agent/communication/AbstractByteBuffer.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"
#include "util/ConnectionError.h"
#include "util/Exceptions.h"
#include "util/SecretMasking.h"

namespace zagent::protocol::osr::communication {

namespace {

// The sum of the four parts unitOfWorkText renders: 8 + 8 + 8 + 10 bytes.
constexpr uint32_t UNIT_OF_WORK_SIZE = 34;
// Clears bit 31, so 0x80000012 is kept as 0x12 and the later cast to int32_t cannot turn negative.
constexpr uint32_t CONNECTION_POOL_ID_MASK = 0x7FFFFFFF;
// The character set program names are kept in once converted from ASCII or UTF-8.
constexpr uint16_t EBCDIC_CCSID = 37;

// The pooled attachment of type T from pool; null (and nothing kept) when pool holds another kind.
template <typename T>
T* acquireFrom(pool::AbstractOSRAttachmentPool& pool) {
    agent::Attachment* attachment = pool.acquire();
    T* typed = dynamic_cast<T*>(attachment);
    // An attachment of the wrong kind goes back at once, else the pool would lose it. A null from
    // acquire needs no release and stays null through the cast.
    if (typed == nullptr && attachment != nullptr) pool.release(attachment);
    return typed;
}

// Cuts a field at its first zero byte, because a std::string filled from the wire may hold zeros:
// 'A', 'B', 0, 0 gives "AB". Bytes without a zero come back whole.
std::string cString(const std::string& bytes) {
    const size_t end = bytes.find('\0');
    return end == std::string::npos ? bytes : bytes.substr(0, end);
}

// The CCSID given to SQL text that toSqlAttachment has converted to UTF-8 itself.
constexpr uint16_t UTF8_CCSID = 1209;

}  // namespace

// Renders a unit of work id in four parts: bytes 0 to 7 and 16 to 23 as text converted from
// EBCDIC, bytes 8 to 15 and 24 to 33 as hexadecimal.
std::string unitOfWorkText(const std::string& unitOfWork) {
    std::string bytes = unitOfWork.substr(0, UNIT_OF_WORK_SIZE);
    // Pads a short id with blanks, so that the offsets below exist; substr throws when it starts
    // beyond the end. An id of 10 bytes gets 24 blanks, and a longer one was cut to 34 above.
    bytes.resize(UNIT_OF_WORK_SIZE, static_cast<char>(BLANK));
    return protocol::osr::StringConv::toAscii(bytes.substr(0, 8)) + hexText(bytes.substr(8, 8)) +
           protocol::osr::StringConv::toAscii(bytes.substr(16, 8)) + hexText(bytes.substr(24, 10));
}

// The caller owns the new object. Two outcomes must be kept apart: null means that the id is known
// but has no attachment at this version, while an unknown id throws. Version 55, for example, gets
// null for an IMS transaction and version 56 gets an object.
AttachmentMessage* newAttachmentMessage(int32_t version, uint32_t attachmentId) {
    switch (attachmentId) {
        case MessagingNodeOSRAttachment::ATTACHMENT_ID:
            if (version < 56) return new MessagingNodeOSRAttachment();
            return new MessagingNodeOSR56Attachment();
        case JDBCNodeOSRAttachment::ATTACHMENT_ID: return new JDBCNodeOSRAttachment();
        case SqlNodeOSRAttachment::ATTACHMENT_ID: return new SqlNodeOSRAttachment();
        case ConnectionPoolNodeOSRAttachment::ATTACHMENT_ID: return new ConnectionPoolNodeOSRAttachment();
        case CicsTranNodeOSRAttachment::ATTACHMENT_ID: return new CicsTranNodeOSRAttachment();
        case ImsTranNodeOSRAttachment::ATTACHMENT_ID:
            return version < 56 ? nullptr : new ImsTranNodeOSRAttachment();
        case ImsTranExecutionNodeOSRAttachment::ATTACHMENT_ID:
            if (version < 56) return nullptr;
            // From version 63 on, a tran code follows the fields and the call type byte is kept,
            // so 62 gets the plain class and 63 the extended one. The wrong choice would read too
            // few or too many bytes.
            if (version < 63) return new ImsTranExecutionNodeOSRAttachment();
            return new ImsTranExecutionNodeOSR63Attachment();
        case DLIDatabaseNodeOSRAttachment::ATTACHMENT_ID:
            return version < 60 ? nullptr : new DLIDatabaseNodeOSRAttachment();
        case StaticSqlNodeOSRAttachment::ATTACHMENT_ID:
            if (version < 60) return new StaticSqlNodeOSRAttachment();
            return new StaticSqlNodeOSR60Attachment();
        default:
            throw util::ConnectionError(PROTOCOL_ERROR, "Invalid attachment id received from Osr. attachmentId=%i",
                                        static_cast<int>(attachmentId));
    }
}

// The toString methods below put this text in front of their own fields.
std::string AttachmentMessage::toString() const {
    return formatText("%s %s", MessageHeader::toString().c_str(), getNodeName());
}

// Messaging

void MessagingNodeOSRAttachment::reset() {
    AttachmentMessage::reset();
    messageSize_ = 0;
    messageType_ = transmissionType_ = 0;
    queueName_.clear();
    queueManagerName_.clear();
    ccsid_ = 0;
    messageContents_.clear();
}

// Each read moves the buffer's position, so the order of these lines is the wire layout and must
// not change.
void MessagingNodeOSRAttachment::read(Buffer& buffer) {
    messageSize_ = getU32(buffer);
    messageType_ = buffer.get();
    transmissionType_ = buffer.get();
    queueName_ = readFixedText(buffer, QUEUE_NAME_SIZE, true);
    // The width comes from a member, not a constant. If it did not match the sender's, ccsid_ and
    // messageContents_ would be read from the wrong place.
    queueManagerName_ = readFixedText(buffer, queueManagerNameSize_, true);
    ccsid_ = getU16(buffer);
    messageContents_ = readShortText(buffer);
}

std::string MessagingNodeOSRAttachment::toString() const {
    return formatText(
        "%s messageSize=%d, messageType=%x, transmissionType=%x, queueName=%s, queueManagerName=%s, messageContents=%s",
        AttachmentMessage::toString().c_str(), static_cast<int>(messageSize_), messageType_, transmissionType_,
        displayText(queueName_).c_str(), displayText(queueManagerName_).c_str(), displayText(messageContents_).c_str());
}

agent::Attachment* MessagingNodeOSRAttachment::toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const {
    auto* attachment = acquireFrom<pool::MessagingNodePooledAttachment>(pool);
    if (attachment == nullptr) return nullptr;
    // The setters are generic, so the mapping matters: the flag is the transmission type, the node
    // kind the message type, the number the message size, text 0 the queue and text 1 the queue
    // manager. The CCSID and the message contents are not passed on.
    attachment->setFlag(transmissionType_);
    attachment->setNodeKind(messageType_);
    attachment->setNumber(static_cast<int64_t>(messageSize_));
    attachment->setText(0, cString(queueName_).c_str());
    attachment->setText(1, cString(getQueueManagerName()).c_str());
    return attachment;
}

// JDBC

void JDBCNodeOSRAttachment::reset() {
    AttachmentMessage::reset();
    modifiedRows_ = 0;
}

void JDBCNodeOSRAttachment::read(Buffer& buffer) { modifiedRows_ = buffer.getInt(); }

std::string JDBCNodeOSRAttachment::toString() const {
    return formatText("%s modifiedRows=%i", AttachmentMessage::toString().c_str(), modifiedRows_);
}

agent::Attachment* JDBCNodeOSRAttachment::toNativeAttachment(pool::AbstractOSRAttachmentPool& /*pool*/) const {
    // Nothing is taken from the pool, so callers must accept null as a normal answer here.
    return nullptr;
}

// SQL and static SQL

void AbstractSqlAttachment::reset() {
    AttachmentMessage::reset();
    numOfBindParams_ = 0;
    binds_.clear();
}

const CaptureType& AbstractSqlAttachment::getBindValue(size_t index) const {
    // Valid indexes run from 0 to the number of values read less one; with no values, every index
    // throws.
    if (index >= binds_.size()) throw util::OutOfRangeException();
    return binds_[index];
}

// The caller must have read numOfBindParams_ already. Values of an earlier read are dropped first,
// so that a second read does not append to them.
void AbstractSqlAttachment::readBindValues(Buffer& buffer) {
    binds_.clear();
    // Every value takes at least its code byte.
    if (numOfBindParams_ > buffer.remaining()) {
        // Refused before a single value is built, so a count of 4000000000 with 20 bytes left
        // costs neither memory nor a long loop.
        throw util::ConnectionError(PROTOCOL_ERROR, "%u bind values announced with %u bytes remaining", numOfBindParams_,
                                    buffer.remaining());
    }
    for (uint32_t i = 0; i < numOfBindParams_; ++i) {
        // The value is read in place. If its read throws, the partly read value stays in the list
        // until the next reset or readBindValues.
        binds_.emplace_back();
        binds_.back().read(buffer);
    }
}

// Shared by the SQL attachments. With a null statement only the bind values are set; they are
// added in wire order, which ties them to their placeholders.
agent::Attachment* AbstractSqlAttachment::fillSql(pool::AbstractOSRAttachmentPool& pool,
                                                  const util::StringParam* statement) const {
    auto* attachment = acquireFrom<pool::SQLNodePooledAttachment>(pool);
    if (attachment == nullptr) return nullptr;
    if (statement != nullptr) attachment->setStatement(*statement);
    for (const CaptureType& value : binds_) attachment->addValue(value.valueText().c_str());
    return attachment;
}

void SqlNodeOSRAttachment::reset() {
    AbstractSqlAttachment::reset();
    sqlText_.clear();
}

// The count comes first on the wire but the values come last, so the text and the extra fields
// must be consumed before readBindValues, which would otherwise take their bytes for values.
void SqlNodeOSRAttachment::read(Buffer& buffer) {
    numOfBindParams_ = getU32(buffer);
    sqlText_ = readShortText(buffer);
    readExtraFields(buffer);
    readBindValues(buffer);
}

// Keeps secrets out of the printed text in two places: maskSqlSecrets masks those in the statement
// and reports the positions of placeholders that stand for secrets, and the loop then hides the
// bind values at those positions.
std::string SqlNodeOSRAttachment::toString() const {
    const std::string statement = displayText(sqlText_);
    util::SqlSecretPlaceholders secrets;
    const util::String masked = util::maskSqlSecrets(statement.data(), statement.size(), &secrets);
    std::string text = formatText("%s numOfBindParams=%d, modifiedRows=%d, SQLText=%s",
                                  AttachmentMessage::toString().c_str(), static_cast<int>(numOfBindParams_),
                                  getModifiedRows(), masked.c_str());
    for (size_t i = 0; i < binds_.size(); ++i) {
        // Positions count from 0, like the index: a reported position 1 prints the second value as
        // ***.
        const bool secret = std::find(secrets.positions.begin(), secrets.positions.end(), i) != secrets.positions.end();
        text += secret ? std::string(" Capture Type[***] ") : binds_[i].toString();
    }
    return text;
}

// Text whose CCSID counts as UTF-8 keeps its bytes and its CCSID. Other text is converted as
// EBCDIC whatever its CCSID says, and then carries 1209, so that bytes and label agree.
agent::Attachment* SqlNodeOSRAttachment::toSqlAttachment(pool::AbstractOSRAttachmentPool& pool, uint16_t ccsid) const {
    const std::string bytes = cString(sqlText_);
    const bool utf8 = isUtf8Ccsid(ccsid);
    const std::string text = utf8 ? bytes : protocol::osr::StringConv::toUtf8(bytes);
    // Holds a pointer into text, not a copy, so text must live until fillSql returns.
    const util::StringParam statement{text.data(), static_cast<int32_t>(text.size()), utf8 ? ccsid : UTF8_CCSID};
    return fillSql(pool, &statement);
}

void StaticSqlNodeOSRAttachment::reset() {
    AbstractSqlAttachment::reset();
    srcProgramLine_ = srcProgramSection_ = sqlVerb_ = 0;
    ccsid_ = 0;
    sqlProgramName_.clear();
}

void StaticSqlNodeOSRAttachment::read(Buffer& buffer) {
    srcProgramLine_ = getU32(buffer);
    srcProgramSection_ = getU32(buffer);
    numOfBindParams_ = getU32(buffer);
    sqlVerb_ = getU32(buffer);
    // Stands at a fixed place between the verb and the CCSID; the OSR60 class takes eight bytes
    // here.
    readRdiTime(buffer);
    ccsid_ = getU16(buffer);
    sqlProgramName_ = readShortText(buffer);
    // A name sent as UTF-8 is stored in EBCDIC, and ccsid_ changes with it, because later readers
    // decode the name by that number. After this, toString shows 37 and not the CCSID received.
    if (isUtf8Ccsid(ccsid_)) {
        sqlProgramName_ = protocol::osr::StringConv::toEbcdic(sqlProgramName_);
        ccsid_ = EBCDIC_CCSID;
    }
    readExtraFields(buffer);
    readBindValues(buffer);
}

std::string StaticSqlNodeOSRAttachment::toString() const {
    std::string text = formatText(
        "%s srcProgramLine=%d, srcProgramSection=%d, numOfBindParams=%d, SQLVerb=%X, rdiTime=%" PRId64
        ",modifiedRows=%d, SQLProgramName=%s [%d]",
        AttachmentMessage::toString().c_str(), static_cast<int>(srcProgramLine_), static_cast<int>(srcProgramSection_),
        static_cast<int>(numOfBindParams_), sqlVerb_, static_cast<int64_t>(getRdiTime()), getModifiedRows(),
        displayText(sqlProgramName_).c_str(), static_cast<int>(ccsid_));
    for (const CaptureType& value : binds_) {
        text += formatText(" %s [%d]", value.describeValue().c_str(), static_cast<int>(value.getCcsid()));
    }
    return text;
}

void StaticSqlNodeOSR60Attachment::reset() {
    StaticSqlNodeOSRAttachment::reset();
    // The base class's reset does not know this field, so without this line the time of an earlier
    // message would remain.
    rdiTime_ = 0;
}

void StaticSqlNodeOSR60Attachment::readRdiTime(Buffer& buffer) { rdiTime_ = getU64(buffer); }

// Connection pool

void ConnectionPoolNodeOSRAttachment::reset() {
    AttachmentMessage::reset();
    connectionPoolId_ = 0;
    threadCount_ = 0;
    userId_.clear();
}

void ConnectionPoolNodeOSRAttachment::read(Buffer& buffer) {
    connectionPoolId_ = getU32(buffer) & CONNECTION_POOL_ID_MASK;
    threadCount_ = buffer.getInt();
    userId_ = readFixedText(buffer, 8, true);
}

std::string ConnectionPoolNodeOSRAttachment::toString() const {
    return formatText("%s connectionPoolId=%X, threadCount=%d, userId=%s", AttachmentMessage::toString().c_str(),
                      connectionPoolId_, threadCount_, displayText(userId_).c_str());
}

agent::Attachment* ConnectionPoolNodeOSRAttachment::toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const {
    auto* attachment = acquireFrom<pool::ConnectionPoolNodePooledAttachment>(pool);
    if (attachment == nullptr) return nullptr;
    attachment->setPoolId(static_cast<int32_t>(connectionPoolId_));
    attachment->setValue(threadCount_);
    // Handed on with its full stored length and a CCSID, not cut at a zero byte as the text fields
    // of other attachments are.
    attachment->setByteBlock(userId_.data(), static_cast<int32_t>(userId_.size()), EBCDIC_CCSID);
    return attachment;
}

// CICS transaction

void CicsTranNodeOSRAttachment::reset() {
    AttachmentMessage::reset();
    unitOfWorkId_ = 0;
    taskId_ = 0;
    transactionCallType_ = 0;
    tranCode_.clear();
}

void CicsTranNodeOSRAttachment::read(Buffer& buffer) {
    unitOfWorkId_ = getU64(buffer);
    taskId_ = getU32(buffer);
    transactionCallType_ = buffer.get();
    tranCode_ = readFixedText(buffer, 4, true);
}

std::string CicsTranNodeOSRAttachment::toString() const {
    // Padded to 16 digits, so that ids line up and leading zeros show: 0x1A prints as
    // 000000000000001A.
    const std::string unitOfWork = formatText("%016" PRIX64, unitOfWorkId_);
    return formatText("%s unitOfWorkId=%s taskid=%x, transactionCallType=%x, tranCode=%s",
                      AttachmentMessage::toString().c_str(), unitOfWork.c_str(), taskId_, transactionCallType_,
                      displayText(tranCode_).c_str());
}

agent::Attachment* CicsTranNodeOSRAttachment::toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const {
    auto* attachment = acquireFrom<pool::CicsTransactionNodePooledAttachment>(pool);
    if (attachment == nullptr) return nullptr;
    // The tran code is cut at its first zero byte but not converted here, so the attachment
    // receives the bytes as they were read.
    attachment->setTranCode(cString(tranCode_));
    attachment->setTransactionCallType(transactionCallType_);
    attachment->setTaskId(taskId_);
    attachment->setUnitOfWorkId(unitOfWorkId_);
    return attachment;
}

// IMS transaction

void ImsTranNodeOSRAttachment::reset() {
    AttachmentMessage::reset();
    tranCode_.clear();
    terminalName_.clear();
    userId_.clear();
    unitOfWorkId_.clear();
    messageSegmentCount_ = transactionCallType_ = 0;
    messageLength_ = 0;
}

// The widths add up to 64 bytes: 8 + 8 + 8 + 34 + 1 + 1 + 4. A change to one of them shifts the
// fields behind it.
void ImsTranNodeOSRAttachment::read(Buffer& buffer) {
    tranCode_ = readFixedText(buffer, 8, true);
    terminalName_ = readFixedText(buffer, 8, true);
    userId_ = readFixedText(buffer, 8, true);
    unitOfWorkId_ = readFixedText(buffer, UNIT_OF_WORK_SIZE, true);
    messageSegmentCount_ = buffer.get();
    transactionCallType_ = buffer.get();
    messageLength_ = buffer.getInt();
}

std::string ImsTranNodeOSRAttachment::toString() const {
    // The unit of work id is printed in hexadecimal as a whole, because parts of it are binary;
    // the other names go through displayText.
    return formatText(
        "%s tranCode=%s, terminalName=%s, userId=%s, unitOfWorkId=%s, messageSegmentCount=%i, transactionCallType=%x, "
        "messageLength=%i",
        AttachmentMessage::toString().c_str(), displayText(tranCode_).c_str(), displayText(terminalName_).c_str(),
        displayText(userId_).c_str(), hexText(unitOfWorkId_).c_str(), static_cast<int>(messageSegmentCount_),
        transactionCallType_, messageLength_);
}

agent::Attachment* ImsTranNodeOSRAttachment::toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const {
    auto* attachment = acquireFrom<pool::ImsTransactionNodePooledAttachment>(pool);
    if (attachment == nullptr) return nullptr;
    attachment->setTranCode(cString(tranCode_));
    attachment->setTransactionCallType(transactionCallType_);
    // Unlike the names around it, the id is not cut at a zero byte: its binary parts may contain
    // zeros, and unitOfWorkText needs the full width.
    attachment->setUnitOfWork(unitOfWorkText(unitOfWorkId_));
    attachment->setTerminalName(cString(terminalName_));
    attachment->setUserId(cString(userId_));
    attachment->setMessageLength(messageLength_);
    attachment->setMessageSegmentCount(messageSegmentCount_);
    return attachment;
}

// IMS transaction execution

void ImsTranExecutionNodeOSRAttachment::reset() {
    AttachmentMessage::reset();
    scheduleCount_ = commitCount_ = 0;
    executionClass_ = 0;
    currentPriority_ = 0;
    psbName_.clear();
    unitOfWorkId_.clear();
}

void ImsTranExecutionNodeOSRAttachment::readExecutionFields(Buffer& buffer) {
    scheduleCount_ = getU32(buffer);
    commitCount_ = getU32(buffer);
    executionClass_ = getU16(buffer);
    currentPriority_ = buffer.get();
    // The call type lies in the middle of the fields, so it has a method of its own: the plain
    // class skips the byte and the OSR63 class keeps it, while the rest of the layout is shared.
    readCallType(buffer);
    psbName_ = readFixedText(buffer, 8, true);
    unitOfWorkId_ = readFixedText(buffer, UNIT_OF_WORK_SIZE, true);
}

// The value is dropped but the byte must still be consumed, else psbName_ and unitOfWorkId_ would
// start one byte early.
void ImsTranExecutionNodeOSRAttachment::readCallType(Buffer& buffer) { (void)buffer.get(); }

std::string ImsTranExecutionNodeOSRAttachment::toString() const {
    return formatText(
        "%s psbName=%s, unitOfWorkId=%s, scheduleCount=%i, commitCount=%i, executionClass=%i, currentPriority=%i",
        AttachmentMessage::toString().c_str(), displayText(psbName_).c_str(), hexText(unitOfWorkId_).c_str(),
        static_cast<int>(scheduleCount_), static_cast<int>(commitCount_), static_cast<int>(executionClass_),
        static_cast<int>(currentPriority_));
}

agent::Attachment* ImsTranExecutionNodeOSRAttachment::toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const {
    // The plain class leaves the attachment's call type and tran code unset, as it keeps neither;
    // the OSR63 class adds them.
    auto* attachment = acquireFrom<pool::ImsTransactionExecutionNodePooledAttachment>(pool);
    if (attachment == nullptr) return nullptr;
    attachment->setUnitOfWork(unitOfWorkText(unitOfWorkId_));
    attachment->setPsbName(cString(psbName_));
    attachment->setScheduleCount(scheduleCount_);
    attachment->setCommitCount(commitCount_);
    attachment->setExecutionClass(executionClass_);
    attachment->setCurrentPriority(currentPriority_);
    return attachment;
}

void ImsTranExecutionNodeOSR63Attachment::reset() {
    ImsTranExecutionNodeOSRAttachment::reset();
    transactionCallType_ = 0;
    tranCode_.clear();
}

void ImsTranExecutionNodeOSR63Attachment::readExecutionFields(Buffer& buffer) {
    ImsTranExecutionNodeOSRAttachment::readExecutionFields(buffer);
    // The base part already includes the call type byte, so only the tran code is left to read,
    // and it must come after the unit of work id.
    tranCode_ = readFixedText(buffer, 8, true);
}

void ImsTranExecutionNodeOSR63Attachment::readCallType(Buffer& buffer) { transactionCallType_ = buffer.get(); }

std::string ImsTranExecutionNodeOSR63Attachment::toString() const {
    return formatText("%s transactionCallType=%x, tranCode=%s", ImsTranExecutionNodeOSRAttachment::toString().c_str(),
                      transactionCallType_, displayText(tranCode_).c_str());
}

agent::Attachment* ImsTranExecutionNodeOSR63Attachment::toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const {
    // The static_cast holds because the base method answers either null or an object whose type
    // acquireFrom has checked. If the base method acquired another type, this cast would have to
    // change with it.
    auto* attachment =
        static_cast<pool::ImsTransactionExecutionNodePooledAttachment*>(ImsTranExecutionNodeOSRAttachment::toNativeAttachment(pool));
    if (attachment == nullptr) return nullptr;
    attachment->setTransactionCallType(transactionCallType_);
    attachment->setTranCode(cString(tranCode_));
    return attachment;
}

// DL/I

void DLIDatabaseNodeOSRAttachment::reset() {
    AttachmentMessage::reset();
    pcb_.clear();
    segmentName_.clear();
    segmentLevel_.clear();
    procopt_.clear();
    dbName_.clear();
    statusCode_.clear();
}

// Six fixed-width fields, 32 bytes in all: 8 + 8 + 2 + 4 + 8 + 2.
void DLIDatabaseNodeOSRAttachment::read(Buffer& buffer) {
    pcb_ = readFixedText(buffer, 8, true);
    segmentName_ = readFixedText(buffer, 8, true);
    segmentLevel_ = readFixedText(buffer, 2, true);
    procopt_ = readFixedText(buffer, 4, true);
    dbName_ = readFixedText(buffer, 8, true);
    statusCode_ = readFixedText(buffer, 2, true);
}

std::string DLIDatabaseNodeOSRAttachment::toString() const {
    return formatText("%s pcb=%s, segmentName=%s, segmentLevel=%s, procopt=%s, dbName=%s, statusCode=%s",
                      AttachmentMessage::toString().c_str(), displayText(pcb_).c_str(), displayText(segmentName_).c_str(),
                      displayText(segmentLevel_).c_str(), displayText(procopt_).c_str(), displayText(dbName_).c_str(),
                      displayText(statusCode_).c_str());
}

agent::Attachment* DLIDatabaseNodeOSRAttachment::toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const {
    auto* attachment = acquireFrom<pool::DLIDatabaseNodePooledAttachment>(pool);
    if (attachment == nullptr) return nullptr;
    using Field = protocol::osr::communication::DLIDatabaseNodeAttachment::Field;
    // Each value is named by its Field constant, so the order of these calls does not matter,
    // unlike the order in read.
    attachment->setField(Field::PCB, cString(pcb_));
    attachment->setField(Field::SEGMENT_NAME, cString(segmentName_));
    attachment->setField(Field::SEGMENT_LEVEL, cString(segmentLevel_));
    attachment->setField(Field::PROCOPT, cString(procopt_));
    attachment->setField(Field::DB_NAME, cString(dbName_));
    attachment->setField(Field::STATUS_CODE, cString(statusCode_));
    return attachment;
}

}  // namespace zagent::protocol::osr::communication
