/*
 * Passes raw blocks to the relay within the call itself, with no parsing and no queue in between.
 */
#include "technology/zagent/processor/OffPlatformEventProcessor.h"

#include "technology/zagent/processor/RelayPort.h"
#include "util/Log.h"

namespace zagent::processor {

OffPlatformEventProcessor::OffPlatformEventProcessor(RelayPort* relay, util::Log* log, uint32_t capacity,
                                                     ReaderPort* owner)
    : AgentEventProcessor(nullptr, capacity, owner), relay_(relay), log_(log) {}

void OffPlatformEventProcessor::processRawBlock(const uint8_t* bytes, uint32_t length) {
    // The method returns nothing, so the log line is the only sign that a block was dropped.
    if (relay_ == nullptr) {
        util::Log::logAt(log_, util::Log::SEVERE, "OffPlatformEventProcessor::processEvent failed. There is no PellinAgent.");
        return;
    }
    relay_->forwardBlock(bytes, length);
}

}  // namespace zagent::processor
