// The machine's memory from proc/meminfo: the one reader of that file.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

namespace platform {

// Bytes. Only "MemTotal" is required; a field the file lacks is 0.
struct MemoryInfo {
    uint64_t totalBytes = 0;
    // MemAvailable; on kernels without it MemFree + Buffers + Cached. At most totalBytes.
    uint64_t availableBytes = 0;
    uint64_t cacheBytes = 0;        // Cached
    uint64_t committedBytes = 0;    // Committed_AS
    uint64_t commitLimitBytes = 0;  // CommitLimit
};

// False, and result untouched, without a usable MemTotal (a positive "<n> kB" that fits in 64
// bits as bytes) or without both MemAvailable and MemFree. Other lines that are not "<n> kB"
// are skipped.
bool parseMemoryInfo(std::istream& in, MemoryInfo& result);

// root + "proc/meminfo" (root ends with '/') through parseMemoryInfo: 0, the errno value when
// the file cannot be opened or read, or READ_MALFORMED (-1, ProcFile.h) when parseMemoryInfo
// refuses it.
int readMemoryInfo(const std::string& root, MemoryInfo& result);

}  // namespace platform
