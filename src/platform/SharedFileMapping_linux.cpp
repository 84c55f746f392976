#include "platform/SharedFileMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/FileHandle.h"

namespace platform {

namespace {

constexpr uint64_t SIZE_LIMIT = 0x100000000ULL;

std::atomic<MappingStep> failingStep{MappingStep::NONE};

bool fail(MappingStep step, int code, MappingStep& failed, std::string& error) {
    failed = step;
    error = std::strerror(code);
    return false;
}

bool injected(MappingStep step) { return failingStep.load(std::memory_order_relaxed) == step; }

// Blocks for every page of the view, so that none of its writes meets a file system that cannot
// back the page (a full disk): the kernel answers such a write with SIGBUS, in a process that may
// be the monitored server. A file with all its blocks is left alone, and a file system without
// fallocate is not emulated (that would write into pages other processes have mapped). 0, or the
// error of a file system that has no room.
int reserveBlocks(int fd, uint64_t size, const struct stat& info) {
    if (static_cast<uint64_t>(info.st_blocks) * 512 >= size) return 0;
    while (fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) {
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return errno;
        if (errno != EINTR) return 0;
    }
    return 0;
}

}  // namespace

bool mapSharedFile(const char* path, uint64_t size, uint32_t mode, void** view, MappingStep& failed,
                   std::string& error) {
    failed = MappingStep::NONE;
    if (injected(MappingStep::FILE)) return fail(MappingStep::FILE, EACCES, failed, error);
    bool created = true;
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = open(path, O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) return fail(MappingStep::FILE, errno, failed, error);
    if (created && fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        int code = errno;
        close(fd);
        return fail(MappingStep::FILE, code, failed, error);
    }
    // A file left with wider access (an earlier install's) is narrowed when it is ours and
    // refused when it is not.
    if (!created && !restrictMode(fd, mode, error)) {
        close(fd);
        failed = MappingStep::FILE;
        return false;
    }

    struct stat info {};
    int code = 0;
    if (injected(MappingStep::MAPPING)) {
        code = EACCES;
    } else if (size == 0 || size >= SIZE_LIMIT) {
        code = EINVAL;
    } else if (fstat(fd, &info) != 0) {
        code = errno;
    } else if (static_cast<uint64_t>(info.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        code = errno;
    } else {
        code = reserveBlocks(fd, size, info);
    }
    if (code != 0) {
        close(fd);
        return fail(MappingStep::MAPPING, code, failed, error);
    }

    void* base = injected(MappingStep::VIEW)
                     ? MAP_FAILED
                     : mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    code = injected(MappingStep::VIEW) ? EACCES : errno;
    close(fd);  // the mapping keeps the file
    if (base == MAP_FAILED) return fail(MappingStep::VIEW, code, failed, error);
    *view = base;
    return true;
}

void unmapSharedFile(void* view, uint64_t size) {
    if (view == nullptr) return;
    msync(view, static_cast<size_t>(size), MS_SYNC);
    munmap(view, static_cast<size_t>(size));
}

void setFailingMappingStep(MappingStep step) { failingStep.store(step, std::memory_order_relaxed); }

}  // namespace platform
