// Facts about the machine, the operating system and the process user, read from their Linux
// sources. Every file-based source is read below a root directory ("/" for the running system) so
// that tests can point an instance at fixture files; every operation is virtual so that a test
// double can make any one of them fail.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <istream>
#include <string>

#include "platform/RootedReader.h"

namespace platform {

// The fields of os-release that describe the distribution; empty when absent.
struct OsRelease {
    std::string prettyName;
    std::string name;
    std::string version;
    std::string versionId;
};

// Kernel facts of uname.
struct KernelInfo {
    std::string sysname;  // "Linux"
    std::string release;  // "6.1.0-18-amd64"
    std::string machine;  // "x86_64"
};

struct ProcessorTopology {
    uint32_t cores = 0;
    uint32_t logicalProcessors = 0;
};

// Parsers over a stream; each returns false when the stream holds no usable value and leaves the
// result untouched then.
// KEY=value lines; values may be quoted with " or ' (backslash escapes inside double quotes).
bool parseOsRelease(std::istream& in, OsRelease& result);
// The "btime" line of /proc/stat: seconds since the epoch. False when missing or malformed.
bool parseBootTime(std::istream& in, int64_t& secondsSinceEpoch);
// Counts "processor" blocks (logical processors) and distinct (physical id, core id) pairs
// (cores) of cpuinfo; a block without a core id counts as a core of its own. False without any
// processor block.
bool parseCpuInfo(std::istream& in, ProcessorTopology& result);

// Thread-safe: all operations only read.
class SystemInfo : public RootedReader<SystemInfo> {
public:
    // root is prefixed to every file path ("/etc/os-release" is read as root + "etc/os-release").
    explicit SystemInfo(std::string root = "/") : RootedReader(std::move(root)) {}
    virtual ~SystemInfo() = default;

    // etc/os-release, else usr/lib/os-release. False when neither can be read or parsed.
    virtual bool readOsRelease(OsRelease& result) const;
    // uname. False when the call fails.
    virtual bool readKernel(KernelInfo& result) const;
    // proc/meminfo MemTotal in bytes.
    virtual bool readTotalMemory(uint64_t& bytes) const;
    // Physical memory from sysconf pages x page size; the fallback of readTotalMemory's callers.
    virtual bool readPhysicalPages(uint64_t& bytes) const;
    // proc/stat btime.
    virtual bool readBootTime(int64_t& secondsSinceEpoch) const;
    // proc/cpuinfo.
    virtual bool readProcessorTopology(ProcessorTopology& result) const;
    // sysconf(_SC_NPROCESSORS_ONLN); 0 when unknown.
    virtual uint32_t getOnlineProcessorCount() const;
    // The processors the calling thread may run on (sched_getaffinity); 0 when unknown.
    virtual uint32_t getAffinityProcessorCount() const;
    // One attribute of sys/class/dmi/id (first line, trailing white space removed). False when the
    // directory or the file is missing or unreadable.
    virtual bool readDmi(const char* attribute, std::string& value) const;
    // Name of the effective user (getpwuid_r). False when the user has no entry.
    virtual bool readUserName(std::string& name) const;
    // gethostname. False when the call fails.
    virtual bool readHostName(std::string& name) const;
    // gnu_get_libc_version; false when it gives nothing.
    virtual bool readLibcVersion(std::string& version) const;

protected:
    // Opens root + relative for reading; false when it cannot be opened.
    bool openFile(const char* relative, std::ifstream& stream) const;
};

}  // namespace platform
