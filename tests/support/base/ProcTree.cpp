/*
 * Writes text files in the kernel's procfs layout below a scratch directory, so that counter code
 * can be pointed at numbers a test chose. The constructor lays down a starting state through the
 * same setters a test calls later; a setter rewrites its whole file, so values are absolute and
 * not added to earlier ones. The files go through write, which makes the parent directories first
 * and reports a failure as a gtest failure, not as a return value.
 */
#include "support/base/ProcTree.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_pools.h>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

// Removes a directory tree; the tree holds only files and directories the test made.
void removeTree(const std::string& path, apr_pool_t* pool) {
    apr_dir_t* dir = nullptr;
    if (apr_dir_open(&dir, path.c_str(), pool) != APR_SUCCESS) {
        // What cannot be opened as a directory is taken for a file; a path that does not exist
        // ends here too, its error ignored.
        apr_file_remove(path.c_str(), pool);
        return;
    }
    apr_finfo_t info;
    while (apr_dir_read(&info, APR_FINFO_NAME | APR_FINFO_TYPE, dir) == APR_SUCCESS) {
        const std::string name = info.name;
        // Following these two would recurse without end or climb out of the tree.
        if (name == "." || name == "..") continue;
        const std::string child = path + "/" + name;
        if (info.filetype == APR_DIR) {
            removeTree(child, pool);
        } else {
            apr_file_remove(child.c_str(), pool);
        }
    }
    apr_dir_close(dir);
    // Only an empty directory can be removed, hence after its entries.
    apr_dir_remove(path.c_str(), pool);
}

}  // namespace

ProcTree::ProcTree() {
    makeDirectory("sys/block/sda/sda1");
    write("proc/meminfo",
          "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n"
          "Buffers:          100000 kB\nCached:          2000000 kB\nCommitLimit:    20000000 kB\n"
          "Committed_AS:    5000000 kB\n");
    setProcessors(100, 50, 850, 200, 100, 700);
    setInterface(1000, 2000);
    setDisk(10, 80, 20, 160);
}

void ProcTree::makeDirectory(const std::string& relative) {
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, nullptr);
    // An existing directory is no error, so files can be rewritten freely. ASSERT_EQ returns from
    // this function only: the caller goes on to its own check.
    ASSERT_EQ(APR_SUCCESS, apr_dir_make_recursive((root() + relative).c_str(), APR_FPROT_OS_DEFAULT, pool))
        << relative;
    apr_pool_destroy(pool);
}

void ProcTree::write(const std::string& relative, const std::string& content) {
    const size_t slash = relative.rfind('/');
    if (slash != std::string::npos) makeDirectory(relative.substr(0, slash));
    ASSERT_TRUE(writeWholeFile(root() + relative, content)) << relative;
}

void ProcTree::remove(const std::string& relative) {
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, nullptr);
    removeTree(root() + relative, pool);
    apr_pool_destroy(pool);
}

// The thread count and the resident pages appear in two files each and must agree. A second call
// for the same pid rewrites the files but leaves surplus fd entries: after 3 open files, a call
// with 1 still shows fd/0 to fd/2, so call removeProcess first.
void ProcTree::addProcess(int32_t pid, const std::string& name, uint64_t userTicks, uint64_t systemTicks,
                          int32_t threads, uint64_t residentPages, int32_t openFiles) {
    const std::string dir = "proc/" + std::to_string(pid) + "/";
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    // cutime cstime priority nice num_threads itrealvalue starttime vsize rss ...
    write(dir + "stat", std::to_string(pid) + " (" + name + ") S 1 " + std::to_string(pid) + " " +
                            std::to_string(pid) + " 0 -1 4194560 100 0 0 0 " + std::to_string(userTicks) + " " +
                            std::to_string(systemTicks) + " 0 0 20 0 " + std::to_string(threads) +
                            " 0 1000 100000000 " + std::to_string(residentPages) +
                            " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    write(dir + "statm", "1000 " + std::to_string(residentPages) + " 50 10 0 100 0\n");
    write(dir + "status", "Name:\t" + name + "\nThreads:\t" + std::to_string(threads) + "\n");
    makeDirectory(dir + "fd");
    for (int32_t i = 0; i < openFiles; ++i) write(dir + "fd/" + std::to_string(i), "");
}

void ProcTree::removeProcess(int32_t pid) { remove("proc/" + std::to_string(pid)); }

void ProcTree::setProcessors(uint64_t user0, uint64_t system0, uint64_t idle0, uint64_t user1, uint64_t system1,
                             uint64_t idle1) {
    auto line = [](const std::string& name, uint64_t user, uint64_t system, uint64_t idle) {
        return name + " " + std::to_string(user) + " 0 " + std::to_string(system) + " " + std::to_string(idle) +
               " 0 0 0 0 0 0\n";
    };
    // The total line is the sum of both processors: the constructor's values give 300 user, 150
    // system and 1550 idle ticks. The blank in "cpu " adds to the one from line(), which makes the
    // two blanks the kernel writes.
    write("proc/stat", line("cpu ", user0 + user1, system0 + system1, idle0 + idle1) + line("cpu0", user0, system0, idle0) +
                           line("cpu1", user1, system1, idle1) + "intr 12345\nctxt 999\nbtime 1700000000\n");
}

void ProcTree::setInterface(uint64_t received, uint64_t sent) {
    // Received bytes are the first number after the name and sent bytes the ninth; the others are
    // fixed.
    write("proc/net/dev",
          "Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
          "carrier compressed\n"
          "  eth0: " + std::to_string(received) + " 10 0 0 0 0 0 0 " + std::to_string(sent) + " 20 0 0 0 0 0 0\n");
}

void ProcTree::setDisk(uint64_t reads, uint64_t sectorsRead, uint64_t writes, uint64_t sectorsWritten) {
    auto line = [](const char* name, int minor, uint64_t r, uint64_t sr, uint64_t w, uint64_t sw) {
        return std::string("   8       ") + std::to_string(minor) + " " + name + " " + std::to_string(r) + " 0 " +
               std::to_string(sr) + " 0 " + std::to_string(w) + " 0 " + std::to_string(sw) + " 0 0 0 0\n";
    };
    // The partition gets half of the disk's numbers, rounded down (5 reads become 2). A reader
    // that adds partitions to their disk therefore shows a wrong sum: 15 reads, not 10, for the
    // constructor's values.
    write("proc/diskstats", line("sda", 0, reads, sectorsRead, writes, sectorsWritten) +
                                line("sda1", 1, reads / 2, sectorsRead / 2, writes / 2, sectorsWritten / 2) +
                                line("loop0", 7, 5, 5, 5, 5));
}

}  // namespace testsupport
