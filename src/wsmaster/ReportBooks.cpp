#include "wsmaster/ReportBooks.h"

namespace agent::wsmaster {

void ReportBooks::noteEntry(uint32_t source) {
    std::lock_guard<std::mutex> guard(mutex_);
    const uint64_t handled = ++handled_[source];
    if (writer_ == nullptr) return;
    const auto found = books_.find(source);
    if (found != books_.end()) writer_(found->second.process, static_cast<uint32_t>(handled + found->second.offset));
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
    const uint64_t unbooked = sentEntries > booked ? sentEntries - booked : 0;
    book.offset += unbooked;
    if (writer_ != nullptr) writer_(book.process, static_cast<uint32_t>(handled + book.offset));
    return unbooked;
}

}  // namespace agent::wsmaster
