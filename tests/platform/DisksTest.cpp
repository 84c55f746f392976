/*
 * Checks how mount tables and disk counters are parsed and how devices are traced to the whole
 * disk beneath them. The parsers are given text in memory, with good and bad lines mixed to show
 * that a bad line is skipped without failing the rest. The device lookups work on prepared host
 * directories, so their answers do not depend on the machine's own disks.
 */
#include "platform/Disks.h"
#include "support/base/BuildPaths.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/hostmetrics/";

TEST(MountTableTest, KeepsWellFormedEntriesWithEscapesResolved) {
    // Three of the six lines are kept. The dropped ones have too few fields, a mount point that
    // does not start with a slash, or no text at all.
    std::istringstream in(
        "/dev/sda1 / ext4 rw 0 0\n"
        "broken-line\n"
        "/dev/sdb1 /mnt/my\\040disk\\011tab ext4 rw 0 0\n"
        "/dev/sdc1 relative ext4 rw 0 0\n"
        "\n"
        "/dev/sdd1 /back\\\\slash\\777 vfat rw 0 0\n");
    std::vector<platform::MountEntry> mounts;
    ASSERT_TRUE(platform::parseMounts(in, mounts));
    ASSERT_EQ(3u, mounts.size());
    EXPECT_EQ("/", mounts[0].mountPoint);
    // Octal 040 is 32, a space, and octal 011 is 9, a tab.
    EXPECT_EQ("/mnt/my disk\ttab", mounts[1].mountPoint);
    EXPECT_EQ("ext4", mounts[1].fileSystemType);
    // Only three-digit octal escapes up to \377 are resolved; anything else stays as written.
    EXPECT_EQ("/back\\\\slash\\777", mounts[2].mountPoint);
}

TEST(DiskStatisticsTest, SkipsShortAndMalformedLines) {
    // The sda1 line stops after three counters, sda2 has a letter where its first counter belongs,
    // and the last name contains a path separator; just sda remains.
    std::istringstream in(
        "   8       0 sda 5000 10 80000 300 7000 20 120000 900 0 1000 1200\n"
        "   8       1 sda1 3000 5 50000\n"
        "   8       2 sda2 x 5 25000 100 2500 10 40000 300 0 300 400\n"
        "   8       3 ../x 1 1 1 1 1 1 1 1 0 1 1\n");
    std::vector<platform::DiskStatistics> entries;
    ASSERT_TRUE(platform::parseDiskStatistics(in, entries));
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("sda", entries[0].name);
    // Of the counters after the name, the first, third, fifth and seventh are checked.
    EXPECT_EQ(5000u, entries[0].reads);
    EXPECT_EQ(80000u, entries[0].sectorsRead);
    EXPECT_EQ(7000u, entries[0].writes);
    EXPECT_EQ(120000u, entries[0].sectorsWritten);
}

TEST(DisksTest, FindsTheWholeDiskBelowPartitionsAndMappedDevices) {
    platform::Disks disks(kFixtures + "host-a");
    struct {
        const char* device;
        bool found;
        const char* disk;
    } cases[] = {
        {"sda", true, "sda"},     // a whole disk
        {"sda1", true, "sda"},    // a partition
        {"dm-0", true, "sda"},    // a mapped device over one partition
        {"md0", false, ""},       // spans two disks
        {"sdq1", false, ""},      // unknown
        {"../sda", false, ""},    // not a plain name
    };
    for (const auto& c : cases) {
        std::string disk;
        EXPECT_EQ(c.found, disks.findWholeDisk(c.device, disk)) << c.device;
        // The disk name is compared for found devices; nothing is demanded of it otherwise.
        if (c.found) {
            EXPECT_EQ(c.disk, disk) << c.device;
        }
    }
}

TEST(DisksTest, ResolvesDeviceLinksAndRejectsOtherSources) {
    platform::Disks disks(kFixtures + "host-a");
    // The link under /dev/mapper is followed to the kernel's name for the device.
    EXPECT_EQ("dm-0", disks.resolveBlockDevice("/dev/mapper/vg-data"));
    EXPECT_EQ("sda1", disks.resolveBlockDevice("/dev/sda1"));
    EXPECT_EQ("", disks.resolveBlockDevice("tmpfs"));
    EXPECT_EQ("", disks.resolveBlockDevice("fileserver:/export"));
    // A path that ends after the directory names no device and gives the empty string, like the
    // sources outside /dev.
    EXPECT_EQ("", disks.resolveBlockDevice("/dev/"));
}

TEST(DisksTest, MissingFilesReportTheirError) {
    platform::Disks disks(kFixtures + "host-b");
    std::vector<platform::DiskStatistics> entries;
    EXPECT_EQ(ENOENT, disks.readDiskStatistics(entries));
    platform::FileSystemSpace space;
    // Any error will do here, while the statistics above must report ENOENT itself.
    EXPECT_NE(0, disks.statFileSystem("/no/such/mount", space));
}

}  // namespace
