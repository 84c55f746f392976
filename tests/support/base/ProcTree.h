// A small procfs and sysfs tree in a scratch directory for the performance-counter tests: the
// machine's processor times, memory, one network interface and one disk, and processes added
// and removed by the test. For tests only.
#pragma once

#include <cstdint>
#include <string>

#include "support/base/ScratchDirectory.h"

namespace testsupport {

class ProcTree {
public:
    // Two processors; interface "eth0"; whole disk "sda" with partition "sda1"; no processes.
    ProcTree();

    // The root to hand to the layers (ends with "/").
    std::string root() const { return scratch_.path() + "/"; }

    // proc/<pid>/{stat,statm,status,fd/}: name as the kernel's process name, CPU ticks, threads,
    // resident pages and open files.
    void addProcess(int32_t pid, const std::string& name, uint64_t userTicks = 0, uint64_t systemTicks = 0,
                    int32_t threads = 1, uint64_t residentPages = 10, int32_t openFiles = 0);
    void removeProcess(int32_t pid);
    // Rewrites a file below the root (directories created).
    void write(const std::string& relative, const std::string& content);
    void remove(const std::string& relative);
    // proc/stat with the given total ticks per processor (user, system, idle).
    void setProcessors(uint64_t user0, uint64_t system0, uint64_t idle0, uint64_t user1, uint64_t system1,
                       uint64_t idle1);
    // proc/net/dev with eth0's byte counts.
    void setInterface(uint64_t received, uint64_t sent);
    // proc/diskstats with sda's (and, smaller, sda1's) reads, sectors read, writes, sectors written.
    void setDisk(uint64_t reads, uint64_t sectorsRead, uint64_t writes, uint64_t sectorsWritten);

private:
    void makeDirectory(const std::string& relative);

    ScratchDirectory scratch_{"qvproctree"};
};

}  // namespace testsupport
