#include "platform/ProcessTimes.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/ProcFile.h"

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

int64_t ProcessTimes::threadCpuTimeNanos(int32_t threadId) {
    if (threadId <= 0) return -1;
    std::string stat;
    if (readProcFile("/proc/self/task/" + std::to_string(threadId) + "/stat", 4096, stat) != 0) return -1;
    // The command name in parentheses may hold anything; the fields follow its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    unsigned long long user = 0;
    unsigned long long system = 0;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                    &system) != 2) {
        return -1;
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return -1;
    return static_cast<int64_t>((user + system) * (1000000000ULL / static_cast<unsigned long long>(ticks)));
}

}  // namespace platform
