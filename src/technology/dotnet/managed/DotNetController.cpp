/*
 * Keeps the callback sets registered by managed agents and sends them settings, state changes and
 * requests. A value is read from the agent parameters or from saved state, tagged with a property
 * id and an index, and passed to the callback slot for its type in each set. One mutex, made by
 * start(), guards the sets, the saved method lists and the sampling state; until it exists no
 * callback is reached. Group publications hold it while nested calls lock it again, so its owner
 * must be able to relock it. Registering a set replays the settings to all sets.
 */
#include "technology/dotnet/managed/DotNetController.h"

#include <cstdarg>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "agent/AgentOptions.h"
#include "agent/DebugFlags.h"
#include "agent/KivoProperty.h"
#include "agent/SensorPatterns.h"
#include "platform/host/Clr.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/runtime/DotNetHeap.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "technology/shared/SamplingControl.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace technology::dotnet::managed {

namespace {

namespace clr = platform::host::clr;

// A copy the callee owns; null stays null.
char* copyText(const char* text) {
    if (text == nullptr) return nullptr;
    // The terminator is not counted, hence the extra byte in the allocation and the copy: "abc"
    // takes 4 bytes and an empty text 1, so an empty text does not turn into null here.
    const size_t length = std::strlen(text);
    // The COM task allocator is shared by the whole process, so a callee in another module can
    // release the block with CoTaskMemFree.
    auto* copy = static_cast<char*>(clr::CoTaskMemAlloc(length + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text, length + 1);
    return copy;
}

// The text, or null when it is empty.
const char* textOrNull(const util::String& text) { return text.isEmpty() ? nullptr : text.c_str(); }

// A copy for one call, freed when the call returns.
class TaskMemory {
public:
    TaskMemory(const void* bytes, size_t size) : memory_(clr::CoTaskMemAlloc(size)) {
        // Throwing here means the object never existed, so its destructor does not run on a null
        // block.
        if (memory_ == nullptr) throw std::bad_alloc();
        std::memcpy(memory_, bytes, size);
    }
    ~TaskMemory() { clr::CoTaskMemFree(memory_); }
    // A copied object would free the same block a second time.
    TaskMemory(const TaskMemory&) = delete;
    TaskMemory& operator=(const TaskMemory&) = delete;

    // The block stays owned by this object, so the pointer is good only as long as the object
    // lives.
    template <typename T>
    T* as() const {
        return static_cast<T*>(memory_);
    }

private:
    void* memory_;
};

// Function must be the signature that belongs to the slot. The stored pointer has lost its type,
// so pairing IntCallback with SLOT_LONG would compile and then call with the wrong arguments.
template <typename Function>
Function callbackOf(const AgentCallbacks& set, int slot) {
    return reinterpret_cast<Function>(set.callbacks[slot]);
}

// Copies as many bytes as both sides have. With 8 bytes in to and 5 in from, bytes 5 to 7 of to
// keep their old content; with the sizes swapped, the last 3 bytes of from are dropped.
void copyBits(util::Bitset& to, const util::Bitset& from) {
    const int32_t n = to.getByteCount() < from.getByteCount() ? to.getByteCount() : from.getByteCount();
    std::memcpy(to.data(), from.data(), static_cast<size_t>(n));
}

// Positions in AgentCallbacks::callbacks, and so tied to the order of the registration's
// arguments. Changing a number here sends calls through a callback of another signature.
enum Slot {
    SLOT_STRING = 0,
    SLOT_SENSOR = 1,
    SLOT_INT = 2,
    SLOT_LONG = 3,
    SLOT_BOOL = 4,
    SLOT_INT_ARRAY = 5,
    SLOT_BLOCK = 6
};

}  // namespace

// Leaves the controller unable to call back: the mutex that the other methods test for is made in
// start().
DotNetController::DotNetController(Profiler* profiler, DotNetConfiguration* configuration)
    : SharedController(profiler, configuration),
      pool_(static_cast<apr_pool_t*>(nullptr), "DotNetController_mpCallbackPool"),
      profiler_(profiler) {}

DotNetController::~DotNetController() {
    // Shut down while the sets and the mutex still exist; by the time the base destructor runs,
    // this class's members are gone.
    shutdown();
    callbacks_.clear();
    delete callbackMutex_.exchange(nullptr);
}

int32_t DotNetController::start() {
    // The mutex doubles as the mark that setup was done, so a second call goes straight to the
    // base.
    if (callbackMutex_.load() == nullptr) {
        auto* mutex = new util::Mutex(pool_.getPool(), "CallbackMutex");
        {
            util::AutoLock<util::Mutex> guard(mutex);
            // Takes the first copy that registration will replay. When the parameters have no
            // list, the saved one stays as it is.
            if (util::Bitset* bits = getAgentParameters().methodEntryPointList.load())
                copyBits(methodEntryPoints_, *bits);
            if (util::Bitset* bits = getAgentParameters().methodCaptureList.load()) copyBits(methodCapture_, *bits);
        }
        // Stored last, because a thread that sees the mutex may use the method lists at once and
        // they must be filled by then.
        callbackMutex_.store(mutex);
    }
    return SharedController::start();
}

void DotNetController::logFinest(const char* format, ...) {
    util::Log* log = getLog();
    // Nothing is formatted unless FINEST is on. The fixed buffer cuts a line after 511 characters.
    if (!util::Log::isLoggable(log, util::Log::FINEST)) return;
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // Passed as an argument, since a percent sign in the finished line would otherwise be taken
    // for a format.
    log->log(util::Log::FINEST, "%s", line);
}

// Runs call on each set, in order of registration, with the mutex held for the whole round. Other
// threads can't add or remove sets meanwhile, and a slow callback holds up all other publications.
// A callback must not register or unregister sets itself, as that would change callbacks_ under
// the loop.
template <typename Call>
void DotNetController::forEachSet(const char* name, Call&& call) {
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    util::AutoLock<util::Mutex> guard(mutex);
    for (const std::unique_ptr<AgentCallbacks>& set : callbacks_) {
        // Caught per set, so a failure such as bad_alloc from a text copy costs only this set the
        // call, and the next set is still served.
        try {
            call(*set);
        } catch (...) {
            logFinest("Controller::%s: failed to call callback", name);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Callback sets

int32_t DotNetController::registerCallbacks(AgentCallbacks::Function functions[AgentCallbacks::COUNT]) {
    // Returns the new id, or -1 before start(), when a callback is missing or when an equal set is
    // already registered. With -1 nothing has been added or published.
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::FINE)) {
        log->log(util::Log::FINE, "Controller::registerCallbacks(): Registerering Callbacks");
    }
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return -1;
    // Every publication calls all seven; a missing one would be called through null.
    for (int i = 0; i < AgentCallbacks::COUNT; ++i) {
        if (functions[i] != nullptr) continue;
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Controller::registerCallbacks: refused callbacks without callback %d", i);
        }
        return -1;
    }
    auto set = std::make_unique<AgentCallbacks>();
    for (int i = 0; i < AgentCallbacks::COUNT; ++i) set->callbacks[i] = functions[i];
    int32_t id = -1;
    {
        util::AutoLock<util::Mutex> guard(mutex);
        for (const std::unique_ptr<AgentCallbacks>& known : callbacks_) {
            // The new set still has id -1 here, which does not disturb the comparison. Registering
            // the same seven functions twice keeps the first registration and its id.
            if (*known == *set) return -1;
        }
        // Taken under the lock so that two threads registering together can't get the same id. The
        // caller hands it back to unregisterCallbacks.
        id = nextId_++;
        set->id = id;
        // From here on the set can receive publications made by other threads, even before the
        // replay below. The pointer is empty after the move, which is why id is kept separately.
        callbacks_.push_back(std::move(set));
    }
    if (util::Log::isLoggable(log, util::Log::FINE)) {
        log->log(util::Log::FINE, "Controller::registerCallbacks: added callbacks with id %d", static_cast<int>(id));
    }

    // Outside the callback lock: the option sets publish under their own lock, which the
    // controller thread takes before this one when it applies the collector's options.
    if (agent::Configuration* configuration = getConfiguration()) {
        if (configuration->getAgentOptions() != nullptr) configuration->getAgentOptions()->applyDefaults(false);
        if (configuration->getDebugFlags() != nullptr) configuration->getDebugFlags()->applyDefaults(false);
    }

    // Held over the whole replay, so that no other thread's publication falls between these calls.
    // Each call goes to all sets and not just the new one: a third registration sends everything
    // to three sets. A callback that throws does not stop the replay, and the id is still
    // returned.
    util::AutoLock<util::Mutex> guard(mutex);
    publishBlackListGlobalSensorTypeCapture();
    publishMethodCapture();
    publishWhitListGlobalSensorTypeEntryPoint();
    publishMethodEntryPoints();
    publishIsCapture();
    publishInstrumentationEnabled();
    publishCaptureCpuTimes();
    publishStringCaptureLength();
    publishSQLProperties();
    publishMessagingProperties();
    publishChainletPercentage();
    publishExceptionProperties();
    publishLoggingProperties();
    publishWebRequestProperties();
    publishHeapProperties();
    publishWebserviceProperties();
    publishWebRequestFlags();
    publishServerNameHash();
    publishSamplingState();
    publishHeadersList();
    publishClientSideWebrequestProperties();
    publishSessionRecordingState();
    publishEndUserTaggingProperties();
    return id;
}

// Waits for a publication running on another thread, as the mutex is held during callbacks; after
// the return the removed set gets no further calls. An unknown id changes nothing.
void DotNetController::unregisterCallbacks(int32_t id) {
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    util::Log* log = getLog();
    util::AutoLock<util::Mutex> guard(mutex);
    if (util::Log::isLoggable(log, util::Log::FINEST)) {
        log->log(util::Log::FINEST, "Controller::unregisterCallbacks: removing callbacks with id %d",
                 static_cast<int>(id));
    }
    for (auto it = callbacks_.begin(); it != callbacks_.end();) {
        if ((*it)->id != id) {
            ++it;
            continue;
        }
        // erase returns the element after the removed one, so advancing the iterator here as well
        // would skip a set.
        it = callbacks_.erase(it);
        if (util::Log::isLoggable(log, util::Log::FINE)) {
            log->log(util::Log::FINE, "Controller::unregisterCallbacks: removed callbacks with id %d",
                     static_cast<int>(id));
        }
    }
}

// Zero can also mean that start() has not run. The count may be out of date as soon as the lock is
// released.
int32_t DotNetController::getCallbackCount() {
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return 0;
    util::AutoLock<util::Mutex> guard(mutex);
    return static_cast<int32_t>(callbacks_.size());
}

// ---------------------------------------------------------------------------------------------
// The calls

void DotNetController::callBoolCallback(int32_t id, int64_t index, bool value) {
    forEachSet("callBoolCallback",
               [&](const AgentCallbacks& set) { callbackOf<BoolCallback>(set, SLOT_BOOL)(id, index, value ? 1 : 0); });
}

void DotNetController::callIntCallback(int32_t id, int64_t index, int32_t value) {
    forEachSet("callIntCallback",
               [&](const AgentCallbacks& set) { callbackOf<IntCallback>(set, SLOT_INT)(id, index, value); });
}

void DotNetController::callIntArrayCallback(int32_t id, int32_t count, const int32_t* values) {
    // A negative count gives an empty copy but is passed on unchanged: count 3 copies 12 bytes,
    // while count -1 copies none and the callee sees -1.
    const size_t bytes = static_cast<size_t>(count > 0 ? count : 0) * sizeof(int32_t);
    forEachSet("callIntArrayCallback", [&](const AgentCallbacks& set) {
        // Made anew for each set, so a callee that writes to its array can't alter what the next
        // one receives. It is freed when the call ends, so a callee has to copy what it wants to
        // keep.
        TaskMemory copy(values, bytes);
        callbackOf<IntArrayCallback>(set, SLOT_INT_ARRAY)(id, count, copy.as<int32_t>());
    });
}

// The callee is given METHOD_LIST_BYTES bytes whatever the size of bits: a shorter set is padded
// with zero bytes and a longer one is cut. The name only labels a failure in the log.
void DotNetController::callBlockCallback(const char* name, int32_t id, const util::Bitset& bits) {
    uint8_t bytes[METHOD_LIST_BYTES] = {};
    const int32_t have = bits.getByteCount() < METHOD_LIST_BYTES ? bits.getByteCount() : METHOD_LIST_BYTES;
    std::memcpy(bytes, bits.data(), static_cast<size_t>(have));
    forEachSet(name, [&](const AgentCallbacks& set) {
        TaskMemory copy(bytes, sizeof bytes);
        callbackOf<BlockCallback>(set, SLOT_BLOCK)(id, METHOD_LIST_BYTES, copy.as<uint8_t>());
    });
}

void DotNetController::publishBool(int32_t id, int64_t index, bool value) { callBoolCallback(id, index, value); }

void DotNetController::publishStringProperty(int32_t id, int64_t index, const char* text, const char* second) {
    forEachSet("publishStringProperty", [&](const AgentCallbacks& set) {
        // Each set needs its own copies, because the callee takes them over.
        char* first = copyText(text);
        char* other = nullptr;
        // Without this the first copy would leak when the second can't be allocated. The rethrow
        // lets forEachSet log the failure and go on with the next set.
        try {
            other = copyText(second);
        } catch (...) {
            clr::CoTaskMemFree(first);
            throw;
        }
        callbackOf<StringCallback>(set, SLOT_STRING)(id, index, first, other);
    });
}

void DotNetController::publishSensorProperty(int32_t id, int64_t index, int32_t kind, const char* text1, int32_t value1,
                                             const char* text2, int32_t value2, const char* text3, int32_t value3) {
    // Failures are logged under this name even when the caller did not come through
    // publishSensorPropertyNoLock.
    forEachSet("publishSensorPropertyNoLock", [&](const AgentCallbacks& set) {
        // The holders free the earlier copies if a later one can't be allocated. Once released
        // they are empty, so nothing the callee owns is freed here.
        std::unique_ptr<char, void (*)(void*)> first(copyText(text1), clr::CoTaskMemFree);
        std::unique_ptr<char, void (*)(void*)> second(copyText(text2), clr::CoTaskMemFree);
        std::unique_ptr<char, void (*)(void*)> third(copyText(text3), clr::CoTaskMemFree);
        // Ownership passes to the callee once it is called.
        callbackOf<SensorCallback>(set, SLOT_SENSOR)(id, index, kind, first.release(), value1, second.release(), value2,
                                                     third.release(), value3);
    });
}

// Despite its name this does take the mutex, inside forEachSet; callers that already hold it just
// nest. The pattern supplies two pairs of text and number, so the third pair is constant.
void DotNetController::publishSensorPropertyNoLock(int32_t id, int64_t index, const agent::SensorPatterns& pattern) {
    publishSensorProperty(id, index, pattern.flag ? 1 : 0, pattern.pattern1.c_str(), pattern.match1,
                          pattern.pattern2.c_str(), pattern.match2, "", -1);
}

// ---------------------------------------------------------------------------------------------
// Settings

// The controller thread: the parameters' lists have just been rewritten there.
void DotNetController::publishWhiteListMethodEntryPoint() {
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    util::AutoLock<util::Mutex> guard(mutex);
    // Refreshes the saved copy before sending, so that sets registered later are given the same
    // list by publishMethodEntryPoints. If the parameters have no list, the previous copy is sent
    // again.
    if (util::Bitset* bits = getAgentParameters().methodEntryPointList.load()) copyBits(methodEntryPoints_, *bits);
    publishMethodEntryPoints();
}

void DotNetController::publishBlackListMethodCapture() {
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    // Copying and sending share one lock, so a registration on another thread can't replay a
    // half-copied list.
    util::AutoLock<util::Mutex> guard(mutex);
    if (util::Bitset* bits = getAgentParameters().methodCaptureList.load()) copyBits(methodCapture_, *bits);
    publishMethodCapture();
}

// Sends the saved copy and does not read the parameters' list, so a replay during registration
// does not depend on when the controller thread rewrites that list.
void DotNetController::publishMethodEntryPoints() {
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    util::AutoLock<util::Mutex> guard(mutex);
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::FINEST)) {
        log->log(util::Log::FINEST, "WhiteListMethodEntryPoint : %s", methodEntryPoints_.toString().c_str());
    }
    callBlockCallback("publishWhiteListMethodEntryPoint", PROPERTY_METHOD_ENTRY_POINTS, methodEntryPoints_);
}

void DotNetController::publishMethodCapture() {
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    util::AutoLock<util::Mutex> guard(mutex);
    callBlockCallback("publishBlackListMethodCapture", PROPERTY_METHOD_CAPTURE, methodCapture_);
}

void DotNetController::publishWhitListGlobalSensorTypeEntryPoint() {
    // Fetched once, so the log line and all sets are given the same list.
    const auto list = getAgentParameters().sensorTypeEntryPointList.get();
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::FINEST)) {
        log->log(util::Log::FINEST, "WhitListGlobalSensorTypeEntryPoint : %s",
                 formatIdList(list->ids, SENSOR_TYPE_COUNT).c_str());
    }
    forEachSet("publishWhitListGlobalSensorTypeEntryPoint", [&](const AgentCallbacks& set) {
        // The size comes from list->ids and the count below from SENSOR_TYPE_COUNT. Both have to
        // describe the same array, or the callee would read past the copy.
        TaskMemory copy(list->ids, sizeof list->ids);
        callbackOf<IntArrayCallback>(set, SLOT_INT_ARRAY)(PROPERTY_SENSOR_TYPE_ENTRY_POINTS, SENSOR_TYPE_COUNT,
                                                          copy.as<int32_t>());
    });
}

void DotNetController::publishBlackListGlobalSensorTypeCapture() {
    // Unlike the method lists, this one has no saved copy here; a replay sends what the parameters
    // hold at that moment.
    const auto list = getAgentParameters().sensorTypeCaptureList.get();
    forEachSet("publishBlackListGlobalSensorTypeCapture", [&](const AgentCallbacks& set) {
        TaskMemory copy(list->ids, sizeof list->ids);
        callbackOf<IntArrayCallback>(set, SLOT_INT_ARRAY)(PROPERTY_SENSOR_TYPE_CAPTURE, SENSOR_TYPE_COUNT,
                                                          copy.as<int32_t>());
    });
}

void DotNetController::publishIsCapture() {
    // Read once before the loop, so all sets get the same value even if the parameter changes
    // while callbacks run.
    const bool capture = getAgentParameters().capture.load();
    forEachSet("publishIsCapture", [&](const AgentCallbacks& set) {
        callbackOf<BoolCallback>(set, SLOT_BOOL)(PROPERTY_CAPTURE, SINGLE, capture ? 1 : 0);
    });
}

void DotNetController::publishInstrumentationEnabled() {
    // Only state 0 counts as enabled. Without a profiler the sets are told 0.
    const bool enabled = profiler_ != nullptr && profiler_->getInstrumentationState() == 0;
    forEachSet("publishInstrumentationEnabled", [&](const AgentCallbacks& set) {
        callbackOf<BoolCallback>(set, SLOT_BOOL)(PROPERTY_INSTRUMENTATION_ENABLED, SINGLE, enabled ? 1 : 0);
    });
}

void DotNetController::publishServerNameHash() {
    const int32_t id = getAgentParameters().serverId.load();
    forEachSet("publishServerNameHash", [&](const AgentCallbacks& set) {
        callbackOf<IntCallback>(set, SLOT_INT)(PROPERTY_SERVER_ID, SINGLE, id);
    });
}

void DotNetController::publishLoglevels(bool override, int32_t consoleLevel, int32_t fileLevel) {
    // The base is called even before start(), when no callback can be reached. The override
    // argument goes no further than the base.
    SharedController::publishLoglevels(override, consoleLevel, fileLevel);
    forEachSet("publishLoglevels", [&](const AgentCallbacks& set) {
        // One set gets both levels before the next set is called. If its first call throws, it
        // misses the file level too.
        IntCallback call = callbackOf<IntCallback>(set, SLOT_INT);
        call(PROPERTY_CONSOLE_LOG_LEVEL, SINGLE, consoleLevel);
        call(PROPERTY_FILE_LOG_LEVEL, SINGLE, fileLevel);
    });
}

void DotNetController::publishStringCaptureLength() {
    const int32_t length = getAgentParameters().stringCaptureLength.load();
    forEachSet("publishStringCaptureLength", [&](const AgentCallbacks& set) {
        callbackOf<IntCallback>(set, SLOT_INT)(PROPERTY_STRING_CAPTURE_LENGTH, SINGLE, length);
    });
}

void DotNetController::publishSQLProperties() {
    const agent::AgentParameters& p = getAgentParameters();
    // The three values are read up front and sent set by set, the number before the flags. A set
    // whose callback throws misses the rest of its three.
    const int32_t value = p.sqlValue.load();
    const bool flag1 = p.sqlFlag1.load();
    const bool flag2 = p.sqlFlag2.load();
    forEachSet("publishSQLProperties", [&](const AgentCallbacks& set) {
        callbackOf<IntCallback>(set, SLOT_INT)(PROPERTY_SQL_VALUE, SINGLE, value);
        BoolCallback call = callbackOf<BoolCallback>(set, SLOT_BOOL);
        call(PROPERTY_SQL_FLAG1, SINGLE, flag1 ? 1 : 0);
        call(PROPERTY_SQL_FLAG2, SINGLE, flag2 ? 1 : 0);
    });
}

void DotNetController::publishMessagingProperties() {
    const int32_t value = getAgentParameters().msmqValue.load();
    forEachSet("publishMessagingProperties", [&](const AgentCallbacks& set) {
        callbackOf<IntCallback>(set, SLOT_INT)(PROPERTY_MESSAGING, SINGLE, value);
    });
}

void DotNetController::publishChainletPercentage() {
    // Kept at 64 bits and sent through SLOT_LONG, since the int callback would cut it to 32.
    const int64_t value = getAgentParameters().chainletPercentage.load();
    forEachSet("publishChainletPercentage", [&](const AgentCallbacks& set) {
        callbackOf<LongCallback>(set, SLOT_LONG)(PROPERTY_CHAINLET_PERCENTAGE, SINGLE, value);
    });
}

void DotNetController::publishCaptureCpuTimes() {
    // The mode is reduced to on or off: 0 sends false, and any other mode, such as 2, sends true.
    callBoolCallback(PROPERTY_CAPTURE_CPU_TIMES, SINGLE, getAgentParameters().captureCpuTimesMode.load() != 0);
}

void DotNetController::publishExceptionProperties() {
    const agent::AgentParameters& p = getAgentParameters();
    const auto patterns = p.exceptionPatterns.get();
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    // Keeps other threads' publications from coming between the flags and the patterns. Each
    // property goes to all sets before the next one starts, so a set that fails on one property
    // still gets the others.
    util::AutoLock<util::Mutex> guard(mutex);
    // The numbers of properties and parameters do not line up: FLAG1 carries exceptionFlag2, FLAG2
    // carries exceptionFlag3, and the list flag carries exceptionFlag1.
    callBoolCallback(PROPERTY_EXCEPTION_FLAG1, SINGLE, p.exceptionFlag2.load());
    callBoolCallback(PROPERTY_EXCEPTION_FLAG2, SINGLE, p.exceptionFlag3.load());
    callIntCallback(PROPERTY_EXCEPTION_VALUE1, SINGLE, p.exceptionValue1.load());
    callIntCallback(PROPERTY_EXCEPTION_VALUE2, SINGLE, p.exceptionValue2.load());
    callBoolCallback(PROPERTY_EXCEPTIONS_FOLLOW, SINGLE, true);
    callBoolCallback(PROPERTY_EXCEPTION_LIST_FLAG, SINGLE, p.exceptionFlag1.load());
    for (uint64_t i = 0; i < patterns->size(); ++i) {
        publishSensorPropertyNoLock(PROPERTY_EXCEPTION_PATTERN, SINGLE, patterns->get(i));
    }
}

void DotNetController::publishLoggingProperties() {
    const agent::AgentParameters& p = getAgentParameters();
    const auto patterns = p.loggingPatterns.get();
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    util::AutoLock<util::Mutex> guard(mutex);
    // The constant true goes out first, so a callee has it before any pattern arrives, and gets it
    // even when the list is empty.
    callBoolCallback(PROPERTY_LOGGING_FOLLOWS, SINGLE, true);
    callBoolCallback(PROPERTY_LOGGING_LIST_FLAG, SINGLE, p.loggingFlag.load());
    for (uint64_t i = 0; i < patterns->size(); ++i) {
        const agent::SensorPatternTriple& t = patterns->get(i);
        // A triple fills all three pairs, so it can't go through publishSensorPropertyNoLock,
        // which passes on only two.
        publishSensorProperty(PROPERTY_LOGGING_PATTERN, SINGLE, t.flag ? 1 : 0, t.pattern1.c_str(), t.match1,
                              t.pattern2.c_str(), t.match2, t.pattern3.c_str(), t.match3);
    }
}

void DotNetController::publishWebRequestProperties() {
    const agent::AgentParameters& p = getAgentParameters();
    const auto patterns = p.webRequestPatterns.get();
    const auto attributes = p.webRequestAttributes.get();
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    util::AutoLock<util::Mutex> guard(mutex);
    callBoolCallback(PROPERTY_WEB_REQUESTS_FOLLOW, SINGLE, true);
    callBoolCallback(PROPERTY_WEB_REQUEST_FLAG1, SINGLE, p.webRequestFlag1.load());
    callBoolCallback(PROPERTY_WEB_REQUEST_FLAG2, SINGLE, p.webRequestFlag2.load());
    for (uint64_t i = 0; i < patterns->size(); ++i) {
        publishSensorPropertyNoLock(PROPERTY_WEB_REQUEST_PATTERN, SINGLE, patterns->get(i));
    }
    for (uint64_t i = 0; i < attributes->size(); ++i) {
        const agent::SensorAttribute& a = attributes->get(i);
        // Attributes share the sensor callback with the patterns; the property id tells them
        // apart. a.kind travels as the first number, while the callback's own kind argument is
        // fixed at 1.
        publishSensorProperty(PROPERTY_WEB_REQUEST_ATTRIBUTE, SINGLE, 1, a.text1.c_str(), a.kind, a.text2.c_str(), -1,
                              "", -1);
    }
}

void DotNetController::publishWebserviceProperties() {
    callBoolCallback(PROPERTY_WEBSERVICE_FLAG, SINGLE, getAgentParameters().webserviceFlag.load());
}

void DotNetController::publishWebRequestFlags() {
    const agent::AgentParameters& p = getAgentParameters();
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    // Keeps the two options together, so that no other thread publishes between them.
    util::AutoLock<util::Mutex> guard(mutex);
    callBoolCallback(PROPERTY_WEB_REQUEST_OPTION1, SINGLE, p.webRequestOption1.load());
    callBoolCallback(PROPERTY_WEB_REQUEST_OPTION2, SINGLE, p.webRequestOption2.load());
}

void DotNetController::publishClientSideWebrequestProperties() {
    const agent::AgentParameters& p = getAgentParameters();
    const auto patterns = p.clientSidePatterns.get();
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    // Covers the whole sequence of constant true, flag, number and patterns, the patterns in list
    // order.
    util::AutoLock<util::Mutex> guard(mutex);
    callBoolCallback(PROPERTY_CLIENT_SIDE_FOLLOWS, SINGLE, true);
    callBoolCallback(PROPERTY_CLIENT_SIDE_FLAG, SINGLE, p.clientSideFlag.load());
    callIntCallback(PROPERTY_CLIENT_SIDE_VALUE, SINGLE, p.clientSideValue.load());
    for (uint64_t i = 0; i < patterns->size(); ++i) {
        publishSensorPropertyNoLock(PROPERTY_CLIENT_SIDE_PATTERN, SINGLE, patterns->get(i));
    }
}

void DotNetController::publishHeapProperties() {
    const agent::AgentParameters& p = getAgentParameters();
    const auto groups = p.heapProperties.get();
    const auto sizeGroups = p.heapSizeProperties.get();
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    util::AutoLock<util::Mutex> guard(mutex);
    callBoolCallback(PROPERTY_HEAP_FOLLOWS, SINGLE, true);
    for (uint64_t i = 0; i < groups->size(); ++i) {
        const agent::HeapProperty& group = groups->get(i);
        // Announces the group by sending its id as the value; the calls that follow carry that id
        // as their index. A group with id 4 and two patterns gives five calls: the value 4, flag2
        // and flag1 at index 4, then two patterns at index 4.
        callIntCallback(PROPERTY_HEAP_GROUP, SINGLE, group.id);
        callBoolCallback(PROPERTY_HEAP_GROUP_FLAG2, group.id, group.flag2);
        callBoolCallback(PROPERTY_HEAP_GROUP_FLAG1, group.id, group.flag1);
        for (uint64_t j = 0; j < group.patterns.size(); ++j) {
            publishSensorPropertyNoLock(PROPERTY_HEAP_GROUP_PATTERN, group.id, group.patterns.get(j));
        }
    }
    for (uint64_t i = 0; i < sizeGroups->size(); ++i) {
        const agent::HeapSizeProperty& group = sizeGroups->get(i);
        // Same scheme as above with one flag: the id goes first as a value and is then the index
        // of the flag and the patterns.
        callIntCallback(PROPERTY_HEAP_SIZE_GROUP, SINGLE, group.id);
        callBoolCallback(PROPERTY_HEAP_SIZE_GROUP_FLAG, group.id, group.flag);
        for (uint64_t j = 0; j < group.patterns.size(); ++j) {
            const agent::SensorPatterns& pattern = group.patterns.get(j);
            // Only the first text and number of each pattern are sent; the other two pairs are
            // constants.
            publishSensorProperty(PROPERTY_HEAP_SIZE_GROUP_PATTERN, group.id, pattern.flag ? 1 : 0,
                                  pattern.pattern1.c_str(), pattern.match1, "", 0, "", -1);
        }
    }
}

void DotNetController::publishSessionRecording() {
    // Has to stay in scope over the call, because textOrNull returns a pointer into this text. An
    // empty name reaches the sets as null.
    const auto name = getAgentParameters().sessionRecordingName.get();
    publishStringProperty(PROPERTY_SESSION_RECORDING, SINGLE, textOrNull(*name), nullptr);
}

void DotNetController::publishSessionRecordingState() {
    const agent::AgentParameters& p = getAgentParameters();
    const auto text = p.sessionRecordingText.get();
    const auto name = p.sessionRecordingName.get();
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    // Makes the two texts and the flag one uninterrupted group. Registration uses this full form,
    // while publishSessionRecording sends the name alone.
    util::AutoLock<util::Mutex> guard(mutex);
    publishStringProperty(PROPERTY_SESSION_RECORDING_TEXT, SINGLE, textOrNull(*text), nullptr);
    publishStringProperty(PROPERTY_SESSION_RECORDING, SINGLE, textOrNull(*name), nullptr);
    publishBool(PROPERTY_SESSION_RECORDING_FLAG, SINGLE, p.sessionRecordingFlag.load());
}

void DotNetController::publishEndUserTaggingProperties() {
    const auto applications = getAgentParameters().kivoProperties.get();
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    util::AutoLock<util::Mutex> guard(mutex);
    // True opens the list and the false after the loop closes it. Without applications the sets
    // get just this pair.
    publishBool(PROPERTY_END_USER_TAGGING, 0, true);
    for (uint64_t i = 0; i < applications->size(); ++i) {
        const agent::KivoProperty& application = applications->get(i);
        // The position in the list ties patterns to their application: the second one sends its
        // name at index 1 and then its patterns at index 1. All of it uses one property id, so the
        // callback slot separates flags, names and patterns.
        const int64_t position = static_cast<int64_t>(i);
        publishStringProperty(PROPERTY_END_USER_TAGGING, position, application.name.c_str(), nullptr);
        for (uint64_t j = 0; j < application.patterns.size(); ++j) {
            publishSensorPropertyNoLock(PROPERTY_END_USER_TAGGING, position, application.patterns.get(j));
        }
    }
    publishBool(PROPERTY_END_USER_TAGGING, 0, false);
}

void DotNetController::publishHeadersList() {
    const agent::AgentParameters& p = getAgentParameters();
    const auto first = p.headersList1.get();
    const auto second = p.headersList2.get();
    // Set by set; a set that fails misses the rest of its names, the sets after it still get all.
    forEachSet("publishHeadersList", [&](const AgentCallbacks& set) {
        callbackOf<BoolCallback>(set, SLOT_BOOL)(PROPERTY_HEADERS_FOLLOW, SINGLE, 1);
        StringCallback call = callbackOf<StringCallback>(set, SLOT_STRING);
        // List 2 goes out before list 1. All names use index 0, so the property id tells the lists
        // apart and the order of the calls gives the order of the names. Each copy passes to the
        // callee and is not freed here.
        for (uint64_t i = 0; i < second->size(); ++i)
            call(PROPERTY_HEADER_LIST2, 0, copyText(second->get(i).c_str()), nullptr);
        for (uint64_t i = 0; i < first->size(); ++i)
            call(PROPERTY_HEADER_LIST1, 0, copyText(first->get(i).c_str()), nullptr);
    });
}

void DotNetController::publishOption(const char* name, const char* value, bool debugFlag) {
    // The index carries the kind of setting: 0 for a debug flag, 1 for an option.
    publishStringProperty(PROPERTY_OPTION, debugFlag ? 0 : 1, name, value);
}

bool DotNetController::publishSetting(const char* name, const char* value, bool debugFlag) {
    publishOption(name, value, debugFlag);
    // True does not mean that a set received the setting: it is also returned before start(), with
    // no sets registered and after a callback failed.
    return true;
}

// ---------------------------------------------------------------------------------------------
// Commands and requests

void DotNetController::publishSamplingState() {
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    // The start and stop methods write the flags and intervals under this same mutex, so each pair
    // read here belongs together. This replay is how a set that registers during sampling learns
    // of it.
    util::AutoLock<util::Mutex> guard(mutex);
    callIntCallback(PROPERTY_TRANSACTION_SAMPLING, SINGLE,
                    samplingValue(transactionSamplingActive_, transactionSamplingInterval_));
    callIntCallback(PROPERTY_AMBIENT_SAMPLING, SINGLE, samplingValue(ambientSamplingActive_, ambientSamplingInterval_));
}

void DotNetController::startTransactionSampling(int32_t interval, int64_t) {
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    util::AutoLock<util::Mutex> guard(mutex);
    // Saved for publishSamplingState before the sets are called. A request made before start() is
    // dropped by the return above and not kept for later. The unnamed second argument has no
    // effect.
    transactionSamplingInterval_ = interval;
    transactionSamplingActive_ = true;
    callIntCallback(PROPERTY_TRANSACTION_SAMPLING, SINGLE, interval);
}

void DotNetController::stopTransactionSampling() {
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    util::AutoLock<util::Mutex> guard(mutex);
    // The interval keeps its last value, so the flag alone says that sampling is off. The sets get
    // -1 in place of an interval.
    transactionSamplingActive_ = false;
    callIntCallback(PROPERTY_TRANSACTION_SAMPLING, SINGLE, -1);
}

void DotNetController::startAmbientSampling(int32_t intervalMicros) {
    // Comes before the mutex test, so the sampler gets its request even when no callback can be
    // reached. Both the profiler and its sampler may be absent.
    if (profiler_ != nullptr) {
        if (technology::shared::SamplingControl* sampler = profiler_->getSampler()) sampler->requestClearThreads();
    }
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    util::AutoLock<util::Mutex> guard(mutex);
    ambientSamplingInterval_ = intervalMicros;
    ambientSamplingActive_ = true;
    callIntCallback(PROPERTY_AMBIENT_SAMPLING, SINGLE, intervalMicros);
}

void DotNetController::stopAmbientSampling() {
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) return;
    util::AutoLock<util::Mutex> guard(mutex);
    // Clears the flag only; the sampler is asked to clear its threads at the next start, not here.
    ambientSamplingActive_ = false;
    callIntCallback(PROPERTY_AMBIENT_SAMPLING, SINGLE, -1);
}

void DotNetController::clearStringCache(int32_t count, int32_t* ids) {
    // Takes over ids, which must come from new int32_t[], and frees them on return even when no
    // set is registered. The callees work on their own copies.
    std::unique_ptr<int32_t[]> owned(ids);
    callIntArrayCallback(PROPERTY_CLEAR_STRING_CACHE, count, owned.get());
}

void DotNetController::clearPoolCache(int32_t count, int32_t* ids) {
    // Ownership of ids passes here as in clearStringCache.
    std::unique_ptr<int32_t[]> owned(ids);
    callIntArrayCallback(PROPERTY_CLEAR_POOL_CACHE, count, owned.get());
}

void DotNetController::notifyConnected(bool afterFailures) {
    SharedController::notifyConnected(afterFailures);
    // The value sent is afterFailures itself, so a call with false still reaches the sets, as 0.
    callBoolCallback(PROPERTY_CONTROL_CONNECTED, SINGLE, afterFailures);
}

void DotNetController::cleanup() {
    SharedController::cleanup();
    // Sent after the base has cleaned up; this method does not remove the sets.
    callBoolCallback(PROPERTY_CONTROLLER_CLEANED_UP, SINGLE, true);
}

void DotNetController::notifyServerConnected(bool connected) {
    SharedController::notifyServerConnected(connected);
    // One property covers both directions, with false sent as 0.
    callBoolCallback(PROPERTY_SERVER_CONNECTED, SINGLE, connected);
}

void DotNetController::createWeakRefHeapDump(bool runCollection) {
    util::Log* log = getLog();
    // The null test has to come first, as the state is read through the same pointer. Everything
    // below relies on the profiler being there.
    if (profiler_ == nullptr || profiler_->getInstrumentationState() != 0) {
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Writing live objects is not available (instrumentation disabled)");
        }
        return;
    }
    if (runCollection) {
        if (util::Log::isLoggable(log, util::Log::INFO)) log->log(util::Log::INFO, "Run Garbage Collector");
        // Runs before the heap object is made, so the collection is not part of the dump.
        profiler_->runGarbageCollector();
    }
    // Lets go of the previous dump first. If the new one can't be allocated, no old dump stays
    // registered.
    profiler_->getRuntimeEvents().setHeapDump(nullptr);
    std::shared_ptr<runtime::DotNetHeap> heap;
    try {
        heap = std::make_shared<runtime::DotNetHeap>(profiler_);
    } catch (const std::bad_alloc&) {
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Could not allocate DotNetHeap object: OutOfMemory!");
        }
        return;
    }
    // Registered before the data is sent, so the runtime events have the new heap object while it
    // is in use. The local pointer keeps it alive until sendHeapDumpData returns, even if another
    // dump replaces the registration.
    profiler_->getRuntimeEvents().setHeapDump(heap);
    heap->sendHeapDumpData(this);
}

void DotNetController::requestWeakReferenceDump(const std::function<void(uint64_t)>& setWaiting) {
    util::Mutex* mutex = callbackMutex_.load();
    if (mutex == nullptr) {
        // Called on this path too, so the caller's count is set to 0 when nobody can answer.
        setWaiting(0);
        return;
    }
    util::AutoLock<util::Mutex> guard(mutex);
    // Set before the callbacks run, because a set may answer from within its call. The lock keeps
    // the number equal to the sets called: three sets give 3 and then three calls. A set whose
    // callback throws stays counted.
    setWaiting(static_cast<uint64_t>(callbacks_.size()));
    callBoolCallback(PROPERTY_LIVE_OBJECT_DUMP, SINGLE, true);
}

// Runs the callbacks on the calling thread and returns when the last one has. With no sets the
// request has no effect.
void DotNetController::requestThreadDump() { callIntCallback(PROPERTY_THREAD_DUMP, SINGLE, -1); }

// Leaves no state behind and is not part of the replay, so a set registered later does not hear of
// an earlier reset.
void DotNetController::publishMethodCacheReset() { callIntCallback(PROPERTY_METHOD_CACHE_RESET, SINGLE, -1); }

}  // namespace technology::dotnet::managed
