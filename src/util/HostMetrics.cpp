/*
 * Hands out the last stored host values through getters that check them on the way, and guards the
 * filter rules with a mutex. Each metric group has an error slot: while it holds a text, the
 * group's getter logs that text and answers false; otherwise it copies the stored values, in
 * several groups corrects negative numbers, and logs the result. Filling the values and emptying
 * the slots is left to the measuring subclass, and must happen before a getter can succeed. The
 * getters take no lock themselves, while the filter calls do.
 */
#include "util/HostMetrics.h"

#include <apr_strings.h>

#include <cstdint>
#include <exception>
#include <utility>

#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace util {

namespace {

// In percentage points on either side of 100: sums from 99.25 to 100.75 pass, both ends included.
constexpr float CPU_TOLERANCE = 0.75f;

// -1 stays; any other negative value becomes the largest signed 64-bit value.
int64_t saturateNegative(int64_t value) { return value < 0 && value != -1 ? INT64_MAX : value; }

}  // namespace

HostMetrics::HostMetrics(std::unique_ptr<Owner> owner, apr_pool_t* pool)
    : ErrorProvider(SLOT_COUNT), owner_(std::move(owner)), filterRules_(*this, pool), mutex_(pool),
      physicalDisks_(16) {
    // Every group starts out failed, so one that a subclass never measures answers false instead
    // of handing out its initial -1 values.
    for (int32_t slot = 0; slot < SLOT_COUNT; ++slot) setErrorMessage(slot, NOT_IMPLEMENTED);
}

HostMetrics::~HostMetrics() {}

void HostMetrics::shutdown() {}

void HostMetrics::collectMetrics() {
    TimeProvider* time = owner_ != nullptr ? owner_->getTimeProvider() : nullptr;
    timeStamp_ = time != nullptr ? time->getTicks() : 0;
}

bool HostMetrics::isDebugging() {
    return owner_ != nullptr && owner_->isDebugEnabled() && Log::isLoggable(owner_->getLog(), Log::DEBUG);
}

void HostMetrics::debug(const char* format, ...) {
    // This test also covers a null owner_, which the plain dereference below relies on.
    if (!isDebugging()) return;
    va_list args;
    va_start(args, format);
    owner_->getLog()->vlog(Log::DEBUG, format, args);
    va_end(args);
}

// True means the slot holds an error, so getters answer false on it. The format needs exactly one
// %s, for the slot's text.
bool HostMetrics::reportError(int32_t slot, const char* format) {
    const char* text = getErrorMessage(slot);
    if (text == nullptr) return false;
    if (isDebugging()) owner_->getLog()->log(Log::DEBUG, format, text);
    return true;
}

bool HostMetrics::getCpuUsage(float& system, float& user, float& idle, float& wait) {
    // With an error already in the slot, the caller's four variables stay untouched. An error
    // found further down comes after the copy, so the caller then gets false together with the
    // rejected values.
    if (reportError(SLOT_CPU_USAGE, "hostmetrics (cpu) - error: %s")) return false;
    system = cpuUsage_[0];
    user = cpuUsage_[1];
    idle = cpuUsage_[2];
    wait = cpuUsage_[3];
    float sum = 0.0f;
    for (float value : cpuUsage_) {
        // -1 marks a share that was not measured; it is left out of the sum without being an
        // error. Shares of 20, 30 and 49.5 with a wait of -1 give 99.5 and pass.
        if (value == -1.0f) continue;
        // NaN fails this test too, so it never reaches the sum unnoticed.
        if (!(value >= 0.0f)) {
            setErrorMessage(SLOT_CPU_USAGE, "Invalid negative CPU usage");
            continue;
        }
        sum += value;
    }
    debug("hostmetrics (cpu) - %%user: %.1f, %%sys: %.1f, %%wait: %.1f, %%idle: %.1f", user, system,
          wait, idle);
    // If all four shares are -1 the sum stays 0 and is rejected here as well. The text remains in
    // the slot, so later calls stop at the first check until the slot is emptied.
    if (sum > 100.0f + CPU_TOLERANCE || sum < 100.0f - CPU_TOLERANCE) {
        setErrorMessage(SLOT_CPU_USAGE, "Total CPU utilization exceeded tolerance");
        debug("CPU utilization measures dropped. Exceeded the tolerance limit of %.2f%% (Total: %.4f%%)",
              CPU_TOLERANCE, sum);
    }
    reportError(SLOT_CPU_USAGE, "hostmetrics (cpu) - error: %s");
    return !hasError(SLOT_CPU_USAGE);
}

bool HostMetrics::getCpuLoad(float& load) {
    if (reportError(SLOT_CPU_LOAD, "hostmetrics (cpu load) - error: %s")) return false;
    load = cpuLoad_;
    // A load of -1 counts as not measured and is still answered with true if the slot is empty;
    // -0.5, for example, is an error.
    if (load < 0.0f && load != -1.0f) setErrorMessage(SLOT_CPU_LOAD, "negative load");
    debug("hostmetrics (cpu load) - %.2f", load);
    return !hasError(SLOT_CPU_LOAD);
}

bool HostMetrics::getMemory(int64_t& total, int64_t& available, int64_t& used) {
    if (reportError(SLOT_MEMORY, "hostmetrics (mem) - error: %s")) return false;
    // A negative other than -1 is taken as a size too large for the signed type: -4096 is reported
    // as INT64_MAX, while -1 still tells the caller that the value is unknown.
    total = saturateNegative(memory_[0]);
    available = saturateNegative(memory_[1]);
    used = saturateNegative(memory_[2]);
    debug("hostmetrics (mem) - total: %" APR_INT64_T_FMT ", avail: %" APR_INT64_T_FMT
          ", used: %" APR_INT64_T_FMT, total, available, used);
    return true;
}

bool HostMetrics::getSwap(int64_t& total, int64_t& available, int64_t& used) {
    if (reportError(SLOT_SWAP, "hostmetrics (swap) - error: %s")) return false;
    total = saturateNegative(swap_[0]);
    available = saturateNegative(swap_[1]);
    used = saturateNegative(swap_[2]);
    debug("hostmetrics (swap) - total: %" APR_INT64_T_FMT ", avail: %" APR_INT64_T_FMT
          ", used: %" APR_INT64_T_FMT, total, available, used);
    return true;
}

bool HostMetrics::getPageFaults(int64_t& count) {
    if (reportError(SLOT_PAGE_FAULTS, "hostmetrics (pagefaults) - error: %s")) return false;
    // Clears the sign bit rather than saturating, so a counter that ran past INT64_MAX goes on
    // counting from 0: INT64_MIN + 5 becomes 5. Saturating would freeze it at one value. A stored
    // -1 has no special meaning here and comes out as INT64_MAX.
    count = static_cast<int64_t>(static_cast<uint64_t>(pageFaults_) & static_cast<uint64_t>(INT64_MAX));
    debug("hostmetrics (pagefaults) - %" APR_INT64_T_FMT, count);
    return true;
}

bool HostMetrics::getNetworkInterfaces(ArrayList<NetworkInterface>& list) {
    if (reportError(SLOT_NETWORK, "hostmetrics (net) - error: %s")) return false;
    // The corrections below work on the caller's copy; the stored list keeps the raw values.
    list = networkInterfaces_;
    for (uint64_t i = 0; i < list.size(); ++i) {
        NetworkInterface& nic = list.get(i);
        // Unlike memory, the interface's own slot and not the value tells whether the speed is
        // known: -1 survives only with an error in that slot. The byte counters follow the same
        // rule, but wrap like the page faults instead of saturating.
        if (nic.speed < 0 && !nic.hasError(NetworkInterface::SLOT_SPEED)) nic.speed = INT64_MAX;
        if (!nic.hasError(NetworkInterface::SLOT_RECEIVED)) nic.received &= INT64_MAX;
        if (!nic.hasError(NetworkInterface::SLOT_TRANSMITTED)) nic.transmitted &= INT64_MAX;
        debug("hostmetrics (net '%s') - speed_bps: %" APR_INT64_T_FMT ", rx: %" APR_INT64_T_FMT
              ", tx: %" APR_INT64_T_FMT, nic.name, nic.speed, nic.received, nic.transmitted);
    }
    return true;
}

bool HostMetrics::getDisks(ArrayList<Disk>& list) {
    if (reportError(SLOT_DISKS, "hostmetrics (disk) - error: %s")) return false;
    list = disks_;
    for (uint64_t i = 0; i < list.size(); ++i) {
        Disk& disk = list.get(i);
        if (disk.total < 0 && !disk.hasError(Disk::SLOT_TOTAL)) disk.total = INT64_MAX;
        if (disk.available < 0 && !disk.hasError(Disk::SLOT_AVAILABLE)) disk.available = INT64_MAX;
        if (disk.used < 0 && !disk.hasError(Disk::SLOT_USED)) disk.used = INT64_MAX;
        debug("hostmetrics (disk '%s') - fstype: %s, total: %" APR_INT64_T_FMT ", avail: %" APR_INT64_T_FMT
              ", used: %" APR_INT64_T_FMT, disk.name, disk.fileSystemType, disk.total, disk.available,
              disk.used);
        // Missing I/O counters change only the debug line; the disk stays in the list and the call
        // still succeeds.
        const char* io = disk.getErrorMessage(Disk::SLOT_IO);
        if (io != nullptr) {
            debug("hostmetrics (diskIO: '%s') - error: %s", disk.name, io);
        } else {
            debug("hostmetrics (diskIO: '%s') - index: %d - writeBytes_p: %" APR_INT64_T_FMT
                  ", readBytes_p: %" APR_INT64_T_FMT ", write_p: %" APR_INT64_T_FMT
                  ", read_p: %" APR_INT64_T_FMT, disk.name, disk.diskNumber, disk.bytesWritten,
                  disk.bytesRead, disk.writeOperations, disk.readOperations);
        }
    }
    return true;
}

bool HostMetrics::getPhysicalDisks(ArrayList<PhysicalDisk>& list) {
    if (reportError(SLOT_PHYSICAL_DISKS, "hostmetrics (physicalDisk) - error: %s")) return false;
    // These counters are passed on exactly as stored, so -1 reaches the caller as not measured.
    list = physicalDisks_;
    for (uint64_t i = 0; i < list.size(); ++i) {
        const PhysicalDisk& disk = list.get(i);
        debug("hostmetrics (physicalDisk) - index: %d - writeBytes_p: %" APR_INT64_T_FMT
              ", readBytes_p: %" APR_INT64_T_FMT ", write_p: %" APR_INT64_T_FMT
              ", read_p: %" APR_INT64_T_FMT, disk.diskNumber, disk.bytesWritten, disk.bytesRead,
              disk.writeOperations, disk.readOperations);
    }
    return true;
}

bool HostMetrics::setFilterRules(const String& inclusions, const String& exclusions) {
    Log* log = owner_ != nullptr ? owner_->getLog() : nullptr;
    // A timed attempt keeps the calling thread from hanging behind a long collection pass. On a
    // timeout nothing has been touched yet, so the old rules and their cached decisions stay in
    // force.
    if (mutex_.tryLock(FILTER_RULES_LOCK_TIMEOUT_MICROS) != APR_SUCCESS) {
        if (log != nullptr) {
            log->log(Log::WARNING, "Unable to acquire mutex for updating inclusion/exclusion rules - "
                                   "collecting host metrics taking long or hanging?");
        }
        return false;
    }
    bool parsed = false;
    try {
        parsed = filterRules_.replace(inclusions, exclusions);
    } catch (const std::exception& error) {
        if (log != nullptr) log->log(Log::WARNING, "Exception parsing inclusion/exclusion rules: %s", error.what());
        parsed = false;
    }
    mutex_.unlock();
    return parsed;
}

bool HostMetrics::isDiskExcluded(const char* fileSystemType, const char* path) {
    // The lock spans the cache lookup, the matching and the storing of the decision. Without it, a
    // decision made from old rules could be stored just after a replacement emptied the cache, and
    // would then outlive those rules.
    AutoLock<Mutex> guard(&mutex_);
    return filterRules_.isDiskExcluded(fileSystemType, path);
}

bool HostMetrics::isNicExcluded(const char* name) {
    AutoLock<Mutex> guard(&mutex_);
    return filterRules_.isNicExcluded(name);
}

}  // namespace util
