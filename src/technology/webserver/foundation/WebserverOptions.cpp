/*
 * Reads the web-server directives below a configuration root into an options record, replacing
 * unusable numbers by defaults and logging what was chosen. The shared-memory settings and the
 * port are checked against their ranges first, then the mandatory name is read, then the remaining
 * switches and texts. A missing name throws at that point, so the directives after it are not
 * read. Some absent directives reset their field to a default, while others leave what the record
 * already held.
 */
#include "technology/webserver/foundation/WebserverOptions.h"

#include <cerrno>
#include <cstdlib>

#include "agent/config/ConfigException.h"
#include "agent/config/ConfigFile.h"
#include "util/Log.h"

namespace technology::ws {

namespace {

using agent::config::ConfigNode;

const char* const KEYS[] = {
    "port",
    "sharedmemoryfilename",
    "sharedmemoryheapsize",
    "sharedmemoryunixfilepermissions",
    "removetag",
    "compressinjectedresponse",
    "iisincomingheader",
    "enablewebservermetrics",
    "iisinjectionspeedup",
    "udpqueuelowwatermark",
    "udpqueuehighwatermark",
    "ismasteragentserviceinstalled",
    "handleinternalredirects",
};

bool readBoolean(const ConfigNode& root, const char* name, bool defaultValue) {
    const ConfigNode* node = root.findChild(name);
    return node != nullptr ? node->getBooleanValue(defaultValue) : defaultValue;
}

// The directive's value as a mode: octal with a leading 0 ("0660"), else decimal ("432").
bool parsePermissions(const util::String& text, uint32_t& mode) {
    const char* begin = text.c_str();
    // strtoul would skip leading blanks and accept a sign, so the text must begin with a digit;
    // this also rejects an empty text.
    if (*begin < '0' || *begin > '9') return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good value.
    errno = 0;
    const unsigned long value = std::strtoul(begin, &end, *begin == '0' ? 8 : 10);
    // The whole text must be used up: 089 is read as octal, stops at the 8 and fails. 0660 and 432
    // both give 432, while 660 is read as decimal, exceeds 0777 (511) and fails. On failure mode
    // stays untouched.
    if (errno != 0 || *end != '\0' || value > 0777) return false;
    mode = static_cast<uint32_t>(value);
    return true;
}

util::String readText(const ConfigNode& root, const char* name, const char* defaultValue) {
    const ConfigNode* node = root.findChild(name);
    return node != nullptr ? node->getValue() : util::String(defaultValue);
}

}  // namespace

void WebserverOptions::registerKeys(agent::config::ConfigFile& file) {
    for (const char* key : KEYS) file.registerDirective(key, false, false);
}

void WebserverOptions::readFromConfig(WebserverOptions& options, util::Log* log, const ConfigNode& root) {
    // Without the directive the record keeps the file name it came with.
    if (const ConfigNode* node = root.findChild("sharedmemoryfilename")) {
        options.sharedMemoryFileName = node->getValue();
        util::Log::logAt(log, util::Log::INFO, "Shared memory file: %s", options.sharedMemoryFileName.c_str());
    } else {
        util::Log::logAt(log, util::Log::INFO,
                         "No sharedmemoryfilename directive supplied in configuration. Using default.");
    }

    // Needed even without a directive: the field starts at 1024, which is below the minimum.
    options.sharedMemoryHeapSize = DEFAULT_HEAP_SIZE;
    if (const ConfigNode* node = root.findChild("sharedmemoryheapsize")) {
        uint64_t size = node->getSizeValue(0);  // unreadable: 0, out of range
        // Compared in 64 bits before narrowing; 4299161600 would otherwise be cut to 4194304 and
        // pass. Both limits are themselves allowed.
        if (size >= MINIMUM_HEAP_SIZE && size <= MAXIMUM_HEAP_SIZE) {
            options.sharedMemoryHeapSize = static_cast<uint32_t>(size);
            util::Log::logAt(log, util::Log::INFO, "Shared memory heap size: %u", options.sharedMemoryHeapSize);
        } else {
            util::Log::logAt(log, util::Log::WARNING,
                             "Invalid shared memory heap size: %s. Must be between %d and %d. Using default: %u.",
                             node->getValue().c_str(), static_cast<int>(MINIMUM_HEAP_SIZE),
                             static_cast<int>(MAXIMUM_HEAP_SIZE), DEFAULT_HEAP_SIZE);
        }
    } else {
        util::Log::logAt(log, util::Log::FINE,
                         "No sharedmemoryheapsize directive supplied in configuration. Using default: %d",
                         static_cast<int>(DEFAULT_HEAP_SIZE));
    }

    options.sharedMemoryFilePermissions = DEFAULT_FILE_PERMISSIONS;
    if (const ConfigNode* node = root.findChild("sharedmemoryunixfilepermissions")) {
        uint32_t mode = 0;
        if (!parsePermissions(node->getValue(), mode)) {
            util::Log::logAt(log, util::Log::WARNING,
                             "Invalid shared memory file permissions: %s. Using default: %04o.",
                             node->getValue().c_str(), DEFAULT_FILE_PERMISSIONS);
        } else {
            // 0644 becomes 0600 | 0040 = 0640, which differs from the given mode and so is warned
            // about; 0660 passes unchanged.
            options.sharedMemoryFilePermissions = safeFilePermissions(mode);
            if (options.sharedMemoryFilePermissions != mode) {
                util::Log::logAt(log, util::Log::WARNING,
                                 "Shared memory file permissions %s adjusted to %04o: the owner reads and writes, "
                                 "other accounts get nothing.",
                                 node->getValue().c_str(), options.sharedMemoryFilePermissions);
            }
            util::Log::logAt(log, util::Log::INFO, "Shared memory file permissions: %04o",
                             options.sharedMemoryFilePermissions);
        }
    }

    if (const ConfigNode* node = root.findChild("port")) {
        // The fallback is the port already in the record. In a fresh record that is 0, which fails
        // the range check and leads to DEFAULT_PORT. The value stays an int32_t until it is
        // checked, since 65537 would narrow to 1.
        int32_t port = node->getIntValue(options.masterAgentPort);
        if (port >= 1 && port <= 65535) {
            options.masterAgentPort = static_cast<uint16_t>(port);
        } else {
            util::Log::logAt(log, util::Log::WARNING, "Invalid value for directive port: '%s'.",
                             node->getValue().c_str());
            options.masterAgentPort = DEFAULT_PORT;
        }
        util::Log::logAt(log, util::Log::INFO, "Master agent port: %d", static_cast<int>(options.masterAgentPort));
    } else {
        options.masterAgentPort = DEFAULT_PORT;
        util::Log::logAt(log, util::Log::INFO, "No port directive supplied in configuration. Using default: %d",
                         static_cast<int>(DEFAULT_PORT));
    }

    // The one directive without a default. The shared-memory and port results are already stored
    // and logged when this throws.
    const ConfigNode* name = root.findChild("name");
    if (name == nullptr) throw agent::config::ConfigException("Directive 'name' missing in the ini file.");
    options.name = name->getValue();
    if (const ConfigNode* node = root.findChild("server")) options.server = node->getValue();

    // For removetag, compressinjectedresponse and the two queue watermarks, an absent directive
    // keeps the record's value; the default passed to the read matters only when the directive is
    // present.
    if (const ConfigNode* node = root.findChild("removetag")) options.removeTag = node->getBooleanValue(false);
    if (const ConfigNode* node = root.findChild("compressinjectedresponse")) {
        options.compressInjectedResponse = node->getBooleanValue(true);
    }
    options.iisIncomingHeader = readText(root, "iisincomingheader", "x-ibm-incoming-enc-url");
    // Reading turns metrics on when the directive is absent, although the field itself starts as
    // false; readBoolean and readText overwrite the field either way.
    options.enableWebserverMetrics = readBoolean(root, "enablewebservermetrics", true);
    options.iisInjectionSpeedup = readText(root, "iisinjectionspeedup", "htm:always,html:always,aspx:never");
    if (const ConfigNode* node = root.findChild("udpqueuelowwatermark")) {
        options.udpQueueLowWatermark = node->getIntValue(2000);
    }
    if (const ConfigNode* node = root.findChild("udpqueuehighwatermark")) {
        options.udpQueueHighWatermark = node->getIntValue(50000);
    }
    options.handleInternalRedirects = readBoolean(root, "handleinternalredirects", true);
}

}  // namespace technology::ws
