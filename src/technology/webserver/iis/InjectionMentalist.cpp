/*
 * Learns per file extension whether responses get injected, and answers later requests of that
 * extension from what it learned. shouldApplySpeedup asks the fixed lists first and then the
 * extension's entry, while reportInjection raises that entry's flag. Both hold the mutex for their
 * whole run; the private helpers take no lock and count on the caller's. Entries are made on first
 * use with the flag down and live until the object is destroyed.
 */
#include "technology/webserver/iis/InjectionMentalist.h"

#include <apr_time.h>

#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/ArrayList.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/RandomGenerator.h"

namespace technology::iis {

namespace {

constexpr uint64_t DEBUG_DISABLE_IIS_INJECTION_SPEEDUP = 0x2000;
constexpr const char* EXPECTED = "expected: a comma-separated list of <extension>:{always|never|auto}";

int64_t systemNow() { return static_cast<int64_t>(apr_time_now()); }

}  // namespace

void parseInjectionSpeedup(util::Log* log, const util::String& setting, util::StringHashSet& always,
                           util::StringHashSet& never) {
    always.clear();
    never.clear();
    util::ArrayList<util::String> pieces;
    setting.split(',', true, pieces);
    for (uint64_t i = 0; i < pieces.size(); ++i) {
        const util::String& piece = pieces.get(i);
        const int32_t colon = piece.indexOf(':');
        if (colon < 0) {
            if (log != nullptr) {
                log->log(util::Log::WARNING, "Invalid IISInjectionSpeedup configuration: '%s', %s (':' not found in '%s')",
                         setting.c_str(), EXPECTED, piece.c_str());
            }
            continue;
        }
        // For ".aspx:Always" the colon is at 5, the extension becomes "aspx" and the value
        // "Always" puts it into always.
        util::String extension = piece.substring(0, colon);
        if (extension.startsWith(".")) extension = extension.substring(1);
        const util::String value = piece.substring(colon + 1);
        if (value.equalsIgnoreCase("always")) {
            always.add(extension);
        } else if (value.equalsIgnoreCase("never")) {
            // An extension may land in both sets; for "js:never,js:always" shouldApplySpeedup
            // answers true, because it asks always first.
            never.add(extension);
        } else if (!value.equalsIgnoreCase("auto") && log != nullptr) {
            log->log(util::Log::WARNING, "Invalid IISInjectionSpeedup configuration: '%s', %s (unknown setting '%s')",
                     setting.c_str(), EXPECTED, value.c_str());
        }
    }
}

// The pool comes first because the mutex and the map are built on it. Neither set may be null, as
// the lookups dereference them unchecked.
InjectionMentalist::InjectionMentalist(util::RandomGenerator& random, std::unique_ptr<util::StringHashSet> always,
                                       std::unique_ptr<util::StringHashSet> never, Clock clock)
    : pool_(static_cast<apr_pool_t*>(nullptr), "InjectionMentalist"),
      mutex_(pool_, "InjectionMentalist"),
      entries_(pool_, false, "InjectionMentalist"),
      always_(std::move(always)),
      never_(std::move(never)),
      random_(&random),
      clock_(clock ? std::move(clock) : Clock(systemNow)) {}

// The map holds plain pointers, so the entries are deleted here, before the map itself goes.
InjectionMentalist::~InjectionMentalist() {
    for (auto at = entries_.iterator(); at.hasNext();) delete at.next()->value;
}

bool InjectionMentalist::decidedByList(const util::String& extension) const {
    return always_->contains(extension) || never_->contains(extension);
}

// Lowers the flag and draws a new deadline; the random part spreads the deadlines of extensions
// that were first seen together.
void InjectionMentalist::reset(ExtensionEntry& entry, int64_t now) {
    uint8_t bytes[8];
    entry.random->nextBytes(bytes, sizeof(bytes));
    uint64_t raw = 0;
    for (int i = 7; i >= 0; --i) raw = (raw << 8) | bytes[i];
    const int64_t r = static_cast<int64_t>(raw);
    // |r| of the smallest value does not exist; its remainder is taken from its unsigned form.
    const uint64_t magnitude = r < 0 ? 0 - raw : raw;
    // With a period of 300,000,000 and r = -1 the magnitude is 1, so the deadline is now +
    // 300,000,001. The remainder stays below the period, which keeps the wait under 600 s.
    entry.nextReset = now + entry.period + static_cast<int64_t>(magnitude % static_cast<uint64_t>(entry.period));
    entry.applySpeedup = false;
}

InjectionMentalist::ExtensionEntry& InjectionMentalist::entryFor(const util::String& extension, int64_t now) {
    auto* found = entries_.get(extension);
    if (found != nullptr) return *found->value;
    auto* entry = new ExtensionEntry();
    entry->extension = extension;
    entry->period = static_cast<int64_t>(period_) * 1000000;
    entry->random = random_;
    reset(*entry, now);
    entries_.put(extension, entry);
    return *entry;
}

bool InjectionMentalist::shouldApplySpeedup(const util::String& extension) {
    util::AutoLock<util::Mutex> guard(mutex_);
    // The debug flag wins even over the always list.
    if (ws::isDebugFlagSet(DEBUG_DISABLE_IIS_INJECTION_SPEEDUP)) return false;
    if (always_->contains(extension)) return true;
    if (never_->contains(extension)) return false;
    const int64_t now = clock_();
    ExtensionEntry& entry = entryFor(extension, now);
    if (now > entry.nextReset) reset(entry, now);
    return entry.applySpeedup;
}

void InjectionMentalist::reportInjection(const util::String& extension, bool injected) {
    util::AutoLock<util::Mutex> guard(mutex_);
    if (ws::isDebugFlagSet(DEBUG_DISABLE_IIS_INJECTION_SPEEDUP) || decidedByList(extension)) return;
    ExtensionEntry& entry = entryFor(extension, clock_());
    // One injected response is enough: a later report of false does not lower the flag, only reset
    // does.
    if (!entry.applySpeedup) entry.applySpeedup = injected;
}

}  // namespace technology::iis
