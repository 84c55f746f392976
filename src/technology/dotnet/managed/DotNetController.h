// The .NET agent's controller: the shared controller that hands every collector setting to the
// managed agents. Each managed agent registers a set of seven callbacks (registerCallbacks); every
// setting that arrives, and the whole current state whenever a new set registers, is published
// as numbered properties through those callbacks, to every set in registration order.
//
// Values handed over are copies made with the COM task allocator: texts pass to the callee,
// arrays and blocks are freed after the call. A callback that throws is logged at finest level
// and skipped; the publication goes on with the next set.
//
// Threads: the controller thread (commands), the managed agents' threads (registration), the
// sampler, the heap-dump data thread and the thread-dump requester all publish. The re-entrant
// "CallbackMutex", made by start, serialises every publication and every change of the list;
// callbacks run on the publishing thread while it is held, so a callback must not wait for
// another publishing thread. Nothing is published before start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "technology/dotnet/managed/AgentCallbacks.h"
#include "technology/runtimes/dotnet/ManagedAgentPublisher.h"
#include "technology/shared/SharedController.h"
#include "util/AprPool.h"
#include "util/Bitset.h"

namespace util {
class Mutex;
}

namespace agent {
struct SensorPatterns;
}

namespace technology::dotnet {
class DotNetConfiguration;
class Profiler;
}  // namespace technology::dotnet

namespace technology::dotnet::managed {

class DotNetController : public technology::shared::SharedController, public ManagedAgentPublisher {
public:
    // The signatures of the seven callbacks, in registration order.
    using StringCallback = void (*)(int32_t id, int64_t index, char* text, char* second);
    using SensorCallback = void (*)(int32_t id, int64_t index, int32_t kind, char* text1, int32_t value1, char* text2,
                                    int32_t value2, char* text3, int32_t value3);
    using IntCallback = void (*)(int32_t id, int64_t index, int32_t value);
    using LongCallback = void (*)(int32_t id, int64_t index, int64_t value);
    using BoolCallback = void (*)(int32_t id, int64_t index, uint8_t value);
    using IntArrayCallback = void (*)(int32_t id, int32_t count, int32_t* values);
    using BlockCallback = void (*)(int32_t id, int32_t size, uint8_t* bytes);

    // The index of a property that has one value.
    static constexpr int64_t SINGLE = -1;
    static constexpr int32_t SENSOR_TYPE_COUNT = 256;
    static constexpr int32_t METHOD_LIST_BYTES = 2048;

    // Property ids.
    enum Property : int32_t {
        PROPERTY_CAPTURE = 1,
        PROPERTY_CAPTURE_CPU_TIMES = 2,
        PROPERTY_SESSION_RECORDING = 3,
        PROPERTY_CONSOLE_LOG_LEVEL = 4,
        PROPERTY_FILE_LOG_LEVEL = 5,
        PROPERTY_SERVER_ID = 6,
        PROPERTY_CHAINLET_PERCENTAGE = 7,
        PROPERTY_INSTRUMENTATION_ENABLED = 16,
        PROPERTY_OPTION = 17,
        PROPERTY_SESSION_RECORDING_TEXT = 19,
        PROPERTY_SESSION_RECORDING_FLAG = 20,
        PROPERTY_METHOD_ENTRY_POINTS = 100,
        PROPERTY_SENSOR_TYPE_ENTRY_POINTS = 101,
        PROPERTY_METHOD_CAPTURE = 110,
        PROPERTY_SENSOR_TYPE_CAPTURE = 111,
        PROPERTY_STRING_CAPTURE_LENGTH = 200,
        PROPERTY_SQL_VALUE = 210,
        PROPERTY_SQL_FLAG1 = 211,
        PROPERTY_SQL_FLAG2 = 212,
        PROPERTY_EXCEPTIONS_FOLLOW = 301,
        PROPERTY_EXCEPTION_PATTERN = 302,
        PROPERTY_EXCEPTION_LIST_FLAG = 303,
        PROPERTY_LOGGING_FOLLOWS = 311,
        PROPERTY_LOGGING_PATTERN = 312,
        PROPERTY_LOGGING_LIST_FLAG = 313,
        PROPERTY_WEB_REQUESTS_FOLLOW = 321,
        PROPERTY_WEB_REQUEST_PATTERN = 322,
        PROPERTY_WEB_REQUEST_FLAG2 = 323,
        PROPERTY_WEB_REQUEST_ATTRIBUTE = 324,
        PROPERTY_WEB_REQUEST_FLAG1 = 325,
        PROPERTY_WEBSERVICE_FLAG = 326,
        PROPERTY_WEB_REQUEST_OPTION1 = 327,
        PROPERTY_WEB_REQUEST_OPTION2 = 328,
        PROPERTY_MESSAGING = 331,
        PROPERTY_HEAP_FOLLOWS = 340,
        PROPERTY_HEAP_GROUP = 341,
        PROPERTY_HEAP_GROUP_FLAG2 = 342,
        PROPERTY_HEAP_GROUP_FLAG1 = 343,
        PROPERTY_HEAP_GROUP_PATTERN = 344,
        PROPERTY_LIVE_OBJECT_DUMP = 345,
        PROPERTY_HEAP_SIZE_GROUP = 346,
        PROPERTY_HEAP_SIZE_GROUP_FLAG = 347,
        PROPERTY_HEAP_SIZE_GROUP_PATTERN = 348,
        PROPERTY_EXCEPTION_FLAG2 = 349,
        PROPERTY_EXCEPTION_VALUE1 = 350,
        PROPERTY_EXCEPTION_VALUE2 = 351,
        PROPERTY_CLEAR_STRING_CACHE = 352,
        PROPERTY_CONTROL_CONNECTED = 353,
        PROPERTY_CONTROLLER_CLEANED_UP = 354,
        PROPERTY_TRANSACTION_SAMPLING = 355,
        PROPERTY_AMBIENT_SAMPLING = 356,
        PROPERTY_METHOD_CACHE_RESET = 357,
        PROPERTY_SERVER_CONNECTED = 358,
        PROPERTY_HEADERS_FOLLOW = 359,
        PROPERTY_HEADER_LIST2 = 360,
        PROPERTY_HEADER_LIST1 = 361,
        PROPERTY_CLIENT_SIDE_PATTERN = 362,
        PROPERTY_CLIENT_SIDE_FOLLOWS = 363,
        PROPERTY_CLIENT_SIDE_FLAG = 364,
        PROPERTY_END_USER_TAGGING = 369,
        PROPERTY_THREAD_DUMP = 370,
        PROPERTY_CLEAR_POOL_CACHE = 380,
        PROPERTY_EXCEPTION_FLAG1 = 381,
        PROPERTY_CLIENT_SIDE_VALUE = 382,
        PROPERTY_THREAD_SAMPLE = 383,
    };

    // profiler and configuration are not owned and outlive the controller. Throws as
    // SharedController.
    DotNetController(Profiler* profiler, DotNetConfiguration* configuration);
    // Stops the controller thread, then deletes the callback sets and the mutex.
    ~DotNetController() override;

    // Makes "CallbackMutex" and takes the method lists' first state, then the base's start.
    int32_t start() override;

    // Live-object dump (command 23): warns while instrumentation is disabled; otherwise runs a
    // collection first when asked to.
    void createWeakRefHeapDump(bool runCollection) override;
    // Sampling commands: the state is kept and published (355, 356; -1 while stopped).
    void startTransactionSampling(int32_t interval, int64_t unused) override;
    void stopTransactionSampling() override;
    void startAmbientSampling(int32_t intervalMicros) override;
    void stopAmbientSampling() override;
    // The ids (count, allocated with new[]) as int array 352 or 380; deleted here.
    void clearStringCache(int32_t count, int32_t* ids) override;
    void clearPoolCache(int32_t count, int32_t* ids) override;
    void notifyConnected(bool afterFailures) override;
    void cleanup() override;
    void notifyServerConnected(bool connected) override;
    void publishWhiteListMethodEntryPoint() override;
    void publishWhitListGlobalSensorTypeEntryPoint() override;
    void publishBlackListMethodCapture() override;
    void publishBlackListGlobalSensorTypeCapture() override;
    void publishIsCapture() override;
    void publishServerNameHash() override;
    void publishLoglevels(bool override, int32_t consoleLevel, int32_t fileLevel) override;
    void publishStringCaptureLength() override;
    void publishSQLProperties() override;
    void publishMessagingProperties() override;
    void publishChainletPercentage() override;
    void publishCaptureCpuTimes() override;
    void publishLoggingProperties() override;
    void publishExceptionProperties() override;
    void publishWebRequestProperties() override;
    void publishWebserviceProperties() override;
    void publishClientSideWebrequestProperties() override;
    void publishWebRequestFlags() override;
    void publishHeapProperties() override;
    void publishSessionRecording() override;
    void publishEndUserTaggingProperties() override;
    void publishHeadersList() override;
    void publishSessionRecordingState() override;
    // An agent option (index 1) or a debug flag (index 0) as string 17.
    virtual void publishOption(const char* name, const char* value, bool debugFlag);

    // ManagedAgentPublisher: publishOption; true.
    bool publishSetting(const char* name, const char* value, bool debugFlag) override;

    // The new set's id, or -1 when a set with the same seven functions is registered or one of
    // them is null (nothing is published then). Re-applies the .NET options and publishes the
    // whole state to every set.
    int32_t registerCallbacks(AgentCallbacks::Function callbacks[AgentCallbacks::COUNT]);
    // Removes every set with id, the others keep their order.
    void unregisterCallbacks(int32_t id);
    int32_t getCallbackCount();

    // bool 16: the agent's instrumentation state is 0.
    void publishInstrumentationEnabled();
    // Under the lock: setWaiting(number of sets), then bool 345 = true.
    void requestWeakReferenceDump(const std::function<void(uint64_t)>& setWaiting);
    // int 370 = -1.
    void requestThreadDump();
    // int 357 = -1.
    void publishMethodCacheReset();

    void publishBool(int32_t id, int64_t index, bool value);
    void publishStringProperty(int32_t id, int64_t index, const char* text, const char* second);
    void publishSensorProperty(int32_t id, int64_t index, int32_t kind, const char* text1, int32_t value1,
                               const char* text2, int32_t value2, const char* text3, int32_t value3);

    Profiler* getProfiler() const { return profiler_; }

private:
    // Every set under the lock, each call inside its own handler; a failure logs
    // "Controller::<name>: failed to call callback". Nothing before start.
    template <typename Call>
    void forEachSet(const char* name, Call&& call);
    void callBoolCallback(int32_t id, int64_t index, bool value);
    void callIntCallback(int32_t id, int64_t index, int32_t value);
    void callIntArrayCallback(int32_t id, int32_t count, const int32_t* values);
    void callBlockCallback(const char* name, int32_t id, const util::Bitset& bits);
    // Blocks 100 and 110 from the copies below.
    void publishMethodEntryPoints();
    void publishMethodCapture();
    void publishSensorPropertyNoLock(int32_t id, int64_t index, const agent::SensorPatterns& pattern);
    // The published interval of a sampling kind.
    static int32_t samplingValue(bool active, int32_t interval) { return active ? interval : -1; }
    void publishSamplingState();
    void logFinest(const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));

    util::AprPool pool_;
    std::atomic<util::Mutex*> callbackMutex_{nullptr};
    std::vector<std::unique_ptr<AgentCallbacks>> callbacks_;  // under the mutex
    int32_t nextId_ = 0;                                      // under the mutex
    Profiler* profiler_;
    bool transactionSamplingActive_ = false;  // under the mutex
    int32_t transactionSamplingInterval_ = 0;
    bool ambientSamplingActive_ = false;
    int32_t ambientSamplingInterval_ = 0;
    // The method lists as last published: the controller thread rewrites the parameters' lists in
    // place, so the managed agents' threads read these copies (under the mutex).
    util::Bitset methodEntryPoints_{agent::Controller::METHOD_LIST_BITS};
    util::Bitset methodCapture_{agent::Controller::METHOD_LIST_BITS};
};

}  // namespace technology::dotnet::managed
