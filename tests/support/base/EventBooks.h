// One run's books on its transaction events, as the stand-in (in its counting mode) and the
// agent's log keep them: what arrived, what the pings that arrived counted as dropped or skipped,
// and what the shut-down warning says no arrived ping reported. A run balances when every event
// made was received or counted: made = received + dropped() + skippedPaths() x events per path.
#ifndef QV_TESTS_SUPPORT_EVENTBOOKS_H
#define QV_TESTS_SUPPORT_EVENTBOOKS_H

#include <cstdint>
#include <string>

#include "support/base/CollectorStandIn.h"

namespace testsupport {

struct EventBooks {
    int64_t received = 0;      // StartRootPath, MethodEntry, MethodExit and EndPath that arrived
    int64_t withoutStart = 0;  // paths whose events arrived without their StartRootPath
    int64_t withoutEnd = 0;    // paths started whose EndPath never arrived
    int64_t pingDiscarded = 0;
    int64_t pingSkipped = 0;
    int64_t unreportedEvents = 0;  // the shut-down warning's queued and dropped events
    int64_t unreportedPaths = 0;   // and its skipped paths
    int64_t otherDropped = 0;      // dropped events of other kinds (pings, metrics, statistics)
    bool warned = false;           // the shut-down warning was written

    // Transaction events counted as dropped.
    int64_t dropped() const { return pingDiscarded + unreportedEvents - otherDropped; }
    int64_t skippedPaths() const { return pingSkipped + unreportedPaths; }
    std::string describe() const;
};

// Whether the stand-in has recorded the end of an event connection (its counts frame).
bool eventConnectionEnded(const CollectorStandIn& standIn);

// The books of the event channel's connections the stand-in recorded (none: nothing received)
// and of the agent's log.
EventBooks readEventBooks(const CollectorStandIn* standIn, const std::string& log);

// The records of one event name (the stand-in's, "MethodEntry") that the event connections that
// ended brought.
int64_t receivedEvents(const CollectorStandIn& standIn, const char* name);

}  // namespace testsupport

#endif
