// The event sender parts of the shared agents: a NonBlockingSendStrategy, a
// FixedSizeBufferManager and one provider of technology::shared::event per event kind the sender
// sends itself. Stateless; one instance may serve every sender, from any thread.
#pragma once

#include <cstdint>

#include "agent/communication/EventSenderParts.h"

namespace technology::shared {

class StandardEventSenderParts : public agent::communication::EventSenderParts {
public:
    agent::communication::SendStrategy* createSendStrategy(agent::communication::EventSender* sender) const override;
    agent::communication::BufferManager* createBufferManager(agent::BaseAgent* agent,
                                                             agent::communication::SendStrategy* strategy,
                                                             uint32_t technologyType, uint32_t thresholdPercent,
                                                             uint32_t chunkSize, int32_t chunkCount) const override;
    agent::communication::EventProviderSet* createProviders(agent::BaseAgent* agent,
                                                            agent::communication::EventSender* sender) const override;
};

}  // namespace technology::shared
