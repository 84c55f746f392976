// A server module's side of the master's metrics trigger: a thread that polls the trigger word
// of the shared configuration every period and, when the word changed since it last acted, asks
// the module's metrics object to collect and report once. A change is noticed within about one
// period; several changes within one period lead to one report; a word that stays 0 never
// leads to one.
//
// Threads: the receiver runs on its own thread, and trigger is called there; stop from the
// thread that made the holder. The configuration snapshot is reference-counted by its source,
// so reading the word needs no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "technology/webserver/config/IWebserverConfigurationHost.h"
#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/Runnable.h"

namespace technology::ws {

class SubAgentCore;

class TriggerReceiver : public util::Runnable {
public:
    static constexpr int64_t PERIOD_MICROS = 2000000;
    static constexpr int64_t STEP_MICROS = 100000;
    // The present trigger word.
    using Source = std::function<uint32_t()>;

    // metrics is not owned and may be null (the word is still followed).
    TriggerReceiver(Source source, config::Triggerable* metrics, int64_t periodMicros = PERIOD_MICROS,
                    int64_t stepMicros = STEP_MICROS);

    // Until a stop request, checked before every step; returns null.
    void* run(apr_thread_t* thread, void* arg) override;
    void requestStop() { stopRequested_.store(true); }

    // The word of a sub-agent core's current configuration.
    static Source fromCore(SubAgentCore& core);

private:
    std::atomic<bool> stopRequested_{false};
    int64_t step_;
    Source source_;
    int64_t period_;
    uint32_t lastValue_ = 0;
    config::Triggerable* metrics_;
};

// The receiver on its thread, started when made; stop (or destruction) ends and joins it.
class TriggerReceiverThread {
public:
    TriggerReceiverThread(config::Triggerable* metrics, TriggerReceiver::Source source,
                          int64_t periodMicros = TriggerReceiver::PERIOD_MICROS);
    ~TriggerReceiverThread();
    TriggerReceiverThread(const TriggerReceiverThread&) = delete;
    TriggerReceiverThread& operator=(const TriggerReceiverThread&) = delete;

    void stop();
    // In a child after a fork: the parent's thread does not exist here; it is forgotten unjoined.
    void forgetAfterFork();

private:
    util::AprPool pool_;
    TriggerReceiver receiver_;
    std::unique_ptr<util::AprThread> thread_;
};

}  // namespace technology::ws
