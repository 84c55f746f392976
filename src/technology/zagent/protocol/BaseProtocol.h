// The package readers of a data channel. The connection's reader places the bytes of one or more
// packages in the protocol's buffer (position at the first package, limit at the end of the
// bytes received) and calls processBlock once per package; each call reads at most to that limit.
//
// Threads: a protocol belongs to one connection and is used by its reader thread only.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "agent/communication/AbstractByteBuffer.h"
#include "technology/zagent/processor/ProcessorPorts.h"

namespace util {
class Log;
}
namespace zagent::processor {
class AgentEventProcessor;
}

namespace zagent::protocol {

class BaseProtocol {
public:
    static constexpr int32_t EVENT_COUNTERS = static_cast<int32_t>(protocol::osr::communication::kinds::ROWS.size());
    static constexpr int32_t ATTACHMENT_COUNTERS = 10;

    BaseProtocol(util::Log* log, uint32_t capacity, processor::ReaderPort* owner);
    virtual ~BaseProtocol();

    BaseProtocol(const BaseProtocol&) = delete;
    BaseProtocol& operator=(const BaseProtocol&) = delete;

    // Clears the state and creates the buffer (limit 0).
    virtual void init();
    // Reads one package at start (0: the buffer's position); answers the bytes consumed.
    virtual uint32_t processBlock(processor::AgentEventProcessor* processor, uint32_t dumpLength, uint32_t start) = 0;

    agent::communication::AbstractByteBuffer* getBuffer() const { return buffer_.get(); }
    uint16_t getReceivedAsid() const { return receivedAsid_; }
    void setReceivedAsid(uint16_t asid) { receivedAsid_ = asid; }
    uint16_t getCurrentAsid() const { return currentAsid_; }
    model::AddressSpace* getCurrentAddressSpace() const { return currentAddressSpace_; }
    const std::string& getHostName() const { return hostName_; }
    void setHostName(const std::string& name) { hostName_ = name; }
    uint32_t getPackageCount() const { return packageCount_; }
    uint64_t getEventCount(int32_t id) const { return id >= 0 && id < EVENT_COUNTERS ? eventCounters_[id] : 0; }
    uint64_t getAttachmentCount(int32_t type) const {
        return type >= 0 && type < ATTACHMENT_COUNTERS ? attachmentCounters_[type] : 0;
    }

protected:
    virtual std::unique_ptr<agent::communication::AbstractByteBuffer> createBuffer() = 0;

    uint16_t receivedAsid_ = 0;
    uint16_t currentAsid_ = 0;
    model::AddressSpace* currentAddressSpace_ = nullptr;
    util::Log* log_;
    uint32_t capacity_;
    std::string hostName_ = "localhost";
    uint32_t packageCount_ = 0;
    std::array<uint64_t, EVENT_COUNTERS> eventCounters_{};
    std::array<uint64_t, ATTACHMENT_COUNTERS> attachmentCounters_{};
    processor::ReaderPort* owner_;
    std::unique_ptr<agent::communication::AbstractByteBuffer> buffer_;
    FILE* dumpFile_ = nullptr;
};

}  // namespace zagent::protocol
