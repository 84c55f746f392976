// The parsers of the kernel's process and system files over arbitrary text: the first byte picks
// the parser, the rest is the file. The command line is also read through a file tree, as the
// process source reads it. Nothing throws.
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/Disks.h"
#include "platform/HostStatistics.h"
#include "platform/NetworkInterfaces.h"
#include "platform/ProcessSelf.h"
#include "platform/ProcessSource.h"
#include "platform/SystemInfo.h"
#include "support/FuzzAgent.h"
#include "support/FuzzRuntime.h"

namespace {

// The initializer lambda runs on the first call only, so the directories are made once per
// process; later calls return the same string. The trailing slash lets a file name be appended
// directly.
const std::string& processRoot() {
    static const std::string root = [] {
        const std::string base = fuzz::scratchDirectory() + "/root";
        // Parents come before children because mkdir creates one level at a time; the empty entry
        // makes the root itself. Results are ignored, so a directory left from an earlier run does
        // no harm.
        for (const char* dir : {"", "/proc", "/proc/1"}) mkdir((base + dir).c_str(), 0755);
        return base + "/";
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The selector byte must exist before data[0] is read. The limit counts it too, so the text
    // holds at most 65535 bytes.
    if (size < 1 || size > (1u << 16)) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::istringstream in(text);
    // The remainder maps every byte value to a case: 0 and 18 both pick case 0, 35 picks case 17.
    // A new parser needs a larger divisor, which also changes the case that existing corpus inputs
    // reach.
    switch (data[0] % 18) {
    // Each case parses into a fresh local that is then dropped, so nothing carries over between
    // inputs and only a fault or an escaping exception counts.
    case 0: { platform::ProcessStat r; platform::parseProcessStat(in, r); break; }
    case 1: { int64_t r = 0; platform::parseStatusThreads(in, r); break; }
    case 2: { uint64_t r = 0; platform::parseResidentPages(in, r); break; }
    case 3: { platform::ProcessIo r; platform::parseProcessIo(in, r); break; }
    case 4: { platform::MemoryInfo r; platform::parseMemoryInfo(in, r); break; }
    case 5: { uint64_t r = 0; platform::parseUptime(in, r); break; }
    case 6: { platform::CpuTimes r; platform::parseCpuTimes(in, r); break; }
    case 7: { platform::MemoryInfo r; platform::parseMemoryInfo(in, r); break; }
    case 8: { platform::SwapInfo r; platform::parseSwaps(in, r); break; }
    case 9: { uint64_t r = 0; platform::parseMajorFaults(in, r); break; }
    case 10: { std::vector<platform::MountEntry> r; platform::parseMounts(in, r); break; }
    case 11: { std::vector<platform::DiskStatistics> r; platform::parseDiskStatistics(in, r); break; }
    case 12: (void)platform::unescapeMountField(text); break;
    case 13: { std::map<std::string, platform::InterfaceCounters> r; platform::parseNetDev(in, r); break; }
    case 14: { platform::OsRelease r; platform::parseOsRelease(in, r); break; }
    case 15: {
        int64_t boot = 0;
        platform::parseBootTime(in, boot);
        break;
    }
    case 16: { platform::ProcessorTopology r; platform::parseCpuInfo(in, r); break; }
    case 17: {
        std::vector<std::string> arguments;
        platform::parseArguments(in, arguments);
        // Calling processRoot() here puts root/proc/1 in place before the file is written into it.
        // The file takes its content from text, since parseArguments has already read from the
        // stream.
        const platform::ProcessSource source(processRoot());
        fuzz::writeScratchFile("root/proc/1/cmdline", text);
        std::string commandLine;
        (void)source.readCommandLine(1, commandLine);
        break;
    }
    }
    return 0;
}
