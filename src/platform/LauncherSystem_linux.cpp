/*
 * Wraps system calls so that callers get a truth value, a count or a negative code. The socket
 * calls build on each other: openTcpListener yields a non-blocking listener, acceptTcpClient takes
 * a connection from it and sets the time-out, and receive reports when that time-out passes.
 * Descriptors handed out belong to the caller, who has to close them.
 */
#include "platform/LauncherSystem.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {

namespace launcher {

int currentProcessId() { return static_cast<int>(::getpid()); }

unsigned runningUserId() { return static_cast<unsigned>(::geteuid()); }

// kill reads 0 and negative ids as process groups or as all processes, so they are refused here.
bool sendSignal(int processId, int signal) { return processId > 0 && ::kill(processId, signal) == 0; }

bool endWithParent(int parentProcessId) {
    // The signal is requested before the parent is compared: in the reverse order a parent ending
    // between the two steps would go unnoticed.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return false;
    // A parent that died before the call left no one to signal the child: it has a new parent.
    return ::getppid() == parentProcessId;
}

bool writeFileNoFollow(const std::string& path, const std::string& text) {
    // O_NOFOLLOW makes the open fail when the last path component is a link. The mode applies to a
    // newly created file and is narrowed by the umask; an existing file keeps its own.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first so that it runs after a failed write too; its own error also counts as
    // failure.
    return ::close(fd) == 0 && written;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool isOwnedAndClosed(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return false;
    // Mode 0755 passes, while 0775 fails on the group's write bit.
    return (info.st_uid == ::geteuid() || info.st_uid == 0) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool isDirectory(const std::string& path) {
    struct stat info;
    // lstat does not follow a link, so a link to a directory answers false; listDirectory relies
    // on this to leave such links out.
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> listDirectory(const std::string& path, bool directoriesOnly) {
    std::vector<std::string> names;
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) return names;
    while (dirent* entry = ::readdir(directory)) {
        std::string name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (directoriesOnly && !isDirectory(path + "/" + name)) continue;
        names.push_back(name);
    }
    ::closedir(directory);
    return names;
}

int waitReadable(int descriptor, int millis) {
    pollfd wait{descriptor, POLLIN, 0};
    for (;;) {
        int ready = ::poll(&wait, 1, millis);
        if (ready < 0 && errno == EINTR) continue;
        // poll also counts a hang-up or an error as ready, so 1 can be followed by a read that
        // returns the end or fails.
        return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
    }
}

int64_t readSome(int descriptor, void* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(descriptor, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

int openTcpListener(const std::string& address, int port) {
    in_addr host{};
    // inet_pton takes numeric addresses, not host names. Port 0 is refused because bind would then
    // pick a port of its own.
    if (::inet_pton(AF_INET, address.c_str(), &host) != 1 || port <= 0 || port > 65535) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Here address reuse only lets a port with connections in TIME_WAIT be bound again (never
    // one that another socket listens on), so a reopened watchdog port is not held up by them.
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr = host;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int acceptTcpClient(int listener, int timeoutMillis) {
    // On Linux the new socket does not inherit the listener's non-blocking mode, so its receives
    // block and the time-out below takes effect.
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    // 1500 ms becomes 1 s and 500000 µs. A value of 0 means no time-out to the system: receive
    // would then wait without limit.
    timeval wait{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    return fd;
}

int64_t receive(int socket, void* buffer, size_t size, int* errorNumber) {
    for (;;) {
        ssize_t n = ::recv(socket, buffer, size, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errorNumber != nullptr) *errorNumber = errno;
        // A blocking socket whose SO_RCVTIMEO has passed reports EAGAIN, the same error as a
        // non-blocking one without data.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return RECEIVE_TIMEOUT;
        if (errno == ECONNRESET) return RECEIVE_RESET;
        return RECEIVE_FAILED;
    }
}

}  // namespace launcher

}  // namespace platform
