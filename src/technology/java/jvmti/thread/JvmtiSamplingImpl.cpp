/*
 * Captures Java stacks through JVMTI and stores them as slices in the owning Sampling object,
 * either for all threads or for the threads of given transactions. The sampling thread calls
 * initialize first, as both captures use the JNI environment stored there, and cleanup last. Each
 * capture holds the method-class map, reverses the frames into the shared methodIds_ buffer and
 * hands that to a slice together with an encoded thread state. Thread and method descriptions are
 * sent separately as events by registerThread and onMethodIndexAdded. The buffers methodIds_ and
 * threads_ are reused by each capture, so captures must not overlap.
 */
#include "technology/java/jvmti/thread/JvmtiSamplingImpl.h"

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventSender.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "technology/java/jvmti/thread/JvmtiThreadSupport.h"
#include "technology/shared/event/MethodIdEventProvider.h"
#include "technology/shared/event/ThreadInfoEventProvider.h"
#include "technology/shared/thread/SampledTransaction.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/Slice.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology::java::jvmti::thread {

namespace {

using technology::shared::thread::SampledTransaction;
using technology::shared::thread::Slice;

constexpr jint INTERRUPTED = JVMTI_THREAD_STATE_INTERRUPTED;    // 0x200000
constexpr jint SUSPENDED = JVMTI_THREAD_STATE_SUSPENDED;        // 0x100000
constexpr jint IN_NATIVE = JVMTI_THREAD_STATE_IN_NATIVE;        // 0x400000
constexpr jint BLOCKED = JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER;
constexpr jint WAITING = JVMTI_THREAD_STATE_WAITING;
constexpr jint SLEEPING = JVMTI_THREAD_STATE_SLEEPING;

const char* yesNo(bool value) { return value ? "true" : "false"; }

// The stack information and its threads' local references, released on every path; the
// threads passed in (the transactions' global references) are not deleted.
struct StackInfos {
    jvmtiEnv* jvmti;
    JNIEnv* env;
    jvmtiStackInfo* infos = nullptr;
    jint count = 0;
    // Null after a capture of all threads, where each entry carries a local reference of its own
    // that has to be deleted.
    const jthread* passed = nullptr;
    ~StackInfos() {
        for (jint i = 0; infos != nullptr && i < count; ++i) {
            if (passed == nullptr || infos[i].thread != passed[i]) deleteLocal(env, infos[i].thread);
        }
        // JVMTI returns the stack records and their frame buffers as one block, so a single
        // release covers both.
        deallocate(jvmti, infos);
    }
};

}  // namespace

// The high digit collects flags that can combine, the low digit holds one wait state. An
// interrupted thread in native code that is waiting and sleeping gives 0x40 + 0x10 + 2 = 0x52.
// Blocked takes precedence over waiting, and sleeping counts only together with waiting. A dead
// thread returns before any flag is added.
uint8_t JvmtiSamplingImpl::samplingStateOf(jint state) {
    if (isDead(state)) return STATE_DEAD;
    uint8_t result = 0;
    if ((state & INTERRUPTED) != 0) result += 0x40;
    if ((state & SUSPENDED) != 0) result += 0x20;
    if ((state & IN_NATIVE) != 0) result += 0x10;
    if ((state & BLOCKED) != 0) {
        result += 3;
    } else if ((state & WAITING) != 0) {
        result += (state & SLEEPING) != 0 ? 2 : 1;
    }
    return result;
}

bool JvmtiSamplingImpl::isDead(jint state) {
    // A thread that has not started yet lacks the alive bit and so counts as dead too.
    return (state & JVMTI_THREAD_STATE_ALIVE) == 0 || (state & JVMTI_THREAD_STATE_TERMINATED) != 0;
}

// Both buffers are allocated once here, for maxFrames_ frames and THREAD_BUFFER threads, and these
// sizes bound what the captures may write.
JvmtiSamplingImpl::JvmtiSamplingImpl(technology::shared::thread::Sampling* owner, int64_t maxFrames,
                                     JvmtiAgent* agent, jvmtiEnv* jvmti)
    : SamplingInterface(owner, maxFrames),
      agent_(agent),
      jvmti_(jvmti),
      methodIds_(new int64_t[static_cast<size_t>(maxFrames_)]),
      threads_(new jthread[THREAD_BUFFER]) {
    jint version = 0;
    if (jvmti_->GetVersionNumber(&version) == JVMTI_ERROR_NONE) {
        // The version packs major and minor into bit fields: 0x30010200 gives major 1 and minor 2.
        // GetCurrentThread exists only from JVMTI 1.1 on, so 1.0 switches getCurrentThread to
        // thread-local storage.
        const int major = (version >> 16) & 0x0FFF;
        const int minor = (version >> 8) & 0xFF;
        currentThreadFlag_ = !(major == 1 && minor == 0);
    }
}

JvmtiSamplingImpl::~JvmtiSamplingImpl() = default;

// An environment handed in by the caller wins. It must belong to the calling thread, because JNI
// environments are bound to their thread.
JNIEnv* JvmtiSamplingImpl::envFor(void* extra) {
    return extra != nullptr ? static_cast<JNIEnv*>(extra) : currentEnvOrNull(agent_);
}

// Has to run on the sampling thread itself, since the environment kept in env_ is valid only
// there. Attaching as a daemon keeps this thread from holding up the shutdown of the virtual
// machine.
bool JvmtiSamplingImpl::initialize() {
    JavaVM* vm = agent_->getJavaVM();
    if (vm == nullptr) return false;
    JavaVMAttachArgs arguments;
    arguments.version = JNI_VERSION_1_2;
    arguments.name = const_cast<char*>("qvautosensor");
    arguments.group = agent_->getAgentThreadGroup();
    JNIEnv* env = nullptr;
    if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &arguments) != JNI_OK || env == nullptr) {
        util::Log::logAt(agent_->getLog(), util::Log::WARNING, "Could not attach the sampling thread qvautosensor");
        return false;
    }
    env_ = env;
    return true;
}

// Must run on the thread that called initialize, because the detach applies to the calling thread.
// Resetting env_ keeps a second call from detaching again.
void JvmtiSamplingImpl::cleanup() {
    JavaVM* vm = agent_->getJavaVM();
    if (vm != nullptr && env_ != nullptr) vm->DetachCurrentThread();
    env_ = nullptr;
}

// Returns a new global reference, which stays valid on other threads such as the sampling one. The
// caller owns it and gives it back through releaseThread. The result is null without a JNI
// environment or, on the storage path, when nothing is stored for the thread.
void* JvmtiSamplingImpl::getCurrentThread(void* threadArgument) {
    JNIEnv* env = envFor(threadArgument);
    if (env == nullptr) return nullptr;
    if (currentThreadFlag_) {
        jthread thread = nullptr;
        const jvmtiError error = jvmti_->GetCurrentThread(&thread);
        if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Could not get current Thread.");
        jobject global = env->NewGlobalRef(thread);
        // The local reference is dropped at once, as the calling thread may stay in native code
        // for long and would otherwise pile them up.
        env->DeleteLocalRef(thread);
        return global;
    }
    void* stored = nullptr;
    // A null thread argument means the current thread.
    if (jvmti_->GetThreadLocalStorage(nullptr, &stored) != JVMTI_ERROR_NONE || stored == nullptr) return nullptr;
    jobject thread = static_cast<JvmtiThreadData*>(stored)->getThreadReference();
    return thread != nullptr ? env->NewGlobalRef(thread) : nullptr;
}

void JvmtiSamplingImpl::releaseThread(void* reference) {
    JNIEnv* env = currentEnvOrNull(agent_);
    if (env != nullptr && reference != nullptr) env->DeleteGlobalRef(static_cast<jobject>(reference));
}

// JVMTI lists the innermost frame first, while the slices get the outermost first. For three
// frames, entry 0 is taken from frame_buffer[2] and entry 2 from frame_buffer[0]. The result lies
// in methodIds_ and must be used before the next call overwrites it.
int32_t JvmtiSamplingImpl::copyMethodIds(const jvmtiStackInfo& info) {
    const int32_t count = info.frame_count < maxFrames_ ? info.frame_count : maxFrames_;
    for (int32_t i = 0; i < count; ++i) {
        methodIds_[static_cast<size_t>(i)] =
            static_cast<int64_t>(reinterpret_cast<intptr_t>(info.frame_buffer[count - 1 - i].method));
    }
    return count;
}

void JvmtiSamplingImpl::sampleAllThreads() {
    // Method ids stay resolvable while the capture runs.
    JvmtiAgent::MethodClassMapReadHold mapHold(agent_);
    StackInfos stacks{jvmti_, env_};
    const jvmtiError error = jvmti_->GetAllStackTraces(maxFrames_, &stacks.infos, &stacks.count);
    if (error != JVMTI_ERROR_NONE) {
        // After a failure the output values cannot be relied on. Resetting them keeps the
        // destructor, which runs during the throw, from releasing garbage.
        stacks.infos = nullptr;
        stacks.count = 0;
        throw JvmtiError(jvmti_, error, "Could not get stacktraces.");
    }
    for (jint i = 0; i < stacks.count; ++i) {
        const jvmtiStackInfo& info = stacks.infos[i];
        // A stack that fills the limit may have been cut off, with its outermost frames missing,
        // so it is skipped. With a limit of 100, a stack of exactly 100 frames is left out as
        // well.
        if (info.frame_count == maxFrames_ || isDead(info.state)) continue;
        jint hash = 0;
        // The hash code is the key under which the owner keeps the thread. The thread is added
        // first so that the slice can then be looked up by that key. A failure here or in the next
        // step ends the capture for the remaining threads and keeps the slices already filled.
        if (jvmti_->GetObjectHashCode(info.thread, &hash) != JVMTI_ERROR_NONE) break;
        if (!owner_->addThread(hash, info.thread)) break;
        Slice* slice = owner_->findSliceByThread(hash);
        const int32_t count = copyMethodIds(info);
        if (!slice->setFrames(methodIds_.get(), 0, count, samplingStateOf(info.state), owner_->getMethodMap())) break;
        jlong cpu = 0;
        if (jvmti_->GetThreadCpuTime(info.thread, &cpu) == JVMTI_ERROR_NONE) {
            // Nanoseconds become whole milliseconds, so 2,999,999 is stored as 2.
            slice->setCpuTime(static_cast<int32_t>(cpu / 1000000));
        }
    }
}

void JvmtiSamplingImpl::sampleTransactions(int32_t count, SampledTransaction* entries) {
    sampleTransactionThreads(count, entries);
}

// Changes entries in place: when threads have ended, the survivors are moved to the front. Callers
// must not count on the old positions afterwards.
void JvmtiSamplingImpl::sampleTransactionThreads(int32_t count, SampledTransaction* entries) {
    if (count <= 0 || entries == nullptr) return;
    // Entries beyond the buffer's size are not sampled in this call.
    if (count > THREAD_BUFFER) count = THREAD_BUFFER;
    agent::Configuration* configuration = agent_->getConfiguration();
    const bool debugging = configuration != nullptr && configuration->getDebugFlags()->debugSamplingNative;
    util::Log* log = agent_->getLog();
    for (int32_t i = 0; i < count; ++i) threads_[static_cast<size_t>(i)] = static_cast<jthread>(entries[i].thread);
    util::TimeProvider* time = agent_->getTimeProvider();
    // Both values are taken before the map is held and before the first attempt, so the measured
    // duration includes waiting for the hold and any failed attempts.
    const int64_t start = time != nullptr ? time->getTimeNanos() : 0;
    const int64_t activations = agent_->getGCActivations();
    JvmtiAgent::MethodClassMapReadHold mapHold(agent_);
    jvmtiError error = JVMTI_ERROR_NONE;
    for (int attempt = 1; attempt <= CAPTURE_ATTEMPTS; ++attempt) {
        StackInfos stacks{jvmti_, env_};
        // The returned records refer to the transactions' own thread references. Naming them here
        // keeps the destructor from deleting those.
        stacks.passed = threads_.get();
        error = jvmti_->GetThreadListStackTraces(count, threads_.get(), maxFrames_, &stacks.infos);
        if (error == JVMTI_ERROR_NONE) {
            stacks.count = count;
            // The duration is recorded only if no garbage collection was activated meanwhile, as a
            // collection would distort it. A missing clock gives 0, which is recorded as
            // UNMEASURED_DURATION.
            if (agent_->getGCActivations() == activations) {
                const int64_t elapsed = (time != nullptr ? time->getTimeNanos() : 0) - start;
                owner_->addSampleDuration(elapsed < 1 ? UNMEASURED_DURATION : elapsed);
            }
            for (int32_t i = 0; i < count; ++i) {
                // JVMTI returns the records in the order of the requested threads, so index i fits
                // both stacks.infos and entries.
                const jvmtiStackInfo& info = stacks.infos[i];
                const bool full = info.frame_count == maxFrames_;
                const bool dead = isDead(info.state);
                if (full || dead) {
                    if (debugging) {
                        util::Log::logAt(log, util::Log::DEBUG,
                                         "can't capture stack of transaction %d: maxFrames ? %s, isDeadThread ? %s",
                                         static_cast<int>(entries[i].transactionId), yesNo(full), yesNo(dead));
                    }
                    continue;
                }
                Slice* slice = owner_->findSlice(entries[i]);
                const int32_t frames = copyMethodIds(info);
                if (!slice->setFrames(methodIds_.get(), 0, frames, samplingStateOf(info.state), owner_->getMethodMap())) {
                    if (debugging) {
                        util::Log::logAt(log, util::Log::DEBUG, "can't send methodIds, skipping stack of transaction %d",
                                         static_cast<int>(entries[i].transactionId));
                    }
                    // Leaves only the loop over the stacks. The method then returns normally with
                    // the slices filled so far.
                    break;
                }
            }
            return;
        }
        stacks.infos = nullptr;
        // Only an invalid thread can be cured by dropping entries. Any other error goes straight
        // to the throw below.
        if (error != JVMTI_ERROR_INVALID_THREAD) break;
        // Drop the entries whose thread ended; the others move up.
        int32_t kept = 0;
        for (int32_t i = 0; i < count; ++i) {
            jint state = 0;
            const jvmtiError stateError = jvmti_->GetThreadState(threads_[static_cast<size_t>(i)], &state);
            if (stateError != JVMTI_ERROR_NONE || (state & JVMTI_THREAD_STATE_TERMINATED) != 0) {
                owner_->removeTransaction(entries[i].transactionId, env_);
                if (debugging) {
                    util::Log::logAt(log, util::Log::DEBUG, "found invalid thread (tagId: %d), removed.",
                                     static_cast<int>(entries[i].transactionId));
                }
                continue;
            }
            // Entry and thread move together so that their indexes stay paired. Of four entries
            // with the second ended, the third moves to index 1 and the fourth to index 2, and
            // count becomes 3.
            if (kept != i) {
                entries[kept] = entries[i];
                threads_[static_cast<size_t>(kept)] = threads_[static_cast<size_t>(i)];
            }
            ++kept;
        }
        count = kept;
        // With no live thread left there is nothing to capture, and this is not treated as an
        // error.
        if (count == 0) return;
    }
    // Reached after an error other than an invalid thread, or when the last attempt still met one.
    // The exception carries the error of the last attempt.
    throw JvmtiError(jvmti_, error, "Could not get stacktraces.");
}

bool JvmtiSamplingImpl::registerThread(int64_t threadId, void* thread) {
    if (thread == nullptr) return false;
    jvmtiThreadInfo info{};
    if (jvmti_->GetThreadInfo(static_cast<jthread>(thread), &info) != JVMTI_ERROR_NONE) return false;
    JNIEnv* env = currentEnvOrNull(agent_);
    jvmtiThreadGroupInfo group{};
    // A thread without a group, or a failed query, is reported with an empty group name. The
    // fields are reset so that the release below does not work on undefined pointers.
    if (info.thread_group == nullptr || jvmti_->GetThreadGroupInfo(info.thread_group, &group) != JVMTI_ERROR_NONE) {
        group.name = nullptr;
        group.parent = nullptr;
    }
    technology::shared::event::ThreadInfoEventProvider::Arguments arguments;
    arguments.threadId = static_cast<int32_t>(threadId);
    arguments.threadName = info.name != nullptr ? info.name : "";
    arguments.threadGroupName = group.name != nullptr ? group.name : "";
    agent::communication::EventSender* sender = agent_->getEventSender();
    const bool sent = sender != nullptr && sender->send(arguments);
    // The strings and references are released only after the send has returned, and also when it
    // failed or there was no sender.
    deleteLocal(env, info.thread_group);
    deleteLocal(env, info.context_class_loader);
    deleteLocal(env, group.parent);
    deallocate(jvmti_, info.name);
    deallocate(jvmti_, group.name);
    return sent;
}

// Describes a method to the collector under its index: the event's methodId is the index, not the
// JVMTI method id. A failed JVMTI query throws, while a missing sender or a failed send returns
// false.
bool JvmtiSamplingImpl::onMethodIndexAdded(int64_t methodId, int32_t index, void* extra) {
    JNIEnv* env = envFor(extra);
    // Reverses the conversion made in copyMethodIds.
    const jmethodID method = reinterpret_cast<jmethodID>(static_cast<intptr_t>(methodId));
    jclass declaring = agent_->getMethodDeclaringClass(env, method);
    if (declaring == nullptr) {
        throw JvmtiError(jvmti_, JVMTI_ERROR_INVALID_CLASS, "Could not get method declaring class");
    }
    // Owns the class reference and the three strings, so each throw below releases what was
    // obtained up to then. Slots not yet filled stay null.
    struct Held {
        jvmtiEnv* jvmti;
        JNIEnv* env;
        jclass declaring;
        char* texts[3] = {nullptr, nullptr, nullptr};
        ~Held() {
            for (char* text : texts) deallocate(jvmti, text);
            deleteLocal(env, declaring);
        }
    } held{jvmti_, env, declaring};
    jvmtiError error = jvmti_->GetMethodName(method, &held.texts[0], &held.texts[1], nullptr);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Could not get method name");
    error = jvmti_->GetClassSignature(declaring, &held.texts[2], nullptr);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Could not get class name");
    jint modifiers = 0;
    error = jvmti_->GetMethodModifiers(method, &modifiers);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Could not get method modifiers");
    technology::shared::event::MethodIdEventProvider::Arguments arguments;
    arguments.methodId = index;
    arguments.modifiers = modifiers;
    arguments.methodName = held.texts[0];
    arguments.signature = held.texts[1];
    arguments.className = held.texts[2];
    agent::communication::EventSender* sender = agent_->getEventSender();
    return sender != nullptr && sender->send(arguments);
}

}  // namespace technology::java::jvmti::thread
