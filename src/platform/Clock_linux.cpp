/*
 * Turns the Linux time calls and the small cpufreq text files into plain integers. The Clock
 * methods keep no state of their own; each asks the system anew or forwards to a free function of
 * this namespace. For the frequencies, the member passes the answer of getProcessorCount to the
 * free function, which reads up to four files per processor through readMhz. An unknown count of 0
 * therefore comes back as EINVAL.
 */
#include "platform/Clock.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/Cpuid.h"

namespace platform {

namespace {

enum class Read { OK, MISSING, MALFORMED };

// A kHz value file of cpufreq, as MHz.
Read readMhz(const std::string& path, uint32_t& mhz) {
    // mhz is written only on OK. The first line alone is looked at, and trailing blanks or line
    // ends are dropped before the digits are checked.
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return Read::MISSING;
    std::string text;
    std::getline(in, text);
    if (text.size() > 32) return Read::MALFORMED;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text.empty()) return Read::MALFORMED;
    uint64_t khz = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return Read::MALFORMED;
        khz = khz * 10 + static_cast<uint64_t>(c - '0');
        // Tested after every digit, so khz cannot wrap in 64 bits however long the text is, and
        // the quotient below fits 32 bits.
        if (khz > UINT64_C(4294967295) * 1000) return Read::MALFORMED;
    }
    // Truncates: 2899999 kHz gives 2899 MHz.
    mhz = static_cast<uint32_t>(khz / 1000);
    return Read::OK;
}

}  // namespace

int readProcessorFrequencies(const std::string& sysRoot, uint32_t count,
                             std::vector<ProcessorFrequency>& result) {
    result.clear();
    if (count == 0 || count > MAX_PROCESSORS) return EINVAL;
    std::string root = sysRoot;
    if (root.empty() || root.back() != '/') root.push_back('/');
    for (uint32_t n = 0; n < count; ++n) {
        std::string dir = root + "devices/system/cpu/cpu" + std::to_string(n) + "/cpufreq/";
        ProcessorFrequency frequency;
        frequency.number = n;
        Read nominal = readMhz(dir + "base_frequency", frequency.maxMhz);
        // The fallback is for a missing file only; a malformed base_frequency ends in EINVAL.
        if (nominal == Read::MISSING) nominal = readMhz(dir + "cpuinfo_max_freq", frequency.maxMhz);
        if (nominal == Read::MISSING) return n == 0 ? ENOENT : ENODATA;
        if (nominal == Read::MALFORMED) return EINVAL;
        // Informational values: a missing or malformed one stays 0.
        if (readMhz(dir + "scaling_cur_freq", frequency.currentMhz) != Read::OK) frequency.currentMhz = 0;
        if (readMhz(dir + "scaling_max_freq", frequency.mhzLimit) != Read::OK) frequency.mhzLimit = 0;
        result.push_back(frequency);
    }
    return 0;
}

Clock& Clock::system() {
    static Clock instance;
    return instance;
}

int64_t Clock::nowMicros() {
    timespec now;
    // A failure gives 0 here, not the -1 of the two clocks below.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t Clock::monotonicNanos() {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t Clock::threadCpuTimeNanos() {
    timespec now;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return -1;
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The qualifier is needed: the bare name would find this member, which would call itself without
// end.
uint64_t Clock::readTimestampCounter() { return platform::readTimestampCounter(); }

bool Clock::readPerformanceCounter(uint32_t counter, uint64_t& value) {
    return platform::readPerformanceCounter(counter, value);
}

void Clock::sleepMicros(int64_t micros) {
    if (micros <= 0) return;
    // 2500000 microseconds become 2 seconds and 500000000 nanoseconds, as tv_nsec must stay below
    // one second.
    timespec remaining{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000L};
    // nanosleep stores the time left in remaining, so a sleep broken by a signal goes on with the
    // rest instead of starting over.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

uint32_t Clock::getProcessorCount() {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 && count <= INT32_MAX ? static_cast<uint32_t>(count) : 0;
}

int Clock::readProcessorFrequencies(std::vector<ProcessorFrequency>& result) {
    return platform::readProcessorFrequencies("/sys/", getProcessorCount(), result);
}

}  // namespace platform
