/*
 * Keeps the state shared by the package readers; init() must run before the buffer is used, since
 * the base constructor cannot reach the derived class's createBuffer() through a virtual call.
 */
#include "technology/zagent/protocol/BaseProtocol.h"

namespace zagent::protocol {

BaseProtocol::BaseProtocol(util::Log* log, uint32_t capacity, processor::ReaderPort* owner)
    : log_(log), capacity_(capacity), owner_(owner) {}

BaseProtocol::~BaseProtocol() {
    if (dumpFile_ != nullptr) std::fclose(dumpFile_);
}

void BaseProtocol::init() {
    receivedAsid_ = 0;
    currentAsid_ = 0;
    currentAddressSpace_ = nullptr;
    packageCount_ = 0;
    eventCounters_.fill(0);
    attachmentCounters_.fill(0);
    buffer_ = createBuffer();
    buffer_->setLimit(0);
    buffer_->setPosition(0);
}

}  // namespace zagent::protocol
