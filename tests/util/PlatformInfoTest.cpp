// ctest-labels: threads
#include "util/PlatformInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/SystemInfo.h"
#include "platform/Thread.h"
#include "support/base/BuildPaths.h"
#include "support/base/FakeCpuid.h"

namespace {

using platform::SystemInfo;
using testsupport::FakeCpuid;

// Compares the platform queries with three kinds of source: the running machine, read through
// shell tools; fixture directories that stand in for system files; and fakes that fail or give
// chosen kernel and processor facts. A query without a system argument uses the live machine,
// while the tests pass a SystemInfo subclass or a FakeCpuid to steer it. Buffer-filling queries go
// through filled(), which turns their output into a string for comparison. Expected texts for the
// live machine depend on where the tests run, those for fixtures mostly do not.
std::string fixture(const char* name) { return std::string(QV_SOURCE_DIR) + "/tests/fixtures/platform/" + name; }

// Output of a shell command without its trailing line end.
std::string shell(const char* command) {
    std::string out;
    // A command that cannot be started gives empty text, and the exit status is ignored, so a
    // failing command yields whatever it printed before.
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr) return out;
    char chunk[256];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

template <typename Fill>
std::string filled(Fill fill) {
    char buffer[512];
    // The X filling makes sure the terminator comes from the query: leftover zero bytes on the
    // stack could otherwise hide a missing one.
    std::memset(buffer, 'X', sizeof(buffer));
    fill(buffer, sizeof(buffer));
    return std::string(buffer);
}

// Every source fails.
class FailingSystem : public SystemInfo {
public:
    // The root only satisfies the base constructor; the overrides below answer before any file
    // under it would matter to them.
    FailingSystem() : SystemInfo(fixture("none")) {}
    bool readOsRelease(platform::OsRelease&) const override { return false; }
    bool readKernel(platform::KernelInfo&) const override { return false; }
    bool readTotalMemory(uint64_t&) const override { return false; }
    bool readPhysicalPages(uint64_t&) const override { return false; }
    bool readBootTime(int64_t&) const override { return false; }
    bool readProcessorTopology(platform::ProcessorTopology&) const override { return false; }
    uint32_t getOnlineProcessorCount() const override { return 0; }
    uint32_t getAffinityProcessorCount() const override { return 0; }
    bool readDmi(const char*, std::string&) const override { return false; }
    bool readUserName(std::string&) const override { return false; }
    bool readLibcVersion(std::string&) const override { return false; }
};

// Fixture files below root, and the kernel facts given.
class KernelSystem : public SystemInfo {
public:
    // Only the kernel facts are replaced. Memory, processors, boot time and the rest still go
    // through the base class with the fixture root, so a file absent there can lead to values of
    // the real machine.
    KernelSystem(const char* root, const char* release, const char* machine)
        : SystemInfo(fixture(root)), release_(release), machine_(machine) {}
    bool readKernel(platform::KernelInfo& result) const override {
        result.sysname = "Linux";
        result.release = release_;
        result.machine = machine_;
        return true;
    }

private:
    std::string release_;
    std::string machine_;
};

TEST(PlatformInfoTest, factsOfTheRunningSystem) {
    // The sed call keeps three numeric parts: "6.1.0-18-amd64" becomes "6.1.0", while "5.15" first
    // becomes "5.15." and the second expression then completes it to "5.15.0".
    EXPECT_EQ(shell("uname -r | sed -E 's/^([0-9]+)\\.([0-9]+)(\\.([0-9]+))?.*/\\1.\\2.\\4/; s/\\.$/.0/'"),
              filled([](char* b, size_t n) { util::getOsVersion(b, n); }));
    std::string machine = shell("uname -m");
    EXPECT_EQ(machine == "x86_64" ? "x64" : "Unknown",
              filled([](char* b, size_t n) { util::getProcessorArchitecture(b, n); }));
    // MemTotal is given in units of 1024 bytes, hence the product; "%.0f" makes awk print the
    // large number in full rather than in exponent form.
    EXPECT_EQ(shell("awk '/^MemTotal:/ {printf \"%.0f\", $2 * 1024}' /proc/meminfo"),
              filled([](char* b, size_t n) { util::getTotalPhysicalMemory(b, n); }));
    EXPECT_EQ(shell("getconf _NPROCESSORS_ONLN"),
              filled([](char* b, size_t n) { util::getProcessorCount(b, n, true); }));
    // nproc counts the processors of the process's affinity mask, as the usable count does.
    EXPECT_EQ(shell("nproc"), std::to_string(util::getUsableProcessorCount()));
    uint32_t cores = 0, logical = 0;
    EXPECT_TRUE(util::getLogicalProcessorInformation(cores, logical));
    EXPECT_GE(cores, 1u);
    EXPECT_LE(cores, logical);
    // btime counts seconds since the epoch, and -u keeps the expected text in UTC whatever the
    // machine's time zone.
    EXPECT_EQ(shell("date -u -d @$(awk '/^btime/ {print $2}' /proc/stat) '+%Y-%m-%d %H:%M:%S'"),
              util::getBootTime().c_str());
    EXPECT_EQ(shell("id -un"), util::getUserName().c_str());
    EXPECT_EQ(shell("getconf GNU_LIBC_VERSION | sed 's/^glibc //'"), util::getLibcVersion().c_str());
    // On a machine without this DMI file the error text is discarded and both sides are expected
    // to be empty.
    EXPECT_EQ(shell("cat /sys/class/dmi/id/sys_vendor 2>/dev/null"), util::getSystemManufacturer().c_str());
    // The subshell keeps the sourced variables apart and falls back to the second path. When no
    // PRETTY_NAME is set there is nothing to compare with, so the check is skipped.
    std::string osName = shell("(. /etc/os-release 2>/dev/null || . /usr/lib/os-release; echo \"$PRETTY_NAME\")");
    if (!osName.empty()) {
        EXPECT_EQ(osName, filled([](char* b, size_t n) { util::getOsName(b, n); }));
    }
    // The tab after "model" keeps the "model name" line out, and the exit at the first stepping
    // limits the text to the first processor; awk still runs the END block after exit.
    std::string cpu = shell("awk -F': ' '/^vendor_id/ {v=$2} /^cpu family/ {f=$2} /^model\\t/ {m=$2} "
                            "/^stepping/ {s=$2; exit} END {printf \"%s Family %s, Model %s, Stepping %s\", v, f, m, s}'"
                            " /proc/cpuinfo");
    EXPECT_EQ(cpu, util::getCpuDescription().c_str());
    // Holds only when the tests run where no container is detected.
    EXPECT_TRUE(util::getContainerType().isEmpty());
}

TEST(PlatformInfoTest, threadIdentity) {
    // The main thread's kernel id is the process id.
    EXPECT_EQ(static_cast<uint32_t>(platform::currentProcessId()), util::getCurrentThreadId());
    uint32_t other = 0;
    // Joining before the value is read orders the write in the other thread ahead of the checks
    // below.
    std::thread([&] { other = util::getCurrentThreadId(); }).join();
    EXPECT_NE(0u, other);
    EXPECT_NE(util::getCurrentThreadId(), other);
    EXPECT_EQ(0u, util::getThreadStackSize());
    EXPECT_EQ(0u, util::getMinimumThreadStackSize());
}

struct FixtureCase {
    const char* name;
    const char* root;
    const char* osName;
    const char* memory;  // null: the sysconf fallback
    const char* cores;   // null: the online processor count
    const char* logical;
    const char* bootTime;
    const char* manufacturer;
    const char* bios;
};

TEST(PlatformInfoTest, factsFromFixtureRoots) {
    // The live system supplies the expected values for null columns. Despite the method's name,
    // the number is compared with the memory text as it is, with no page size applied.
    uint64_t physical = 0;
    ASSERT_TRUE(SystemInfo::system().readPhysicalPages(physical));
    std::string online = std::to_string(SystemInfo::system().getOnlineProcessorCount());
    const FixtureCase cases[] = {
        {"complete", "full", "Debian GNU/Linux 12 (bookworm)", "16710602752", "2", "4", "2023-11-14 22:13:20",
         "VMware, Inc.", "VMW71.00V.21100432.B64.2301110304"},
        {"name and version only", "usrlib", "Example Linux 3.1 \"Quoted\"", nullptr, "3", "3", "unknown", "", ""},
        {"corrupt files", "corrupt", "Linux", nullptr, nullptr, nullptr, "unknown", "", ""},
        {"nothing present", "none", "Linux", nullptr, nullptr, nullptr, "unknown", "", ""},
    };
    for (const FixtureCase& c : cases) {
        // The kernel facts are the same for each row, so differences in the results come from the
        // fixture root alone.
        KernelSystem system(c.root, "6.1.0-18-amd64", "x86_64");
        EXPECT_EQ(c.osName, filled([&](char* b, size_t n) { util::getOsName(b, n, &system); })) << c.name;
        EXPECT_EQ(c.memory != nullptr ? std::string(c.memory) : std::to_string(physical),
                  filled([&](char* b, size_t n) { util::getTotalPhysicalMemory(b, n, &system); }))
            << c.name;
        // The flag chooses the count: false asks for cores, true for logical processors. Both fall
        // back to the online count when the fixture has no usable topology.
        EXPECT_EQ(c.cores != nullptr ? std::string(c.cores) : online,
                  filled([&](char* b, size_t n) { util::getProcessorCount(b, n, false, &system); }))
            << c.name;
        EXPECT_EQ(c.logical != nullptr ? std::string(c.logical) : online,
                  filled([&](char* b, size_t n) { util::getProcessorCount(b, n, true, &system); }))
            << c.name;
        EXPECT_STREQ(c.bootTime, util::getBootTime(&system).c_str()) << c.name;
        EXPECT_STREQ(c.manufacturer, util::getSystemManufacturer(&system).c_str()) << c.name;
        EXPECT_STREQ(c.bios, util::getBiosVersion(&system).c_str()) << c.name;
    }
}

TEST(PlatformInfoTest, everySourceFailingGivesTheFallbacks) {
    FailingSystem system;
    EXPECT_EQ("Linux", filled([&](char* b, size_t n) { util::getOsName(b, n, &system); }));
    EXPECT_EQ("unknown", filled([&](char* b, size_t n) { util::getOsVersion(b, n, &system); }));
    EXPECT_EQ("Unknown", filled([&](char* b, size_t n) { util::getProcessorArchitecture(b, n, &system); }));
    EXPECT_EQ("0", filled([&](char* b, size_t n) { util::getTotalPhysicalMemory(b, n, &system); }));
    // A count of 0 from the failing sources is raised to 1, so callers can divide by it or size a
    // pool with it; the memory figure above has no such floor and stays "0".
    EXPECT_EQ("1", filled([&](char* b, size_t n) { util::getProcessorCount(b, n, false, &system); }));
    EXPECT_EQ("1", filled([&](char* b, size_t n) { util::getProcessorCount(b, n, true, &system); }));
    EXPECT_EQ(1u, util::getUsableProcessorCount(&system));
    EXPECT_STREQ("unknown", util::getBootTime(&system).c_str());
    EXPECT_STREQ("unknown", util::getUserName(&system).c_str());
    EXPECT_STREQ("unknown", util::getLibcVersion(&system).c_str());
    // The DMI texts fall back to an empty string, not to "unknown" like the queries above.
    EXPECT_STREQ("", util::getSystemManufacturer(&system).c_str());
    EXPECT_STREQ("", util::getBiosVersion(&system).c_str());
}

struct KernelCase {
    const char* release;
    const char* machine;
    const char* version;
    const char* architecture;
};

TEST(PlatformInfoTest, versionAndArchitectureFromTheKernel) {
    // Missing parts count as 0 and anything after the third number is dropped. A part too large
    // for its integer also becomes 0 while the others survive, so "99999999999.1.2" gives "0.1.2".
    // Text without numbers gives "0.0.0", but an empty release gives "unknown".
    const KernelCase cases[] = {
        {"6.1.0-18-amd64", "x86_64", "6.1.0", "x64"},
        {"5.15", "i686", "5.15.0", "x86"},
        {"4.19.0+", "i386", "4.19.0", "x86"},
        {"3.10.0-1160.el7.x86_64", "ia64", "3.10.0", "Itanium"},
        {"99999999999.1.2", "aarch64", "0.1.2", "Unknown"},
        {"garbage", "i786", "0.0.0", "Unknown"},
        {"", "", "unknown", "Unknown"},
    };
    for (const KernelCase& c : cases) {
        KernelSystem system("none", c.release, c.machine);
        EXPECT_EQ(c.version, filled([&](char* b, size_t n) { util::getOsVersion(b, n, &system); })) << c.release;
        EXPECT_EQ(c.architecture, filled([&](char* b, size_t n) { util::getProcessorArchitecture(b, n, &system); }))
            << c.machine;
    }
}

TEST(PlatformInfoTest, bufferTextsAreCutToTheirSize) {
    KernelSystem system("full", "6.1.0", "x86_64");
    // Eight bytes hold seven characters and the terminator, which cuts the name right after the
    // space in "Debian ".
    char buffer[8];
    std::memset(buffer, 'X', sizeof(buffer));
    util::getOsName(buffer, sizeof(buffer), &system);
    EXPECT_STREQ("Debian ", buffer);
    util::getOsName(buffer, 1, &system);
    EXPECT_STREQ("", buffer);
    // The call before left a terminator here, so the marker is set again to show that a size of 0
    // writes nothing at all, not even a terminator.
    buffer[0] = 'X';
    util::getTotalPhysicalMemory(buffer, 0, &system);
    EXPECT_EQ('X', buffer[0]);
    util::getOsVersion(nullptr, 16, &system);  // nothing to fill, nothing happens
}

TEST(PlatformInfoTest, platformCodesAndNames) {
    struct Case {
        int32_t os, architecture, bits;
        const char* text;
    };
    // Codes outside the known ranges turn into "unknown", whereas the bit count is printed as
    // given, as 31 shows.
    const Case cases[] = {
        {7, 8, 64, "darwin-ppcle-64"}, {2, 1, 64, "linux-x86-64"}, {1, 1, 32, "windows-x86-32"},
        {3, 3, 64, "hpux-parisc-64"},  {6, 6, 31, "zos-s390-31"},  {99, -1, 64, "unknown-unknown-64"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.text, util::formatPlatform(c.os, c.architecture, c.bits).c_str()) << c.text;
    }
    // These four expectations tie the test to a 64-bit x86 Linux build.
    EXPECT_STREQ("linux-x86-64", util::getPlatformString().c_str());
    EXPECT_EQ(util::OS_LINUX, util::getPlatformType());
    EXPECT_EQ(util::ARCH_X86, util::getArchitectureType());
    EXPECT_EQ(64, util::getPointerBits());

    struct LibraryCase {
        int32_t os;
        const char* prefix;
        const char* suffix;
    };
    // The codes 0 and 42 share the "lib" and "so" of Linux, the default for systems without an
    // entry of their own.
    const LibraryCase libraries[] = {{1, "", "dll"},      {2, "lib", "so"}, {3, "lib", "sl"},
                                     {7, "lib", "dylib"}, {0, "lib", "so"}, {42, "lib", "so"}};
    for (const LibraryCase& c : libraries) {
        EXPECT_STREQ(c.prefix, util::getLibraryPrefix(c.os)) << c.os;
        EXPECT_STREQ(c.suffix, util::getLibrarySuffix(c.os)) << c.os;
    }
}

struct CpuCase {
    const char* name;
    FakeCpuid cpu;
    const char* description;
};

FakeCpuid processor(const char* vendor, uint32_t family, uint32_t model, uint32_t stepping, uint32_t extendedModel,
                    uint32_t extendedFamily) {
    FakeCpuid cpu;
    // The 0x10 goes where the "no leaves" case below passes 0; with 0 the description is "unknown"
    // even though a signature is set.
    cpu.vendor(vendor, 0x10).signature(family, model, stepping, extendedModel, extendedFamily);
    return cpu;
}

TEST(PlatformInfoTest, cpuDescriptionFromTheSignature) {
    FakeCpuid noLeaves;
    noLeaves.vendor("GenuineIntel", 0).signature(6, 10, 9, 3);
    FakeCpuid failing;
    failing.fails = true;
    // The extended model counts in sixteens, for families 6 and 15: 3 * 16 + 10 = 58 and 3 * 16 +
    // 1 = 49. The extended family is added for family 15 only: 15 + 1 = 16 and 15 + 8 = 23. Family
    // 5 ignores both, although 3 and 1 are given.
    const CpuCase cases[] = {
        {"family 6 takes the extended model", processor("GenuineIntel", 6, 10, 9, 3, 0),
         "GenuineIntel Family 6, Model 58, Stepping 9"},
        {"family 15 adds the extended family", processor("GenuineIntel", 15, 2, 7, 0, 1),
         "GenuineIntel Family 16, Model 2, Stepping 7"},
        {"family 15 takes the extended model", processor("AuthenticAMD", 15, 1, 0, 3, 8),
         "AuthenticAMD Family 23, Model 49, Stepping 0"},
        {"other families keep the model", processor("CentaurHauls", 5, 4, 2, 3, 1),
         "CentaurHauls Family 5, Model 4, Stepping 2"},
        {"no leaves", noLeaves, "unknown"},
        {"query fails", failing, "unknown"},
    };
    for (const CpuCase& c : cases) {
        EXPECT_STREQ(c.description, util::getCpuDescription(&c.cpu).c_str()) << c.name;
    }
}

TEST(PlatformInfoTest, cpuidNeedsLeaves) {
    FakeCpuid cpu = processor("GenuineIntel", 6, 10, 9, 3, 0);
    // This leaf number lies far above the 0x10 set by processor(), yet the query is expected to
    // succeed and return the four registers unchanged.
    cpu.leaf(0x40000000u, 0x40000010u, 0x61774d56, 0x4d566572, 0x65726177);
    uint32_t a = 1, b = 2, c = 3, d = 4;
    ASSERT_TRUE(util::cpuid(0x40000000u, a, b, c, d, &cpu));
    EXPECT_EQ(0x40000010u, a);
    EXPECT_EQ(0x61774d56u, b);
    EXPECT_EQ(0x4d566572u, c);
    EXPECT_EQ(0x65726177u, d);
    // In leaf 0, eax holds the highest basic leaf. Setting it to 0 makes the request for leaf 1
    // fail, and a is reset first because the earlier call overwrote it.
    cpu.leaves[0].eax = 0;
    a = 1;
    EXPECT_FALSE(util::cpuid(1, a, b, c, d, &cpu));
    EXPECT_EQ(1u, a) << "registers untouched";
}

TEST(PlatformInfoTest, countBits) {
    struct Case {
        uint64_t mask;
        uint32_t bits;
    };
    // The mask with only its two end bits set and the full mask show that the upper 32 bits are
    // counted too.
    const Case cases[] = {{0, 0}, {1, 1}, {0xF0, 4}, {UINT64_C(0x8000000000000001), 2}, {UINT64_MAX, 64}};
    for (const Case& c : cases) EXPECT_EQ(c.bits, util::countBits(c.mask)) << c.mask;
}

}  // namespace
