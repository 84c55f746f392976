/*
 * Runs a subclass's step at a steady pace on a thread of its own and ends that thread in order.
 * start makes wakeUp_ first and then calls createThread, which reaches runTimerThread through
 * startRuntimeThread. shutdown sets stop_ before it signals wakeUp_, so the woken loop finds the
 * flag. Whoever turns joining_ to true does the waiting, so join and shutdown do not both join at
 * once. stop_ is never cleared, so after a shutdown the loop takes no further step.
 */
#include "technology/zagent/base/AbstractThread.h"

#include <apr_time.h>

#include <cinttypes>
#include <exception>

#include "agent/DebugFlags.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "util/AprException.h"
#include "util/Condition.h"
#include "util/Log.h"

namespace zagent::base {

namespace {

unsigned int threadTag(const apr_thread_t* thread) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(thread));
}

}  // namespace

// With period 1000 and a step planned for 5000, a start at 5030 gives drift 30, wait 970 and next
// run 6000. A start at 5700 is 700 late, folded to -300, so the wait is 1300 and the next run
// 7000. Periods missed entirely fall out in the remainder and are not made up.
AbstractThread::Schedule AbstractThread::reschedule(int64_t start, int64_t nextRun, int64_t period) {
    int64_t drift = 0;
    if (nextRun != 0 && period > 0) {
        drift = (start - nextRun) % period;
        if (drift > period / 2) {
            drift -= period;
        } else if (drift < -(period / 2)) {
            drift += period;
        }
    }
    return {drift, period - drift, start + period - drift};
}

AbstractThread::AbstractThread(util::Log* log, base::ZConfiguration* configuration)
    : pool_(static_cast<apr_pool_t*>(nullptr), "AbstractThread_memoryPool"),
      log_(log),
      configuration_(configuration),
      clock_([] { return static_cast<int64_t>(apr_time_now()); }) {}

// The subclass is already destroyed here, so shutdown() cannot be used: it calls the pure virtual
// getName. The stop, signal and join are done directly instead.
AbstractThread::~AbstractThread() {
    // A thread still held is stopped and joined before the object goes.
    if (runtime_ != nullptr && runtime_->isRunning()) {
        stop_.store(true);
        if (wakeUp_ != nullptr) wakeUp_->signal();
        joinRuntimeThread();
    }
}

bool AbstractThread::debugShutdown() const {
    return configuration_ != nullptr && configuration_->getDebugFlags() != nullptr &&
           configuration_->getDebugFlags()->debugShutdownNative;
}

bool AbstractThread::debugEvents() const {
    return configuration_ != nullptr && configuration_->getDebugFlags() != nullptr &&
           configuration_->getDebugFlags()->debugEventsNative;
}

void AbstractThread::start() {
    if (wakeUp_ == nullptr) wakeUp_.reset(new util::Condition(pool_.getPool()));
    const apr_status_t status = createThread();
    if (status != APR_SUCCESS) throw util::AprException(status);
}

apr_status_t AbstractThread::startRuntimeThread() {
    // Set before the thread exists, so that its body finds it true from the start; a failed
    // creation takes it back.
    running_.store(true);
    const apr_status_t status = util::AprThread::startInto(runtime_, &body_, pool_.getPool(), STACK_SIZE);
    if (status != APR_SUCCESS) {
        running_.store(false);
        return status;
    }
    thread_.store(runtime_->getThread());
    return APR_SUCCESS;
}

void AbstractThread::joinRuntimeThread() {
    try {
        if (runtime_ != nullptr && runtime_->isRunning()) runtime_->join();
    } catch (const util::AprException&) {
    }
}

void AbstractThread::runTimerThread() {
    const bool quiet = isQuiet();
    const util::String name = getName();
    try {
        const int64_t period = getPeriod();
        onStart();
        if (!quiet) util::Log::logAt(log_, util::Log::INFO, "%s started", name.c_str());
        int64_t wait = period;
        int64_t nextRun = 0;
        while (!stop_.load()) {
            // A true answer skips the step and returns to the stop test, so a signal without a
            // stop starts the same wait over. The first step comes one full period after the
            // start.
            if (wakeUp_ != nullptr && wakeUp_->waitFor(wait)) continue;
            if (stop_.load()) break;
            const int64_t started = clock_();
            lastWait_.store(wait);
            runOnce();
            if (stop_.load()) continue;
            // started was read before runOnce, and the wait begins after it, so the time a step
            // takes shows up as drift at the next step and is corrected there.
            const Schedule next = reschedule(started, nextRun, period);
            lastDrift_.store(next.drift);
            if (debugEvents()) {
                util::Log::logAt(log_, util::Log::DEBUG,
                                 "%s::runTimerThread: start=%" PRId64 " nextRun=%" PRId64 " drift=%" PRId64,
                                 name.c_str(), started, nextRun, next.drift);
            }
            wait = next.wait;
            nextRun = next.nextRun;
        }
    } catch (const std::exception& e) {
        // The exception that ends the thread is logged, quiet or not: it would end it unseen.
        util::Log::logAt(log_, util::Log::WARNING, "Exception occurred in %s: %s", name.c_str(), e.what());
    } catch (...) {
        util::Log::logAt(log_, util::Log::WARNING, "Unexpected exception occurred in %s.", name.c_str());
    }
    if (!quiet) util::Log::logAt(log_, util::Log::INFO, "%s stopped", name.c_str());
    // Reached however the loop ended, also after an exception from onStart or runOnce.
    onStop();
}

void AbstractThread::shutdown() {
    const util::String name = getName();
    // The exchange lets one caller do the full shutdown. A thread that ended through requestStop
    // also lands here, as stop_ is already true.
    if (stop_.exchange(true)) {
        apr_thread_t* ended = thread_.load();
        util::Log::logAt(log_, util::Log::FINE, "Shutting down %s - thread=%0x already done", name.c_str(),
                         threadTag(ended));
        // A thread that stopped by itself is still joined once, so that it does not leak.
        if (ended != nullptr && !joining_.exchange(true)) {
            joinRuntimeThread();
            thread_.store(nullptr);
            running_.store(false);
        }
        return;
    }
    apr_thread_t* thread = thread_.load();
    util::Log::logAt(log_, util::Log::FINE, "Shutting down %s - thread=%0x", name.c_str(), threadTag(thread));
    if (thread != nullptr) {
        const bool debug = debugShutdown();
        if (debug) util::Log::logAt(log_, util::Log::FINE, "Waiting for %s to exit", name.c_str());
        if (wakeUp_ != nullptr) wakeUp_->signal();
        if (!joining_.exchange(true)) {
            util::Log::logAt(log_, util::Log::FINE, "Waiting for %s to exit, in shutdown()", name.c_str());
            joinRuntimeThread();
            util::Log::logAt(log_, util::Log::FINE, "Join ended for %s, in shutdown()", name.c_str());
        }
        if (debug) util::Log::logAt(log_, util::Log::FINE, "Waiting for %s to exit: done", name.c_str());
        thread_.store(nullptr);
    }
    util::Log::logAt(log_, util::Log::FINE, "Shut down finished for thread %s", name.c_str());
    running_.store(false);
}

void AbstractThread::join() {
    apr_thread_t* thread = thread_.load();
    // joining_ is tested last, so it is claimed only when there is a thread to wait for.
    if (stop_.load() || thread == nullptr || joining_.exchange(true)) return;
    const util::String name = getName();
    util::Log::logAt(log_, util::Log::FINE, "Waiting for %s to exit, in join()", name.c_str());
    joinRuntimeThread();
    util::Log::logAt(log_, util::Log::FINE, "Join ended for %s, in join()", name.c_str());
    // A joined thread is never joined again (by shutdown).
    thread_.store(nullptr);
    joining_.store(false);
}

}  // namespace zagent::base
