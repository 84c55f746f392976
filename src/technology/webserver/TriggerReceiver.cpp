/*
 * Follows a number on a thread of its own and calls a metrics object when the number differs from
 * the last one seen. TriggerReceiverThread builds pool, receiver and thread in that order and
 * starts the thread last, so run meets finished members. Stopping sets an atomic flag that run
 * reads between short sleeps, then joins.
 */
#include "technology/webserver/TriggerReceiver.h"

#include <apr_time.h>

#include <exception>

#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/config/WebserverConfiguration.h"

namespace technology::ws {

TriggerReceiver::TriggerReceiver(Source source, config::Triggerable* metrics, int64_t periodMicros, int64_t stepMicros)
    : step_(stepMicros), source_(std::move(source)), period_(periodMicros), metrics_(metrics) {}

TriggerReceiver::Source TriggerReceiver::fromCore(SubAgentCore& core) {
    // The function holds the core by reference, so the core must outlive the receiver that calls
    // it.
    return [&core]() -> uint32_t {
        std::shared_ptr<config::WebserverConfiguration> snapshot = core.getConfiguration();
        return snapshot != nullptr ? snapshot->getTriggerCount() : 0;
    };
}

void* TriggerReceiver::run(apr_thread_t*, void*) {
    for (;;) {
        // Sleeping in steps bounds the wait for a stop: with the defaults, 2000000 / 100000 gives
        // 20 sleeps of a tenth of a second.
        for (int64_t slept = 0; slept < period_; slept += step_) {
            if (stopRequested_.load()) return nullptr;
            apr_sleep(step_);
        }
        if (stopRequested_.load()) return nullptr;
        try {
            const uint32_t value = source_ ? source_() : 0;
            if (value == lastValue_) continue;
            // Stored before the call, so a trigger that throws is not repeated for the same value.
            lastValue_ = value;
            if (metrics_ != nullptr) metrics_->trigger();
        } catch (const std::exception&) {
            // A failed report is the metrics object's to log; the receiver goes on.
        }
    }
}

TriggerReceiverThread::TriggerReceiverThread(config::Triggerable* metrics, TriggerReceiver::Source source,
                                             int64_t periodMicros)
    : pool_(static_cast<apr_pool_t*>(nullptr), "TriggerReceiverThread"),
      receiver_(std::move(source), metrics, periodMicros,
                periodMicros < TriggerReceiver::STEP_MICROS ? periodMicros : TriggerReceiver::STEP_MICROS),
      thread_(new util::AprThread(&receiver_, nullptr, pool_)) {
    thread_->start(0);
}

TriggerReceiverThread::~TriggerReceiverThread() {
    try {
        stop();
    } catch (...) {
        // The thread has ended or cannot be joined; nothing is left to do.
    }
}

void TriggerReceiverThread::forgetAfterFork() {
    if (thread_ == nullptr) return;
    thread_->detach();
    thread_.reset();
}

void TriggerReceiverThread::stop() {
    receiver_.requestStop();
    if (thread_ != nullptr && thread_->isRunning()) thread_->join();
}

}  // namespace technology::ws
