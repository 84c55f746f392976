/*
 * Reads and writes small text files through descriptors opened close-on-exec and without following
 * a symbolic link as the last path component. The readers collect into a local and swap it into
 * the caller's argument at the end, so a failed read leaves that argument as it was. Both writers
 * share one write loop and treat a failed close as a failed write.
 */
#include "platform/StateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace files {

namespace {

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // The kernel may take only part of the data, so the next pass continues at done.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool readBounded(const std::string& path, size_t maxSize, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::string result;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        // Checked before appending, so result cannot outgrow maxSize; a file of exactly maxSize
        // bytes still passes.
        if (result.size() + static_cast<size_t>(n) > maxSize) {
            ok = false;
            break;
        }
        result.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (ok) text.swap(result);
    return ok;
}

bool readFields(const std::string& path, std::vector<std::pair<std::string, std::string>>& fields) {
    std::string text;
    if (!readBounded(path, MAX_STATE_FILE_SIZE, text)) return false;
    std::vector<std::pair<std::string, std::string>> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t equals = line.find('=');
        // The first equals sign splits: "a=b=c" gives key "a" and value "b=c". Duplicate keys
        // stay, in file order.
        if (equals != std::string::npos) result.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        start = end + 1;
    }
    fields.swap(result);
    return true;
}

bool writeAtomically(const std::string& path, const std::string& text) {
    std::string temporary = path + ".tmp" + std::to_string(::getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = writeAll(fd, text);
    // close comes first in the expression so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

bool appendText(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = writeAll(fd, text);
    return ::close(fd) == 0 && ok;
}

bool makeDirectories(const std::string& path) {
    if (path.empty()) return false;
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash))) return false;
    // EEXIST counts as success: another process may have made the directory since the stat, or
    // path ends in a slash and the recursion for "/a/b" has just made "/a/b/".
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace files

}  // namespace platform
