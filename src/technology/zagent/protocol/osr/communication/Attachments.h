// The attachment messages (event id 40): the details of one node of a traced transaction. The
// body starts with a u32 attachment id, which chooses the class by protocol version
// (newAttachmentMessage); read consumes the fields after it. toNativeAttachment fills a collector
// attachment taken from the given pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "technology/zagent/protocol/osr/communication/CaptureType.h"
#include "technology/zagent/protocol/osr/communication/MessageHeader.h"
#include "util/StringParam.h"

namespace agent {
class Attachment;
}

namespace zagent::protocol::osr::communication {

namespace pool {
class AbstractOSRAttachmentPool;
}

class AttachmentMessage : public MessageOfKind<PathIdMessage, EventId::Attachment> {
public:
    // Capture values the SQL classes reserve room for.
    static constexpr size_t INITIAL_BIND_CAPACITY = 16;

    // "%s %s": the header text and the node name, then the class's fields.
    std::string toString() const override;
    virtual const char* getNodeName() const = 0;
    virtual uint32_t getAttachmentId() const = 0;
    // The attachment-type number (1 to 9).
    virtual uint16_t getAttachmentType() const = 0;
    // A collector attachment from pool, filled from the message; null when the class has none or
    // the pool holds another kind. The caller releases it through its pool.
    virtual agent::Attachment* toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const = 0;
};

// An attachment class of one id over the base that reads it: ATTACHMENT_ID, getAttachmentId and
// the attachment-type number.
template <class Base, uint32_t Id, uint16_t Type>
class AttachmentOfKind : public Base {
public:
    using Base::Base;
    static constexpr uint32_t ATTACHMENT_ID = Id;
    uint32_t getAttachmentId() const override { return ATTACHMENT_ID; }
    uint16_t getAttachmentType() const override { return Type; }
};

// The class for an attachment id in a protocol version (43 ... 72); the caller owns it. Null
// for a valid id that the version has no class for; an unknown id raises util::ConnectionError
// PROTOCOL_ERROR "Invalid attachment id received from Osr. attachmentId=%i".
AttachmentMessage* newAttachmentMessage(int32_t version, uint32_t attachmentId);

// The 52-character text of a 34-byte IMS unit of work: bytes 0-7 as ASCII, 8-15 in hexadecimal,
// 16-23 as ASCII, 24-33 in hexadecimal (a shorter field is padded with blanks).
std::string unitOfWorkText(const std::string& unitOfWork);

class MessagingNodeOSRAttachment : public AttachmentOfKind<AttachmentMessage, 3, 1> {
public:
    static constexpr uint32_t QUEUE_NAME_SIZE = 48;
    MessagingNodeOSRAttachment() = default;
    const char* getNodeName() const override { return "Messaging"; }
    agent::Attachment* toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const override;
    void reset() override;
    void read(Buffer& buffer) override;
    std::string toString() const override;
    virtual const std::string& getQueueManagerName() const { return queueManagerName_; }

    uint32_t getMessageSize() const { return messageSize_; }
    uint8_t getMessageType() const { return messageType_; }
    uint8_t getTransmissionType() const { return transmissionType_; }
    const std::string& getQueueName() const { return queueName_; }
    uint16_t getCcsid() const { return ccsid_; }
    const std::string& getMessageContents() const { return messageContents_; }

protected:
    explicit MessagingNodeOSRAttachment(uint32_t queueManagerNameSize) : queueManagerNameSize_(queueManagerNameSize) {}

private:
    uint32_t queueManagerNameSize_ = 4;
    uint32_t messageSize_ = 0;
    uint8_t messageType_ = 0;
    uint8_t transmissionType_ = 0;
    std::string queueName_;
    std::string queueManagerName_;
    uint16_t ccsid_ = 0;
    std::string messageContents_;
};

// The form of protocol 05.06 and later: a 48-byte queue manager name.
class MessagingNodeOSR56Attachment : public MessagingNodeOSRAttachment {
public:
    MessagingNodeOSR56Attachment() : MessagingNodeOSRAttachment(48) {}
};

class JDBCNodeOSRAttachment : public AttachmentOfKind<AttachmentMessage, 9, 3> {
public:
    const char* getNodeName() const override { return "JDBC"; }
    // None: JDBC nodes have no collector attachment.
    agent::Attachment* toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const override;
    void reset() override;
    void read(Buffer& buffer) override;
    std::string toString() const override;
    int32_t getModifiedRows() const { return modifiedRows_; }

private:
    int32_t modifiedRows_ = 0;
};

// Shared by the SQL and static SQL classes: the bind values.
class AbstractSqlAttachment : public AttachmentMessage {
public:
    AbstractSqlAttachment() { binds_.reserve(INITIAL_BIND_CAPACITY); }
    void reset() override;
    const std::vector<CaptureType>& getBindValues() const { return binds_; }
    // The bind value at index; util::OutOfRangeException beyond the list.
    const CaptureType& getBindValue(size_t index) const;
    uint32_t getNumOfBindParams() const { return numOfBindParams_; }
    virtual void readExtraFields(Buffer& /*buffer*/) {}
    virtual int32_t getModifiedRows() const { return 0; }

protected:
    // count values, refused (util::ConnectionError PROTOCOL_ERROR) when fewer bytes remain than
    // values are announced.
    void readBindValues(Buffer& buffer);
    // A pooled SQL attachment with the statement, when one is given, and then every bind value's
    // text (CaptureType::valueText), so that a value bound in a secret place of the statement is
    // masked; null when the pool holds another kind.
    agent::Attachment* fillSql(pool::AbstractOSRAttachmentPool& pool, const util::StringParam* statement = nullptr) const;
    uint32_t numOfBindParams_ = 0;
    std::vector<CaptureType> binds_;
};

class SqlNodeOSRAttachment : public AttachmentOfKind<AbstractSqlAttachment, 12, 4> {
public:
    const char* getNodeName() const override { return "Sql"; }
    agent::Attachment* toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const override {
        return fillSql(pool);
    }
    void reset() override;
    void read(Buffer& buffer) override;
    // The statement's secrets and the values bound in their places shown masked.
    std::string toString() const override;
    const std::string& getSqlText() const { return sqlText_; }
    // The pooled attachment with the statement up to its first NUL, in UTF-8 (converted from
    // EBCDIC unless ccsid is an ASCII or UTF-8 one), and its bind values; null as fillSql.
    agent::Attachment* toSqlAttachment(pool::AbstractOSRAttachmentPool& pool, uint16_t ccsid) const;

private:
    std::string sqlText_;
};

class StaticSqlNodeOSRAttachment : public AttachmentOfKind<AbstractSqlAttachment, 1000, 5> {
public:
    const char* getNodeName() const override { return "Static Sql"; }
    agent::Attachment* toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const override {
        return fillSql(pool);
    }
    void reset() override;
    void read(Buffer& buffer) override;
    std::string toString() const override;
    // Nothing in this form; the RDI time in the 06.00 form.
    virtual void readRdiTime(Buffer& /*buffer*/) {}
    virtual uint64_t getRdiTime() const { return 0; }

    uint32_t getSrcProgramLine() const { return srcProgramLine_; }
    uint32_t getSrcProgramSection() const { return srcProgramSection_; }
    uint32_t getSqlVerb() const { return sqlVerb_; }
    uint16_t getCcsid() const { return ccsid_; }
    // In EBCDIC: a name that arrives in an ASCII or UTF-8 set is converted and its CCSID set to 37.
    const std::string& getSqlProgramName() const { return sqlProgramName_; }

private:
    uint32_t srcProgramLine_ = 0;
    uint32_t srcProgramSection_ = 0;
    uint32_t sqlVerb_ = 0;
    uint16_t ccsid_ = 0;
    std::string sqlProgramName_;
};

class StaticSqlNodeOSR60Attachment : public StaticSqlNodeOSRAttachment {
public:
    void reset() override;
    void readRdiTime(Buffer& buffer) override;
    uint64_t getRdiTime() const override { return rdiTime_; }

private:
    uint64_t rdiTime_ = 0;
};

class ConnectionPoolNodeOSRAttachment : public AttachmentOfKind<AttachmentMessage, 24, 8> {
public:
    const char* getNodeName() const override { return "Connection Pool"; }
    agent::Attachment* toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const override;
    void reset() override;
    void read(Buffer& buffer) override;
    std::string toString() const override;
    // The low 31 bits of the received id.
    uint32_t getConnectionPoolId() const { return connectionPoolId_; }
    int32_t getThreadCount() const { return threadCount_; }
    const std::string& getUserId() const { return userId_; }

private:
    uint32_t connectionPoolId_ = 0;
    int32_t threadCount_ = 0;
    std::string userId_;
};

class CicsTranNodeOSRAttachment : public AttachmentOfKind<AttachmentMessage, 27, 2> {
public:
    const char* getNodeName() const override { return "Cics Transaction"; }
    agent::Attachment* toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const override;
    void reset() override;
    void read(Buffer& buffer) override;
    std::string toString() const override;
    uint64_t getUnitOfWorkId() const { return unitOfWorkId_; }
    uint32_t getTaskId() const { return taskId_; }
    uint8_t getTransactionCallType() const { return transactionCallType_; }
    const std::string& getTranCode() const { return tranCode_; }

private:
    uint64_t unitOfWorkId_ = 0;
    uint32_t taskId_ = 0;
    uint8_t transactionCallType_ = 0;
    std::string tranCode_;
};

class ImsTranNodeOSRAttachment : public AttachmentOfKind<AttachmentMessage, 41, 6> {
public:
    const char* getNodeName() const override { return "IMS Transaction"; }
    agent::Attachment* toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const override;
    void reset() override;
    void read(Buffer& buffer) override;
    std::string toString() const override;
    const std::string& getTranCode() const { return tranCode_; }
    const std::string& getTerminalName() const { return terminalName_; }
    const std::string& getUserId() const { return userId_; }
    const std::string& getUnitOfWorkId() const { return unitOfWorkId_; }
    uint8_t getMessageSegmentCount() const { return messageSegmentCount_; }
    uint8_t getTransactionCallType() const { return transactionCallType_; }
    int32_t getMessageLength() const { return messageLength_; }

private:
    std::string tranCode_;
    std::string terminalName_;
    std::string userId_;
    std::string unitOfWorkId_;
    uint8_t messageSegmentCount_ = 0;
    uint8_t transactionCallType_ = 0;
    int32_t messageLength_ = 0;
};

class ImsTranExecutionNodeOSRAttachment : public AttachmentOfKind<AttachmentMessage, 42, 7> {
public:
    const char* getNodeName() const override { return "IMS Transaction Execution"; }
    agent::Attachment* toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const override;
    void reset() override;
    void read(Buffer& buffer) override { readExecutionFields(buffer); }
    std::string toString() const override;
    // The execution fields; the 06.03 form also the transaction code.
    virtual void readExecutionFields(Buffer& buffer);
    // The byte after the priority: ignored here, the call type in the 06.03 form.
    virtual void readCallType(Buffer& buffer);

    uint32_t getScheduleCount() const { return scheduleCount_; }
    uint32_t getCommitCount() const { return commitCount_; }
    uint16_t getExecutionClass() const { return executionClass_; }
    uint8_t getCurrentPriority() const { return currentPriority_; }
    const std::string& getPsbName() const { return psbName_; }
    const std::string& getUnitOfWorkId() const { return unitOfWorkId_; }

protected:
    uint32_t scheduleCount_ = 0;
    uint32_t commitCount_ = 0;
    uint16_t executionClass_ = 0;
    uint8_t currentPriority_ = 0;
    std::string psbName_;
    std::string unitOfWorkId_;
};

class ImsTranExecutionNodeOSR63Attachment : public ImsTranExecutionNodeOSRAttachment {
public:
    agent::Attachment* toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const override;
    void reset() override;
    std::string toString() const override;
    void readExecutionFields(Buffer& buffer) override;
    void readCallType(Buffer& buffer) override;
    uint8_t getTransactionCallType() const { return transactionCallType_; }
    const std::string& getTranCode() const { return tranCode_; }

private:
    uint8_t transactionCallType_ = 0;
    std::string tranCode_;
};

class DLIDatabaseNodeOSRAttachment : public AttachmentOfKind<AttachmentMessage, 43, 9> {
public:
    const char* getNodeName() const override { return "DL/I"; }
    agent::Attachment* toNativeAttachment(pool::AbstractOSRAttachmentPool& pool) const override;
    void reset() override;
    void read(Buffer& buffer) override;
    std::string toString() const override;
    const std::string& getPcb() const { return pcb_; }
    const std::string& getSegmentName() const { return segmentName_; }
    const std::string& getSegmentLevel() const { return segmentLevel_; }
    const std::string& getProcopt() const { return procopt_; }
    const std::string& getDbName() const { return dbName_; }
    const std::string& getStatusCode() const { return statusCode_; }

private:
    std::string pcb_;
    std::string segmentName_;
    std::string segmentLevel_;
    std::string procopt_;
    std::string dbName_;
    std::string statusCode_;
};

}  // namespace zagent::protocol::osr::communication
