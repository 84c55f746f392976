// A file's facts as the log directory ageing collects them, and their order by age.
#pragma once

#include <apr_time.h>

#include <cstdint>

#include "util/String.h"

namespace util {

struct MyFinfo {
    MyFinfo() = default;
    MyFinfo(const String& fileName, const String& fullPath, int64_t fileSize, apr_time_t modified)
        : name(fileName), path(fullPath), size(fileSize), mtime(modified) {}

    String name;       // the directory entry's name
    String path;       // the directory joined with the name; what a deletion removes
    int64_t size = 0;  // bytes; 0 when the directory read did not report the size
    apr_time_t mtime = 0;  // modification time (creation time when no modification time is known)
};

// Orders records by their time, the older first.
struct age_less {
    bool operator()(const MyFinfo& a, const MyFinfo& b) const { return a.mtime < b.mtime; }
};

}  // namespace util
