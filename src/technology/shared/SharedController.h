// The controller of the shared technology agents: the sampling commands go to the agent's
// sampling operations, arguments unchanged.
//
// Threads: as agent::Controller; the sampling operations run on the controller thread.
#pragma once

#include <cstdint>

#include "agent/Controller.h"

namespace technology::shared {

class SharedAgent;

class SharedController : public agent::Controller {
public:
    // agent and configuration are not owned and outlive the controller. Throws as
    // agent::Controller.
    SharedController(SharedAgent* agent, agent::Configuration* configuration);

    void startTransactionSampling(int32_t overheadPercentage, int64_t maximumAgeMicros) override;
    void stopTransactionSampling() override;
    void startAmbientSampling(int32_t intervalMicros) override;
    void stopAmbientSampling() override;
    void clearTransactionSamplingCache() override;

    SharedAgent* getSharedAgent() const { return sharedAgent_; }

private:
    SharedAgent* sharedAgent_;
};

}  // namespace technology::shared
