// The managed agent's exports of the agent's state, identifiers, clocks, logging, path events and
// notifications (qvdotnetagent.h). Each reaches the agent through Profiler::getCurrent and
// answers its value for a missing agent when there is none; no exception leaves them.
#include <qvdotnetagent.h>

#include <apr_strings.h>

#include <cstring>
#include <string>

#include "agent/InstrumentorClient.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/event/EventPayload.h"
#include "agent/communication/event/SendArguments.h"
#include "platform/ProcessTimes.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/managed/ManagedAgentBridge.h"
#include "technology/dotnet/runtime/DotNetThreadMap.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/TimeProvider.h"

namespace {

using technology::dotnet::Profiler;
namespace event = agent::communication::event;

// Names the place of the exports for guardEntry, together with each export's name and line.
constexpr const char* SOURCE = "src\\technology\\dotnet\\ManagedAgentServiceExports";
// The character set of UTF-16 texts handed to the event sender.
constexpr uint16_t CCSID_UTF16 = 1203;
// Longest UTF-16 text taken from the managed agent, in units.
constexpr size_t MAX_TEXT_UNITS = 1 << 20;

// Handed to guardEntry as a function and also used by the log exports. It is noexcept, and null
// means that there is no profiler or that the profiler has no log.
util::Log* currentLog() noexcept {
    Profiler* profiler = Profiler::getCurrent();
    return profiler != nullptr ? profiler->getLog() : nullptr;
}

// Null covers both a missing profiler and a profiler without a sender, so callers need a single
// test.
agent::communication::EventSender* currentEventSender() {
    Profiler* profiler = Profiler::getCurrent();
    return profiler != nullptr ? profiler->getEventSender() : nullptr;
}

// A zero-terminated UTF-16 text as the event sender takes it: its bytes and character set; a
// null text is the empty text.
util::StringParam utf16Param(const char16_t* text) {
    // Static because the returned parameter points to it after this function has returned; a local
    // array would be gone by then.
    static const char16_t empty[1] = {0};
    if (text == nullptr) text = empty;
    // The scan stops at the first zero or at 1048576 units, so a longer text is cut there. The
    // limit also keeps the byte length, at most 2097152, far inside an int32_t.
    size_t units = 0;
    while (units < MAX_TEXT_UNITS && text[units] != 0) ++units;
    // The length is in bytes and leaves out the terminator: u"abc" has 3 units and gives 6. The
    // text is not copied, so the result is good just as long as the caller's memory is.
    return util::StringParam{reinterpret_cast<const char*>(text), static_cast<int32_t>(units * 2), CCSID_UTF16};
}

// Shared body of the dnlog exports. They all run under the one entry name "dnlog", so the name
// does not tell the levels apart.
void logAt(int32_t level, const char* text) {
    util::guardEntry({"dnlog", SOURCE, __LINE__}, currentLog, [&] {
        util::Log* log = currentLog();
        // A null text is dropped before the level is looked at, and a level that is not enabled
        // ends the call before any output is made.
        if (text == nullptr || !util::Log::isLoggable(log, level)) return;
        // The line's own origin; the log's default stays for every other thread.
        log->logText(level, text, util::Log::ORIGIN_DOTNET);
    });
}

// An event export's body: 1 when the event was written.
template <typename Body>
int32_t sendEvent(const char* name, int line, Body&& body) noexcept {
    // The line comes in as a parameter because __LINE__ written here would give this same place
    // for every event export.
    return util::guardEntry({name, SOURCE, line}, currentLog, int32_t{0}, [&]() -> int32_t {
        // The sender is tested once here, so a body receives a reference and needs no null check
        // of its own. Without a sender the body is not run, and no arguments are built for an
        // event that could not be sent.
        agent::communication::EventSender* sender = currentEventSender();
        if (sender == nullptr) return 0;
        return body(*sender) ? 1 : 0;
    });
}

}  // namespace

extern "C" {

// --- state, identity and properties ----------------------------------------------------------

__attribute__((visibility("default"))) int32_t isAgentActiveNative(void) {
    // Activity is read from the .NET configuration on each call and not cached, so a change shows
    // at the next call. No profiler or no configuration counts as inactive.
    return util::guardEntry<int32_t>({"isAgentActiveNative", SOURCE, __LINE__}, currentLog, 0, [&]() -> int32_t {
        Profiler* profiler = Profiler::getCurrent();
        technology::dotnet::DotNetConfiguration* configuration =
            profiler != nullptr ? profiler->getDotNetConfiguration() : nullptr;
        return configuration != nullptr && configuration->isActive() ? 1 : 0;
    });
}

// The profiler's id is handed over as a signed 32-bit number, with -1 as the answer when there is
// no agent.
__attribute__((visibility("default"))) int32_t getAgentIDNative(void) {
    return util::guardEntry({"getAgentIDNative", SOURCE, __LINE__}, currentLog, int32_t{-1}, []() -> int32_t {
        Profiler* profiler = Profiler::getCurrent();
        return profiler != nullptr ? static_cast<int32_t>(profiler->getAgentId()) : -1;
    });
}

// Copies the value of a build property into the caller's buffer and returns the number of
// characters copied, without the terminator. With a size of 4, the value "abcdef" leaves "abc" in
// the buffer, returns 3 and logs a warning. A 0 can mean a bad argument, an unknown property or an
// empty value.
__attribute__((visibility("default"))) int32_t getNativeProperty(const char* name, char* buffer, int32_t size) {
    return util::guardEntry({"getNativeProperty", SOURCE, __LINE__}, currentLog, int32_t{0}, [&]() -> int32_t {
        Profiler* profiler = Profiler::getCurrent();
        // A size below 1 is refused because there would be no room even for the terminator.
        if (profiler == nullptr || name == nullptr || buffer == nullptr || size < 1) return 0;
        util::String value;
        // For an unknown property the buffer is left as it was, so the caller must look at the
        // result before reading it.
        if (!profiler->getBuildInfo(name, value)) return 0;
        // apr_cpystrn copies at most size - 1 characters and terminates the buffer even when it
        // cuts the value, which the strlen on the next line relies on.
        apr_cpystrn(buffer, value.c_str(), static_cast<apr_size_t>(size));
        const int32_t copied = static_cast<int32_t>(std::strlen(buffer));
        // Fewer characters in the buffer than in the value means that the size was too small. The
        // shortened text is still returned as a result, with the warning as the sign of it.
        if (copied < value.length()) {
            util::Log* log = profiler->getLog();
            if (util::Log::isLoggable(log, util::Log::WARNING)) {
                log->log(util::Log::WARNING, "getNativeProperty: property '%s' truncated", name);
            }
        }
        return copied;
    });
}

// Gathers the managed side's name and value pairs into one Properties object and sends them in a
// single call. Both arrays must hold at least count entries, as the loop reads them by the same
// index.
__attribute__((visibility("default"))) void setNativePropertiesNative(int32_t count, const char* const* names,
                                                                      const char* const* values) {
    util::guardEntry({"setNativePropertiesNative", SOURCE, __LINE__}, currentLog, [&] {
        Profiler* profiler = Profiler::getCurrent();
        if (profiler == nullptr || count <= 0 || names == nullptr || values == nullptr) return;
        agent::InstrumentorClient* client = profiler->getInstrumentorClient();
        if (client == nullptr) return;
        // A local object that ends with this call; sendAgentProperties has to be done with it by
        // the time it returns.
        util::Properties properties(profiler->getPool(), "Property_Properties");
        for (int32_t i = 0; i < count; ++i) {
            // A null name skips its pair, while a null value is stored as the empty text, so that
            // the name still arrives. If every name is null, an empty set is sent.
            if (names[i] != nullptr) properties.put(names[i], values[i] != nullptr ? values[i] : "");
        }
        client->sendAgentProperties(properties);
    });
}

__attribute__((visibility("default"))) int32_t getInstrumentationState(void) {
    return util::guardEntry<int32_t>({"getInstrumentationState", SOURCE, __LINE__}, currentLog, -1, [&]() -> int32_t {
        Profiler* profiler = Profiler::getCurrent();
        // The profiler's own state value is passed through unchanged; -1 is what this export adds
        // for a missing agent.
        return profiler != nullptr ? profiler->getInstrumentationState() : -1;
    });
}

__attribute__((visibility("default"))) int32_t isEventSenderChannelActive(void) {
    return util::guardEntry<int32_t>({"isEventSenderChannelActive", SOURCE, __LINE__}, currentLog, 0, [&]() -> int32_t {
        agent::communication::EventSender* sender = currentEventSender();
        // Needs both a sender and enabled communication. It tells the state at this moment, so an
        // event sent right after a 1 can still fail and its own result has to be looked at.
        return sender != nullptr && sender->isCommunicationEnabled() ? 1 : 0;
    });
}

__attribute__((visibility("default"))) int32_t getNativeConsoleLogLevel(void) {
    // NONE serves both as the answer without a log and as the fallback for a caught exception, so
    // the managed side sees a valid level in either case.
    return util::guardEntry<int32_t>({"getNativeConsoleLogLevel", SOURCE, __LINE__}, currentLog, util::Log::NONE,
                                     [&]() -> int32_t {
                                         util::Log* log = currentLog();
                                         return log != nullptr ? log->getConsoleLevel() : util::Log::NONE;
                                     });
}

__attribute__((visibility("default"))) int32_t getNativeLogfileLogLevel(void) {
    return util::guardEntry<int32_t>({"getNativeLogfileLogLevel", SOURCE, __LINE__}, currentLog, util::Log::NONE,
                                     [&]() -> int32_t {
                                         util::Log* log = currentLog();
                                         // The file level is kept apart from the console level, so
                                         // the managed side has to ask for both to know whether a
                                         // line would be written anywhere.
                                         return log != nullptr ? log->getFileLevel() : util::Log::NONE;
                                     });
}

// --- identifiers -----------------------------------------------------------------------------

__attribute__((visibility("default"))) int32_t CreateSerialNoNative(void) {
    // There are two answers that are not numbers: 0 without an agent, and -1 from the bridge while
    // it gives none. Real serial numbers start at 1, so a caller can test for a value above 0.
    return util::guardEntry({"CreateSerialNoNative", SOURCE, __LINE__}, currentLog, int32_t{0}, []() -> int32_t {
        Profiler* profiler = Profiler::getCurrent();
        return profiler != nullptr ? profiler->getManagedAgentBridge().createSerialNumber() : 0;
    });
}

__attribute__((visibility("default"))) int64_t getInstanceId(void) {
    return util::guardEntry({"getInstanceId", SOURCE, __LINE__}, currentLog, int64_t{-1}, []() -> int64_t {
        Profiler* profiler = Profiler::getCurrent();
        // The first id is 0, so 0 is a real answer here and -1 is the one for a missing agent or a
        // bridge that is not prepared.
        return profiler != nullptr ? profiler->getManagedAgentBridge().nextInstanceId() : -1;
    });
}

__attribute__((visibility("default"))) int32_t getNextStringCacheID(void) {
    return util::guardEntry({"getNextStringCacheID", SOURCE, __LINE__}, currentLog, int32_t{-1}, []() -> int32_t {
        Profiler* profiler = Profiler::getCurrent();
        // The bridge answers -1 as well before its mutex is made, so one test covers both cases.
        return profiler != nullptr ? profiler->getManagedAgentBridge().nextStringCacheId() : -1;
    });
}

__attribute__((visibility("default"))) int32_t getNextNativePoolID(void) {
    return util::guardEntry<int32_t>({"getNextNativePoolID", SOURCE, __LINE__}, currentLog, -1, [&]() -> int32_t {
        Profiler* profiler = Profiler::getCurrent();
        // These ids come from a plain atomic counter that needs no preparation: they are given as
        // soon as there is a profiler, starting with 1.
        return profiler != nullptr ? profiler->getManagedAgentBridge().nextNativePoolId() : -1;
    });
}

__attribute__((visibility("default"))) int32_t getNativeNextTagID(void) {
    return util::guardEntry<int32_t>({"getNativeNextTagID", SOURCE, __LINE__}, currentLog, 0, [&]() -> int32_t {
        Profiler* profiler = Profiler::getCurrent();
        // Starts at 0, which is also the answer without an agent, so the value alone does not tell
        // the two apart.
        return profiler != nullptr ? profiler->getManagedAgentBridge().nextNativeTagId() : 0;
    });
}

// --- clocks and CPU time ---------------------------------------------------------------------

__attribute__((visibility("default"))) int64_t getTickFrequencyNative(void) {
    // Goes with tickCountNative: both ask the same time provider, and a difference of ticks needs
    // this frequency to become a time. Without a provider the answer is 0, so a caller has to test
    // it before dividing.
    return util::guardEntry<int64_t>({"getTickFrequencyNative", SOURCE, __LINE__}, currentLog, 0, [&]() -> int64_t {
        Profiler* profiler = Profiler::getCurrent();
        util::TimeProvider* time = profiler != nullptr ? profiler->getTimeProvider() : nullptr;
        return time != nullptr ? static_cast<int64_t>(time->getFrequency()) : 0;
    });
}

__attribute__((visibility("default"))) int64_t tickCountNative(void) {
    return util::guardEntry<int64_t>({"tickCountNative", SOURCE, __LINE__}, currentLog, 0, [&]() -> int64_t {
        Profiler* profiler = Profiler::getCurrent();
        util::TimeProvider* time = profiler != nullptr ? profiler->getTimeProvider() : nullptr;
        // Raw ticks of the time provider; 0 stands for no provider and should not be used as a
        // start time.
        return time != nullptr ? time->getTicks() : 0;
    });
}

__attribute__((visibility("default"))) int64_t getCurrentThreadCpuTimeNative(void) {
    return util::guardEntry<int64_t>(
        {"getCurrentThreadCpuTimeNative", SOURCE, __LINE__}, currentLog, 0, [&]() -> int64_t {
            Profiler* profiler = Profiler::getCurrent();
            util::TimeProvider* time = profiler != nullptr ? profiler->getTimeProvider() : nullptr;
            // Asks the time provider without naming a thread. A missing provider gives 0 here,
            // whereas getThreadCpuTimeNative answers -1 on failure.
            return time != nullptr ? time->getThreadCpuTime() : 0;
        });
}

// Reads a thread's CPU time in two steps: the thread map turns the runtime's thread id into an
// operating system id, and ProcessTimes reads the nanoseconds for that one. The answer is -1
// without an agent or map and for an unknown thread; a negative result of the reading is passed
// on.
__attribute__((visibility("default"))) int64_t getThreadCpuTimeNative(int64_t threadId) {
    return util::guardEntry({"getThreadCpuTimeNative", SOURCE, __LINE__}, currentLog, int64_t{-1}, [&]() -> int64_t {
        Profiler* profiler = Profiler::getCurrent();
        technology::dotnet::runtime::DotNetThreadMap* map = profiler != nullptr ? profiler->getThreadMap() : nullptr;
        if (map == nullptr) return -1;
        technology::dotnet::runtime::DotNetThreadMap::ThreadEntry entry;
        util::Log* log = profiler->getLog();
        // The entry is filled into a local, so the reading below works from that and not from the
        // map. An id that is not in the map is logged at DEBUG, while a failed reading further
        // down gets a WARNING.
        if (!map->getThreadEntry(static_cast<uint64_t>(threadId), entry)) {
            if (util::Log::isLoggable(log, util::Log::DEBUG)) {
                log->log(util::Log::DEBUG,
                         "getThreadCpuTimeNative.getThreadEntry failed for threadId:  %" APR_INT64_T_FMT, threadId);
            }
            return -1;
        }
        const int64_t nanos =
            platform::ProcessTimes::system().threadCpuTimeNanos(static_cast<int32_t>(entry.osThreadId));
        // The thread was in the map, but its time could not be read, for example because it ended
        // after the lookup. The negative value still goes back, so callers should test for below 0
        // and not just for -1.
        if (nanos < 0 && util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING,
                     "getThreadCpuTimeNative.GetThreadTimes failed:  error: thread %u cannot be read",
                     static_cast<unsigned>(entry.osThreadId));
        }
        return nanos;
    });
}

__attribute__((visibility("default"))) int64_t getGCActivations(void) {
    return util::guardEntry<int64_t>({"getGCActivations", SOURCE, __LINE__}, currentLog, 0, [&]() -> int64_t {
        Profiler* profiler = Profiler::getCurrent();
        // The qualified name calls SharedAgent's version directly: a version of the same name in
        // Profiler is passed over, and there is no virtual dispatch.
        return profiler != nullptr ? profiler->SharedAgent::getGCActivations() : 0;
    });
}

// --- logging ---------------------------------------------------------------------------------

__attribute__((visibility("default"))) void dnlog_debug(const char* text) { logAt(util::Log::DEBUG, text); }
// The level is fixed by which export is called, so the managed side needs no table of level
// numbers. A null text is ignored by logAt.
__attribute__((visibility("default"))) void dnlog_severe(const char* text) { logAt(util::Log::SEVERE, text); }
__attribute__((visibility("default"))) void dnlog_warning(const char* text) { logAt(util::Log::WARNING, text); }
__attribute__((visibility("default"))) void dnlog_info(const char* text) { logAt(util::Log::INFO, text); }
__attribute__((visibility("default"))) void dnlog_fine(const char* text) { logAt(util::Log::FINE, text); }
__attribute__((visibility("default"))) void dnlog_finer(const char* text) { logAt(util::Log::FINER, text); }
__attribute__((visibility("default"))) void dnlog_finest(const char* text) { logAt(util::Log::FINEST, text); }

// --- path and event exports ------------------------------------------------------------------

__attribute__((visibility("default"))) int32_t sendStartRootPathEvent(int32_t tagId, const char16_t* tagInfo,
                                                                      uint8_t kind, int32_t value, const char16_t* text,
                                                                      int32_t cross1, int32_t cross2, int32_t cross3,
                                                                      int32_t cross4, const char16_t* customTag) {
    // Starts a root path: the arguments are collected in a local structure and sent before the
    // call returns, so the texts can stay in the caller's memory.
    return sendEvent("sendStartRootPathEvent", __LINE__, [&](agent::communication::EventSender& sender) {
        event::StartRootPathArguments arguments;
        arguments.tagId = tagId;
        arguments.tagInfo = utf16Param(tagInfo);
        arguments.kind = kind;
        arguments.value = value;
        arguments.text = utf16Param(text);
        // The export has no parameter for a tick count, so the field is set to 0 explicitly.
        arguments.tickCount = 0;
        arguments.cross[0] = cross1;
        arguments.cross[1] = cross2;
        arguments.cross[2] = cross3;
        arguments.cross[3] = cross4;
        // The custom tag is a text here, converted like the others and then taken apart into
        // pointer, length and character set, because the structure has separate fields for them.
        // The length is in bytes: u"ab" gives 4, and a null tag gives 0.
        const util::StringParam tag = utf16Param(customTag);
        arguments.customTagKind = event::StartRootPathArguments::CUSTOM_TAG_TEXT;
        arguments.customTag = tag.text;
        arguments.customTagLength = tag.length;
        arguments.customTagTag = static_cast<int16_t>(CCSID_UTF16);
        return sender.send(arguments);
    });
}

__attribute__((visibility("default"))) int32_t sendStartPathEvent(int32_t tagId, int32_t prevAgentId, int32_t prevTagId,
                                                                  int32_t prevTagHopCount, int32_t rootAgentId,
                                                                  int32_t rootTagId, uint8_t originCode,
                                                                  int32_t threadId, const void* customTag,
                                                                  int32_t customTagLength, const char16_t* name,
                                                                  int32_t linked) {
    return sendEvent("sendStartPathEvent", __LINE__, [&](agent::communication::EventSender& sender) {
        // Fills the fields that both kinds of event share. The linked kind derives from the plain
        // one, so one lambda taking the base type serves both and they cannot drift apart.
        auto fill = [&](event::StartPathArguments& arguments) {
            arguments.tagId = tagId;
            arguments.prevAgentId = prevAgentId;
            arguments.prevTagId = prevTagId;
            arguments.prevTagHopCount = prevTagHopCount;
            arguments.rootAgentId = rootAgentId;
            arguments.rootTagId = rootTagId;
            arguments.originCode = originCode;
            arguments.threadId = threadId;
            arguments.text = utf16Param(name);
            arguments.tickCount = 0;
        };
        // Each kind has a local of its own type, so that send is called with the exact type and
        // not with the shared base. For the plain kind the custom tag and its length are ignored.
        if (linked == 0) {
            event::StartPathArguments arguments;
            fill(arguments);
            return sender.send(arguments);
        }
        event::StartLinkedRootPathArguments arguments;
        fill(arguments);
        arguments.customTag = customTag;
        // The tag is raw bytes here, unlike the text in sendStartRootPathEvent, so there is no
        // terminator to find and the caller's length is needed. It goes through sizedLength
        // together with the pointer.
        arguments.customTagLength = event::EventPayload::sizedLength(customTag, customTagLength);
        return sender.send(arguments);
    });
}

// Closes a path by its tag id, which has to be the one the path was started with. The skipped
// event count and the flags are passed on as given.
__attribute__((visibility("default"))) int32_t sendEndPathEvent(int32_t tagId, int32_t skippedEvents, int32_t flags) {
    return sendEvent("sendEndPathEvent", __LINE__, [&](agent::communication::EventSender& sender) {
        event::EndPathArguments arguments;
        arguments.tagId = tagId;
        arguments.skippedEvents = skippedEvents;
        arguments.flags = flags;
        return sender.send(arguments);
    });
}

__attribute__((visibility("default"))) int32_t sendInsertLinkEvent(int32_t tagId, int32_t entryTagHopCount,
                                                                   uint8_t taggingSensorId, int32_t asynchronous) {
    return sendEvent("sendInsertLinkEvent", __LINE__, [&](agent::communication::EventSender& sender) {
        // Shared by the synchronous and the asynchronous link, whose type derives from
        // InsertLinkArguments.
        auto fill = [&](event::InsertLinkArguments& arguments) {
            arguments.tagId = tagId;
            arguments.entryTagHopCount = entryTagHopCount;
            // The caller gives just the entry hop count; -1 is set for the exit because the export
            // has no value for it.
            arguments.exitTagHopCount = -1;
            arguments.taggingSensorId = taggingSensorId;
            arguments.tickCount = 0;
        };
        if (asynchronous == 0) {
            event::InsertLinkArguments arguments;
            fill(arguments);
            return sender.send(arguments);
        }
        // Any value other than 0 selects the asynchronous event. It carries the same fields, so
        // the type of the structure alone makes the difference.
        event::InsertAsyncLinkArguments arguments;
        fill(arguments);
        return sender.send(arguments);
    });
}

__attribute__((visibility("default"))) int32_t sendInsertCustomLinkEvent(int32_t tagId, int32_t entryTagHopCount,
                                                                         uint8_t taggingSensorId, int32_t linkType,
                                                                         const void* customTag, int32_t tagSize) {
    return sendEvent("sendInsertCustomLinkEvent", __LINE__, [&](agent::communication::EventSender& sender) {
        event::InsertCustomLinkArguments arguments;
        arguments.tagId = tagId;
        arguments.entryTagHopCount = entryTagHopCount;
        arguments.taggingSensorId = taggingSensorId;
        arguments.tickCount = 0;
        arguments.linkType = linkType;
        arguments.customTag = customTag;
        // As with a linked path, the tag is a run of bytes whose length cannot be found by
        // scanning, so pointer and size are looked at together.
        arguments.tagSize = event::EventPayload::sizedLength(customTag, tagSize);
        return sender.send(arguments);
    });
}

__attribute__((visibility("default"))) int32_t sendExceptionEvent(int32_t methodId, int64_t tickCount,
                                                                  const char16_t* message, const char16_t* className,
                                                                  int32_t tagId, int32_t tagHopCount) {
    return sendEvent("sendExceptionEvent", __LINE__, [&](agent::communication::EventSender& sender) {
        event::ExceptionArguments arguments;
        arguments.methodId = methodId;
        // The caller's own tick count is used here and in sendLogEvent, where the path and link
        // events set 0.
        arguments.tickCount = tickCount;
        arguments.message = utf16Param(message);
        arguments.className = utf16Param(className);
        // The export receives no stack frames, so the count is set to 0 and the event goes out
        // without any.
        arguments.frameCount = 0;
        arguments.tagId = tagId;
        arguments.tagHopCount = tagHopCount;
        return sender.send(arguments);
    });
}

__attribute__((visibility("default"))) int32_t sendLogEvent(int32_t methodId, int64_t tickCount,
                                                            const char16_t* message, const char16_t* loggerName,
                                                            int32_t level, int32_t tagId, int32_t serialNo) {
    return sendEvent("sendLogEvent", __LINE__, [&](agent::communication::EventSender& sender) {
        event::LogArguments arguments;
        arguments.methodId = methodId;
        arguments.tickCount = tickCount;
        arguments.message = utf16Param(message);
        arguments.loggerName = utf16Param(loggerName);
        // The level is passed on as the caller's number; it is not mapped to the levels of
        // util::Log.
        arguments.level = level;
        arguments.tagId = tagId;
        arguments.serialNo = serialNo;
        return sender.send(arguments);
    });
}

// --- callbacks and notifications -------------------------------------------------------------

__attribute__((visibility("default"))) void setShutdownCallbackFunc(void (*callback)(void)) {
    util::guardEntry({"setShutdownCallbackFunc", SOURCE, __LINE__}, currentLog, [&] {
        // The bridge keeps the first callback it stores, so a second registration changes nothing.
        // The function pointer travels as void* and must be cast back to its own type before a
        // call.
        if (Profiler* profiler = Profiler::getCurrent())
            profiler->getManagedAgentBridge().setShutdownCallback(reinterpret_cast<void*>(callback));
    });
}

__attribute__((visibility("default"))) void setTestCallbackFunc(void (*callback)(void)) {
    util::guardEntry({"setTestCallbackFunc", SOURCE, __LINE__}, currentLog, [&] {
        // Unlike the shutdown callback, this one is replaced by each call, and a null pointer
        // clears it.
        if (Profiler* profiler = Profiler::getCurrent())
            profiler->getManagedAgentBridge().setTestCallback(reinterpret_cast<void*>(callback));
    });
}

__attribute__((visibility("default"))) void notifyAppDomainSampling(int64_t appDomainId, int32_t count) {
    util::guardEntry({"notifyAppDomainSampling", SOURCE, __LINE__}, currentLog, [&] {
        if (Profiler* profiler = Profiler::getCurrent()) {
            // The cast keeps the bits of the id, so the same AppDomain finds its entry again even
            // if its id is negative as a signed number. A count of 0 or less removes the entry.
            profiler->getManagedAgentBridge().notifyAppDomainSampling(static_cast<uint64_t>(appDomainId), count);
        }
    });
}

__attribute__((visibility("default"))) int32_t getAppDomainSamplingCount(void) {
    return util::guardEntry({"getAppDomainSamplingCount", SOURCE, __LINE__}, currentLog, int32_t{0}, []() -> int32_t {
        Profiler* profiler = Profiler::getCurrent();
        // Answers how many AppDomains have an entry and not the sum of their counts: with a count
        // of 5 for one and 3 for another, the result is 2.
        return profiler != nullptr ? profiler->getManagedAgentBridge().getAppDomainSamplingCount() : 0;
    });
}

__attribute__((visibility("default"))) void requestThreads(void (*function)(int64_t threadId)) {
    util::guardEntry({"requestThreads", SOURCE, __LINE__}, currentLog, [&] {
        Profiler* profiler = Profiler::getCurrent();
        technology::dotnet::runtime::DotNetThreadMap* map = profiler != nullptr ? profiler->getThreadMap() : nullptr;
        if (map == nullptr || function == nullptr) return;
        // The ids are passed as signed numbers, the form getThreadCpuTimeNative takes and casts
        // back for its lookup in the same map. The lambda holds its own copy of the function
        // pointer.
        map->forEachThread([function](uint64_t id) { function(static_cast<int64_t>(id)); });
    });
}

}  // extern "C"
