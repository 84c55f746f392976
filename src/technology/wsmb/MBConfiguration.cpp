/*
 * Applies named settings to the broker's debug flags and agent options, and hands the
 * propagate-node filter to the flow threads. Each setOption handles its own names and passes the
 * rest to its base class. The filter and its revision change together under the write lock, which
 * lets a reader compare revisions first and take the read lock only when there is something new.
 * The configuration installs both sets in its constructor, and the typed getters rely on that.
 */
#include "technology/wsmb/MBConfiguration.h"

#include <cstring>

#include "util/Log.h"
#include "util/SecretMasking.h"
#include "util/String.h"

namespace technology::wsmb {

namespace {

constexpr const char* WSMB_SUFFIX = "WSMBNative";

// The length test keeps the pointer from starting before the name. For the 36-character filter
// option and the 10-character suffix, the comparison begins at offset 26. Neither argument may be
// null.
bool endsWith(const char* name, const char* suffix) {
    const size_t length = std::strlen(name);
    const size_t suffixLength = std::strlen(suffix);
    return length >= suffixLength && std::strcmp(name + length - suffixLength, suffix) == 0;
}

// Holds the read lock for a scope, so it is released even when copying the filter throws. Copying
// is disabled because a second object would unlock again.
class ReadLock {
public:
    explicit ReadLock(util::AtomicReadWriteLock& lock) : lock_(lock) { lock_.readLock(); }
    ~ReadLock() { lock_.readUnlock(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    util::AtomicReadWriteLock& lock_;
};

// The exclusive counterpart: while one exists, no reader can be copying the filter.
class WriteLock {
public:
    explicit WriteLock(util::AtomicReadWriteLock& lock) : lock_(lock) { lock_.lock(); }
    ~WriteLock() { lock_.unlock(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    util::AtomicReadWriteLock& lock_;
};

}  // namespace

MBDebugFlags::MBDebugFlags(util::Log* log) : agent::DebugFlags(log) {}

MBDebugFlags::~MBDebugFlags() = default;

// For the broker's own names only value counts: "TRUE" sets the flag, while "1" or null clears it,
// even for a flag that starts as true. The flag argument matters to the base class alone.
bool MBDebugFlags::setOption(const char* name, const char* value, bool flag) {
    if (name == nullptr) return agent::DebugFlags::setOption(name, value, flag);
    // Paired by position with names below: a new flag needs its entry at the same index in both
    // arrays.
    agent::DebugFlag* const flags[] = {&debugDumpToPathWSMBNative,
                                       &debugDumpToLogWSMBNative,
                                       &debugChainletWSMBNative,
                                       &debugIgnoreEmptyHTTPRequestsNative,
                                       &debugDisablePropagateNodesMonitoringWSMBNative,
                                       &debugMessageFlowWSMBNative,
                                       &debugUseGenericApiWSMBNative};
    static const char* const names[] = {"debugDumpToPathWSMBNative",
                                        "debugDumpToLogWSMBNative",
                                        "debugChainletWSMBNative",
                                        "debugIgnoreEmptyHTTPRequestsNative",
                                        "debugDisablePropagateNodesMonitoringWSMBNative",
                                        "debugMessageFlowWSMBNative",
                                        "debugUseGenericApiWSMBNative"};
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
        if (std::strcmp(name, names[i]) == 0) {
            flags[i]->set(util::String(value != nullptr ? value : "").equalsIgnoreCase("true"));
            return true;
        }
    }
    return agent::DebugFlags::setOption(name, value, flag);
}

MBAgentOptions::MBAgentOptions(util::Log* log) : agent::AgentOptions(log) {}

MBAgentOptions::~MBAgentOptions() = default;

bool MBAgentOptions::setOption(const char* name, const char* value, bool flag) {
    // The null test comes first because endsWith cannot take a null name.
    if (name == nullptr || !endsWith(name, WSMB_SUFFIX)) return agent::AgentOptions::setOption(name, value, flag);
    if (value == nullptr) value = "";
    util::Log* log = getLog();
    if (std::strcmp(name, PROPAGATE_NODES_FILTER) == 0) {
        // Parsed before locking, so flow threads wait only for the assignment.
        util::PatternList filter{util::String(value)};
        {
            WriteLock locked(lock_);
            propagateNodesFilter_ = filter;
            // Raised while the lock is still held, so a reader under the read lock finds filter
            // and revision belonging together.
            filterRevision_.fetch_add(1, std::memory_order_release);
        }
        if (util::Log::isLoggable(log, util::Log::INFO)) {
            // The local filter is used for logging, since the lock is already released. A value
            // without usable patterns has still replaced the previous filter.
            if (filter.getPatterns().size() > 0) {
                log->log(util::Log::INFO,
                         "[MBAgentOptions] Updated node filter list to %s -> propagate node filter activated",
                         filter.toString(false).c_str());
            } else {
                log->log(util::Log::INFO,
                         "[MBAgentOptions] No valid node filter string found in '%s' -> propagate node filter "
                         "deactivated",
                         value);
            }
        }
        return true;
    }
    if (util::Log::isLoggable(log, util::Log::WARNING)) {
        // The value is masked by name before it reaches the log.
        log->log(util::Log::WARNING, "[MBAgentOptions] Invalid agent option: %s='%s'", name,
                 util::maskPropertyValue(name, value).c_str());
    }
    return false;
}

// The returned copy is complete before the lock is released.
util::PatternList MBAgentOptions::getPropagateNodesFilter() {
    ReadLock locked(lock_);
    return propagateNodesFilter_;
}

// Filter and revision must come from the same earlier call, or revision must be
// NO_FILTER_REVISION; otherwise an outdated filter could pass as current.
void MBAgentOptions::copyPropagateNodesFilter(util::PatternList& filter, uint64_t& revision) {
    if (filterRevision_.load(std::memory_order_acquire) == revision) return;
    ReadLock locked(lock_);
    filter = propagateNodesFilter_;
    // Read again under the lock, since another set may have come in after the check. Holding 4, a
    // caller may see 5 and then wait while 6 is stored: it copies filter 6 and must note 6.
    // Relaxed order is enough because the lock keeps writers out.
    revision = filterRevision_.load(std::memory_order_relaxed);
}

MBConfiguration::MBConfiguration(util::Log* log) : agent::Configuration(log, util::String("qvwsmbagent")) {
    // Ownership of both sets passes to the base class, which already has its own sets by then.
    replaceOptionSets(std::make_unique<MBDebugFlags>(log), std::make_unique<MBAgentOptions>(log));
}

MBConfiguration::~MBConfiguration() = default;

// The cast is unchecked: it holds as long as debugFlags_ is the set installed by the constructor.
// The same goes for the options below.
MBDebugFlags* MBConfiguration::getMBDebugFlags() const { return static_cast<MBDebugFlags*>(debugFlags_); }

MBAgentOptions* MBConfiguration::getMBAgentOptions() const { return static_cast<MBAgentOptions*>(agentOptions_); }

}  // namespace technology::wsmb
