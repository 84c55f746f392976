/*
 * Reads through a raw descriptor into a local string and hands it over only when no read failed,
 * so a failure midway leaves the caller's content as it was.
 */
#include "platform/ProcFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

std::string rootDirectory(std::string root) {
    if (root.empty() || root.back() != '/') root.push_back('/');
    return root;
}

int readProcFile(const std::string& path, std::size_t maxBytes, std::string& content) {
    int fd = -1;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno != 0 ? errno : EIO;
    std::string data;
    char buffer[4096];
    int status = 0;
    while (data.size() < maxBytes) {
        // The request shrinks near the limit: with maxBytes 5000 and 4096 bytes held, it asks for
        // 904.
        ssize_t n = read(fd, buffer, std::min(sizeof(buffer), maxBytes - data.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            status = errno != 0 ? errno : EIO;
            break;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (status == 0) content.swap(data);
    return status;
}

}  // namespace platform
