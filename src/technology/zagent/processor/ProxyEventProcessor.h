// The relay's frame builder: the packages read from the data collector are appended to one
// frame of the relay's buffer size, which goes to the remote agent when the next package would
// make it reach that size, or when the relay's buffer thread calls cleanUp. A frame is a u32
// big-endian payload length, a flag byte (0x80: the payload is zlib data) and the payload; a
// payload longer than the compress boundary is sent compressed when that makes it fit the
// header area. The header is written in front of the payload so that each frame goes out in one
// send of the relay, whose connection cannot change in the middle of a frame. With the zIIP path
// each package goes to the relay's memory object at once.
//
// A frame whose send fails is kept and goes out first after the relay reconnects; packages that
// arrive while the relay is not connected are dropped and counted.
//
// Threads: processBlock and cleanUp hold "tlvByteBufferMutex"; the relay's send has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "technology/zagent/processor/ZEventProcessor.h"

namespace agent::communication {
class OverlayByteBuffer;
}

namespace zagent::processor {

class RelayPort;

class ProxyEventProcessor : public AgentEventProcessor {
public:
    static constexpr uint32_t FRAME_HEADER_SIZE = 5;
    static constexpr uint8_t COMPRESSED = 0x80;
    static constexpr uint32_t MIN_BUFFER_SIZE = 8192;
    static constexpr uint32_t MAX_BUFFER_SIZE = 262144;

    // relay is not owned; its buffer size (kept within 8 KiB and 256 KiB) and compress boundary
    // are read once.
    ProxyEventProcessor(RelayPort* relay, uint32_t capacity);
    ~ProxyEventProcessor() override;

    // One package: appended to the frame being built (copied). A package larger than the buffer
    // logs two severe lines and raises the buffer's overflow; a send failure disconnects the
    // relay and raises util::ConnectionError.
    void processBlock(const uint8_t* bytes, uint32_t length);
    // Sends what has been gathered; the relay's buffer thread calls it.
    void cleanUp(int64_t now) override;

    // Takes the event; the relay's events go through processBlock.
    void processEvent(base::ZEventType* event) override { delete event; }
    void handleEvent(base::ZEventType*) override {}
    void deleteEvent(base::ZEventType*) override {}
    void handleMessage(base::CommandMessage*) override {}

    uint32_t getBufferSize() const { return bufferSize_; }
    uint32_t getCompressBoundary() const { return compressBoundary_; }
    // Bytes gathered and not yet sent.
    uint32_t getBufferedLength();
    // Packages dropped because the relay was not connected (or their frame could not be sent).
    uint64_t getDroppedCount() const { return dropped_.load(std::memory_order_relaxed); }

private:
    // Sends the n gathered bytes as one frame; the caller holds the mutex.
    void sendTLVBufferToSocket(uint32_t n);
    util::Log* log() const;

    RelayPort* relay_;
    util::Mutex tlvMutex_;
    uint32_t bufferSize_;
    uint32_t compressBoundary_;
    // Frame header, then buffer-size bytes of packages.
    std::vector<uint8_t> frame_;
    std::unique_ptr<agent::communication::OverlayByteBuffer> packages_;
    // Frame header, then the compressed payload.
    std::vector<uint8_t> header_;
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace zagent::processor
