/*
 * Keeps a running account of losses taken over from sub-agents. open and add both go through
 * countLocked, which counts the losses at the sender, queues them with the sender's drop marks and
 * writes the totals to the file; settle takes entries off the queue once the delivered marks have
 * reached theirs. The totals equal the sum over the queue, so queue and totals have to change
 * together under the mutex.
 */
#include "wsmaster/HandedOverCounts.h"

#include <cinttypes>
#include <cstdio>

#include "agent/communication/event/EventTypes.h"
#include "util/Log.h"

namespace agent::wsmaster {

void HandedOverCounts::open(const std::string& path, communication::EventSender& sender) {
    std::lock_guard<std::mutex> guard(mutex_);
    path_ = path;
    if (path_.empty()) return;
    std::FILE* file = std::fopen(path_.c_str(), "r");
    if (file == nullptr) return;
    uint64_t skipped = 0;
    uint64_t discarded = 0;
    // Both numbers have to be read. The blank in the format matches any white space, so it accepts
    // the line break that writeLocked puts between them.
    const bool read = std::fscanf(file, "skipped=%" SCNu64 " discarded=%" SCNu64, &skipped, &discarded) == 2;
    std::fclose(file);
    if (!read) {
        util::Log::logAt(log_, util::Log::WARNING, "Ignoring the unreadable counts of a master before in %s",
                         path_.c_str());
        std::remove(path_.c_str());
        return;
    }
    if (skipped == 0 && discarded == 0) return;
    util::Log::logAt(log_, util::Log::WARNING,
                     "A master before did not report %" PRIu64 " requests and %" PRIu64
                     " other report records that slave agents could not send: counted as skipped paths and "
                     "discarded events now",
                     skipped, discarded);
    // Queues the old counts like new ones, so the file is written again and survives until this
    // master has delivered them.
    countLocked(sender, skipped, discarded);
}

void HandedOverCounts::add(communication::EventSender& sender, uint64_t skipped, uint64_t discarded) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (skipped == 0 && discarded == 0) return;
    countLocked(sender, skipped, discarded);
}

void HandedOverCounts::countLocked(communication::EventSender& sender, uint64_t skipped, uint64_t discarded) {
    for (uint64_t i = 0; i < skipped; ++i) sender.countDiscardedEvent(communication::event::EVENT_START_ROOT_PATH);
    for (uint64_t i = 0; i < discarded; ++i) sender.countDiscardedEvent(1);
    if (path_.empty()) return;
    // The marks are taken after the loops above, so they include these losses; taken earlier,
    // settle could let go of them too soon.
    pending_.push_back(Pending{sender.getDropMarks(), skipped, discarded});
    skipped_ += skipped;
    discarded_ += discarded;
    writeLocked();
}

void HandedOverCounts::settle(communication::EventSender& sender) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (pending_.empty()) return;
    const communication::EventSender::DropMarks delivered = sender.getDeliveredDrops();
    bool changed = false;
    // Both marks must be reached. With 5 skipped and 2 discarded delivered, an entry marked 5 and
    // 3 stays, and so do those behind it.
    while (!pending_.empty() && pending_.front().marks.skipped <= delivered.skipped &&
           pending_.front().marks.discarded <= delivered.discarded) {
        skipped_ -= pending_.front().skipped;
        discarded_ -= pending_.front().discarded;
        pending_.pop_front();
        changed = true;
    }
    if (changed) writeLocked();
}

void HandedOverCounts::writeLocked() {
    if (pending_.empty()) {
        std::remove(path_.c_str());
        return;
    }
    const std::string next = path_ + ".new";
    std::FILE* file = std::fopen(next.c_str(), "w");
    bool written = file != nullptr &&
                   std::fprintf(file, "skipped=%" PRIu64 "\ndiscarded=%" PRIu64 "\n", skipped_, discarded_) > 0;
    // fclose stands first so that the file is closed even after a failed write; it also reports
    // errors of the final flush.
    if (file != nullptr) written = std::fclose(file) == 0 && written;
    if (!written || std::rename(next.c_str(), path_.c_str()) != 0) {
        util::Log::logAt(log_, util::Log::WARNING, "Could not keep the slave agents' unreported counts in %s",
                         path_.c_str());
    }
}

uint64_t HandedOverCounts::pendingSkipped() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return skipped_;
}

uint64_t HandedOverCounts::pendingDiscarded() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return discarded_;
}

}  // namespace agent::wsmaster
