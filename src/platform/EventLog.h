// The system's event log, of our own: one file of records, "eventlog" under the service state
// directory (platform/ServiceControl.h), and the registered event sources, one file each under
// "eventsources". A record is one line of tab-separated fields (time in seconds, source, type,
// category, event id, then the strings), with tab, line breaks and backslash escaped.
//
// Thread-safe: a record is appended by one write of the whole line (O_APPEND).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

namespace eventlog {

enum Type : int32_t {
    SUCCESS = 0,
    ERROR = 1,
    WARNING = 2,
    INFORMATION = 4,
};

struct Record {
    int64_t time = 0;
    std::string source;
    int32_t type = 0;
    int32_t category = 0;
    int32_t eventId = 0;
    std::vector<std::string> strings;
};

struct SourceEntry {
    std::string messageFile;
    int32_t typesSupported = 0;
    std::string categoryMessageFile;
    int32_t categoryCount = 0;
};

constexpr size_t MAX_STRINGS = 8;
constexpr size_t MAX_STRING_LENGTH = 4096;

// Registration of a source (what an installer writes): true on success. The name is checked as
// a service name (platform::service::isValidName).
bool writeSourceEntry(const std::string& source, const SourceEntry& entry);
bool readSourceEntry(const std::string& source, SourceEntry& entry);
bool removeSourceEntry(const std::string& source);

// Appends one record; strings beyond MAX_STRINGS are dropped and each is cut to
// MAX_STRING_LENGTH. False when the source name is invalid or the file cannot be written.
bool report(const std::string& source, int32_t type, int32_t category, int32_t eventId,
            const std::vector<std::string>& strings);

// Every well-formed record in order; malformed lines are skipped. False when the file cannot
// be read.
bool readAll(std::vector<Record>& records);

}  // namespace eventlog

}  // namespace platform
