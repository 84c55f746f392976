// Hypervisor and cloud detection for the collector's virtualization query: the hypervisor from
// the processor's signature, the guest services and the firmware texts; the cloud from
// QV_AZURE_INSTANCEID or a probe of the instance-metadata endpoint on a thread of its own.
//
// Threads: detect, getCloudType and sendCloudDetected run on the controller's thread; the probe
// thread only sets the probe's flags. The probe thread is joined before the detector goes.
#pragma once

#include <apr_pools.h>

#include <atomic>
#include <cstdint>

#include "util/AprPool.h"
#include "util/Connection.h"
#include "util/EC2Detector.h"
#include "util/String.h"

namespace platform {
class Cpuid;
class HypervisorGuest;
class SystemInfo;
}  // namespace platform

namespace util {

class AprThread;
class EnvironmentVariables;
class Log;

// Where the detector looks. The endpoint has no default here: the agent passes
// forMetadataEndpoint(), tests their own loopback stand-in. Null sources mean the running system.
struct VirtualizationSettings {
    String endpointHost;
    uint16_t endpointPort = 0;
    int64_t probeWaitMicros = 100000;       // how long detect waits at most for the probe
    int64_t socketTimeoutMicros = 100000;
    int64_t connectTimeoutMicros = 50000;
    const platform::Cpuid* cpuid = nullptr;
    const platform::SystemInfo* systemInfo = nullptr;
    const platform::HypervisorGuest* guest = nullptr;
    EnvironmentVariables* environment = nullptr;

    // The cloud's metadata endpoint and the running system.
    static VirtualizationSettings forMetadataEndpoint();
};

// Receives the CloudDetected event (the agent's event sender).
class CloudDetectedSender {
public:
    virtual ~CloudDetectedSender() = default;
    // The cloud's name as a text record (character set 367); false when it was dropped.
    virtual bool sendCloudDetected(const Connection::StringRecord* name) = 0;
};

class VirtualizationDetectorCommon {
public:
    enum HypervisorType : int32_t {
        HYPERVISOR_UNKNOWN = 0,
        HYPERVISOR_VMWARE = 1,
        HYPERVISOR_XEN = 2,
        HYPERVISOR_HYPERV = 3,
        HYPERVISOR_VIRTUALBOX = 4,
    };
    enum CloudType : int32_t {
        CLOUD_NOT_DETECTED = 0,
        CLOUD_EC2 = 1,
        CLOUD_AZURE = 2,
    };
    static constexpr uint16_t ASCII_CCSID = 367;

    // log is not owned and may be null. Throws AprException or std::bad_alloc.
    VirtualizationDetectorCommon(Log* log, const VirtualizationSettings& settings);
    virtual ~VirtualizationDetectorCommon();

    VirtualizationDetectorCommon(const VirtualizationDetectorCommon&) = delete;
    VirtualizationDetectorCommon& operator=(const VirtualizationDetectorCommon&) = delete;

    // Runs both detections once and logs "Hypervisor" and, when a cloud was found, "Cloud".
    void detect();
    // The cloud found by detect, or EC2 once a probe that finished late has detected it.
    int32_t getCloudType();
    int32_t getHypervisorType() const { return hypervisorType_; }
    bool isDetectionDone() const { return detector_.isDone(); }
    // When the probe has finished: sends the cloud's name (unless sender is null) and releases
    // the probe thread, so the event goes out at most once.
    void sendCloudDetected(CloudDetectedSender* sender);

    static const char* getHypervisorName(int32_t type);
    static const char* getCloudName(int32_t type);

    int32_t detectHypervisor();
    int32_t detectCloud();

private:
    int32_t detectBySignature();

    Log* log_;
    std::atomic<int32_t> cloudType_{CLOUD_NOT_DETECTED};
    int32_t hypervisorType_ = HYPERVISOR_UNKNOWN;
    VirtualizationSettings settings_;
    EC2Detector detector_;
    AprPool pool_;
    AprThread* probeThread_ = nullptr;
};

}  // namespace util
