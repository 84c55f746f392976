// The package reader of the relay's off-platform connections (pipe, data space, memory object):
// it reads nothing but the package size and hands the whole package, unparsed, to its
// processor's processRawBlock. ByteBufferOffPlatformProtocol reads into a buffer of its own;
// OverlayByteBufferOffPlatformProtocol lies over memory it is given.
//
// processBlock(processor, length, start): a start other than 0 becomes the buffer's position p;
// a length of 0 is read as the u32 size at p (the position moves by 4). The package must lie
// within the buffer's limit, else util::ConnectionError 70024 and nothing is handed on.
//
// Threads: a protocol belongs to one connection and is used by its reader thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "technology/zagent/protocol/BaseProtocol.h"

namespace zagent::protocol {

class OffPlatformProtocol : public BaseProtocol {
public:
    OffPlatformProtocol(util::Log* log, uint32_t capacity);

    // Answers the package's length.
    uint32_t processBlock(processor::AgentEventProcessor* processor, uint32_t length, uint32_t start) override;

protected:
    // The first byte of the buffer, set by createBuffer.
    uint8_t* data_ = nullptr;
};

class ByteBufferOffPlatformProtocol : public OffPlatformProtocol {
public:
    ByteBufferOffPlatformProtocol(util::Log* log, uint32_t capacity) : OffPlatformProtocol(log, capacity) {}

protected:
    std::unique_ptr<agent::communication::AbstractByteBuffer> createBuffer() override;
};

class OverlayByteBufferOffPlatformProtocol : public OffPlatformProtocol {
public:
    // memory (capacity bytes) is not owned and must outlive the protocol.
    OverlayByteBufferOffPlatformProtocol(util::Log* log, uint32_t capacity, void* memory)
        : OffPlatformProtocol(log, capacity), memory_(memory) {}

protected:
    std::unique_ptr<agent::communication::AbstractByteBuffer> createBuffer() override;

private:
    void* memory_;
};

}  // namespace zagent::protocol
