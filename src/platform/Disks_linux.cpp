/*
 * Reads the mount table and the disk counters as text, and follows device names through dev and
 * sys/block. The parsers work on streams alone; the Disks methods add the root and turn failures
 * into error numbers. To get from a mount to its counters, a caller takes the source of a
 * MountEntry, passes it to resolveBlockDevice, gives that name to findWholeDisk, and looks the
 * disk up among the DiskStatistics entries. Parsers build their list aside and swap it in at the
 * end, so a failed parse leaves result alone.
 */
#include "platform/Disks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "platform/ProcFile.h"
#include "platform/TextFields.h"

namespace platform {

namespace {

std::string baseName(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string unescapeMountField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // All three digits must lie within the field; a backslash without them is copied as it
        // stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // A first digit of at most 3 keeps the value within one byte, up to "\377" = 255.
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool parseMounts(std::istream& in, std::vector<MountEntry>& result) {
    std::vector<MountEntry> entries;
    std::string line;
    std::vector<std::string> fields;
    bool any = false;
    for (std::size_t n = 0; n < text::MAX_LINES && text::readLine(in, line); ++n) {
        any = true;
        // Split before unescaping: a blank inside a mount point is written "\040" and would
        // otherwise break the field in two.
        text::splitFields(line, fields);
        if (fields.size() < 3) continue;
        MountEntry entry;
        entry.source = unescapeMountField(fields[0]);
        entry.mountPoint = unescapeMountField(fields[1]);
        entry.fileSystemType = unescapeMountField(fields[2]);
        if (entry.mountPoint.empty() || entry.mountPoint[0] != '/') continue;
        entries.push_back(std::move(entry));
    }
    // Any line read is enough for true, even one that was skipped.
    if (!any) return false;
    result.swap(entries);
    return true;
}

bool parseDiskStatistics(std::istream& in, std::vector<DiskStatistics>& result) {
    std::vector<DiskStatistics> entries;
    std::string line;
    std::vector<std::string> fields;
    for (std::size_t n = 0; n < text::MAX_LINES && text::readLine(in, line); ++n) {
        text::splitFields(line, fields);
        // major minor name reads merged sectors ms writes merged sectors ...
        if (fields.size() < 10 || !text::isPlainName(fields[2])) continue;
        DiskStatistics entry;
        entry.name = fields[2];
        // One unreadable counter drops the whole line, so no entry carries a partial set.
        if (!text::parseUnsigned(fields[3], entry.reads) ||
            !text::parseUnsigned(fields[5], entry.sectorsRead) ||
            !text::parseUnsigned(fields[7], entry.writes) ||
            !text::parseUnsigned(fields[9], entry.sectorsWritten)) {
            continue;
        }
        entries.push_back(std::move(entry));
    }
    result.swap(entries);
    return true;
}

int Disks::readMounts(std::vector<MountEntry>& result) const {
    return parseFile(root_ + "proc/mounts", parseMounts, result, EINVAL);
}

int Disks::readDiskStatistics(std::vector<DiskStatistics>& result) const {
    return parseFile(root_ + "proc/diskstats", parseDiskStatistics, result, EINVAL);
}

int Disks::statFileSystem(const std::string& mountPoint, FileSystemSpace& result) const {
    // The leading slash is dropped because the root supplies it: "/" and "/home" give "/home".
    std::string path = root_ + (mountPoint.empty() || mountPoint[0] != '/' ? mountPoint : mountPoint.substr(1));
    struct statvfs info;
    if (statvfs(path.c_str(), &info) != 0) return errno != 0 ? errno : EIO;
    // Block counts are in units of f_frsize; f_bsize stands in when that is 0.
    uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    FileSystemSpace space;
    if (!text::multiply(static_cast<uint64_t>(info.f_blocks), unit, space.totalBytes) ||
        !text::multiply(static_cast<uint64_t>(info.f_bfree), unit, space.freeBytes)) {
        return EOVERFLOW;
    }
    // Keeps total minus free from wrapping below zero in a caller's unsigned arithmetic.
    if (space.freeBytes > space.totalBytes) space.freeBytes = space.totalBytes;
    result = space;
    return 0;
}

std::string Disks::resolveBlockDevice(const std::string& source) const {
    // "tmpfs", "server:/export" and a bare "/dev/" all end here with an empty name.
    if (source.compare(0, 5, "/dev/") != 0 || source.size() == 5) return std::string();
    char resolved[PATH_MAX];
    std::string path = root_ + source.substr(1);
    // realpath follows the links, so "/dev/mapper/vg-root" leads to the node "dm-0". If it fails,
    // the last part of source itself is used below.
    if (realpath(path.c_str(), resolved) != nullptr) {
        std::string name = baseName(resolved);
        if (text::isPlainName(name)) return name;
    }
    std::string name = baseName(source);
    return text::isPlainName(name) ? name : std::string();
}

bool Disks::isDirectory(const std::string& relative) const {
    struct stat info;
    return stat((root_ + relative).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Disks::listDirectory(const std::string& relative, std::vector<std::string>& names) const {
    names.clear();
    DIR* directory = opendir((root_ + relative).c_str());
    if (directory == nullptr) return false;
    while (struct dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (text::isPlainName(name) && names.size() < 4096) names.push_back(name);
    }
    closedir(directory);
    // readdir gives no fixed order; sorting makes the search in findWholeDisk repeatable.
    std::sort(names.begin(), names.end());
    return true;
}

bool Disks::findWholeDisk(const std::string& device, std::string& disk) const {
    return findWholeDisk(device, disk, 0);
}

bool Disks::findWholeDisk(const std::string& device, std::string& disk, int depth) const {
    // The name becomes part of a path, so it is checked first. The depth limit allows eight steps
    // down through slaves and ends a chain that loops.
    if (!text::isPlainName(device) || depth > 8) return false;
    if (isDirectory("sys/block/" + device)) {
        std::vector<std::string> slaves;
        if (listDirectory("sys/block/" + device + "/slaves", slaves) && !slaves.empty()) {
            // Counters of several disks cannot be credited to one, so the search gives up.
            if (slaves.size() != 1) return false;
            // For "dm-0" on "sda2" the next call looks for "sda2", which has no directory directly
            // in sys/block, and finds it below "sda".
            return findWholeDisk(slaves[0], disk, depth + 1);
        }
        disk = device;
        return true;
    }
    std::vector<std::string> disks;
    if (!listDirectory("sys/block", disks)) return false;
    for (const std::string& candidate : disks) {
        // A partition's directory lies inside that of its disk, as in sys/block/sda/sda1.
        if (isDirectory("sys/block/" + candidate + "/" + device)) {
            disk = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace platform
