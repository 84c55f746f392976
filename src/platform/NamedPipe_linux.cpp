#include "platform/NamedPipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "platform/GuardedText.h"

namespace platform {

namespace pipe {

namespace {

constexpr size_t MAX_PROCESSES_SEARCHED = 256;

GuardedText configuredDirectory;

// A FIFO of this user, opened as fd.
bool isOwnFifo(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) && info.st_uid == geteuid();
}

int32_t openError(int error) {
    if (error == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (error == ELOOP || error == EACCES || error == EPERM) return ERROR_ACCESS_DENIED;
    return error;
}

Handle failWith(int32_t code, int32_t* error, int fd = -1) {
    if (fd >= 0) ::close(fd);
    if (error != nullptr) *error = code;
    return INVALID_HANDLE;
}

}  // namespace

void setDirectory(const std::string& path) { configuredDirectory.set(path); }

std::string getDirectory() {
    const std::string configured = configuredDirectory.get();
    if (!configured.empty()) return configured;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') return runtime;
    std::string fallback = "/tmp/quorvanel-" + std::to_string(geteuid());
    ::mkdir(fallback.c_str(), 0700);
    struct stat info {};
    if (lstat(fallback.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 0077) != 0) {
        // Someone else's directory (or a link) in the shared temporary directory: no pipe there.
        return std::string();
    }
    return fallback;
}

std::string pathOf(const std::string& name) { return getDirectory() + "/" + name; }

Handle create(const std::string& name, int32_t* error) {
    if (error != nullptr) *error = OK;
    if (name.empty() || name.find('/') != std::string::npos) return failWith(ERROR_ACCESS_DENIED, error);
    const std::string directory = getDirectory();
    if (directory.empty()) return failWith(ERROR_ACCESS_DENIED, error);
    const std::string path = directory + "/" + name;
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return failWith(openError(errno), error);
    // Read-write, so that opening never waits for a reader and the pipe keeps a writer while
    // this handle lives; readers see the end of the pipe once it is closed.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failWith(openError(errno), error);
    if (!isOwnFifo(fd)) return failWith(ERROR_ACCESS_DENIED, error, fd);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return failWith(errno == EWOULDBLOCK ? ERROR_PIPE_BUSY : errno, error, fd);
    }
    return fd;
}

Handle open(const std::string& name, int32_t* error) {
    if (error != nullptr) *error = OK;
    if (name.empty() || name.find('/') != std::string::npos) return failWith(ERROR_ACCESS_DENIED, error);
    const std::string directory = getDirectory();
    if (directory.empty()) return failWith(ERROR_ACCESS_DENIED, error);
    int fd = ::open((directory + "/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failWith(openError(errno), error);
    if (!isOwnFifo(fd)) return failWith(ERROR_ACCESS_DENIED, error, fd);
    return fd;
}

int32_t read(Handle handle, void* buffer, size_t size, size_t* count) {
    if (count != nullptr) *count = 0;
    for (;;) {
        ssize_t n = ::read(handle, buffer, size);
        if (n > 0) {
            if (count != nullptr) *count = static_cast<size_t>(n);
            return OK;
        }
        if (n == 0) return size == 0 ? OK : ERROR_BROKEN_PIPE;  // no writer is left
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return ERROR_NO_DATA;
        return errno;
    }
}

int32_t write(Handle handle, const void* buffer, size_t size, size_t* count) {
    if (count != nullptr) *count = 0;
    for (;;) {
        ssize_t n = ::write(handle, buffer, size);
        if (n >= 0) {
            if (count != nullptr) *count = static_cast<size_t>(n);
            return OK;
        }
        if (errno == EINTR) continue;
        return errno == EPIPE ? ERROR_BROKEN_PIPE : errno;
    }
}

namespace {

// The parent of every process (from /proc/<pid>/stat: the field after the command's closing
// parenthesis and the state).
std::multimap<int, int> childrenByParent() {
    std::multimap<int, int> children;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return children;
    while (const dirent* entry = ::readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        int parent = 0;
        if (fields >> state >> parent) children.emplace(parent, static_cast<int>(pid));
    }
    ::closedir(processes);
    return children;
}

// 1: processId has a descriptor on the FIFO of info; 0: it has none; -1: its descriptors
// cannot be read (gone, or another account's).
int holds(int processId, const struct stat& pipeInfo) {
    const std::string directory = "/proc/" + std::to_string(processId) + "/fd";
    DIR* descriptors = ::opendir(directory.c_str());
    if (descriptors == nullptr) return errno == ENOENT ? 0 : -1;
    int found = 0;
    while (found == 0) {
        const dirent* entry = ::readdir(descriptors);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        struct stat info {};
        // stat of the link: the FIFO itself is never opened here.
        if (::stat((directory + "/" + entry->d_name).c_str(), &info) == 0 && S_ISFIFO(info.st_mode) &&
            info.st_dev == pipeInfo.st_dev && info.st_ino == pipeInfo.st_ino) {
            found = 1;
        }
    }
    ::closedir(descriptors);
    return found;
}

}  // namespace

bool isOpenIn(Handle handle, int processId) {
    struct stat pipeInfo {};
    if (handle < 0 || processId <= 0 || fstat(handle, &pipeInfo) != 0) return false;
    // The process or one it started (a shell's reader, say) may hold it.
    const std::multimap<int, int> children = childrenByParent();
    std::vector<int> pending{processId};
    std::set<int> seen;
    bool unreadable = false;
    while (!pending.empty() && seen.size() < MAX_PROCESSES_SEARCHED) {
        const int pid = pending.back();
        pending.pop_back();
        if (!seen.insert(pid).second) continue;
        const int held = holds(pid, pipeInfo);
        if (held == 1) return true;
        unreadable = unreadable || held < 0;
        const auto range = children.equal_range(pid);
        for (auto child = range.first; child != range.second; ++child) pending.push_back(child->second);
    }
    return unreadable;
}

void close(Handle handle) {
    if (handle >= 0) ::close(handle);
}

void destroy(Handle handle, const std::string& name) {
    if (handle < 0) return;
    // Unlinked while the lock is held, so that a new creator never loses its FIFO to this.
    const std::string directory = getDirectory();
    if (!directory.empty() && !name.empty()) ::unlink((directory + "/" + name).c_str());
    ::close(handle);
}

}  // namespace pipe

}  // namespace platform
