// The agent's copy of the settings the collector sends over the controller channel: capture
// switches, sensor lists, chainlet sampling, SQL, messaging, logging, exception, web request,
// heap, session recording and end-user monitoring settings. One instance lives in each
// controller.
//
// Threads: the controller thread writes; the technology agents read from other threads. Scalars
// are atomic. Every list and text is published whole: the writer builds the new value and
// publishes it (util::Published), a reader takes a snapshot that never changes under it, so no
// reader sees a list emptied or half refilled. Nothing resets on reconnect.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/JsAgentFeature.h"
#include "agent/KivoProperty.h"
#include "agent/SensorPatterns.h"
#include "agent/SettingsVersion.h"
#include "util/ArrayList.h"
#include "util/Published.h"
#include "util/String.h"

namespace util {
class Bitset;
}

namespace agent {

class AgentParameters {
public:
    static constexpr uint64_t LIST_CAPACITY = 16;
    // A sensor-type list holds ids ended by the first 0.
    static constexpr int32_t SENSOR_TYPE_SLOTS = 256;
    static constexpr int32_t MAX_SENSOR_TYPES = SENSOR_TYPE_SLOTS - 1;

    struct SensorTypeList {
        SensorTypeList() : ids{} {}
        // The ids before the first 0.
        int32_t count() const;
        int32_t ids[SENSOR_TYPE_SLOTS];
    };

    // A list published whole, starting empty with room for LIST_CAPACITY elements.
    template <typename T>
    class List : public util::Published<util::ArrayList<T>> {
    public:
        List() : util::Published<util::ArrayList<T>>(LIST_CAPACITY) {}
    };

    using Text = util::Published<util::String>;

    AgentParameters();
    virtual ~AgentParameters();

    AgentParameters(const AgentParameters&) = delete;
    AgentParameters& operator=(const AgentParameters&) = delete;

    // Fills a sensor-type list from count ids: at most MAX_SENSOR_TYPES are kept (the rest are
    // dropped, so the list always ends with a 0) and an id of 0 ends the list early. Returns
    // the number kept.
    static int32_t makeSensorTypeList(const int32_t* ids, int32_t count, SensorTypeList& target);

    // Read through snapshots on the events' paths: every store bumps the settings version.
    VersionedSetting<bool> capture{true};
    std::atomic<int16_t> stringCaptureLength{250};
    std::atomic<bool> sqlFlag1{false};
    std::atomic<bool> sqlFlag2{false};
    std::atomic<int16_t> sqlValue{4096};
    std::atomic<uint8_t> msmqValue{0};
    // Allocated (16384 bits), owned and deleted by the controller.
    std::atomic<util::Bitset*> methodCaptureList{nullptr};
    std::atomic<util::Bitset*> methodEntryPointList{nullptr};
    util::Published<SensorTypeList> sensorTypeCaptureList;
    util::Published<SensorTypeList> sensorTypeEntryPointList;
    util::Published<SensorTypeList> sensorTypeEnableList;
    // 0 disabled, 1 enabled, 2 automatic.
    VersionedSetting<int32_t> captureCpuTimesMode{2};
    std::atomic<bool> captureCpuTimes{true};
    std::atomic<bool> captureEventStatistics{false};
    // Thousandths of a percent.
    std::atomic<int32_t> chainletPercentage{100000};
    std::atomic<int32_t> serverId{0};
    List<SensorPatterns> webRequestPatterns;
    std::atomic<bool> webRequestFlag1{false};
    std::atomic<bool> webRequestFlag2{true};
    List<SensorAttribute> webRequestAttributes;
    std::atomic<bool> webRequestInfoReceived{false};
    std::atomic<bool> webserviceFlag{false};
    std::atomic<bool> webRequestOption1{false};
    std::atomic<bool> webRequestOption2{true};
    List<SensorPatterns> clientSidePatterns;
    std::atomic<int16_t> clientSideValue{0};
    std::atomic<bool> clientSideFlag{false};
    std::atomic<bool> clientSideInfoReceived{false};
    List<SensorPatternTriple> loggingPatterns;
    std::atomic<bool> loggingFlag{true};
    List<SensorPatterns> exceptionPatterns;
    std::atomic<bool> exceptionFlag1{true};
    std::atomic<bool> exceptionFlag2{false};
    std::atomic<bool> exceptionFlag3{true};
    std::atomic<int32_t> exceptionValue1{30};
    std::atomic<int32_t> exceptionValue2{100};
    List<HeapProperty> heapProperties;
    List<HeapSizeProperty> heapSizeProperties;
    Text sessionRecordingText;
    Text sessionRecordingName;
    std::atomic<bool> sessionRecordingFlag{false};
    List<JsAgentFeature> jsAgentFeatures;
    List<KivoProperty> kivoProperties;
    Text endUserText1;
    Text endUserText2;
    List<util::String> headersList1;
    List<util::String> headersList2;
    Text kivoDebuggingState;
};

}  // namespace agent
