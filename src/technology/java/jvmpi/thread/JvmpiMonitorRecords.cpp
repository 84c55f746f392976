/*
 * Walks the bytes of a monitor dump record by record, keeps the Java monitors with both thread
 * lists and steps over the raw ones. Records carry no length of their own, so each must be
 * consumed to its exact size for the next type byte to be found. A bad record ends the walk with
 * an error text, and the monitors read before it are still returned.
 */
#include "technology/java/jvmpi/thread/JvmpiMonitorRecords.h"

#include "technology/java/jvmpi/JvmpiRecordReader.h"

namespace technology::java::jvmpi::thread {

namespace {

void readThreads(JvmpiRecordReader& reader, std::vector<void*>* into) {
    const uint32_t count = reader.u4();
    if (into == nullptr) {
        reader.skipItems(count, sizeof(uint64_t));
        return;
    }
    // The count is checked against the bytes left before anything is reserved.
    if (count > reader.remaining() / sizeof(uint64_t)) reader.skipItems(count, sizeof(uint64_t));
    into->reserve(count);
    for (uint32_t i = 0; i < count; ++i) into->push_back(reader.pointer());
}

}  // namespace

MonitorDumpRecords parseMonitorDump(const void* bytes, size_t length) {
    MonitorDumpRecords result;
    JvmpiRecordReader reader(bytes, length);
    try {
        while (!reader.atEnd()) {
            const size_t start = reader.offset();
            const uint8_t type = reader.u1();
            if (type == MonitorDumpRecords::JAVA_MONITOR) {
                JavaMonitorRecord monitor;
                monitor.objectId = reader.id();
                monitor.owner = reader.pointer();
                monitor.entryCount = reader.u4();
                readThreads(reader, &monitor.waiters);
                readThreads(reader, &monitor.notifyWaiters);
                // Added only after both lists were read, so a monitor cut off midway is not
                // reported half filled.
                result.monitors.push_back(std::move(monitor));
            } else if (type == MonitorDumpRecords::RAW_MONITOR) {
                // Name pointer, monitor id, owner and entry count take 3 * 8 + 4 = 28 bytes; the
                // two lists follow.
                reader.skip(3 * sizeof(uint64_t) + sizeof(uint32_t));
                readThreads(reader, nullptr);
                readThreads(reader, nullptr);
            } else {
                result.error =
                    "unknown monitor record type " + std::to_string(type) + " at offset " + std::to_string(start);
                return result;
            }
        }
    } catch (const JvmpiRecordReader::MalformedRecord& error) {
        result.error = error.what();
    }
    return result;
}

}  // namespace technology::java::jvmpi::thread
