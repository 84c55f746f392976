// Mounted file systems, their space, and the I/O counters of block devices, from proc/mounts,
// statvfs, proc/diskstats and sys/block. Files are read below a root directory ("/" for the
// running system) so that tests can point an instance at fixture files; every operation is
// virtual so that a test double can make it fail.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "platform/RootedReader.h"

namespace platform {

struct MountEntry {
    std::string source;          // "/dev/sda1", "server:/export", "tmpfs"
    std::string mountPoint;      // octal escapes of the file resolved ("\040" is a blank)
    std::string fileSystemType;  // "ext4"
};

// One line of proc/diskstats: the completed operations and the 512-byte sectors moved.
struct DiskStatistics {
    std::string name;  // "sda", "sda1", "dm-0"
    uint64_t reads = 0;
    uint64_t sectorsRead = 0;
    uint64_t writes = 0;
    uint64_t sectorsWritten = 0;
};

struct FileSystemSpace {
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0;  // all free blocks, those reserved for the superuser included
};

// Parsers over a stream. Lines that do not have the form are skipped; false only when the stream
// holds no usable line at all (an empty diskstats is usable: true with no entry).
bool parseMounts(std::istream& in, std::vector<MountEntry>& result);
bool parseDiskStatistics(std::istream& in, std::vector<DiskStatistics>& result);
// "\040" and the other three-digit octal escapes of the mount table resolved.
std::string unescapeMountField(const std::string& field);

// Thread-safe: all operations only read. Reads answer 0 or the error number of the failure.
class Disks : public RootedReader<Disks> {
public:
    explicit Disks(std::string root = "/") : RootedReader(std::move(root)) {}
    virtual ~Disks() = default;

    virtual int readMounts(std::vector<MountEntry>& result) const;               // proc/mounts
    virtual int readDiskStatistics(std::vector<DiskStatistics>& result) const;   // proc/diskstats
    // statvfs of the mount point below the root.
    virtual int statFileSystem(const std::string& mountPoint, FileSystemSpace& result) const;
    // The kernel's name of the block device that a mount source names ("/dev/mapper/vg-root"
    // gives "dm-0"); empty when the source is not a device path.
    virtual std::string resolveBlockDevice(const std::string& source) const;
    // The whole disk under device: the disk itself, the disk of a partition, or the one disk
    // below a mapped device (sys/block/<dm>/slaves). False when there is none, or when the
    // device spans several disks.
    virtual bool findWholeDisk(const std::string& device, std::string& disk) const;

private:
    bool isDirectory(const std::string& relative) const;
    bool listDirectory(const std::string& relative, std::vector<std::string>& names) const;
    bool findWholeDisk(const std::string& device, std::string& disk, int depth) const;
};

}  // namespace platform
