#include "platform/OwnMemory.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Where the process may not read its own memory through the kernel's copy (a filter refusing
// the call), a pipe takes the bytes: write answers EFAULT for an unreadable source.
bool readThroughPipe(const void* address, void* buffer, size_t size) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < size) {
        const size_t piece = size - done < 4096 ? size - done : 4096;
        const ssize_t written = write(ends[1], static_cast<const char*>(address) + done, piece);
        if (written <= 0) {
            ok = written < 0 && errno == EINTR;
            continue;
        }
        size_t got = 0;
        while (ok && got < static_cast<size_t>(written)) {
            const ssize_t n =
                read(ends[0], static_cast<char*>(buffer) + done + got, static_cast<size_t>(written) - got);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (n < 0 && errno != EINTR) {
                ok = false;
            }
        }
        done += got;
    }
    close(ends[0]);
    close(ends[1]);
    return ok;
}

}  // namespace

bool readOwnMemory(const void* address, void* buffer, size_t size) {
    if (size == 0) return true;
    if (address == nullptr) return false;
    iovec local{buffer, size};
    iovec remote{const_cast<void*>(address), size};
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(size)) return true;
    if (n >= 0 || errno == EFAULT) return false;
    return readThroughPipe(address, buffer, size);
}

}  // namespace platform
