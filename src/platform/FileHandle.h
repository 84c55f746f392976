// Reads of a file that the caller holds open by its descriptor: its size, bytes at an offset
// without moving the file position, and the path it was opened under; the mode of a file that
// others may have made before us; whole writes, and an advisory lock that processes sharing a file
// take around renaming it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// The file's size in bytes; 0 or the errno value (size untouched then).
int fileSizeOfDescriptor(int descriptor, uint64_t& size);

// Up to length bytes at offset into buffer (pread; interrupted calls repeated): the count read,
// 0 at the end of the file, or minus the errno value.
int64_t readFileAt(int descriptor, void* buffer, size_t length, uint64_t offset);

// The path of the open file (the link of /proc/self/fd/<descriptor>) into buffer, not
// terminated: its full length, which exceeds capacity when the path did not fit; -1 when the
// descriptor has no such link.
int64_t pathOfDescriptor(int descriptor, char* buffer, size_t capacity);

// Gives the open file exactly mode when it allows more (an earlier install's, the umask's
// doing when created): true when its mode is mode or narrower afterwards. A file of another owner
// whose mode allows more cannot be narrowed: false with error set.
bool restrictMode(int descriptor, unsigned mode, std::string& error);

// Opens path for appending, created with exactly mode when missing, an existing one narrowed by
// restrictMode: the stream, or null with error set.
std::FILE* openForAppend(const char* path, unsigned mode, std::string& error);

// Writes all length bytes, repeating after an interruption or a partial write: 0 or the errno
// value. To a file opened for appending the bytes go in one write, so a line of another process
// never lands inside them.
int writeWhole(int descriptor, const void* data, size_t length);

// Closes descriptor (a negative one is left alone).
void closeDescriptor(int descriptor);

// Whether path names the file open at descriptor (same device and inode); a missing path gives
// false. 0 or the errno value of reading the descriptor's file (same untouched then).
int descriptorIsPath(int descriptor, const char* path, bool& same);

// A file opened once for reading (close-on-exec, without waiting for a pipe's writer; with
// noFollow never through a symbolic link as its last name), so that the owner and mode read from
// it, its bytes and what is loaded from it are of one file, whatever is renamed over its path
// meanwhile. Closed at destruction.
class OpenedFile {
public:
    OpenedFile() = default;
    ~OpenedFile() { close(); }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    // 0 or the errno value (ELOOP for a link with noFollow); a file open before is closed first.
    int open(const char* path, bool noFollow);
    void close();
    // Leaves the descriptor open for the rest of the process (what was loaded from it stays) and
    // forgets it.
    void keepOpen() { descriptor_ = -1; }
    // Takes the descriptor of other (closing its own first); other is left closed.
    void take(OpenedFile& other) {
        close();
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    bool isOpen() const { return descriptor_ >= 0; }
    int descriptor() const { return descriptor_; }
    // Its owner's user id, its permission bits (07777) and whether it is a regular file: 0 or the
    // errno value.
    int status(unsigned& owner, unsigned& mode, bool& regular) const;

private:
    int descriptor_ = -1;
};

// An exclusive advisory lock (flock) on the file or directory at path, taken at construction
// (waiting for another holder) and released at destruction; the process's exit releases it too.
class ExclusiveLock {
public:
    explicit ExclusiveLock(const char* path);
    ~ExclusiveLock();
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
    bool held() const { return descriptor_ >= 0; }
    // The errno value when the lock could not be taken, else 0.
    int error() const { return error_; }

private:
    int descriptor_ = -1;
    int error_ = 0;
};

// A write lock on the first byte of the file at path, of the open file description this object
// makes (fcntl's F_OFD_SETLK): released by release and by the process's exit, not by closing
// other descriptors of the file. A process that later takes the holder's pid does not hold it.
class ProcessMark {
public:
    ProcessMark() = default;
    ~ProcessMark() { release(); }
    ProcessMark(const ProcessMark&) = delete;
    ProcessMark& operator=(const ProcessMark&) = delete;
    // 0 or the errno value (the file may not be opened for writing, another holds the mark).
    int take(const char* path);
    void release();
    bool held() const { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;
};

// Write locks of this process on single bytes of a file it keeps open for writing (fcntl's
// F_SETLK, record locks), so that a lock names a running process in any pid namespace: a child
// after a fork holds none of its parent's and takes its own through the descriptor it inherited
// (without opening the file, which its account may not be allowed to); the kernel drops a
// process's locks when it ends, and when it closes any descriptor of the file, so the file is
// kept open for the process's life. The descriptor is closed at destruction.
class RecordLocks {
public:
    RecordLocks() = default;
    ~RecordLocks() { close(); }
    RecordLocks(const RecordLocks&) = delete;
    RecordLocks& operator=(const RecordLocks&) = delete;
    // 0 or the errno value; a file open before is closed first.
    int open(const char* path);
    void close();
    bool isOpen() const { return descriptor_ >= 0; }
    // 0, or the errno value (EAGAIN or EACCES: another process holds a lock on the byte).
    int lock(uint64_t offset);
    void unlock(uint64_t offset);

private:
    int descriptor_ = -1;
};

// Whether a ProcessMark is held on the file open at descriptor (any mode), by any process, in
// any pid namespace. False also when the system cannot tell.
bool markHeld(int descriptor);

// An id of this process's pid namespace (the inode of /proc/self/ns/pid), 0 when unknown.
uint64_t pidNamespaceId();

}  // namespace platform
