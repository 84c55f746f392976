/*
 * Passes the controller's sampling commands to the shared agent, which applies them to its
 * sampler. Without an agent a command is dropped silently.
 */
#include "technology/shared/SharedController.h"

#include "technology/shared/SharedAgent.h"

namespace technology::shared {

// The agent is handed to the base and also kept here under its derived type, through which the
// sampling operations are called.
SharedController::SharedController(SharedAgent* agent, agent::Configuration* configuration)
    : agent::Controller(agent, configuration), sharedAgent_(agent) {}

void SharedController::startTransactionSampling(int32_t overheadPercentage, int64_t maximumAgeMicros) {
    if (sharedAgent_ != nullptr) sharedAgent_->startTransactionSampling(overheadPercentage, maximumAgeMicros);
}

void SharedController::stopTransactionSampling() {
    if (sharedAgent_ != nullptr) sharedAgent_->stopTransactionSampling();
}

void SharedController::startAmbientSampling(int32_t intervalMicros) {
    if (sharedAgent_ != nullptr) sharedAgent_->startAmbientSampling(intervalMicros);
}

void SharedController::stopAmbientSampling() {
    if (sharedAgent_ != nullptr) sharedAgent_->stopAmbientSampling();
}

void SharedController::clearTransactionSamplingCache() {
    if (sharedAgent_ != nullptr) sharedAgent_->clearTransactionSamplingCache();
}

}  // namespace technology::shared
