#include "wsmaster/ReportBooks.h"

namespace agent::wsmaster {

void ReportBooks::noteEntry(uint32_t source) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++handled_[source];
}

void ReportBooks::setCurrentSource(uint32_t source) {
    std::lock_guard<std::mutex> guard(mutex_);
    current_ = source;
}

uint64_t ReportBooks::registration(const Process& process, uint64_t sentEntries, bool bookedBeforeKnown,
                                   uint32_t bookedBefore) {
    std::lock_guard<std::mutex> guard(mutex_);
    const uint64_t handled = handled_[current_];
    auto found = books_.find(current_);
    if (found == books_.end() || !(found->second.process == process)) {
        // What earlier masters booked, as the count nearest below sentEntries with those low bits.
        // Without a slot nothing is known: the entries sent so far count as booked.
        uint64_t before = sentEntries;
        if (bookedBeforeKnown) {
            const uint64_t behind = static_cast<uint32_t>(static_cast<uint32_t>(sentEntries) - bookedBefore);
            before = behind <= sentEntries ? sentEntries - behind : 0;
        }
        // A socket first seen: every entry handled from it is this process's. A socket that a
        // process gone since had: those were its.
        const uint64_t own = found == books_.end() ? handled : 0;
        Book book;
        book.process = process;
        book.offset = before + own - handled;
        found = books_.insert_or_assign(current_, book).first;
    }
    Book& book = found->second;
    const uint64_t booked = handled + book.offset;
    if (sentEntries <= booked) return 0;
    const uint64_t unbooked = sentEntries - booked;
    book.offset += unbooked;
    return unbooked;
}

void ReportBooks::onPingTaken(uint64_t ping) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (writer_ == nullptr || books_.empty()) return;
    Snapshot snapshot;
    snapshot.ping = ping;
    snapshot.booked.reserve(books_.size());
    for (const auto& entry : books_) {
        const auto handled = handled_.find(entry.first);
        snapshot.booked.emplace_back(entry.second.process,
                                     (handled != handled_.end() ? handled->second : 0) + entry.second.offset);
    }
    if (snapshots_.size() >= MAX_SNAPSHOTS) snapshots_.pop_front();
    snapshots_.push_back(std::move(snapshot));
}

void ReportBooks::onPingsWriting(uint64_t ping) {
    std::lock_guard<std::mutex> guard(mutex_);
    while (!snapshots_.empty() && snapshots_.front().ping <= ping) {
        for (const auto& booked : snapshots_.front().booked) {
            writer_(booked.first, static_cast<uint32_t>(booked.second));
        }
        snapshots_.pop_front();
    }
}

size_t ReportBooks::pendingSnapshots() {
    std::lock_guard<std::mutex> guard(mutex_);
    return snapshots_.size();
}

}  // namespace agent::wsmaster
