/*
 * Turns procfs text into numbers by scanning lines, splitting them into fields and taking values
 * by position. The read methods name a file and its parser, and readWith adds the root and runs
 * the two together; memory goes to readMemoryInfo instead. The processor and swap parsers collect
 * into locals and assign the result once everything has been checked. Nothing is kept between
 * calls, so a caller that wants a rate takes the difference of two reads.
 */
#include "platform/HostStatistics.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "platform/ProcFile.h"
#include "platform/TextFields.h"

namespace platform {

bool parseCpuTimes(std::istream& in, CpuTimes& result) {
    std::string line;
    std::vector<std::string> fields;
    for (std::size_t n = 0; n < text::MAX_LINES && text::readLine(in, line); ++n) {
        text::splitFields(line, fields);
        // The whole field is compared, so the per-processor lines "cpu0", "cpu1" and so on are
        // passed over.
        if (fields.empty() || fields[0] != "cpu") continue;
        // user nice system idle are present on every kernel; the rest may be missing.
        if (fields.size() < 5) return false;
        uint64_t values[8] = {};
        // Field i lands in values[i - 1]: "cpu 10 0 5 85" gives user 10, nice 0, system 5, idle 85
        // and leaves the other four at 0. Columns after the eighth are ignored.
        for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
            if (!text::parseUnsigned(fields[i], values[i - 1])) return false;
        }
        result = CpuTimes{values[0], values[1], values[2], values[3],
                          values[4], values[5], values[6], values[7]};
        return true;
    }
    return false;
}

bool parseSwaps(std::istream& in, SwapInfo& result) {
    std::string line;
    std::vector<std::string> fields;
    if (!text::readLine(in, line)) return false;
    text::splitFields(line, fields);
    // A header with no line after it is a valid answer of 0 and 0; an empty file is refused.
    if (fields.empty() || fields[0] != "Filename") return false;
    uint64_t totalKib = 0;
    uint64_t usedKib = 0;
    for (std::size_t n = 0; n < text::MAX_LINES && text::readLine(in, line); ++n) {
        text::splitFields(line, fields);
        if (fields.empty()) continue;
        uint64_t size = 0;
        uint64_t used = 0;
        // Filename Type Size Used Priority; names carry their blanks escaped.
        if (fields.size() < 4 || !text::parseUnsigned(fields[2], size) ||
            !text::parseUnsigned(fields[3], used)) {
            return false;
        }
        // Checked before adding, since an unsigned sum would wrap to a small total without notice.
        if (size > UINT64_MAX - totalKib || used > UINT64_MAX - usedKib) return false;
        totalKib += size;
        usedKib += used;
    }
    SwapInfo info;
    if (!text::multiply(totalKib, 1024, info.totalBytes) ||
        !text::multiply(usedKib, 1024, info.usedBytes)) {
        return false;
    }
    // Keeps used within total, so that total minus used cannot wrap.
    if (info.usedBytes > info.totalBytes) info.usedBytes = info.totalBytes;
    result = info;
    return true;
}

bool parseMajorFaults(std::istream& in, uint64_t& result) {
    std::string line;
    std::vector<std::string> fields;
    for (std::size_t n = 0; n < text::MAX_LINES && text::readLine(in, line); ++n) {
        text::splitFields(line, fields);
        if (fields.size() != 2 || fields[0] != "pgmajfault") continue;
        return text::parseUnsigned(fields[1], result);
    }
    return false;
}

template <typename T>
int HostStatistics::readWith(const char* relative, bool (*parser)(std::istream&, T&), T& result) const {
    return parseFile(root_ + relative, parser, result, CONTENT_ERROR);
}

int HostStatistics::readCpuTimes(CpuTimes& result) const {
    return readWith("proc/stat", parseCpuTimes, result);
}

// readMemory passes the code of readMemoryInfo on unchanged, so both names must stand for the same
// number.
static_assert(HostStatistics::CONTENT_ERROR == READ_MALFORMED, "readMemory answers as readMemoryInfo");

int HostStatistics::readMemory(MemoryInfo& result) const { return readMemoryInfo(root_, result); }

int HostStatistics::readSwap(SwapInfo& result) const {
    return readWith("proc/swaps", parseSwaps, result);
}

int HostStatistics::readMajorFaults(uint64_t& result) const {
    return readWith("proc/vmstat", parseMajorFaults, result);
}

}  // namespace platform
