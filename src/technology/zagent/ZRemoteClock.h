// The remote agent's view of the mainframe side's clock: the tick count a round trip asks of the
// mainframe side for the collector's time stamps (getTimestamp, bounded by plnlatencytimeout),
// its latency statistic, mainframe tick counts moved to now, the latest clock report of a
// mainframe-side agent, and the pings carrying a mainframe tick count, sent now or parked at the
// event sender.
//
// Threads: getTimestamp on the controller thread; setTickCount on client and worker threads,
// handed over under "tickMutex"; wakeUp on the control thread; the ping time under a mutex of its
// own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "technology/zagent/RemotePingEventProvider.h"
#include "util/Statistic.h"

namespace zagent {

class ZAgent;

class ZRemoteClock {
public:
    static constexpr int64_t LATENCY_WARNING_MICROS = 3000000;

    explicit ZRemoteClock(ZAgent& agent);

    // The mainframe side's tick count; 0 when no request can be sent, -1 when none came back
    // within plnlatencytimeout (then every client is disconnected). In playback mode the time.
    int64_t getTimestamp();
    // The mainframe side's answer to a tick-count request; kept only while none is pending.
    void setTickCount(int64_t tickCount);
    // A waiting getTimestamp looks at the agent's state again (a stop gives up at once).
    void wakeUp() { tickSignal_.notify_all(); }
    // A mainframe tick count (at frequency per second) moved to now: tickCount plus the agent's
    // ticks since referenceTickCount (the agent's tick count when the mainframe reported it),
    // converted to the mainframe's frequency. A frequency of the agent's that is not known
    // answers tickCount.
    int64_t origTickCount(int64_t tickCount, int64_t referenceTickCount, int64_t frequency);
    util::Statistic& getLatencyStatistic() { return latency_; }

    // The mainframe-side agent's most recent clock report and its clock's ticks per second (0: not
    // known).
    void setLastPingTime(int64_t tickCount, int64_t frequency);
    void getLastPingTime(int64_t& tickCount, int64_t& frequency) const;

    // A ping with the mainframe tick count time for subAgentId: sent now (false without an event
    // sender), or parked at the event sender.
    bool sendPing(uint32_t subAgentId, int64_t time);
    void scheduleRemotePing(int64_t time, uint32_t subAgentId);
    RemotePingProviders& getRemotePingProviders() { return remotePings_; }

private:
    ZAgent& agent_;
    std::mutex tickMutex_;
    std::condition_variable tickSignal_;
    int64_t pendingTickCount_ = 0;
    util::Statistic latency_;
    mutable std::mutex pingMutex_;
    int64_t lastPingTime_ = 0;
    int64_t lastPingFrequency_ = 0;
    RemotePingProviders remotePings_;
};

}  // namespace zagent
