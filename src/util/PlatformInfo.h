// Facts about the machine and the process: operating system, processors, memory, boot time, user,
// CPU model, firmware texts, the platform codes of the build and the thread identity of log lines.
// Every function takes its facts from a source that defaults to the running system; tests pass
// sources over fixture files or sources that fail. All functions are thread-safe.
#pragma once

#include <apr_portable.h>

#include <cstddef>
#include <cstdint>

#include "util/String.h"

namespace platform {
class Cpuid;
class SystemInfo;
}  // namespace platform

namespace util {

// Platform codes of formatPlatform and the library name functions.
enum PlatformCode : int32_t {
    OS_UNKNOWN = 0,
    OS_WINDOWS = 1,
    OS_LINUX = 2,
    OS_HPUX = 3,
    OS_AIX = 4,
    OS_SOLARIS = 5,
    OS_ZOS = 6,
    OS_DARWIN = 7,
};
enum ArchitectureCode : int32_t {
    ARCH_UNKNOWN = 0,
    ARCH_X86 = 1,
    ARCH_IA64 = 2,
    ARCH_PARISC = 3,
    ARCH_PPC = 4,
    ARCH_SPARC = 5,
    ARCH_S390 = 6,
    ARCH_ARM = 7,
    ARCH_PPCLE = 8,
};

// Functions that fill a caller's buffer cut their text to size bytes, terminator included; a null
// buffer or a size of 0 is left alone.

// "x86", "Itanium", "x64" or "Unknown" from the kernel's machine name.
void getProcessorArchitecture(char* buffer, std::size_t size,
                              const platform::SystemInfo* source = nullptr);
// The distribution's name from os-release (PRETTY_NAME, else NAME with VERSION), else the kernel's
// name, else "Linux".
void getOsName(char* buffer, std::size_t size, const platform::SystemInfo* source = nullptr);
// "%u.%u.%u" of the kernel release's major, minor and patch numbers (missing ones are 0);
// "unknown" when the release cannot be read.
void getOsVersion(char* buffer, std::size_t size, const platform::SystemInfo* source = nullptr);
// Total physical memory in bytes; "0" when neither meminfo nor sysconf give it.
void getTotalPhysicalMemory(char* buffer, std::size_t size,
                            const platform::SystemInfo* source = nullptr);
// "%u" of the logical processors when logical is set, else of the processor cores.
void getProcessorCount(char* buffer, std::size_t size, bool logical,
                       const platform::SystemInfo* source = nullptr);

// Cores and logical processors from cpuinfo; when it gives no processor, both are the online
// processor count (at least 1). Always true.
bool getLogicalProcessorInformation(uint32_t& cores, uint32_t& logicalProcessors,
                                    const platform::SystemInfo* source = nullptr);
// The logical processors the process may run on (its CPU affinity), else the machine's; at least 1.
uint32_t getUsableProcessorCount(const platform::SystemInfo* source = nullptr);
uint32_t countBits(uint64_t mask);

apr_os_thread_t getCurrentThread();
// The kernel id of the calling thread: the thread number of log lines and CPU accounting.
uint32_t getCurrentThreadId();
// 0: not known on this platform.
apr_size_t getThreadStackSize();
// 0: stack sizes are not set on this platform.
apr_size_t getMinimumThreadStackSize();

// "" for Windows, else "lib".
const char* getLibraryPrefix(int32_t osCode);
// "dll", "sl", "dylib" or "so" by OS code.
const char* getLibrarySuffix(int32_t osCode);
// The codes and pointer bits of this build.
int32_t getPlatformType();
int32_t getArchitectureType();
int32_t getPointerBits();
// "%s-%s-%i" of the OS and processor names and the bits; unknown codes give "unknown".
String formatPlatform(int32_t osCode, int32_t architectureCode, int32_t bits);
// formatPlatform of this build, "linux-x86-64".
String getPlatformString();

// False when CPUID leaf 0 reports no leaves (or the processor cannot be queried); otherwise
// executes leaf with sub-leaf 0 and stores the four registers.
bool cpuid(uint32_t leaf, uint32_t& eax, uint32_t& ebx, uint32_t& ecx, uint32_t& edx,
           const platform::Cpuid* source = nullptr);

// The firmware's system manufacturer (DMI sys_vendor); empty when absent.
String getSystemManufacturer(const platform::SystemInfo* source = nullptr);
// The firmware version (DMI bios_version); empty when absent.
String getBiosVersion(const platform::SystemInfo* source = nullptr);
// The empty string on this platform.
String getContainerType();
// Boot time, UTC, "%04d-%02d-%02d %02d:%02d:%02d"; "unknown" when it cannot be read.
String getBootTime(const platform::SystemInfo* source = nullptr);
// The effective user's name; "unknown" when it cannot be obtained.
String getUserName(const platform::SystemInfo* source = nullptr);
// The C library's version ("2.36"); "unknown" when it cannot be obtained.
String getLibcVersion(const platform::SystemInfo* source = nullptr);
// Vendor + " Family %i, Model %i, Stepping %i"; "unknown" without CPUID.
String getCpuDescription(const platform::Cpuid* source = nullptr);

}  // namespace util
