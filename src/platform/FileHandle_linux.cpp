#include "platform/FileHandle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

int fileSizeOfDescriptor(int descriptor, uint64_t& size) {
    struct stat info;
    if (fstat(descriptor, &info) != 0) return errno;
    size = static_cast<uint64_t>(info.st_size);
    return 0;
}

int64_t readFileAt(int descriptor, void* buffer, size_t length, uint64_t offset) {
    for (;;) {
        const ssize_t n = pread(descriptor, buffer, length, static_cast<off_t>(offset));
        if (n >= 0) return n;
        if (errno != EINTR) return -static_cast<int64_t>(errno);
    }
}

int64_t pathOfDescriptor(int descriptor, char* buffer, size_t capacity) {
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    // One byte more than the caller's room tells a path that did not fit.
    std::string target(capacity + 1, '\0');
    const ssize_t n = readlink(link.c_str(), &target[0], target.size());
    if (n < 0) return -1;
    const size_t copied = static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity;
    target.copy(buffer, copied);
    return n;
}

}  // namespace platform
