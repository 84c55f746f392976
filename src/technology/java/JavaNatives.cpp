/*
 * Implements the native methods that the agent's Java classes call through JNI, and lists them in
 * tables of name, signature and function pointer for registration. A native typically looks up the
 * current JavaAgent, runs under util::guardEntry and returns a neutral value such as 0, -1, false
 * or null when the agent or a needed part of it is absent. Events leave either in one call through
 * the event sender, or piece by piece: Java requests a buffer, keeps its address as a long handle,
 * fills it with the put natives and ends with releaseBuffer or revertBuffer. Buffer writes report
 * failure as a Java exception instead.
 */
#include "technology/java/JavaNatives.h"

#include <cinttypes>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/InstrumentorClient.h"
#include "agent/communication/BufferManager.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "agent/thread/Thread.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaStackFrame.h"
#include "technology/java/JniUtil.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiStackTraceFactory.h"
#include "technology/java/jvmti/thread/JvmtiSamplingImpl.h"
#include "technology/shared/event/EndPathEventProvider.h"
#include "technology/shared/event/InsertAsyncLinkEventProvider.h"
#include "technology/shared/event/InsertCustomLinkEventProvider.h"
#include "technology/shared/event/InsertLinkEventProvider.h"
#include "technology/shared/event/MethodEntryEventProvider.h"
#include "technology/shared/event/MethodExitEventProvider.h"
#include "technology/shared/event/StartRootPathEventProvider.h"
#include "technology/shared/thread/SampledTransaction.h"
#include "util/Bitset.h"
#include "util/BuildInfo.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/OSPerformanceMetrics.h"
#include "util/Properties.h"
#include "util/String.h"
#include "util/TimeProvider.h"

namespace technology::java {

namespace {

using agent::communication::EventBuffer;
using agent::communication::EventSender;
namespace ev = technology::shared::event;

constexpr const char* NATIVES_SOURCE = "src/technology/java/JavaNatives.cpp";

// Looked up anew in each call instead of being kept, and it may be null. Users either test the
// result or pass it to a helper that accepts null, such as logOf, senderOf or timeOf.
JavaAgent* current() { return JavaAgent::getCurrent(); }

// Accepts a null agent so that failure paths can log without a check of their own. The result may
// be null as well and is passed on to util::Log::logAt in that state.
util::Log* logOf(JavaAgent* agent) { return agent != nullptr ? agent->getLog() : nullptr; }

// The result needs a null check of its own, as in unsupportedCics: it is null without an agent or
// a configuration, and otherwise whatever getDebugFlags gives.
agent::DebugFlags* flagsOf(JavaAgent* agent) {
    if (agent == nullptr || agent->getConfiguration() == nullptr) return nullptr;
    return agent->getConfiguration()->getDebugFlags();
}

// Handed to guardEntry as a function, not as a log pointer, so a native that succeeds does not pay
// for the lookup on its way in.
util::Log* currentLog() { return logOf(current()); }

// The guard's site of the native name at line of this file.
util::EntrySite at(const char* name, int line) { return {name, NATIVES_SOURCE, line}; }

EventSender* senderOf(JavaAgent* agent) { return agent != nullptr ? agent->getEventSender() : nullptr; }

// ---- EventSenderNative -------------------------------------------------------------------

// Sends through the current agent's event sender; false without one or when send throws.
template <typename Send>
jboolean sendWith(const util::EntrySite& site, Send send) {
    // The site is a parameter because __func__ and __LINE__ used in here would name this helper.
    // For the same reason the natives build it in their own body and not inside the lambda, where
    // __func__ would be the name of the lambda's call operator.
    return util::guardEntry<jboolean>(site, currentLog, JNI_FALSE, [&]() -> jboolean {
        EventSender* sender = senderOf(current());
        if (sender == nullptr) return JNI_FALSE;
        return send(*sender) ? JNI_TRUE : JNI_FALSE;
    });
}

// Fits an Arguments type that has these five members, here those of the plain and the asynchronous
// link event. The sensor id arrives as a signed Java byte and is turned back into an unsigned one,
// so an id of 200, which Java passes as -56, is stored as 200.
template <typename Arguments>
Arguments linkArguments(jint tagId, jint entryHops, jint exitHops, jbyte sensorId, int64_t ticks) {
    Arguments a;
    a.tagId = tagId;
    a.entryTagHopCount = entryHops;
    a.exitTagHopCount = exitHops;
    a.taggingSensorId = static_cast<uint8_t>(sensorId);
    a.tickCount = ticks;
    return a;
}

// The short Java overload has no exit hop count, so -1 stands in for it. The two overloads need
// C++ functions with different names because both are registered under the same Java name and are
// told apart by their signatures in the table.
jboolean JNICALL addInsertLinkEvent3(JNIEnv*, jclass, jint tagId, jint entryHops, jbyte sensorId) {
    return sendWith(at(__func__, __LINE__), [&](EventSender& s) {
        return s.send(linkArguments<ev::InsertLinkEventProvider::Arguments>(tagId, entryHops, -1, sensorId, 0));
    });
}

jboolean JNICALL addInsertLinkEvent4(JNIEnv*, jclass, jint tagId, jint entryHops, jint exitHops, jbyte sensorId) {
    return sendWith(at(__func__, __LINE__), [&](EventSender& s) {
        return s.send(linkArguments<ev::InsertLinkEventProvider::Arguments>(tagId, entryHops, exitHops, sensorId, 0));
    });
}

// Fills in -1 for the absent exit hop count, as the plain link event does. The tick count is 0
// here but -1 in the long form, so the two forms cannot simply be merged.
jboolean JNICALL addInsertAsyncLinkEvent3(JNIEnv*, jclass, jint tagId, jint entryHops, jbyte sensorId) {
    return sendWith(at(__func__, __LINE__), [&](EventSender& s) {
        return s.send(linkArguments<ev::InsertAsyncLinkEventProvider::Arguments>(tagId, entryHops, -1, sensorId, 0));
    });
}

// The long form carries tick count -1, which the provider writes as it is.
jboolean JNICALL addInsertAsyncLinkEvent4(JNIEnv*, jclass, jint tagId, jint entryHops, jint exitHops, jbyte sensorId) {
    return sendWith(at(__func__, __LINE__), [&](EventSender& s) {
        return s.send(
            linkArguments<ev::InsertAsyncLinkEventProvider::Arguments>(tagId, entryHops, exitHops, sensorId, -1));
    });
}

jboolean JNICALL addEndPathEventNative(JNIEnv*, jclass, jint tagId, jint skippedEvents, jint flags) {
    return sendWith(at(__func__, __LINE__), [&](EventSender& s) {
        ev::EndPathEventProvider::Arguments a;
        a.tagId = tagId;
        a.skippedEvents = skippedEvents;
        a.flags = flags;
        return s.send(a);
    });
}

// The array's elements are held for the send and released without copy-back.
class ByteArrayElements {
public:
    // Leaves one of three states. A null array gives null data and length 0 without counting as
    // failed, a readable array gives its data and length, and a failed read gives length 0 with
    // failed() true. In the last case a Java exception may be pending, which the user of the
    // object has to clear.
    ByteArrayElements(JNIEnv* env, jbyteArray array) : env_(env), array_(array) {
        if (array_ == nullptr) return;
        length_ = env_->GetArrayLength(array_);
        elements_ = env_->GetByteArrayElements(array_, nullptr);
        if (elements_ == nullptr) length_ = 0;
    }
    ~ByteArrayElements() {
        if (elements_ != nullptr) env_->ReleaseByteArrayElements(array_, elements_, JNI_ABORT);
    }
    // A copy would release the same elements a second time in its destructor.
    ByteArrayElements(const ByteArrayElements&) = delete;
    ByteArrayElements& operator=(const ByteArrayElements&) = delete;

    const jbyte* data() const { return elements_; }
    jsize length() const { return length_; }
    // The array was given but its elements could not be had.
    bool failed() const { return array_ != nullptr && elements_ == nullptr; }

private:
    // The environment belongs to one thread and the array reference to one native call, so an
    // object of this class must not outlive the call or move to another thread.
    JNIEnv* env_;
    jbyteArray array_;
    jbyte* elements_ = nullptr;
    jsize length_ = 0;
};

jboolean JNICALL addInsertCustomLinkEvent(JNIEnv* env, jclass, jint tagId, jint entryHops, jbyte sensorId,
                                          jboolean linkType, jbyteArray customTag) {
    return sendWith(at(__func__, __LINE__), [&](EventSender& s) {
        // Declared inside the lambda so that the elements stay held until send has returned. The
        // arguments carry a bare pointer to them, which is no longer valid once this object is
        // gone.
        ByteArrayElements tag(env, customTag);
        // A null tag is not a failure: it is sent with null data and size 0. If the elements
        // cannot be had, nothing is sent, and the pending exception is cleared so that Java sees
        // the false result and not an exception.
        if (tag.failed()) {
            env->ExceptionClear();
            return false;
        }
        ev::InsertCustomLinkEventProvider::Arguments a;
        a.tagId = tagId;
        a.entryTagHopCount = entryHops;
        a.taggingSensorId = static_cast<uint8_t>(sensorId);
        a.tickCount = 0;
        a.linkType = linkType ? 1 : 0;
        a.customTag = tag.data();
        a.tagSize = tag.length();
        return s.send(a);
    });
}

// Feeds the same discard counter that startRootPathNative uses during shut-down. Without an event
// sender the count is simply lost.
void JNICALL incrementSkippedEvents(JNIEnv*, jclass, jint eventType) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        if (EventSender* sender = senderOf(current())) sender->countDiscardedEvent(eventType);
    });
}

// A blocked path ends: nothing of it is sent, and its skipped events travel in the next ping.
void JNICALL addSkippedPathNative(JNIEnv*, jclass, jint tagId, jint skippedEvents) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        if (EventSender* sender = senderOf(current())) sender->getSkippedEventsBuffer().add(tagId, skippedEvents);
    });
}

// Java brings the serial number, tick and CPU time itself here, whereas enterMethodNative obtains
// the number and the tick natively and so saves the extra calls.
jboolean JNICALL addMethodEntryEventNative(JNIEnv*, jclass, jlong methodId, jint serialNo, jlong ticks, jlong cpuTime,
                                           jint tagId, jint tagHopCount) {
    return sendWith(at(__func__, __LINE__), [&](EventSender& s) {
        ev::MethodEntryEventProvider::Arguments a;
        a.methodId = methodId;
        a.serialNo = serialNo;
        a.tickCount = ticks;
        a.cpuTime = cpuTime;
        a.tagId = tagId;
        a.tagHopCount = tagHopCount;
        return s.send(a);
    });
}

// The event carries neither the method id nor the tag id, so the serial number is what ties it to
// its entry event. It has to be the number that the entry was sent with.
jboolean JNICALL addMethodExitNative(JNIEnv*, jclass, jint serialNo, jlong ticks, jlong cpuTime, jint tagHopCount) {
    return sendWith(at(__func__, __LINE__), [&](EventSender& s) {
        ev::MethodExitEventProvider::Arguments a;
        a.serialNo = serialNo;
        a.tickCount = ticks;
        a.cpuTime = cpuTime;
        a.tagHopCount = tagHopCount;
        return s.send(a);
    });
}

// Draws from the same sequence as enterMethodNative, so numbers from both natives can be mixed. A
// result of 0 stands for a missing agent or a failure.
jint JNICALL nextSerialNo(JNIEnv*, jclass) {
    return util::guardEntry<jint>(at(__func__, __LINE__), currentLog, 0, [&]() -> jint {
        JavaAgent* agent = current();
        return agent != nullptr ? agent->nextSerialNumber() : 0;
    });
}

// Needs an agent that is not null, unlike timeOf further down. Without a time provider the tick is
// 0, and the event is still sent.
int64_t ticksOf(JavaAgent* agent) {
    util::TimeProvider* time = agent->getTimeProvider();
    return time != nullptr ? time->getTicks() : 0;
}

// The sensor's method entry in one call: the next serial number, the current tick and the
// MethodEntry event (CPU time 0). Returns the serial number, which the method's exit passes back,
// also when the event found no buffer (it is counted as discarded); 0 without an agent.
jint JNICALL enterMethodNative(JNIEnv*, jclass, jlong methodId, jint tagId, jint tagHopCount) {
    return util::guardEntry<jint>(at(__func__, __LINE__), currentLog, 0, [&]() -> jint {
        JavaAgent* agent = current();
        if (agent == nullptr) return 0;
        // Taken before the sender is looked for, so a number is used up and returned even when
        // there is no sender. Java can then pass it to the exit call without a special case.
        const jint serialNo = agent->nextSerialNumber();
        if (EventSender* sender = agent->getEventSender()) {
            ev::MethodEntryEventProvider::Arguments a;
            a.methodId = methodId;
            a.serialNo = serialNo;
            a.tickCount = ticksOf(agent);
            a.tagId = tagId;
            a.tagHopCount = tagHopCount;
            sender->send(a);
        }
        return serialNo;
    });
}

// The method's exit in one call: MethodExit with the current tick and CPU time 0.
jboolean JNICALL exitMethodNative(JNIEnv*, jclass, jint serialNo, jint tagHopCount) {
    return util::guardEntry<jboolean>(at(__func__, __LINE__), currentLog, JNI_FALSE, [&]() -> jboolean {
        JavaAgent* agent = current();
        EventSender* sender = senderOf(agent);
        // A sender that is not null also proves that the agent is not null, because senderOf gives
        // null for a null agent. ticksOf below relies on this.
        if (sender == nullptr) return JNI_FALSE;
        ev::MethodExitEventProvider::Arguments a;
        a.serialNo = serialNo;
        a.tickCount = ticksOf(agent);
        a.tagHopCount = tagHopCount;
        return sender->send(a) ? JNI_TRUE : JNI_FALSE;
    });
}

// A root path's start in one call: StartRootPath of kind 0 with the tag id, empty texts, the
// current tick and no cross or custom tag. False, and counted as a skipped path start, when it
// cannot be written or shut-down has begun; false without an event sender.
jboolean JNICALL startRootPathNative(JNIEnv*, jclass, jint tagId) {
    return util::guardEntry<jboolean>(at(__func__, __LINE__), currentLog, JNI_FALSE, [&]() -> jboolean {
        JavaAgent* agent = current();
        EventSender* sender = senderOf(agent);
        if (sender == nullptr) return JNI_FALSE;
        // No send is tried after the shut-down began, so the discard has to be counted by hand
        // here. The agent is known to exist, since its sender was found.
        if (agent->isShutDown()) {
            sender->countDiscardedEvent(ev::StartRootPathEventProvider::EVENT_TYPE);
            return JNI_FALSE;
        }
        ev::StartRootPathEventProvider::Arguments a;
        a.tagId = tagId;
        a.tickCount = ticksOf(agent);
        return sender->send(a) ? JNI_TRUE : JNI_FALSE;
    });
}

// ---- EventBuffer ---------------------------------------------------------------------------

// Throws BufferOverflowException "No next buffer available." into the calling thread. The class
// is held in the agent's JNI cache from the first throw on; when it cannot be had, the failure
// is logged and nothing is thrown.
void throwBufferOverflowException(JNIEnv* env) {
    JavaAgent* agent = current();
    // JNI permits very few calls while an exception is pending, and neither FindClass nor ThrowNew
    // is among them. An earlier exception is therefore given up in favour of the overflow one.
    if (env->ExceptionCheck()) env->ExceptionClear();
    jclass clazz = nullptr;
    jclass local = nullptr;
    if (agent != nullptr) {
        clazz = agent->getJniCache().getBufferOverflowExceptionClass(env);
    } else {
        // There is no cache without an agent, so the class is looked up for this one throw. Its
        // reference is kept in local as well, which marks it for deletion at the end; a class from
        // the cache leaves local null and is not deleted.
        local = env->FindClass(JniCache::BUFFER_OVERFLOW_EXCEPTION_CLASS);
        if (local == nullptr) env->ExceptionClear();
        clazz = local;
    }
    if (clazz == nullptr) {
        util::Log::logAt(logOf(agent), util::Log::SEVERE, "Could not find BufferOverflowException! %s",
                         "Could not find Class.");
        return;
    }
    // ThrowNew only makes the exception pending. It takes effect in Java when the native returns,
    // so the code after this line still runs, and DeleteLocalRef is one of the calls allowed in
    // that state.
    env->ThrowNew(clazz, "No next buffer available.");
    if (local != nullptr) env->DeleteLocalRef(local);
}

// The handle is the buffer's address as requestBuffer returned it. The step through intptr_t fits
// the 64-bit handle to the platform's pointer width, and 0 becomes a null pointer. Any other value
// is taken as it is, so Java must not use a handle again after releaseBuffer or revertBuffer.
EventBuffer* bufferOf(jlong handle) { return reinterpret_cast<EventBuffer*>(static_cast<intptr_t>(handle)); }

// Runs write on the buffer; a null handle or any failure throws BufferOverflowException into
// Java. Returns whether the write succeeded.
template <typename Write>
bool writeTo(JNIEnv* env, jlong handle, Write write) {
    EventBuffer* buffer = bufferOf(handle);
    // Takes the place of guardEntry here: a C++ exception must not leave a native, and Java has to
    // learn that the event is incomplete. The type of the exception does not matter, so even the
    // invalid_argument that skip throws for a negative length reaches Java as a buffer overflow.
    try {
        if (buffer != nullptr) {
            write(*buffer);
            return true;
        }
    } catch (...) {
    }
    // Reached for a null handle and after a failed write. The buffer is not given back here, so a
    // Java caller that holds a real handle still has to end the event itself, for instance with
    // revertBuffer.
    throwBufferOverflowException(env);
    return false;
}

// Java bytes are signed, and the cast keeps their bit pattern, so -1 is written as 0xFF. The
// natives that follow differ mainly in the EventBuffer method they call; forms such as put2,
// putInt3 or putLong2 write several values for the price of one JNI call.
void JNICALL put(JNIEnv* env, jclass, jlong b, jbyte v) {
    writeTo(env, b, [&](EventBuffer& x) { x.putByte(static_cast<uint8_t>(v)); });
}

void JNICALL put2(JNIEnv* env, jclass, jlong b, jbyte v1, jbyte v2) {
    writeTo(env, b, [&](EventBuffer& x) { x.putBytes2(static_cast<uint8_t>(v1), static_cast<uint8_t>(v2)); });
}

void JNICALL put3(JNIEnv* env, jclass, jlong b, jbyte v1, jbyte v2, jbyte v3) {
    writeTo(env, b, [&](EventBuffer& x) {
        x.putBytes3(static_cast<uint8_t>(v1), static_cast<uint8_t>(v2), static_cast<uint8_t>(v3));
    });
}

void JNICALL putShort(JNIEnv* env, jclass, jlong b, jshort v) {
    writeTo(env, b, [&](EventBuffer& x) { x.putShort(v); });
}

// A Java char is an unsigned 16-bit value. The cast changes how the bits are read but not the bits
// themselves, so 0xFFFF passes as -1 and still yields the same two bytes.
void JNICALL putChar(JNIEnv* env, jclass, jlong b, jchar v) {
    writeTo(env, b, [&](EventBuffer& x) { x.putShort(static_cast<int16_t>(v)); });
}

void JNICALL putInt(JNIEnv* env, jclass, jlong b, jint v) {
    writeTo(env, b, [&](EventBuffer& x) { x.putInt(v); });
}

void JNICALL putInt2(JNIEnv* env, jclass, jlong b, jint v1, jint v2) {
    writeTo(env, b, [&](EventBuffer& x) { x.putInt2(v1, v2); });
}

void JNICALL putInt3(JNIEnv* env, jclass, jlong b, jint v1, jint v2, jint v3) {
    writeTo(env, b, [&](EventBuffer& x) { x.putInt3(v1, v2, v3); });
}

void JNICALL putVarInt(JNIEnv* env, jclass, jlong b, jint v) {
    writeTo(env, b, [&](EventBuffer& x) { x.putVarInt(v); });
}

void JNICALL putVarInt2(JNIEnv* env, jclass, jlong b, jint v1, jint v2) {
    writeTo(env, b, [&](EventBuffer& x) { x.putVarInt2(v1, v2); });
}

// Java has no unsigned int, so the argument's bits are read as unsigned before they are encoded:
// -1 is written as 4294967295. putVarInt passes the signed value on, so the reader must know which
// of the two was used.
void JNICALL putVarUInt(JNIEnv* env, jclass, jlong b, jint v) {
    writeTo(env, b, [&](EventBuffer& x) { x.putUnsignedVarInt(static_cast<uint32_t>(v)); });
}

void JNICALL putLong(JNIEnv* env, jclass, jlong b, jlong v) {
    writeTo(env, b, [&](EventBuffer& x) { x.putLong(v); });
}

void JNICALL putLong2(JNIEnv* env, jclass, jlong b, jlong v1, jlong v2) {
    writeTo(env, b, [&](EventBuffer& x) { x.putLong2(v1, v2); });
}

void JNICALL putFloat(JNIEnv* env, jclass, jlong b, jfloat v) {
    writeTo(env, b, [&](EventBuffer& x) { x.putFloat(v); });
}

void JNICALL putDouble(JNIEnv* env, jclass, jlong b, jdouble v) {
    writeTo(env, b, [&](EventBuffer& x) { x.putDouble(v); });
}

// A negative length is a failed write.
void JNICALL skip(JNIEnv* env, jclass, jlong b, jint n) {
    writeTo(env, b, [&](EventBuffer& x) {
        // Without this check -1 would become a skip of 4294967295 bytes through the cast below.
        if (n < 0) throw std::invalid_argument("negative length");
        x.skip(static_cast<uint32_t>(n));
    });
}

jlong JNICALL skipInt(JNIEnv* env, jclass, jlong b) {
    // Reserves the place of an int whose value becomes known later and returns its address, which
    // Java passes to fixupInt. If the reservation fails the pointer stays null, so 0 is returned
    // while the overflow exception is already pending.
    uint8_t* reserved = nullptr;
    writeTo(env, b, [&](EventBuffer& x) { reserved = x.reserveInt(); });
    return static_cast<jlong>(reinterpret_cast<intptr_t>(reserved));
}

// An address of 0 (what skipInt gave after a failure) is ignored.
void JNICALL fixupInt(JNIEnv*, jclass, jlong address, jint v) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        // The address points into the buffer's memory and is written directly, without any handle
        // or bounds check. The call therefore belongs between skipInt and the releaseBuffer or
        // revertBuffer of the same event, as the memory is back with the manager afterwards.
        if (address == 0) return;
        EventBuffer::htonlInto(reinterpret_cast<uint8_t*>(static_cast<intptr_t>(address)), static_cast<uint32_t>(v));
    });
}

// The calling thread's frames below the agent's own and this native's caller, written by the
// agent (addStackTrace); an overflow of the buffer, or a null buffer, raises
// BufferOverflowException in Java. Without an agent the count 0 alone.
void JNICALL putStackTrace(JNIEnv* env, jclass, jlong b, jint frameLimit) {
    writeTo(env, b, [&](EventBuffer& x) {
        JavaAgent* agent = current();
        if (agent == nullptr) {
            x.putVarInt(0);
            return;
        }
        agent->addStackTrace(env, &x, frameLimit, 1);
    });
}

// ---- BufferManager -------------------------------------------------------------------------

jlong JNICALL requestBuffer(JNIEnv*, jclass, jint eventType) {
    // Opens an event that Java fills piece by piece. The event type is already written when the
    // handle is returned, so Java continues with the fields after it. A result of 0 comes without
    // an exception and has to be tested, since a put on it would throw BufferOverflowException.
    return util::guardEntry<jlong>(at(__func__, __LINE__), currentLog, 0, [&]() -> jlong {
        JavaAgent* agent = current();
        EventSender* sender = senderOf(agent);
        if (agent == nullptr || sender == nullptr) return 0;
        agent::communication::BufferManager* manager = sender->getBufferManager();
        if (manager == nullptr) return 0;
        // Once the agent shuts down no event is begun, but for those of the event sender's own
        // stop before its buffers stop (the metrics timer's last run): those still go out ahead
        // of the final ping.
        if (agent->isShutDown() && !(sender->isShuttingDown() && !manager->isShutDown())) return 0;
        // From here on this call is responsible for the buffer: it must either reach Java as a
        // handle or go back to the manager.
        EventBuffer* buffer = manager->acquire(eventType);
        if (buffer == nullptr) return 0;
        // Bytes left over from an earlier use would stand ahead of the new event type and garble
        // the event, so the buffer is emptied and the event goes on. The length is copied first
        // because the log message needs it.
        if (buffer->usedLength != 0) {
            const uint32_t used = buffer->usedLength;
            const uint32_t size = manager->getChunkSize();
            // The remaining space is worked out so that it cannot wrap below zero. With a chunk
            // size of 1024 and 100 bytes used it is 924, and with 1024 or more used it is 0, where
            // the plain unsigned subtraction could give a huge number.
            util::Log::logAt(logOf(agent), util::Log::WARNING,
                             "Requested buffer is not cleared. Buffer has a position of %d and %d remaining.",
                             static_cast<int>(used), static_cast<int>(used < size ? size - used : 0));
            buffer->reset();
        }
        // Handled here and not left to the guard, because the guard does not know the buffer.
        // Without the release below it would be lost to the manager, as Java never receives its
        // handle.
        try {
            buffer->putInt(eventType);
        } catch (const std::exception& e) {
            util::Log::logAt(logOf(agent), util::Log::WARNING,
                             "Exception occurred while writing the eventType. This should not happen and indicates "
                             "a problem with the EventSender. The buffer will be cleared and the event will be "
                             "skipped. %s",
                             e.what());
            manager->release(buffer);
            return 0;
        }
        return static_cast<jlong>(reinterpret_cast<intptr_t>(buffer));
    });
}

void JNICALL releaseBuffer(JNIEnv*, jclass, jlong b) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        // Despite the native's name this is the successful end of an event: the manager's commit
        // is called, while its release belongs to revertBuffer. The manager is taken from the
        // buffer, so no current agent is needed. A handle of 0 is ignored, which lets Java call
        // this after a refused request.
        if (EventBuffer* buffer = bufferOf(b)) buffer->manager->commit(buffer);
    });
}

void JNICALL revertBuffer(JNIEnv*, jclass, jlong b) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        // Gives up an event that was begun, with the same manager call that requestBuffer uses
        // when the event type cannot be written. Exactly one of releaseBuffer and revertBuffer may
        // follow a successful request.
        if (EventBuffer* buffer = bufferOf(b)) buffer->manager->release(buffer);
    });
}

// ---- AgentNative ---------------------------------------------------------------------------

util::TimeProvider* timeOf(JavaAgent* agent) { return agent != nullptr ? agent->getTimeProvider() : nullptr; }

// Despite the suffix in the names, neither this native nor the four counters after it test the
// interface kind. They read the agent's own figures whichever interface is loaded, and give 0
// without an agent.
jint JNICALL getLoadedClassesJVMPI(JNIEnv*, jclass) {
    return util::guardEntry<jint>(at(__func__, __LINE__), currentLog, 0, [&]() -> jint {
        JavaAgent* agent = current();
        return agent != nullptr ? agent->getLoadedClassCount() : 0;
    });
}

// The totals are taken as 32-bit values and widened: past 0x7FFFFFFF they read negative.
jlong JNICALL getUnloadedClassesJVMPI(JNIEnv*, jclass) {
    return util::guardEntry<jlong>(at(__func__, __LINE__), currentLog, 0, [&]() -> jlong {
        JavaAgent* agent = current();
        // A count of 2147483648 reaches Java as -2147483648. A Java caller that masks the result
        // with 0xFFFFFFFFL gets the unsigned 32-bit count back.
        return agent != nullptr ? static_cast<int32_t>(agent->getUnloadedClassCount()) : 0;
    });
}

jlong JNICALL getTotalLoadedClassesJVMPI(JNIEnv*, jclass) {
    return util::guardEntry<jlong>(at(__func__, __LINE__), currentLog, 0, [&]() -> jlong {
        JavaAgent* agent = current();
        return agent != nullptr ? static_cast<int32_t>(agent->getTotalLoadedClassCount()) : 0;
    });
}

jlong JNICALL getGCActivationsJVMPI(JNIEnv*, jclass) {
    return util::guardEntry<jlong>(at(__func__, __LINE__), currentLog, 0, [&]() -> jlong {
        JavaAgent* agent = current();
        return agent != nullptr ? agent->getGCActivations() : 0;
    });
}

jlong JNICALL getGCCollectionTimeJVMPI(JNIEnv*, jclass) {
    return util::guardEntry<jlong>(at(__func__, __LINE__), currentLog, 0, [&]() -> jlong {
        JavaAgent* agent = current();
        return agent != nullptr ? agent->getTotalGCTime() : 0;
    });
}

// Reads the same clock that stamps the events in enterMethodNative, exitMethodNative and
// startRootPathNative, so a tick taken here can be compared with theirs.
jlong JNICALL tickCount(JNIEnv*, jclass) {
    return util::guardEntry<jlong>(at(__func__, __LINE__), currentLog, 0, [&]() -> jlong {
        util::TimeProvider* time = timeOf(current());
        return time != nullptr ? time->getTicks() : 0;
    });
}

jlong JNICALL getConnectTickCount(JNIEnv*, jclass) {
    return util::guardEntry<jlong>(at(__func__, __LINE__), currentLog, 0, [&]() -> jlong {
        JavaAgent* agent = current();
        return agent != nullptr ? agent->getConnectTickCount() : 0;
    });
}

jlong JNICALL getConnectTimeStamp(JNIEnv*, jclass) {
    return util::guardEntry<jlong>(at(__func__, __LINE__), currentLog, 0, [&]() -> jlong {
        JavaAgent* agent = current();
        return agent != nullptr ? agent->getConnectTimeStamp() : 0;
    });
}

// The result is 0 without an agent or a time provider, so a caller that converts ticks by dividing
// has to rule that out first.
jlong JNICALL getTickFrequency(JNIEnv*, jclass) {
    return util::guardEntry<jlong>(at(__func__, __LINE__), currentLog, 0, [&]() -> jlong {
        util::TimeProvider* time = timeOf(current());
        return time != nullptr ? static_cast<jlong>(time->getFrequency()) : 0;
    });
}

// The interface kind: 0 before loading, 1 JVMPI, 2 JVMTI.
jint JNICALL getLibraryStatus(JNIEnv*, jclass) {
    return util::guardEntry<jint>(at(__func__, __LINE__), currentLog, 0, [&]() -> jint {
        JavaAgent* agent = current();
        return agent != nullptr ? agent->getInterfaceKind() : 0;
    });
}

jlong JNICALL getCurrentThreadCpuTime(JNIEnv*, jclass) {
    // The fallback is -1 and not 0, because 0 is a possible reading for a thread that has barely
    // run. The time is that of the calling thread, so it cannot be asked for on behalf of another
    // one.
    return util::guardEntry<jlong>(at(__func__, __LINE__), currentLog, -1, [&]() -> jlong {
        util::TimeProvider* time = timeOf(current());
        return time != nullptr ? time->getThreadCpuTime() : -1;
    });
}

// A constant that touches neither the agent nor JNI, so there is nothing for a guard to catch.
jboolean JNICALL isGettingThreadCpuTimeExpensive(JNIEnv*, jclass) { return JNI_FALSE; }

jint JNICALL getCurrentThreadCount(JNIEnv*, jclass) {
    // Here too -1 means that the count is unknown, whether the agent or its thread object is
    // missing, and keeps that case apart from a real count.
    return util::guardEntry<jint>(at(__func__, __LINE__), currentLog, -1, [&]() -> jint {
        JavaAgent* agent = current();
        agent::thread::Thread* threads = agent != nullptr ? agent->getThread() : nullptr;
        return threads != nullptr ? threads->getThreadCount() : -1;
    });
}

void JNICALL logNative(JNIEnv* env, jclass, jint level, jstring text) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        JavaAgent* agent = current();
        util::Log* log = logOf(agent);
        // Tested before any string work, so that a message below the current levels costs no JNI
        // calls. The log may be null at this point, and the code below relies on the answer being
        // false in that case.
        if (!util::Log::isLoggable(log, level)) return;
        jstring made = nullptr;
        // A null text is logged as the word null, much as Java prints a null reference. The
        // substitute string is remembered in made, so that it is deleted at the end while a string
        // passed in by the caller is left alone.
        if (text == nullptr) {
            made = env->NewStringUTF("null");
            if (made == nullptr || env->ExceptionCheck()) return;
            text = made;
        }
        const char* chars = env->GetStringUTFChars(text, nullptr);
        if (chars != nullptr && !env->ExceptionCheck()) log->logText(level, chars, util::Log::ORIGIN_JAVA);
        // text may be the substitute string itself, so its characters have to be released before
        // the reference is deleted in the next line.
        if (chars != nullptr) env->ReleaseStringUTFChars(text, chars);
        if (made != nullptr) env->DeleteLocalRef(made);
    });
}

void JNICALL setNativeLoglevels(JNIEnv*, jclass, jint consoleLevel, jint fileLevel) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        util::Log* log = logOf(current());
        if (log == nullptr) return;
        log->setConsoleLevel(consoleLevel);
        log->setFileLevel(fileLevel);
    });
}

void JNICALL setProcessPerformanceSubscriptions(JNIEnv* env, jclass, jobject bitSet) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        JavaAgent* agent = current();
        if (agent == nullptr) return;
        util::OSPerformanceMetrics* metrics = agent->getOSPerformanceMetrics();
        if (metrics == nullptr) {
            util::Log::logAt(logOf(agent), util::Log::WARNING, "OSPerformanceMetrics not ready!");
            return;
        }
        // These handlers add a message that names the operation, which the surrounding guard could
        // not do. The one for bad_alloc has to stand first, since std::exception is its base class
        // and would otherwise take it.
        try {
            std::unique_ptr<util::Bitset> subscriptions = JniUtil::toBitset(agent, env, bitSet);
            // release() gives up ownership, so nothing in this function frees the set after the
            // call. Until then the unique_ptr frees it if anything goes wrong.
            metrics->setProcessPerformanceSubscriptions(subscriptions.release());
        } catch (const std::bad_alloc&) {
            util::Log::logAt(logOf(agent), util::Log::SEVERE, "setProcessPerformanceSubscriptions(): Out of memory.");
        } catch (const std::exception& e) {
            util::Log::logAt(logOf(agent), util::Log::WARNING,
                             "Error setting subscribed process performance measures: %s", e.what());
        }
    });
}

// This and the next two natives answer from util::BuildInfo alone, so they also work before there
// is an agent or after it is gone.
jint JNICALL getAbiBits(JNIEnv*, jclass) {
    return util::guardEntry<jint>(at(__func__, __LINE__), currentLog, 0,
                                  [&]() -> jint { return util::BuildInfo::getBitness(); });
}

jstring JNICALL getOperatingSystem(JNIEnv* env, jclass) {
    return util::guardEntry<jstring>(at(__func__, __LINE__), currentLog, nullptr,
                                     [&]() -> jstring { return env->NewStringUTF(util::BuildInfo::getOsName()); });
}

jstring JNICALL getArchitecture(JNIEnv* env, jclass) {
    return util::guardEntry<jstring>(at(__func__, __LINE__), currentLog, nullptr, [&]() -> jstring {
        return env->NewStringUTF(util::BuildInfo::getArchitecture());
    });
}

// A copy of the value (taken under the owning map's lock), never the map's own characters.
jstring JNICALL getNativeProperty(JNIEnv* env, jclass, jstring key) {
    return util::guardEntry<jstring>(at(__func__, __LINE__), currentLog, nullptr, [&]() -> jstring {
        JavaAgent* agent = current();
        if (agent == nullptr || key == nullptr) return nullptr;
        util::String value;
        {
            // The surrounding block ends the life of the key's characters before the result string
            // is made. Only the value, which is held separately, is needed after it.
            AutoJniString name(agent, env, key);
            if (name.getCharacters() == nullptr) return nullptr;
            if (!agent->getProperty(name.getCharacters(), value)) return nullptr;
        }
        jstring result = env->NewStringUTF(value.c_str());
        // When memory for the string runs out, Java gets null without an exception. It cannot tell
        // this apart from a property that is not set.
        if (result == nullptr) env->ExceptionClear();
        return result;
    });
}

// The element's characters as a string; false for a null element or when they cannot be had.
bool elementText(JavaAgent* agent, JNIEnv* env, jobjectArray array, jsize index, util::String& text) {
    jstring element = static_cast<jstring>(env->GetObjectArrayElement(array, index));
    // Comes before the null test because a failed read also yields null and would otherwise pass
    // for a null element of the array.
    JniUtil::checkJniException(agent, env);
    if (element == nullptr) return false;
    AutoJniString chars(agent, env, element);
    const bool ok = chars.getCharacters() != nullptr;
    if (ok) text = util::String(chars.getCharacters());
    env->DeleteLocalRef(element);
    return ok;
}

void JNICALL setNativePropertiesNative(JNIEnv* env, jclass, jobjectArray keys, jobjectArray values) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        JavaAgent* agent = current();
        if (agent == nullptr || keys == nullptr || values == nullptr) return;
        try {
            const jsize count = env->GetArrayLength(keys);
            // Keys and values are paired by index, so arrays of different lengths have no sound
            // pairing and the whole call is dropped without a message.
            if (count != env->GetArrayLength(values)) return;
            util::Properties properties(agent->getPool(), false);
            for (jsize i = 0; i < count; ++i) {
                util::String key;
                util::String value;
                // A pair with a null or unreadable half is left out and the others are still sent.
                // With keys {a, null, c} and values {1, 2, 3} the client receives a and c. If the
                // key fails, the value is not read at all.
                if (elementText(agent, env, keys, i, key) && elementText(agent, env, values, i, value)) {
                    properties.put(key, value);
                }
            }
            // Without an instrumentor client the collected pairs are discarded; nothing here keeps
            // them for a later connection.
            if (agent::InstrumentorClient* client = agent->getInstrumentorClient()) {
                client->sendAgentProperties(properties);
            }
        } catch (const std::exception& e) {
            // A JNI failure may have left a Java exception behind, which would be raised in the
            // caller once the native returns. Clearing it keeps the failure in the log only.
            env->ExceptionClear();
            util::Log::logAt(logOf(agent), util::Log::SEVERE, "setNativePropertiesNative(): %s", e.what());
        }
    });
}

jboolean JNICALL startWeakRefDump(JNIEnv* env, jclass) {
    return util::guardEntry<jboolean>(at(__func__, __LINE__), currentLog, JNI_FALSE, [&]() -> jboolean {
        JavaAgent* agent = current();
        return agent != nullptr && agent->startWeakRefDump(env) ? JNI_TRUE : JNI_FALSE;
    });
}

// At most the array's length is read: a longer count is refused (logged).
void JNICALL writeWeakRefDump(JNIEnv* env, jclass, jbyteArray bytes, jlong length) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        JavaAgent* agent = current();
        if (agent == nullptr || bytes == nullptr) return;
        const jsize size = env->GetArrayLength(bytes);
        // The length is a 64-bit value and the array size a 32-bit one, so they are compared in 64
        // bits. A length of 4294967296 is refused this way instead of being cut down to 0 first. A
        // length equal to the size is still allowed.
        if (length < 0 || length > size) {
            util::Log::logAt(logOf(agent), util::Log::WARNING,
                             "writeWeakRefDump(): length %lld outside the array of %d bytes, nothing written",
                             static_cast<long long>(length), static_cast<int>(size));
            return;
        }
        jbyte* elements = env->GetByteArrayElements(bytes, nullptr);
        if (env->ExceptionCheck() || elements == nullptr) {
            env->ExceptionClear();
            return;
        }
        // The elements have to be given back on both ways out, so a failure is caught, the
        // elements are released and the exception is passed on to the guard. JNI_ABORT skips
        // copying back, as the bytes are only read.
        try {
            agent->writeWeakRefDump(elements, static_cast<uint64_t>(length));
        } catch (...) {
            env->ReleaseByteArrayElements(bytes, elements, JNI_ABORT);
            throw;
        }
        env->ReleaseByteArrayElements(bytes, elements, JNI_ABORT);
    });
}

void JNICALL finishWeakRefDump(JNIEnv* env, jclass) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        if (JavaAgent* agent = current()) agent->finishWeakRefDump(env);
    });
}

// The buffer must be direct and hold the length (refused, logged, otherwise).
void JNICALL sendMetricBrowseData(JNIEnv* env, jclass, jobject buffer, jint length) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        JavaAgent* agent = current();
        if (agent == nullptr) return;
        // A null buffer is turned into a null address and a capacity of -1 without a JNI call. A
        // buffer that is not direct has a null address according to JNI, so one test below covers
        // both cases.
        void* address = buffer != nullptr ? env->GetDirectBufferAddress(buffer) : nullptr;
        const jlong capacity = buffer != nullptr ? env->GetDirectBufferCapacity(buffer) : -1;
        if (address == nullptr || length < 0 || length > capacity) {
            util::Log::logAt(logOf(agent), util::Log::WARNING,
                             "sendMetricBrowseData(): no direct buffer of %d bytes, nothing sent",
                             static_cast<int>(length));
            return;
        }
        // The bytes are passed straight from the Java buffer's memory without a copy. They are
        // counted from the start of the buffer and not from its current position, so Java has to
        // put the data at index 0.
        agent->sendMetricBrowseData(address, length);
    });
}

void JNICALL sendStartMetricBrowse(JNIEnv*, jclass, jint value, jint count) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        if (JavaAgent* agent = current()) agent->sendStartMetricBrowse(value, count);
    });
}

void JNICALL sendEndMetricBrowse(JNIEnv*, jclass) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        if (JavaAgent* agent = current()) agent->sendEndMetricBrowse();
    });
}

void JNICALL sendAbortMetricBrowse(JNIEnv*, jclass, jbyte reason) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        if (JavaAgent* agent = current()) agent->sendAbortMetricBrowse(static_cast<uint8_t>(reason));
    });
}

jboolean JNICALL isInstrumentorConnected(JNIEnv*, jclass) {
    return util::guardEntry<jboolean>(at(__func__, __LINE__), currentLog, JNI_FALSE, [&]() -> jboolean {
        JavaAgent* agent = current();
        return agent != nullptr && agent->isInstrumentorConnected() ? JNI_TRUE : JNI_FALSE;
    });
}

// Only a JVMPI agent shuts down here; under JVMTI the virtual machine's death does.
void JNICALL logOff(JNIEnv*, jclass) {}

void JNICALL startThreadSampling(JNIEnv* env, jclass, jint transactionId) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        if (JavaAgent* agent = current()) agent->addTransaction(transactionId, env);
    });
}

void JNICALL stopThreadSampling(JNIEnv* env, jclass, jint transactionId) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        if (JavaAgent* agent = current()) agent->removeTransaction(transactionId, env);
    });
}

// One frame below skipCount more than the agent's own as {class signature, method, source file,
// line}; "---" (and "-1") where a part cannot be resolved. Null without a JVMTI agent, after the
// shut-down began, outside the live phase, for an empty stack or after a failure.
// The frame's class, method, source file and line through JVMPI into texts (their defaults stay
// for what cannot be told).
void resolveFrameJvmpi(JavaAgent* agent, const JavaStackFrame& frame, util::String* texts) {
    if (agent->isProblematicVmOption()) {
        if (agent->markParallelGcWarningGiven()) {
            util::Log::logAt(logOf(agent), util::Log::WARNING,
                             "The VM arguments specified imply the use of the parallel garbage collector, details on "
                             "memory allocations will be missing.");
        }
        return;
    }
    // A missing JVMPI agent or interface leads to a null class id just as an unknown method does,
    // so the three cases share one test and one message. Past that test the agent pointer is known
    // to be valid, which the request below relies on.
    jvmpi::JvmpiAgent* jvmpiAgent = jvmpi::JvmpiAgent::getInstance();
    platform::host::jvmpi::Interface* jvmpi = jvmpiAgent != nullptr ? jvmpiAgent->getJvmpi() : nullptr;
    const platform::host::jvmpi::ObjectId classId = jvmpi != nullptr ? jvmpi->GetMethodClass(frame.methodId) : nullptr;
    if (classId == nullptr) {
        util::Log::logAt(logOf(agent), util::Log::INFO, "Class for the StackTrace not found");
        return;
    }
    jvmpi::JvmpiClassLoadEventResponse record;
    if (!jvmpiAgent->getRequestedEvent().requestClassLoad(jvmpi, classId, record)) return;
    texts[0] = record.className;
    // The method name is the one part that can be missing from a record that was found. The text
    // then keeps its default while class, source file and line are still filled in.
    if (const jvmpi::JvmpiMethod* method = record.findMethod(frame.methodId)) texts[1] = method->name;
    texts[2] = record.sourceName;
    texts[3].format("%i", static_cast<int>(frame.lineNumber));
}

jobjectArray JNICALL getSudStackTraceElement(JNIEnv* env, jclass, jint skipCount) {
    return util::guardEntry<jobjectArray>(at(__func__, __LINE__), currentLog, nullptr, [&]() -> jobjectArray {
        JavaAgent* agent = current();
        if (agent == nullptr || agent->isShutDown()) return nullptr;
        JavaStackTrace frames;
        agent->createStackTrace(frames, env, 1, true, skipCount);
        // frames[0] is read further down without another check, so an empty trace has to leave
        // here.
        if (frames.size() == 0) return nullptr;
        jclass stringClass = env->FindClass("java/lang/String");
        JniUtil::checkJniException(agent, env);
        // Drops the class reference on each way out of the lambda from here on, including the
        // early returns in the phase checks.
        AutoJniLocalRef<jclass> stringClassRef(env, stringClass);
        AutoJniString empty(agent, env, "");
        jobjectArray result = env->NewObjectArray(4, stringClass, empty.getJavaString());
        JniUtil::checkJniException(agent, env);
        util::String texts[4] = {"---", "---", "---", "-1"};
        if (agent->getInterfaceKind() == JavaAgent::INTERFACE_JVMTI) {
            jvmtiEnv* jvmti = agent->getJvmtiEnvironment();
            // Preset to the dead phase so that a value GetPhase did not deliver can never be read
            // as live.
            jvmtiPhase phase = JVMTI_PHASE_DEAD;
            const jvmtiError error = jvmti->GetPhase(&phase);
            if (error != JVMTI_ERROR_NONE) {
                util::Log::logAt(logOf(agent), util::Log::WARNING, "%s",
                                 jvmti::JvmtiError::format(jvmti, error, "Error during GetPhase").c_str());
                env->DeleteLocalRef(result);
                return nullptr;
            }
            if (phase != JVMTI_PHASE_LIVE) {
                util::Log::logAt(logOf(agent), util::Log::FINE,
                                 "GetStackTrace valid only during live-phase - skipping");
                env->DeleteLocalRef(result);
                return nullptr;
            }
            // Only this branch depends on the JVMTI environment. The phase had to be checked
            // first, since the lookups behind a stack frame are not available in each phase of the
            // virtual machine.
            jvmti::JvmtiStackTraceFactory::parseFrameJVMTI(jvmti, env, logOf(agent), frames[0], texts[0], texts[1],
                                                           texts[2], texts[3]);
        } else {
            resolveFrameJvmpi(agent, frames[0], texts);
        }
        // The array refers to each string by itself once it is stored, so the local holder can end
        // with its turn of the loop. The order of the texts is the one Java reads: class, method,
        // source file, line.
        for (jsize i = 0; i < 4; ++i) {
            AutoJniString text(agent, env, texts[i].c_str());
            env->SetObjectArrayElement(result, i, text.getJavaString());
            JniUtil::checkJniException(agent, env);
        }
        return result;
    });
}

jobject JNICALL getQuorVanelThreadGroup(JNIEnv* env, jclass) {
    return util::guardEntry<jobject>(at(__func__, __LINE__), currentLog, nullptr, [&]() -> jobject {
        JavaAgent* agent = current();
        jobject group = agent != nullptr ? agent->getAgentThreadGroup() : nullptr;
        // Java is given a new local reference, which the virtual machine drops after the call. The
        // agent's own reference is not handed out and stays usable for the next request.
        return group != nullptr ? env->NewLocalRef(group) : nullptr;
    });
}

// The name is not used: the thread's data rereads it at the next dump.
void JNICALL setThreadName(JNIEnv*, jclass, jobject thread, jstring) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        JavaAgent* agent = current();
        if (agent == nullptr || agent->getInterfaceKind() != JavaAgent::INTERFACE_JVMTI || thread == nullptr) return;
        // The thread is only marked here. Under JVMPI, or with a null thread, the call has no
        // effect at all.
        if (jvmti::JvmtiAgent* jvmtiAgent = jvmti::JvmtiAgent::getInstance()) jvmtiAgent->markThreadData(thread);
    });
}

// A name that cannot be read (null, or its characters not to be had) defines nothing.
void JNICALL defineAdditionalAgentClass(JNIEnv* env, jclass, jobject loader, jstring name) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        JavaAgent* agent = current();
        if (agent == nullptr || name == nullptr) return;
        AutoJniString chars(agent, env, name);
        if (chars.getCharacters() == nullptr) return;
        agent->defineCachedAgentClass(env, loader, chars.getCharacters());
    });
}

void JNICALL publishGcNames(JNIEnv* env, jclass, jstring names) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        JavaAgent* agent = current();
        if (agent == nullptr || names == nullptr) return;
        AutoJniString text(agent, env, names);
        // An empty list is dropped as well, so that an empty property value does not get sent in
        // place of real names.
        if (text.getCharacters() == nullptr || text.getCharacters()[0] == '\0') return;
        agent::InstrumentorClient* client = agent->getInstrumentorClient();
        if (client == nullptr) return;
        util::Properties properties(agent->getPool(), false);
        properties.put(util::String("runtime.garbagecollectors"), util::String(text.getCharacters()));
        // Caught right here so that a failed send is not reported at all, unlike in
        // setNativePropertiesNative, which logs it as severe.
        try {
            client->sendAgentProperties(properties);
        } catch (const std::exception&) {
            // A connection failure leaves the names for the next registration.
        }
    });
}

// A copy of the array's bytes; empty when the array is null or empty or its elements cannot be
// had (logged).
util::Bin getBinForByteArray(JavaAgent* agent, JNIEnv* env, jbyteArray array) {
    ByteArrayElements elements(env, array);
    // Tested before the length, because a failed read has length 0 too and would otherwise be
    // taken for an empty array, with its exception still pending and nothing logged.
    if (elements.failed()) {
        JniUtil::clearPendingException(env);
        util::Log::logAt(logOf(agent), util::Log::WARNING,
                         "JniAgent::getBinForByteArray() ... Could not get bytearray elements of data!");
        return util::Bin();
    }
    if (elements.length() <= 0) return util::Bin();
    // The copy is made while the elements are still held, and they are released on return. Running
    // out of memory is turned into an empty result, which the caller treats like an empty array.
    try {
        return util::Bin(elements.data(), static_cast<uint32_t>(elements.length()));
    } catch (const std::bad_alloc&) {
        util::Log::logAt(logOf(agent), util::Log::SEVERE, "JniAgent::getBinForByteArray(): Out of memory.");
        return util::Bin();
    }
}

// The bytes pass the JVMTI agent's class-file load hook as a class the virtual machine loads
// with no loader and no name; new class data it returns is given back.
void JNICALL fakeLoadClass(JNIEnv* env, jclass, jbyteArray classBytes) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        JavaAgent* agent = current();
        if (agent == nullptr || agent->getInterfaceKind() != JavaAgent::INTERFACE_JVMTI) return;
        jvmti::JvmtiAgent* jvmtiAgent = jvmti::JvmtiAgent::getInstance();
        if (jvmtiAgent == nullptr || jvmtiAgent->getJvmti() == nullptr) return;
        const util::Bin bytes = getBinForByteArray(agent, env, classBytes);
        // Covers a null or empty array, elements that cannot be read and a failed copy alike, as
        // getBinForByteArray returns an empty value for each of them.
        if (bytes.getLength() == 0) return;
        // Both are preset because the hook sets them only when it changes the class. An unchanged
        // class leaves newBytes null, and then there is nothing to free.
        jint newLength = 0;
        unsigned char* newBytes = nullptr;
        // Calls the hook directly, in the place of the virtual machine. The bytes go through the
        // agent's handling, but no class is defined here and the changed bytes are not used.
        jvmti::JvmtiAgent::ClassFileLoadHook(jvmtiAgent->getJvmti(), env, nullptr, nullptr, nullptr, nullptr,
                                             static_cast<jint>(bytes.getLength()), bytes.getData(), &newLength,
                                             &newBytes);
        // Under JVMTI a hook allocates new class data with the environment's allocator, and the
        // virtual machine frees it. As this call takes the virtual machine's place, it has to do
        // the freeing, with the matching Deallocate.
        if (newBytes != nullptr) jvmtiAgent->getJvmti()->Deallocate(newBytes);
    });
}

// Captures the stacks of count transaction entries at records for the sampler's JVMTI side at
// sampler. Only the agent's own JVMTI sampler is accepted, with 1 to 512 entries; anything else
// is logged and ignored.
void JNICALL updateTransactionStacks(JNIEnv*, jclass, jint count, jlong records, jlong sampler) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] {
        jvmti::JvmtiAgent* agent = jvmti::JvmtiAgent::getInstance();
        jvmti::thread::JvmtiSamplingImpl* implementation =
            agent != nullptr ? agent->getSamplingImplementation() : nullptr;
        // The sampler value is only compared with the address of the current implementation and is
        // never used as a pointer. The records address is merely tested against 0, so the caller
        // must keep count entries readable and writable there until the call returns.
        if (implementation == nullptr || records == 0 || count < 1 ||
            count > jvmti::thread::JvmtiSamplingImpl::THREAD_BUFFER ||
            reinterpret_cast<intptr_t>(implementation) != static_cast<intptr_t>(sampler)) {
            util::Log::logAt(logOf(agent), util::Log::WARNING,
                             "updateTransactionStacks: refused (%d records at 0x%" PRIx64 " for sampler 0x%" PRIx64 ")",
                             static_cast<int>(count), static_cast<uint64_t>(records), static_cast<uint64_t>(sampler));
            return;
        }
        implementation->sampleTransactionThreads(
            count, reinterpret_cast<technology::shared::thread::SampledTransaction*>(static_cast<intptr_t>(records)));
    });
}

// ---- CICSIntrospection ---------------------------------------------------------------------

jint unsupportedCics(const char* message) {
    // The shared answer of both CICS natives: -1 in any case, with a message only when the debug
    // flag is set. It works without an agent too, since flagsOf then gives null and the message is
    // skipped.
    JavaAgent* agent = current();
    agent::DebugFlags* flags = flagsOf(agent);
    if (flags != nullptr && flags->debugJCICSNative) util::Log::logAt(logOf(agent), util::Log::DEBUG, "%s", message);
    return -1;
}

jint JNICALL endPath(JNIEnv*, jclass) {
    return util::guardEntry<jint>(at(__func__, __LINE__), currentLog, -1, [&]() -> jint {
        return unsupportedCics("JCICS endPath called from unsupported platform");
    });
}

jint JNICALL startLinkedPath(JNIEnv*, jclass, jbyteArray) {
    return util::guardEntry<jint>(at(__func__, __LINE__), currentLog, -1, [&]() -> jint {
        return unsupportedCics("JCICS startLinkedPath called from unsupported platform");
    });
}

// ---- Tables ----------------------------------------------------------------------------------

#define QV_NATIVE(name, signature, function) \
    { const_cast<char*>(name), const_cast<char*>(signature), reinterpret_cast<void*>(function) }

// The cast to void* hides the function's type from the compiler, so each signature must be matched
// by hand with the C++ parameters after JNIEnv and jclass. (JII)I, for example, is a function of
// jlong, jint and jint that returns jint, and Z stands for boolean, B for byte and [B for a byte
// array. A mismatch would show up only at run time, as wrong arguments.
const JNINativeMethod EVENT_SENDER_NATIVES[] = {
    QV_NATIVE("addInsertLinkEvent", "(IIB)Z", addInsertLinkEvent3),
    QV_NATIVE("addInsertLinkEvent", "(IIIB)Z", addInsertLinkEvent4),
    QV_NATIVE("addInsertAsyncLinkEvent", "(IIB)Z", addInsertAsyncLinkEvent3),
    QV_NATIVE("addInsertAsyncLinkEvent", "(IIIB)Z", addInsertAsyncLinkEvent4),
    QV_NATIVE("addEndPathEventNative", "(III)Z", addEndPathEventNative),
    QV_NATIVE("addInsertCustomLinkEvent", "(IIBZ[B)Z", addInsertCustomLinkEvent),
    QV_NATIVE("incrementSkippedEvents", "(I)V", incrementSkippedEvents),
    QV_NATIVE("addSkippedPathNative", "(II)V", addSkippedPathNative),
    QV_NATIVE("addMethodEntryEventNative", "(JIJJII)Z", addMethodEntryEventNative),
    QV_NATIVE("addMethodExitNative", "(IJJI)Z", addMethodExitNative),
    QV_NATIVE("nextSerialNo", "()I", nextSerialNo),
    QV_NATIVE("enterMethodNative", "(JII)I", enterMethodNative),
    QV_NATIVE("exitMethodNative", "(II)Z", exitMethodNative),
    QV_NATIVE("startRootPathNative", "(I)Z", startRootPathNative),
};

// The leading J is the buffer handle from requestBuffer, except in fixupInt, where it is the
// address that skipInt returned. Both are plain longs in Java, so nothing but the calling code
// keeps them apart.
const JNINativeMethod EVENT_BUFFER_NATIVES[] = {
    QV_NATIVE("put", "(JB)V", put),
    QV_NATIVE("put2", "(JBB)V", put2),
    QV_NATIVE("put3", "(JBBB)V", put3),
    QV_NATIVE("putShort", "(JS)V", putShort),
    QV_NATIVE("putChar", "(JC)V", putChar),
    QV_NATIVE("putInt", "(JI)V", putInt),
    QV_NATIVE("putInt2", "(JII)V", putInt2),
    QV_NATIVE("putInt3", "(JIII)V", putInt3),
    QV_NATIVE("putVarInt", "(JI)V", putVarInt),
    QV_NATIVE("putVarInt2", "(JII)V", putVarInt2),
    QV_NATIVE("putVarUInt", "(JI)V", putVarUInt),
    QV_NATIVE("putLong", "(JJ)V", putLong),
    QV_NATIVE("putLong2", "(JJJ)V", putLong2),
    QV_NATIVE("putFloat", "(JF)V", putFloat),
    QV_NATIVE("putDouble", "(JD)V", putDouble),
    QV_NATIVE("skip", "(JI)V", skip),
    QV_NATIVE("skipInt", "(J)J", skipInt),
    QV_NATIVE("fixupInt", "(JI)V", fixupInt),
    QV_NATIVE("putStackTrace", "(JI)V", putStackTrace),
};

// The three calls that frame a buffered event: the long returned by the first is the argument of
// either of the others.
const JNINativeMethod BUFFER_MANAGER_NATIVES[] = {
    QV_NATIVE("requestBuffer", "(I)J", requestBuffer),
    QV_NATIVE("releaseBuffer", "(J)V", releaseBuffer),
    QV_NATIVE("revertBuffer", "(J)V", revertBuffer),
};

// The functions take a jclass as their second parameter, so the Java methods have to be declared
// static. Object types such as BitSet or ByteBuffer arrive as a plain jobject, and only the
// signature here states what they are.
const JNINativeMethod AGENT_NATIVES[] = {
    QV_NATIVE("getLoadedClassesJVMPI", "()I", getLoadedClassesJVMPI),
    QV_NATIVE("getUnloadedClassesJVMPI", "()J", getUnloadedClassesJVMPI),
    QV_NATIVE("getTotalLoadedClassesJVMPI", "()J", getTotalLoadedClassesJVMPI),
    QV_NATIVE("getGCActivationsJVMPI", "()J", getGCActivationsJVMPI),
    QV_NATIVE("getGCCollectionTimeJVMPI", "()J", getGCCollectionTimeJVMPI),
    QV_NATIVE("tickCount", "()J", tickCount),
    QV_NATIVE("getConnectTickCount", "()J", getConnectTickCount),
    QV_NATIVE("getConnectTimeStamp", "()J", getConnectTimeStamp),
    QV_NATIVE("getTickFrequency", "()J", getTickFrequency),
    QV_NATIVE("getLibraryStatus", "()I", getLibraryStatus),
    QV_NATIVE("getCurrentThreadCpuTime", "()J", getCurrentThreadCpuTime),
    QV_NATIVE("isGettingThreadCpuTimeExpensive", "()Z", isGettingThreadCpuTimeExpensive),
    QV_NATIVE("getCurrentThreadCount", "()I", getCurrentThreadCount),
    QV_NATIVE("logNative", "(ILjava/lang/String;)V", logNative),
    QV_NATIVE("setNativeLoglevels", "(II)V", setNativeLoglevels),
    QV_NATIVE("setProcessPerformanceSubscriptions", "(Ljava/util/BitSet;)V", setProcessPerformanceSubscriptions),
    QV_NATIVE("getAbiBits", "()I", getAbiBits),
    QV_NATIVE("getOperatingSystem", "()Ljava/lang/String;", getOperatingSystem),
    QV_NATIVE("getArchitecture", "()Ljava/lang/String;", getArchitecture),
    QV_NATIVE("getNativeProperty", "(Ljava/lang/String;)Ljava/lang/String;", getNativeProperty),
    QV_NATIVE("setNativePropertiesNative", "([Ljava/lang/String;[Ljava/lang/String;)V", setNativePropertiesNative),
    QV_NATIVE("startWeakRefDump", "()Z", startWeakRefDump),
    QV_NATIVE("writeWeakRefDump", "([BJ)V", writeWeakRefDump),
    QV_NATIVE("finishWeakRefDump", "()V", finishWeakRefDump),
    QV_NATIVE("isInstrumentorConnected", "()Z", isInstrumentorConnected),
    QV_NATIVE("sendMetricBrowseData", "(Ljava/nio/ByteBuffer;I)V", sendMetricBrowseData),
    QV_NATIVE("sendStartMetricBrowse", "(II)V", sendStartMetricBrowse),
    QV_NATIVE("sendEndMetricBrowse", "()V", sendEndMetricBrowse),
    QV_NATIVE("sendAbortMetricBrowse", "(B)V", sendAbortMetricBrowse),
    QV_NATIVE("logOff", "()V", logOff),
    QV_NATIVE("startThreadSampling", "(I)V", startThreadSampling),
    QV_NATIVE("stopThreadSampling", "(I)V", stopThreadSampling),
    QV_NATIVE("getSudStackTraceElement", "(I)[Ljava/lang/String;", getSudStackTraceElement),
    QV_NATIVE("getQuorVanelThreadGroup", "()Ljava/lang/ThreadGroup;", getQuorVanelThreadGroup),
    QV_NATIVE("setThreadName", "(Ljava/lang/Thread;Ljava/lang/String;)V", setThreadName),
    QV_NATIVE("defineAdditionalAgentClass", "(Ljava/lang/ClassLoader;Ljava/lang/String;)V", defineAdditionalAgentClass),
    QV_NATIVE("publishGcNames", "(Ljava/lang/String;)V", publishGcNames),
    QV_NATIVE("fakeLoadClass", "([B)V", fakeLoadClass),
    QV_NATIVE("updateTransactionStacks", "(IJJ)V", updateTransactionStacks),
};

// Registered although both functions merely return -1, so that a Java call gets an answer and not
// an UnsatisfiedLinkError.
const JNINativeMethod CICS_NATIVES[] = {
    QV_NATIVE("endPath", "()I", endPath),
    QV_NATIVE("startLinkedPath", "([B)I", startLinkedPath),
};

#undef QV_NATIVE

// Takes the table by reference so that its length is deduced by the compiler. A pointer would not
// compile here, so the count cannot drift away from the table when rows are added or removed.
template <size_t N>
constexpr int countOf(const JNINativeMethod (&)[N]) {
    return static_cast<int>(N);
}

// Each row binds a Java class, named in JNI's slash form, to its natives and to the two texts for
// the registration. The last text contains one %d, so whoever formats it has to supply exactly one
// int. A further class needs its own row here, and getNativeClassTables then counts it by itself.
const NativeClassTable TABLES[] = {
    {"com/quorvanel/diagnostics/agent/EventSenderNative", EVENT_SENDER_NATIVES, countOf(EVENT_SENDER_NATIVES),
     "registerNatives for EventSender ...", "Could not register native methods of EventSender (%d)"},
    {"com/quorvanel/diagnostics/agent/EventBuffer", EVENT_BUFFER_NATIVES, countOf(EVENT_BUFFER_NATIVES),
     "registerNatives for EventBuffer ...", "Could not register native methods of EventBuffer (%d)"},
    {"com/quorvanel/diagnostics/agent/BufferManager", BUFFER_MANAGER_NATIVES, countOf(BUFFER_MANAGER_NATIVES),
     "registerNatives for BufferManager ...", "Could not register native methods of BufferManager (%d)"},
    {"com/quorvanel/diagnostics/agent/AgentNative", AGENT_NATIVES, countOf(AGENT_NATIVES),
     "registerNatives for AgentNative ...", "Could not register native methods of AgentNative (%d)"},
    {"com/quorvanel/diagnostics/agent/introspection/CICSIntrospection", CICS_NATIVES, countOf(CICS_NATIVES),
     "registerNatives for CICSIntrospection ...", "Could not register native methods of CICSIntrospection (%d)"},
};

// These fail the build when a row is lost or added by accident, so a deliberate change to a table
// needs the number changed as well. They check the counts only, not names or signatures.
static_assert(sizeof EVENT_SENDER_NATIVES / sizeof(JNINativeMethod) == 14, "EventSenderNative has 14 natives");
static_assert(sizeof EVENT_BUFFER_NATIVES / sizeof(JNINativeMethod) == 19, "EventBuffer has 19 natives");
static_assert(sizeof BUFFER_MANAGER_NATIVES / sizeof(JNINativeMethod) == 3, "BufferManager has 3 natives");
static_assert(sizeof AGENT_NATIVES / sizeof(JNINativeMethod) == 39, "AgentNative has 39 natives");
static_assert(sizeof CICS_NATIVES / sizeof(JNINativeMethod) == 2, "CICSIntrospection has 2 natives");

}  // namespace

// The result points to constants that live as long as the library, so the caller must not free it.
// The tables have no end marker, which makes count the only way to learn their number, currently
// 5; a null count is accepted and skipped.
const NativeClassTable* getNativeClassTables(int* count) {
    if (count != nullptr) *count = static_cast<int>(sizeof TABLES / sizeof TABLES[0]);
    return TABLES;
}

}  // namespace technology::java
