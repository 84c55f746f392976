// The process clock: chooses one timer among those the processor and the system offer, checks it
// against the system clock, converts its ticks to nanoseconds and measures the CPU time of the
// calling thread.
#pragma once

#include <apr_pools.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/TscClock.h"

namespace platform {
class Clock;
class Cpuid;
}  // namespace platform

namespace util {

class Log;

// Thread-safety: select and start run on the agent's start-up thread, or on the thread that
// recalibrates (the instrumentation channel); getTicks, getTimeNanos, getThreadCpuTime and the
// other getters may run concurrently from any thread and always see one consistent timer; the
// POSIX timer's first reading after its counter's window closes that window, on whichever thread.
class TimeProvider {
public:
    // Timer types, also the bits of the selection flags.
    static constexpr int32_t TIMER_NONE = 0;
    static constexpr int32_t TIMER_STANDARD = 1;
    static constexpr int32_t TIMER_HARDWARE = 2;
    static constexpr int32_t TIMER_WINDOWS = 4;
    static constexpr int32_t TIMER_JAVA = 8;
    static constexpr int32_t TIMER_RDPMC = 16;
    static constexpr int32_t TIMER_POSIX = 32;
    // All timers allowed; also switches the sanity checks on.
    static constexpr int32_t TIMER_ALL = 63;
    static constexpr int32_t DEFAULT_RDPMC_COUNTER = 0x10001;
    static constexpr int32_t DEFAULT_THREAD_TIME_MODE = 6;

    // log may be null (then nothing is logged); pool is kept for subclasses. clock and cpuid are
    // the sources of time and processor facts; null means the running system's. Not owned.
    TimeProvider(Log* log, apr_pool_t* pool, platform::Clock* clock = nullptr,
                 const platform::Cpuid* cpuid = nullptr);
    virtual ~TimeProvider();

    TimeProvider(const TimeProvider&) = delete;
    TimeProvider& operator=(const TimeProvider&) = delete;

    // Current ticks of the chosen timer; -1 when no timer of this class is chosen. Defined here,
    // so that a call through a provider pointer can take the usual timer without the call.
    virtual int64_t getTicks() {
        const int32_t type = timerType_.load(std::memory_order_seq_cst);
        if (type == TIMER_POSIX && posixThroughCounter_.load(std::memory_order_acquire)) return counterClock_.nanos();
        return readTicks(type, rdpmcCounter_.load(std::memory_order_seq_cst));
    }
    virtual void setThreadTimeMode(int32_t mode) { threadTimeMode_.store(mode, std::memory_order_relaxed); }
    virtual int32_t getThreadTimeMode() { return threadTimeMode_.load(std::memory_order_relaxed); }
    // Modes 0, 1 and 5 give getThreadCpuTimeNanos; every other mode -1.
    virtual int64_t getThreadCpuTime();
    // How long, in ticks, a thread CPU time reading may stand for later ones: what samples
    // readings cost on average, plus 5 microseconds.
    int64_t measureCpuTimeReuseInterval(int32_t samples);

    // Chooses a timer allowed by flags (counter: RDPMC counter number or -1). The first call starts
    // the clock; a later call keeps getTimeNanos continuous across the change. True when a
    // high-resolution timer was chosen; the standard timer always works, so this never fails.
    bool select(int32_t flags, int32_t counter);
    virtual bool selectTimer(int32_t flags, int32_t counter);
    // A technology's provider may choose its own timer here (through useTimer) and answer true.
    virtual bool selectTechnologyTimer(int32_t flags, int32_t counter);
    bool isTechnologyTimerSelected() const { return getTimerType() == TIMER_JAVA; }

    uint64_t getFrequency() const { return frequency_.load(std::memory_order_acquire); }
    int32_t getTimerType() const { return timerType_.load(std::memory_order_acquire); }
    bool isSelected() const { return selected_.load(std::memory_order_acquire); }
    // Nanoseconds since the epoch: the start time plus the elapsed ticks in nanoseconds (128-bit
    // intermediate). Before any selection, the system clock.
    int64_t getTimeNanos();
    bool isHighResolution() const;
    // The timer's name; null for types without one.
    static const char* getTimerName(int32_t type);
    // Compares the timer of type with the system clock over a 10 ms sleep; passes within a factor
    // of 1.1. Each end of the window reads the timer between two readings of the system clock, the
    // closest of a few tries, so that a preemption between the readings does not skew the
    // comparison (they agree to microseconds, 0.1 % of the window at worst). Selecting thread
    // only (select calls it; it reads the running selection's state).
    bool sanityCheck(int32_t type);
    static constexpr int64_t SANITY_CHECK_WINDOW_MICROS = 10000;
    // The POSIX timer reads clock_gettime until the time-stamp counter that stands in for it has
    // been measured over this long; the first reading after that measures it and switches.
    static constexpr int64_t COUNTER_CALIBRATION_MICROS = 300000;
    // The counter number while the RDPMC timer is chosen, else -1.
    int32_t getRdpmcCounter() const;
    void setVerbose(bool verbose) { verbose_.store(verbose, std::memory_order_relaxed); }
    // Tick base = getTicks, start time = now.
    void start();
    // RDPMC of counter (0 when the counter may not be read here).
    uint64_t readPmc(int32_t counter);
    // The calling thread's CPU time in nanoseconds, -1 when it cannot be read.
    int64_t getThreadCpuTimeNanos();

    uint64_t getTickBase() const { return tickBase_.load(std::memory_order_acquire); }
    // Whether the POSIX timer's nanoseconds come from the calibrated time-stamp counter (where the
    // processor's is invariant and the clock is the running system's) rather than clock_gettime:
    // from the first reading COUNTER_CALIBRATION_MICROS after its first selection on.
    bool isPosixThroughCounter() const { return posixThroughCounter_.load(std::memory_order_acquire); }
    // Microseconds since the epoch at start.
    int64_t getStartTime() const { return startTime_.load(std::memory_order_acquire); }

protected:
    // Makes type with frequency the candidate of the running selection (for selectTechnologyTimer).
    void useTimer(int32_t type, uint64_t frequency);
    // Ticks of the technology's own timer (type TIMER_JAVA); -1 here. Any thread, never locks.
    virtual int64_t readTechnologyTicks();
    // Writes a message when the log takes level; verboseOnly messages also need the verbose flag.
    void message(int32_t level, bool verboseOnly, const char* format, ...)
        __attribute__((__format__(__printf__, 4, 5)));

    Log* log_;
    apr_pool_t* pool_;
    platform::Clock& clock_;
    const platform::Cpuid& cpuid_;

private:
    bool useRdpmc(int32_t counter);
    bool useHardwareTimer();
    bool usePosixTimer();
    // Any thread, at a POSIX reading past the counter's window: closes the window and reads the
    // POSIX timer through the counter from then on when the calibration works. One thread closes
    // it; the others read clock_gettime meanwhile.
    void closeCounterWindow();
    void useStandardTimer();
    // Ticks of a timer type (readTechnologyTicks for the technology timer).
    int64_t readTicks(int32_t type, int32_t counter);
    // The frequency a timer type runs at; the hardware timer's as measured by useHardwareTimer.
    uint64_t frequencyOf(int32_t type) const;
    // Ticks of type as the running timer.
    int64_t readTimerTicks(int32_t type);
    // getTimeNanos for ticks of the running timer (callers check version_ around it).
    int64_t nanosAt(uint64_t frequency, int64_t ticks) const;
    // Installs the candidate timer as one change that readers see whole.
    void commit(bool first, uint64_t oldFrequency);

    std::atomic<bool> verbose_{true};
    std::atomic<uint64_t> frequency_{0};
    std::atomic<int32_t> timerType_{TIMER_NONE};
    std::atomic<uint64_t> tickBase_{0};
    std::atomic<int64_t> startTime_{0};
    std::atomic<int32_t> threadTimeMode_{DEFAULT_THREAD_TIME_MODE};
    std::atomic<int32_t> rdpmcCounter_{DEFAULT_RDPMC_COUNTER};
    std::atomic<bool> selected_{false};
    // Origin of getTimeNanos: nanoseconds since the epoch at the tick count nanosTickBase_.
    std::atomic<int64_t> nanosOrigin_{0};
    std::atomic<uint64_t> nanosTickBase_{0};
    // Odd while commit changes the timer; getTimeNanos retries then. The timer fields and
    // version_ use sequentially consistent operations (plain loads on x86), so a reader that
    // sees the same even version before and after saw one whole timer.
    std::atomic<uint32_t> version_{0};

    // Serialises select and start; readers never take it.
    std::mutex selectMutex_;
    // Candidate of the running selection (under selectMutex_).
    int32_t candidateType_ = TIMER_NONE;
    uint64_t candidateFrequency_ = 0;
    int32_t candidateCounter_ = DEFAULT_RDPMC_COUNTER;
    uint64_t hardwareFrequency_ = 0;
    // Calibrated once, over a window that the first selection considering the POSIX timer opens.
    platform::TscClock counterClock_;
    std::atomic<bool> posixThroughCounter_{false};
    // The monotonic nanoseconds at which the counter's open window may close; 0 without one.
    std::atomic<int64_t> counterDueNanos_{0};
    // Held by the thread that closes the window. A child forked while a thread of its parent
    // held it reads clock_gettime for good.
    std::atomic<bool> counterClosing_{false};
};

// The free functions' log may be null: then they log nothing.
// The processor's time-stamp counter.
uint64_t readTimestampCounter();
// Whether the time-stamp counter runs at a constant rate, judged by vendor, family and model.
bool hasInvariantTsc(Log* log, const platform::Cpuid* cpuid = nullptr);
// Nominal processor frequency in hertz; 0 when the hardware timer cannot be used.
uint64_t getCpuFrequency(Log* log, platform::Clock* clock = nullptr, const platform::Cpuid* cpuid = nullptr);

}  // namespace util
