/*
 * Collects facts about the host from two kinds of source: text files opened below root_ and direct
 * system or C library calls, which ignore root_. For os-release, stat and cpuinfo the methods only
 * open the file and hand the stream to a free parser, so the parsers work on any stream. Failure
 * is reported as false, or as 0 by the processor counts, and the output argument is written only
 * once a usable value is in hand. No method caches, so each call reads its source again.
 */
#include "platform/SystemInfo.h"

#include <gnu/libc-version.h>
#include <pwd.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/MemoryInfo.h"
#include "platform/TextFields.h"

namespace platform {

namespace {

using text::readLine;

// text without the white space around it.
std::string_view trimView(std::string_view text) {
    const char* blanks = " \t\r\n\f\v";
    std::size_t begin = text.find_first_not_of(blanks);
    // Blank text has to leave here, because the subtraction below needs a real begin and end.
    if (begin == std::string_view::npos) return std::string_view();
    std::size_t end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

std::string trim(const std::string& text) { return std::string(trimView(text)); }

// A shell-style value of os-release: quoted with " (backslash escapes) or ', or bare.
std::string unquote(const std::string& raw) {
    std::string value = trim(raw);
    // The size check keeps a lone quote character from serving as both its opening and its closing
    // quote.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        char quote = value.front();
        std::string out;
        for (std::size_t i = 1; i + 1 < value.size(); ++i) {
            char c = value[i];
            // The bound keeps the escape from consuming the closing quote. In "a\"b" the backslash
            // at index 2 has an index 4 below the size 6, so the quote at index 3 is taken
            // literally and the result is a"b. In "a\" index 4 is not below the size 4, so the
            // backslash itself is kept.
            if (quote == '"' && c == '\\' && i + 2 < value.size()) {
                c = value[++i];
            }
            out.push_back(c);
        }
        return out;
    }
    return value;
}

using text::parseUnsigned;

}  // namespace

bool parseOsRelease(std::istream& in, OsRelease& result) {
    // Filled apart from result, which is replaced as a whole on success; fields the stream does
    // not mention therefore end up empty instead of keeping the caller's old text.
    OsRelease parsed;
    bool found = false;
    std::string line;
    while (readLine(in, line)) {
        std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        std::size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        std::string key = trim(text.substr(0, equals));
        std::string value = unquote(text.substr(equals + 1));
        std::string* field = nullptr;
        if (key == "PRETTY_NAME")
            field = &parsed.prettyName;
        else if (key == "NAME")
            field = &parsed.name;
        else if (key == "VERSION")
            field = &parsed.version;
        else if (key == "VERSION_ID")
            field = &parsed.versionId;
        if (field != nullptr) {
            *field = value;
            // One non-empty known field makes the parse succeed. A repeated key overwrites the
            // earlier value, even with an empty one, while found stays set.
            found = found || !value.empty();
        }
    }
    if (!found) return false;
    result = parsed;
    return true;
}

bool parseBootTime(std::istream& in, int64_t& secondsSinceEpoch) {
    std::string line;
    while (readLine(in, line)) {
        // The blank is part of the match, so a longer key that merely starts with btime is passed
        // over. The first matching line decides: if its number is malformed, zero or too large,
        // later lines are not tried.
        if (line.compare(0, 6, "btime ") != 0) continue;
        uint64_t seconds = 0;
        if (!parseUnsigned(trim(line.substr(6)), seconds) || seconds == 0 ||
            seconds > static_cast<uint64_t>(INT64_MAX)) {
            return false;
        }
        secondsSinceEpoch = static_cast<int64_t>(seconds);
        return true;
    }
    return false;
}

bool parseCpuInfo(std::istream& in, ProcessorTopology& result) {
    // Per processor block: (physical id, core id); -1 where the block does not say.
    std::vector<std::pair<int64_t, int64_t>> blocks;
    std::string line;
    while (readLine(in, line)) {
        // "key : value"; the key is looked at in place, the value copied only for the ids.
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string_view key = trimView(std::string_view(line).substr(0, colon));
        if (key == "processor") {
            // Each "processor" line opens a block, and the id lines after it fill in the last
            // block. Two sockets' worth of ids such as (0,0), (0,1), (1,0), (1,1) give four cores;
            // (0,0), (0,1), (0,0), (0,1) give two cores and four logical processors.
            blocks.emplace_back(-1, -1);
            continue;
        }
        bool physical = key == "physical id";
        // Id lines ahead of the first "processor" line have no block to belong to; without this
        // check blocks.back() would run on an empty vector.
        if (blocks.empty() || (!physical && key != "core id")) continue;
        uint64_t number = 0;
        // Ids must stay below INT32_MAX, because the numbers from there up are handed out below to
        // blocks without a core id. A rejected id leaves the block's -1 in place.
        if (!parseUnsigned(std::string(trimView(std::string_view(line).substr(colon + 1))), number) ||
            number >= INT32_MAX) {
            continue;
        }
        (physical ? blocks.back().first : blocks.back().second) = static_cast<int64_t>(number);
    }
    if (blocks.empty()) return false;
    std::set<std::pair<int64_t, int64_t>> cores;
    // Starts above every id the loop stored, so an invented pair cannot coincide with a block that
    // has a core id but no physical id, such as (-1, 3).
    int64_t ownCore = INT32_MAX;
    for (const auto& block : blocks) {
        if (block.second < 0) {
            cores.emplace(-1, ownCore++);  // no core id: a core of its own
        } else {
            cores.insert(block);
        }
    }
    result.cores = static_cast<uint32_t>(cores.size());
    result.logicalProcessors = static_cast<uint32_t>(blocks.size());
    return true;
}

bool SystemInfo::openFile(const char* relative, std::ifstream& stream) const {
    stream.open(root_ + relative, std::ios::in | std::ios::binary);
    return stream.is_open();
}

bool SystemInfo::readOsRelease(OsRelease& result) const {
    // The second path is also tried when the first file opens but holds no usable field, not just
    // when it is absent.
    for (const char* path : {"etc/os-release", "usr/lib/os-release"}) {
        std::ifstream in;
        if (openFile(path, in) && parseOsRelease(in, result)) return true;
    }
    return false;
}

bool SystemInfo::readKernel(KernelInfo& result) const {
    struct utsname names;
    if (uname(&names) != 0) return false;
    result.sysname = names.sysname;
    result.release = names.release;
    result.machine = names.machine;
    return true;
}

bool SystemInfo::readTotalMemory(uint64_t& bytes) const {
    MemoryInfo memory;
    if (readMemoryInfo(root_, memory) != 0) return false;
    bytes = memory.totalBytes;
    return true;
}

bool SystemInfo::readPhysicalPages(uint64_t& bytes) const {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return false;
    // Dividing first detects an overflow before the multiplication could wrap around.
    if (static_cast<uint64_t>(pages) > UINT64_MAX / static_cast<uint64_t>(pageSize)) return false;
    bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    return true;
}

bool SystemInfo::readBootTime(int64_t& secondsSinceEpoch) const {
    std::ifstream in;
    return openFile("proc/stat", in) && parseBootTime(in, secondsSinceEpoch);
}

bool SystemInfo::readProcessorTopology(ProcessorTopology& result) const {
    std::ifstream in;
    return openFile("proc/cpuinfo", in) && parseCpuInfo(in, result);
}

uint32_t SystemInfo::getOnlineProcessorCount() const {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf reports failure as -1, which becomes 0 here like any other count out of range.
    return count > 0 && count <= INT32_MAX ? static_cast<uint32_t>(count) : 0;
}

uint32_t SystemInfo::getAffinityProcessorCount() const {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 selects the calling thread. The set has a fixed size, and the call fails when
    // the kernel's own mask is larger, which also ends in 0.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

bool SystemInfo::readDmi(const char* attribute, std::string& value) const {
    // The attribute is joined to a path, so a slash or a leading dot is refused: a name like
    // "../x" would otherwise leave the dmi directory.
    if (attribute == nullptr || *attribute == '\0' || std::strchr(attribute, '/') != nullptr || attribute[0] == '.') {
        return false;
    }
    std::ifstream in;
    std::string path = std::string("sys/class/dmi/id/") + attribute;
    if (!openFile(path.c_str(), in)) return false;
    std::string line;
    // The result is not needed: an empty file leaves line empty and yields an empty value with
    // true. Only a read error, seen through bad(), turns into false.
    readLine(in, line);
    if (in.bad()) return false;
    std::size_t end = line.find_last_not_of(" \t\r\n");
    value = end == std::string::npos ? std::string() : line.substr(0, end + 1);
    return true;
}

bool SystemInfo::readHostName(std::string& name) const {
    // One byte is held back and the array starts zeroed, so the name is terminated even if
    // gethostname cuts it short without writing a terminator.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return false;
    name = host;
    return true;
}

bool SystemInfo::readUserName(std::string& name) const {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
    const std::size_t limit = 1 << 20;
    // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats. From 16384
    // bytes that allows seven attempts, the last with 1048576 bytes; a still larger entry gives
    // false.
    while (size <= limit) {
        std::vector<char> buffer(size);
        struct passwd entry;
        struct passwd* found = nullptr;
        int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            size *= 2;
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_name == nullptr || *found->pw_name == '\0') {
            return false;
        }
        // pw_name points into buffer, so it must be copied before the buffer goes out of scope.
        name = found->pw_name;
        return true;
    }
    return false;
}

bool SystemInfo::readLibcVersion(std::string& version) const {
    const char* text = gnu_get_libc_version();
    if (text == nullptr || *text == '\0') return false;
    version = text;
    return true;
}

}  // namespace platform
