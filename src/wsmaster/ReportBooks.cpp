#include "wsmaster/ReportBooks.h"

namespace agent::wsmaster {

namespace {

// Lanes the books remember how far they were written; past it they start over (a lane not
// remembered is taken as not written yet).
constexpr size_t MAX_LANES = 64;
// The first records of an entry's events that make its path at the collector: its start, which
// the collector takes as a path also when a kill leaves it without the method entry after it.
constexpr uint64_t PATH_RECORDS = 1;

}  // namespace

void ReportBooks::write(uint32_t source, const Book& book) {
    if (writer_ == nullptr) return;
    const uint64_t written = sources_[source].written;
    const uint64_t own = written > book.start ? written - book.start : 0;
    writer_(book.process, static_cast<uint32_t>(book.before + own - book.waiting));
}

void ReportBooks::setCommitMarks(CommitMark marks, size_t capacity) {
    {
        std::lock_guard<std::mutex> guard(marksMutex_);
        marks_ = std::move(marks);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    unwrittenLimit_ = capacity > MAX_UNWRITTEN ? capacity : MAX_UNWRITTEN;
}

bool ReportBooks::takeMark(uint64_t& lane, uint64_t& records) {
    std::lock_guard<std::mutex> guard(marksMutex_);
    return marks_ != nullptr && marks_(lane, records);
}

void ReportBooks::markWritten(uint32_t source, uint64_t entries) {
    sources_[source].written += entries;
    writeBook(source);
}

void ReportBooks::writeBook(uint32_t source) {
    const auto found = books_.find(source);
    if (found != books_.end()) write(source, found->second);
}

void ReportBooks::handOver(uint32_t source, uint64_t entries, bool known, uint64_t lane, uint64_t records) {
    if (!known || records == 0) {
        markWritten(source, entries);
        return;
    }
    if (unwritten_.empty()) {
        const auto told = told_.find(lane);
        if (told != told_.end() && told->second >= records) {
            markWritten(source, entries);
            return;
        }
    } else {
        Unwritten& last = unwritten_.back();
        if (last.lane == lane && last.records == records && last.source == source) {
            last.entries += entries;
            return;
        }
    }
    if (unwritten_.size() >= unwrittenLimit_) {
        markWritten(unwritten_.front().source, unwritten_.front().entries);
        unwritten_.pop_front();
    }
    unwritten_.push_back(Unwritten{lane, records, source, entries});
}

void ReportBooks::beginEntry(uint32_t source) {
    uint64_t lane = 0;
    uint64_t records = 0;
    const bool known = takeMark(lane, records);
    std::lock_guard<std::mutex> guard(mutex_);
    begun_ = Begun{true, known, false, source, lane, records};
}

void ReportBooks::handOverBegun(uint32_t source, bool known, uint64_t lane, uint64_t records) {
    const bool begun = begun_.open && begun_.source == source;
    begun_.open = false;
    if (begun && begun_.booked) return;
    // Its path is at the collector once its first records are: a later write may take the rest.
    if (begun && begun_.known && known && begun_.lane == lane && records > begun_.records + PATH_RECORDS) {
        records = begun_.records + PATH_RECORDS;
    }
    handOver(source, 1, known, lane, records);
}

void ReportBooks::noteEntry(uint32_t source) {
    uint64_t lane = 0;
    uint64_t records = 0;
    const bool known = takeMark(lane, records);
    std::lock_guard<std::mutex> guard(mutex_);
    ++sources_[source].handled;
    handOverBegun(source, known, lane, records);
}

void ReportBooks::noteHeld(uint32_t source) {
    std::lock_guard<std::mutex> guard(mutex_);
    Source& counts = sources_[source];
    ++counts.handled;
    ++counts.held;
}

void ReportBooks::heldHandled(uint32_t source) {
    uint64_t lane = 0;
    uint64_t records = 0;
    const bool known = takeMark(lane, records);
    std::lock_guard<std::mutex> guard(mutex_);
    Source& counts = sources_[source];
    if (counts.held == 0) {
        begun_.open = false;
        return;
    }
    --counts.held;
    handOverBegun(source, known, lane, records);
}

bool ReportBooks::slotOwner(uint32_t port, Process& owner) const {
    uint32_t booked = 0;
    return owner_ != nullptr && owner_(port, owner, booked);
}

void ReportBooks::noteOwner(uint32_t source, const Process& owner) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A source number comes round again only long after its last owner's entries were settled.
    sources_.erase(source);
    books_.erase(source);
    owners_[source] = owner;
}

void ReportBooks::bookOwner(uint32_t source) {
    if (owner_ == nullptr || books_.find(source) != books_.end()) return;
    Book book;
    uint32_t booked = 0;
    if (!owner_(portOf(source), book.process, booked)) return;
    const auto noted = owners_.find(source);
    if (noted != owners_.end() && !(noted->second == book.process)) {
        // The port's slot has passed on since: the source's owner is gone, and what it is booked at
        // goes nowhere (its slot's words name the new owner, whose books these are not).
        book.process = noted->second;
        booked = 0;
    }
    // Every entry handled from the source so far is the process's: none registered on it.
    book.before = booked;
    books_.emplace(source, book);
}

void ReportBooks::heldCounted(uint32_t source, uint64_t skippedMark) {
    std::lock_guard<std::mutex> guard(mutex_);
    Source& counts = sources_[source];
    if (counts.held == 0) return;
    --counts.held;
    bookOwner(source);
    // No sender to count it, or a ping written since already carries it.
    if (skippedMark <= pinged_) {
        markWritten(source, 1);
        return;
    }
    if (countedHeld_.size() >= MAX_UNWRITTEN) {
        markWritten(countedHeld_.front().source, 1);
        countedHeld_.pop_front();
    }
    countedHeld_.push_back(CountedHeld{skippedMark, source});
}

void ReportBooks::forgetEntry(uint32_t source) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = sources_.find(source);
    if (found == sources_.end() || found->second.held == 0) return;
    --found->second.held;
    --found->second.handled;
}

void ReportBooks::onLaneWriting(uint64_t lane, uint64_t records) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (told_.size() >= MAX_LANES && told_.find(lane) == told_.end()) told_.clear();
    told_[lane] = records;
    // Each source's slot once, after all its entries are counted: the write waits for this.
    uint32_t last = 0;
    bool any = false;
    while (!unwritten_.empty()) {
        const Unwritten& front = unwritten_.front();
        const auto told = told_.find(front.lane);
        if (told == told_.end() || told->second < front.records) break;
        if (any && front.source != last) writeBook(last);
        last = front.source;
        any = true;
        sources_[front.source].written += front.entries;
        unwritten_.pop_front();
    }
    if (any) writeBook(last);
    // The path start of the entry being committed is in this write.
    if (begun_.open && begun_.known && !begun_.booked && begun_.lane == lane &&
        records >= begun_.records + PATH_RECORDS) {
        begun_.booked = true;
        markWritten(begun_.source, 1);
    }
}

void ReportBooks::setCurrentSource(uint32_t source) {
    std::lock_guard<std::mutex> guard(mutex_);
    current_ = source;
}

uint64_t ReportBooks::registration(const Process& process, uint64_t sentEntries, bool bookedBeforeKnown,
                                   uint32_t bookedBefore) {
    std::lock_guard<std::mutex> guard(mutex_);
    const uint64_t handled = sources_[current_].handled;
    auto found = books_.find(current_);
    if (found != books_.end() && process.slot < 0 && found->second.process.slot >= 0 &&
        !(found->second.process == process)) {
        // A process without a slot sends on the socket of the process that holds one (a server's
        // child that could not make its own): the two are one source here, whose book stays the
        // slot owner's; taken over, it would leave the owner's entries unbooked, to be counted
        // again at the owner's next registration.
        return 0;
    }
    if (found == books_.end() || !(found->second.process == process)) {
        // A socket first seen: every entry handled from it is this process's. A socket that a
        // process gone since had: those were its.
        Book book;
        book.process = process;
        book.start = found == books_.end() ? 0 : handled;
        const uint64_t own = handled - book.start;
        if (bookedBeforeKnown) {
            // What earlier masters booked, as the count nearest below sentEntries with those low bits.
            const uint64_t behind = static_cast<uint32_t>(static_cast<uint32_t>(sentEntries) - bookedBefore);
            book.before = behind <= sentEntries ? sentEntries - behind : 0;
        } else {
            // Without a slot nothing is known: the entries sent so far, this master's among them,
            // count as booked.
            book.before = sentEntries - own;
        }
        found = books_.insert_or_assign(current_, book).first;
    }
    Book& book = found->second;
    const uint64_t taken = book.before + (handled - book.start);
    const uint64_t unbooked = sentEntries > taken ? sentEntries - taken : 0;
    if (unbooked > 0) {
        book.before += unbooked;
        book.counted.push_back(Counted{UINT64_MAX, unbooked});
        book.waiting += unbooked;
    }
    write(current_, book);
    return unbooked;
}

void ReportBooks::markCounted(uint64_t skippedMark) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = books_.find(current_);
    if (found == books_.end() || found->second.counted.empty()) return;
    found->second.counted.back().mark = skippedMark;
    if (skippedMark <= pinged_) release(found->first, found->second);
}

void ReportBooks::release(uint32_t source, Book& book) {
    bool changed = false;
    while (!book.counted.empty() && book.counted.front().mark <= pinged_) {
        book.waiting -= book.counted.front().entries;
        book.counted.pop_front();
        changed = true;
    }
    if (changed) write(source, book);
}

void ReportBooks::onPingsWriting(uint64_t skipped) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (skipped > pinged_) pinged_ = skipped;
    for (auto& entry : books_) release(entry.first, entry.second);
    while (!countedHeld_.empty() && countedHeld_.front().mark <= pinged_) {
        markWritten(countedHeld_.front().source, 1);
        countedHeld_.pop_front();
    }
}

}  // namespace agent::wsmaster
