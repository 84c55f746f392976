// The host metric event over fixture hosts: the exact bytes, cached texts across events, groups
// in error, the debug switch, and the collector stand-in reading what was written.
#include "technology/shared/event/HostMetricEventProvider.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/DebugFlags.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/EventBuffer.h"
#include "platform/Disks.h"
#include "platform/HostStatistics.h"
#include "platform/NetworkInterfaces.h"
#include "support/base/BuildPaths.h"
#include "support/agent/EventBytes.h"
#include "support/base/HostFixtures.h"
#include "support/base/ScratchDirectory.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "util/AprPool.h"
#include "util/HostMetricsImpl.h"

namespace {

using agent::communication::EventBuffer;
using agent::communication::EventChunk;
using technology::shared::FixedSizeBufferManager;
using technology::shared::event::HostMetricEventProvider;
using B = testsupport::EventBytes;
using testsupport::Bytes;

// The trailing slash lets Host append a bare directory name such as "host-a".
const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/hostmetrics/";

using TestOwner = testsupport::HostOwner;
using testsupport::FixtureDisks;
using testsupport::FixtureNetwork;
using testsupport::SampleStatistics;

platform::CpuTimes sample(uint64_t user, uint64_t system, uint64_t idle) {
    platform::CpuTimes times;
    times.user = user;
    times.system = system;
    times.idle = idle;
    return times;
}

constexpr uint32_t kRunning = platform::InterfaceLink::FLAG_UP | platform::InterfaceLink::FLAG_RUNNING;

// The metrics of host-a with the root file system, the RAID volume and eth0 only, and a
// provider over them.
class Host {
public:
    explicit Host(const char* root = "host-a") : statistics(kFixtures + root), disks(kFixtures + root), network(kFixtures + root) {
        // Each pair reappears in hostA as three values, the third being the difference: 100000 -
        // 40000 = 60000 for the root and 3000 - 2000 = 1000 for the RAID volume.
        disks.spaces["/"] = {100000, 40000};
        disks.spaces["/raid"] = {3000, 2000};
        platform::InterfaceLink eth0;
        eth0.name = "eth0";
        eth0.flags = kRunning;
        network.links = {eth0};
        // 100 ticks: 30 user, 10 system, 60 idle.
        statistics.samples = {sample(100, 50, 800), sample(130, 60, 860), sample(300, 60, 860)};
    }

    // Builds the metrics first, because the provider receives a raw pointer to them. Call this
    // before emit, which dereferences the provider. Tests that change the samples or links do so
    // before this call. The sources are plain pointers to members of this Host, and flags is
    // handed on as a pointer too, so a flags object is declared before the Host that uses it.
    HostMetricEventProvider& make(const agent::DebugFlags* flags = nullptr) {
        util::HostMetricsSources sources;
        sources.statistics = &statistics;
        sources.disks = &disks;
        sources.network = &network;
        metrics.reset(new util::HostMetricsImpl(std::unique_ptr<util::HostMetrics::Owner>(new TestOwner()),
                                                pool.getPool(), sources));
        provider.reset(new HostMetricEventProvider(metrics.get(), flags, pool.getPool()));
        return *provider;
    }

    // The record the event sender would commit: 24-bit length, type, payload.
    Bytes emit(uint32_t chunkSize = 512, int32_t chunks = 8) {
        // The manager is new on each call while the provider stays, so text ids given out in one
        // event are still known in the next. The default buffers hold at most 512 * 8 = 4096
        // bytes; the overflow test asks for 96 * 2 = 192.
        FixedSizeBufferManager manager(nullptr, nullptr, 4, 100, chunkSize, chunks);
        return testsupport::writtenRecord(manager, *provider, HostMetricEventProvider::Arguments());
    }

    // Declared first and so destroyed last: the provider goes first, then the metrics, then the
    // fixtures both read from, and finally the pool they were built with.
    util::AprPool pool{static_cast<apr_pool_t*>(nullptr), "HostMetricEventTest"};
    SampleStatistics statistics;
    FixtureDisks disks;
    FixtureNetwork network;
    std::unique_ptr<util::HostMetricsImpl> metrics;
    std::unique_ptr<HostMetricEventProvider> provider;
};

// Writes the high half of each byte first, so 0x4f gives "4f" and byte i sits at characters 2i and
// 2i + 1. hasErrorText relies on this to turn string positions back into byte offsets.
std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Expected bytes, field by field.

constexpr int64_t KiB = 1024;

// host-a from memory on; the texts of the first event are defined, those of the second reused.
B& hostA(B& b, bool first) {
    // In both triples the first value is the sum of the other two. For the memory these are total,
    // available and used: 16314040 KiB = 9540312 KiB + 6773728 KiB.
    b.i64(16314040 * KiB).i64(9540312 * KiB).i64((16314040 - 9540312) * KiB);
    b.i64(3145724 * KiB).i64((3145724 - 524288) * KiB).i64(524288 * KiB);
    b.i64(8123);
    // One interface follows: its name, then speed, bytes received and bytes transmitted. Both byte
    // counts exceed 4294967295, so a value cut to 32 bits would show up here.
    b.i16(1);
    // Ids are handed out in order of first appearance. The two CPU error texts take 0 and 1, so
    // the name here gets 2; a new text placed earlier in the event would shift all the ids below.
    first ? b.define(2, "eth0") : b.i16(2);
    b.i64(10000000000).i64(6000000000).i64(4300000000);
    b.i16(2);
    first ? b.define(3, "/").define(4, "ext4") : b.i16(3).i16(4);
    b.i64(100000).i64(40000).i64(60000);
    b.i64(0).i64(35840000).i64(25600000).i64(4000).i64(3000);
    first ? b.define(5, "/raid") : b.i16(5);
    // The file system type is already sent as id 4 even within the first event, because the root
    // disk defined "ext4" just before. The -1 stands in place of the I/O values and is followed by
    // the text that explains it.
    b.i16(4).i64(3000).i64(2000).i64(1000).i64(-1);
    first ? b.define(6, "IO stats are not available") : b.i16(6);
    // One physical disk: its number, bytes written, bytes read, write operations and read
    // operations, with the writes before the reads.
    b.i16(1).i64(0).i64(61440000).i64(40960000).i64(7000).i64(5000);
    return b;
}

TEST(HostMetricEventTest, FirstEventDefinesItsTextsAndTheSecondSendsTheirIds) {
    Host host;
    host.make();
    B first;
    // Each group without values sends -1 and then its text. The CPU load has none in either event;
    // the CPU usage lacks them only here, since shares need two samples to compare.
    first.i64(0).f32(-1.0f).define(0, "metric not implemented");
    first.f32(-1.0f).define(1, "cpu usages not available on first run");
    hostA(first, true);
    EXPECT_EQ(hex(testsupport::eventRecord(48, first)), hex(host.emit()));

    B second;
    second.i64(0).f32(-1.0f).i16(0);
    // System, user, idle and wait. Between the samples 10, 30 and 60 of 100 ticks passed, hence
    // the percentages. The closing -1 is the wait share itself and not a group in error, so no
    // text follows it.
    second.f32(10.0f).f32(30.0f).f32(60.0f).f32(-1.0f);
    hostA(second, false);
    EXPECT_EQ(hex(testsupport::eventRecord(48, second)), hex(host.emit()));
}

// True when record holds the value -1 of width bytes followed by the definition of text.
bool hasErrorText(const Bytes& record, int width, const char* text) {
    // The default pattern is a 64-bit integer -1, eight bytes of 0xFF. A 4-byte marker is a float
    // instead, and -1.0f is encoded as bf 80 00 00.
    Bytes pattern(width, 0xFF);
    if (width == 4) pattern = {0xBF, 0x80, 0x00, 0x00};
    // A 16-bit -1 where an id would stand announces a definition. A text sent by its id alone
    // therefore does not match, and the text sought must be new in the event that is checked.
    pattern.push_back(0xFF), pattern.push_back(0xFF);
    const std::string hexRecord = hex(record);
    const std::string head = hex(pattern);
    const std::string tail = hex(B().i16(1209).bytes);
    // Advances one character at a time because runs of "f" overlap: a match may begin inside an
    // earlier -1. Odd positions fall in the middle of a byte and are skipped.
    for (size_t at = hexRecord.find(head); at != std::string::npos; at = hexRecord.find(head, at + 1)) {
        // -1 marker, "ffff", new id (4 digits), tag, length, text.
        if (at % 2 != 0) continue;
        const size_t tag = at + head.size() + 4;
        // The 8 characters are the four length bytes. Later matches lie further right and leave
        // even less room, so the search can end here.
        if (tag + tail.size() + 8 > hexRecord.size()) break;
        if (hexRecord.compare(tag, tail.size(), tail) != 0) continue;
        // Halving turns characters into bytes, and 4 steps over the length. With at = 0 and width
        // 4, tag is 16 and the text starts at (16 + 4) / 2 + 4 = 14, which is 4 + 2 + 2 + 2 + 4
        // bytes of marker, "ffff", id, tag and length.
        Bytes rest(record.begin() + static_cast<long>((tag + tail.size()) / 2) + 4, record.end());
        // Compares only the start of the text, so a longer message with this beginning also
        // matches. The size test keeps memcmp inside the record.
        if (rest.size() >= std::strlen(text) && std::memcmp(rest.data(), text, std::strlen(text)) == 0) return true;
    }
    return false;
}

struct ErrorCase {
    const char* name;
    const char* root;
    std::vector<platform::CpuTimes> samples;
    bool noInterfaces;
    int events;  // the last one is checked
    int width;   // of the -1 that precedes the text
    const char* text;
};

class HostMetricErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(HostMetricErrorTest, GroupWithoutValuesSendsMinusOneAndItsText) {
    const ErrorCase& c = GetParam();
    Host host(c.root);
    host.statistics.samples = c.samples;
    if (c.noInterfaces) host.network.links.clear();
    host.make();
    Bytes record;
    // Only the last record is kept. The tolerance case needs two events, because the first one
    // reports that no usage is available yet.
    for (int i = 0; i < c.events; ++i) record = host.emit();
    EXPECT_TRUE(hasErrorText(record, c.width, c.text)) << hex(record);
}

// The case name becomes the end of the test name, so it must be unique and made of letters, digits
// or underscores. Width is 4 where the group starts with a float, as the CPU usage does, and 8
// where it starts with a 64-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Groups, HostMetricErrorTest,
    ::testing::Values(
        // No tick between two samples: the shares fail the tolerance check in the getter.
        ErrorCase{"CpuUsageOverTolerance", "host-a", {sample(1, 1, 1), sample(1, 1, 1)}, false, 2, 4,
                  "Total CPU utilization exceeded tolerance"},
        ErrorCase{"MemoryWithoutProcfs", "no-such-root", {}, false, 1, 8, "No such file or directory"},
        ErrorCase{"PageFaultsWithoutCounter", "host-b", {}, false, 1, 8, "Unexpected content of /proc/vmstat"},
        ErrorCase{"DiskWithoutIoCounters", "host-b", {}, false, 1, 8, "IO stats are not available"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(HostMetricEventTest, HostWithoutActiveInterfaceSendsAnEmptyList) {
    Host host;
    host.network.links.clear();
    host.make();
    // Having no interface is not an error: the list is a bare count of 0, with neither -1 nor a
    // text before the disk count.
    const Bytes record = host.emit();
    // After page faults (8123): count 0, then the disk count 2.
    const std::string expected = hex(B().i64(8123).i16(0).i16(2).bytes);
    EXPECT_NE(std::string::npos, hex(record).find(expected)) << hex(record);
}

// A write that runs out of chunks must not leave ids behind that the collector never saw.
TEST(HostMetricEventTest, TextsOfAnOverflowingEventAreDefinedAgainByTheNext) {
    Host host;
    host.make();
    // The event fails partway, when texts may already have been given ids. The provider has to
    // forget them, or the next event would send "metric not implemented" as a bare id 0 and the
    // search for its definition would fail.
    EXPECT_THROW(host.emit(96, 2), agent::communication::Buffer::BufferOverflowException);
    const Bytes record = host.emit();
    EXPECT_TRUE(hasErrorText(record, 4, "metric not implemented")) << hex(record);
}

TEST(HostMetricEventTest, WithoutMetricsThereIsNothingToSend) {
    HostMetricEventProvider provider(nullptr);
    EXPECT_FALSE(provider.prepare(-1, HostMetricEventProvider::Arguments()));
    EXPECT_EQ(48, provider.getEventType());
}

TEST(HostMetricEventTest, DisablingFlagOrItsAliasStopsCollection) {
    // Fresh flags and a fresh host for each name, so that one name cannot pass thanks to the
    // other.
    for (const char* flag : {"debugDisableHostMetricsNative", "debugDisableHostMetrics"}) {
        agent::DebugFlags flags(nullptr);
        ASSERT_TRUE(flags.setOption(flag, "true", true)) << flag;
        Host host;
        HostMetricEventProvider& provider = host.make(&flags);
        // The sender is never reached while the flag is set.
        int notASender = 0;
        // If the flag were ignored, run would go on with a pointer that is no sender. The sample
        // index still at 0 and the time stamp of -1 then show that nothing was collected.
        EXPECT_EQ(nullptr, provider.run(nullptr, &notASender)) << flag;
        EXPECT_EQ(0u, host.statistics.next) << flag;
        EXPECT_EQ(-1, provider.getTimeStamp()) << flag;
    }
}

// The stand-in reads both events of host-a back, the second through the ids of the first.
TEST(HostMetricEventTest, CollectorStandInDecodesWhatWasWritten) {
    testsupport::ScratchDirectory directory("qvhostmetric");
    const std::string file = directory.file("records.bin");
    {
        // The scope closes the stream, so the file is complete on disk before the script opens it.
        // Both records come from one host, since the second can only be read with the texts the
        // first defined.
        Host host;
        host.make();
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 2; ++i) {
            const Bytes bytes = host.emit();
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    // The single quotes keep paths with spaces together in the shell that popen starts.
    const std::string command = std::string("python3 '") + QV_SOURCE_DIR +
                                "/tools/collector/decode_events.py' --decode-file '" + file + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    // The output has been read to its end by now, so the script is not cut off while writing. A
    // result of 0 means it exited normally with status 0.
    ASSERT_EQ(0, pclose(pipe)) << output;
    const size_t split = output.find('\n');
    ASSERT_NE(std::string::npos, split) << output;
    const std::string first = output.substr(0, split);
    const std::string second = output.substr(split + 1);
    // The fragments are compared as plain text, so they depend on the script printing keys in
    // alphabetical order without spaces. The memory figures are bytes: 16314040 * 1024 =
    // 16705576960.
    const char* firstFields[] = {
        R"("cpuLoad":{"error":{"defined":true,"id":0,"text":"metric not implemented"}})",
        R"("cpuUsage":{"error":{"defined":true,"id":1,"text":"cpu usages not available on first run"}})",
        R"("memory":{"available":9769279488,"total":16705576960,"used":6936297472})",
        R"("networkInterfaces":[{"name":{"defined":true,"id":2,"text":"eth0"},"received":6000000000,"speed":10000000000,"transmitted":4300000000}])",
        R"("io":{"error":{"defined":true,"id":6,"text":"IO stats are not available"}})",
        R"("physicalDisks":[{"bytesRead":40960000,"bytesWritten":61440000,"diskNumber":0,"readOperations":5000,"writeOperations":7000}])",
        R"("pageFaults":8123)",
    };
    for (const char* field : firstFields) EXPECT_NE(std::string::npos, first.find(field)) << field << "\n" << first;
    // "defined" is false but the text is present, so the script looked it up from the first
    // record.
    const char* secondFields[] = {
        R"("cpuLoad":{"error":{"defined":false,"id":0,"text":"metric not implemented"}})",
        R"("cpuUsage":{"idle":60.0,"system":10.0,"user":30.0,"wait":-1.0})",
        R"("io":{"error":{"defined":false,"id":6,"text":"IO stats are not available"}})",
    };
    for (const char* field : secondFields) EXPECT_NE(std::string::npos, second.find(field)) << field << "\n" << second;
    for (const std::string& line : {first, second}) {
        EXPECT_EQ(std::string::npos, line.find("\"warnings\"")) << line;
        EXPECT_EQ(std::string::npos, line.find("\"payload\"")) << line;
    }
}

}  // namespace
