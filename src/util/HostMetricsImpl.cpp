/*
 * Takes one sample of the host's load in each collectMetrics call and leaves it in the fields and
 * lists inherited from HostMetrics. The constructor builds table_, which links drives to the
 * volumes mounted on them. Each pass then rebuilds the lists, and collectDiskIo joins table_,
 * disks_ and diskDevices_ by device name to hand out the I/O counters. Processor shares need two
 * samples, so the first good one only fills the previous values. A failed processor, memory, swap,
 * network or mount read sets the message of its slot, and the pass goes on.
 */
#include "util/HostMetricsImpl.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "platform/Disks.h"
#include "platform/HostStatistics.h"
#include "platform/NetworkInterfaces.h"
#include "util/Apr.h"
#include "util/AutoLock.h"
#include "util/Log.h"

namespace util {

namespace {

// The kernel counts diskstats sectors in units of 512 bytes whatever the block size of the drive,
// so a device's own sector size must not be used here.
constexpr uint64_t SECTOR_SIZE = 512;

// Clamps rather than wraps: a huge unsigned counter must not turn into a negative metric, since
// pageFaults_ uses -1 to mark a missing value.
int64_t toSigned(uint64_t value) {
    return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

// Compares against the quotient first, so the overflow is detected without happening. The result
// saturates at UINT64_MAX, which toSigned then lowers to INT64_MAX. 2000 sectors give 1024000
// bytes.
uint64_t bytesOfSectors(uint64_t sectors) {
    return sectors > UINT64_MAX / SECTOR_SIZE ? UINT64_MAX : sectors * SECTOR_SIZE;
}

// File systems whose data lives on another machine: listed only on request.
bool isNetworkFileSystem(const std::string& type) {
    static const char* const kTypes[] = {"nfs",   "nfs4",      "cifs",           "smb3",       "smbfs",
                                         "ncpfs", "afs",       "ceph",           "glusterfs",  "lustre",
                                         "9p",    "fuse.sshfs", "fuse.glusterfs", "fuse.s3fs"};
    // The whole type must match, not a prefix, which is why variants such as "nfs4" need entries
    // of their own.
    for (const char* known : kTypes) {
        if (type == known) return true;
    }
    return false;
}

// A text of exactly NAME_SIZE bytes is refused too, because the terminator needs a byte. On false
// the target is untouched, and the caller decides whether to drop the entry or blank the field.
bool copyName(char* target, const std::string& text) {
    if (text.size() >= static_cast<std::size_t>(HostMetrics::NAME_SIZE)) return false;
    std::memcpy(target, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

HostMetricsImpl::HostMetricsImpl(std::unique_ptr<Owner> owner, apr_pool_t* pool, const Sources& sources)
    : HostMetrics(std::move(owner), pool),
      statisticsSource_(sources.statistics != nullptr ? sources.statistics : &platform::HostStatistics::system()),
      diskSource_(sources.disks != nullptr ? sources.disks : &platform::Disks::system()),
      networkSource_(sources.network != nullptr ? sources.network : &platform::NetworkInterfaces::system()),
      table_(16) {
    // Reads through diskSource_, so it has to follow the initializer list that picks the sources.
    findPhysicalDisks();
}

HostMetricsImpl::~HostMetricsImpl() {
    // An exception that leaves a destructor ends the program, so a failed shutdown is swallowed.
    try {
        shutdown();
    } catch (...) {
    }
}

void HostMetricsImpl::shutdown() {
    // The same mutex as in collectMetrics, so the table cannot be emptied while collectDiskIo
    // walks it. Later passes still run, but they find no drives and report no physical disks.
    AutoLock<Mutex> guard(&mutex_);
    table_.clear();
}

String HostMetricsImpl::errorText(int error, const char* contentText) {
    if (error == platform::HostStatistics::CONTENT_ERROR) return String(contentText);
    return getAprErrorText(static_cast<apr_status_t>(error));
}

void HostMetricsImpl::collectMetrics() {
    AutoLock<Mutex> guard(&mutex_);
    Log* log = owner_ != nullptr ? owner_->getLog() : nullptr;
    if (owner_ != nullptr && owner_->isPassTraceEnabled() && Log::isLoggable(log, Log::INFO)) {
        log->log(Log::INFO, "collectMetrics");
    }
    HostMetrics::collectMetrics();
    // Emptied before anything is read, so a source that fails leaves an empty list and not the
    // entries of the last pass. disks_ and diskDevices_ share their indexes and must be cleared
    // together.
    networkInterfaces_.clear();
    disks_.clear();
    diskDevices_.clear();
    collectCpuUsage();
    collectMemory();
    collectSwapAndPageFaults();
    collectNetworkInterfaces();
    collectDisks();
}

void HostMetricsImpl::collectCpuUsage() {
    platform::CpuTimes times;
    int error = statisticsSource_->readCpuTimes(times);
    if (error != 0) {
        setErrorMessage(SLOT_CPU_USAGE, errorText(error, STAT_CONTENT));
        return;
    }
    // The kernel's share holds interrupts and time stolen by a hypervisor; idle holds the time
    // spent waiting for I/O. Together they cover all processor time.
    uint64_t idle = times.idle + times.iowait;
    // Idle time is added here and taken off again for system below, so that total covers every
    // field. With system 90, irq 5, softirq 5, steal 0, idle 600 and user 300, kernel is 700,
    // total 1000 and system 100.
    uint64_t kernel = times.system + times.irq + times.softirq + times.steal + idle;
    uint64_t user = times.user + times.nice;
    uint64_t total = kernel + user;
    // The sum can fall below idle only by overflowing 64 bits. Keeping the previous value then
    // makes the system share 0.
    uint64_t system = kernel >= idle ? kernel - idle : previousSystem_;
    // Still 0 until one read has succeeded. The counters run since boot, so shares need a
    // difference between two samples.
    if (previousTotal_ == 0) {
        setErrorMessage(SLOT_CPU_USAGE, FIRST_RUN);
    } else {
        // If total goes from 1000 to 1400, system from 100 to 140, user from 300 to 400 and idle
        // from 600 to 860, elapsed is 400 and the shares are 10, 25 and 65.
        float elapsed = static_cast<float>(total - previousTotal_);
        auto share = [elapsed](uint64_t now, uint64_t before) {
            // No time between two samples gives shares of 0, which the tolerance check reports.
            return elapsed > 0.0f ? static_cast<float>(now - before) * 100.0f / elapsed : 0.0f;
        };
        cpuUsage_[0] = share(system, previousSystem_);
        cpuUsage_[1] = share(user, previousUser_);
        cpuUsage_[2] = share(idle, previousIdle_);
        cpuUsage_[3] = -1.0f;
        setErrorMessage(SLOT_CPU_USAGE, nullptr);
    }
    // Stored after the shares are computed, and on the first run as well. A failed read returns
    // before this point, so the next good sample is measured against the last good one over a
    // longer time.
    previousTotal_ = total;
    previousSystem_ = system;
    previousUser_ = user;
    previousIdle_ = idle;
}

void HostMetricsImpl::collectMemory() {
    platform::MemoryInfo memory;
    int error = statisticsSource_->readMemory(memory);
    if (error != 0) {
        setErrorMessage(SLOT_MEMORY, errorText(error, MEMINFO_CONTENT));
        return;
    }
    // The order is total, available, used; swap_ follows the same order.
    memory_[0] = toSigned(memory.totalBytes);
    memory_[1] = toSigned(memory.availableBytes);
    memory_[2] = toSigned(memory.totalBytes - memory.availableBytes);
    setErrorMessage(SLOT_MEMORY, nullptr);
}

void HostMetricsImpl::collectSwapAndPageFaults() {
    platform::SwapInfo swap;
    int error = statisticsSource_->readSwap(swap);
    if (error != 0) {
        setErrorMessage(SLOT_SWAP, errorText(error, SWAPS_CONTENT));
    } else {
        swap_[0] = toSigned(swap.totalBytes);
        swap_[1] = toSigned(swap.totalBytes - swap.usedBytes);
        swap_[2] = toSigned(swap.usedBytes);
        setErrorMessage(SLOT_SWAP, nullptr);
    }
    // Reached even when the swap read failed, since the two measures are independent. The -1
    // remains if the fault counter cannot be read.
    pageFaults_ = -1;
    uint64_t faults = 0;
    error = statisticsSource_->readMajorFaults(faults);
    if (error != 0) {
        setErrorMessage(SLOT_PAGE_FAULTS, errorText(error, VMSTAT_CONTENT));
    } else {
        pageFaults_ = toSigned(faults);
        setErrorMessage(SLOT_PAGE_FAULTS, nullptr);
    }
}

// Returns the new count of used bytes, so calls can be chained. With no room even for a
// terminator, nothing is written and used comes back unchanged; a null text counts as empty.
std::size_t HostMetricsImpl::appendUtf8(char* out, std::size_t used, std::size_t size, const char* text) {
    if (out == nullptr || size == 0 || used >= size) return used;
    std::size_t room = size - 1 - used;
    std::size_t length = text != nullptr ? std::strlen(text) : 0;
    std::size_t take = length;
    if (take > room) {
        // With size 5, used 0 and the bytes 61 62 63 C3 A9, take starts at 4. Byte 4 (A9) is a
        // continuation, so take drops to 3, where C3 is a lead byte, and "abc" remains.
        take = room;
        // The byte after the cut continues a character: cut before that character's lead byte.
        while (take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
    }
    if (take > 0) std::memcpy(out + used, text, take);
    out[used + take] = 0;
    return used + take;
}

// "eth0" with the alias "Uplink" gives "eth0 - Uplink"; without an alias the separator is left out
// too.
void HostMetricsImpl::formatInterfaceName(const char* first, const char* second, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = 0;
    std::size_t used = appendUtf8(out, 0, size, first);
    if (second == nullptr || second[0] == 0) return;
    used = appendUtf8(out, used, size, " - ");
    appendUtf8(out, used, size, second);
}

// Joins three readings by the kernel's interface name: the link list, the counters and the
// attributes. Failure of either of the first two ends the step with a message, while an interface
// whose attributes or counters are missing is just passed over.
void HostMetricsImpl::collectNetworkInterfaces() {
    std::vector<platform::InterfaceLink> links;
    int error = networkSource_->listInterfaces(links);
    if (error != 0) {
        setErrorMessage(SLOT_NETWORK, getAprErrorText(static_cast<apr_status_t>(error)));
        return;
    }
    std::map<std::string, platform::InterfaceCounters> counters;
    error = networkSource_->readCounters(counters);
    if (error != 0) {
        setErrorMessage(SLOT_NETWORK, getAprErrorText(static_cast<apr_status_t>(error)));
        return;
    }
    bool wifiDisabled = owner_ != nullptr && owner_->isWifiMonitoringDisabled();
    for (const platform::InterfaceLink& link : links) {
        if ((link.flags & platform::InterfaceLink::FLAG_LOOPBACK) != 0) continue;
        platform::InterfaceAttributes attributes;
        if (!networkSource_->readAttributes(link.name, attributes)) continue;
        if (attributes.type != platform::InterfaceAttributes::TYPE_ETHERNET) continue;
        bool running = (link.flags & platform::InterfaceLink::FLAG_UP) != 0 &&
                       (link.flags & platform::InterfaceLink::FLAG_RUNNING) != 0;
        // Drivers without carrier reporting say "unknown" while they pass traffic.
        if (!running || (attributes.operState != "up" && attributes.operState != "unknown")) continue;
        if (attributes.wireless && wifiDisabled) continue;
        NetworkInterface nic;
        // The exclusion rules see this combined name, alias included, while the counters below are
        // looked up by the bare link name.
        formatInterfaceName(link.name.c_str(), attributes.alias.c_str(), nic.name, NAME_SIZE);
        if (nic.name[0] == 0 || isNicExcluded(nic.name)) continue;
        auto found = counters.find(link.name);
        if (found == counters.end()) continue;
        // The upper bound keeps the multiplication within 64 bits; 1000 Mbps becomes 1000000000.
        // An interface with an unusable speed is still listed, with only its speed slot marked.
        if (attributes.speedMbps > 0 && attributes.speedMbps <= INT64_MAX / 1000000) {
            nic.speed = attributes.speedMbps * 1000000;
        } else {
            nic.setErrorMessage(NetworkInterface::SLOT_SPEED, SPEED_NOT_AVAILABLE);
        }
        nic.received = toSigned(found->second.receivedBytes);
        nic.transmitted = toSigned(found->second.transmittedBytes);
        networkInterfaces_.add(nic);
    }
    setErrorMessage(SLOT_NETWORK, nullptr);
}

// Builds table_ from the mounts present at construction. If either read fails the table stays
// empty, and collectDiskIo then leaves each disk marked as having no I/O counters.
void HostMetricsImpl::findPhysicalDisks() {
    std::vector<platform::MountEntry> mounts;
    std::vector<platform::DiskStatistics> statistics;
    if (diskSource_->readMounts(mounts) != 0 || diskSource_->readDiskStatistics(statistics) != 0) return;
    auto known = [&statistics](const std::string& name) {
        for (const platform::DiskStatistics& entry : statistics) {
            if (entry.name == name) return true;
        }
        return false;
    };
    // Drive name -> volume devices in the order first mounted.
    std::map<std::string, std::vector<std::string>> drives;
    for (const platform::MountEntry& mount : mounts) {
        if (isNetworkFileSystem(mount.fileSystemType)) continue;
        std::string device = diskSource_->resolveBlockDevice(mount.source);
        std::string drive;
        if (device.empty() || !diskSource_->findWholeDisk(device, drive)) continue;
        std::vector<std::string>& volumes = drives[drive];
        // A device mounted on several paths is kept once, so its counters are handed out once.
        if (std::find(volumes.begin(), volumes.end(), device) == volumes.end()) volumes.push_back(device);
    }
    int32_t number = 0;
    for (const auto& drive : drives) {
        // The number is taken before the check for statistics, so a drive without them leaves a
        // gap and does not shift the others. The map sorts by name: for sda, sdb and sdc with sdb
        // unknown, sda gets 0 and sdc gets 2.
        int32_t diskNumber = number++;
        if (!known(drive.first)) continue;
        Counters entry;
        entry.diskNumber = diskNumber;
        entry.device = String(drive.first.c_str());
        for (const std::string& volume : drive.second) {
            if (known(volume)) entry.volumes.add(String(volume.c_str()));
        }
        table_.add(entry);
    }
}

void HostMetricsImpl::collectDisks() {
    std::vector<platform::MountEntry> mounts;
    int error = diskSource_->readMounts(mounts);
    bool networkDrives = owner_ != nullptr && owner_->isNetworkDriveMonitoringEnabled();
    // After a failed read the loop runs over an empty list, and the message is set further down.
    for (const platform::MountEntry& mount : error == 0 ? mounts : std::vector<platform::MountEntry>()) {
        bool remote = isNetworkFileSystem(mount.fileSystemType);
        // Network mounts need the owner's consent, so without an owner they are skipped. Other
        // mounts must come from a path under /dev/, which keeps out proc, tmpfs and the like.
        if (remote ? !networkDrives : mount.source.compare(0, 5, "/dev/") != 0) continue;
        Disk disk;
        // A path that does not fit the name field is left out rather than reported under a
        // name that could belong to another path.
        if (!copyName(disk.name, mount.mountPoint)) continue;
        if (filterRules_.hasDiskExclusions() && isDiskExcluded(mount.fileSystemType.c_str(), disk.name)) continue;
        platform::FileSystemSpace space;
        if (diskSource_->statFileSystem(mount.mountPoint, space) != 0) continue;
        // Unlike the mount path, a type name that does not fit only blanks its field; the disk is
        // still reported.
        if (!remote && !copyName(disk.fileSystemType, mount.fileSystemType)) disk.fileSystemType[0] = 0;
        disk.total = toSigned(space.totalBytes);
        disk.available = toSigned(space.freeBytes);
        disk.used = toSigned(space.totalBytes - space.freeBytes);
        // Network drives get an empty device, which collectDiskIo skips when it matches volumes.
        String device(remote ? "" : diskSource_->resolveBlockDevice(mount.source).c_str());
        // A later mount on the same path hides the earlier one: it takes the earlier place.
        bool replaced = false;
        for (uint64_t i = 0; i < disks_.size() && !replaced; ++i) {
            if (std::strcmp(disks_.get(i).name, disk.name) == 0) {
                disks_.get(i) = disk;
                diskDevices_[i] = device;
                replaced = true;
            }
        }
        if (!replaced) {
            disks_.add(disk);
            diskDevices_.push_back(device);
        }
    }
    if (error != 0) {
        setErrorMessage(SLOT_DISKS, getAprErrorText(static_cast<apr_status_t>(error)));
    } else {
        setErrorMessage(SLOT_DISKS, nullptr);
    }
    // Must follow the loop above, as it matches volumes through the finished disks_ and
    // diskDevices_.
    collectDiskIo();
    setErrorMessage(SLOT_PHYSICAL_DISKS, nullptr);
}

void HostMetricsImpl::collectDiskIo() {
    physicalDisks_.clear();
    // Each disk starts as not available, so the early returns below and volumes without a match
    // need no handling of their own.
    for (uint64_t i = 0; i < disks_.size(); ++i) {
        Disk& disk = disks_.get(i);
        disk.readOperations = disk.writeOperations = disk.bytesRead = disk.bytesWritten = 0;
        disk.setErrorMessage(Disk::SLOT_IO, Disk::IO_NOT_AVAILABLE);
    }
    if (table_.size() == 0) return;
    std::vector<platform::DiskStatistics> statistics;
    if (diskSource_->readDiskStatistics(statistics) != 0) return;
    // The returned pointers point into statistics, which must not change while they are in use.
    auto find = [&statistics](const String& name) -> const platform::DiskStatistics* {
        for (const platform::DiskStatistics& entry : statistics) {
            if (entry.name == name.c_str()) return &entry;
        }
        return nullptr;
    };
    for (uint64_t t = 0; t < table_.size(); ++t) {
        const Counters& entry = table_.get(t);
        const platform::DiskStatistics* drive = find(entry.device);
        // A drive that has disappeared from the statistics is left out of this pass together with
        // its volumes, but stays in table_ and is tried again next time.
        if (drive == nullptr) continue;
        PhysicalDisk physical;
        physical.diskNumber = entry.diskNumber;
        physical.readOperations = toSigned(drive->reads);
        physical.writeOperations = toSigned(drive->writes);
        physical.bytesRead = toSigned(bytesOfSectors(drive->sectorsRead));
        physical.bytesWritten = toSigned(bytesOfSectors(drive->sectorsWritten));
        physicalDisks_.add(physical);
        for (uint64_t v = 0; v < entry.volumes.size(); ++v) {
            const String& volume = entry.volumes.get(v);
            // The volume's counters go to the first disk in list order mounted from it.
            Disk* disk = nullptr;
            for (uint64_t i = 0; i < disks_.size() && disk == nullptr; ++i) {
                if (!diskDevices_[i].isEmpty() && std::strcmp(diskDevices_[i].c_str(), volume.c_str()) == 0) {
                    disk = &disks_.get(i);
                }
            }
            if (disk == nullptr) continue;
            // Set before the counters are looked up, so the disk names its drive even when its own
            // counters are missing.
            disk->diskNumber = entry.diskNumber;
            const platform::DiskStatistics* counters = find(volume);
            if (counters == nullptr) {
                disk->setErrorMessage(Disk::SLOT_IO, Disk::IO_NOT_AVAILABLE);
                continue;
            }
            disk->readOperations = toSigned(counters->reads);
            disk->writeOperations = toSigned(counters->writes);
            disk->bytesRead = toSigned(bytesOfSectors(counters->sectorsRead));
            disk->bytesWritten = toSigned(bytesOfSectors(counters->sectorsWritten));
            disk->setErrorMessage(Disk::SLOT_IO, nullptr);
        }
    }
}

}  // namespace util
