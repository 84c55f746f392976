/*
 * Chooses one tick source, converts its ticks to nanoseconds and carries that clock on when the
 * source changes. A call of select lets selectTimer propose a candidate, which commit then
 * publishes. Both start and commit run under selectMutex_ and keep version_ odd while they change
 * the published fields; getTimeNanos takes no lock and retries until its whole reading falls under
 * one even version. The free functions at the end decide whether the processor's time-stamp
 * counter can serve as a timer, and at what rate.
 */
#include "util/TimeProvider.h"

#include <apr.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Cpuid.h"
#include "util/Log.h"
#include "util/TimeUnits.h"

namespace util {

namespace {

// Readings of a sanity check's window ends: the closest of this many.
constexpr int CHECK_PAIR_TRIES = 5;

// value * multiplier / divisor with a 128-bit intermediate; divisor must not be 0.
int64_t scaleSigned(int64_t value, uint64_t multiplier, uint64_t divisor) {
    // The product soon leaves 64 bits: at 3 GHz, ticks times 1,000,000,000 pass the int64_t limit
    // after about three seconds. The quotient is cut toward zero.
    __int128 product = static_cast<__int128>(value) * static_cast<__int128>(multiplier);
    return static_cast<int64_t>(product / static_cast<__int128>(divisor));
}

uint64_t scaleUnsigned(uint64_t value, uint64_t multiplier, uint64_t divisor) {
    unsigned __int128 product = static_cast<unsigned __int128>(value) * multiplier;
    return static_cast<uint64_t>(product / divisor);
}

}  // namespace

// A clock passed in is referred to, not copied, so it must outlive this provider. The address of
// clock_ later tells usePosixTimer whether the system clock is in use.
TimeProvider::TimeProvider(Log* log, apr_pool_t* pool, platform::Clock* clock, const platform::Cpuid* cpuid)
    : log_(log),
      pool_(pool),
      clock_(clock != nullptr ? *clock : platform::Clock::system()),
      cpuid_(cpuid != nullptr ? *cpuid : platform::Cpuid::system()) {}

TimeProvider::~TimeProvider() = default;

void TimeProvider::message(int32_t level, bool verboseOnly, const char* format, ...) {
    if (verboseOnly && !verbose_.load(std::memory_order_seq_cst)) return;
    va_list args;
    va_start(args, format);
    Log::vlogAt(log_, level, format, args);
    va_end(args);
}

// Gives the raw reading of one source in that source's own unit; frequencyOf has the matching
// rate. The type is a parameter so that sanityCheck can sample a candidate before commit publishes
// it. An unknown type gives -1.
int64_t TimeProvider::readTicks(int32_t type, int32_t counter) {
    switch (type) {
        case TIMER_STANDARD:
            return clock_.nowMicros();
        case TIMER_HARDWARE:
            return static_cast<int64_t>(clock_.readTimestampCounter());
        case TIMER_WINDOWS:
        case TIMER_POSIX: {
            if (posixThroughCounter_.load(std::memory_order_acquire)) return counterClock_.nanos();
            const int64_t nanos = clock_.monotonicNanos();
            const int64_t due = counterDueNanos_.load(std::memory_order_acquire);
            // The first reader past the due time finishes the calibration on its own thread, and
            // still returns the system reading taken above.
            if (due > 0 && nanos >= due) closeCounterWindow();
            return nanos;
        }
        case TIMER_RDPMC:
            return static_cast<int64_t>(readPmc(counter & 0x7FFFFFFF));
        case TIMER_JAVA:
            return readTechnologyTicks();
        default:
            return -1;
    }
}

uint64_t TimeProvider::readPmc(int32_t counter) {
    uint64_t value = 0;
    if (!clock_.readPerformanceCounter(static_cast<uint32_t>(counter), value)) return 0;
    return value;
}

int64_t TimeProvider::getThreadCpuTime() {
    switch (getThreadTimeMode()) {
        case 0:
        case 1:
        case 5:
            return getThreadCpuTimeNanos();
        default:
            return -1;
    }
}

// Average cost of one getThreadCpuTime call plus five microseconds, both in ticks. At
// 1,000,000,000 ticks per second, 1000 samples that take 200,000 ticks give 200 + 5000 = 5200. A
// timer that did not advance counts as zero elapsed, and a sample count below 1 is raised to 1 so
// that the division is valid.
int64_t TimeProvider::measureCpuTimeReuseInterval(int32_t samples) {
    if (samples < 1) samples = 1;
    const int64_t start = getTicks();
    for (int32_t i = 0; i < samples; ++i) getThreadCpuTime();
    const int64_t end = getTicks();
    const int64_t frequency = static_cast<int64_t>(getFrequency());
    const int64_t elapsed = end > start ? end - start : 0;
    return elapsed / samples + frequency * 5 / 1000000;
}

int64_t TimeProvider::getThreadCpuTimeNanos() {
    int64_t nanos = clock_.threadCpuTimeNanos();
    // Every negative clock result becomes -1, the same answer getThreadCpuTime gives for a mode it
    // does not handle.
    return nanos < 0 ? -1 : nanos;
}

const char* TimeProvider::getTimerName(int32_t type) {
    switch (type) {
        case TIMER_STANDARD: return "Standard timer";
        case TIMER_HARDWARE: return "High-resolution hardware timer";
        case TIMER_WINDOWS: return "High-resolution Windows timer";
        case TIMER_JAVA: return "High-resolution Java timer";
        case TIMER_RDPMC: return "High-resolution Performance Monitoring Counter";
        case TIMER_POSIX: return "High-resolution POSIX timer";
        default: return nullptr;
    }
}

bool TimeProvider::isHighResolution() const {
    switch (getTimerType()) {
        case TIMER_HARDWARE:
        case TIMER_WINDOWS:
        case TIMER_JAVA:
        case TIMER_RDPMC:
        case TIMER_POSIX:
            return true;
        default:
            return false;
    }
}

int32_t TimeProvider::getRdpmcCounter() const {
    return getTimerType() == TIMER_RDPMC ? rdpmcCounter_.load(std::memory_order_seq_cst) : -1;
}

uint64_t TimeProvider::frequencyOf(int32_t type) const {
    switch (type) {
        case TIMER_STANDARD: return MICROS_PER_SECOND;
        case TIMER_HARDWARE: return hardwareFrequency_;
        case TIMER_WINDOWS:
        case TIMER_POSIX:
        case TIMER_RDPMC: return NANOS_PER_SECOND;
        // A type without a case of its own takes its rate from the candidate fields while it is
        // being selected, because getFrequency still describes the timer in use.
        default: return candidateType_ == type ? candidateFrequency_ : getFrequency();
    }
}

int64_t TimeProvider::readTimerTicks(int32_t type) {
    // Uses the committed counter, whereas sanityCheck samples candidateCounter_. That is why
    // commit stores rdpmcCounter_ before it calls this for the new timer.
    return readTicks(type, rdpmcCounter_.load(std::memory_order_seq_cst));
}

int64_t TimeProvider::readTechnologyTicks() { return -1; }

int64_t TimeProvider::nanosAt(uint64_t frequency, int64_t ticks) const {
    int64_t origin = nanosOrigin_.load(std::memory_order_seq_cst);
    uint64_t base = nanosTickBase_.load(std::memory_order_seq_cst);
    // Subtracting unsigned and reading the result as signed lets the count wrap or lie just before
    // the base. With origin 5,000,000,000, base 1000 and 1,000,000 ticks per second, a reading of
    // 4000 is 3000 ticks on and gives 5,003,000,000. The frequency must not be 0; both callers
    // rule that out first.
    int64_t elapsed = static_cast<int64_t>(static_cast<uint64_t>(ticks) - base);
    return origin + scaleSigned(elapsed, NANOS_PER_SECOND, frequency);
}

int64_t TimeProvider::getTimeNanos() {
    for (;;) {
        uint32_t before = version_.load(std::memory_order_seq_cst);
        // Odd means start or commit is halfway through its stores; an old base combined with a new
        // rate would give a wrong time.
        if ((before & 1) != 0) {
            std::this_thread::yield();
            continue;
        }
        int32_t type = timerType_.load(std::memory_order_seq_cst);
        uint64_t frequency = frequency_.load(std::memory_order_seq_cst);
        if (type == TIMER_NONE || frequency == 0) {
            // Type and frequency may stem from two different states, so the system clock is used
            // only if the version has not moved.
            if (version_.load(std::memory_order_seq_cst) != before) continue;
            return clock_.nowMicros() * 1000;
        }
        // The ticks are read inside the checked window: a reading that passes the check was
        // taken wholly before or wholly after a change of timer.
        int64_t ticks = readTimerTicks(type);
        int64_t nanos = nanosAt(frequency, ticks);
        if (version_.load(std::memory_order_seq_cst) == before) return nanos;
    }
}

void TimeProvider::start() {
    std::lock_guard<std::mutex> guard(selectMutex_);
    uint32_t version = version_.load(std::memory_order_seq_cst);
    // The mutex leaves a single writer, so a load and two stores are enough: from version 4,
    // readers meet 5 during the change and 6 after it.
    version_.store(version + 1, std::memory_order_seq_cst);
    uint64_t ticks = static_cast<uint64_t>(getTicks());
    int64_t now = clock_.nowMicros();
    tickBase_.store(ticks, std::memory_order_seq_cst);
    startTime_.store(now, std::memory_order_seq_cst);
    nanosTickBase_.store(ticks, std::memory_order_seq_cst);
    // Pairs with the tick base stored just before: for exactly those ticks, nanosAt returns this
    // origin.
    nanosOrigin_.store(now * 1000, std::memory_order_seq_cst);
    version_.store(version + 2, std::memory_order_seq_cst);
}

void TimeProvider::useTimer(int32_t type, uint64_t frequency) {
    candidateType_ = type;
    candidateFrequency_ = frequency;
}

// Called by select with selectMutex_ held; oldFrequency belongs to the timer still in use. On the
// first selection, or with an old rate of 0, there is no earlier clock to continue, so the origin
// is taken from the system time.
void TimeProvider::commit(bool first, uint64_t oldFrequency) {
    if (candidateType_ == TIMER_NONE || candidateFrequency_ == 0) {
        // A selectTimer that chose nothing usable: the standard timer always works.
        candidateType_ = TIMER_STANDARD;
        candidateFrequency_ = MICROS_PER_SECOND;
    }
    int32_t type = candidateType_;
    uint64_t frequency = candidateFrequency_;

    uint32_t version = version_.load(std::memory_order_seq_cst);
    version_.store(version + 1, std::memory_order_seq_cst);
    // The old timer's last reading, taken after readers were shut out: every reading they were
    // given is at most this value.
    int32_t oldType = timerType_.load(std::memory_order_seq_cst);
    // Must precede the stores below: the old timer's ticks only make sense with the old
    // nanosTickBase_ and nanosOrigin_, which are still in place here.
    int64_t nowNanos = first || oldFrequency == 0 ? 0 : nanosAt(oldFrequency, readTimerTicks(oldType));
    if (type == TIMER_RDPMC) rdpmcCounter_.store(candidateCounter_, std::memory_order_seq_cst);
    timerType_.store(type, std::memory_order_seq_cst);
    frequency_.store(frequency, std::memory_order_seq_cst);
    selected_.store(true, std::memory_order_seq_cst);
    uint64_t ticks = static_cast<uint64_t>(readTimerTicks(type));
    if (first || oldFrequency == 0) {
        int64_t now = clock_.nowMicros();
        tickBase_.store(ticks, std::memory_order_seq_cst);
        startTime_.store(now, std::memory_order_seq_cst);
        nanosOrigin_.store(now * 1000, std::memory_order_seq_cst);
    } else {
        // Ticks already counted keep their meaning at the new rate; the nanosecond clock goes on
        // from where the old timer left it.
        uint64_t base = tickBase_.load(std::memory_order_seq_cst);
        // A base of 2,000,000 at 1 MHz becomes 2,000,000,000 at 1 GHz; both stand for two seconds.
        tickBase_.store(scaleUnsigned(base, frequency, oldFrequency), std::memory_order_seq_cst);
        nanosOrigin_.store(nowNanos, std::memory_order_seq_cst);
    }
    // Makes the new timer's reading zero elapsed ticks, so its nanoseconds begin at the origin
    // chosen above, whatever value its raw counter happens to have.
    nanosTickBase_.store(ticks, std::memory_order_seq_cst);
    version_.store(version + 2, std::memory_order_seq_cst);
}

bool TimeProvider::select(int32_t flags, int32_t counter) {
    std::lock_guard<std::mutex> guard(selectMutex_);
    // Both values are captured before commit overwrites them; they decide whether the clock
    // continues or begins afresh.
    bool wasSelected = isSelected();
    uint64_t oldFrequency = getFrequency();
    candidateType_ = TIMER_NONE;
    candidateFrequency_ = 0;
    bool result = selectTimer(flags, counter);
    commit(!wasSelected, oldFrequency);
    return result;
}

// Tries the requested sources from the hardware counter down to the standard timer, and returns
// false when it ends with the standard one, even if that was requested. TIMER_RDPMC has to be the
// whole request, while the others are tested as bits. The hardware and POSIX timers are sanity
// checked only for TIMER_ALL; that check sleeps while select holds selectMutex_, so a concurrent
// start waits for it.
bool TimeProvider::selectTimer(int32_t flags, int32_t counter) {
    if (flags == TIMER_RDPMC && useRdpmc(counter)) {
        message(Log::INFO, true, "%s detected.", getTimerName(TIMER_RDPMC));
        return true;
    }
    if ((flags & TIMER_HARDWARE) != 0 && useHardwareTimer()) {
        if (flags != TIMER_ALL || sanityCheck(TIMER_HARDWARE)) {
            message(Log::INFO, true, "%s detected.", getTimerName(TIMER_HARDWARE));
            return true;
        }
        // Withdraws the candidate that failed its check. The next source accepted overwrites both
        // type and rate, and commit treats a type left at TIMER_NONE as no choice.
        candidateType_ = TIMER_NONE;
    }
    // The system's monotonic counter takes the place of the performance counter here.
    if ((flags & (TIMER_WINDOWS | TIMER_POSIX)) != 0 && usePosixTimer()) {
        if (flags != TIMER_ALL || sanityCheck(TIMER_POSIX)) {
            message(Log::INFO, true, "%s detected.", getTimerName(TIMER_POSIX));
            return true;
        }
        candidateType_ = TIMER_NONE;
    }
    if (selectTechnologyTimer(flags, counter)) return true;
    if ((flags & TIMER_STANDARD) == 0) {
        message(Log::WARNING, false, "No working high-resolution timer found - using %s",
                getTimerName(TIMER_STANDARD));
    }
    useStandardTimer();
    message(Log::INFO, true, "%s detected.", getTimerName(TIMER_STANDARD));
    return false;
}

bool TimeProvider::selectTechnologyTimer(int32_t flags, int32_t counter) {
    (void)flags;
    (void)counter;
    return false;
}

bool TimeProvider::useRdpmc(int32_t counter) {
    if (counter == -1) {
        counter = DEFAULT_RDPMC_COUNTER;
        message(Log::INFO, true, "No counter specified for RDPMC instruction - using 0x%x.",
                static_cast<unsigned>(counter));
    }
    message(Log::INFO, true,
            "Using RDPMC instruction as requested - if your application crashes beyond this point, "
            "consider using another timer.");
    uint64_t first = 0, second = 0;
    bool read = clock_.readPerformanceCounter(static_cast<uint32_t>(counter), first) &&
                clock_.readPerformanceCounter(static_cast<uint32_t>(counter), second);
    // Two successive readings have to differ; equal ones mean the counter is not counting.
    if (!read || first == second) {
        message(Log::WARNING, false, "RDPMC instruction present but not functional.");
        return false;
    }
    candidateCounter_ = counter;
    useTimer(TIMER_RDPMC, NANOS_PER_SECOND);
    return true;
}

bool TimeProvider::useHardwareTimer() {
    uint64_t frequency = getCpuFrequency(log_, &clock_, &cpuid_);
    if (frequency == 0) return false;
    // Set before the timer is accepted, because sanityCheck obtains the rate through frequencyOf,
    // which reads this field.
    hardwareFrequency_ = frequency;
    // This reading is discarded; the two after it are compared and must differ.
    clock_.readTimestampCounter();
    uint64_t second = clock_.readTimestampCounter();
    uint64_t third = clock_.readTimestampCounter();
    if (second == third) {
        message(Log::SEVERE, false, "RDTSC instruction present but not functional.");
        return false;
    }
    useTimer(TIMER_HARDWARE, frequency);
    return true;
}

bool TimeProvider::usePosixTimer() {
    if (clock_.monotonicNanos() < 0) {
        message(Log::CONFIG, false, "%s", "The system's monotonic clock cannot be read.");
        return false;
    }
    // The same nanoseconds for a fraction of clock_gettime's cost, where the processor's counter is
    // invariant and the kernel's clock runs on it. Only over the running system's clock: a test's
    // clock drives its own time. Nobody waits for the counter's window: clock_gettime serves
    // until it closes.
    if (!posixThroughCounter_.load(std::memory_order_acquire) &&
        counterDueNanos_.load(std::memory_order_acquire) == 0 && &clock_ == &platform::Clock::system() &&
        platform::TscClock::isUsable(cpuid_) && counterClock_.open(clock_)) {
        // Runs only once open has succeeded, as open is the last operand of the condition. Zero
        // means that no window is open, so a due time that is not positive is stored as 1 and the
        // next reading that reaches it closes the window. The release store lets a reader that
        // sees the due time also see the opened counterClock_.
        const int64_t due = clock_.monotonicNanos() + COUNTER_CALIBRATION_MICROS * 1000;
        counterDueNanos_.store(due > 0 ? due : 1, std::memory_order_release);
    }
    useTimer(TIMER_POSIX, NANOS_PER_SECOND);
    return true;
}

void TimeProvider::closeCounterWindow() {
    bool closing = false;
    // Acts as a lock that nobody waits for: one thread closes the window, and others arriving
    // meanwhile return and use the system reading they already have.
    if (!counterClosing_.compare_exchange_strong(closing, true, std::memory_order_acq_rel)) return;
    // Another thread may have closed it between this one's reading and its turn.
    if (counterDueNanos_.load(std::memory_order_acquire) > 0) {
        if (counterClock_.close(clock_)) {
            // Set after close has finished, so a thread that loads true with acquire also sees the
            // calibration. If close fails, the flag stays false, the system clock goes on serving,
            // and a later usePosixTimer may open a new window.
            posixThroughCounter_.store(true, std::memory_order_release);
            message(Log::FINE, true, "%s read through the invariant time-stamp counter (%" APR_UINT64_T_FMT " Hz).",
                    getTimerName(TIMER_POSIX), counterClock_.getTicksPerSecond());
        }
        // Cleared before counterClosing_ is released. In the opposite order another thread could
        // enter, still find a due time and close the window a second time.
        counterDueNanos_.store(0, std::memory_order_release);
    }
    counterClosing_.store(false, std::memory_order_release);
}

void TimeProvider::useStandardTimer() { useTimer(TIMER_STANDARD, MICROS_PER_SECOND); }

bool TimeProvider::sanityCheck(int32_t type) {
    uint64_t frequency = frequencyOf(type);
    const char* name = getTimerName(type);
    if (name == nullptr) name = "";
    int32_t counter = candidateCounter_;
    // The timer's ticks between two system clock readings, the closest of a few tries; the system
    // time is their middle (in half microseconds).
    const auto readPair = [&](int64_t& systemHalves, int64_t& ticks) {
        platform::Bracketed pair;
        if (!platform::closestBracketed(
                CHECK_PAIR_TRIES, [this] { return clock_.nowMicros(); },
                [&](int64_t& value) {
                    // The candidate's counter is passed explicitly, since rdpmcCounter_ still
                    // holds the committed one. A negative reading is rejected.
                    value = readTicks(type, counter);
                    return value >= 0;
                },
                pair)) {
            return false;
        }
        systemHalves = pair.before + pair.after;
        ticks = pair.value;
        return true;
    };
    int64_t systemBefore = 0, ticksBefore = -1, systemAfter = 0, ticksAfter = -1;
    bool read = readPair(systemBefore, ticksBefore);
    if (read) {
        clock_.sleepMicros(SANITY_CHECK_WINDOW_MICROS);
        read = readPair(systemAfter, ticksAfter);
    }

    // Turns half microseconds into milliseconds. A difference of 40,000 is 20 ms, so the bounds
    // are about 18.2 and 22; 60,000,000 ticks at 3 GHz measure 20 ms and pass. If the system clock
    // is set back during the window, elapsed is negative and low exceeds high, so no measurement
    // passes.
    double elapsed = static_cast<double>(systemAfter - systemBefore) / 2000.0;
    double low = elapsed / 1.1;
    double high = elapsed * 1.1;
    double measured = frequency == 0 ? -1.0
                                     : static_cast<double>(ticksAfter - ticksBefore) * 1000.0 /
                                           static_cast<double>(frequency);
    // The read flag is needed by itself: when the first pair fails, the initial values give 0 ms
    // elapsed and 0 ms measured, which would lie within the bounds.
    bool passed = read && measured >= low && measured <= high;
    message(passed ? Log::FINE : Log::INFO, true,
            "%s %s sanity check - returned %" APR_INT64_T_FMT "ms when it should have been between %" APR_INT64_T_FMT
            "ms and %" APR_INT64_T_FMT "ms",
            name, passed ? "passed" : "failed", static_cast<int64_t>(measured), static_cast<int64_t>(low),
            static_cast<int64_t>(high));
    return passed;
}

uint64_t readTimestampCounter() { return platform::readTimestampCounter(); }

bool hasInvariantTsc(Log* log, const platform::Cpuid* cpuid) {
    const platform::Cpuid& source = cpuid != nullptr ? *cpuid : platform::Cpuid::system();
    platform::CpuidRegisters leaf0;
    // A processor query that cannot be made counts as invariant.
    if (!source.query(0, 0, leaf0)) return true;
    char vendor[13];
    // CPUID leaf 0 spreads the twelve vendor characters over EBX, EDX and ECX, in that order.
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    vendor[12] = '\0';
    if (std::strcmp(vendor, "GenuineIntel") == 0) {
        platform::CpuidRegisters leaf1;
        if (leaf0.eax < 1) return false;
        if (!source.query(1, 0, leaf1)) return true;
        // For the signature 0x906EA the family is 6 and the low model digit 0xE; since the family
        // is above 5, the extended digit 9 goes in front, giving model 0x9E. That is above 13, so
        // the counter counts as invariant.
        uint32_t family = (leaf1.eax >> 8) & 0xF;
        if (family == 15) family += (leaf1.eax >> 20) & 0xFF;
        uint32_t model = (leaf1.eax >> 4) & 0xF;
        if (family > 5) model |= ((leaf1.eax >> 16) & 0xF) << 4;
        Log::logAt(log, Log::INFO, "Intel CPU 0x%02x 0x%02x detected.", family, model);
        return (family == 15 && model > 2) || (family == 6 && model > 13);
    }
    if (std::strcmp(vendor, "AuthenticAMD") == 0) {
        Log::logAt(log, Log::INFO, "AMD CPU detected.");
        platform::CpuidRegisters extended;
        if (!source.query(0x80000000u, 0, extended)) return true;
        // Leaf 0x80000000 returns the highest extended leaf. Leaf 0x80000007 has to exist before
        // its EDX bit 8, the invariant counter flag, means anything.
        if (extended.eax <= 0x80000006u) return false;
        platform::CpuidRegisters power;
        if (!source.query(0x80000007u, 0, power)) return true;
        return (power.edx & (1u << 8)) != 0;
    }
    Log::logAt(log, Log::INFO, "non-AMD non-Intel CPU detected.");
    return false;
}

// Gives the time-stamp counter's rate in Hz, or 0 when it must not be used for timing;
// useHardwareTimer declines on 0.
uint64_t getCpuFrequency(Log* log, platform::Clock* clock, const platform::Cpuid* cpuid) {
    if (!hasInvariantTsc(log, cpuid)) {
        Log::logAt(log, Log::INFO, "TSC is not invariant. To ensure accurate timing, the hardware timer will be disabled.");
        return 0;
    }
    platform::Clock& source = clock != nullptr ? *clock : platform::Clock::system();
    std::vector<platform::ProcessorFrequency> processors;
    int status = source.readProcessorFrequencies(processors);
    if (status == ENOENT || (status == 0 && processors.empty())) {
        Log::logAt(log, Log::INFO,
              "Unable to determine the system's CPU frequency. To ensure accurate timing, the hardware timer will be "
              "disabled.");
        return 0;
    }
    if (status != 0) {
        Log::logAt(log, Log::INFO,
              "Unable to determine the system's CPU frequency (error code 0x%08x. To ensure accurate timing, the "
              "hardware timer has been disabled.",
              static_cast<unsigned>(status));
        return 0;
    }
    const platform::ProcessorFrequency& first = processors.front();
    for (const platform::ProcessorFrequency& p : processors) {
        Log::logAt(log, Log::INFO,
              "ProcNum=%lu MaxMhz=%lu CurrentMhz=%lu MhzLimit=%lu MaxIdleState=%lu CurrentIdleState=%lu "
              "hasInvariantTSC=%s",
              static_cast<unsigned long>(p.number), static_cast<unsigned long>(p.maxMhz),
              static_cast<unsigned long>(p.currentMhz), static_cast<unsigned long>(p.mhzLimit),
              static_cast<unsigned long>(p.maxIdleState), static_cast<unsigned long>(p.currentIdleState), "true");
        // One rate is applied to ticks from whichever processor a thread runs on, so a single
        // processor that differs from the first rules the timer out.
        if (p.maxMhz != first.maxMhz) {
            Log::logAt(log, Log::INFO,
                  "Processors have different CPU frequencies (%lu vs. %lu). To ensure accurate timing, the hardware "
                  "timer has been disabled.",
                  static_cast<unsigned long>(p.maxMhz), static_cast<unsigned long>(first.maxMhz));
            return 0;
        }
    }
    // Widened before multiplying: 5000 MHz is 5,000,000,000 Hz, more than 32 bits hold. The
    // maximum is taken, not the current frequency, because an invariant counter keeps its rate
    // when the processor changes speed.
    return static_cast<uint64_t>(first.maxMhz) * 1000000;
}

}  // namespace util
