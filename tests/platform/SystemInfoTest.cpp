/*
 * Checks the parsing of operating system, memory, boot time, processor and DMI facts on two
 * levels. The table tests hand literal text to the parse functions through a string stream, so
 * each odd input stands beside its expected answer. The later tests point a SystemInfo at a
 * fixture directory in place of the real root, which keeps the answers independent of the machine
 * that runs them. Several tests preload the output with a marker, so that a reader reporting
 * failure must also leave its output alone.
 */
#include "platform/SystemInfo.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/MemoryInfo.h"
#include "support/base/BuildPaths.h"

namespace {

using platform::OsRelease;
using platform::ProcessorTopology;
using platform::SystemInfo;

// The result has no trailing slash and serves as the root that a SystemInfo reads below.
std::string fixture(const char* name) { return std::string(QV_SOURCE_DIR) + "/tests/fixtures/platform/" + name; }

// The four expected strings are compared only where ok is true; there an empty one means that the
// text has no line for that key.
struct OsReleaseCase {
    const char* name;
    const char* text;
    bool ok;
    const char* prettyName;
    const char* osName;
    const char* version;
    const char* versionId;
};

TEST(SystemInfoTest, parseOsRelease) {
    // Text without a known key fails, and so does text whose known keys are all empty. The escapes
    // pass through two layers: the parser sees VERSION="3.1 \"Quoted\"" and must answer 3.1
    // "Quoted". A quote without its partner stays part of the value.
    const OsReleaseCase cases[] = {
        {"doubleQuoted", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         true, "Debian GNU/Linux 12 (bookworm)", "Debian GNU/Linux", "", "12"},
        {"singleQuotedAndEscapes", "NAME='Example Linux'\nVERSION=\"3.1 \\\"Quoted\\\"\"\n", true, "",
         "Example Linux", "3.1 \"Quoted\"", ""},
        {"bareValuesCommentsCrlf", "# comment\r\nNAME=Alpine\r\n\r\nVERSION_ID=3.19.1\r\n", true, "", "Alpine", "",
         "3.19.1"},
        {"linesWithoutEqualsIgnored", "garbage line\nNAME=x\n=\n", true, "", "x", "", ""},
        {"lastValueWins", "NAME=a\nNAME=b\n", true, "", "b", "", ""},
        {"unterminatedQuoteKeptVerbatim", "NAME=\"open\n", true, "", "\"open", "", ""},
        {"noKnownKeys", "ID=debian\nHOME_URL=x\n", false, "", "", "", ""},
        {"onlyEmptyValues", "NAME=\"\"\nPRETTY_NAME=''\n", false, "", "", "", ""},
        {"empty", "", false, "", "", "", ""},
    };
    for (const OsReleaseCase& c : cases) {
        std::istringstream in(c.text);
        OsRelease release;
        // A refused text must leave this marker in place, while every accepted row has a name that
        // replaces it.
        release.name = "untouched";
        EXPECT_EQ(c.ok, platform::parseOsRelease(in, release)) << c.name;
        if (!c.ok) {
            EXPECT_EQ("untouched", release.name) << c.name;
            continue;
        }
        EXPECT_EQ(c.prettyName, release.prettyName) << c.name;
        EXPECT_EQ(c.osName, release.name) << c.name;
        EXPECT_EQ(c.version, release.version) << c.name;
        EXPECT_EQ(c.versionId, release.versionId) << c.name;
    }
}

TEST(SystemInfoTest, parseOsReleaseCutsOverlongLines) {
    // The first line is 100005 characters long. The parser must bound what it keeps of it and
    // still find the start of the next line, so that VERSION_ID is read as 7.
    std::string text = "NAME=" + std::string(100000, 'x') + "\nVERSION_ID=7\n";
    std::istringstream in(text);
    OsRelease release;
    ASSERT_TRUE(platform::parseOsRelease(in, release));
    EXPECT_LT(release.name.size(), 5000u);
    EXPECT_EQ("7", release.versionId);
}

// Shared by the memory and the boot time tables; value counts only where ok is true.
struct NumberCase {
    const char* name;
    const char* text;
    bool ok;
    uint64_t value;
};

TEST(SystemInfoTest, MemTotalOfMeminfo) {
    // The kB figure is multiplied by 1024, so 2048 kB gives 2097152. 18014398509481984 is 2 to the
    // power of 54: it fits 64 bits itself, but times 1024 it is 2 to the power of 64 and would
    // wrap to 0, so it has to be refused before the multiplication can mislead.
    const NumberCase cases[] = {
        {"first line", "MemTotal:       16318948 kB\nMemFree: 1 kB\n", true, UINT64_C(16318948) * 1024},
        {"later line", "MemFree:  1 kB\nMemTotal: 2048 kB\n", true, UINT64_C(2097152)},
        {"missing", "MemFree:  1 kB\n", false, 0},
        {"not a number", "MemTotal:       12x34 kB\n", false, 0},
        {"negative", "MemTotal:       -5 kB\n", false, 0},
        {"no unit", "MemTotal:       2048\n", false, 0},
        {"other unit", "MemTotal:       2048 MB\n", false, 0},
        {"zero", "MemTotal: 0 kB\n", false, 0},
        {"overflows bytes", "MemTotal: 18014398509481984 kB\n", false, 0},
        {"overflows digits", "MemTotal: 99999999999999999999999 kB\n", false, 0},
        {"empty value", "MemTotal:\n", false, 0},
    };
    for (const NumberCase& c : cases) {
        std::istringstream in(c.text);
        platform::MemoryInfo memory;
        // No row expects 42, so a failed parse that wrote to the output shows up.
        memory.totalBytes = 42;
        EXPECT_EQ(c.ok, platform::parseMemoryInfo(in, memory)) << c.name;
        EXPECT_EQ(c.ok ? c.value : 42, memory.totalBytes) << c.name;
    }
}

TEST(SystemInfoTest, parseBootTime) {
    // Blanks may follow the number, other characters may not. 9223372036854775808 is one more than
    // an int64_t holds, and the key must match as a whole word, so btimex is a different key.
    const NumberCase cases[] = {
        {"among other lines", "cpu 1 2 3\nbtime 1700000000\nprocesses 9\n", true, 1700000000},
        {"trailing blanks", "btime 1700000000  \n", true, 1700000000},
        {"negative", "btime -1700000000\n", false, 0},
        {"trailing garbage", "btime 1700000000x\n", false, 0},
        {"zero", "btime 0\n", false, 0},
        {"beyond int64", "btime 9223372036854775808\n", false, 0},
        {"missing", "cpu 1 2 3\n", false, 0},
        {"key as prefix only", "btimex 5\n", false, 0},
    };
    for (const NumberCase& c : cases) {
        std::istringstream in(c.text);
        int64_t seconds = 42;
        EXPECT_EQ(c.ok, platform::parseBootTime(in, seconds)) << c.name;
        EXPECT_EQ(c.ok ? static_cast<int64_t>(c.value) : 42, seconds) << c.name;
    }
}

// Here the counts are compared on failure too, so refused rows state zeros that matter.
struct CpuInfoCase {
    const char* name;
    const char* text;
    bool ok;
    uint32_t cores;
    uint32_t logical;
};

TEST(SystemInfoTest, parseCpuInfo) {
    // A core is a distinct pair of physical id and core id. The first row has the pairs 0/0, 0/1,
    // 0/0, 0/1, hence 2 cores for 4 logical processors; the second has 0/0 and 1/0, hence 2 cores
    // although the core id repeats. Without those lines each processor counts as a core of its
    // own.
    const CpuInfoCase cases[] = {
        {"two cores with two threads each",
         "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\nprocessor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
         "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\nprocessor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n",
         true, 2, 4},
        {"same core id in two packages",
         "processor : 0\nphysical id : 0\ncore id : 0\nprocessor : 1\nphysical id : 1\ncore id : 0\n", true, 2, 2},
        {"no topology lines", "processor : 0\nmodel name : V\n\nprocessor : 1\n\nprocessor : 2\n", true, 3, 3},
        {"fields before the first processor ignored", "core id : 0\nprocessor : 0\n", true, 1, 1},
        {"no processor", "model name : x\n", false, 0, 0},
        {"empty", "", false, 0, 0},
    };
    for (const CpuInfoCase& c : cases) {
        std::istringstream in(c.text);
        // Fresh for each row, so counts cannot carry over from the row before.
        ProcessorTopology topology;
        EXPECT_EQ(c.ok, platform::parseCpuInfo(in, topology)) << c.name;
        EXPECT_EQ(c.cores, topology.cores) << c.name;
        EXPECT_EQ(c.logical, topology.logicalProcessors) << c.name;
    }
}

TEST(SystemInfoTest, readsEverySourceBelowItsRoot) {
    // The values expected below mirror the files of this fixture; a change to either needs the
    // same change in the other.
    SystemInfo info(fixture("full"));
    OsRelease release;
    ASSERT_TRUE(info.readOsRelease(release));
    EXPECT_EQ("Debian GNU/Linux 12 (bookworm)", release.prettyName);
    uint64_t bytes = 0;
    ASSERT_TRUE(info.readTotalMemory(bytes));
    EXPECT_EQ(UINT64_C(16318948) * 1024, bytes);
    int64_t boot = 0;
    ASSERT_TRUE(info.readBootTime(boot));
    EXPECT_EQ(1700000000, boot);
    ProcessorTopology topology;
    ASSERT_TRUE(info.readProcessorTopology(topology));
    EXPECT_EQ(2u, topology.cores);
    EXPECT_EQ(4u, topology.logicalProcessors);
    std::string vendor, bios;
    ASSERT_TRUE(info.readDmi("sys_vendor", vendor));
    EXPECT_EQ("VMware, Inc.", vendor);
    ASSERT_TRUE(info.readDmi("bios_version", bios));
    EXPECT_EQ("VMW71.00V.21100432.B64.2301110304", bios);
}

TEST(SystemInfoTest, osReleaseFallsBackToUsrLib) {
    OsRelease release;
    ASSERT_TRUE(SystemInfo(fixture("usrlib")).readOsRelease(release));
    EXPECT_EQ("Example Linux", release.name);
    // An unusable etc/os-release also falls back.
    ASSERT_FALSE(SystemInfo(fixture("corrupt")).readOsRelease(release));
}

TEST(SystemInfoTest, missingAndCorruptSourcesFail) {
    for (const char* root : {"none", "corrupt"}) {
        SystemInfo info(fixture(root));
        OsRelease release;
        uint64_t bytes = 0;
        int64_t boot = 0;
        ProcessorTopology topology;
        std::string text;
        // Each reader has to fail by itself for both roots, and the root in the message tells
        // which tree was wrongly accepted.
        EXPECT_FALSE(info.readOsRelease(release)) << root;
        EXPECT_FALSE(info.readTotalMemory(bytes)) << root;
        EXPECT_FALSE(info.readBootTime(boot)) << root;
        EXPECT_FALSE(info.readProcessorTopology(topology)) << root;
        EXPECT_FALSE(info.readDmi("sys_vendor", text)) << root;
    }
}

TEST(SystemInfoTest, dmiAttributeMustNameAFileOfTheDirectory) {
    SystemInfo info(fixture("full"));
    std::string text = "untouched";
    // The attribute must be one plain file name. The second entry would come down to sys_vendor,
    // which this fixture has, if it were resolved as a path, so it has to be refused for its form.
    for (const char* attribute : {"../../../../etc/os-release", "id/../sys_vendor", "..", ".", "", "missing"}) {
        EXPECT_FALSE(info.readDmi(attribute, text)) << attribute;
    }
    EXPECT_FALSE(info.readDmi(nullptr, text));
    // All the calls share one string, so a single check at the end covers a write by any of them.
    EXPECT_EQ("untouched", text);
}

}  // namespace
