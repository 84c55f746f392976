/*
 * Turns the stacks and texts that managed threads hand in into events. A sample's method ids are
 * reversed into scratch_, compared with the slice kept for its thread or transaction, and sent
 * from the first changed frame on. A method's description takes a detour: getMethodIndex parks it
 * in pending_, and the method map calls back into onMethodIndexAdded for an id it does not know,
 * which sends it. scratch_, pending_ and the slices are shared by the calling threads, so they are
 * touched only under the method map's mutex.
 */
#include "technology/dotnet/runtime/thread/DotNetSamplingImpl.h"

#include <algorithm>

#include "agent/communication/EventSender.h"
#include "agent/communication/event/SendArguments.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/managed/DotNetController.h"
#include "technology/shared/thread/MethodMap.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/Slice.h"
#include "util/AutoLock.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"
#include "util/Utf8.h"

namespace technology::dotnet::runtime::thread {

namespace {

// The longest text of a thread-info or method-id event, in bytes.
constexpr size_t MAX_TEXT_BYTES = 2048;

// Keeps at most 2047 bytes without splitting a character: the cut steps back while it stands on a
// UTF-8 continuation byte. With a three-byte character at bytes 2046 to 2048, the cut moves from
// 2047 to 2046 and the whole character is dropped. Null gives an empty string.
std::string utf8Of(const char16_t* text) {
    if (text == nullptr) return std::string();
    std::string converted = util::utf16ToUtf8(text, -1);
    if (converted.size() >= MAX_TEXT_BYTES) {
        size_t cut = MAX_TEXT_BYTES - 1;
        while (cut > 0 && (static_cast<uint8_t>(converted[cut]) & 0xC0) == 0x80) --cut;
        converted.resize(cut);
    }
    return converted;
}

// The interface declares the texts as char pointers although they hold zero-terminated UTF-16;
// nothing is converted here.
const char16_t* unitsOf(const char* text) { return reinterpret_cast<const char16_t*>(text); }

}  // namespace

uint8_t DotNetSamplingImpl::stateByteOf(int32_t threadState) {
    switch (threadState) {
        case 1:
        case 5:
        case 9:
            return 255;
        case 7:
            return 32;
        case 10:
            return 3;
        default:
            return 0;
    }
}

// The base is constructed first, so getMaxFrames() is usable here. addSample takes the same value
// as its limit, which keeps its indices inside the buffer.
DotNetSamplingImpl::DotNetSamplingImpl(technology::shared::thread::Sampling* owner, int64_t maxFrames,
                                       Profiler* profiler)
    : SamplingInterface(owner, maxFrames), profiler_(profiler), scratch_(new int64_t[getMaxFrames()]()) {}

DotNetSamplingImpl::~DotNetSamplingImpl() = default;

bool DotNetSamplingImpl::initialize() { return true; }

void DotNetSamplingImpl::cleanup() {}

void* DotNetSamplingImpl::getCurrentThread(void* /*threadArgument*/) { return nullptr; }

void DotNetSamplingImpl::releaseThread(void* /*reference*/) {}

void DotNetSamplingImpl::sampleAllThreads() {}

void DotNetSamplingImpl::sampleTransactions(int32_t /*count*/,
                                            technology::shared::thread::SampledTransaction* /*entries*/) {}

// True makes the sampling thread use sampleSimple, so the native sampling methods above can stay
// empty.
bool DotNetSamplingImpl::isSimpleMode() { return true; }

bool DotNetSamplingImpl::registerThread(int64_t threadId, void* thread) {
    agent::communication::EventSender* sender = profiler_->getEventSender();
    if (sender == nullptr || thread == nullptr) return false;
    const auto* record = static_cast<const ThreadRecord*>(thread);
    // The event arguments hold bare pointers into these two strings, so both must live until send
    // has returned.
    const std::string name = utf8Of(record->name);
    const std::string group = utf8Of(record->group);
    agent::communication::event::ThreadInfoArguments arguments;
    arguments.threadId = static_cast<int32_t>(threadId);
    arguments.threadName = name.c_str();
    arguments.threadGroupName = group.c_str();
    return sender->send(arguments);
}

int32_t DotNetSamplingImpl::getMethodIndex(int64_t methodId, int32_t value, const char* methodName,
                                           const char* signature, const char* className) {
    agent::communication::EventSender* sender = profiler_->getEventSender();
    // Tested before the map is touched: an id that entered the map now would count as known
    // afterwards, and its description would not be asked for again.
    if (sender == nullptr || !sender->isReady()) return -1;
    util::AutoLock<util::Mutex> hold(owner_->getMethodMap().getMutex());
    // Tells a description whose texts are all empty from no description at all.
    pending_.set = true;
    pending_.value = value;
    pending_.methodName = methodName != nullptr ? std::u16string(unitsOf(methodName)) : std::u16string();
    pending_.signature = signature != nullptr ? std::u16string(unitsOf(signature)) : std::u16string();
    pending_.className = className != nullptr ? std::u16string(unitsOf(className)) : std::u16string();
    // For a new id this calls onMethodIndexAdded on the same thread, which locks the mutex a
    // second time and reads pending_; the description must therefore be complete before this call.
    const int32_t index = owner_->getMethodMap().getMethodIndex(methodId);
    // A known method leaves its description unused; it must not name another method that a
    // later sample brings into the map.
    pending_ = Pending();
    return index;
}

bool DotNetSamplingImpl::onMethodIndexAdded(int64_t /*methodId*/, int32_t index, void* /*extra*/) {
    util::AutoLock<util::Mutex> hold(owner_->getMethodMap().getMutex());
    if (!pending_.set) return false;
    const std::string methodName = utf8Of(pending_.methodName.c_str());
    const std::string signature = utf8Of(pending_.signature.c_str());
    const std::string className = utf8Of(pending_.className.c_str());
    const int32_t value = pending_.value;
    // Used up before the sender is even looked at, so a failed send cannot leave the texts behind
    // for another method. The converted copies above keep what the event needs.
    pending_ = Pending();
    agent::communication::EventSender* sender = profiler_->getEventSender();
    if (sender == nullptr) return false;
    agent::communication::event::MethodIdArguments arguments;
    arguments.methodId = index;
    arguments.modifiers = value;
    arguments.methodName = methodName.c_str();
    arguments.signature = signature.c_str();
    arguments.className = className.c_str();
    return sender->send(arguments);
}

void DotNetSamplingImpl::addThreadSample(void* sample, int64_t first, int64_t second) {
    addSample(static_cast<const SampleRecord*>(sample), true, first, second);
}

// The two extra arguments are ignored. The event is stamped with the time provider's current
// ticks, or 0 when there is no provider.
void DotNetSamplingImpl::addTransactionSample(void* sample, intptr_t /*first*/, intptr_t /*second*/) {
    util::TimeProvider* time = profiler_->getTimeProvider();
    addSample(static_cast<const SampleRecord*>(sample), false, time != nullptr ? time->getTicks() : 0, 0);
}

void DotNetSamplingImpl::addSample(const SampleRecord* record, bool ambient, int64_t first, int64_t second) {
    if (record == nullptr) return;
    const uint8_t state = stateByteOf(record->state);
    const int32_t depth = getMaxFrames();
    // Limits the caller's count to the buffer: with a depth of 100, a count of 130 keeps the first
    // 100 ids, which are the innermost frames, and a negative count becomes an empty stack.
    const int32_t count = std::min(std::max(record->count, 0), depth);
    util::AutoLock<util::Mutex> hold(owner_->getMethodMap().getMutex());
    // Outermost frame first: the record's frame i goes to depth - 1 - i.
    for (int32_t i = 0; i < count; ++i) scratch_[depth - 1 - i] = record->methodIds[i];
    technology::shared::thread::Slice* slice = owner_->findSliceByThread(record->id);
    // The stack fills the end of the buffer: with depth 100 and count 3, ids 0, 1 and 2 lie in
    // slots 99, 98 and 97, and the slice reads three frames from slot 97 on.
    slice->setFrames(scratch_.get() + (depth - count), 0, count, state, owner_->getMethodMap());
    // An empty stack has nothing to report, and a slice still marked as sent after the update
    // needs no further event.
    if (slice->getFrameCount() == 0 || slice->isSent()) return;
    agent::communication::EventSender* sender = profiler_->getEventSender();
    if (sender == nullptr) return;
    const auto* frames = reinterpret_cast<const int32_t*>(slice->getNewFrames());
    // The sample's frames into the arguments of its kind (ambient or not), sent as that kind.
    const auto send = [&](auto& arguments) {
        arguments.threadId = record->id;
        arguments.threadState = state;
        arguments.timeStamp = first;
        arguments.firstFrame = static_cast<int16_t>(slice->getFirstChangedFrame());
        arguments.count = static_cast<int16_t>(slice->getNewFrameCount());
        arguments.methodIndices = frames;
        // The result is kept in the slice: after a failed send it stays unsent, so the isSent test
        // does not hold back the next sample. This write and the reads above need the lock held
        // through the send.
        slice->setSent(sender->send(arguments));
    };
    // Only the ambient event carries second, narrowed to 32 bits.
    if (ambient) {
        agent::communication::event::AmbientSamplingArguments arguments;
        arguments.value = static_cast<int32_t>(second);
        send(arguments);
    } else {
        agent::communication::event::SamplingArguments arguments;
        send(arguments);
    }
}

// addSample files a transaction's slice under the record's id just as it does a thread's, so the
// removal by thread finds it with the transaction id. A null array or a count of 0 or less removes
// nothing.
void DotNetSamplingImpl::cleanupTransactions(void* /*context*/, const int32_t* transactionIds, int32_t count) {
    if (transactionIds == nullptr) return;
    util::AutoLock<util::Mutex> hold(owner_->getMethodMap().getMutex());
    for (int32_t i = 0; i < count; ++i) owner_->removeSliceByThread(transactionIds[i]);
}

void DotNetSamplingImpl::resetCache() {
    util::AutoLock<util::Mutex> hold(owner_->getMethodMap().getMutex());
    // Published under the map's mutex, so no other thread can obtain an index between the
    // announcement and the clearing below, only to have it forgotten at once.
    if (managed::DotNetController* controller = profiler_->getDotNetController()) controller->publishMethodCacheReset();
    technology::shared::thread::MethodMap& map = owner_->getMethodMap();
    if (map.getNextIndex() > 1) map.clear();
}

// Only asks for the samples; the stacks come back through addThreadSample and
// addTransactionSample. Without a controller the tick does nothing.
void DotNetSamplingImpl::sampleSimple(technology::shared::SharedAgent* /*agent*/) {
    if (managed::DotNetController* controller = profiler_->getDotNetController()) {
        controller->publishBool(managed::DotNetController::PROPERTY_THREAD_SAMPLE, managed::DotNetController::SINGLE,
                                true);
    }
}

}  // namespace technology::dotnet::runtime::thread
