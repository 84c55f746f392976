/*
 * Gathers data blocks behind a reserved five-byte header slot and hands them to the relay as
 * single frames, compressed with zlib when they are long enough. processBlock and cleanUp both end
 * in sendTLVBufferToSocket, and both hold the mutex there because the position of packages_ is the
 * shared record of what is still unsent. The sender never moves that position: its callers reset
 * it after it returns, so an exception leaves the gathered bytes in place.
 */
#include "technology/zagent/processor/ProxyEventProcessor.h"

#include <zlib.h>

#include <algorithm>

#include "agent/communication/OverlayByteBuffer.h"
#include "technology/zagent/processor/RelayPort.h"
#include "util/AutoLock.h"
#include "util/ConnectionError.h"
#include "util/Log.h"

namespace zagent::processor {

namespace {

using util::Log;

// Writes the length byte by byte, so the result doesn't depend on the host's byte order: 300
// (0x12C) becomes 00 00 01 2C, then the flag byte. The length excludes these five bytes.
void putFrameHeader(uint8_t* at, uint32_t length, uint8_t flags) {
    at[0] = static_cast<uint8_t>(length >> 24);
    at[1] = static_cast<uint8_t>(length >> 16);
    at[2] = static_cast<uint8_t>(length >> 8);
    at[3] = static_cast<uint8_t>(length);
    at[4] = flags;
}

}  // namespace

// The initialisers rely on the declaration order of the members: bufferSize_ sizes both vectors,
// and frame_ must exist before packages_ is laid over its bytes after the header slot. Neither
// vector may be resized later, or that overlay would dangle. A relay size of 4096 is raised to
// 8192.
ProxyEventProcessor::ProxyEventProcessor(RelayPort* relay, uint32_t capacity)
    : AgentEventProcessor(nullptr, capacity, nullptr),
      relay_(relay),
      tlvMutex_(pool_.getPool(), "tlvByteBufferMutex"),
      bufferSize_(std::clamp(relay != nullptr ? relay->getBufferSize() : MIN_BUFFER_SIZE, MIN_BUFFER_SIZE,
                             MAX_BUFFER_SIZE)),
      compressBoundary_(relay != nullptr ? relay->getCompressBoundary() : bufferSize_ / 2),
      frame_(FRAME_HEADER_SIZE + bufferSize_),
      packages_(std::make_unique<agent::communication::OverlayByteBuffer>(bufferSize_,
                                                                           frame_.data() + FRAME_HEADER_SIZE)),
      header_(FRAME_HEADER_SIZE + bufferSize_) {}

// Defined here because the header only forward-declares OverlayByteBuffer, which the unique_ptr
// must see complete to delete. Bytes still gathered are not sent.
ProxyEventProcessor::~ProxyEventProcessor() = default;

util::Log* ProxyEventProcessor::log() const { return relay_ != nullptr ? relay_->getLog() : nullptr; }

// Counts payload only, since packages_ starts after the header slot.
uint32_t ProxyEventProcessor::getBufferedLength() {
    util::AutoLock<util::Mutex> guard(tlvMutex_);
    return packages_->position();
}

void ProxyEventProcessor::processBlock(const uint8_t* bytes, uint32_t length) {
    if (relay_ == nullptr || bytes == nullptr) return;
    Log::logAt(log(), Log::FINEST, "ProxyEventProcessor::processEvent");
    const bool connected = relay_->isConnectedToTolvarAgent();
    Log::logAt(log(), Log::FINEST, "ProxyEventProcessor::processEvent,PellinAgent->isConnectedToTolvarAgent()=%i ",
               connected ? 1 : 0);
    if (!connected) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // On this path the block skips the shared buffer, so the mutex isn't needed.
    if (relay_->isZiipEnabled()) {
        Log::logAt(log(), Log::FINEST, "Sending to SMO: Uncompressed len=%i", static_cast<int>(length));
        if (relay_->sendEventToSmo(bytes, length) != 0) dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    util::AutoLock<util::Mutex> guard(tlvMutex_);
    const uint32_t position = packages_->position();
    // The sum is 64-bit so that a huge length can't wrap. With capacity 8192 and position 8000, a
    // block of 192 already flushes, while one of 191 is appended. An empty buffer is never
    // flushed, so a block of exactly 8192 still fits.
    if (position != 0 && static_cast<uint64_t>(position) + length >= packages_->capacity()) {
        Log::logAt(log(), Log::FINEST, "ProxyEventProcessor::processEvent,sendTLVBufferToSocket ");
        try {
            sendTLVBufferToSocket(position);
        } catch (...) {
            // Counts the incoming block, which is not appended; the older bytes stay gathered.
            dropped_.fetch_add(1, std::memory_order_relaxed);
            throw;
        }
        packages_->setPosition(0);
    }
    Log::logAt(log(), Log::FINEST, "Adding data block of size:%i, buffer.position=%i, buffer.limit=%i",
               static_cast<int>(length), static_cast<int>(packages_->position()),
               static_cast<int>(packages_->limit()));
    // True only for a block larger than the whole buffer, as anything gathered was flushed above.
    // The throw comes before the put, so the buffer stays usable.
    if (length > packages_->remaining()) {
        Log::logAt(log(), Log::SEVERE, "Buffer overflow processing Pellin data block.");
        Log::logAt(log(), Log::SEVERE, "Data block size:%i, buffer.position=%i, buffer.limit=%i",
                   static_cast<int>(length), static_cast<int>(packages_->position()),
                   static_cast<int>(packages_->limit()));
        dropped_.fetch_add(1, std::memory_order_relaxed);
        throw agent::communication::Buffer::BufferOverflowException("Buffer overflow");
    }
    packages_->put(bytes, length);
}

void ProxyEventProcessor::cleanUp(int64_t) {
    // Tested before the position is touched, so bytes gathered before a disconnect wait for a
    // later call.
    if (relay_ == nullptr || !relay_->isConnectedToTolvarAgent()) return;
    util::AutoLock<util::Mutex> guard(tlvMutex_);
    const uint32_t position = packages_->position();
    if (position == 0) return;
    Log::logAt(log(), Log::FINEST, "ProxyEventProcessor::cleanUp, sendTLVBufferToSocket ");
    sendTLVBufferToSocket(position);
    packages_->setPosition(0);
}

// Uses relay_ unchecked; both callers have already returned on a null relay.
void ProxyEventProcessor::sendTLVBufferToSocket(uint32_t n) {
    const uint8_t* payload = frame_.data() + FRAME_HEADER_SIZE;
    // Bytes gathered earlier can still arrive here with zIIP on; they go without a frame header.
    if (relay_->isZiipEnabled()) {
        Log::logAt(log(), Log::FINEST, "Sending to SMO: Uncompressed len=%i", static_cast<int>(n));
        if (relay_->sendEventToSmo(payload, n) != 0) dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!relay_->isConnectedToTolvarAgent()) return;
    try {
        bool sent = false;
        // With a boundary of 4096, a payload of 4096 goes out plain and one of 4097 is tried
        // compressed.
        if (n > compressBoundary_) {
            // In and out value for compress2: first the room after the header, then the size
            // produced, which is why the header is written afterwards.
            uLongf compressed = static_cast<uLongf>(header_.size() - FRAME_HEADER_SIZE);
            if (compress2(header_.data() + FRAME_HEADER_SIZE, &compressed, payload, n, Z_BEST_SPEED) == Z_OK) {
                Log::logAt(log(), Log::FINEST, "Sending to socket: Compressed len=%i", static_cast<int>(compressed));
                putFrameHeader(header_.data(), static_cast<uint32_t>(compressed), COMPRESSED);
                relay_->sendOnDataChannel(header_.data(), FRAME_HEADER_SIZE + static_cast<uint32_t>(compressed));
                sent = true;
            }
            // Data that does not shrink into the header area goes out as it is.
        }
        if (!sent) {
            Log::logAt(log(), Log::FINEST, "Sending to socket: Uncompressed len=%i", static_cast<int>(n));
            // Fills the slot directly in front of the payload, so the plain frame needs no copy.
            putFrameHeader(frame_.data(), n, 0);
            relay_->sendOnDataChannel(frame_.data(), FRAME_HEADER_SIZE + n);
        }
        // Reached only once the send has returned; n is the uncompressed length even for a
        // compressed frame.
        relay_->countSent(1, n);
        Log::logAt(log(), Log::FINEST, "Sending to socket: both sendExacts finished");
    } catch (const util::ConnectionError& error) {
        Log::logAt(log(), Log::SEVERE,
                   "Disconnecting from the TolvarAgent while sending internal event data. The following error "
                   "occurred: %s",
                   error.what());
        relay_->disconnect();
        // Rethrown so that the caller skips its position reset and keeps the frame.
        throw;
    }
}

}  // namespace zagent::processor
