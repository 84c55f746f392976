/*
 * Answers questions about the host and the build as short texts and numbers. Host facts are read
 * from the given source, or from the running system when it is null, at each call; nothing is
 * cached here. A failed read turns into a fallback value such as "unknown", "0" or an empty text,
 * so most callers see no error, while cpuid reports failure through its result. The processor
 * counts share getLogicalProcessorInformation, and getCpuDescription builds on cpuid. Platform
 * codes come from compile-time macros and so describe the build, not the machine it runs on.
 */
#include "util/PlatformInfo.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstring>
#include <string>

#include "platform/Cpuid.h"
#include "platform/SystemInfo.h"
#include "platform/Thread.h"

namespace util {

namespace {

const platform::SystemInfo& systemOf(const platform::SystemInfo* source) {
    return source != nullptr ? *source : platform::SystemInfo::system();
}

// apr_cpystrn terminates the copy within size: with a size of 4, "Itanium" becomes "Ita".
void copyOut(char* buffer, std::size_t size, const char* text) {
    if (buffer == nullptr || size == 0) return;
    apr_cpystrn(buffer, text, size);
}

// Leading decimal number of text at position; advances position past its digits. 0 without
// digits or above 32 bits.
unsigned parseNumberAt(const std::string& text, std::size_t& position) {
    unsigned long long value = 0;
    bool overflow = false;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[position] - '0');
        // Going back to 0 keeps the 64-bit value from wrapping however many digits follow. The
        // loop still consumes them, so "4294967296" gives 0 with position after its last digit.
        if (value > 0xFFFFFFFFULL) {
            overflow = true;
            value = 0;
        }
        ++position;
    }
    return overflow ? 0 : static_cast<unsigned>(value);
}

const char* osName(int32_t code) {
    switch (code) {
        case OS_WINDOWS: return "windows";
        case OS_LINUX: return "linux";
        case OS_HPUX: return "hpux";
        case OS_AIX: return "aix";
        case OS_SOLARIS: return "solaris";
        case OS_ZOS: return "zos";
        case OS_DARWIN: return "darwin";
        default: return "unknown";
    }
}

const char* architectureName(int32_t code) {
    switch (code) {
        case ARCH_X86: return "x86";
        case ARCH_IA64: return "ia64";
        case ARCH_PARISC: return "parisc";
        case ARCH_PPC: return "ppc";
        case ARCH_SPARC: return "sparc";
        case ARCH_S390: return "s390";
        case ARCH_ARM: return "arm";
        case ARCH_PPCLE: return "ppcle";
        default: return "unknown";
    }
}

}  // namespace

void getProcessorArchitecture(char* buffer, std::size_t size, const platform::SystemInfo* source) {
    platform::KernelInfo kernel;
    const char* text = "Unknown";
    if (systemOf(source).readKernel(kernel)) {
        const std::string& machine = kernel.machine;
        if (machine == "x86_64" || machine == "amd64") {
            text = "x64";
        } else if (machine == "ia64") {
            text = "Itanium";
        } else if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0 &&
                   machine[1] >= '3' && machine[1] <= '6') {
            // Reached for i386, i486, i586 and i686. Other machine names, aarch64 for one, keep
            // "Unknown".
            text = "x86";
        }
    }
    copyOut(buffer, size, text);
}

void getOsName(char* buffer, std::size_t size, const platform::SystemInfo* source) {
    const platform::SystemInfo& system = systemOf(source);
    platform::OsRelease release;
    std::string name;
    if (system.readOsRelease(release)) {
        if (!release.prettyName.empty()) {
            name = release.prettyName;
        } else if (!release.name.empty()) {
            name = release.name;
            // VERSION is preferred and VERSION_ID stands in when it is empty: name "Example" with
            // only the id "12" gives "Example 12". A pretty name is used as it is, with no version
            // added.
            const std::string& version = !release.version.empty() ? release.version : release.versionId;
            if (!version.empty()) name += " " + version;
        }
    }
    // Also reached when os-release was read but holds neither kind of name.
    if (name.empty()) {
        platform::KernelInfo kernel;
        name = system.readKernel(kernel) && !kernel.sysname.empty() ? kernel.sysname : "Linux";
    }
    copyOut(buffer, size, name.c_str());
}

void getOsVersion(char* buffer, std::size_t size, const platform::SystemInfo* source) {
    platform::KernelInfo kernel;
    if (!systemOf(source).readKernel(kernel) || kernel.release.empty()) {
        copyOut(buffer, size, "unknown");
        return;
    }
    unsigned numbers[3] = {0, 0, 0};
    std::size_t position = 0;
    // Stops at the first number not followed by a dot, leaving the rest 0: "6.1.0-18-amd64" gives
    // 6.1.0 and "5.10-rc1" gives 5.10.0. The dot test also keeps position inside the text.
    for (int i = 0; i < 3; ++i) {
        numbers[i] = parseNumberAt(kernel.release, position);
        if (position >= kernel.release.size() || kernel.release[position] != '.') break;
        ++position;
    }
    char text[48];
    apr_snprintf(text, sizeof(text), "%u.%u.%u", numbers[0], numbers[1], numbers[2]);
    copyOut(buffer, size, text);
}

void getTotalPhysicalMemory(char* buffer, std::size_t size, const platform::SystemInfo* source) {
    const platform::SystemInfo& system = systemOf(source);
    uint64_t bytes = 0;
    // The second source is asked only when the first fails. Resetting bytes makes the result "0"
    // whatever a failed read left in it.
    if (!system.readTotalMemory(bytes) && !system.readPhysicalPages(bytes)) bytes = 0;
    char text[32];
    apr_snprintf(text, sizeof(text), "%" APR_UINT64_T_FMT, static_cast<apr_uint64_t>(bytes));
    copyOut(buffer, size, text);
}

void getProcessorCount(char* buffer, std::size_t size, bool logical, const platform::SystemInfo* source) {
    uint32_t cores = 0, logicalProcessors = 0;
    // The result can be ignored, since the function returns true on both of its paths.
    getLogicalProcessorInformation(cores, logicalProcessors, source);
    char text[16];
    apr_snprintf(text, sizeof(text), "%u", logical ? logicalProcessors : cores);
    copyOut(buffer, size, text);
}

bool getLogicalProcessorInformation(uint32_t& cores, uint32_t& logicalProcessors,
                                    const platform::SystemInfo* source) {
    const platform::SystemInfo& system = systemOf(source);
    platform::ProcessorTopology topology;
    // A topology that was read but lists no cores is treated like a failed read.
    if (system.readProcessorTopology(topology) && topology.cores > 0) {
        cores = topology.cores;
        logicalProcessors = topology.logicalProcessors;
        return true;
    }
    uint32_t online = system.getOnlineProcessorCount();
    // The online count cannot tell cores from hardware threads, so both results get the same
    // number.
    cores = logicalProcessors = online > 0 ? online : 1;
    return true;
}

uint32_t getUsableProcessorCount(const platform::SystemInfo* source) {
    const uint32_t allowed = systemOf(source).getAffinityProcessorCount();
    // A process bound to 2 of 16 processors gets 2 here; the machine's count serves only when the
    // affinity is not known.
    if (allowed > 0) return allowed;
    uint32_t cores = 0, logicalProcessors = 0;
    getLogicalProcessorInformation(cores, logicalProcessors, source);
    // Needed because a topology is accepted on its core count alone, so its logical count may
    // still be 0.
    return logicalProcessors > 0 ? logicalProcessors : 1;
}

uint32_t countBits(uint64_t mask) {
    uint32_t count = 0;
    // Each step clears the lowest set bit, so the loop runs once per set bit: binary 1011 becomes
    // 1010, 1000, then 0, a count of 3. A zero mask gives 0.
    for (; mask != 0; mask &= mask - 1) ++count;
    return count;
}

apr_os_thread_t getCurrentThread() { return apr_os_thread_current(); }

uint32_t getCurrentThreadId() { return static_cast<uint32_t>(platform::currentThreadId()); }

apr_size_t getThreadStackSize() { return 0; }

apr_size_t getMinimumThreadStackSize() { return 0; }

const char* getLibraryPrefix(int32_t osCode) { return osCode == OS_WINDOWS ? "" : "lib"; }

// Codes without a case, OS_UNKNOWN included, get "so", just as getLibraryPrefix gives them "lib".
const char* getLibrarySuffix(int32_t osCode) {
    switch (osCode) {
        case OS_WINDOWS: return "dll";
        case OS_HPUX: return "sl";
        case OS_DARWIN: return "dylib";
        default: return "so";
    }
}

int32_t getPlatformType() {
#if defined(__linux__)
    return OS_LINUX;
#elif defined(_WIN32)
    return OS_WINDOWS;
#elif defined(__APPLE__)
    return OS_DARWIN;
#else
    return OS_UNKNOWN;
#endif
}

int32_t getArchitectureType() {
#if defined(__x86_64__) || defined(__i386__)
    // Shared by 32-bit and 64-bit builds; the pointer bits tell them apart in the platform text,
    // "linux-x86-32" against "linux-x86-64".
    return ARCH_X86;
#elif defined(__ia64__)
    return ARCH_IA64;
#elif defined(__aarch64__) || defined(__arm__)
    return ARCH_ARM;
#elif defined(__s390__)
    return ARCH_S390;
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    // Has to be tested before plain __powerpc__, which little-endian 64-bit compilers define as
    // well; in the other order they would be reported as ARCH_PPC.
    return ARCH_PPCLE;
#elif defined(__powerpc__)
    return ARCH_PPC;
#else
    return ARCH_UNKNOWN;
#endif
}

int32_t getPointerBits() { return static_cast<int32_t>(sizeof(void*) * 8); }

String formatPlatform(int32_t osCode, int32_t architectureCode, int32_t bits) {
    char text[64];
    apr_snprintf(text, sizeof(text), "%s-%s-%i", osName(osCode), architectureName(architectureCode), bits);
    return String(text);
}

String getPlatformString() { return formatPlatform(getPlatformType(), getArchitectureType(), getPointerBits()); }

bool cpuid(uint32_t leaf, uint32_t& eax, uint32_t& ebx, uint32_t& ecx, uint32_t& edx,
           const platform::Cpuid* source) {
    const platform::Cpuid& processor = source != nullptr ? *source : platform::Cpuid::system();
    platform::CpuidRegisters registers;
    // Leaf 0 returns the highest basic leaf in EAX, so 0 there means nothing useful can be asked.
    // On either failure the caller's four registers are left untouched.
    if (!processor.query(0, 0, registers) || registers.eax == 0) return false;
    if (!processor.query(leaf, 0, registers)) return false;
    eax = registers.eax;
    ebx = registers.ebx;
    ecx = registers.ecx;
    edx = registers.edx;
    return true;
}

String getSystemManufacturer(const platform::SystemInfo* source) {
    std::string value;
    // An absent value gives an empty text here and in getBiosVersion, unlike the "unknown" of the
    // user and boot time functions.
    return systemOf(source).readDmi("sys_vendor", value) ? String(value.c_str()) : String();
}

String getBiosVersion(const platform::SystemInfo* source) {
    std::string value;
    return systemOf(source).readDmi("bios_version", value) ? String(value.c_str()) : String();
}

String getContainerType() { return String(); }

String getBootTime(const platform::SystemInfo* source) {
    int64_t seconds = 0;
    apr_time_exp_t parts;
    // The range test must come before apr_time_from_sec, which multiplies by 1000000: seconds
    // above 9223372036854 would overflow the signed 64-bit time.
    if (!systemOf(source).readBootTime(seconds) || seconds > INT64_MAX / APR_USEC_PER_SEC ||
        apr_time_exp_gmt(&parts, apr_time_from_sec(seconds)) != APR_SUCCESS) {
        return String("unknown");
    }
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    apr_snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                 parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return String(text);
}

String getUserName(const platform::SystemInfo* source) {
    std::string name;
    return systemOf(source).readUserName(name) ? String(name.c_str()) : String("unknown");
}

String getLibcVersion(const platform::SystemInfo* source) {
    std::string version;
    return systemOf(source).readLibcVersion(version) ? String(version.c_str()) : String("unknown");
}

String getCpuDescription(const platform::Cpuid* source) {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!cpuid(0, eax, ebx, ecx, edx, source)) return String("unknown");
    char vendor[13];
    // CPUID spreads the 12 vendor characters over EBX, EDX and ECX in that order, not
    // alphabetically. They are copied now because the query of leaf 1 overwrites the same
    // variables.
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
    vendor[12] = '\0';
    if (!cpuid(1, eax, ebx, ecx, edx, source)) return String("unknown");
    // Leaf 1 packs the signature into bit fields of EAX. For 0x000906EA the stepping is 10, the
    // model 14, the family 6 and the extended model 9, which the family 6 branch turns into model
    // 9 * 16 + 14 = 158.
    int stepping = static_cast<int>(eax & 0xF);
    int model = static_cast<int>((eax >> 4) & 0xF);
    int family = static_cast<int>((eax >> 8) & 0xF);
    int extendedModel = static_cast<int>((eax >> 16) & 0xF);
    int extendedFamily = static_cast<int>((eax >> 20) & 0xFF);
    if (family == 6) {
        model = extendedModel * 16 + model;
    } else if (family == 15) {
        // The extended family counts only when the base family is 15: 0x00800F11 has extended
        // family 8 and gives family 23, model 1, stepping 1. Families other than 6 and 15 keep
        // their base fields.
        family = 15 + extendedFamily;
        model = extendedModel * 16 + model;
    }
    char text[96];
    apr_snprintf(text, sizeof(text), "%.4s%.4s%.4s Family %i, Model %i, Stepping %i", vendor, vendor + 4,
                 vendor + 8, family, model, stepping);
    return String(text);
}

}  // namespace util
