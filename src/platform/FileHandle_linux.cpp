/*
 * Wraps Linux file calls so that callers get an errno value or an error text as a result and need
 * not look at errno themselves. The three lock classes differ in who owns the lock: ExclusiveLock
 * and ProcessMark tie it to the open file description they make, RecordLocks to the process.
 * ExclusiveLock waits for another holder, while the other two fail at once. In each of them
 * closing the descriptor gives the lock up, so the object must live as long as the lock is needed.
 * ExclusiveLock and ProcessMark store their descriptor only once the lock is taken, which is what
 * held() relies on.
 */
#include "platform/FileHandle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

int fileSizeOfDescriptor(int descriptor, uint64_t& size) {
    struct stat info;
    if (fstat(descriptor, &info) != 0) return errno;
    size = static_cast<uint64_t>(info.st_size);
    return 0;
}

// Only interruptions are repeated. A count below length is returned as it is, so a caller that
// needs all the bytes must call again with a later offset.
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
    // The result is at most capacity + 1. With room for 10 bytes, a path of 25 gives 11 and has
    // its first 10 bytes copied, so a result above capacity means a cut path.
    const ssize_t n = readlink(link.c_str(), &target[0], target.size());
    if (n < 0) return -1;
    const size_t copied = static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity;
    target.copy(buffer, copied);
    return n;
}

bool restrictMode(int descriptor, unsigned mode, std::string& error) {
    struct stat info;
    if (fstat(descriptor, &info) != 0) {
        error = std::strerror(errno);
        return false;
    }
    const unsigned found = static_cast<unsigned>(info.st_mode & 0777);
    // Only bits outside mode count. For mode 0600, a file of 0400 passes unchanged, while 0640 has
    // the extra bit 0040 and is set to 0600.
    if ((found & ~mode) == 0) return true;
    // Ownership is compared with the effective user, so even root does not change another user's
    // file here.
    if (info.st_uid == geteuid() && fchmod(descriptor, static_cast<mode_t>(mode)) == 0) return true;
    char text[96];
    std::snprintf(text, sizeof(text), "mode %03o allows more than %03o and cannot be narrowed", found, mode);
    error = text;
    return false;
}

std::FILE* openForAppend(const char* path, unsigned mode, std::string& error) {
    // O_EXCL tells a file made by this call from one that was there before: the first gets its
    // mode set outright, the second is only narrowed. If the existing file vanishes before the
    // second open, that open fails and the caller gets null.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    // A new file takes mode exactly, whatever the umask.
    if ((created && fchmod(fd, static_cast<mode_t>(mode)) != 0) || (!created && !restrictMode(fd, mode, error))) {
        // For an existing file restrictMode has already set error, which must not be overwritten.
        if (created) error = std::strerror(errno);
        close(fd);
        return nullptr;
    }
    // On success the stream owns fd and fclose closes it. On failure fd is still ours to close.
    std::FILE* stream = fdopen(fd, "ab");
    if (stream == nullptr) {
        error = std::strerror(errno);
        close(fd);
    }
    return stream;
}

void closeDescriptor(int descriptor) {
    if (descriptor >= 0) ::close(descriptor);
}

// After a partial write, say 60 of 100 bytes, the loop goes on with the remaining 40. On an error
// some of the bytes may already be in the file.
int writeWhole(int descriptor, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = write(descriptor, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this, a write that takes nothing would repeat forever.
        if (n == 0) return EIO;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

int descriptorIsPath(int descriptor, const char* path, bool& same) {
    struct stat open;
    if (fstat(descriptor, &open) != 0) return errno;
    struct stat named;
    // Both numbers are needed, as an inode number is unique only within its device. stat follows
    // symbolic links, so a link to the open file counts as the same.
    same = stat(path, &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
    return 0;
}

int OpenedFile::open(const char* path, bool noFollow) {
    close();
    // Non-blocking, so that a pipe in the file's place does not hold the open up.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
    for (;;) {
        descriptor_ = ::open(path, flags);
        if (descriptor_ >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

void OpenedFile::close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

int OpenedFile::status(unsigned& owner, unsigned& mode, bool& regular) const {
    struct stat info;
    if (fstat(descriptor_, &info) != 0) return errno;
    owner = static_cast<unsigned>(info.st_uid);
    mode = static_cast<unsigned>(info.st_mode & 07777);
    regular = S_ISREG(info.st_mode);
    return 0;
}

ExclusiveLock::ExclusiveLock(const char* path) {
    // Reading is enough for flock, and lets path be a directory, which cannot be opened for
    // writing.
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error_ = errno;
        return;
    }
    while (flock(descriptor, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        close(descriptor);
        return;
    }
    descriptor_ = descriptor;
}

ExclusiveLock::~ExclusiveLock() {
    if (descriptor_ >= 0) close(descriptor_);  // releases the lock
}

namespace {

// Zeroing matters beyond tidiness: the F_OFD_ commands demand that l_pid is 0. The byte need not
// exist, so an empty file can be locked too.
struct flock firstByte(short type) {
    struct flock range;
    std::memset(&range, 0, sizeof range);
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return range;
}

}  // namespace

// A mark already held is given up first, so a failed call leaves the object without one.
int ProcessMark::take(const char* path) {
    release();
    // A write lock needs a descriptor open for writing.
    const int descriptor = open(path, O_RDWR | O_CLOEXEC);
    if (descriptor < 0) return errno;
    struct flock range = firstByte(F_WRLCK);
    while (fcntl(descriptor, F_OFD_SETLK, &range) != 0) {
        if (errno == EINTR) continue;
        // Saved first, because close may change errno.
        const int error = errno;
        close(descriptor);
        return error;
    }
    descriptor_ = descriptor;
    return 0;
}

void ProcessMark::release() {
    if (descriptor_ < 0) return;
    close(descriptor_);  // releases the lock
    descriptor_ = -1;
}

int RecordLocks::open(const char* path) {
    close();
    for (;;) {
        descriptor_ = ::open(path, O_RDWR | O_CLOEXEC);
        if (descriptor_ >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

void RecordLocks::close() {
    if (descriptor_ >= 0) ::close(descriptor_);  // releases the process's locks
    descriptor_ = -1;
}

// Locks of the same process do not conflict: locking a byte twice succeeds both times, so this
// does not keep threads apart.
int RecordLocks::lock(uint64_t offset) {
    if (descriptor_ < 0) return EBADF;
    struct flock range = firstByte(F_WRLCK);
    range.l_start = static_cast<off_t>(offset);
    while (fcntl(descriptor_, F_SETLK, &range) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void RecordLocks::unlock(uint64_t offset) {
    if (descriptor_ < 0) return;
    struct flock range = firstByte(F_UNLCK);
    range.l_start = static_cast<off_t>(offset);
    fcntl(descriptor_, F_SETLK, &range);
}

// Asks whether a write lock could be placed, without placing it; the kernel answers F_UNLCK when
// nothing stands in the way. A lock made through the same open file description is no conflict, so
// a holder asking through its own descriptor gets false.
bool markHeld(int descriptor) {
    struct flock range = firstByte(F_WRLCK);
    return fcntl(descriptor, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

uint64_t pidNamespaceId() {
    struct stat info;
    // stat follows the link to the namespace itself, so processes in one namespace get the same
    // number.
    if (stat("/proc/self/ns/pid", &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_ino);
}

}  // namespace platform
