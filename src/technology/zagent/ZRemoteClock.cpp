/*
 * Asks the mainframe side for its tick count and moves such counts forward in time. getTimestamp
 * sends a request and sleeps on tickSignal_, while setTickCount, called from another thread, puts
 * the answer into pendingTickCount_ and wakes it. That field is also a gate: 0 takes an answer,
 * while a stored count or -1 refuses further ones until the next request sets it back to 0.
 * origTickCount needs no such exchange and works from the agent's own tick counter. The ping
 * methods hand a tick count to the event sender, at once or through a provider kept in
 * remotePings_.
 */
#include "technology/zagent/ZRemoteClock.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>

#include "agent/communication/EventSender.h"
#include "technology/shared/event/PingEventProvider.h"
#include "technology/zagent/ZAgent.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace zagent {

namespace {

// Splits the microseconds into whole seconds and a fraction: 7250000 gives 7 seconds, which become
// the local time of day, and the fraction 250000.
std::string clockText(int64_t micros) {
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%06d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(micros % 1000000));
    return text;
}

}  // namespace

ZRemoteClock::ZRemoteClock(ZAgent& agent)
    : agent_(agent), latency_("latency from TolvarAgent<->PellinAgent", "micro seconds") {}

// One lock covers both values, so a reader never gets the count of one report with the frequency
// of another.
void ZRemoteClock::setLastPingTime(int64_t tickCount, int64_t frequency) {
    std::lock_guard<std::mutex> hold(pingMutex_);
    lastPingTime_ = tickCount;
    lastPingFrequency_ = frequency;
}

void ZRemoteClock::getLastPingTime(int64_t& tickCount, int64_t& frequency) const {
    std::lock_guard<std::mutex> hold(pingMutex_);
    tickCount = lastPingTime_;
    frequency = lastPingFrequency_;
}

// Works in three stages: checks that return 0 before any request is sent, the request with its
// bounded wait, and a second look at the agent's state that decides whether silence counts as
// latency.
int64_t ZRemoteClock::getTimestamp() {
    util::Log* log = agent_.getLog();
    const bool debug = agent_.debugFlag("debugPingNative");
    if (agent_.isTerminating()) {
        util::Log::logAt(log, util::Log::INFO, "Controller NOOP not sent, as agent is shutting down.");
        return 0;
    }
    if (!agent_.isRunning()) {
        util::Log::logAt(log, util::Log::INFO, "Controller NOOP not sent, as agent is not running.");
        return 0;
    }
    if (!agent_.isServerConnected()) {
        util::Log::logAt(log, util::Log::INFO, "Controller NOOP not sent, as agent is not connected to the server.");
        return 0;
    }
    if (debug && agent_.getNumberOfClients() == 0) {
        util::Log::logAt(log, util::Log::INFO, "Controller NOOP not sent, as agent does not have any clients.");
        return 0;
    }
    if (agent_.getOutboundChannel() == nullptr) {
        util::Log::logAt(log, util::Log::INFO,
                         "Controller NOOP not sent, as agent does not have an outbound processor.");
        return 0;
    }
    if (agent_.isPlaybackMode()) {
        const int64_t time = agent_.now();
        if (debug) {
            util::Log::logAt(log, util::Log::INFO, "Sending noop event for playback agent, time=%s, tickCount=%" PRId64,
                             clockText(time).c_str(), time);
        }
        return time;
    }
    {
        std::lock_guard<std::mutex> lock(tickMutex_);
        // Opens the slot before the request goes out. Done after it, this could wipe out a fast
        // answer; without it, the previous count would be taken for the new one.
        pendingTickCount_ = 0;
    }
    // Taken before the send, so the deadline and the measured round trip both include the time the
    // send takes.
    const int64_t start = agent_.now();
    if (debug) {
        util::Log::logAt(log, util::Log::INFO, "[%s] requesting PellinTickCount from the Pellin...",
                         clockText(start).c_str());
    }
    agent_.sendToAll(new protocol::osr::outbound::ControllerNoopEvent());
    const base::ZConfiguration* configuration = static_cast<const ZAgent&>(agent_).getConfiguration();
    // A setting of 0 or less becomes 1 second, so an answer still has some time to arrive.
    const int64_t timeoutSeconds =
        configuration->getPellinLatencyTimeout() > 0 ? configuration->getPellinLatencyTimeout() : 1;
    const int64_t timeout = timeoutSeconds * 1000000;
    const int64_t deadline = start + timeout;
    int64_t tickCount = 0;
    bool signalled = false;
    {
        std::unique_lock<std::mutex> lock(tickMutex_);
        for (;;) {
            // Tested before the first wait, because the answer may have come between the send and
            // this lock, and its signal would then already be gone.
            if (pendingTickCount_ != 0) {
                signalled = true;
                break;
            }
            // A stop does not wait for the mainframe side.
            if (agent_.isTerminating() || !agent_.isRunning()) break;
            const int64_t left = deadline - agent_.now();
            if (left <= 0) break;
            // If now() steps back behind start, left exceeds timeout; the cap keeps a single wait
            // from growing with it.
            const int64_t wait = left < timeout ? left : timeout;
            // The wait releases tickMutex_ so that setTickCount can store. Whatever ends it, the
            // loop decides again from the count, the agent's state and the deadline, so a wake-up
            // alone is not taken for an answer.
            if (tickSignal_.wait_for(lock, std::chrono::microseconds(wait)) == std::cv_status::no_timeout &&
                pendingTickCount_ == 0 && debug) {
                util::Log::logAt(log, util::Log::INFO, "Signalled, but tick count = 0, so waiting again...");
            }
        }
        tickCount = pendingTickCount_;
    }
    // The state may have changed during the wait. Once the agent has stopped or lost its server,
    // clients or outbound channel, silence is no sign of latency, so the count goes back as it is
    // (0 without an answer), with no sample and no disconnect.
    if (agent_.isTerminating() || !agent_.isRunning() || !agent_.isServerConnected() ||
        agent_.getNumberOfClients() == 0 || agent_.getOutboundChannel() == nullptr) {
        return tickCount;
    }
    if (debug) {
        util::Log::logAt(log, util::Log::INFO, "[%s] .......... PellinTickCount [waitSignalled=%s]: %" PRId64,
                         clockText(agent_.now()).c_str(), signalled ? "true" : "false", tickCount);
    }
    if (signalled) {
        const int64_t roundTrip = agent_.now() - start;
        // A slow answer still counts: 3200000 microseconds logs the warning, yet the sample is
        // added and the count returned.
        if (roundTrip > LATENCY_WARNING_MICROS) {
            util::Log::logAt(log, util::Log::WARNING,
                             "There is a roundtrip message latency of over %d seconds between the TolvarAgent and "
                             "PellinAgent.",
                             static_cast<int>(LATENCY_WARNING_MICROS / 1000000));
        }
        latency_.addSample(roundTrip);
        return tickCount;
    }
    util::Log::logAt(log, util::Log::SEVERE,
                     "There is severe latency of over %d seconds between the TolvarAgent and PellinAgent, so no drift "
                     "value was reported.",
                     static_cast<int>(timeoutSeconds));
    util::Log::logAt(log, util::Log::SEVERE, "Verify that your PellinAgent is at least version[%d.%d.%d.%d]", 7, 2, 0,
                     1697);
    util::Log::logAt(log, util::Log::SEVERE, "Verify the priority of the Osr task to ensure its responsiveness.");
    {
        std::lock_guard<std::mutex> lock(tickMutex_);
        // Closes the slot, so setTickCount drops an answer that arrives after the deadline instead
        // of leaving it for later.
        pendingTickCount_ = -1;
    }
    agent_.markAllDisconnected();
    return -1;
}

// When several answers come to one request, the first non-zero one wins, as the later ones no
// longer find 0.
void ZRemoteClock::setTickCount(int64_t tickCount) {
    {
        std::lock_guard<std::mutex> lock(tickMutex_);
        if (pendingTickCount_ == 0) pendingTickCount_ = tickCount;
    }
    tickSignal_.notify_all();
}

int64_t ZRemoteClock::origTickCount(int64_t tickCount, int64_t referenceTickCount, int64_t frequency) {
    util::TimeProvider* time = agent_.getTimeProvider();
    const int64_t ownFrequency = time != nullptr ? static_cast<int64_t>(time->getFrequency()) : 0;
    // A missing time provider also ends here, as its frequency is taken as 0; the code below needs
    // the pointer and divides by the frequency.
    if (ownFrequency <= 0) return tickCount;
    const int64_t ticks = time->getTicks();
    // In 128 bits: a mainframe frequency times a long gap overflows 64.
    const __int128 moved = static_cast<__int128>(frequency) * (ticks - referenceTickCount) / ownFrequency;
    // With a count of 1000, a frequency of 1000000, an own frequency of 10000000 and 50000 ticks
    // since the reference, moved is 5000 and the answer 6000.
    const int64_t answer = tickCount + static_cast<int64_t>(moved);
    if (agent_.debugFlag("debugPingNative")) {
        util::Log::logAt(agent_.getLog(), util::Log::INFO,
                         "origTickCount: %" PRId64 ", PellinTickCount: %" PRId64 ", origTLVTickCount: %" PRId64
                         ", TLVTickCount: %" PRId64 ", TLVTickCountOffset: %" PRId64 ", TLVTickFrequency: %" PRId64
                         ", PellinTickFrequency: %" PRId64 ", timeProvider=0x%016" PRIxPTR
                         ", zSecondsOffsetFromLastPing: %.6f",
                         answer, tickCount, referenceTickCount, ticks, ticks - referenceTickCount, ownFrequency,
                         frequency, reinterpret_cast<uintptr_t>(time),
                         static_cast<double>(ticks - referenceTickCount) / static_cast<double>(ownFrequency));
    }
    return answer;
}

// The provider lives on the stack and is gone on return, unlike the one scheduleRemotePing parks.
bool ZRemoteClock::sendPing(uint32_t subAgentId, int64_t time) {
    agent::communication::EventSender* sender = agent_.getEventSender();
    if (sender == nullptr) return false;
    RemotePingEventProvider provider(&agent_, sender);
    provider.setTickCount(static_cast<uint64_t>(time));
    const technology::shared::event::PingEventProvider::Arguments arguments(static_cast<int32_t>(subAgentId));
    return sender->sendEvent(provider, arguments);
}

void ZRemoteClock::scheduleRemotePing(int64_t time, uint32_t subAgentId) {
    util::Log* log = agent_.getLog();
    agent::communication::EventSender* sender = agent_.getEventSender();
    if (sender == nullptr) {
        util::Log::logAt(log, util::Log::SEVERE, "Remote ping event sending later failed, due to no eventSender.");
        return;
    }
    RemotePingEventProvider* provider = remotePings_.add(&agent_, static_cast<uint64_t>(time), sender);
    if (provider == nullptr) {
        util::Log::logAt(log, util::Log::SEVERE,
                         "Remote ping event sending later failed, due to no RemotePingEventProvider.");
        return;
    }
    // A hand-over the sender refuses leaves nobody holding the provider: it counts as done, so that
    // the clean-up deletes it, and the lost ping is told.
    if (!sender->addPendingEvent(provider, static_cast<int32_t>(subAgentId))) {
        provider->setPending(false);
        provider->setTickCount(0);
        util::Log::logAt(log, util::Log::WARNING,
                         "Remote ping event for sub-agent %x not sent: the event sender is full.",
                         static_cast<unsigned>(subAgentId));
    }
}

}  // namespace zagent
