/*
 * Samples the stacks of the threads that run registered transactions and sends an event describing
 * a method when it gets an index. For each entry one thread is stopped, its status and frames are
 * read, and it is resumed before the frames are handed to the owner's slice. initialize and
 * cleanup attach and detach the calling thread, so both have to run on the sampling thread. The
 * frame buffers are shared by all entries, so captures cannot overlap.
 */
#include "technology/java/jvmpi/thread/JvmpiSamplingImpl.h"

#include "agent/communication/EventSender.h"
#include "technology/java/JniError.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/thread/JvmpiThreadStates.h"
#include "technology/shared/event/MethodIdEventProvider.h"
#include "technology/shared/thread/SampledTransaction.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/Slice.h"
#include "util/TimeProvider.h"

namespace technology::java::jvmpi::thread {

namespace {

// Modifiers of a MethodId event made from a sampled frame.
constexpr int32_t SAMPLED_METHOD_MODIFIERS = 7;

}  // namespace

// The base is constructed first, so maxFrames_ is set when the buffers are sized; GetCallTrace is
// later given the same limit.
JvmpiSamplingImpl::JvmpiSamplingImpl(JvmpiAgent* agent, technology::shared::thread::Sampling* owner, int64_t maxFrames)
    : SamplingInterface(owner, maxFrames),
      agent_(agent),
      methodIds_(static_cast<size_t>(maxFrames_)),
      frames_(static_cast<size_t>(maxFrames_), platform::host::jvmpi::CallFrame{0, nullptr}) {}

JvmpiSamplingImpl::~JvmpiSamplingImpl() = default;

bool JvmpiSamplingImpl::initialize() {
    JavaVM* vm = agent_->getJavaVM();
    if (vm == nullptr) throw JniError(static_cast<int32_t>(JNI_ERR));
    JavaVMAttachArgs arguments;
    arguments.version = JNI_VERSION_1_4;
    arguments.name = const_cast<char*>(THREAD_NAME);
    arguments.group = agent_->getAgentThreadGroup();
    JNIEnv* env = nullptr;
    // A daemon thread does not keep the virtual machine from exiting.
    const jint attached = vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &arguments);
    if (attached != JNI_OK) throw JniError(static_cast<int32_t>(attached));
    env_ = env;
    return true;
}

void JvmpiSamplingImpl::cleanup() {
    JavaVM* vm = agent_->getJavaVM();
    const jint detached = vm != nullptr ? vm->DetachCurrentThread() : JNI_ERR;
    // Cleared before a refusal is thrown, so no JNIEnv is kept beyond the attempt to detach.
    env_ = nullptr;
    if (detached != JNI_OK) throw JniError(static_cast<int32_t>(detached));
}

void JvmpiSamplingImpl::sampleTransactions(int32_t count, technology::shared::thread::SampledTransaction* entries) {
    platform::host::jvmpi::Interface* jvmpi = agent_->getJvmpi();
    util::TimeProvider* time = agent_->getTimeProvider();
    if (jvmpi == nullptr || time == nullptr) return;
    for (int32_t i = 0; i < count; ++i) {
        technology::shared::thread::SampledTransaction& entry = entries[i];
        if (entry.thread == nullptr) continue;
        JNIEnv* thread = static_cast<JNIEnv*>(entry.thread);
        const int64_t t0 = time->getTimeNanos();
        const int64_t gcCount = agent_->getGCActivations();

        // GC is held off before the thread is stopped and allowed again after it is resumed, so
        // each way out of this stretch has to call EnableGC.
        jvmpi->DisableGC();
        // Preset to failure: if the call leaves the result untouched, the thread counts as not
        // suspended.
        jint suspended = platform::host::jvmpi::FAILURE;
        jvmpi->SuspendThreadList(1, &thread, &suspended);
        if (suspended != 0) {
            // A running thread's stack cannot be read safely: no sample this cycle.
            jvmpi->EnableGC();
            continue;
        }
        const int32_t state = sampleStateOf(jvmpi->GetThreadStatus(thread));
        platform::host::jvmpi::CallTrace trace{thread, 0, frames_.data()};
        jvmpi->GetCallTrace(&trace, maxFrames_);
        // The frames are in the buffer now, so the thread is let go before any slice work.
        jvmpi->ResumeThread(thread);
        const int64_t t1 = time->getTimeNanos();
        // A changed count means that a collection fell into the measured time, and the duration is
        // then not recorded. A difference below 1 is recorded as 50000000 ns.
        if (agent_->getGCActivations() == gcCount) {
            getOwner()->addSampleDuration(t1 - t0 < 1 ? FALLBACK_DURATION : t1 - t0);
        }
        jvmpi->EnableGC();

        // A stack that fills the whole buffer may be cut: it is dropped.
        const jint frameCount = trace.numFrames;
        if (frameCount == maxFrames_ || frameCount < 0 || frameCount > maxFrames_) continue;
        for (jint f = 0; f < frameCount; ++f) {
            // JVMPI lists the innermost frame first, and the order is turned round here: with 3
            // frames, f = 0 takes frames_[2], the outermost.
            methodIds_[static_cast<size_t>(f)] = static_cast<int64_t>(
                reinterpret_cast<intptr_t>(frames_[static_cast<size_t>(frameCount - 1 - f)].methodId));
        }
        // A missing slice or refused frames end the whole pass, not just this entry.
        technology::shared::thread::Slice* slice = getOwner()->findSlice(entry);
        if (slice == nullptr || !slice->setFrames(methodIds_.data(), 0, frameCount, static_cast<uint8_t>(state),
                                                  getOwner()->getMethodMap())) {
            return;
        }
    }
}

// The name is reached in two steps: the method gives its class, and the class-load data of that
// class lists its methods with name and signature.
bool JvmpiSamplingImpl::onMethodIndexAdded(int64_t methodId, int32_t index, void*) {
    platform::host::jvmpi::Interface* jvmpi = agent_->getJvmpi();
    const auto method = reinterpret_cast<jmethodID>(static_cast<intptr_t>(methodId));
    const platform::host::jvmpi::ObjectId classId = jvmpi != nullptr ? jvmpi->GetMethodClass(method) : nullptr;
    if (classId == nullptr) return false;
    JvmpiClassLoadEventResponse response;
    if (!agent_->getRequestedEvent().requestClassLoad(jvmpi, classId, response) || response.className.isEmpty()) {
        return false;
    }
    const JvmpiMethod* found = response.findMethod(method);
    if (found == nullptr || found->name.isEmpty()) return false;
    agent::communication::EventSender* sender = agent_->getEventSender();
    if (sender == nullptr) return false;
    technology::shared::event::MethodIdEventProvider::Arguments arguments;
    // The event identifies the method by its index, not by the machine's own method id.
    arguments.methodId = index;
    arguments.modifiers = SAMPLED_METHOD_MODIFIERS;
    arguments.methodName = found->name.c_str();
    arguments.signature = found->signature.c_str();
    arguments.className = response.className.c_str();
    return sender->send(arguments);
}

}  // namespace technology::java::jvmpi::thread
