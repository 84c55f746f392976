// The web-server agents' own directives of "qvwsagent.ini": the record they are read into, with
// its defaults, ranges and messages, and the list registered as known with the reader.
//
// Not thread-safe: one thread reads a configuration into a record before the record is shared.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace agent::config {
class ConfigFile;
class ConfigNode;
}  // namespace agent::config
namespace util {
class Log;
}

namespace technology::ws {

struct WebserverOptions {
    static constexpr uint32_t DEFAULT_HEAP_SIZE = 4194304;
    static constexpr uint32_t MINIMUM_HEAP_SIZE = 1048576;
    static constexpr uint32_t MAXIMUM_HEAP_SIZE = 134217728;
    static constexpr uint16_t DEFAULT_PORT = 8001;
    // Owner and group read-write: the web server's processes share the account group.
    static constexpr uint32_t DEFAULT_FILE_PERMISSIONS = 0660;
    // The group's bits that sharedmemoryunixfilepermissions may choose; the owner always reads
    // and writes, other accounts never get anything.
    static constexpr uint32_t OWNER_FILE_PERMISSIONS = 0600;
    static constexpr uint32_t GROUP_FILE_PERMISSIONS = 0060;

    util::String name;
    util::String server;
    util::String sharedMemoryFileName;
    uint32_t sharedMemoryHeapSize = 1024;
    uint32_t sharedMemoryFilePermissions = DEFAULT_FILE_PERMISSIONS;
    uint16_t masterAgentPort = 0;
    bool removeTag = false;
    bool compressInjectedResponse = true;
    bool handleInternalRedirects = true;
    util::String iisIncomingHeader;
    bool enableWebserverMetrics = false;
    util::String iisInjectionSpeedup;
    int64_t udpQueueLowWatermark = 2000;
    int64_t udpQueueHighWatermark = 50000;

    // Registers the web-server directives (and "ismasteragentserviceinstalled") as known.
    static void registerKeys(agent::config::ConfigFile& file);
    // Fills options from the directives below root; log may be null. Throws
    // agent::config::ConfigException when "name" is missing (the fields read before stay).
    static void readFromConfig(WebserverOptions& options, util::Log* log, const agent::config::ConfigNode& root);
    // permissions reduced to what a segment file may grant: owner read-write, the group's read
    // and write bits as given, nothing for others.
    static uint32_t safeFilePermissions(uint32_t permissions) {
        return OWNER_FILE_PERMISSIONS | (permissions & GROUP_FILE_PERMISSIONS);
    }
};

}  // namespace technology::ws
