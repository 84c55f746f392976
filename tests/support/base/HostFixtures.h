// Stand-ins for what the host metrics read from the running system: the owner's settings, the
// file-system space of mount points, the network links and processor samples, each given by the
// test. For tests only.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/Disks.h"
#include "platform/HostStatistics.h"
#include "platform/NetworkInterfaces.h"
#include "util/HostMetrics.h"

namespace testsupport {

class HostOwner : public util::HostMetrics::Owner {
public:
    util::Log* getLog() override { return log; }
    util::TimeProvider* getTimeProvider() override { return nullptr; }
    bool isDebugEnabled() override { return debug; }
    bool isPassTraceEnabled() override { return false; }
    bool isNetworkDriveMonitoringEnabled() override { return networkDrives; }
    bool isWifiMonitoringDisabled() override { return wifiDisabled; }

    util::Log* log = nullptr;
    bool debug = false;
    bool networkDrives = false;
    bool wifiDisabled = false;
};

// Mount points answer the space the test gives them; any other fails.
class FixtureDisks : public platform::Disks {
public:
    using platform::Disks::Disks;
    int statFileSystem(const std::string& mountPoint, platform::FileSystemSpace& result) const override {
        auto found = spaces.find(mountPoint);
        if (found == spaces.end()) return ENOENT;
        result = found->second;
        return 0;
    }
    std::map<std::string, platform::FileSystemSpace> spaces;
};

// The link list the test gives instead of the running system's, or listError.
class FixtureNetwork : public platform::NetworkInterfaces {
public:
    using platform::NetworkInterfaces::NetworkInterfaces;
    int listInterfaces(std::vector<platform::InterfaceLink>& result) const override {
        if (listError != 0) return listError;
        result = links;
        return 0;
    }
    std::vector<platform::InterfaceLink> links;
    int listError = 0;
};

// Processor samples from a list, one per read; other reads fail with error when it is set.
class SampleStatistics : public platform::HostStatistics {
public:
    using platform::HostStatistics::HostStatistics;
    int readCpuTimes(platform::CpuTimes& result) const override {
        if (error != 0) return error;
        if (next >= samples.size()) return CONTENT_ERROR;
        result = samples[next++];
        return 0;
    }
    int readMemory(platform::MemoryInfo& result) const override {
        return error != 0 ? error : platform::HostStatistics::readMemory(result);
    }
    int readSwap(platform::SwapInfo& result) const override {
        return error != 0 ? error : platform::HostStatistics::readSwap(result);
    }
    int readMajorFaults(uint64_t& result) const override {
        return error != 0 ? error : platform::HostStatistics::readMajorFaults(result);
    }
    std::vector<platform::CpuTimes> samples;
    mutable std::size_t next = 0;
    int error = 0;
};

}  // namespace testsupport
