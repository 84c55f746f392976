/*
 * Gathers the processes that match a semicolon-separated pattern. setPattern turns the text into
 * patterns_; getMetrics runs collect, and addProcess files matching processes in processes_, which
 * getMetrics moves into record_ and on to the caller. mutex_ guards this shared state: the pattern
 * methods and getMetrics take it themselves, addProcess does not.
 */
#include "util/ProcessMetrics.h"

#include <exception>
#include <utility>

#include "util/ArrayList.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/MetricsOwner.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"

namespace util {

namespace {

// Releases a mutex that tryLock took.
class HeldMutex {
public:
    // The mutex must already be locked by this thread, since nothing is locked here; the
    // destructor then releases it on every way out of the scope.
    explicit HeldMutex(Mutex* mutex) : mutex_(mutex) {}
    ~HeldMutex() { mutex_->unlock(); }
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;

private:
    Mutex* mutex_;
};

}  // namespace

// The initialiser of pool_ reads owner_, so owner_ must be declared before pool_ in the class.
ProcessMetrics::ProcessMetrics(std::unique_ptr<MetricsOwner> owner, bool available)
    : owner_(std::move(owner)),
      pool_(owner_ != nullptr ? owner_->getPool() : static_cast<apr_pool_t*>(nullptr),
            "ProcessMetrics_mpMemoryPool"),
      available_(available) {
    mutex_ = new Mutex(pool_.getPool(), "ProcessMetricsMutex");
    if (!available_ && Log::isLoggable(getLog(), Log::INFO)) {
        getLog()->log(Log::INFO,
                      "ProcessMetrics: Implementation of platform specific process metrics not available!");
    }
}

// Deleted in the body, while pool_, from which the mutex was made, still exists.
ProcessMetrics::~ProcessMetrics() { delete mutex_; }

void ProcessMetrics::shutdown() {}

void ProcessMetrics::completeProcessInfo(ProcessInfo&) {}

// This default fails with a text, which getMetrics stores as the record's error and logs as a
// warning.
bool ProcessMetrics::collect(String& error) {
    error = "Process metrics not implemented for current architecture!";
    return false;
}

bool ProcessMetrics::setPattern(const String& pattern) {
    if (!available_) return false;
    Log* log = getLog();
    // The wait is bounded because getMetrics holds the mutex for a whole collection. On a time-out
    // the new pattern is dropped and the old one stays in force.
    if (mutex_->tryLock(PATTERN_LOCK_TIMEOUT_MICROS) != 0) {
        if (Log::isLoggable(log, Log::WARNING)) {
            log->log(Log::WARNING,
                     "ProcessMetrics: Unable to acquire mutex - applying new pattern is ignored! "
                     "(Collecting process metrics took too long or  is blocked?)");
        }
        return false;
    }
    HeldMutex held(mutex_);
    try {
        // Parsing fills a local set, so an exception while splitting leaves the pattern in force
        // untouched. An empty pattern gives an empty set, which makes hasPattern false and stops
        // collection.
        Set<String> parsed;
        if (!pattern.isEmpty()) {
            ArrayList<String> elements;
            pattern.split(';', true, elements);
            for (uint64_t i = 0; i < elements.size(); ++i) {
                // Empty elements are skipped: "a;;b" gives just a and b.
                if (!elements.get(i).isEmpty()) parsed.put(elements.get(i));
            }
        }
        String text(pattern);
        patterns_ = parsed;
        record_.processPatternString = text;
    } catch (const std::exception& e) {
        if (Log::isLoggable(log, Log::WARNING)) {
            log->log(Log::WARNING, "ProcessMetrics: Exception parsing process filter pattern: %s",
                     e.what());
        }
        return false;
    }
    if (Log::isLoggable(log, Log::INFO)) {
        if (patterns_.isEmpty()) {
            log->logAligned(Log::INFO, 30, "Process metrics pattern", "%s", "not set");
        } else {
            String quoted = String("'") + record_.processPatternString + String("'");
            log->logAligned(Log::INFO, 30, "Process metrics pattern", "%s", quoted.c_str());
        }
    }
    return true;
}

bool ProcessMetrics::hasPattern() {
    if (!available_) return false;
    // getMetrics calls this while it holds mutex_, so the mutex must let its owner lock it again.
    AutoLock<Mutex> guard(mutex_);
    return !patterns_.isEmpty();
}

Set<String> ProcessMetrics::getPatterns() {
    AutoLock<Mutex> guard(mutex_);
    return patterns_;
}

void ProcessMetrics::getMetrics(ProcessMetricRecord& out) {
    AutoLock<Mutex> guard(mutex_);
    Log* log = getLog();
    // After the reset, a call without a pattern delivers the error "Metric value not set!". When
    // metrics are not available the reset is skipped, so the record keeps the "not supported"
    // error from its constructor.
    if (available_) {
        processes_.clear();
        record_.processInfo.reset();
    }
    if (hasPattern()) {
        TimeProvider* time = owner_ != nullptr ? owner_->getTimeProvider() : nullptr;
        const int64_t ticks = time != nullptr ? time->getTicks() : 0;
        // Negative ticks become 0; a plain cast would turn -1 into 18446744073709551615.
        record_.timestamp = ticks > 0 ? static_cast<uint64_t>(ticks) : 0;
        String error;
        bool collected = false;
        try {
            collected = collect(error);
        } catch (const std::exception& e) {
            error = e.what();
            processes_.clear();
        }
        if (collected) {
            // setValue also clears the error that the reset above put in place.
            record_.processInfo.setValue(std::move(processes_));
            if (isDebugEnabled() && Log::isLoggable(log, Log::FINE)) {
                log->log(Log::FINE, "Sending ProcessMetrics: %s", record_.toString().c_str());
            }
        } else {
            record_.processInfo.setError(error);
            if (Log::isLoggable(log, Log::WARNING)) {
                log->log(Log::WARNING, "ProcessMetrics: Error in collecting process count metric: '%s'",
                         error.c_str());
            }
        }
    }
    // out gets a copy of the record, except that the processes are handed over rather than
    // copied: the next collection starts from an empty map anyway.
    out.timestamp = record_.timestamp;
    out.processPatternString = record_.processPatternString;
    // Copied, not moved: without available metrics, record_ must deliver the same error on each
    // call.
    out.processInfo.error = record_.processInfo.error;
    out.processInfo.hasError = record_.processInfo.hasError;
    out.processInfo.processes = std::move(record_.processInfo.processes);
}

// Reads patterns_ and writes processes_ without locking, so the caller must hold mutex_, as
// getMetrics does around collect.
void ProcessMetrics::addProcess(ProcessInfo& info) {
    // Runs before the checks below because it takes info by reference and may change the fields
    // they test.
    completeProcessInfo(info);
    Log* log = getLog();
    const bool debug = isDebugEnabled() && Log::isLoggable(log, Log::DEBUG);
    if (info.pid < 0) {
        if (debug) log->log(Log::DEBUG, "Process ignored - invalid PID: %s", info.toString().c_str());
        return;
    }
    Set<String> matched;
    if (matchPatterns(info.name, patterns_, matched)) {
        info.matchedPatterns = std::move(matched);
        processes_.put(info.pid, info);
    }
    // The name and the command line are matched separately. When both match, the elements found
    // here replace those found for the name, and the entry is stored under the same process id.
    if (matchPatterns(info.commandLine, patterns_, matched)) {
        info.matchedPatterns = std::move(matched);
        processes_.put(info.pid, info);
    }
    if (debug) log->log(Log::DEBUG, "Process found: %s", info.toString().c_str());
}

bool ProcessMetrics::matchPatterns(const String& text, const Set<String>& patterns,
                                   Set<String>& result) {
    // Needed because addProcess passes the same set twice, the second time possibly after its
    // contents were moved away.
    result.clear();
    for (Set<String>::Iterator it(patterns); it.hasNext();) {
        const String& element = it.next();
        // There is no stop at the first hit, so result names every element that matches.
        if (text.matchesWildcard(element, false, true)) result.put(element);
    }
    return !result.isEmpty();
}

bool ProcessMetrics::isDebugEnabled() const {
    return owner_ != nullptr && owner_->isDebugEnabled(MetricsOwner::DEBUG_PROCESS_METRICS);
}

// Null without an owner, so the callers here ask Log::isLoggable before they use the result.
Log* ProcessMetrics::getLog() const { return owner_ != nullptr ? owner_->getLog() : nullptr; }

}  // namespace util
