/*
 * Turns the kit's calls into trace events on the calling thread's tag. getSerialNo starts or joins
 * a path and hands out the serial number that capture, enter and exit receive; a negative number
 * means that no event is sent for the call. Captured values wait in the tag's SDKTagData until the
 * next enter or exit sends them and empties the list. The first entry and the first normal exit of
 * a method also register its types through SDKInstrumentorClient, under the transformation lock.
 * Events that cannot be sent are counted on the tag, and the exit that matches the tag's own
 * serial number reports that count and resets the tag.
 */
#include "technology/sdk/SDKMethodEvents.h"

#include <qvnxi.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "agent/Configuration.h"
#include "agent/TestNodeAttachment.h"
#include "agent/TraceTag.h"
#include "agent/communication/EventSender.h"
#include "platform/Thread.h"
#include "technology/sdk/NativeKitLog.h"
#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKInstrumentorClient.h"
#include "technology/sdk/SDKMethodInfo.h"
#include "technology/sdk/SDKTagData.h"
#include "technology/shared/event/EndPathEventProvider.h"
#include "technology/shared/event/ExceptionEventProvider.h"
#include "technology/shared/event/LogEventProvider.h"
#include "technology/shared/event/MethodEntryEventProvider.h"
#include "technology/shared/event/MethodExceptionEventProvider.h"
#include "technology/shared/event/MethodExitEventProvider.h"
#include "technology/shared/event/StartRootPathEventProvider.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/SecretMasking.h"
#include "util/TimeProvider.h"

namespace technology {
namespace sdk {

using agent::CapturedArgument;
using agent::TraceTag;
namespace se = technology::shared::event;

namespace {

// Keeps the low seven bits, the plain type. Flags such as OWNED_TEXT have to be tested on the
// unmasked value.
constexpr int64_t TYPE_MASK = 0x7F;

// Every tag on the kit's thread key is made by getOrCreateCurrentTraceTag with the agent as its
// tag-data factory, whose data is an SDKTagData (SDKAgent::create).
SDKTagData* tagDataOf(TraceTag* tag) { return tag != nullptr ? static_cast<SDKTagData*>(tag->getTagData()) : nullptr; }

// Folds a missing tag and one that is not started into null, so callers need a single check before
// they use the path.
TraceTag* startedTag(SDKAgent& agent) {
    TraceTag* tag = agent.getCurrentTraceTag();
    return tag != nullptr && tag->isStarted() ? tag : nullptr;
}

// Without a time provider each reading is 0, so durations computed from two readings are 0 as
// well.
int64_t currentTicks(SDKAgent& agent) {
    util::TimeProvider* time = agent.getTimeProvider();
    return time != nullptr ? time->getTicks() : 0;
}

// The thread's CPU time for an event at ticks: the cached reading while it is younger than the
// agent's reuse interval, else a new reading, which is cached. -1 without tag data.
int64_t threadCpuTime(SDKAgent& agent, SDKTagData* data, int64_t ticks) {
    if (data == nullptr) return -1;
    // A reading time of 0 stands for no reading yet. With a reuse interval of 1000 and a reading
    // at 5000, an event at 5999 gets the cached value and one at 6000 reads the clock again.
    if (data->getLastCpuReadingTime() != 0 && ticks - data->getLastCpuReadingTime() < agent.getCpuTimeReuseInterval()) {
        return data->getCachedCpuTime();
    }
    util::TimeProvider* time = agent.getTimeProvider();
    const int64_t cpu = time != nullptr ? time->getThreadCpuTime() : -1;
    // A reading of -1 is cached like any other, so it too is reused until the interval has passed.
    data->setCpuReading(ticks, cpu);
    return cpu;
}

// Reads no clock at all when CPU time is not captured; the event then carries -1.
int64_t eventCpuTime(SDKAgent& agent, SDKAgent::KitSettings settings, SDKTagData* data, int64_t ticks) {
    return settings.isCpuTimeCaptured() ? threadCpuTime(agent, data, ticks) : -1;
}

// Frees the texts the values own, then empties the list.
void consumeCapturedValues(util::ArrayList<CapturedArgument>& values) {
    for (uint64_t i = 0; i < values.size(); ++i) {
        CapturedArgument& value = values.get(i);
        // Both conditions are needed: for any other type, value holds a number or bit pattern that
        // must not reach free. Text without the flag still belongs to whoever passed it in.
        if ((value.type & CapturedArgument::OWNED_TEXT) != 0 &&
            (value.type & TYPE_MASK) == CapturedArgument::TYPE_TEXT) {
            free(reinterpret_cast<void*>(static_cast<intptr_t>(value.value)));
        }
        // Leaves no freed address behind in the list's storage.
        value.value = 0;
    }
    values.clear();
}

// Null counts as length 0, and a length above INT32_MAX is cut to it so that the cast cannot turn
// negative.
int32_t textLength(const char* text) {
    if (text == nullptr) return 0;
    const size_t length = strlen(text);
    return length > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(length);
}

// Gives an empty text instead of null, because the result goes to a %s in the debug lines.
const char* methodNameOf(const SDKMethodInfo* info) {
    return info != nullptr && info->getMethodName() != nullptr ? info->getMethodName() : "";
}

// A chainlet debug line: the call's snapshot of the flag is looked at before anything of the
// line is prepared.
template <typename... Arguments>
inline void chainletLine(SDKAgent::KitSettings settings, SDKAgent& agent, const char* format, Arguments... arguments) {
    // The arguments themselves are evaluated at the call, before this check. A line that needs a
    // text built first, such as the one in captureArgument, therefore tests the flag on its own.
    if (settings.isChainletDebug()) NativeKitLog::chainlet(agent, format, arguments...);
}

template <typename... Arguments>
inline void taggingLine(SDKAgent::KitSettings settings, SDKAgent& agent, const char* format, Arguments... arguments) {
    if (settings.isTaggingDebug()) NativeKitLog::tagging(agent, format, arguments...);
}

// The tag debug line of get_serial_no, written only with debugTaggingNXINative.
void serialDebugLine(SDKAgent::KitSettings settings, SDKAgent& agent, const char* operation, const TraceTag& tag) {
    if (!settings.isTaggingDebug()) return;
    const util::String text = tag.toText();
    NativeKitLog::tagging(agent, "nxi.%s: tag_id=%d, tag=%s", operation, tag.getTagId(), text.c_str());
}

// The description of a captured value in the capture debug line.
util::String describe(const CapturedArgument& a) {
    util::String text;
    // Works on the masked type, so an owned text is described like a borrowed one.
    switch (a.type & TYPE_MASK) {
        case CapturedArgument::TYPE_NONE:
            text = "none";
            break;
        case CapturedArgument::TYPE_BOOLEAN:
            text.format("boolean, value=%s", a.value != 0 ? "true" : "false");
            break;
        case CapturedArgument::TYPE_BYTE:
            // The narrowing cast restores the sign from the low byte: 255 and -1 in value both
            // print as -1.
            text.format("byte, value=%i", static_cast<int>(static_cast<int8_t>(a.value)));
            break;
        case CapturedArgument::TYPE_WCHAR:
            text = "wchar";
            break;
        case CapturedArgument::TYPE_DOUBLE: {
            double d;
            // value holds the bit pattern of the double, not a converted number, so it is copied
            // back rather than cast.
            memcpy(&d, &a.value, sizeof(d));
            text.format("double, value=%lf", d);
            break;
        }
        case CapturedArgument::TYPE_FLOAT: {
            // The float's pattern sits in the low 32 bits: 1065353216 (0x3F800000) prints as
            // 1.000000.
            const uint32_t bits = static_cast<uint32_t>(a.value);
            float f;
            memcpy(&f, &bits, sizeof(f));
            text.format("float, value=%f", static_cast<double>(f));
            break;
        }
        case CapturedArgument::TYPE_INT32:
            text.format("int32, value=%i", static_cast<int32_t>(a.value));
            break;
        case CapturedArgument::TYPE_INT64:
            text.format("int64, value=%" APR_INT64_T_FMT, a.value);
            break;
        case CapturedArgument::TYPE_INT16:
            text.format("int16, value=%i", static_cast<int>(static_cast<int16_t>(a.value)));
            break;
        case CapturedArgument::TYPE_TEXT: {
            const char* s = reinterpret_cast<const char*>(static_cast<intptr_t>(a.value));
            if (s == nullptr) {
                text = "string, value=\"(null)\"";
            } else {
                // As far as the log would print it: the length, a NUL or the log's limit.
                const size_t printed = strnlen(s, static_cast<size_t>(NativeKitLog::printedLength(s, a.length)));
                // Masks the bounded part, so the text needs no NUL within its length, and the log
                // line gets the masked copy instead of the raw text.
                const util::String shown = util::maskQuerySecrets(s, printed);
                text.format("string, value=\"%s\"", shown.c_str());
            }
            break;
        }
        case CapturedArgument::TYPE_CHAR:
            text.format("char, value=%c", static_cast<char>(a.value));
            break;
        default:
            text.format("unknown, type=%d", static_cast<int>(a.type & TYPE_MASK));
            break;
    }
    return text;
}

}  // namespace

// Packs a value of the kit's union into the 64-bit slot that the events carry. A string is not
// copied: the slot holds its address, so the caller's text must stay valid until the enter or exit
// that consumes the captured values.
CapturedArgument SDKMethodEvents::toCapturedArgument(const NxiValue& v) {
    CapturedArgument a;
    a.type = v.type;
    switch (v.type) {
        case NXI_CAPTURE_BOOLEAN:
            // Any non-zero value becomes 1.
            a.value = v.value.boolean_value != 0 ? 1 : 0;
            break;
        case NXI_CAPTURE_BYTE:
            a.value = v.value.byte_value;
            break;
        case NXI_CAPTURE_WCHAR:
            a.value = v.value.wchar_value;
            break;
        case NXI_CAPTURE_DOUBLE:
            // Copies the bits: 1.0 is stored as 0x3FF0000000000000, and an integer conversion
            // would lose the fraction of a value such as 0.5.
            memcpy(&a.value, &v.value.double_value, sizeof(double));
            break;
        case NXI_CAPTURE_FLOAT: {
            uint32_t bits;
            // Goes through an unsigned 32-bit integer so that the upper half of the slot is zero,
            // also for a negative float whose top bit is set.
            memcpy(&bits, &v.value.float_value, sizeof(bits));
            a.value = bits;
            break;
        }
        case NXI_CAPTURE_INT32:
            a.value = v.value.int32_value;
            break;
        case NXI_CAPTURE_INT64:
            a.value = v.value.int64_value;
            break;
        case NXI_CAPTURE_INT16:
            a.value = v.value.int16_value;
            break;
        case NXI_CAPTURE_CHAR:
            a.value = v.value.char_value;
            break;
        case NXI_CAPTURE_STRING:
            a.value = static_cast<int64_t>(reinterpret_cast<intptr_t>(v.value.string_value));
            a.length = v.length;
            // A charset of 0 means that the caller named none, and the default takes its place.
            a.tag = static_cast<int16_t>(v.charset != 0 ? v.charset : DEFAULT_CHARSET);
            break;
        default:
            // An unknown type still yields an entry, so the values after it keep their positions
            // in the argument list.
            a.type = CapturedArgument::TYPE_NONE;
            a.value = 0;
            break;
    }
    return a;
}

// Returns the serial number for the coming call, -1 when the call is not to be traced, or
// ROOT_PATH_FAILED when a new path was set up but its start event was not sent. enter hands a
// negative number back unchanged, and exitWith tells the last case from a plain -1.
int32_t SDKMethodEvents::getSerialNo(SDKAgent& agent, int32_t methodId, int32_t startRootPath) noexcept {
    try {
        const SDKAgent::KitSettings settings = agent.getKitSettings();
        if (!settings.isActive() || methodId < 0) return -1;
        TraceTag* tag = agent.getCurrentTraceTag();
        // On an asynchronous link a call is traced no further unless it asks to start a root path.
        if (tag != nullptr && tag->isAsyncLink() && startRootPath == 0) {
            taggingLine(settings, agent, "nxi.get_serial_no: tag blocked=%s, entry_pont=%d, skipping event", "true", 0);
            return -1;
        }
        if (tag != nullptr && tag->isStarted()) {
            if (settings.isTaggingDebug()) {
                serialDebugLine(
                    settings, agent,
                    startRootPath != 0 ? "get_serial_no: startRootPath, path was started yet" : "get_serial_no", *tag);
            }
            // The new number is not stored on the tag. A nested request to start a path therefore
            // joins the running one, and its exit does not end that path.
            return agent.nextSerialNumber();
        }
        if (startRootPath == 0) {
            taggingLine(settings, agent, "nxi.get_serial_no: tag not stated, startRootPath=%d, skipping event", 0);
            return -1;
        }
        // Reached just when a start is requested, so an ordinary call on a thread without a path
        // creates no tag.
        tag = agent.getOrCreateCurrentTraceTag(&agent);
        if (tag == nullptr) return -1;
        const int32_t serialNo = agent.nextSerialNumber();
        // The tag keeps this number; exitWith compares against it to recognise the exit that ends
        // the path.
        tag->setSerialNumber(serialNo, -1);
        serialDebugLine(settings, agent, "get_serial_no: startRootPath", *tag);
        se::StartRootPathEventProvider::Arguments a;
        a.kind = TAGGING_SENSOR_ID;
        a.tagId = tag->getTagId();
        a.value = platform::currentThreadId();
        a.tickCount = 0;
        agent::communication::EventSender* sender = agent.getEventSender();
        if (sender != nullptr && sender->send(a)) return serialNo;
        // The tag exists although its start event is missing. The special status lets the matching
        // exit reset it, which a plain -1 would not do.
        tag->setLinkKind(true);
        return ROOT_PATH_FAILED;
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "get_serial_no", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "get_serial_no", nullptr);
    }
    return -1;
}

// Sends nothing: the value joins the thread's list until enter or exit takes it. Order matters,
// because enter registers the argument types by position and exit takes the first entry as the
// result. Without a started tag or with a negative serial number the value is dropped.
void SDKMethodEvents::captureArgument(SDKAgent& agent, int32_t serialNo, const CapturedArgument& argument) {
    const SDKAgent::KitSettings settings = agent.getKitSettings();
    if (!settings.isActive() || serialNo < 0) return;
    TraceTag* tag = startedTag(agent);
    if (tag == nullptr) return;
    SDKTagData* data = tagDataOf(tag);
    if (data == nullptr) return;
    data->getCapturedValues().add(argument);
    // Tested before describe, which formats and masks text and would otherwise cost time on each
    // capture.
    if (settings.isChainletDebug()) {
        const util::String description = describe(argument);
        NativeKitLog::chainlet(agent, "nxi.capture: serial_no=%d, arg.type=%s", serialNo, description.c_str());
    }
}

void SDKMethodEvents::capture(SDKAgent& agent, int32_t serialNo, const NxiValue* value) {
    try {
        if (value == nullptr) return;
        captureArgument(agent, serialNo, toCapturedArgument(*value));
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "capture", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "capture", nullptr);
    }
}

// For strings the length and charset in the caller's record are ignored. The text must therefore
// end with a NUL, and it gets the default charset. The change is made on a copy, so the caller's
// record stays as it was.
void SDKMethodEvents::captureVersion3(SDKAgent& agent, int32_t serialNo, const NxiValue* value) {
    try {
        if (value == nullptr) return;
        NxiValue full = *value;
        if (full.type == NXI_CAPTURE_STRING) {
            full.length = textLength(full.value.string_value);
            full.charset = 0;
        }
        captureArgument(agent, serialNo, toCapturedArgument(full));
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "capture", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "capture", nullptr);
    }
}

// Sends the entry event with the values captured since the last event, registering the method's
// argument types beforehand if this is its first entry. Returns serialNo when the event went out
// and -1 when it did not; a negative serialNo comes back unchanged.
int32_t SDKMethodEvents::enter(SDKAgent& agent, int32_t methodId, int32_t serialNo) noexcept {
    try {
        const SDKAgent::KitSettings settings = agent.getKitSettings();
        if (!settings.isActive()) return -1;
        if (serialNo < 0) {
            chainletLine(settings, agent, "nxi.enter: method_id=%d, serial_no=%d", methodId, serialNo);
            return serialNo;
        }
        TraceTag* tag = startedTag(agent);
        if (tag == nullptr) {
            chainletLine(settings, agent, "nxi.enter: method_id=%d, serial_no=%d, tag not started", methodId, serialNo);
            return -1;
        }
        SDKTagData* data = tagDataOf(tag);
        // Without tag data the method goes on, but it can neither register types nor send an
        // event, and it returns serialNo.
        if (data == nullptr) NativeKitLog::log(agent, util::Log::SEVERE, "nxi.enter: Failed to get tag data");

        // A published method whose types are registered needs no lock; the first entry event
        // of a method and unknown ids take the locked path.
        const SDKMethodInfo* info = agent.findPublishedMethod(methodId);
        if (info == nullptr || (!info->isArgumentsRegistered() && data != nullptr)) {
            info = nullptr;
            // getMethodInfo and registerArguments both need this lock, so it is held for the whole
            // registration. That wait is bounded on the client's side by REGISTRATION_WAIT.
            util::AutoLock<util::NonReentrantAtomicLock> lock(agent.getTransformationLock());
            SDKMethodInfo* method = agent.getMethodInfo(methodId);
            if (method == nullptr) {
                // Released early so that the debug line is not written under the lock.
                lock.unlock();
                chainletLine(settings, agent, "nxi.enter: method_id=%d, serial_no=%d, method_info=null", methodId,
                             serialNo);
                return -1;
            }
            // Looked at again under the lock: another thread may have registered the types since
            // the first check, and adding them a second time would double the list.
            if (!method->isArgumentsRegistered() && data != nullptr) {
                const int64_t start = currentTicks(agent);
                util::ArrayList<CapturedArgument>& values = data->getCapturedValues();
                for (uint64_t i = 0; i < values.size(); ++i) {
                    // The values captured for this first entry define the signature. An int32
                    // followed by an owned text gives two types, the second without its ownership
                    // flag.
                    method->getCaptureTypes().add(static_cast<int32_t>(values.get(i).type & TYPE_MASK));
                }
                // Set before the send and whatever its status, so the types are collected once. A
                // request that does not get through is left to the client, which keeps it or sends
                // it again after a reconnect.
                method->setArgumentsRegistered();
                if (SDKInstrumentorClient* client = agent.getSDKInstrumentorClient()) {
                    const int64_t sendStart = currentTicks(agent);
                    client->registerArguments(methodId, method->getCaptureTypes());
                    agent.addTransformationTime(sendStart, currentTicks(agent));
                }
                // This span started before the send, so it contains the time that
                // addTransformationTime received separately.
                agent.addClassHookTime(currentTicks(agent) - start);
            }
            info = method;
        }

        int32_t result = serialNo;
        // Read after a possible registration, so the wait for the lock and the channel falls
        // before the method's entry time.
        const int64_t ticks = currentTicks(agent);
        const int64_t cpuTime = eventCpuTime(agent, settings, data, ticks);
        if (data != nullptr) {
            util::ArrayList<CapturedArgument>& values = data->getCapturedValues();
            se::MethodEntryEventProvider::Arguments a;
            a.methodId = methodId;
            a.serialNo = serialNo;
            a.tickCount = ticks;
            a.cpuTime = cpuTime;
            // The event refers to the thread's own list, which must stay filled until send has
            // returned.
            a.arguments = &values;
            a.argumentsBitSet = argumentMask(values.size());
            a.tagId = tag->getTagId();
            // Drawn before the outcome of the send is known, so a lost event still uses up its
            // place in the path's sequence.
            a.tagHopCount = tag->nextSequenceNumber();
            agent::communication::EventSender* sender = agent.getEventSender();
            if (sender == nullptr || !se::MethodEntryEventProvider::send(*sender, a, settings.isEventTrace())) {
                // The count travels in the end event as skippedEvents.
                tag->incrementCount();
                result = -1;
            }
            // Also runs after a failed send. Arguments left in the list would be taken for the
            // return value by the exit, which reads the first entry.
            consumeCapturedValues(values);
        }
        if (settings.isChainletDebug()) {
            NativeKitLog::chainlet(agent, "nxi.enter: method_id=%d, serial_no=%d, method_name=%s", methodId, serialNo,
                                   methodNameOf(info));
        }
        return result;
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "enter", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "enter", nullptr);
    }
    return -1;
}

// Inline: the body of every exit, whose own frame the plain exit would add to each call.
__attribute__((always_inline)) inline void SDKMethodEvents::exitWith(
    SDKAgent& agent, int32_t methodId, int32_t serialNo, bool exception,
    const util::ArrayList<agent::Attachment*>* attachments) {
    // Sends the exit or exception event, and the end event if this exit closes the path. It lets
    // exceptions pass; each caller catches them.
    const SDKAgent::KitSettings settings = agent.getKitSettings();
    if (!settings.isActive()) return;
    if (serialNo < 0) {
        chainletLine(settings, agent, "nxi.exit: method_id=%d, serial_no=%d", methodId, serialNo);
        if (serialNo == ROOT_PATH_FAILED) {
            // The root path whose start event could not be sent ends here.
            if (TraceTag* tag = agent.getCurrentTraceTag()) tag->reset();
        }
        return;
    }
    TraceTag* tag = startedTag(agent);
    if (tag == nullptr) {
        chainletLine(settings, agent, "nxi.exit: method_id=%d, serial_no=%d, tag not started", methodId, serialNo);
        return;
    }
    SDKTagData* data = tagDataOf(tag);
    // Unlike enter, this ends the call, because the result and the list to be emptied both live in
    // the tag data.
    if (data == nullptr) {
        NativeKitLog::log(agent, util::Log::SEVERE, "nxi.exit: Failed to get tag data");
        return;
    }
    util::ArrayList<CapturedArgument>& values = data->getCapturedValues();

    // As in enter: the lock only for unknown ids and a first normal exit.
    const SDKMethodInfo* info = agent.findPublishedMethod(methodId);
    // An exit by exception leaves the return type open: the captured value is then the exception's
    // message, and registering it would fix a wrong type for the method.
    if (info == nullptr || (!exception && !info->isReturnTypeRegistered())) {
        info = nullptr;
        util::AutoLock<util::NonReentrantAtomicLock> lock(agent.getTransformationLock());
        SDKMethodInfo* method = agent.getMethodInfo(methodId);
        if (method == nullptr) {
            lock.unlock();
            chainletLine(settings, agent, "nxi.exit: method_id=%d, serial_no=%d, method_info=null", methodId, serialNo);
            return;
        }
        if (!exception && !method->isReturnTypeRegistered()) {
            const int64_t start = currentTicks(agent);
            // The first captured value gives the return type, and an exit without one registers 0.
            // A method whose first normal exit captured an int32 is thus registered with the int32
            // type.
            method->setReturnType(values.size() > 0 ? static_cast<int32_t>(values.get(0).type & TYPE_MASK) : 0);
            method->setReturnTypeRegistered();
            if (SDKInstrumentorClient* client = agent.getSDKInstrumentorClient()) {
                const int64_t sendStart = currentTicks(agent);
                // The int32_t argument selects the overload for return types, not the one for
                // argument lists.
                client->registerArguments(methodId, method->getReturnType());
                agent.addTransformationTime(sendStart, currentTicks(agent));
            }
            agent.addClassHookTime(currentTicks(agent) - start);
        }
        info = method;
    }

    const int64_t ticks = currentTicks(agent);
    const int64_t cpuTime = eventCpuTime(agent, settings, data, ticks);
    // Fills the fields that both kinds of exit event share. It draws a sequence number, so it must
    // run once per exit. a.result points into the captured list, so the list may be emptied after
    // the send and not before.
    auto fill = [&](se::MethodExitEventProvider::Arguments& a) {
        a.serialNo = serialNo;
        a.tickCount = ticks;
        a.cpuTime = cpuTime;
        a.result = values.size() > 0 ? &values.get(0) : nullptr;
        a.tagHopCount = tag->nextSequenceNumber();
        a.attachments = attachments;
    };
    agent::communication::EventSender* sender = agent.getEventSender();
    bool sent = false;
    if (sender != nullptr && exception) {
        se::MethodExceptionEventProvider::Arguments a;
        fill(a);
        sent = sender->send(a);
    } else if (sender != nullptr) {
        se::MethodExitEventProvider::Arguments a;
        fill(a);
        sent = se::MethodExitEventProvider::send(*sender, a, settings.isEventTrace());
    } else {
        // The hop count moves on as when the event is made.
        tag->nextSequenceNumber();
    }
    // Comes before the end event is built, so a lost exit event is included in the count that the
    // end event reports.
    if (!sent) tag->incrementCount();
    consumeCapturedValues(values);

    // If the path started with serial number 41 and a nested call got 42, the exit of 42 leaves
    // the tag alone and the exit of 41 ends the path. A linked tag sends no end event from here.
    if (!tag->isLinked() && serialNo == tag->getSerialNumber()) {
        se::EndPathEventProvider::Arguments end;
        end.tagId = tag->getTagId();
        end.skippedEvents = tag->getCount();
        end.flags = 0;
        if (sender != nullptr) sender->send(end);
        // Runs whether or not the end event went out, and after the count has been read from the
        // tag.
        tag->reset();
    }
    if (settings.isChainletDebug()) {
        NativeKitLog::chainlet(agent, "nxi.exit: method_id=%d, serial_no=%d, method_name=%s", methodId, serialNo,
                               methodNameOf(info));
    }
}

void SDKMethodEvents::exit(SDKAgent& agent, int32_t methodId, int32_t serialNo) noexcept {
    try {
        exitWith(agent, methodId, serialNo, false, nullptr);
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "exit", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "exit", nullptr);
    }
}

// The message travels as a captured text, which exitWith picks up as the event's result. A null
// message has length 0. With a negative serialNo nothing is captured, but exitWith still runs and
// can reset a path whose start event failed.
void SDKMethodEvents::exitException(SDKAgent& agent, int32_t methodId, int32_t serialNo, const char* message) {
    try {
        CapturedArgument text;
        text.type = CapturedArgument::TYPE_TEXT;
        text.value = static_cast<int64_t>(reinterpret_cast<intptr_t>(message));
        text.length = textLength(message);
        text.tag = static_cast<int16_t>(DEFAULT_CHARSET);
        captureArgument(agent, serialNo, text);
        exitWith(agent, methodId, serialNo, true, nullptr);
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "exit", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "exit", nullptr);
    }
}

void SDKMethodEvents::exitTestNode(SDKAgent& agent, int32_t methodId, int32_t serialNo, const char* first,
                                   const char* second, const char* third) {
    try {
        agent::Configuration* configuration = agent.getConfiguration();
        const util::String testRunId = configuration != nullptr ? configuration->getTestRunId() : util::String("");
        // The attachment takes the third text first, then the first and second. node keeps
        // ownership and the list merely borrows the pointer, so node has to outlive exitWith,
        // which sends the event before it returns.
        std::unique_ptr<agent::TestNodeAttachment> node(new agent::TestNodeAttachment(third, first, second, testRunId));
        util::ArrayList<agent::Attachment*> attachments(1);
        attachments.add(node.get());
        exitWith(agent, methodId, serialNo, false, &attachments);
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "exit", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "exit", nullptr);
    }
}

// Reports a thrown exception inside the running path. It takes no serial number and leaves the
// captured values alone, so it can come between the enter and exit of a method without disturbing
// either.
void SDKMethodEvents::exceptionThrow(SDKAgent& agent, int32_t methodId, const char* message, int32_t messageLength,
                                     uint16_t messageCharset, const char* throwableClass, int32_t classLength,
                                     uint16_t classCharset) {
    try {
        const SDKAgent::KitSettings settings = agent.getKitSettings();
        if (!settings.isActive()) return;
        TraceTag* tag = startedTag(agent);
        if (tag == nullptr || tag->isAsyncLink()) {
            chainletLine(settings, agent,
                         "nxi.exception_throw: method_id=%d, message=%.*s, throwable_class=%.*s, tag not started",
                         methodId, NativeKitLog::printedLength(message, messageLength), NativeKitLog::printed(message),
                         NativeKitLog::printedLength(throwableClass, classLength),
                         NativeKitLog::printed(throwableClass));
            return;
        }
        se::ExceptionEventProvider::Arguments a;
        a.methodId = methodId;
        a.tickCount = currentTicks(agent);
        a.message = util::StringParam{message, messageLength, messageCharset};
        a.className = util::StringParam{throwableClass, classLength, classCharset};
        a.tagId = tag->getTagId();
        // Takes the next place in the same sequence as the entry and exit events, which keeps the
        // exception in order among them.
        a.tagHopCount = tag->nextSequenceNumber();
        agent::communication::EventSender* sender = agent.getEventSender();
        if (sender == nullptr || !sender->send(a)) tag->incrementCount();
        chainletLine(settings, agent, "nxi.exception_throw: method_id=%d, message=%.*s, throwable_class=%.*s", methodId,
                     NativeKitLog::printedLength(message, messageLength), NativeKitLog::printed(message),
                     NativeKitLog::printedLength(throwableClass, classLength), NativeKitLog::printed(throwableClass));
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "exception_throw", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "exception_throw", nullptr);
    }
}

// Adds an application's log message to the running path as an event; without a started path, or on
// an asynchronous link, the message is dropped. The level is passed on as given, whereas log
// limits it.
void SDKMethodEvents::customLog(SDKAgent& agent, int32_t methodId, const char* message, int32_t messageLength,
                                uint16_t messageCharset, int32_t level, const char* loggerName, int32_t nameLength,
                                uint16_t nameCharset) {
    try {
        const SDKAgent::KitSettings settings = agent.getKitSettings();
        if (!settings.isActive()) return;
        TraceTag* tag = startedTag(agent);
        if (tag == nullptr || tag->isAsyncLink()) return;
        se::LogEventProvider::Arguments a;
        a.methodId = methodId;
        a.tickCount = currentTicks(agent);
        a.message = util::StringParam{message, messageLength, messageCharset};
        a.loggerName = util::StringParam{loggerName, nameLength, nameCharset};
        a.level = level;
        a.tagId = tag->getTagId();
        // serialNo carries the tag's sequence number here, the value that the other events put in
        // tagHopCount, and not a number from getSerialNo.
        a.serialNo = tag->nextSequenceNumber();
        agent::communication::EventSender* sender = agent.getEventSender();
        // Worked out once, as both outcomes print the same texts. The lengths feed %.*s, so the
        // texts are printed by length and need no terminating NUL at that point.
        const int messageShown = NativeKitLog::printedLength(message, messageLength);
        const int nameShown = NativeKitLog::printedLength(loggerName, nameLength);
        if (sender != nullptr && sender->send(a)) {
            chainletLine(settings, agent,
                         "nxi.custom_log: method_id=%d, tag_id=%d, logger_name=%.*s, level=%d, message=%.*s", methodId,
                         a.tagId, nameShown, NativeKitLog::printed(loggerName), level, messageShown,
                         NativeKitLog::printed(message));
        } else {
            tag->incrementCount();
            chainletLine(settings, agent,
                         "nxi.custom_log: Failed to add log event, method_id=%d, tag_id=%d, logger_name=%.*s, "
                         "level=%d, message=%.*s",
                         methodId, a.tagId, nameShown, NativeKitLog::printed(loggerName), level, messageShown,
                         NativeKitLog::printed(message));
        }
    } catch (const std::exception& e) {
        NativeKitLog::exception(agent, "custom_log", e.what());
    } catch (...) {
        NativeKitLog::exception(agent, "custom_log", nullptr);
    }
}

// Writes to the agent's log and sends no event, so it needs neither a path nor an active agent.
// Exceptions are swallowed without a line, since the log itself is what may have failed.
void SDKMethodEvents::log(SDKAgent& agent, const char* message, int32_t level) {
    try {
        if (message == nullptr) return;
        // Levels outside the range move to its nearer end: anything below FINEST is written as
        // FINEST and anything above DEBUG as DEBUG.
        const int32_t clamped = level < util::Log::FINEST  ? util::Log::FINEST
                                : level > util::Log::DEBUG ? util::Log::DEBUG
                                                           : level;
        util::Log* log = agent.getLog();
        if (util::Log::isLoggable(log, clamped)) log->logText(clamped, message);
    } catch (...) {
    }
}

}  // namespace sdk
}  // namespace technology
