// Facts about processes from procfs: the process list, and per process its stat, status, statm,
// io, cmdline and fd entries, plus the machine's meminfo and uptime. Every file is read below a
// root directory ("/" for the running system) so that tests can point an instance at fixture
// trees; every read is virtual so that a test double can make any one of them fail.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "platform/MemoryInfo.h"
#include "platform/ProcFile.h"
#include "platform/RootedReader.h"

namespace platform {

// The fields of proc/<pid>/stat that the metrics use.
struct ProcessStat {
    int32_t pid = -1;
    std::string name;       // the comm field without its parentheses (the kernel's 15-character name)
    char state = 0;         // R, S, D, Z, T, t, X, I, ...
    int32_t parentPid = 0;  // 0 when the parent lies outside the process's namespace
    uint64_t minorFaults = 0;
    uint64_t majorFaults = 0;
    uint64_t userTicks = 0;    // clock ticks
    uint64_t systemTicks = 0;  // clock ticks
    int64_t threads = 0;
    uint64_t startTicks = 0;  // clock ticks after boot
};

// proc/<pid>/io: bytes passed through read and write calls and the number of those calls.
struct ProcessIo {
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
    uint64_t readOperations = 0;
    uint64_t writeOperations = 0;
};

// Parsers over a stream; each returns false when the stream holds no usable value and leaves the
// result untouched then. Numbers that overflow 64 bits count as unusable.
bool parseProcessStat(std::istream& in, ProcessStat& result);
// The "Threads:" line of status.
bool parseStatusThreads(std::istream& in, int64_t& threads);
// The second number (resident pages) of statm.
bool parseResidentPages(std::istream& in, uint64_t& pages);
// rchar, wchar, syscr and syscw; all four must be present.
bool parseProcessIo(std::istream& in, ProcessIo& result);
// The first field of proc/uptime ("seconds.fraction") in nanoseconds.
bool parseUptime(std::istream& in, uint64_t& nanos);

// Results of the reads below, as of parseProcFile (ProcFile.h): 0 on success, the errno value when
// the file or directory could not be opened or read, READ_MALFORMED when it held no usable value.
// "ok", "malformed content" or the system's text for an errno value.
std::string describeReadStatus(int status);

// Thread-safe: all operations only read.
class ProcessSource : public RootedReader<ProcessSource> {
public:
    // Longest cmdline read; longer command lines are cut there.
    static constexpr size_t MAX_COMMAND_LINE_BYTES = 65536;
    // Entries of proc/ beyond this are not listed.
    static constexpr size_t MAX_PROCESSES = 1000000;

    // root is prefixed to every path ("proc/1/stat" is read as root + "proc/1/stat").
    explicit ProcessSource(std::string root = "/") : RootedReader(std::move(root)) {}
    virtual ~ProcessSource() = default;

    // getpid. The reads below use proc/self for this id.
    virtual int32_t currentProcessId() const;
    // The numeric entries of proc/, ascending. An empty list is a success with no entries.
    virtual int listProcessIds(std::vector<int32_t>& pids) const;
    virtual int readStat(int32_t pid, ProcessStat& result) const;
    virtual int readStatusThreads(int32_t pid, int64_t& threads) const;
    virtual int readResidentPages(int32_t pid, uint64_t& pages) const;
    virtual int readIo(int32_t pid, ProcessIo& result) const;
    // Number of entries of proc/<pid>/fd (open file descriptors).
    virtual int countOpenFiles(int32_t pid, int64_t& count) const;
    // The arguments of cmdline joined with single blanks; READ_MALFORMED when there are none
    // (kernel threads, zombies).
    virtual int readCommandLine(int32_t pid, std::string& result) const;
    // The target of proc/<pid>/exe (the process's program, as the kernel names it); 0, or the
    // errno value of the failed read.
    virtual int readExecutablePath(int32_t pid, std::string& path) const;
    virtual int readMemoryStatus(MemoryInfo& result) const;
    virtual int readUptime(uint64_t& nanos) const;
    // sysconf values; the fallbacks 100 and 4096 when sysconf gives none.
    virtual int64_t clockTicksPerSecond() const;
    virtual int64_t pageSize() const;

protected:
    // root + "proc/<pid or self>/" + file.
    std::string processPath(int32_t pid, const char* file) const;
};

}  // namespace platform
