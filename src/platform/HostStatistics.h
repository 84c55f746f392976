// The machine-wide processor times, memory, swap and page-fault counters of procfs. Files are read
// below a root directory ("/" for the running system) so that tests can point an instance at
// fixture files; every read is virtual so that a test double can make it fail.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "platform/MemoryInfo.h"
#include "platform/RootedReader.h"

namespace platform {

// The aggregate "cpu" line of proc/stat, in clock ticks since boot. Fields a kernel does not
// report are 0.
struct CpuTimes {
    uint64_t user = 0;
    uint64_t nice = 0;
    uint64_t system = 0;
    uint64_t idle = 0;
    uint64_t iowait = 0;
    uint64_t irq = 0;
    uint64_t softirq = 0;
    uint64_t steal = 0;
};

// The sums over all swap areas of proc/swaps; no area gives 0 and 0.
struct SwapInfo {
    uint64_t totalBytes = 0;
    uint64_t usedBytes = 0;
};

// Parsers over a stream; each returns false when the stream holds no usable value (missing or
// truncated line, a number that is not one or overflows) and then leaves the result untouched.
bool parseCpuTimes(std::istream& in, CpuTimes& result);
// The header line must come first; every further line must carry a size and a used count.
bool parseSwaps(std::istream& in, SwapInfo& result);
// The "pgmajfault" line of proc/vmstat: page faults that read from disk.
bool parseMajorFaults(std::istream& in, uint64_t& result);

// Thread-safe: all operations only read. Each read answers 0, the error number of the failed
// open (ENOENT, EACCES, ...) or CONTENT_ERROR when the file is there but unusable.
class HostStatistics : public RootedReader<HostStatistics> {
public:
    static constexpr int CONTENT_ERROR = -1;

    // root is prefixed to every path ("proc/stat" is read as root + "proc/stat").
    explicit HostStatistics(std::string root = "/") : RootedReader(std::move(root)) {}
    virtual ~HostStatistics() = default;

    virtual int readCpuTimes(CpuTimes& result) const;          // proc/stat
    // proc/meminfo by readMemoryInfo, which also answers the error number of a failed read.
    virtual int readMemory(MemoryInfo& result) const;
    virtual int readSwap(SwapInfo& result) const;              // proc/swaps
    virtual int readMajorFaults(uint64_t& result) const;       // proc/vmstat

private:
    template <typename T>
    int readWith(const char* relative, bool (*parser)(std::istream&, T&), T& result) const;
};

}  // namespace platform
