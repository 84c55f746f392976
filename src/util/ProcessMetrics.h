// The processes of the machine that the collector's pattern selects.
//
// The pattern is a ";"-separated list of wildcard elements ("*" any run, "?" one character,
// case significant); a process is kept when an element occurs anywhere in its name or command
// line. Each collection starts from an empty map, so an ended process is simply absent.
//
// Threads: setPattern runs on the controller thread, getMetrics and hasPattern on the event
// sender's timer thread. One re-entrant mutex guards the patterns, the working map and the record;
// getMetrics holds it for a whole collection, setPattern waits for it at most 5 seconds.
#pragma once

#include <cstdint>
#include <memory>

#include "util/AprPool.h"
#include "util/Map.h"
#include "util/MetricsOwner.h"
#include "util/ProcessInfo.h"
#include "util/ProcessMetricRecord.h"
#include "util/Set.h"
#include "util/String.h"

namespace util {

class Log;
class Mutex;

class ProcessMetrics {
public:
    // How long setPattern waits for a running collection.
    static constexpr int64_t PATTERN_LOCK_TIMEOUT_MICROS = 5000000;

    // owner may be null (nothing logged, no debug flags, time stamps 0).
    // available false means the platform has no implementation: nothing is ever collected.
    // Throws AprException or std::bad_alloc when the pool or the mutex cannot be made.
    ProcessMetrics(std::unique_ptr<MetricsOwner> owner, bool available);
    virtual ~ProcessMetrics();

    ProcessMetrics(const ProcessMetrics&) = delete;
    ProcessMetrics& operator=(const ProcessMetrics&) = delete;

    // Called when the agent stops its metrics; nothing here.
    virtual void shutdown();
    // Called first for every process of a snapshot; nothing here.
    virtual void completeProcessInfo(ProcessInfo& info);
    // Fills the working map through addProcess; false with error set when the processes cannot
    // be listed. Called by getMetrics under the mutex.
    virtual bool collect(String& error);

    // Parses pattern and makes it the one in force. False when not available, when the mutex
    // could not be taken within 5 seconds, or when parsing failed; the previous pattern then stays.
    bool setPattern(const String& pattern);
    // Whether a pattern with at least one element is in force; false when not available.
    bool hasPattern();
    // Collects when a pattern is set and copies the record into out. Blocks on the mutex.
    void getMetrics(ProcessMetricRecord& out);
    // Matches one process against the patterns and keeps a copy when it matches (the elements of
    // its command line win over those of its name). Called by collect under the mutex.
    void addProcess(ProcessInfo& info);

    // A copy of the parsed pattern elements, under the mutex.
    Set<String> getPatterns();
    bool isAvailable() const { return available_; }

    // Clears result, then puts every element of patterns that occurs in text; whether any did.
    static bool matchPatterns(const String& text, const Set<String>& patterns, Set<String>& result);

protected:
    bool isDebugEnabled() const;
    Log* getLog() const;

private:
    std::unique_ptr<MetricsOwner> owner_;
    AprPool pool_;
    Set<String> patterns_;
    Map<int32_t, ProcessInfo> processes_;
    Mutex* mutex_ = nullptr;
    ProcessMetricRecord record_;
    const bool available_;
};

}  // namespace util
