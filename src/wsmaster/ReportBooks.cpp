#include "wsmaster/ReportBooks.h"

namespace agent::wsmaster {

void ReportBooks::write(uint32_t source, const Book& book) {
    if (writer_ != nullptr) writer_(book.process, static_cast<uint32_t>(handled_[source] + book.offset - book.waiting));
}

void ReportBooks::noteEntry(uint32_t source) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++handled_[source];
    const auto found = books_.find(source);
    if (found != books_.end()) write(source, found->second);
}

void ReportBooks::forgetEntry(uint32_t source) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto handled = handled_.find(source);
    if (handled == handled_.end() || handled->second == 0) return;
    --handled->second;
    const auto found = books_.find(source);
    if (found != books_.end()) write(source, found->second);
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
        const uint64_t behind = static_cast<uint32_t>(static_cast<uint32_t>(sentEntries) - bookedBefore);
        const uint64_t before = behind <= sentEntries ? sentEntries - behind : 0;
        // A socket first seen: every entry handled from it is this process's. A socket that a
        // process gone since had: those were its.
        const uint64_t own = found == books_.end() ? handled : 0;
        Book book;
        book.process = process;
        // Without a slot nothing is known: the entries sent so far, this master's among them,
        // count as booked.
        book.offset = bookedBeforeKnown ? before + own - handled : sentEntries - handled;
        found = books_.insert_or_assign(current_, book).first;
    }
    Book& book = found->second;
    const uint64_t booked = handled + book.offset;
    const uint64_t unbooked = sentEntries > booked ? sentEntries - booked : 0;
    book.offset += unbooked;
    if (unbooked > 0) {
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
}

}  // namespace agent::wsmaster
