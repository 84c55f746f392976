// DeadManSwitch (51): tells the collector that the runtime has shown no sign of life for more than
// 58 seconds, again every further 60 seconds of the same silence, and once more (the recovery)
// at the first tick after a sign of life. Payload: i64 time stamp; u8 recovery flag; i64 silence
// in ticks; i32 stuck event count (1, 2, ... within one silence; the recovery carries the next
// number, after which the count starts again at 0). While no stuck event has been sent in a
// silence, a suspended runtime does not count as stuck.
//
// Threads: prepare and write on the sender's timer thread, alive on any thread; the state is kept
// under "DeadManSwitch".
#pragma once

#include <cstdint>

#include "technology/shared/event/TypedEventProvider.h"
#include "util/AprPool.h"
#include "util/Mutex.h"
#include "util/Runnable.h"

namespace technology {
namespace shared {
namespace event {

class DeadManSwitchEventProvider
    : public TypedEventProvider<DeadManSwitchEventProvider, agent::communication::event::EVENT_DEAD_MAN_SWITCH>,
      public util::Runnable {
public:
    static constexpr double STUCK_SECONDS = 58.0;
    static constexpr double REPEAT_SECONDS = 60.0;

    // The ticks and tick rate the switch measures with; the default reads the agent's time
    // provider. Tests give their own.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual int64_t ticks() = 0;
        virtual double ticksPerSecond() = 0;
    };

    // agent is not owned and may be null (prepare answers false); clock is not owned, null for the
    // agent's time provider. The construction counts as the first sign of life. Throws
    // AprException for the pool or the mutex.
    explicit DeadManSwitchEventProvider(agent::BaseAgent* agent, Clock* clock = nullptr);

    void writePayload(agent::communication::EventBuffer& buffer, const Arguments&);
    bool prepare(int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;

    // arg is the agent::communication::EventSender running this provider (null: nothing sent).
    void* run(apr_thread_t* thread, void* arg) override;

    // A sign of life from the runtime: the silence starts again now.
    void alive();

    int32_t getStuckEventCount();

private:
    int64_t now();
    double ticksPerSecond();
    bool isDebug();

    util::AprPool pool_;
    util::Mutex mutex_;
    agent::BaseAgent* agent_;  // not owned
    Clock* clock_;             // not owned
    int64_t lastActivity_ = 0;
    int64_t timeStamp_ = 0;
    int64_t silence_ = 0;
    double silenceSeconds_ = 0.0;
    int32_t stuckEvents_ = 0;
    int32_t suspensionReason_ = 0;
    bool suspended_ = false;
    bool recovery_ = false;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
