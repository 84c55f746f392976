/*
 * Splits the CPU time of threads into agent work and other work, in maps keyed by thread id.
 * updateCurrentThread stores an absolute reading, whereas a ThreadTimer takes one reading at each
 * end of an interval and hands both to bookInterval. printThreadTimings joins these maps with the
 * descriptions into one text and logs it. Standard exceptions caught on these paths cost a
 * measurement, a description or a table, but do not reach the caller.
 */
#include "util/CpuConsumption.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstdarg>
#include <cstdio>
#include <new>

#include "platform/Clock.h"
#include "platform/ProcessTimes.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"
#include "util/TimeProvider.h"
#include "util/TimeUnits.h"

namespace util {

namespace {

// Declared apart from its definition because GCC does not accept the attribute on a definition; it
// lets the compiler check the arguments against the format.
void appendFormatted(String& text, const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));

// The C library's conversions (the table uses "%lf").
void appendFormatted(String& text, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so n can exceed the buffer: for
    // 600 only the 511 bytes that were written are appended. A negative n means a failed
    // conversion, and nothing is appended.
    if (n > 0) text.append(String(line, n < static_cast<int>(sizeof(line)) ? n : static_cast<int>(sizeof(line)) - 1));
}

double seconds(int64_t nanos) { return static_cast<double>(nanos) / static_cast<double>(NANOS_PER_SECOND); }

}  // namespace

// The mutex and the maps are created in pool_, which is therefore declared before them: members
// are built in that order and destroyed in reverse, so the pool outlives its users.
CpuConsumption::CpuConsumption(Owner* owner)
    : pool_(static_cast<apr_pool_t*>(nullptr), "ThreadMetricsMemoryPool"),
      owner_(owner),
      mutex_(pool_.getPool(), "CpuConsumptionMutex"),
      agentTimes_(pool_.getPool(), false, "CpuConsumption_agentTimes"),
      otherTimes_(pool_.getPool(), false, "CpuConsumption_otherTimes"),
      descriptions_(pool_.getPool(), false, "CpuConsumption_descriptions") {}

CpuConsumption::~CpuConsumption() { delete ownedOwner_; }

void CpuConsumption::adoptOwner(Owner* owner) { ownedOwner_ = owner; }

bool CpuConsumption::isEnabled() { return owner_ != nullptr && owner_->isTimingEnabled(); }

int64_t CpuConsumption::getCurrentThreadTimes(Times& out) {
    TimeProvider* provider = owner_ != nullptr ? owner_->getTimeProvider() : nullptr;
    int64_t nanos = provider != nullptr ? provider->getThreadCpuTime() : -1;
    // A missing provider and one that returns a negative value are handled alike. If the platform
    // clock fails as well, the time becomes 0, which ThreadTimer::stop takes as a sign that there
    // was no usable start.
    if (nanos < 0) nanos = platform::Clock::system().threadCpuTimeNanos();
    out.gcp = nanos < 0 ? 0 : nanos;
    out.assist = 0;
    out.eligible = 0;
    return out.total();
}

void CpuConsumption::registerCurrentThread(const String& description) {
    if (description.isEmpty()) return;
    try {
        AutoLock<Mutex> guard(&mutex_);
        uint32_t threadId = getCurrentThreadId();
        HashMap<uint32_t, String>::Entry* entry = descriptions_.getEntry(threadId);
        if (entry == nullptr) {
            descriptions_.put(threadId, description);
            return;
        }
        // The first description stays and a different one is only logged. isEnabled also ensures
        // that owner_ is not null before its log is asked for.
        if (isEnabled() && !entry->value.equals(description)) {
            Log* log = owner_->getLog();
            if (Log::isLoggable(log, Log::DEBUG)) {
                log->log(Log::DEBUG,
                         "CpuConsumption: Change description from '%s' to '%s' is ignored for thread [%08x]",
                         entry->value.c_str(), description.c_str(), threadId);
            }
        }
    } catch (const std::exception&) {
        // Out of memory: the thread stays without description.
    }
}

void CpuConsumption::updateCurrentThread() {
    if (!isEnabled()) return;
    Times now;
    getCurrentThreadTimes(now);
    try {
        AutoLock<Mutex> guard(&mutex_);
        // This is the thread's CPU time so far, not an interval to be added as in bookInterval.
        agentTimes_.put(getCurrentThreadId(), now);
    } catch (const std::exception&) {
    }
}

// Needs mutex_ held by the caller. For example, a first interval from 100 to 130 books 30 as agent
// time and 100 as other time. A second from 200 to 250 raises the agent time to 80 and sets the
// other time to 250 - 80 = 170, which is the 100 before the first interval and the 70 between the
// two.
void CpuConsumption::bookInterval(uint32_t threadId, const Times& start, const Times& now) {
    Times delta = now - start;
    Times agentTotal = delta;
    TimesMap::Entry* agentEntry = agentTimes_.getEntry(threadId);
    if (agentEntry != nullptr) {
        agentEntry->value = agentEntry->value + delta;
        agentTotal = agentEntry->value;
    } else {
        agentTimes_.put(threadId, delta);
    }
    TimesMap::Entry* otherEntry = otherTimes_.getEntry(threadId);
    if (otherEntry != nullptr) {
        // Recomputed from the absolute reading rather than added up, so the time between two
        // intervals is included without having been measured.
        otherEntry->value = now - agentTotal;
    } else {
        // With no agent time booked earlier, now - delta is just start: all that the thread used
        // before its first interval.
        otherTimes_.put(threadId, start);
    }
}

template <typename Map, typename Value>
bool CpuConsumption::findEntry(const Map& map, uint32_t threadId, Value& out) const {
    // The value is copied while the lock is held, because another thread may change the entry as
    // soon as it is released. Without an entry, out keeps its old value.
    AutoLock<Mutex> guard(&mutex_);
    auto* entry = map.getEntry(threadId);
    if (entry == nullptr) return false;
    out = entry->value;
    return true;
}

bool CpuConsumption::findAgentTimes(uint32_t threadId, Times& out) const {
    return findEntry(agentTimes_, threadId, out);
}

bool CpuConsumption::findOtherTimes(uint32_t threadId, Times& out) const {
    return findEntry(otherTimes_, threadId, out);
}

bool CpuConsumption::findDescription(uint32_t threadId, String& out) const {
    return findEntry(descriptions_, threadId, out);
}

// Writes one row for each thread in map and then a row of sums. A thread that never registered
// shows "-" as its description. The total column is gcp + assist; eligible is left out since it is
// already part of gcp.
void CpuConsumption::appendSection(String& text, const TimesMap& map, const char* mark) {
    Times sum;
    int64_t totalSum = 0;
    int number = 0;
    for (TimesMap::Iterator it = map.iterator(); it.hasNext();) {
        TimesMap::Entry* entry = it.next();
        HashMap<uint32_t, String>::Entry* description = descriptions_.getEntry(entry->key);
        const Times& t = entry->value;
        appendFormatted(text, "%2d. [%08x] %-28s %20.6lf%20.6lf%20.6lf%20.6lf\n", ++number, entry->key,
                        description != nullptr ? description->value.c_str() : "-", seconds(t.gcp),
                        seconds(t.eligible), seconds(t.assist), seconds(t.total()));
        sum = sum + t;
        totalSum += t.total();
    }
    appendFormatted(text, "%6s%-18s %-18s %20.6lf%20.6lf%20.6lf%20.6lf\n", "", "Total thread time", mark,
                    seconds(sum.gcp), seconds(sum.eligible), seconds(sum.assist), seconds(totalSum));
}

void CpuConsumption::printThreadTimings() {
    if (!isEnabled()) return;
    try {
        char startTime[64] = "";
        apr_time_exp_t exploded;
        // APR counts time in microseconds, hence the conversion from milliseconds. If the local
        // time cannot be computed, startTime stays empty and the table is still written.
        if (apr_time_exp_lt(&exploded, apr_time_from_msec(owner_->getStartTime())) == APR_SUCCESS) {
            apr_size_t length = 0;
            apr_strftime(startTime, &length, sizeof(startTime), "%Y-%m-%d %H:%M:%S", &exploded);
        }
        String text;
        appendFormatted(text,
                        "\nQuorvanel thread timing metrics (seconds)\n(Agent startup time: %s)\n"
                        "%4s%-11s%-29s%15s%20s%20s%20s\n",
                        startTime, "", "ThreadID", "Description", "GCP", "Eligible", "Assist", "Total");
        Times process;
        int64_t processTotal = getProcessTimes(process);
        // Brings the printing thread's own agent entry up to date before the maps are read.
        updateCurrentThread();
        {
            // Held only while the maps are read; the text is logged after the mutex is released.
            AutoLock<Mutex> guard(&mutex_);
            appendSection(text, agentTimes_, "(quorvanel)");
            if (!otherTimes_.isEmpty()) appendSection(text, otherTimes_, "(non-quorvanel)");
        }
        appendFormatted(text, "%8s%-35s %20.6lf%20.6lf%20.6lf%20.6lf\n", "", "Total process time",
                        seconds(process.gcp), seconds(process.eligible), seconds(process.assist),
                        seconds(processTotal));
        Log* log = owner_->getLog();
        if (Log::isLoggable(log, Log::DEBUG)) log->logText(Log::DEBUG, text);
    } catch (const std::exception&) {
        // Out of memory while formatting: the table is skipped this time.
    }
}

CpuConsumption::ThreadTimer::ThreadTimer(CpuConsumption* consumption, bool force) : consumption_(consumption) {
    if (consumption_ == nullptr) return;
    // force measures even while timing is switched off. The clearing of consumption_ in the other
    // branch is what makes stop return at once.
    if (force || consumption_->isEnabled()) {
        consumption_->getCurrentThreadTimes(start_);
        threadId_ = getCurrentThreadId();
    } else {
        consumption_ = nullptr;  // nothing to book
    }
}

CpuConsumption::ThreadTimer::~ThreadTimer() { stop(); }

void CpuConsumption::ThreadTimer::stop() {
    if (consumption_ == nullptr) return;
    CpuConsumption* consumption = consumption_;
    // Cleared before the booking, so the destructor that runs after an explicit stop does not book
    // the interval again.
    consumption_ = nullptr;
    // A start of zero means that the thread's time could not be read. Booking from it would charge
    // the thread's whole life to the agent: with now at 5 seconds, all 5 would count.
    if (start_.gcp < 1 && start_.assist < 1 && start_.eligible < 1) return;
    Times now;
    consumption->getCurrentThreadTimes(now);
    try {
        AutoLock<Mutex> guard(&consumption->mutex_);
        consumption->bookInterval(threadId_, start_, now);
    } catch (const std::exception&) {
    }
}

// Only a reference is kept, so a processTimes that is passed in must outlive this object.
CpuConsumptionImpl::CpuConsumptionImpl(Owner* owner, platform::ProcessTimes* processTimes)
    : CpuConsumption(owner),
      processTimes_(processTimes != nullptr ? *processTimes : platform::ProcessTimes::system()) {}

CpuConsumptionImpl::~CpuConsumptionImpl() = default;

int64_t CpuConsumptionImpl::getProcessTimes(Times& out) {
    int64_t nanos = processTimes_.cpuTimeNanos();
    if (nanos < 0) return -1;
    out.gcp = nanos;
    out.assist = 0;
    out.eligible = 0;
    return out.gcp;
}

}  // namespace util
