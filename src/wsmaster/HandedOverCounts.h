// The losses that sub-agents handed over at their registration and that the master counted at its
// event sender, kept in a file until a ping that carried them has gone out: a master that dies
// before leaves them in the file, and the next master counts them again at its start. A ping that
// went out while the master died before it learned so is counted twice; nothing is lost.
//
// The file holds two lines, "skipped=<n>" and "discarded=<n>", and is replaced whole (a new file
// renamed over it); it is removed once nothing is pending.
//
// Threads: every operation under the object's mutex; add on the report thread, settle on any.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "agent/communication/EventSender.h"

namespace util {
class Log;
}

namespace agent::wsmaster {

class HandedOverCounts {
public:
    // log is not owned (may be null).
    explicit HandedOverCounts(util::Log* log) : log_(log) {}

    // Reads what a master before left in path and counts it at sender (pending again); from then
    // on what is added is kept in path. Before, or with an empty path, nothing is kept.
    void open(const std::string& path, communication::EventSender& sender);
    // Counts skipped path starts and discarded records at sender and keeps them pending.
    void add(communication::EventSender& sender, uint64_t skipped, uint64_t discarded);
    // Lets go of what the sender's pings have carried out.
    void settle(communication::EventSender& sender);

    uint64_t pendingSkipped() const;
    uint64_t pendingDiscarded() const;

private:
    struct Pending {
        communication::EventSender::DropMarks marks;
        uint64_t skipped;
        uint64_t discarded;
    };
    void countLocked(communication::EventSender& sender, uint64_t skipped, uint64_t discarded);
    void writeLocked();

    util::Log* log_;
    mutable std::mutex mutex_;
    std::string path_;
    std::deque<Pending> pending_;
    uint64_t skipped_ = 0;    // the sum over pending_
    uint64_t discarded_ = 0;  // the sum over pending_
};

}  // namespace agent::wsmaster
