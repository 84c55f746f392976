/*
 * Works out which hypervisor and which cloud the process runs on, going from the strongest
 * evidence to the weakest. The hypervisor is settled at once from the processor's signature, the
 * guest services and the firmware texts. The cloud may need a network probe on a separate thread,
 * for which detection waits only a limited time; a later query can still pick up its result. The
 * probe thread pointer marks that state: while it is set a probe has been started and not yet
 * released, and releasing it ends both late pick-up and event sending.
 */
#include "util/VirtualizationDetectorCommon.h"

#include <apr_time.h>

#include <cstring>
#include <exception>

#include "platform/Cpuid.h"
#include "platform/HypervisorGuest.h"
#include "platform/SystemInfo.h"
#include "util/AprThread.h"
#include "util/EnvironmentVariables.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"

namespace util {

namespace {

// How often detectCloud looks whether the probe has finished.
constexpr apr_interval_time_t PROBE_POLL_MICROS = 1000;

constexpr uint32_t HYPERVISOR_LEAF = 0x40000000;
constexpr uint32_t HYPERVISOR_PRESENT_BIT = 1u << 31;

// The twelve signature bytes of a hypervisor leaf: EBX, ECX, EDX.
bool hasSignature(uint32_t leaf, const char* signature, const platform::Cpuid* source) {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!cpuid(leaf, eax, ebx, ecx, edx, source)) return false;
    // Holds exactly twelve bytes without a terminator, hence memcmp and not a string comparison.
    char text[12];
    std::memcpy(text, &ebx, 4);
    std::memcpy(text + 4, &ecx, 4);
    std::memcpy(text + 8, &edx, 4);
    return std::memcmp(text, signature, 12) == 0;
}

}  // namespace

VirtualizationSettings VirtualizationSettings::forMetadataEndpoint() {
    VirtualizationSettings settings;
    settings.endpointHost = EC2Detector::METADATA_HOST;
    settings.endpointPort = EC2Detector::METADATA_PORT;
    return settings;
}

// The detector is built from the parameter, not from settings_, and no probe starts here; the
// thread is first created by detectCloud.
VirtualizationDetectorCommon::VirtualizationDetectorCommon(Log* log, const VirtualizationSettings& settings)
    : log_(log), settings_(settings),
      detector_(settings.endpointHost, settings.endpointPort, settings.socketTimeoutMicros,
                settings.connectTimeoutMicros),
      pool_(static_cast<apr_pool_t*>(nullptr), "VirtualizationDetector_mpMemoryPool") {}

VirtualizationDetectorCommon::~VirtualizationDetectorCommon() {
    // Releases a finished probe without sending an event and clears the pointer, so the delete
    // below then does nothing.
    sendCloudDetected(nullptr);
    // A probe still running is bounded by its time-outs; wait for it.
    delete probeThread_;
    probeThread_ = nullptr;
}

const char* VirtualizationDetectorCommon::getHypervisorName(int32_t type) {
    switch (type) {
        case HYPERVISOR_VMWARE: return "VMware";
        case HYPERVISOR_XEN: return "Xen";
        case HYPERVISOR_HYPERV: return "Hyper-V";
        case HYPERVISOR_VIRTUALBOX: return "VirtualBox";
        default: return "unknown";
    }
}

const char* VirtualizationDetectorCommon::getCloudName(int32_t type) {
    switch (type) {
        case CLOUD_NOT_DETECTED: return "not detected";
        case CLOUD_EC2: return "EC2";
        case CLOUD_AZURE: return "Azure";
        default: return "unknown";
    }
}

void VirtualizationDetectorCommon::detect() {
    hypervisorType_ = detectHypervisor();
    if (log_ != nullptr) log_->logAligned(Log::INFO, 30, "Hypervisor", "%s", getHypervisorName(hypervisorType_));
    cloudType_.store(detectCloud());
    int32_t cloud = cloudType_.load();
    if (cloud != CLOUD_NOT_DETECTED && log_ != nullptr) {
        log_->logAligned(Log::INFO, 30, "Cloud", "%s", getCloudName(cloud));
    }
}

int32_t VirtualizationDetectorCommon::detectBySignature() {
    const platform::Cpuid* source = settings_.cpuid;
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Without the hypervisor bit in ECX of leaf 1 the hypervisor leaves are not consulted, and the
    // firmware texts have to decide.
    if (!cpuid(1, eax, ebx, ecx, edx, source) || (ecx & HYPERVISOR_PRESENT_BIT) == 0) return HYPERVISOR_UNKNOWN;
    if (hasSignature(HYPERVISOR_LEAF, "VMwareVMware", source)) return HYPERVISOR_VMWARE;
    if (hasSignature(HYPERVISOR_LEAF, "XenVMMXenVMM", source)) return HYPERVISOR_XEN;
    if (hasSignature(HYPERVISOR_LEAF, "Microsoft Hv", source)) {
        // Xen offering the Hyper-V interface shows its own signature in a later leaf block.
        for (uint32_t k = 1; k <= 15; ++k) {
            // Looks at leaves 0x40000100 to 0x40000F00 in steps of 0x100; a Xen signature in one
            // of them outranks the Hyper-V one found first.
            if (hasSignature(HYPERVISOR_LEAF + 256 * k, "XenVMMXenVMM", source)) return HYPERVISOR_XEN;
        }
        return HYPERVISOR_HYPERV;
    }
    return HYPERVISOR_UNKNOWN;
}

int32_t VirtualizationDetectorCommon::detectHypervisor() {
    int32_t signature = detectBySignature();
    // These two signatures are final. A Hyper-V signature counts only together with the guest
    // services; otherwise the search goes on with the firmware texts, which may still name another
    // hypervisor.
    if (signature == HYPERVISOR_VMWARE || signature == HYPERVISOR_XEN) return signature;
    if (signature == HYPERVISOR_HYPERV) {
        const platform::HypervisorGuest& guest =
            settings_.guest != nullptr ? *settings_.guest : platform::HypervisorGuest::system();
        if (guest.hasHyperVGuestServices()) return HYPERVISOR_HYPERV;
    }
    String bios = getBiosVersion(settings_.systemInfo);
    if (bios.startsWith("VMware-") || bios.startsWith("VMW")) return HYPERVISOR_VMWARE;
    if (bios.startsWith("Xen - ")) return HYPERVISOR_XEN;
    if (bios.startsWith("VRTUAL - ")) return HYPERVISOR_HYPERV;
    if (bios.startsWith("VirtualBox") || bios.startsWith("VBOX")) return HYPERVISOR_VIRTUALBOX;
    // Consulted only when no BIOS prefix matched, and it can only add VMware; both spellings are
    // accepted because the comparison is made with each separately.
    String manufacturer = getSystemManufacturer(settings_.systemInfo);
    if (manufacturer.startsWith("VMWare") || manufacturer.startsWith("VMware")) return HYPERVISOR_VMWARE;
    return HYPERVISOR_UNKNOWN;
}

int32_t VirtualizationDetectorCommon::detectCloud() {
    EnvironmentVariables& environment =
        settings_.environment != nullptr ? *settings_.environment : EnvironmentVariables::system();
    String value;
    // The variable's presence is enough, its value is not looked at. No probe is started in this
    // case, so there is no thread to release later.
    if (environment.get("QV_AZURE_INSTANCEID", value)) return CLOUD_AZURE;
    // A probe that was already started is not started again; the stored result stands.
    if (probeThread_ != nullptr) return cloudType_.load();
    try {
        probeThread_ = AprThread::create(&detector_, nullptr, pool_.getPool());
    } catch (const std::exception& error) {
        if (log_ != nullptr) log_->log(Log::WARNING, "Cloud detection could not start its probe: %s", error.what());
        // The assignment did not happen when create threw, so probeThread_ is still null and a
        // later call may try again.
        return CLOUD_NOT_DETECTED;
    }
    // At most the probe wait; a probe that finishes sooner ends the wait.
    const apr_time_t deadline = apr_time_now() + static_cast<apr_interval_time_t>(settings_.probeWaitMicros);
    while (!detector_.isDone() && apr_time_now() < deadline) apr_sleep(PROBE_POLL_MICROS);
    // A probe still running at the deadline counts as not detected for now. Its thread goes on,
    // and getCloudType turns the answer into EC2 if it succeeds later.
    return detector_.isDone() && detector_.isDetected() ? CLOUD_EC2 : CLOUD_NOT_DETECTED;
}

int32_t VirtualizationDetectorCommon::getCloudType() {
    int32_t cloud = cloudType_.load();
    // isDone is asked first, so the probe's result is read only once it is complete. An Azure
    // result is never replaced, since only CLOUD_NOT_DETECTED gets this far.
    if (cloud == CLOUD_NOT_DETECTED && probeThread_ != nullptr && detector_.isDone() && detector_.isDetected()) {
        cloudType_.store(CLOUD_EC2);
        cloud = CLOUD_EC2;
    }
    return cloud;
}

void VirtualizationDetectorCommon::sendCloudDetected(CloudDetectedSender* sender) {
    // An unfinished probe leaves everything as it is, so the caller can simply call again later.
    if (probeThread_ == nullptr || !detector_.isDone()) return;
    if (sender != nullptr) {
        // getCloudType must run before the thread is released, because it takes up a late result
        // only while probeThread_ is set. The name is a string literal, so the record's pointer
        // stays valid.
        const char* name = getCloudName(getCloudType());
        Connection::StringRecord record{name, static_cast<int32_t>(std::strlen(name)), ASCII_CCSID};
        // The answer is not used: an event that was dropped is not repeated, as the thread is
        // released either way.
        sender->sendCloudDetected(&record);
    }
    delete probeThread_;
    probeThread_ = nullptr;
}

}  // namespace util
