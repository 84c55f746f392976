/*
 * Turns procfs text into typed values. A read of one process's file builds its path with
 * processPath and gives it, with a parser, to parseProcFile; the parsers here take their text
 * through slurp, which bounds it, and then check the fields they need. Listing processes and
 * counting descriptors share walkDirectory, which also closes the directory. Both of these, like
 * the stat and io parsers, collect into locals and hand over at the end, so a late failure leaves
 * the caller's output as it was.
 */
#include "platform/ProcessSource.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include "platform/CommandLine.h"
#include "platform/ProcFile.h"
#include "platform/TextFields.h"

namespace platform {

namespace {

// Bounds both the file read in readStat and the slurp in parseProcessStat, so neither cuts text
// that the other would accept.
constexpr size_t MAX_STAT_BYTES = 8192;

// All of in, at most maxBytes.
std::string slurp(std::istream& in, size_t maxBytes) {
    std::string content;
    char buffer[4096];
    while (content.size() < maxBytes && in) {
        in.read(buffer, static_cast<std::streamsize>(std::min(sizeof(buffer), maxBytes - content.size())));
        // The last, short read puts the stream in a failed state but still delivers bytes; gcount
        // tells how many, so they are kept before the loop ends.
        content.append(buffer, static_cast<size_t>(in.gcount()));
    }
    return content;
}

using text::parseSignedExact;
using text::parseUnsigned;

// The number after key on the first line that starts with key ("key: value [kB]"); with kilobytes
// the unit must be "kB" and the result is in bytes.
bool findKeyedNumber(const std::string& content, const char* key, bool kilobytes, uint64_t& result) {
    std::istringstream lines(content);
    std::string line;
    const size_t keyLength = std::strlen(key);
    while (std::getline(lines, line)) {
        // The key is passed with its colon, so "Threads:" cannot match a longer name that merely
        // begins alike. The first matching line decides: an unusable number there fails the search
        // without a look at later lines.
        if (line.compare(0, keyLength, key) != 0) continue;
        std::istringstream fields(line.substr(keyLength));
        std::string number;
        std::string unit;
        fields >> number >> unit;
        uint64_t value = 0;
        if (!parseUnsigned(number, value)) return false;
        if (kilobytes) {
            // The bound is tested before the multiplication, which would otherwise wrap to a
            // small, plausible number. A line with "16 kB" gives 16384.
            if (unit != "kB" || value > UINT64_MAX / 1024) return false;
            value *= 1024;
        }
        result = value;
        return true;
    }
    return false;
}

// Calls visit with the name of each entry of directory until it answers false, then closes the
// directory. 0, or the errno of a read that failed.
template <typename Visit>
int walkDirectory(DIR* directory, Visit visit) {
    int status = 0;
    for (;;) {
        // readdir answers null both at the end and on an error, and sets errno only for the error.
        // It is cleared before each call because visit may have left a value in it.
        errno = 0;
        struct dirent* entry = readdir(directory);
        if (entry == nullptr) {
            status = errno;
            break;
        }
        if (!visit(entry->d_name)) break;
    }
    // Closing comes after errno was saved in status, since closedir may change it.
    closedir(directory);
    return status;
}

}  // namespace

bool parseProcessStat(std::istream& in, ProcessStat& result) {
    const std::string content = slurp(in, MAX_STAT_BYTES);
    const size_t open = content.find('(');
    // The name may itself hold blanks and parentheses, so it runs from the first '(' to the last
    // ')': "7 (a) b) S 1" has the name "a) b".
    const size_t close = content.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    int64_t pid = 0;
    std::string pidText = content.substr(0, open);
    // Cuts the blank before the parenthesis, "7 " to "7". If the text is nothing but blanks, npos
    // + 1 wraps to 0 and all of it goes.
    pidText.erase(pidText.find_last_not_of(' ') + 1);
    if (!parseSignedExact(pidText, pid) || pid < 0 || pid > INT32_MAX) return false;

    // Twenty tokens reach from field 3 to field 22, the start time, which is the last one used;
    // later fields are not looked at.
    std::istringstream fields(content.substr(close + 1));
    std::vector<std::string> tokens;
    std::string token;
    while (tokens.size() < 20 && fields >> token) tokens.push_back(token);
    // tokens[0] is field 3 (state); field n is tokens[n - 3].
    if (tokens.size() < 20 || tokens[0].size() != 1) return false;
    ProcessStat parsed;
    parsed.pid = static_cast<int32_t>(pid);
    parsed.name = content.substr(open + 1, close - open - 1);
    parsed.state = tokens[0][0];
    int64_t parent = 0;
    if (!parseSignedExact(tokens[4 - 3], parent) || parent < 0 || parent > INT32_MAX) return false;
    parsed.parentPid = static_cast<int32_t>(parent);
    if (!parseUnsigned(tokens[10 - 3], parsed.minorFaults) || !parseUnsigned(tokens[12 - 3], parsed.majorFaults) ||
        !parseUnsigned(tokens[14 - 3], parsed.userTicks) || !parseUnsigned(tokens[15 - 3], parsed.systemTicks) ||
        !parseSignedExact(tokens[20 - 3], parsed.threads) || !parseUnsigned(tokens[22 - 3], parsed.startTicks)) {
        return false;
    }
    result = std::move(parsed);
    return true;
}

bool parseStatusThreads(std::istream& in, int64_t& threads) {
    uint64_t value = 0;
    if (!findKeyedNumber(slurp(in, MAX_PROC_FILE_BYTES), "Threads:", false, value)) return false;
    // A larger value would turn negative in the cast below.
    if (value > static_cast<uint64_t>(INT64_MAX)) return false;
    threads = static_cast<int64_t>(value);
    return true;
}

bool parseResidentPages(std::istream& in, uint64_t& pages) {
    std::istringstream fields(slurp(in, MAX_PROC_FILE_BYTES));
    std::string size;
    std::string resident;
    if (!(fields >> size >> resident)) return false;
    uint64_t ignored = 0;
    // The size is not handed out, but it must be a number too, so that text of another shape is
    // refused.
    if (!parseUnsigned(size, ignored)) return false;
    return parseUnsigned(resident, pages);
}

bool parseProcessIo(std::istream& in, ProcessIo& result) {
    const std::string content = slurp(in, MAX_PROC_FILE_BYTES);
    ProcessIo parsed;
    // Each search starts again at the top of content, so the order of the lines does not matter.
    if (!findKeyedNumber(content, "rchar:", false, parsed.bytesRead) ||
        !findKeyedNumber(content, "wchar:", false, parsed.bytesWritten) ||
        !findKeyedNumber(content, "syscr:", false, parsed.readOperations) ||
        !findKeyedNumber(content, "syscw:", false, parsed.writeOperations)) {
        return false;
    }
    result = parsed;
    return true;
}

bool parseUptime(std::istream& in, uint64_t& nanos) {
    std::istringstream fields(slurp(in, MAX_PROC_FILE_BYTES));
    std::string first;
    if (!(fields >> first)) return false;
    const size_t dot = first.find('.');
    uint64_t seconds = 0;
    // Without a dot, find gives npos and substr takes the whole field, so "12" is read as 12
    // seconds.
    if (!parseUnsigned(first.substr(0, dot), seconds) || seconds > UINT64_MAX / 1000000000) return false;
    uint64_t fraction = 0;
    if (dot != std::string::npos) {
        std::string digits = first.substr(dot + 1);
        if (digits.empty() || digits.size() > 9) return false;
        if (!parseUnsigned(digits, fraction)) return false;
        // Scales by the number of digits written: "12.34" has the fraction 34, multiplied by ten
        // seven times to 340000000, so nanos becomes 12340000000.
        for (size_t i = digits.size(); i < 9; ++i) fraction *= 10;
    }
    nanos = seconds * 1000000000 + fraction;
    return true;
}

std::string describeReadStatus(int status) {
    if (status == 0) return "ok";
    if (status == READ_MALFORMED) return "malformed content";
    char buffer[256];
    // This is the GNU form of strerror_r, which may return a text of its own and leave buffer
    // unused, so only the returned pointer is read.
    const char* text = strerror_r(status, buffer, sizeof(buffer));
    return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(status);
}

int32_t ProcessSource::currentProcessId() const { return static_cast<int32_t>(getpid()); }

std::string ProcessSource::processPath(int32_t pid, const char* file) const {
    std::string path = root_ + "proc/";
    // currentProcessId is virtual, so a test double's id decides what maps to self: with id 42,
    // pid 42 gives "proc/self/stat" and pid 43 "proc/43/stat".
    path += pid == currentProcessId() ? std::string("self") : std::to_string(pid);
    path += '/';
    path += file;
    return path;
}

int ProcessSource::listProcessIds(std::vector<int32_t>& pids) const {
    const std::string path = root_ + "proc";
    DIR* directory = opendir(path.c_str());
    // EIO stands in for an unset errno, because a returned 0 would pass for success.
    if (directory == nullptr) return errno != 0 ? errno : EIO;
    std::vector<int32_t> found;
    const int status = walkDirectory(directory, [&found](const char* name) {
        uint64_t pid = 0;
        // Names that are not process ids, such as "meminfo", are skipped; answering true keeps the
        // walk going.
        if (!parseUnsigned(name, pid) || pid > static_cast<uint64_t>(INT32_MAX)) return true;
        // Stopping at the limit is no error: walkDirectory returns 0 and the ids found so far are
        // listed.
        if (found.size() >= MAX_PROCESSES) return false;
        found.push_back(static_cast<int32_t>(pid));
        return true;
    });
    if (status != 0) return status;
    std::sort(found.begin(), found.end());
    pids.swap(found);
    return 0;
}

int ProcessSource::readExecutablePath(int32_t pid, std::string& path) const {
    char buffer[4096];
    const ssize_t n = ::readlink(processPath(pid, "exe").c_str(), buffer, sizeof(buffer));
    if (n < 0) return errno;
    // A full buffer may hold a cut path, since readlink does not report truncation.
    if (static_cast<size_t>(n) >= sizeof(buffer)) return ENAMETOOLONG;
    path.assign(buffer, static_cast<size_t>(n));
    return 0;
}

int ProcessSource::readStat(int32_t pid, ProcessStat& result) const {
    return parseProcFile(processPath(pid, "stat"), MAX_STAT_BYTES, parseProcessStat, result);
}

int ProcessSource::readStatusThreads(int32_t pid, int64_t& threads) const {
    return parseProcFile(processPath(pid, "status"), MAX_PROC_FILE_BYTES, parseStatusThreads, threads);
}

int ProcessSource::readResidentPages(int32_t pid, uint64_t& pages) const {
    return parseProcFile(processPath(pid, "statm"), MAX_PROC_FILE_BYTES, parseResidentPages, pages);
}

int ProcessSource::readIo(int32_t pid, ProcessIo& result) const {
    return parseProcFile(processPath(pid, "io"), MAX_PROC_FILE_BYTES, parseProcessIo, result);
}

int ProcessSource::countOpenFiles(int32_t pid, int64_t& count) const {
    const std::string path = processPath(pid, "fd");
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) return errno != 0 ? errno : EIO;
    // On the running system the directory stream's own descriptor is listed too; it is not counted.
    const std::string streamDescriptor =
        root_ == "/" && pid == currentProcessId() ? std::to_string(dirfd(directory)) : std::string();
    int64_t entries = 0;
    const int status = walkDirectory(directory, [&entries, &streamDescriptor](const char* name) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return true;
        // Empty for another pid or a root other than "/", which turns this filter off. With the
        // stream on descriptor 5, the entry "5" is passed over.
        if (!streamDescriptor.empty() && streamDescriptor == name) return true;
        ++entries;
        return true;
    });
    if (status != 0) return status;
    count = entries;
    return 0;
}

int ProcessSource::readCommandLine(int32_t pid, std::string& result) const {
    return parseProcFile(processPath(pid, "cmdline"), MAX_COMMAND_LINE_BYTES, parseCommandLine, result);
}

int ProcessSource::readMemoryStatus(MemoryInfo& result) const { return readMemoryInfo(root_, result); }

int ProcessSource::readUptime(uint64_t& nanos) const {
    return parseProcFile(root_ + "proc/uptime", MAX_PROC_FILE_BYTES, parseUptime, nanos);
}

int64_t ProcessSource::clockTicksPerSecond() const {
    long ticks = sysconf(_SC_CLK_TCK);
    // sysconf gives -1 when it has no value; the fallback keeps the result above zero, so callers
    // can divide by it.
    return ticks > 0 ? static_cast<int64_t>(ticks) : 100;
}

int64_t ProcessSource::pageSize() const {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<int64_t>(size) : 4096;
}

}  // namespace platform
