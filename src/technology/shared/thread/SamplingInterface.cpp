/*
 * Gives the sampler's optional operations their do-nothing defaults and brings the configured
 * frame count into the range 1 to 32767 once, at construction.
 */
#include "technology/shared/thread/SamplingInterface.h"

namespace technology::shared::thread {

namespace {

// The comparison happens in 64 bits before the cast, so a huge option value is cut and cannot
// wrap: 0 gives 2048, 100 stays 100 and 40000 gives 32767.
int32_t maxFramesOf(int64_t maxFrames) {
    if (maxFrames < 1) return SamplingInterface::DEFAULT_MAX_FRAMES;
    if (maxFrames > SamplingInterface::MAX_FRAMES_LIMIT) return SamplingInterface::MAX_FRAMES_LIMIT;
    return static_cast<int32_t>(maxFrames);
}

}  // namespace

SamplingInterface::SamplingInterface(Sampling* owner, int64_t maxFrames)
    : owner_(owner), maxFrames_(maxFramesOf(maxFrames)) {}

SamplingInterface::~SamplingInterface() = default;

bool SamplingInterface::initialize() { return true; }

void SamplingInterface::cleanup() {}

int32_t SamplingInterface::getMethodIndex(int64_t, int32_t, const char*, const char*, const char*) { return -1; }

void SamplingInterface::addThreadSample(void*, int64_t, int64_t) {}

void SamplingInterface::addTransactionSample(void*, intptr_t, intptr_t) {}

void SamplingInterface::cleanupTransactions(void*, const int32_t*, int32_t) {}

void SamplingInterface::resetCache() {}

bool SamplingInterface::isSimpleMode() { return false; }

void SamplingInterface::sampleSimple(SharedAgent*) {}

}  // namespace technology::shared::thread
