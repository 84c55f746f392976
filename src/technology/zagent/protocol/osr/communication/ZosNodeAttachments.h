// The collector attachments of mainframe transaction nodes that the agent core has no class for:
// CICS and IMS transactions, IMS transaction executions and DL/I database calls. Texts are held
// as handed over (the handlers convert them from the mainframe character set before sending).
//
// Threads: one thread fills and writes an attachment.
#pragma once

#include <cstdint>
#include <string>

#include "agent/Attachment.h"

namespace zagent::protocol::osr::communication {

// Transaction code and call type: the fields of every transaction node, and written first by
// the 06.03 form of an IMS transaction execution.
class ZosTransactionCode {
public:
    void setTranCode(const std::string& text) { tranCode_ = text; }
    const std::string& getTranCode() const { return tranCode_; }
    void setTransactionCallType(uint8_t type) { transactionCallType_ = type; }
    uint8_t getTransactionCallType() const { return transactionCallType_; }

protected:
    // tranCode (UTF-8 text) and the call type (one byte).
    void writeTransactionCode(agent::communication::WriteBuffer& buffer) const;
    void resetTransactionCode();

private:
    std::string tranCode_;
    uint8_t transactionCallType_ = 0;
};

class AbstractZosTransactionNodeAttachment : public agent::Attachment, public ZosTransactionCode {
public:
    void write(agent::communication::WriteBuffer& buffer) override { writeTransactionCode(buffer); }
    void reset() override { resetTransactionCode(); }
};

class CicsTransactionNodeAttachment : public AbstractZosTransactionNodeAttachment {
public:
    static constexpr int32_t TYPE = 27;
    int32_t getType() const override { return TYPE; }
    // The base fields, the system id (UTF-8 text), the task id and the unit of work.
    void write(agent::communication::WriteBuffer& buffer) override;
    void reset() override;
    void setSystemId(const std::string& text) { systemId_ = text; }
    const std::string& getSystemId() const { return systemId_; }
    void setTaskId(uint32_t id) { taskId_ = id; }
    uint32_t getTaskId() const { return taskId_; }
    void setUnitOfWorkId(uint64_t id) { unitOfWorkId_ = id; }
    uint64_t getUnitOfWorkId() const { return unitOfWorkId_; }

private:
    std::string systemId_;
    uint32_t taskId_ = 0;
    uint64_t unitOfWorkId_ = 0;
};

class ImsTransactionNodeAttachment : public AbstractZosTransactionNodeAttachment {
public:
    static constexpr int32_t TYPE = 41;
    int32_t getType() const override { return TYPE; }
    // tranCode, call type, terminal name, user id, the unit-of-work text (u16 length and bytes),
    // segment count (one byte), message length.
    void write(agent::communication::WriteBuffer& buffer) override;
    void reset() override;
    void setTerminalName(const std::string& text) { terminalName_ = text; }
    const std::string& getTerminalName() const { return terminalName_; }
    void setUserId(const std::string& text) { userId_ = text; }
    const std::string& getUserId() const { return userId_; }
    void setUnitOfWork(const std::string& text) { unitOfWork_ = text; }
    const std::string& getUnitOfWork() const { return unitOfWork_; }
    void setMessageLength(int32_t length) { messageLength_ = length; }
    int32_t getMessageLength() const { return messageLength_; }
    void setMessageSegmentCount(uint8_t count) { messageSegmentCount_ = count; }
    uint8_t getMessageSegmentCount() const { return messageSegmentCount_; }

private:
    std::string terminalName_;
    std::string userId_;
    std::string unitOfWork_;
    int32_t messageLength_ = 0;
    uint8_t messageSegmentCount_ = 0;
};

class ImsTransactionExecutionNodeAttachment : public agent::Attachment {
public:
    static constexpr int32_t TYPE = 42;
    int32_t getType() const override { return TYPE; }
    // Schedule count, commit count, execution class (16 bits), priority (one byte), PSB name,
    // the unit-of-work text (u16 length and bytes).
    void write(agent::communication::WriteBuffer& buffer) override;
    void reset() override;
    void setPsbName(const std::string& text) { psbName_ = text; }
    const std::string& getPsbName() const { return psbName_; }
    void setUnitOfWork(const std::string& text) { unitOfWork_ = text; }
    const std::string& getUnitOfWork() const { return unitOfWork_; }
    void setScheduleCount(uint32_t count) { scheduleCount_ = count; }
    uint32_t getScheduleCount() const { return scheduleCount_; }
    void setCommitCount(uint32_t count) { commitCount_ = count; }
    uint32_t getCommitCount() const { return commitCount_; }
    void setExecutionClass(uint16_t value) { executionClass_ = value; }
    uint16_t getExecutionClass() const { return executionClass_; }
    void setCurrentPriority(uint8_t value) { currentPriority_ = value; }
    uint8_t getCurrentPriority() const { return currentPriority_; }

private:
    std::string psbName_;
    std::string unitOfWork_;
    uint32_t scheduleCount_ = 0;
    uint32_t commitCount_ = 0;
    uint16_t executionClass_ = 0;
    uint8_t currentPriority_ = 0;
};

// The form of protocol 06.03 and later: transaction code and call type written first.
class ImsTransactionExecutionNode63Attachment : public ImsTransactionExecutionNodeAttachment,
                                                public ZosTransactionCode {
public:
    void write(agent::communication::WriteBuffer& buffer) override;
    void reset() override;
};

class DLIDatabaseNodeAttachment : public agent::Attachment {
public:
    static constexpr int32_t TYPE = 43;
    enum Field { PCB, SEGMENT_NAME, SEGMENT_LEVEL, PROCOPT, DB_NAME, STATUS_CODE, FIELDS };
    int32_t getType() const override { return TYPE; }
    // The six texts in order, UTF-8.
    void write(agent::communication::WriteBuffer& buffer) override;
    void reset() override;
    void setField(Field field, const std::string& text) { fields_[field] = text; }
    const std::string& getField(Field field) const { return fields_[field]; }

private:
    std::string fields_[FIELDS];
};

}  // namespace zagent::protocol::osr::communication
