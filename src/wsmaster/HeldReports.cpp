/*
 * Stores copies of datagrams by slave id and source until their process registers, is refused or
 * runs out of time. The byte and record totals are changed at each place where a record enters or
 * leaves, and the byte total decides whether the next one fits. hold notes web-request entries in
 * the books, and the ways out differ: take leaves the books alone, dropAll removes the entries
 * from them, and expire reports them as counted.
 */
#include "wsmaster/HeldReports.h"

#include "technology/webserver/report/ReportProtocol.h"
#include "wsmaster/ReportBooks.h"
#include "wsmaster/SubAgentRegistry.h"

namespace agent::wsmaster {

namespace {

using technology::ws::ReportProtocol;

// Version, record size and record id come before a record's slave id.
constexpr uint32_t SLAVE_ID_OFFSET = 10;

bool opensPath(uint16_t recordId) {
    return recordId == ReportProtocol::WEB_REQUEST_ENTRY || recordId == ReportProtocol::PROXY_ENTER;
}

}  // namespace

bool HeldReports::routedSender(const uint8_t* bytes, uint32_t length, uint16_t& recordId, uint64_t& slaveId) {
    // The slave id fills bytes 10 to 17, so 18 bytes are the least that can be routed. The outputs
    // mean something only when true is returned.
    if (bytes == nullptr || length < SLAVE_ID_OFFSET + 8) return false;
    // Both ids are in network byte order: bytes 0x01 and 0x02 give 0x0102.
    recordId = static_cast<uint16_t>(bytes[8] << 8 | bytes[9]);
    switch (recordId) {
        case ReportProtocol::WEB_REQUEST_ENTRY:
        case ReportProtocol::WEB_REQUEST_EXIT:
        case ReportProtocol::SUB_AGENT_STATUS:
        case ReportProtocol::PROXY_ENTER:
        case ReportProtocol::PROXY_EXIT:
            break;
        default:
            return false;
    }
    slaveId = 0;
    for (uint32_t i = 0; i < 8; ++i) slaveId = slaveId << 8 | bytes[SLAVE_ID_OFFSET + i];
    return true;
}

void HeldReports::count(uint16_t recordId) {
    ++counted_;
    if (reporter_ == nullptr) return;
    if (opensPath(recordId)) {
        reporter_->reportSkippedPath();
    } else {
        reporter_->report();
    }
}

bool HeldReports::hold(uint64_t slaveId, uint32_t source, uint16_t recordId, const uint8_t* bytes, uint32_t length,
                       int64_t now) {
    if (refused_.count(slaveId) != 0) return false;
    const bool entry = recordId == ReportProtocol::WEB_REQUEST_ENTRY;
    // Entries and proxy enters may fill 32 MiB, the other records 40 MiB. At 33 MiB an exit is
    // still kept while a new entry is turned away.
    const uint64_t room = opensPath(recordId) ? MAX_BYTES : MAX_BYTES + MAX_BYTES / 4;
    if (bytes_ + length > room) {
        // An entry not booked is counted by its process's books at its registration.
        if (!(entry && books_ != nullptr)) count(recordId);
        return false;
    }
    held_[slaveId][source].push_back(Held{now, recordId, std::vector<uint8_t>(bytes, bytes + length)});
    bytes_ += length;
    ++count_;
    if (entry && books_ != nullptr) books_->noteHeld(source);
    return true;
}

// An unknown process yields an empty list. A slave left without processes is erased as well, so
// the outer map holds no empty entries.
std::vector<std::vector<uint8_t>> HeldReports::take(uint64_t slaveId, uint32_t source) {
    std::vector<std::vector<uint8_t>> taken;
    auto slave = held_.find(slaveId);
    if (slave == held_.end()) return taken;
    auto found = slave->second.find(source);
    if (found == slave->second.end()) return taken;
    taken.reserve(found->second.size());
    for (Held& held : found->second) {
        bytes_ -= held.bytes.size();
        --count_;
        taken.push_back(std::move(held.bytes));
    }
    slave->second.erase(found);
    if (slave->second.empty()) held_.erase(slave);
    return taken;
}

void HeldReports::dropAll(uint32_t source, std::deque<Held>& held) {
    for (const Held& one : held) {
        bytes_ -= one.bytes.size();
        --count_;
        if (one.recordId == ReportProtocol::WEB_REQUEST_ENTRY && books_ != nullptr) books_->forgetEntry(source);
    }
    held.clear();
}

void HeldReports::refuse(uint64_t slaveId) {
    // The set is emptied as a whole at its bound, which keeps it small; a sender forgotten this
    // way is held again until it is refused anew.
    if (refused_.size() >= MAX_REFUSED) refused_.clear();
    refused_.insert(slaveId);
    auto found = held_.find(slaveId);
    if (found == held_.end()) return;
    for (auto& process : found->second) dropAll(process.first, process.second);
    held_.erase(found);
}

void HeldReports::expire(int64_t now) {
    // One pass a second is enough for a wait of HOLD_MICROS.
    if (count_ == 0 || now - lastExpiry_ < 1000000) return;
    lastExpiry_ = now;
    // What waited that long is counted here: it is handled.
    for (auto slave = held_.begin(); slave != held_.end();) {
        Processes& processes = slave->second;
        for (auto it = processes.begin(); it != processes.end();) {
            std::deque<Held>& held = it->second;
            // Records are queued in arrival order, so the first one young enough ends the search
            // for this process.
            while (!held.empty() && now - held.front().since > HOLD_MICROS) {
                bytes_ -= held.front().bytes.size();
                --count_;
                count(held.front().recordId);
                if (held.front().recordId == ReportProtocol::WEB_REQUEST_ENTRY && books_ != nullptr) {
                    // Runs after count, so that the mark read here already includes this entry.
                    books_->heldCounted(it->first, reporter_ != nullptr ? reporter_->skippedPathMark() : 0);
                }
                held.pop_front();
            }
            // erase returns the next element, which keeps the iterator valid while emptied
            // processes are removed.
            it = held.empty() ? processes.erase(it) : std::next(it);
        }
        slave = processes.empty() ? held_.erase(slave) : std::next(slave);
    }
}

}  // namespace agent::wsmaster
