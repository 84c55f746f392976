/*
 * Finds the length of one package in the receive buffer, checks that the package ends within the
 * received bytes, and passes its address to the processor; createBuffer must have run first,
 * because it sets both the buffer and the raw address data_ that processBlock works from.
 */
#include "technology/zagent/protocol/OffPlatformProtocol.h"

#include "agent/communication/ByteBuffer.h"
#include "agent/communication/OverlayByteBuffer.h"
#include "technology/zagent/processor/ZEventProcessor.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "util/ConnectionError.h"
#include "util/Log.h"

namespace zagent::protocol {

OffPlatformProtocol::OffPlatformProtocol(util::Log* log, uint32_t capacity) : BaseProtocol(log, capacity, nullptr) {}

uint32_t OffPlatformProtocol::processBlock(processor::AgentEventProcessor* processor, uint32_t length,
                                           uint32_t start) {
    agent::communication::AbstractByteBuffer& buffer = *buffer_;
    if (start != 0) buffer.setPosition(start);
    // Taken before the size is read, because getInt moves the position; the package handed on
    // therefore starts with its own size field.
    const uint32_t at = buffer.position();
    if (length == 0) length = static_cast<uint32_t>(buffer.getInt());
    // Added in 64 bits because a 32-bit sum could wrap: 16 plus 0xFFFFFFF8 would come out as 8 and
    // pass.
    if (static_cast<uint64_t>(at) + length > buffer.limit()) {
        throw util::ConnectionError(protocol::osr::communication::PROTOCOL_ERROR,
                                    "Off-platform package of %u bytes at %u lies beyond the %u bytes received.",
                                    length, at, buffer.limit());
    }
    ++packageCount_;
    if (processor != nullptr) processor->processRawBlock(data_ + at, length);
    return length;
}

std::unique_ptr<agent::communication::AbstractByteBuffer> ByteBufferOffPlatformProtocol::createBuffer() {
    auto buffer = std::make_unique<agent::communication::ByteBuffer>(capacity_);
    data_ = buffer->array();
    return buffer;
}

std::unique_ptr<agent::communication::AbstractByteBuffer> OverlayByteBufferOffPlatformProtocol::createBuffer() {
    data_ = static_cast<uint8_t*>(memory_);
    return std::make_unique<agent::communication::OverlayByteBuffer>(capacity_, memory_);
}

}  // namespace zagent::protocol
