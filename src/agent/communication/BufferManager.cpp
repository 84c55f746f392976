/*
 * Holds the pool's shared settings as given, without clamping chunkSize, and supplies empty
 * defaults for optional hooks.
 */
#include "agent/communication/BufferManager.h"

namespace agent {
namespace communication {

BufferManager::BufferManager(SendStrategy* strategy, uint32_t technologyType, uint32_t chunkSize)
    : strategy_(strategy), technologyType_(technologyType), chunkSize_(chunkSize) {}

BufferManager::~BufferManager() = default;

void BufferManager::startSendThread() {}

void BufferManager::requestFlush(int64_t) {}

void BufferManager::setBufferListener(BufferListener* listener) {
    // Pairs with the acquire load in getBufferListener: whoever sees the pointer sees the
    // listener's earlier setup.
    listener_.store(listener, std::memory_order_release);
}

}  // namespace communication
}  // namespace agent
