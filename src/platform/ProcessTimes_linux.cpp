#include "platform/ProcessTimes.h"

#include <sys/resource.h>

namespace platform {

ProcessTimes& ProcessTimes::system() {
    static ProcessTimes instance;
    return instance;
}

int64_t ProcessTimes::cpuTimeNanos() {
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
    auto nanos = [](const struct timeval& t) {
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_usec) * 1000;
    };
    return nanos(usage.ru_utime) + nanos(usage.ru_stime);
}

}  // namespace platform
