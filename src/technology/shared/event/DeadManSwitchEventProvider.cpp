/*
 * Watches for a monitored process that has gone silent and reports it as stuck, then as recovered.
 * Calls to alive stamp the last activity; on each timer send, prepare measures the silence and
 * decides whether an event is due, and writePayload writes that decision and advances the count of
 * stuck events. The activity stamp, the decision and the count are shared between these calls
 * under one mutex.
 */
#include "technology/shared/event/DeadManSwitchEventProvider.h"

#include <cinttypes>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventBuffer.h"
#include "technology/shared/event/TimerSend.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;

DeadManSwitchEventProvider::DeadManSwitchEventProvider(agent::BaseAgent* agent, Clock* clock)
    : pool_(static_cast<apr_pool_t*>(nullptr), "DeadManSwitchEventProvider"),
      mutex_(pool_.getPool(), "DeadManSwitch"), agent_(agent), clock_(clock) {
    // Counts the silence from construction, so a process that has not yet called alive is not
    // measured from tick 0. It runs in the body because now() reads agent_ and clock_.
    lastActivity_ = now();
}

int64_t DeadManSwitchEventProvider::now() {
    if (clock_ != nullptr) return clock_->ticks();
    util::TimeProvider* time = agent_ != nullptr ? agent_->getTimeProvider() : nullptr;
    return time != nullptr ? time->getTicks() : 0;
}

// Has to choose its source in the same order as now(), since prepare divides ticks from one by the
// rate from the other.
double DeadManSwitchEventProvider::ticksPerSecond() {
    if (clock_ != nullptr) return clock_->ticksPerSecond();
    util::TimeProvider* time = agent_ != nullptr ? agent_->getTimeProvider() : nullptr;
    return time != nullptr ? static_cast<double>(time->getFrequency()) : 0.0;
}

bool DeadManSwitchEventProvider::isDebug() {
    agent::Configuration* configuration = agent_ != nullptr ? agent_->getConfiguration() : nullptr;
    agent::DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    // Non-null flags imply a non-null agent_, which is why this line and the logging callers use
    // agent_ unchecked.
    return flags != nullptr && flags->debugDeadManSwitchNative &&
           util::Log::isLoggable(agent_->getLog(), util::Log::DEBUG);
}

void* DeadManSwitchEventProvider::run(apr_thread_t*, void* arg) {
    sendOnTimer(arg, *this, Arguments(-1));
    return nullptr;
}

void DeadManSwitchEventProvider::alive() {
    const int64_t stamp = now();
    {
        util::AutoLock<util::Mutex> lock(&mutex_);
        lastActivity_ = stamp;
    }
    if (isDebug()) {
        agent_->getLog()->log(util::Log::DEBUG, "DeadManSwitchEventProvider: *JVM alive* (timeStamp=%" PRId64 ")",
                              stamp);
    }
}

// Number of stuck events written since the last recovery event; 0 when none is outstanding.
int32_t DeadManSwitchEventProvider::getStuckEventCount() {
    util::AutoLock<util::Mutex> lock(&mutex_);
    return stuckEvents_;
}

// Returns true when an event is due and leaves its values in the fields that writePayload sends.
// Clock, suspension state and debug flag are read before the mutex is taken.
bool DeadManSwitchEventProvider::prepare(int32_t subAgentId, const EventArguments& arguments) {
    EventProvider::prepare(subAgentId, arguments);
    if (agent_ == nullptr) return false;
    const int64_t stamp = now();
    int32_t reason = 0;
    const bool suspended = agent_->getSuspensionReason(&reason);
    const double rate = ticksPerSecond();
    const bool debug = isDebug();
    util::AutoLock<util::Mutex> lock(&mutex_);
    timeStamp_ = stamp;
    suspended_ = suspended;
    suspensionReason_ = reason;
    silence_ = stamp - lastActivity_;
    // A clock without a rate cannot measure a silence: nothing counts as stuck.
    silenceSeconds_ = rate > 0.0 ? static_cast<double>(silence_) / rate : 0.0;
    bool stuck = silenceSeconds_ > STUCK_SECONDS;
    // A suspension holds back only the first stuck event. Once one has been written, stuck must
    // stay true during a suspension, or the next line would report a recovery while the silence
    // goes on.
    if (stuckEvents_ == 0 && suspended) stuck = false;
    recovery_ = !stuck && stuckEvents_ > 0;
    if (debug) {
        agent_->getLog()->log(util::Log::DEBUG,
                              "DeadManSwitchEventProvider: *JVM %s* (currentTimeStamp=%" PRId64
                              ", lastActivityTimeStamp=%" PRId64 ", lastActivityPeriod=%" PRId64
                              "(%.3fs), subsequentStuckEventsSent = %d, suspended=%s, suspensionReason=%d)",
                              recovery_ ? "recovered" : (stuck ? "dead" : "info"), stamp, lastActivity_, silence_,
                              silenceSeconds_, stuckEvents_, suspended ? "true" : "false", reason);
    }
    // A recovery is due at once, while repeats are spaced out: after 2 written stuck events, the
    // silence must exceed STUCK_SECONDS + 2 * REPEAT_SECONDS before the third.
    return recovery_ || (stuck && silenceSeconds_ > STUCK_SECONDS + REPEAT_SECONDS * stuckEvents_);
}

// Uses the values stored by prepare and does not read the clock again, so the event matches the
// decision that triggered it.
void DeadManSwitchEventProvider::writePayload(EventBuffer& buffer, const Arguments&) {
    util::AutoLock<util::Mutex> lock(&mutex_);
    // A recovery event is numbered too: after 3 stuck events it carries 4, and the count then
    // returns to 0.
    const int32_t count = stuckEvents_ + 1;
    buffer.putLong(timeStamp_);
    buffer.putByte(recovery_ ? 1 : 0);
    buffer.putLong(silence_);
    buffer.putInt(count);
    // Counted only once written, so an event that found no room is sent again at the next tick.
    stuckEvents_ = recovery_ ? 0 : count;
    if (isDebug()) {
        agent_->getLog()->log(util::Log::DEBUG,
                              "DeadManSwitchEventProvider: sent EVENT_TYPE_JVM_STUCK (timeStamp=%" PRId64
                              ", isRecovery=%d, jvmStuckPeriod=%" PRId64 "(%.3fs), subsequentStuckEventCount=%d)",
                              timeStamp_, recovery_ ? 1 : 0, silence_, silenceSeconds_, count);
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
