#include "platform/Fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace fifo {

namespace {

void setBlocking(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags >= 0) fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

int openReadEnd(const std::string& path, bool* isFifo, int* error) {
    *isFifo = false;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        *error = errno;
        return -1;
    }
    struct stat info {};
    *isFifo = fstat(descriptor, &info) == 0 && S_ISFIFO(info.st_mode);
    if (!*isFifo) setBlocking(descriptor);
    return descriptor;
}

// Without a writer a non-blocking read answers the end; with one it answers "again", or the first
// byte. A writer that came and went leaves the FIFO hung up, whose end the reader then reads.
int awaitWriter(int descriptor, int64_t timeoutMicros, int* firstByte, int* error) {
    *firstByte = -1;
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(descriptor, &byte, 1);
        if (n == 1) {
            *firstByte = byte;
            break;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
            *error = errno;
            return -1;
        }
        pollfd end = {descriptor, POLLIN, 0};
        const int ready = ::poll(&end, 1, static_cast<int>(timeoutMicros / 1000));
        if (ready <= 0) return 0;
        if ((end.revents & POLLIN) == 0) break;  // hung up
    }
    setBlocking(descriptor);
    return 1;
}

bool lacksReader(const std::string& path) {
    const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        return false;
    }
    if (errno == ENXIO) return true;
    if (errno != ENOENT) return false;
    // No file yet in a directory that exists: its maker (the data collector) creates it there later.
    const size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info;
    return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void close(int descriptor) {
    if (descriptor >= 0) ::close(descriptor);
}

}  // namespace fifo

}  // namespace platform
