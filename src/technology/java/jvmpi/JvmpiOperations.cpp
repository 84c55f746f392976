// The JVMPI agent's thread implementation, sampling and stack traces.
#include "agent/communication/Buffer.h"
#include "agent/communication/EventBuffer.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiStackTraceFactory.h"
#include "technology/java/jvmpi/thread/JvmpiSamplingImpl.h"
#include "technology/java/jvmpi/thread/JvmpiThread.h"
#include "technology/shared/thread/Sampling.h"
#include "util/Log.h"

namespace technology::java::jvmpi {

// The agent member owns the object; setThread only receives a raw pointer to it.
void JvmpiAgent::installThreadImplementation() {
    threadImplementation_ = std::make_unique<thread::JvmpiThread>(this);
    setThread(threadImplementation_.get());
}

// Builds the sampling objects on the first call and reuses them later, so a stop followed by a
// start only restarts the thread. On a virtual machine where sampling is unsafe it logs a warning
// and leaves sampling_ null, which the other sampling methods take as not running.
void JvmpiAgent::startSampling() {
    if (sampling_ == nullptr) {
        if (isSamplingUnsafe()) {
            util::Log::logAt(getLog(), util::Log::WARNING,
                             "AutoSensors and CPU Sampling on this JVM may result in crashes or deadlocks and has been "
                             "disabled. AutoSensors can be enabled with the 'forceenableppng=true' option.");
            return;
        }
        auto sampling = std::make_unique<technology::shared::thread::Sampling>(this);
        const JavaConfiguration* configuration = getJavaConfiguration();
        samplingImpl_ = std::make_unique<thread::JvmpiSamplingImpl>(
            this, sampling.get(),
            configuration != nullptr ? configuration->getMaxSamplingStackDepth()
                                     : technology::shared::thread::SamplingInterface::DEFAULT_MAX_FRAMES);
        sampling->setImplementation(samplingImpl_.get());
        // The member is assigned only after the implementation is in place. If building either
        // object throws, sampling_ stays null and the next start tries again.
        sampling_ = std::move(sampling);
        setSampler(sampling_.get());
    }
    sampling_->startSamplingThread();
}

void JvmpiAgent::stopSampling() {
    if (sampling_ != nullptr) sampling_->stopSamplingThread();
}

// The order matters: the thread stops first, then the agent's sampler pointer is cleared, and only
// then are the objects freed. Sampling goes before samplingImpl_ because it holds a raw pointer to
// it.
void JvmpiAgent::stopAndDeleteSampling() {
    if (sampling_ == nullptr) return;
    sampling_->stopSamplingThread();
    setSampler(nullptr);
    sampling_.reset();
    samplingImpl_.reset();
}

// samplingUnsafe_ caches the answer of isSamplingUnsafe: negative means not yet asked, 1 unsafe, 0
// safe. Threads that arrive together may both ask, and each then stores its own answer.
bool JvmpiAgent::isSamplingRunning() {
    int32_t unsafe = samplingUnsafe_.load();
    if (unsafe < 0) {
        unsafe = isSamplingUnsafe() ? 1 : 0;
        samplingUnsafe_.store(unsafe);
    }
    return unsafe == 0 && sampling_ != nullptr && sampling_->isRunning();
}

// Writes the number of frames, then a pair of method index and line number for each. Two frames
// give the count 2 and two pairs; a skipped trace is the single count 0, so a reader finds a count
// in either case.
void JvmpiAgent::addStackTrace(JNIEnv* env, agent::communication::EventBuffer* buffer, int32_t frameLimit,
                               int32_t skipCount) {
    try {
        if (isShutDown()) {
            util::Log::logAt(getLog(), util::Log::FINE, "agent is already shutting down: stack trace skipped");
            buffer->putVarInt(0);
            return;
        }
        if (!isSamplingRunning()) {
            util::Log::logAt(getLog(), util::Log::FINE, "sampling thread is not running: stack trace skipped");
            buffer->putVarInt(0);
            return;
        }
        JavaStackTrace frames;
        createStackTrace(frames, env, frameLimit, true, skipCount);
        buffer->putVarInt(static_cast<int32_t>(frames.size()));
        // The method map belongs to sampling_, which is why a trace is written only after
        // isSamplingRunning has said yes.
        technology::shared::thread::MethodMap& methods = sampling_->getMethodMap();
        for (uint64_t i = 0; i < frames.size(); ++i) {
            const int32_t index =
                methods.getMethodIndex(static_cast<int64_t>(reinterpret_cast<intptr_t>(frames[i].methodId)), env);
            buffer->putVarInt2(index, frames[i].lineNumber);
        }
    } catch (const agent::communication::Buffer::BufferOverflowException&) {
        // An overflow is passed on to the caller, since the buffer itself has no room and a
        // further write of 0 would not help.
        throw;
    } catch (const std::exception& error) {
        util::Log::logAt(getLog(), util::Log::FINE, "exception: %s", error.what());
        buffer->putVarInt(0);
    }
}

// The factory lives only for this call; the result is the caller's own frames object, returned by
// reference.
JavaStackTrace& JvmpiAgent::createStackTrace(JavaStackTrace& frames, JNIEnv* env, int32_t frameLimit,
                                             bool skipAgentFrames, int32_t skipCount) {
    JvmpiStackTraceFactory factory(this, env);
    return factory.createStackTrace(frames, frameLimit, skipAgentFrames, skipCount);
}

}  // namespace technology::java::jvmpi
