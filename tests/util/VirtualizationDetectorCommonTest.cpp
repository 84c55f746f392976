// ctest-labels: threads
#include "util/VirtualizationDetectorCommon.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/HypervisorGuest.h"
#include "platform/SystemInfo.h"
#include "support/base/LogCapture.h"
#include "support/base/LoopbackServer.h"
#include "support/base/FakeCpuid.h"
#include "util/EC2Detector.h"
#include "util/EnvironmentVariables.h"

namespace {

using Detector = util::VirtualizationDetectorCommon;

// Serves DMI attributes from a map that the test fills. An attribute without an entry is reported
// as unreadable and leaves value alone, which is how the rows with null firmware texts are played.
class FakeSystemInfo : public platform::SystemInfo {
public:
    bool readDmi(const char* attribute, std::string& value) const override {
        auto found = dmi.find(attribute);
        if (found == dmi.end()) return false;
        value = found->second;
        return true;
    }
    std::map<std::string, std::string> dmi;
};

class FakeGuest : public platform::HypervisorGuest {
public:
    explicit FakeGuest(bool present) : present_(present) {}
    bool hasHyperVGuestServices() const override { return present_; }

private:
    bool present_;
};

// Tells a variable that is set but empty, which returns true, from one that is not set. The Azure
// test depends on that difference.
class FakeEnvironment : public util::EnvironmentVariables {
public:
    bool get(const char* name, util::String& value) override {
        auto found = variables.find(name);
        if (found == variables.end()) return false;
        value = found->second.c_str();
        return true;
    }
    std::map<std::string, std::string> variables;
};

// Keeps every event it is given, so a test can check both the text and how often it was sent.
class RecordingSender : public util::CloudDetectedSender {
public:
    bool sendCloudDetected(const util::Connection::StringRecord* name) override {
        // Copied by length, so the record needs no terminator and the text can be checked after
        // the call.
        sent.push_back(std::string(name->bytes, static_cast<std::size_t>(name->length)));
        ccsid = name->ccsid;
        return true;
    }
    std::vector<std::string> sent;
    uint16_t ccsid = 0;
};

// A signature of a hypervisor leaf: EBX, ECX, EDX.
void signature(testsupport::FakeCpuid& cpu, uint32_t leaf, const char* text) {
    // Copies exactly 12 bytes, 4 for each register, so a text must have at least that many; this
    // is why the KVM signature is padded with three 0 bytes. On a little-endian machine "VMwa"
    // becomes EBX 0x61774D56.
    uint32_t r[3];
    std::memcpy(r, text, 12);
    cpu.leaf(leaf, 0, r[0], r[1], r[2]);
}

// One simulated host. A null bios or manufacturer means that the DMI attribute is missing, which
// differs from an empty text.
struct HypervisorCase {
    const char* name;
    bool hypervisorBit;
    const char* leafSignature;  // null: none
    bool xenBehindHyperV;
    bool guestServices;
    const char* bios;
    const char* manufacturer;
    int32_t expected;
};

class HypervisorTest : public ::testing::TestWithParam<HypervisorCase> {};

TEST_P(HypervisorTest, ClassifiesBySignatureGuestServicesAndFirmware) {
    const HypervisorCase& c = GetParam();
    testsupport::FakeCpuid cpu;
    cpu.vendor("GenuineIntel", 0x16);
    // Bit 31 of ECX in leaf 1 is the processor's sign that a hypervisor is present.
    cpu.leaf(1, 0, 0, c.hypervisorBit ? 1u << 31 : 0, 0);
    if (c.leafSignature != nullptr) signature(cpu, 0x40000000, c.leafSignature);
    // Xen can offer the Hyper-V interface at the first hypervisor leaf and move its own leaves up
    // in steps of 256. Here its signature sits at 0x40000300, the third step, so looking at the
    // first leaf alone would not find it.
    if (c.xenBehindHyperV) signature(cpu, 0x40000000 + 3 * 256, "XenVMMXenVMM");
    FakeSystemInfo system;
    if (c.bios != nullptr) system.dmi["bios_version"] = c.bios;
    if (c.manufacturer != nullptr) system.dmi["sys_vendor"] = c.manufacturer;
    FakeGuest guest(c.guestServices);
    // The settings hold plain pointers to the fakes, which must therefore outlive the detector.
    // Declaring the detector last has it destroyed first.
    util::VirtualizationSettings settings;
    settings.cpuid = &cpu;
    settings.systemInfo = &system;
    settings.guest = &guest;
    Detector detector(nullptr, settings);
    EXPECT_EQ(c.expected, detector.detectHypervisor());
}

// The rows fix the order of evidence. A signature counts only with the hypervisor bit set.
// "Microsoft Hv" alone is not enough: it gives 3 with guest services or a matching firmware text,
// 0 with neither, and 2 when a Xen signature lies behind it, even though guest services are
// present. An unrecognised signature such as KVM leaves the decision to the firmware, so
// "VMW71.00V" gives 1.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HypervisorTest,
    ::testing::Values(
        HypervisorCase{"PhysicalMachine", false, nullptr, false, false, "2.17.0", "Dell Inc.", 0},
        HypervisorCase{"VMwareSignature", true, "VMwareVMware", false, false, nullptr, nullptr, 1},
        HypervisorCase{"XenSignature", true, "XenVMMXenVMM", false, false, nullptr, nullptr, 2},
        HypervisorCase{"HyperVWithGuestServices", true, "Microsoft Hv", false, true, nullptr, nullptr, 3},
        HypervisorCase{"XenOfferingHyperV", true, "Microsoft Hv", true, true, nullptr, nullptr, 2},
        HypervisorCase{"HyperVByFirmwareText", true, "Microsoft Hv", false, false, "VRTUAL - 1000831", nullptr, 3},
        HypervisorCase{"HyperVWithoutTraces", true, "Microsoft Hv", false, false, "Hyper-V UEFI Release v4.1",
                       "Microsoft Corporation", 0},
        HypervisorCase{"SignatureIgnoredWithoutBit", false, "VMwareVMware", false, false, nullptr, nullptr, 0},
        HypervisorCase{"KvmFallsBackToFirmware", true, "KVMKVMKVM\0\0\0", false, false, "VMW71.00V", nullptr, 1},
        HypervisorCase{"VMwareFirmware", false, nullptr, false, false, "VMware-56 4d", nullptr, 1},
        HypervisorCase{"XenFirmware", false, nullptr, false, false, "Xen - 4.11", nullptr, 2},
        HypervisorCase{"VirtualBoxFirmware", false, nullptr, false, false, "VirtualBox", nullptr, 4},
        HypervisorCase{"VboxFirmware", false, nullptr, false, false, "VBOX   - 1", nullptr, 4},
        HypervisorCase{"VMwareManufacturer", false, nullptr, false, false, "6.00", "VMware, Inc.", 1},
        HypervisorCase{"NoDmi", false, nullptr, false, false, nullptr, nullptr, 0}),
    [](const ::testing::TestParamInfo<HypervisorCase>& info) { return info.param.name; });

TEST(HypervisorTest, AProcessorThatCannotBeQueriedIsClassifiedByFirmware) {
    testsupport::FakeCpuid cpu;
    // With the processor query failing, the BIOS text is the only evidence left, and the detector
    // must go on to it rather than give up.
    cpu.fails = true;
    FakeSystemInfo system;
    system.dmi["bios_version"] = "Xen - 4.2";
    util::VirtualizationSettings settings;
    settings.cpuid = &cpu;
    settings.systemInfo = &system;
    Detector detector(nullptr, settings);
    EXPECT_EQ(Detector::HYPERVISOR_XEN, detector.detectHypervisor());
}

struct ResponseCase {
    const char* name;
    // A std::string, so that the parser gets an explicit size and need not rely on a terminator.
    std::string answer;
    bool accepted;
};

class MetadataResponseTest : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(MetadataResponseTest, AcceptsOnlyACompleteOkAnswer) {
    const ResponseCase& c = GetParam();
    util::String id;
    EXPECT_EQ(c.accepted, util::EC2Detector::parseResponse(c.answer.data(), c.answer.size(), &id) == APR_SUCCESS);
    // The id is compared only after success; nothing is required of it when the answer is refused.
    if (c.accepted) {
        EXPECT_STREQ("i-0abc", id.c_str());
    }
}

// The refused rows each break one condition. ShortBody announces 60 bytes but brings 6, and
// HugeLength has a number too large for 64 bits, which must not wrap round to an acceptable
// length. StatusLineTooShort ends before a full three-digit status, so the code must not be read
// out of the following header.
INSTANTIATE_TEST_SUITE_P(
    Answers, MetadataResponseTest,
    ::testing::Values(
        ResponseCase{"Ok", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ni-0abc", true},
        ResponseCase{"OkWithMoreHeaders", "HTTP/1.0 200 OK\r\nServer: x\r\nContent-Length: 6\r\nX: y\r\n\r\ni-0abc", true},
        ResponseCase{"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 6\r\n\r\ni-0abc", false},
        ResponseCase{"ShortBody", "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\ni-0abc", false},
        ResponseCase{"NoContentLength", "HTTP/1.1 200 OK\r\n\r\ni-0abc", false},
        ResponseCase{"LengthAboveLimit", "HTTP/1.1 200 OK\r\nContent-Length: 64536\r\n\r\ni-0abc", false},
        ResponseCase{"HugeLength", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\ni-0abc", false},
        ResponseCase{"NoBlankLine", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\ni-0abc", false},
        ResponseCase{"NoLineEnd", "HTTP/1.1 200 OK", false},
        ResponseCase{"OtherProtocol", "HTTP/2 200 OK\r\nContent-Length: 6\r\n\r\ni-0abc", false},
        ResponseCase{"StatusLineTooShort", "HTTP/1.1 2\r\nContent-Length: 6\r\n\r\ni-0abc", false},
        ResponseCase{"Empty", "", false}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });

// The metadata stand-in: answers each request with answer, after delayMillis, or once the test
// releases it when held.
struct StandIn {
    StandIn(std::string answer, int delayMillis, bool held = false)
        : held_(held), server([this, answer, delayMillis](apr_socket_t* socket, testsupport::LoopbackServer& self) {
              // The whole request head is read before anything is answered, so request() is
              // complete once the detector has its answer.
              std::string seen = testsupport::LoopbackServer::readUntil(socket, "\r\n\r\n");
              {
                  // The lock covers only the hand-over and is released before the waits below, so
                  // request() does not block while an answer is delayed or held.
                  std::lock_guard<std::mutex> lock(requestMutex_);
                  request_ = seen;
              }
              // Waits in steps of 10 ms, 30 of them for a delay of 300, so that a stop of the
              // server is noticed soon instead of after the full delay.
              for (int waited = 0; waited < delayMillis && !self.stopRequested(); waited += 10) apr_sleep(10000);
              while (held_.load() && !self.stopRequested()) apr_sleep(1000);
              testsupport::LoopbackServer::writeAll(socket, answer);
              self.holdOpen(socket, 2);
          }) {}
    void release() { held_.store(false); }
    // The request as the server thread read it (the socket orders it for the agent, not for the
    // race detector, so it is handed over under a mutex).
    std::string request() {
        std::lock_guard<std::mutex> lock(requestMutex_);
        return request_;
    }
    std::mutex requestMutex_;
    std::string request_;
    // Atomic because the test thread clears it while the server thread polls it.
    std::atomic<bool> held_;
    // Declared last so that it is built after, and destroyed before, the members that its handler
    // uses.
    testsupport::LoopbackServer server;
};

// Time-outs far above what a loaded machine needs on loopback, so that only the answer decides;
// detect waits at most probeWaitMicros and returns as soon as the probe is done.
util::VirtualizationSettings loopbackSettings(apr_port_t port, util::EnvironmentVariables* environment) {
    util::VirtualizationSettings settings;
    // The host is also what the probe sends in its Host header, which CloudProbeTest compares
    // literally.
    settings.endpointHost = "127.0.0.1";
    settings.endpointPort = port;
    settings.environment = environment;
    settings.probeWaitMicros = 30000000;
    settings.socketTimeoutMicros = 10000000;
    settings.connectTimeoutMicros = 10000000;
    return settings;
}

bool waitForProbe(Detector& detector) {
    // Polls 3000 times at 10 ms, so it gives up after about 30 seconds. The state is read once
    // more for the result, so a probe that ends during the last sleep still counts.
    for (int i = 0; i < 3000 && !detector.isDetectionDone(); ++i) apr_sleep(10000);
    return detector.isDetectionDone();
}

struct ProbeCase {
    const char* name;
    std::string answer;
    int32_t cloud;
};

class CloudProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(CloudProbeTest, AsksTheStandInForTheInstanceId) {
    const ProbeCase& c = GetParam();
    FakeEnvironment environment;
    StandIn standIn(c.answer, 0);
    testsupport::LogCapture capture;
    {
        Detector detector(capture.get(), loopbackSettings(standIn.server.port(), &environment));
        // The wait in the settings is long enough for the answer to arrive, so detectCloud itself
        // returns the final result and getCloudType must agree with it afterwards.
        EXPECT_EQ(c.cloud, detector.detectCloud());
        ASSERT_TRUE(waitForProbe(detector));
        EXPECT_EQ(c.cloud, detector.getCloudType());
    }
    const std::string request = standIn.request();
    // Position 0 means that the request starts with exactly this text. It is checked for the
    // failing answers too, since the probe has to ask before it can be refused.
    EXPECT_EQ(0u, request.find("GET /latest/meta-data/instance-id HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
        << request;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CloudProbeTest,
    ::testing::Values(ProbeCase{"Ok", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ni-0abc", 1},
                      ProbeCase{"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0},
                      ProbeCase{"ShortBody", "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\ni-0abc", 0}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST(CloudProbeTest, ALateAnswerStillDecidesLaterQueriesAndTheEvent) {
    FakeEnvironment environment;
    // Held rather than delayed, so the answer cannot arrive before release() however slowly the
    // test runs.
    StandIn standIn("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ni-0abc", 0, true);
    util::VirtualizationSettings settings = loopbackSettings(standIn.server.port(), &environment);
    // 50 ms, after which detect returns without a result while the probe keeps running.
    settings.probeWaitMicros = 50000;
    testsupport::LogCapture capture;
    Detector detector(capture.get(), settings);
    detector.detect();
    EXPECT_FALSE(capture.contains("Cloud")) << "not known when detect returned";
    RecordingSender sender;
    // Sending too early must neither report "not detected" nor use up the single event, which is
    // still expected to go out below.
    detector.sendCloudDetected(&sender);
    EXPECT_TRUE(sender.sent.empty()) << "the probe has not finished yet";
    standIn.release();
    ASSERT_TRUE(waitForProbe(detector));
    EXPECT_EQ(Detector::CLOUD_EC2, detector.getCloudType());
    detector.sendCloudDetected(&sender);
    detector.sendCloudDetected(&sender);
    ASSERT_EQ(1u, sender.sent.size()) << "the event goes out once";
    EXPECT_EQ("EC2", sender.sent[0]);
    EXPECT_EQ(367, sender.ccsid);
}

TEST(CloudProbeTest, DestroyingTheDetectorWaitsForARunningProbe) {
    FakeEnvironment environment;
    StandIn standIn("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ni-0abc", 300);
    util::VirtualizationSettings settings = loopbackSettings(standIn.server.port(), &environment);
    // detectCloud gives up after 10 ms while the answer takes about 300 ms, so the probe is
    // certain to be running when the detector is destroyed.
    settings.probeWaitMicros = 10000;
    apr_time_t start = apr_time_now();
    {
        Detector detector(nullptr, settings);
        // This value only means that nothing is known yet; the same answer would count as EC2 if
        // the wait were longer.
        EXPECT_EQ(Detector::CLOUD_NOT_DETECTED, detector.detectCloud());
    }
    // The probe thread read the answer before the detector went (ASan reports any use after).
    EXPECT_GE(apr_time_now() - start, 250000);
}

TEST(CloudProbeTest, APhysicalHostWithoutEndpointFindsNothing) {
    FakeEnvironment environment;
    // Nothing is expected to listen on this port, so the probe ends without an answer to read.
    util::VirtualizationSettings settings = loopbackSettings(testsupport::findFreeLoopbackPort(), &environment);
    testsupport::FakeCpuid physical;
    physical.vendor("GenuineIntel", 0x16);
    FakeSystemInfo system;
    system.dmi["bios_version"] = "2.17.0";
    settings.cpuid = &physical;
    settings.systemInfo = &system;
    testsupport::LogCapture capture;
    Detector detector(capture.get(), settings);
    detector.detect();
    ASSERT_TRUE(waitForProbe(detector));
    EXPECT_EQ(Detector::CLOUD_NOT_DETECTED, detector.getCloudType());
    EXPECT_FALSE(capture.contains("Cloud"));
    EXPECT_TRUE(capture.contains("Hypervisor") && capture.contains("unknown")) << capture.text();
    RecordingSender sender;
    detector.sendCloudDetected(&sender);
    // A finished probe that found nothing is reported as an event of its own, unlike a probe still
    // running, for which nothing is sent.
    ASSERT_EQ(1u, sender.sent.size());
    EXPECT_EQ("not detected", sender.sent[0]);
}

TEST(CloudProbeTest, AzureVariableDecidesWithoutTraffic) {
    FakeEnvironment environment;
    // The value is empty on purpose: the presence of the variable decides, not its content.
    environment.variables["QV_AZURE_INSTANCEID"] = "";
    // This server would answer as EC2, so a probe made in spite of the variable would show in the
    // cloud type or in the count of accepted connections.
    StandIn standIn("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ni-0abc", 0);
    testsupport::LogCapture capture;
    Detector detector(capture.get(), loopbackSettings(standIn.server.port(), &environment));
    detector.detect();
    EXPECT_EQ(Detector::CLOUD_AZURE, detector.getCloudType());
    EXPECT_TRUE(capture.contains("Azure"));
    // No probe runs on this path, so the flag stays false and waitForProbe would only run into its
    // time limit. The cloud type can be read at once.
    EXPECT_FALSE(detector.isDetectionDone());
    RecordingSender sender;
    detector.sendCloudDetected(&sender);
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_EQ(0, standIn.server.accepted());
}

}  // namespace
