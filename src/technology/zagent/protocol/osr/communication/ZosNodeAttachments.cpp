/*
 * Writes the details of CICS, IMS and DL/I nodes into a WriteBuffer and sets them back to empty.
 * No field names are written, so the order and width of the put calls are the format, and a reader
 * has to follow them exactly. Derived attachments combine their own fields with those of a base
 * class or the transaction code, in write and reset alike.
 */
#include "technology/zagent/protocol/osr/communication/ZosNodeAttachments.h"

#include "agent/communication/WriteBuffer.h"

namespace zagent::protocol::osr::communication {

namespace {

void putUnitOfWork(agent::communication::WriteBuffer& buffer, const std::string& text) {
    // The limit is 0x7FFF so that the length stays positive as a signed short: 40000 bytes are cut
    // to 32767. Size and data are passed explicitly, so zero bytes inside the id survive.
    const uint16_t length = static_cast<uint16_t>(text.size() > 0x7FFF ? 0x7FFF : text.size());
    buffer.putShort(static_cast<int16_t>(length));
    if (length > 0) buffer.put(reinterpret_cast<const uint8_t*>(text.data()), length);
}

}  // namespace

void ZosTransactionCode::writeTransactionCode(agent::communication::WriteBuffer& buffer) const {
    buffer.putUTF8(tranCode_.c_str(), -1);
    buffer.put(transactionCallType_);
}

void ZosTransactionCode::resetTransactionCode() {
    tranCode_.clear();
    transactionCallType_ = 0;
}

void CicsTransactionNodeAttachment::write(agent::communication::WriteBuffer& buffer) {
    // The common transaction part has to precede the CICS fields.
    AbstractZosTransactionNodeAttachment::write(buffer);
    buffer.putUTF8(systemId_.c_str(), -1);
    buffer.putInt(static_cast<int32_t>(taskId_));
    buffer.putLong(static_cast<int64_t>(unitOfWorkId_));
}

void CicsTransactionNodeAttachment::reset() {
    AbstractZosTransactionNodeAttachment::reset();
    systemId_.clear();
    taskId_ = 0;
    unitOfWorkId_ = 0;
}

void ImsTransactionNodeAttachment::write(agent::communication::WriteBuffer& buffer) {
    AbstractZosTransactionNodeAttachment::write(buffer);
    buffer.putUTF8(terminalName_.c_str(), -1);
    buffer.putUTF8(userId_.c_str(), -1);
    putUnitOfWork(buffer, unitOfWork_);
    // The segment count goes out before the message length; swapping them would shift what a
    // reader sees.
    buffer.put(messageSegmentCount_);
    buffer.putInt(messageLength_);
}

void ImsTransactionNodeAttachment::reset() {
    AbstractZosTransactionNodeAttachment::reset();
    terminalName_.clear();
    userId_.clear();
    unitOfWork_.clear();
    messageLength_ = 0;
    messageSegmentCount_ = 0;
}

// Also forms the tail of the 63 attachment's output, so a change here alters both formats.
void ImsTransactionExecutionNodeAttachment::write(agent::communication::WriteBuffer& buffer) {
    buffer.putInt(static_cast<int32_t>(scheduleCount_));
    buffer.putInt(static_cast<int32_t>(commitCount_));
    buffer.putShort(static_cast<int16_t>(executionClass_));
    buffer.put(currentPriority_);
    buffer.putUTF8(psbName_.c_str(), -1);
    putUnitOfWork(buffer, unitOfWork_);
}

void ImsTransactionExecutionNodeAttachment::reset() {
    psbName_.clear();
    unitOfWork_.clear();
    scheduleCount_ = commitCount_ = 0;
    executionClass_ = 0;
    currentPriority_ = 0;
}

void ImsTransactionExecutionNode63Attachment::write(agent::communication::WriteBuffer& buffer) {
    // The transaction code is a prefix; what follows is identical to the form without it.
    writeTransactionCode(buffer);
    ImsTransactionExecutionNodeAttachment::write(buffer);
}

void ImsTransactionExecutionNode63Attachment::reset() {
    ImsTransactionExecutionNodeAttachment::reset();
    resetTransactionCode();
}

void DLIDatabaseNodeAttachment::write(agent::communication::WriteBuffer& buffer) {
    // Neither a count nor names are written, so an empty field still needs its call to keep later
    // ones in place.
    for (const std::string& field : fields_) buffer.putUTF8(field.c_str(), -1);
}

void DLIDatabaseNodeAttachment::reset() {
    // Clears the strings but not the container, so the number of fields written stays the same.
    for (std::string& field : fields_) field.clear();
}

}  // namespace zagent::protocol::osr::communication
