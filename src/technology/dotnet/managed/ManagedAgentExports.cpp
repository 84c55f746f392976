// The managed agent's exports of message framing, callback registration, runtime state, thread
// dumps, sampling and live-object dumps (qvdotnetagent.h). Each reaches the agent through
// Profiler::getCurrent and answers its value for a missing agent when there is none; no
// exception leaves them.
#include <qvdotnetagent.h>

#include <cinttypes>
#include <memory>
#include <new>
#include <utility>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/managed/AgentCallbacks.h"
#include "technology/dotnet/managed/DotNetController.h"
#include "technology/dotnet/managed/DotNetEventSender.h"
#include "technology/dotnet/runtime/DotNetHeap.h"
#include "technology/dotnet/runtime/thread/DotNetSamplingImpl.h"
#include "technology/shared/thread/Sampling.h"
#include "util/EntryGuard.h"
#include "util/Log.h"

namespace {

using technology::dotnet::Profiler;
using technology::dotnet::managed::AgentCallbacks;
using technology::dotnet::managed::DotNetController;
using technology::dotnet::managed::DotNetEventSender;
using technology::dotnet::runtime::DotNetHeap;
using Message = DotNetEventSender::Message;

// Goes into the entry description of each export below, beside the export's name and __LINE__, so
// that guardEntry knows which entry point it runs.
constexpr const char* EXPORTS_SOURCE = "src\\technology\\dotnet\\ManagedAgentExports";

// QvMessage is just the outward face of the sender's Message: beginMessage casts the pointer one
// way and this casts it back. Neither cast changes ownership, and a null handle stays null and is
// passed on.
DotNetEventSender::Message* messageOf(QvMessage* message) {
    return reinterpret_cast<DotNetEventSender::Message*>(message);
}

// Profiler::getDotNetEventSender without the call.
DotNetEventSender* currentSender() {
    Profiler* profiler = Profiler::getCurrent();
    // The downcast is unchecked. It relies on the profiler's event sender being a
    // DotNetEventSender, so a profiler that made another kind of sender would break the exports
    // that go through here.
    return profiler != nullptr ? static_cast<DotNetEventSender*>(profiler->getEventSender()) : nullptr;
}

// Given to guardEntry as a function rather than as a log, so the log is looked up through the
// profiler that is current at the time of the call. It must not throw, and it answers null without
// a profiler.
util::Log* agentLog() noexcept {
    Profiler* profiler = Profiler::getCurrent();
    return profiler != nullptr ? profiler->getLog() : nullptr;
}

// A write of the family: 0 without an agent.
template <typename Write>
int32_t write(Write&& body) {
    // The sender is just a gate here: the write functions are static and work on the message
    // alone. Without an agent the body does not run and the message stays untouched. A caller
    // cannot tell that 0 from the 0 of a write that failed.
    if (currentSender() == nullptr) return 0;
    return body() ? 1 : 0;
}

// A write of several values in one append (DotNetEventSender::append): the put calls of the
// message, in order.
template <typename Appends>
int32_t writeAll(QvMessage* message, Appends&& appends) {
    // Capturing by reference is enough, because write runs the lambda before it returns or not at
    // all. The put calls therefore finish while the export's arguments still exist.
    return write([&] { return DotNetEventSender::append(messageOf(message), std::forward<Appends>(appends)); });
}

// A missing configuration or missing flags count as debugging switched off. The profiler itself
// must not be null; the callers test it first.
bool isMemDumpDebug(Profiler* profiler) {
    agent::Configuration* configuration = profiler->getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugMemdumpNative;
}

// The running live-object dump, or null after the warning (prefix: the export's name).
std::shared_ptr<DotNetHeap> liveObjectDump(Profiler* profiler, const char* prefix) {
    // The shared pointer is a reference of its own: the dump stays alive through the checks and in
    // the caller's hands, even if the profiler lets go of it meanwhile.
    std::shared_ptr<DotNetHeap> heap = profiler->getHeapDump();
    // All three conditions must hold. A dump of another type, or one that has ended, is treated
    // like no dump, so late data from the managed agent is not added to it.
    if (heap != nullptr && heap->isRunning() && heap->getDumpType() == DotNetHeap::TYPE_LIVE_OBJECTS) return heap;
    util::Log* log = profiler->getLog();
    if (util::Log::isLoggable(log, util::Log::WARNING)) {
        log->log(util::Log::WARNING, "%s: got unexpected response from .NET Agent", prefix);
    }
    // The detail line needs the debug flag as well as the log level. It shows which condition
    // failed: no dump at all, or the running state and type found.
    if (isMemDumpDebug(profiler) && util::Log::isLoggable(log, util::Log::DEBUG)) {
        if (heap == nullptr) {
            log->log(util::Log::DEBUG, "%s: heapDumpObj == NULL", prefix);
        } else {
            // The state is read again for this line, so it may differ from what the check saw if
            // the dump ended or started in between.
            log->log(util::Log::DEBUG, "%s: running == %i, dumpType == %i", prefix, heap->isRunning() ? 1 : 0,
                     static_cast<int>(heap->getDumpType()));
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

// Opens a message and gives out its handle, which the write exports fill and commitMessage or
// rollbackMessage takes back. Null means that there is no agent or that the sender gave none, so
// the caller has to test the handle before writing.
__attribute__((visibility("default"))) QvMessage* beginMessage(int32_t eventType) {
    return util::guardEntry<QvMessage*>({"beginMessage", EXPORTS_SOURCE, __LINE__}, agentLog, nullptr,
                                        [&]() -> QvMessage* {
                                            DotNetEventSender* sender = currentSender();
                                            if (sender == nullptr) return nullptr;
                                            return reinterpret_cast<QvMessage*>(sender->beginMessage(eventType));
                                        });
}

// Ends the message with the sender that is current now, looked up afresh and not remembered from
// beginMessage. The event type is passed a second time because the handle is opaque here and
// nothing is read from it. The answer is 0 without an agent as well as when the sender reports
// failure.
__attribute__((visibility("default"))) int32_t commitMessage(QvMessage* message, int32_t eventType) {
    return util::guardEntry<int32_t>({"commitMessage", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        DotNetEventSender* sender = currentSender();
        if (sender == nullptr) return 0;
        return sender->commitMessage(messageOf(message), eventType) ? 1 : 0;
    });
}

// The counterpart of commitMessage for a message that is to be dropped, with the same arguments
// and answers. If the agent has gone meanwhile, the answer is 0 and the message is not touched.
__attribute__((visibility("default"))) int32_t rollbackMessage(QvMessage* message, int32_t eventType) {
    return util::guardEntry<int32_t>({"rollbackMessage", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        DotNetEventSender* sender = currentSender();
        if (sender == nullptr) return 0;
        return sender->rollbackMessage(messageOf(message), eventType) ? 1 : 0;
    });
}

// The value arrives as a 32-bit integer, like the other byte exports' values, and is passed on at
// that width; narrowing it is left to writeByte. The answer is 1 for a value written, and 0 for a
// failed write or a missing agent.
__attribute__((visibility("default"))) int32_t writeByteToNative(QvMessage* message, int32_t value) {
    return util::guardEntry<int32_t>({"writeByteToNative", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        return write([&] { return DotNetEventSender::writeByte(messageOf(message), value); });
    });
}

// Both values go over in a single call, which saves the managed side a second transition into
// native code and a second look for the agent.
__attribute__((visibility("default"))) int32_t writeByte2ToNative(QvMessage* message, int32_t v1, int32_t v2) {
    return util::guardEntry<int32_t>({"writeByte2ToNative", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        return write([&] { return DotNetEventSender::writeByte2(messageOf(message), v1, v2); });
    });
}

__attribute__((visibility("default"))) int32_t writeByte3ToNative(QvMessage* message, int32_t v1, int32_t v2,
                                                                  int32_t v3) {
    return util::guardEntry<int32_t>({"writeByte3ToNative", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        return write([&] { return DotNetEventSender::writeByte3(messageOf(message), v1, v2, v3); });
    });
}

// Built from two pairs inside one append, so the four bytes land in the order v1 to v4 and share
// one result.
__attribute__((visibility("default"))) int32_t writeByte4ToNative(QvMessage* message, int32_t v1, int32_t v2,
                                                                  int32_t v3, int32_t v4) {
    return util::guardEntry<int32_t>({"writeByte4ToNative", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        return writeAll(message, [&](Message& m) {
            // The casts keep the low eight bits: 0x1FF is written as 0xFF, and so is -1.
            m.putBytes2(static_cast<uint8_t>(v1), static_cast<uint8_t>(v2));
            m.putBytes2(static_cast<uint8_t>(v3), static_cast<uint8_t>(v4));
        });
    });
}

__attribute__((visibility("default"))) int32_t writeShortToNative(QvMessage* message, int32_t value) {
    return util::guardEntry<int32_t>({"writeShortToNative", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        return write([&] { return DotNetEventSender::writeShort(messageOf(message), value); });
    });
}

// One of the writes of a single value: the sender's static function does the encoding, and this
// export adds the guard, the test for an agent and the turn from bool into 1 or 0.
__attribute__((visibility("default"))) int32_t writeIntToNative(QvMessage* message, int32_t value) {
    return util::guardEntry<int32_t>({"writeIntToNative", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        return write([&] { return DotNetEventSender::writeInt(messageOf(message), value); });
    });
}

__attribute__((visibility("default"))) int32_t writeInt2ToNative(QvMessage* message, int32_t v1, int32_t v2) {
    return util::guardEntry<int32_t>({"writeInt2ToNative", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        return write([&] { return DotNetEventSender::writeInt2(messageOf(message), v1, v2); });
    });
}

// Three values are put as a pair and a single one, in argument order. The reader of the message
// depends on that order, so the two put calls must not be swapped.
__attribute__((visibility("default"))) int32_t writeInt3ToNative(QvMessage* message, int32_t v1, int32_t v2,
                                                                 int32_t v3) {
    return util::guardEntry<int32_t>({"writeInt3ToNative", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        return writeAll(message, [&](Message& m) {
            m.putInt2(v1, v2);
            m.putInt(v3);
        });
    });
}

// Takes a signed value; writeVarUIntToNative is the unsigned sister, and a reader has to know
// which of the two was used.
__attribute__((visibility("default"))) int32_t writeVarIntToNative(QvMessage* message, int32_t value) {
    return util::guardEntry<int32_t>({"writeVarIntToNative", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        return write([&] { return DotNetEventSender::writeVarInt(messageOf(message), value); });
    });
}

__attribute__((visibility("default"))) int32_t writeVarInt2ToNative(QvMessage* message, int32_t v1, int32_t v2) {
    return util::guardEntry<int32_t>({"writeVarInt2ToNative", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        return write([&] { return DotNetEventSender::writeVarInt2(messageOf(message), v1, v2); });
    });
}

// Made like writeInt3ToNative, a pair and then a single value in one append, but with the
// variable-length puts.
__attribute__((visibility("default"))) int32_t writeVarInt3ToNative(QvMessage* message, int32_t v1, int32_t v2,
                                                                    int32_t v3) {
    return util::guardEntry<int32_t>({"writeVarInt3ToNative", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        return writeAll(message, [&](Message& m) {
            m.putVarInt2(v1, v2);
            m.putVarInt(v3);
        });
    });
}

// The parameter is unsigned so that large values keep their meaning on the way: 0xFFFFFFFF arrives
// as 4294967295 and not as -1.
__attribute__((visibility("default"))) int32_t writeVarUIntToNative(QvMessage* message, uint32_t value) {
    return util::guardEntry<int32_t>({"writeVarUIntToNative", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        return write([&] { return DotNetEventSender::writeVarUInt(messageOf(message), value); });
    });
}

__attribute__((visibility("default"))) int32_t writeLongToNative(QvMessage* message, int64_t value) {
    return util::guardEntry<int32_t>({"writeLongToNative", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        return write([&] { return DotNetEventSender::writeLong(messageOf(message), value); });
    });
}

// Two separate putLong calls under one append, so both values share one result: the caller gets a
// single 1 or 0 and not one for each.
__attribute__((visibility("default"))) int32_t writeLong2ToNative(QvMessage* message, int64_t v1, int64_t v2) {
    return util::guardEntry<int32_t>({"writeLong2ToNative", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        return writeAll(message, [&](Message& m) {
            m.putLong(v1);
            m.putLong(v2);
        });
    });
}

// Goes straight to the static function without looking for a sender, unlike the write exports. The
// 64-bit result has the type that fixupInt takes as its address, and 0 is the answer when an
// exception is caught.
__attribute__((visibility("default"))) int64_t skipInt(QvMessage* message) {
    return util::guardEntry<int64_t>({"skipInt", EXPORTS_SOURCE, __LINE__}, agentLog, 0,
                                     [&]() -> int64_t { return DotNetEventSender::skipInt(messageOf(message)); });
}

// Works from the address alone: no message is passed and no sender is looked up, and the
// function's own result is returned unchanged.
__attribute__((visibility("default"))) int32_t fixupInt(int64_t address, int32_t value) {
    return util::guardEntry<int32_t>({"fixupInt", EXPORTS_SOURCE, __LINE__}, agentLog, 0,
                                     [&]() -> int32_t { return DotNetEventSender::fixupInt(address, value); });
}

// Registers one set of seven callbacks and returns the controller's result, the number that
// unregisterCallbacks later takes to remove the set. The answer is -1 without an agent or
// controller, when memory runs out, and when another exception is caught.
__attribute__((visibility("default"))) int64_t registerCallbacks(QvStringCallback onString, QvSensorCallback onSensor,
                                                                 QvIntCallback onInt, QvLongCallback onLong,
                                                                 QvBoolCallback onBool, QvIntArrayCallback onIntArray,
                                                                 QvBlockCallback onBlock) {
    return util::guardEntry({"registerCallbacks", EXPORTS_SOURCE, __LINE__}, agentLog, int64_t{-1}, [&]() -> int64_t {
        Profiler* profiler = Profiler::getCurrent();
        DotNetController* controller = profiler != nullptr ? profiler->getDotNetController() : nullptr;
        if (controller == nullptr) return -1;
        // The order here is the slot order that AgentCallbacks reads, so a new callback has to
        // take the same place in both. The casts erase the real signatures; each pointer must be
        // cast back to its own type before it is called, as a call through the wrong type is
        // undefined.
        AgentCallbacks::Function functions[AgentCallbacks::COUNT] = {
            reinterpret_cast<AgentCallbacks::Function>(onString),
            reinterpret_cast<AgentCallbacks::Function>(onSensor),
            reinterpret_cast<AgentCallbacks::Function>(onInt),
            reinterpret_cast<AgentCallbacks::Function>(onLong),
            reinterpret_cast<AgentCallbacks::Function>(onBool),
            reinterpret_cast<AgentCallbacks::Function>(onIntArray),
            reinterpret_cast<AgentCallbacks::Function>(onBlock)};
        // Caught here and not left to guardEntry, so that running out of memory gets a log line of
        // its own. The profiler cannot be null in the handler, because the controller came from
        // it.
        try {
            return controller->registerCallbacks(functions);
        } catch (const std::bad_alloc&) {
            util::Log* log = profiler->getLog();
            if (util::Log::isLoggable(log, util::Log::SEVERE)) {
                log->log(util::Log::SEVERE, "::registerCallbacks(): Out of memory.");
            }
            return -1;
        }
    });
}

// Takes the number that registerCallbacks returned. Without an agent or controller there is
// nothing to remove and the call does nothing.
__attribute__((visibility("default"))) void unregisterCallbacks(int32_t id) {
    util::guardEntry({"unregisterCallbacks", EXPORTS_SOURCE, __LINE__}, agentLog, [&] {
        Profiler* profiler = Profiler::getCurrent();
        DotNetController* controller = profiler != nullptr ? profiler->getDotNetController() : nullptr;
        if (controller != nullptr) controller->unregisterCallbacks(id);
    });
}

__attribute__((visibility("default"))) int32_t isRuntimeSuspended(void) {
    return util::guardEntry<int32_t>({"isRuntimeSuspended", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
        Profiler* profiler = Profiler::getCurrent();
        // The && binds before the ?:, so a missing profiler and a runtime that is not suspended
        // both give 0.
        return profiler != nullptr && profiler->isRuntimeSuspended() ? 1 : 0;
    });
}

__attribute__((visibility("default"))) int32_t isManagedAgentInitializationPossible(void) {
    return util::guardEntry<int32_t>(
        {"isManagedAgentInitializationPossible", EXPORTS_SOURCE, __LINE__}, agentLog, 0, [&]() -> int32_t {
            Profiler* profiler = Profiler::getCurrent();
            // Asked once and kept, so that the logged answer and the returned one are the same
            // even if the profiler's state changes in between. Without a profiler the answer is 0
            // and no line is logged.
            const bool possible = profiler != nullptr && profiler->isManagedAgentInitializationPossible();
            if (profiler != nullptr) {
                util::Log* log = profiler->getLog();
                if (util::Log::isLoggable(log, util::Log::DEBUG)) {
                    log->log(util::Log::DEBUG, "Profiler::getIsManagedAgentInitializationPossible - %s",
                             possible ? "TRUE" : "FALSE");
                }
            }
            return possible ? 1 : 0;
        });
}

// First step of a thread dump: one call passes one sample, with its AppDomain, to the runtime
// events. The arrays go on as raw pointers with their counts beside them; nothing is copied or
// checked here, so the counts must fit the arrays.
__attribute__((visibility("default"))) void threadDumpSampled(int32_t appDomainId, int32_t threadId, const char* name,
                                                              const char* group, int32_t index, int32_t state,
                                                              int64_t time, int32_t frameCount,
                                                              const char* const* frames, int32_t lockCount,
                                                              const int64_t* lockIds, const int32_t* waiterCounts,
                                                              const int64_t* const* waiterIds) {
    util::guardEntry({"threadDumpSampled", EXPORTS_SOURCE, __LINE__}, agentLog, [&] {
        if (Profiler* profiler = Profiler::getCurrent()) {
            profiler->getRuntimeEvents().addThreadDumpSample(appDomainId, threadId, name, group, index, state, time,
                                                             frameCount, frames, lockCount, lockIds, waiterCounts,
                                                             waiterIds);
        }
    });
}

// Second step: says that the given AppDomain has delivered its samples, so it belongs after that
// AppDomain's threadDumpSampled calls.
__attribute__((visibility("default"))) void threadDumpSampleDone(int32_t appDomainId) {
    util::guardEntry({"threadDumpSampleDone", EXPORTS_SOURCE, __LINE__}, agentLog, [&] {
        if (Profiler* profiler = Profiler::getCurrent()) profiler->getRuntimeEvents().finishThreadDump(appDomainId);
    });
}

// Last step, for the dump as a whole: it takes no AppDomain.
__attribute__((visibility("default"))) void sendThreadDumpSampleFinished(void) {
    util::guardEntry({"sendThreadDumpSampleFinished", EXPORTS_SOURCE, __LINE__}, agentLog, [&] {
        if (Profiler* profiler = Profiler::getCurrent()) profiler->getRuntimeEvents().sendThreadDumpEnd();
    });
}

__attribute__((visibility("default"))) int32_t getMethodIndex(int32_t methodId, int32_t value,
                                                              const char16_t* methodName, const char16_t* signature,
                                                              const char16_t* className) {
    return util::guardEntry({"getMethodIndex", EXPORTS_SOURCE, __LINE__}, agentLog, int32_t{-1}, [&]() -> int32_t {
        Profiler* profiler = Profiler::getCurrent();
        if (profiler == nullptr) return -1;
        // The UTF-16 texts go over as byte pointers with their contents unchanged. The receiver
        // must read them as UTF-16: on a little-endian machine "Main" starts with the bytes 4D 00,
        // so a byte-wise strlen would answer 1.
        return profiler->getMethodIndex(methodId, value, reinterpret_cast<const char*>(methodName),
                                        reinterpret_cast<const char*>(signature),
                                        reinterpret_cast<const char*>(className));
    });
}

__attribute__((visibility("default"))) void cleanupTransactions(const int32_t* transactionIds, int32_t count) {
    util::guardEntry({"cleanupTransactions", EXPORTS_SOURCE, __LINE__}, agentLog, [&] {
        if (Profiler* profiler = Profiler::getCurrent()) profiler->cleanupTransactions(nullptr, transactionIds, count);
    });
}

__attribute__((visibility("default"))) void threadSampled(const void* sample, int64_t first, int64_t second) {
    util::guardEntry({"threadSampled", EXPORTS_SOURCE, __LINE__}, agentLog, [&] {
        if (Profiler* profiler = Profiler::getCurrent())
            profiler->addThreadSample(const_cast<void*>(sample), first, second);
    });
}

// The second parameter is ignored but has to stay: callers pass arguments by position, and without
// it first and second would each be read from the wrong place.
__attribute__((visibility("default"))) void transactionSampled(const void* sample, intptr_t /*unused*/, intptr_t first,
                                                               intptr_t second) {
    util::guardEntry({"transactionSampled", EXPORTS_SOURCE, __LINE__}, agentLog, [&] {
        if (Profiler* profiler = Profiler::getCurrent()) {
            profiler->addTransactionSample(const_cast<void*>(sample), first, second);
        }
    });
}

__attribute__((visibility("default"))) uint8_t registerThread(int32_t threadId, const char16_t* name,
                                                              const char16_t* group) {
    return util::guardEntry({"registerThread", EXPORTS_SOURCE, __LINE__}, agentLog, uint8_t{0}, [&]() -> uint8_t {
        Profiler* profiler = Profiler::getCurrent();
        if (profiler == nullptr) return 0;
        // The record lives on this stack frame and borrows the caller's name and group, so
        // registerThread must take what it needs before it returns and not keep the record's
        // address.
        technology::dotnet::runtime::thread::ThreadRecord record{name, group};
        return profiler->registerThread(threadId, &record) ? 1 : 0;
    });
}

__attribute__((visibility("default"))) uint8_t endAmbientSampling(void) {
    return util::guardEntry({"endAmbientSampling", EXPORTS_SOURCE, __LINE__}, agentLog, uint8_t{0}, [&]() -> uint8_t {
        Profiler* profiler = Profiler::getCurrent();
        technology::shared::thread::Sampling* sampling = profiler != nullptr ? profiler->getSampling() : nullptr;
        // 0 stands for three cases: no agent, no sampling object, or an end that was not sent.
        return sampling != nullptr && sampling->sendSamplingEnd() ? 1 : 0;
    });
}

__attribute__((visibility("default"))) void writeWeakRefDumpToNative(const void* bytes, int64_t length) {
    util::guardEntry({"writeWeakRefDumpToNative", EXPORTS_SOURCE, __LINE__}, agentLog, [&] {
        Profiler* profiler = Profiler::getCurrent();
        if (profiler == nullptr) return;
        const std::shared_ptr<DotNetHeap> heap = liveObjectDump(profiler, "writeWeakRefDumpToNative");
        // No message is needed here, since liveObjectDump has already logged the warning.
        if (heap == nullptr) return;
        util::Log* log = profiler->getLog();
        if (isMemDumpDebug(profiler) && util::Log::isLoggable(log, util::Log::DEBUG)) {
            log->log(util::Log::DEBUG, "writeWeakRefDumpToNative: got response from .NET Agent: len = %" PRId64,
                     length);
        }
        heap->writeWeakRefDump(bytes, length);
    });
}

// Closes what the writeWeakRefDumpToNative calls delivered, after the same check: with no
// live-object dump running, it leaves a warning and sends no end.
__attribute__((visibility("default"))) void finishWeakRefDumpToNative(void) {
    util::guardEntry({"finishWeakRefDumpToNative", EXPORTS_SOURCE, __LINE__}, agentLog, [&] {
        Profiler* profiler = Profiler::getCurrent();
        if (profiler == nullptr) return;
        const std::shared_ptr<DotNetHeap> heap = liveObjectDump(profiler, "finishWeakRefDumpToNative");
        // The last awaited agent's end has the profiler forget the dump; this reference is the
        // last one then.
        if (heap != nullptr) heap->sendWeakReferencesEnd();
    });
}

}  // extern "C"
