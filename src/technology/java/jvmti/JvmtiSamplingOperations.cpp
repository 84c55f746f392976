/*
 * Runs the agent's sampling thread and writes the calling thread's stack into event buffers. The
 * first start builds the sampler and its implementation, which later starts use again. A trace
 * goes out as a frame count followed by a method index and line for each frame. The indices come
 * from the running sampler's method map, so without active sampling a trace is just the count 0.
 */
#include <exception>

#include "agent/Configuration.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/EventBuffer.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiStackTraceFactory.h"
#include "technology/java/jvmti/thread/JvmtiSamplingImpl.h"
#include "technology/shared/thread/Sampling.h"
#include "util/Log.h"

namespace technology::java::jvmti {

void JvmtiAgent::startSampling() {
    try {
        if (sampling_ == nullptr) {
            auto sampling = std::make_unique<technology::shared::thread::Sampling>(this);
            const int64_t depth = configuration_ != nullptr ? configuration_->getMaxSamplingStackDepth()
                                                            : technology::shared::thread::SamplingInterface::DEFAULT_MAX_FRAMES;
            // Sampler and implementation hold plain pointers to each other. Moving the unique_ptr
            // below leaves the sampler's address unchanged, so the implementation's pointer stays
            // valid.
            samplingImplementation_ = std::make_unique<thread::JvmtiSamplingImpl>(sampling.get(), depth, this, jvmti_);
            sampling->setImplementation(samplingImplementation_.get());
            sampling_ = std::move(sampling);
            setSampler(sampling_.get());
        }
        // Outside the creation branch, so that a start after stopSampling runs the existing
        // sampler again.
        sampling_->startSamplingThread();
    } catch (const std::exception& e) {
        // The agent runs on without sampling.
        util::Log::logAt(log_, util::Log::WARNING, "Could not start sampling: %s", e.what());
    }
}

void JvmtiAgent::stopSampling() {
    if (sampling_ != nullptr) sampling_->stopSamplingThread();
}

void JvmtiAgent::addStackTrace(JNIEnv* env, agent::communication::EventBuffer* buffer, int32_t maxDepth,
                               int32_t skipCount) {
    if (buffer == nullptr) return;
    try {
        if (isShutDown()) {
            // The count 0 keeps the event complete for its reader, who expects a count at this
            // place.
            buffer->putVarInt(0);
            util::Log::logAt(log_, util::Log::FINE, "agent is already shutting down: stack trace skipped");
            return;
        }
        technology::shared::thread::Sampling* sampling = sampling_.get();
        if (sampling == nullptr || !sampling->isActive()) {
            buffer->putVarInt(0);
            util::Log::logAt(log_, util::Log::FINE, "sampling thread is not running: stack trace skipped");
            return;
        }
        JavaStackTrace frames;
        // The walk finishes before anything is written, because the count goes ahead of the
        // frames.
        createStackTrace(frames, env, maxDepth, true, skipCount);
        buffer->putVarInt(static_cast<int32_t>(frames.size()));
        technology::shared::thread::MethodMap& map = sampling->getMethodMap();
        for (uint64_t i = 0; i < frames.size(); ++i) {
            const int32_t index =
                map.getMethodIndex(static_cast<int64_t>(reinterpret_cast<intptr_t>(frames[i].methodId)), env);
            buffer->putVarInt2(index, frames[i].lineNumber);
        }
    } catch (const agent::communication::Buffer::BufferOverflowException&) {
        // Passed on to the caller, since a full buffer has no room for a substitute count either.
        throw;
    } catch (const std::exception& e) {
        buffer->putVarInt(0);
        util::Log::logAt(log_, util::Log::FINE, "exception: %s", e.what());
    }
}

JavaStackTrace& JvmtiAgent::createStackTrace(JavaStackTrace& frames, JNIEnv*, int32_t maxDepth,
                                             bool skipAgentFrames, int32_t skipCount) {
    // The predicate captures this, which is fine because the factory ends with the call.
    JvmtiStackTraceFactory factory(jvmti_, [this](jmethodID method) { return isAgentMethodId(method); });
    return factory.createStackTrace(frames, maxDepth, skipAgentFrames, skipCount);
}

}  // namespace technology::java::jvmti
