// The records of a JVMPI monitor dump: type 1, a Java monitor (object id, owner environment,
// entry count u4, the threads waiting to enter and those waiting to be notified, each a u4
// count and that many environments); type 2, a raw monitor (name pointer, monitor id, owner,
// entry count u4, the same two lists), which the thread dump skips. Ids and environments are 8
// bytes in native order, u4 values big-endian.
//
// Threads: any; the bytes are the caller's copy of the dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace technology::java::jvmpi::thread {

struct JavaMonitorRecord {
    uint64_t objectId = 0;
    // Null without owner.
    void* owner = nullptr;
    uint32_t entryCount = 0;
    std::vector<void*> waiters;
    std::vector<void*> notifyWaiters;
};

struct MonitorDumpRecords {
    static constexpr uint8_t JAVA_MONITOR = 1;
    static constexpr uint8_t RAW_MONITOR = 2;

    // The Java monitors in dump order, up to the first malformed record.
    std::vector<JavaMonitorRecord> monitors;
    // Empty when every byte was read; otherwise why the walk stopped (a record running past the
    // end, an unknown record type) and nothing after that point was read.
    std::string error;
};

MonitorDumpRecords parseMonitorDump(const void* bytes, size_t length);

}  // namespace technology::java::jvmpi::thread
