// Calendar time in UTC from the epoch's microseconds, computed without the C library's time
// functions: those take a process-wide lock, which a thread of the parent may hold when a server
// forks, and which the child then waits on for ever. Lock-free, so a log line can be stamped
// anywhere (a forked child, a signal handler).
#pragma once

#include <cstddef>
#include <cstdint>

namespace util {

struct UtcTime {
    int32_t year;
    int32_t month;   // 1 to 12
    int32_t day;     // 1 to 31
    int32_t hour;    // 0 to 23
    int32_t minute;  // 0 to 59
    int32_t second;  // 0 to 59
    int32_t micros;  // 0 to 999999
};

// The proleptic Gregorian calendar; times before the epoch count back from it.
UtcTime utcFromMicros(int64_t microsSinceEpoch);

// "YYYY-MM-DD HH:MM:SS UTC" into out (NUL-terminated, cut to size); the characters written.
size_t formatUtcStamp(int64_t microsSinceEpoch, char* out, size_t size);

}  // namespace util
