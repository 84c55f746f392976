/*
 * Encodes a connection pool's id, a value and an optional byte block into a buffer. Before
 * encoding, write sends the pool's registration event if that is still unsent. Pool id 0 stands
 * for no attachment, the state that reset restores.
 */
#include "agent/ConnectionPoolAttachment.h"

#include "agent/Agent.h"
#include "agent/SubAgentInfo.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/WriteBuffer.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/StringParam.h"

namespace agent {

// Null or empty input drops the block; the old tag may stay, since it is written only together
// with a block.
void ConnectionPoolAttachment::setByteBlock(const void* bytes, int32_t length, uint16_t tag) {
    if (bytes == nullptr || length <= 0) {
        block_.clear();
        return;
    }
    block_.assign(static_cast<const char*>(bytes), static_cast<size_t>(length));
    blockTag_ = tag;
}

void ConnectionPoolAttachment::reregisterIfDue() {
    if (agent_ == nullptr || agent_->getSubAgents() == nullptr) return;
    communication::EventSender* sender = agent_->getEventSender();
    if (sender == nullptr) return;
    // Held until the end, across the send, because registration points into the shared sub-agent
    // data and its sent mark is tested and set here.
    util::AutoLock<util::Mutex> guard(agent_->getSubAgents()->getMutex());
    SubAgentInfo* info = agent_->getSubAgentInfo(subAgentId_);
    SubAgentInfo::ConnectionPoolRegistration* registration =
        info != nullptr ? info->getConnectionPool(poolId_) : nullptr;
    if (registration == nullptr || registration->sent != 0) return;
    agent_->log(util::Log::INFO, "Reregistering connection pool %X on SubAgent %08x", static_cast<unsigned>(poolId_),
                static_cast<unsigned>(subAgentId_));
    communication::event::ConnectionPoolArguments arguments;
    arguments.subAgentId = subAgentId_;
    arguments.poolId = registration->poolId;
    arguments.kind = registration->poolKind;
    for (int i = 0; i < SubAgentInfo::ConnectionPoolRegistration::TEXTS; ++i) {
        arguments.texts[i] = registration->texts[i];
    }
    arguments.number = registration->number;
    arguments.lastText = registration->lastText;
    // After a failed send the mark stays 0, so the next write tries again.
    if (sender->send(arguments)) registration->sent = 1;
}

// The id's sign tells the reader whether a block follows: pool 5 with value 7 gives 5, 7, or with
// a block -5, 7, block.
void ConnectionPoolAttachment::write(communication::WriteBuffer& buffer) {
    if (poolId_ == 0) {
        buffer.putInt(0);
        return;
    }
    reregisterIfDue();
    const bool withBlock = !block_.empty();
    // Negated in two's complement: the lowest id stays itself instead of overflowing.
    buffer.putInt(withBlock ? static_cast<int32_t>(0u - static_cast<uint32_t>(poolId_)) : poolId_);
    buffer.putInt(value_);
    if (withBlock) {
        const util::StringParam text{block_.data(), static_cast<int32_t>(block_.size()), blockTag_};
        buffer.putString(&text);
    }
}

void ConnectionPoolAttachment::reset() {
    poolId_ = 0;
    value_ = 0;
    block_.clear();
    // clear alone may keep the capacity; this asks for the memory back.
    block_.shrink_to_fit();
}

}  // namespace agent
