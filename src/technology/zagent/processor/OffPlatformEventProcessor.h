// The processor of the relay's off-platform connections: each block the off-platform protocol
// hands over goes, unparsed, to the relay's forwardBlock. Without a relay the block is dropped
// with a severe line.
//
// Threads: used by the one thread of its listener.
#pragma once

#include <cstdint>

#include "technology/zagent/processor/ZEventProcessor.h"

namespace util {
class Log;
}

namespace zagent::processor {

class RelayPort;

class OffPlatformEventProcessor : public AgentEventProcessor {
public:
    // relay and log are not owned; either may be null.
    OffPlatformEventProcessor(RelayPort* relay, util::Log* log, uint32_t capacity, ReaderPort* owner);

    void processRawBlock(const uint8_t* bytes, uint32_t length) override;
    // Takes the event; blocks come through processRawBlock.
    void processEvent(base::ZEventType* event) override { delete event; }
    void handleEvent(base::ZEventType*) override {}
    void deleteEvent(base::ZEventType*) override {}
    void handleMessage(base::CommandMessage*) override {}

private:
    RelayPort* relay_;
    util::Log* log_;
};

}  // namespace zagent::processor
