/*
 * Collects the "kB" lines of the file into a map of byte values, then derives the result from it,
 * so the order of the lines does not matter. The result is assigned at the end, after the required
 * fields have been found.
 */
#include "platform/MemoryInfo.h"

#include <map>
#include <string>
#include <vector>

#include "platform/ProcFile.h"
#include "platform/TextFields.h"

namespace platform {

bool parseMemoryInfo(std::istream& in, MemoryInfo& result) {
    std::map<std::string, uint64_t> bytes;
    std::string line;
    std::vector<std::string> fields;
    for (std::size_t n = 0; n < text::MAX_LINES && text::readLine(in, line); ++n) {
        text::splitFields(line, fields);
        if (fields.size() != 3 || fields[0].size() < 2 || fields[0].back() != ':' || fields[2] != "kB") continue;
        uint64_t kib = 0;
        uint64_t value = 0;
        // 2048 kB is stored as 2097152; a number that does not parse or overflows drops its line,
        // as if the field were absent.
        if (!text::parseUnsigned(fields[1], kib) || !text::multiply(kib, 1024, value)) continue;
        // emplace keeps the first value when a name occurs twice.
        bytes.emplace(fields[0].substr(0, fields[0].size() - 1), value);
    }
    auto field = [&bytes](const char* key) {
        auto it = bytes.find(key);
        return it != bytes.end() ? it->second : 0;
    };
    MemoryInfo info;
    info.totalBytes = field("MemTotal");
    if (info.totalBytes == 0) return false;
    info.cacheBytes = field("Cached");
    info.committedBytes = field("Committed_AS");
    info.commitLimitBytes = field("CommitLimit");
    // Presence is tested by count, because field answers 0 for a missing name as well as for a
    // real 0.
    if (bytes.count("MemAvailable") != 0) {
        info.availableBytes = field("MemAvailable");
    } else if (bytes.count("MemFree") != 0) {
        const uint64_t parts[] = {field("MemFree"), field("Buffers"), info.cacheBytes};
        for (uint64_t part : parts) {
            // The sum stops at UINT64_MAX instead of wrapping; the cap below then brings it down
            // to the total.
            info.availableBytes = part > UINT64_MAX - info.availableBytes ? UINT64_MAX : info.availableBytes + part;
        }
    } else {
        return false;
    }
    if (info.availableBytes > info.totalBytes) info.availableBytes = info.totalBytes;
    result = info;
    return true;
}

int readMemoryInfo(const std::string& root, MemoryInfo& result) {
    return parseProcFile(root + "proc/meminfo", MAX_PROC_FILE_BYTES, parseMemoryInfo, result);
}

}  // namespace platform
