/*
 * Times runtime suspensions, checks once whether class transformations take too long on average,
 * and hands sampling work to an optional sampler. gcStarted opens a suspension and gcFinished
 * closes it; both work on one start tick and reason under gcTimeMutex_, so a single suspension is
 * open at a time. The transformation check gathers durations in a counter whose pointer is also
 * its state: non-null while the check is pending, null for good afterwards. The forwarding methods
 * load the sampler pointer once and turn what the sampler throws into a warning.
 */
#include "technology/shared/SharedAgent.h"

#include <cinttypes>
#include <exception>
#include <string>

#include "agent/Configuration.h"
#include "agent/InstrumentorClient.h"
#include "agent/StartupInfo.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/LoadedClasses.h"
#include "technology/shared/SamplingControl.h"
#include "technology/shared/SharedEventSender.h"
#include "technology/shared/event/RuntimeSuspensionEventProvider.h"
#include "util/AutoLock.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"

namespace technology::shared {

namespace {

// ticks * 1000 / frequency without overflowing 64 bits before the division; 0 without frequency.
int64_t ticksToMillis(int64_t ticks, uint64_t frequency) {
    // Negative ticks give 0 as well. The division rounds down: 25,000 ticks at 10,000,000 per
    // second are 2.5 ms and come back as 2.
    if (frequency == 0 || ticks <= 0) return 0;
    unsigned __int128 product = static_cast<unsigned __int128>(ticks) * 1000u;
    unsigned __int128 millis = product / frequency;
    return millis > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(millis);
}

// micros * 1000, saturated to the 64-bit range.
int64_t microsToNanos(int64_t micros) {
    // The bound is checked before multiplying because signed overflow is undefined. INT64_MAX /
    // 1000 itself still fits, since the division rounded down; one more saturates.
    if (micros > INT64_MAX / 1000) return INT64_MAX;
    if (micros < INT64_MIN / 1000) return INT64_MIN;
    return micros * 1000;
}

// The text may belong to the exception, so it has to be used or copied before the catch block
// ends. Null becomes an empty string because the callers pass the result to %s or assign it to a
// std::string.
const char* textOf(const std::exception& e) { return e.what() != nullptr ? e.what() : ""; }

const char* const UNKNOWN_EXCEPTION = "unknown exception";

// Runs body; false with the exception's text in failure when it throws.
template <typename Body>
bool runGuarded(Body&& body, std::string& failure) {
    // failure is written only when body throws. Results that body stores through captured
    // variables keep their earlier value when the throw comes before the assignment, and the
    // callers rely on this for their defaults.
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        failure = textOf(e);
    } catch (...) {
        failure = UNKNOWN_EXCEPTION;
    }
    return false;
}

}  // namespace

SharedAgent::SharedAgent(int32_t technologyType, util::Log* log) : BaseAgent(technologyType, log) {
    eventSenderParts_ = &standardParts_;
    // The destructor does not run for an object whose constructor throws, so what was already
    // allocated is freed here. The counter comes last and therefore needs no clean-up: if creating
    // it fails, nothing was stored.
    try {
        gcTimeMutex_ = new util::Mutex(getPool(), "GCTimeMutex");
        transformationCheckMutex_ = new util::Mutex(getPool(), "TransformationCheckMutex");
        transformationSampleCounter_.store(new util::Counter(getPool()));
    } catch (...) {
        delete transformationCheckMutex_;
        transformationCheckMutex_ = nullptr;
        delete gcTimeMutex_;
        gcTimeMutex_ = nullptr;
        throw;
    }
}

SharedAgent::~SharedAgent() {
    delete loadedClasses_;
    loadedClasses_ = nullptr;
    // The counter is still set only if the transformation check never finished; otherwise this
    // deletes null, which does nothing. The sampler is left alone because the agent does not own
    // it.
    delete transformationSampleCounter_.exchange(nullptr);
    delete transformationCheckMutex_;
    transformationCheckMutex_ = nullptr;
    delete gcTimeMutex_;
    gcTimeMutex_ = nullptr;
}

bool SharedAgent::getSuspensionReason(int32_t* reason) {
    util::AutoLock<util::Mutex> guard(gcTimeMutex_);
    if (gcStart_ > 0) {
        if (reason != nullptr) *reason = gcReason_;
        return true;
    }
    if (reason != nullptr) *reason = 0;
    return false;
}

bool SharedAgent::isTscEnabled() { return BaseAgent::isTscEnabled(); }

agent::communication::EventSender* SharedAgent::createEventSender() {
    if (configuration_ == nullptr) return nullptr;
    return new SharedEventSender(this, configuration_);
}

void SharedAgent::shutdownMetrics() { BaseAgent::shutdownMetrics(); }

void SharedAgent::logStartupInfo(const char* technology) {
    BaseAgent::logStartupInfo(technology);
    util::String path("unknown");
    if (configuration_ != nullptr) {
        try {
            util::AprPool scratch(getPool(), "SharedAgent_agentPath");
            // The deep copy is taken while the scratch pool still exists; the pool ends with this
            // block, but path is read after it.
            path = configuration_->getAgentPath(scratch.getPool()).deepCopy();
        } catch (...) {
            path = "unknown";
        }
    }
    log_->logAligned(util::Log::INFO, agent::STARTUP_TABLE_COLUMN, "Agent library", "%s", path.c_str());
}

bool SharedAgent::calibrateTimeProvider(int32_t timerKind, int32_t value) {
    // Has to be read before the base calibrates, as the old frequency cannot be recovered from the
    // provider afterwards.
    const uint64_t oldFrequency = timeProvider_->getFrequency();
    const bool result = BaseAgent::calibrateTimeProvider(timerKind, value);
    const uint64_t newFrequency = timeProvider_->getFrequency();
    // Keeps addTransformationTime from adding to the counter or deleting it while it is rescaled.
    util::AutoLock<util::Mutex> guard(transformationCheckMutex_);
    util::Counter* counter = transformationSampleCounter_.load();
    // Pending samples are in old ticks, but their average is converted with the new frequency.
    // Left as they are, 2 s taken as 20,000,000 ticks at 10 MHz would read as 20 s at 1 MHz.
    // Without an old frequency there is no ratio to apply.
    if (counter != nullptr && oldFrequency != 0 && newFrequency != oldFrequency) {
        counter->rescale(newFrequency, oldFrequency);
    }
    return result;
}

// --- runtime suspensions --------------------------------------------------------------------

void SharedAgent::gcStarted(int32_t reason, int64_t ticks) {
    // A start at or before tick 0 cannot be told from "none open"; such a report is ignored.
    if (ticks <= 0) return;
    {
        util::AutoLock<util::Mutex> guard(gcTimeMutex_);
        // A start reported while a suspension is open is dropped: the first start and reason stay,
        // and the activation is not counted.
        if (gcStart_ > 0) return;
        gcStart_ = ticks;
        gcReason_ = reason;
    }
    gcActivations_.fetch_add(1, std::memory_order_relaxed);
}

void SharedAgent::gcStartedNow(int32_t reason) { gcStarted(reason, timeProvider_->getTicks()); }

// Start, end and reason are copied to locals under the lock, and the event is sent after its
// release, so sending never holds up threads that report or query a suspension.
int64_t SharedAgent::gcFinished() {
    int64_t start = 0;
    int64_t end = 0;
    int32_t reason = 0;
    int64_t duration = 0;
    {
        // The suspension is claimed, counted and closed at once, so that two threads reporting
        // its end cannot both send it.
        util::AutoLock<util::Mutex> guard(gcTimeMutex_);
        if (gcStart_ <= 0) return 0;
        start = gcStart_;
        reason = gcReason_;
        // Read here, so that the end never precedes a start another thread has just opened.
        end = timeProvider_->getTicks();
        // A clock that went backwards counts as no time at all.
        duration = end > start ? end - start : 0;
        // Other reasons still produce an event and add to the total GC time, but stay out of these
        // statistics.
        if (reason == REASON_GARBAGE_COLLECTION || reason == REASON_SEVEN) {
            ++suspensionCount_;
            suspensionTime_ += duration;
        }
        // From here a new suspension can open, even while the event for this one is still being
        // sent.
        gcReason_ = 0;
        gcStart_ = 0;
    }
    // A failed send is only logged, so the total below is still updated and the caller still gets
    // the duration.
    try {
        sendRuntimeSuspension(start, end, reason);
    } catch (const std::exception& e) {
        log_->log(util::Log::SEVERE, "Caught exception at %s:%i - %s", __FILE__, __LINE__, textOf(e));
    } catch (...) {
        log_->log(util::Log::SEVERE, "Caught exception at %s:%i - %s", __FILE__, __LINE__, UNKNOWN_EXCEPTION);
    }
    // The duration is cut to whole milliseconds before it is added: 15,999 ticks at 10 MHz add 1,
    // and a suspension under 1 ms adds 0.
    totalGcTime_.fetch_add(ticksToMillis(duration, timeProvider_->getFrequency()), std::memory_order_relaxed);
    return duration;
}

void SharedAgent::takeSuspensionStatistics(int32_t& count, int64_t& time) {
    // Reading and resetting under one lock means a suspension that finishes meanwhile lands either
    // in this result or in the next, never in both or neither.
    util::AutoLock<util::Mutex> guard(gcTimeMutex_);
    count = suspensionCount_;
    time = suspensionTime_;
    suspensionCount_ = 0;
    suspensionTime_ = 0;
}

void SharedAgent::sendRuntimeSuspension(int64_t start, int64_t end, int32_t reason) {
    if (eventSender_ == nullptr) return;
    event::RuntimeSuspensionEventProvider::Arguments arguments;
    arguments.subAgentId = -1;
    arguments.start = start;
    arguments.end = end;
    // The event holds the reason in one byte, so only 0 to 255 arrive unchanged.
    arguments.reason = static_cast<uint8_t>(reason);
    eventSender_.load()->send(arguments);
}

// --- transformation time ----------------------------------------------------------------------

void SharedAgent::addTransformationTime(int64_t startTicks, int64_t endTicks) {
    // An end before the start is discarded; equal ticks count as a sample of length 0.
    if (endTicks < startTicks) return;
    const int64_t duration = endTicks - startTicks;
    if (transformationStatistic_ != nullptr) transformationStatistic_->add(duration);
    // Once the check has run every later transformation leaves here without a lock.
    if (transformationSampleCounter_.load(std::memory_order_acquire) == nullptr) return;

    int64_t count = 0;
    int64_t averageMillis = 0;
    int64_t maximumMillis = 0;
    util::Counter* finished = nullptr;
    {
        util::AutoLock<util::Mutex> guard(transformationCheckMutex_);
        util::Counter* counter = transformationSampleCounter_.load();
        // Another thread may have finished the check between the unlocked test above and taking
        // the mutex, so the pointer is loaded and tested again.
        if (counter == nullptr) return;
        const int64_t samples = configuration_ != nullptr ? configuration_->getTransformationSamples() : 0;
        // No configuration, or a sample count of 0 or less, ends the check without a report.
        // Deleting under the mutex is enough, because the counter's contents are used only while
        // it is held.
        if (samples <= 0) {
            transformationSampleCounter_.store(nullptr, std::memory_order_release);
            delete counter;
            return;
        }
        counter->addUnlocked(duration);
        // With 3 samples configured, the first two calls leave here and the third goes on to the
        // evaluation.
        if (static_cast<int64_t>(counter->getCount()) < samples) return;
        count = static_cast<int64_t>(counter->getCount());
        // Three samples of 100,000, 200,000 and 600,000 ticks average 300,000, which is 30 ms at
        // 10 MHz; a maximum of 25 ms would then be exceeded.
        const int64_t averageTicks = count >= 1 ? counter->getTotal() / count : 0;
        averageMillis = ticksToMillis(averageTicks, timeProvider_->getFrequency());
        // configuration_ cannot be null here: without it samples would be 0 and the method would
        // have returned.
        maximumMillis = configuration_->getTransformationMaxAverageWait();
        // Clearing the pointer before the mutex is released makes this thread the only one to
        // report.
        transformationSampleCounter_.store(nullptr, std::memory_order_release);
        finished = counter;
    }
    // No other thread can reach the counter any more, so it is deleted without the lock.
    delete finished;
    reportTransformationCheck(count, averageMillis, maximumMillis);
}

void SharedAgent::reportTransformationCheck(int64_t count, int64_t averageMillis, int64_t maximumMillis) {
    // An average equal to the maximum still passes.
    if (averageMillis <= maximumMillis) {
        log_->log(util::Log::INFO,
                  "Average transformation time for %" PRId64 " classes/modules was %" PRId64
                  "ms - maximum set to %" PRId64 "ms",
                  count, averageMillis, maximumMillis);
        return;
    }
    log_->log(util::Log::WARNING,
              "Average transformation time for %" PRId64 " classes/modules expected to be %" PRId64
              "ms maximum, but was %" PRId64 "ms",
              count, maximumMillis, averageMillis);
    log_->log(util::Log::INFO,
              "The expected transformation time can be set via the Agent option: "
              "transformationmaxavgwait=<ms>. Please consult the documentation for further information.");
    agent::InstrumentorClient* client = instrumentorClient_;
    if (client == nullptr) return;
    // This runs on the thread that recorded the last sample, so a failed report is logged and does
    // not disturb its transformation.
    try {
        client->reportTransformationTime(count, averageMillis, maximumMillis);
    } catch (const std::exception& e) {
        log_->log(util::Log::WARNING, "Caught exception at %s:%i - %s", __FILE__, __LINE__, textOf(e));
    } catch (...) {
        log_->log(util::Log::WARNING, "Caught exception at %s:%i - %s", __FILE__, __LINE__, UNKNOWN_EXCEPTION);
    }
}

// --- loaded classes ----------------------------------------------------------------------------

void SharedAgent::setLoadedClasses(LoadedClasses* loadedClasses) {
    // Setting the same registry again must not delete it. Passing null deletes the current one and
    // leaves the agent without a registry.
    if (loadedClasses == loadedClasses_) return;
    delete loadedClasses_;
    loadedClasses_ = loadedClasses;
}

// --- sampling -----------------------------------------------------------------------------------

void SharedAgent::startSampling() {}

void SharedAgent::stopSampling() {}

void SharedAgent::startTransactionSampling(int32_t overheadPercentage, int64_t maximumAgeMicros) {
    SamplingControl* sampler = getSampler();
    if (sampler == nullptr) return;
    // The parameters go first, so that the sampling thread never sees the flag with old ones.
    sampler->setOverheadPercentage(overheadPercentage < 1 ? 1 : overheadPercentage);
    sampler->setMaximumTransactionAge(microsToNanos(maximumAgeMicros));
    // Comes last, after both parameters are stored.
    sampler->setTransactionSamplingEnabled(true);
}

void SharedAgent::stopTransactionSampling() {
    SamplingControl* sampler = getSampler();
    if (sampler != nullptr) sampler->setTransactionSamplingEnabled(false);
}

void SharedAgent::startAmbientSampling(int32_t intervalMicros) {
    SamplingControl* sampler = getSampler();
    if (sampler == nullptr) return;
    // Stored before the flag, so that ambient sampling is not switched on with an earlier
    // interval. The value is passed on unchecked.
    sampler->setAmbientInterval(intervalMicros);
    sampler->setAmbientSamplingEnabled(true);
}

void SharedAgent::stopAmbientSampling() {
    SamplingControl* sampler = getSampler();
    if (sampler == nullptr) return;
    // The flag goes off before the threads are cleared, so the request is made with ambient
    // sampling already disabled.
    sampler->setAmbientSamplingEnabled(false);
    sampler->requestClearThreads();
}

void SharedAgent::clearTransactionSamplingCache() {
    SamplingControl* sampler = getSampler();
    if (sampler != nullptr) sampler->requestCacheClear();
}

bool SharedAgent::addTransaction(int32_t transactionId, void* threadArgument) {
    SamplingControl* sampler = getSampler();
    bool added = false;
    std::string failure;
    // Without a sampler the condition stops at its first half, so nothing is logged and the
    // default false is returned.
    if (sampler != nullptr &&
        !runGuarded([&] { added = sampler->addTransaction(transactionId, threadArgument); }, failure)) {
        log_->log(util::Log::WARNING, "Could not add transaction %d to sampling: %s", static_cast<int>(transactionId),
                  failure.c_str());
    }
    return added;
}

void SharedAgent::removeTransaction(int32_t transactionId, void* threadArgument) {
    SamplingControl* sampler = getSampler();
    std::string failure;
    if (sampler != nullptr &&
        !runGuarded([&] { sampler->removeTransaction(transactionId, threadArgument); }, failure)) {
        log_->log(util::Log::WARNING, "Could not remove transaction %d from sampling: %s",
                  static_cast<int>(transactionId), failure.c_str());
    }
}

int32_t SharedAgent::getMethodIndex(int64_t methodId, int32_t value, const char* methodName, const char* signature,
                                    const char* className) {
    SamplingControl* sampler = getSampler();
    int32_t index = -1;
    std::string failure;
    if (sampler != nullptr &&
        !runGuarded([&] { index = sampler->getMethodIndex(methodId, value, methodName, signature, className); },
                    failure)) {
        index = -1;
        // Null names are replaced because %s needs a valid string; the sampler itself receives
        // them unchanged.
        log_->log(util::Log::WARNING, "Cound not get method index for method %s.%s: %s",
                  className != nullptr ? className : "", methodName != nullptr ? methodName : "", failure.c_str());
    }
    return index;
}

void SharedAgent::cleanupTransactions(void* context, const int32_t* transactionIds, int32_t count) {
    SamplingControl* sampler = getSampler();
    std::string failure;
    // The id array and its count are passed on as they come, with no check here for null or a
    // negative count.
    if (sampler != nullptr &&
        !runGuarded([&] { sampler->cleanupTransactions(context, transactionIds, count); }, failure)) {
        log_->log(util::Log::WARNING, "Could not cleanup transactions: %s", failure.c_str());
    }
}

void SharedAgent::addThreadSample(void* sample, int64_t first, int64_t second) {
    SamplingControl* sampler = getSampler();
    std::string failure;
    if (sampler != nullptr && !runGuarded([&] { sampler->addThreadSample(sample, first, second); }, failure)) {
        log_->log(util::Log::WARNING, "Could not add thread sample: %s", failure.c_str());
    }
}

void SharedAgent::addTransactionSample(void* sample, intptr_t first, intptr_t second) {
    SamplingControl* sampler = getSampler();
    std::string failure;
    if (sampler != nullptr && !runGuarded([&] { sampler->addTransactionSample(sample, first, second); }, failure)) {
        log_->log(util::Log::WARNING, "Could not add transaction sample: %s", failure.c_str());
    }
}

bool SharedAgent::registerThread(int64_t threadId, void* thread) {
    SamplingControl* sampler = getSampler();
    bool registered = false;
    std::string failure;
    if (sampler != nullptr && !runGuarded([&] { registered = sampler->addThread(threadId, thread); }, failure)) {
        registered = false;
        log_->log(util::Log::WARNING, "Could not register thread: %s", failure.c_str());
    }
    return registered;
}

}  // namespace technology::shared
