// CPU time used by the agent's own threads, and by agent work on application threads.
//
// Agent threads register a description once and store their absolute CPU times once per round of
// their loop; agent work on application threads is measured with ThreadTimer. printThreadTimings
// writes the per-thread table, the totals and the process's CPU time into the log. Everything but
// the descriptions is off unless the owner's timing switch (the debug flag
// debugLogInternalCPUMetricsNative) is on; while off, the operations return at once.
//
// Threads: any thread may call any operation. The maps are touched only under the instance's
// re-entrant mutex; thread and process times are read outside it. Nothing is reported to callers
// and nothing throws from the per-round operations.
#pragma once

#include <cstdint>

#include "util/AprPool.h"
#include "util/HashMap.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace agent {
class BaseAgent;
}
namespace platform {
class ProcessTimes;
}

namespace util {

class Log;
class TimeProvider;

class CpuConsumption {
public:
    // Nanoseconds of CPU time. Only gcp is ever non-zero on this platform.
    struct Times {
        int64_t gcp = 0;       // on general processors
        int64_t assist = 0;    // on assist processors
        int64_t eligible = 0;  // part of gcp that could have run on an assist processor

        int64_t total() const { return gcp + assist; }
        Times operator+(const Times& o) const { return {gcp + o.gcp, assist + o.assist, eligible + o.eligible}; }
        Times operator-(const Times& o) const { return {gcp - o.gcp, assist - o.assist, eligible - o.eligible}; }
    };

    // What the accounting reads from its owner, at every call (the owner may create its log and
    // time provider after this object).
    class Owner {
    public:
        virtual ~Owner() = default;
        virtual bool isTimingEnabled() = 0;
        // Null: nothing is logged.
        virtual Log* getLog() = 0;
        // Null, or one that cannot measure threads: the platform clock is read instead.
        virtual TimeProvider* getTimeProvider() = 0;
        // Milliseconds since the epoch.
        virtual int64_t getStartTime() = 0;
    };

    // Measures the interval from construction to stop (or destruction) on the calling thread and
    // books it as agent time. Lives on that thread's stack.
    class ThreadTimer {
    public:
        // Starts when force is set or timing is enabled; otherwise books nothing.
        ThreadTimer(CpuConsumption* consumption, bool force);
        ~ThreadTimer();
        ThreadTimer(const ThreadTimer&) = delete;
        ThreadTimer& operator=(const ThreadTimer&) = delete;
        // Books the interval once; later calls do nothing.
        void stop();

    private:
        CpuConsumption* consumption_;
        Times start_;
        uint32_t threadId_ = 0;
    };

    // A new CpuConsumptionImpl reading agent's configuration, log, time provider and start-up
    // time; null when it cannot be made. agent outlives the result. Defined with the agent
    // library (agent/CpuConsumptionOwner.cpp), which this library does not link.
    static CpuConsumption* create(agent::BaseAgent* agent);

    // owner is not owned and outlives this object. Throws AprException or std::bad_alloc.
    explicit CpuConsumption(Owner* owner);
    virtual ~CpuConsumption();

    CpuConsumption(const CpuConsumption&) = delete;
    CpuConsumption& operator=(const CpuConsumption&) = delete;

    // The calling thread's CPU time into out.gcp (assist and eligible 0); returns the total.
    virtual int64_t getCurrentThreadTimes(Times& out);
    // The process's CPU time; -1 and out unchanged on failure.
    virtual int64_t getProcessTimes(Times& out) = 0;

    bool isEnabled();
    // Keeps the first non-empty description of the calling thread, whether timing is on or not.
    void registerCurrentThread(const String& description);
    // Stores the calling thread's absolute times as its agent time.
    void updateCurrentThread();
    // The timing table as one debug message.
    void printThreadTimings();

    // Copies of one thread's entries; false when there is none.
    bool findAgentTimes(uint32_t threadId, Times& out) const;
    bool findOtherTimes(uint32_t threadId, Times& out) const;
    bool findDescription(uint32_t threadId, String& out) const;

    // Takes ownership of owner, which must be the one given to the constructor (for create).
    void adoptOwner(Owner* owner);

private:
    using TimesMap = HashMap<uint32_t, Times>;

    // A copy of threadId's value in map, taken under mutex_; false when there is none.
    template <typename Map, typename Value>
    bool findEntry(const Map& map, uint32_t threadId, Value& out) const;
    // Under mutex_.
    void appendSection(String& text, const TimesMap& map, const char* mark);
    void bookInterval(uint32_t threadId, const Times& start, const Times& now);

    AprPool pool_;
    Owner* owner_;
    Owner* ownedOwner_ = nullptr;
    mutable Mutex mutex_;
    TimesMap agentTimes_;
    TimesMap otherTimes_;
    HashMap<uint32_t, String> descriptions_;
};

// The accounting with the process times of this platform.
class CpuConsumptionImpl : public CpuConsumption {
public:
    // processTimes: the source of process times, null for the running system's. Not owned.
    explicit CpuConsumptionImpl(Owner* owner, platform::ProcessTimes* processTimes = nullptr);
    ~CpuConsumptionImpl() override;

    int64_t getProcessTimes(Times& out) override;

private:
    friend class CpuConsumption;
    platform::ProcessTimes& processTimes_;
};

}  // namespace util
