#include "technology/shared/FixedSizeBufferManager.h"

#include <apr_time.h>

#include <cinttypes>
#include <cstring>
#include <stdexcept>
#include <string>

#include "agent/communication/BufferListener.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/SendStrategy.h"
#include "technology/shared/RecordChain.h"
#include "technology/shared/SendLane.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/Mutex.h"

namespace technology {
namespace shared {

using namespace agent::communication;

void FixedSizeBufferManager::reportPings(uint32_t delivered, uint32_t lost) {
    if (delivered == 0 && lost == 0) return;
    BufferListener* listener = getBufferListener();
    if (listener != nullptr) listener->onPingsSent(delivered, lost);
}

void FixedSizeBufferManager::tellLaneEnds(uint32_t end, bool pings) {
    BufferListener* listener = getBufferListener();
    // A lane's last record in the range is all it takes.
    size_t at = laneEndsTold_;
    while (at < laneEnds_.size() && laneEnds_[at].end <= end) ++at;
    uint32_t taken = pingsTold_;
    for (size_t i = laneEndsTold_; i < at; ++i) {
        if (laneEnds_[i].ping) ++taken;
        if (laneEnds_[i].lane == 0) continue;
        bool last = true;
        for (size_t j = i + 1; j < at && last; ++j) last = laneEnds_[j].lane != laneEnds_[i].lane;
        if (last && listener != nullptr) listener->onLaneWriting(laneEnds_[i].lane, laneEnds_[i].records);
    }
    // As many pings from the buffer's start as these ends take, after those of earlier writes
    // still awaiting acknowledgement.
    if (pings && taken > pingsTold_ && listener != nullptr) {
        listener->onPingsWriting(static_cast<uint32_t>(pingEnds_.size()) + taken);
    }
    pingsTold_ = taken;
    laneEndsTold_ = at;
    if (at == laneEnds_.size()) {
        laneEnds_.clear();
        laneEndsTold_ = 0;
        pingsTold_ = 0;
    }
}

uint32_t FixedSizeBufferManager::keepWhole(uint32_t position, uint32_t end) const {
    for (const Pair& pair : pairs_) {
        if (pair.end <= end) continue;
        if (pair.startEnd > end) break;
        // The start would be whole without the record after it: the write ends a byte short of
        // the start's end, whose rest goes with that record.
        return pair.startEnd - 1 > position ? pair.startEnd - 1 : position;
    }
    return end;
}

void FixedSizeBufferManager::tellLanes() {
    BufferListener* listener = getBufferListener();
    if (listener == nullptr) return;
    for (SendLane* lane : drained_) listener->onLaneWriting(lane->serial, lane->copied);
}

void FixedSizeBufferManager::dropBuffered() { settleBuffered(sendBuffer_->position(), 0); }

void FixedSizeBufferManager::settleBuffered(uint32_t end, uint32_t written, bool tellDropped) {
    // The buffer holds, in order: the tail of a record whose head went out earlier (when
    // continuationBytes_ is set), then whole records, then possibly the head of one still being
    // copied (not among recordsBuffered_). A record written whole is delivered, or with the
    // books booked until the peer acknowledges it.
    const uint8_t* bytes = sendBuffer_->array();
    const uint64_t base = streamWritten_;
    uint32_t seen = 0;
    uint32_t pingsWhole = 0;
    bool delivering = true;  // records go out in order: after the first cut one, none is whole
    uint32_t at = 0;
    auto whole = [&](uint32_t recordEnd, uint8_t type) {
        if (type == PING_TYPE) ++pingsWhole;
        if (ackBooks_) bookRecord(base + recordEnd, type);
    };
    if (continuationBytes_ > 0 && recordsBuffered_ > 0) {
        seen = 1;
        at = continuationBytes_;
        if (written >= continuationBytes_) {
            whole(continuationBytes_, continuationType_);
        } else {
            delivering = false;
            drops_.count(continuationType_, tellDropped);
        }
    }
    while (seen < recordsBuffered_) {
        ++seen;
        if (at + 4 > end) {
            drops_.count(0);  // not found where it should be: counted all the same
            continue;
        }
        const uint32_t length =
            (static_cast<uint32_t>(bytes[at]) << 16) | (static_cast<uint32_t>(bytes[at + 1]) << 8) | bytes[at + 2];
        const uint8_t type = bytes[at + 3];
        if (delivering && length >= 4 && at + length <= written) {
            whole(at + length, type);
        } else {
            delivering = false;
            drops_.count(type, tellDropped);
        }
        at += length >= 4 ? length : end;
    }
    const uint32_t pingsLost = pingsBuffered_ > pingsWhole ? pingsBuffered_ - pingsWhole : 0;
    if (ackBooks_) {
        streamWritten_ += written;
        notePingsLost(pingsLost);
    } else {
        reportPings(pingsWhole, pingsLost);
    }
    recordsBuffered_ = 0;
    pingsBuffered_ = 0;
    continuationBytes_ = 0;
    sendBuffer_->clear();
    pairs_.clear();
    // Each record copied whole went out or was counted; the pings that did not go out are lost.
    if (tellDropped) {
        tellLaneEnds(UINT32_MAX, false);
        return;
    }
    tellLaneEnds(written, false);
    laneEnds_.clear();
    laneEndsTold_ = 0;
    pingsTold_ = 0;
}

void FixedSizeBufferManager::openBooks() {
    booksOpen_ = true;
    ackBooks_ = strategy_ != nullptr && strategy_->unacknowledgedBytes() >= 0;
    if (!ackBooks_ || !bookedEnds_.empty()) return;
    try {
        bookedEnds_.resize(BOOKED_RECORDS);
        bookedTypes_.resize(BOOKED_RECORDS);
    } catch (const std::bad_alloc&) {
        bookedEnds_.clear();
        bookedTypes_.clear();
        ackBooks_ = false;  // written counts as delivered, as without acknowledgements
    }
}

void FixedSizeBufferManager::bookRecord(uint64_t end, uint8_t type) {
    const uint32_t slot = static_cast<uint32_t>(booked_ % BOOKED_RECORDS);
    bookedEnds_[slot] = static_cast<uint32_t>(end);
    bookedTypes_[slot] = type;
    ++booked_;
    if (type == PING_TYPE) pingEnds_.push_back(end);
}

void FixedSizeBufferManager::notePingsLost(uint32_t count) {
    if (count == 0) return;
    if (pingEnds_.empty()) {
        reportPings(0, count);
        return;
    }
    pingEnds_.insert(pingEnds_.end(), count, PING_LOST);
}

void FixedSizeBufferManager::resolvePings(uint64_t acknowledged, bool closing) {
    // In the order written: runs of delivered and of lost pings, each told as one call.
    while (!pingEnds_.empty()) {
        uint32_t delivered = 0;
        while (!pingEnds_.empty() && pingEnds_.front() != PING_LOST && pingEnds_.front() <= acknowledged) {
            pingEnds_.pop_front();
            ++delivered;
        }
        uint32_t lost = 0;
        while (!pingEnds_.empty() &&
               (pingEnds_.front() == PING_LOST || (closing && pingEnds_.front() > acknowledged))) {
            pingEnds_.pop_front();
            ++lost;
        }
        reportPings(delivered, lost);
        if (delivered == 0 && lost == 0) return;
    }
}

void FixedSizeBufferManager::pollAcknowledged() {
    if (!ackBooks_ || pingEnds_.empty()) return;
    const int64_t unacknowledged = strategy_->unacknowledgedBytes();
    if (unacknowledged < 0) return;  // the socket is gone: the connection's end settles them
    const uint64_t pending = static_cast<uint64_t>(unacknowledged);
    resolvePings(streamWritten_ - (pending < streamWritten_ ? pending : streamWritten_), false);
}

void FixedSizeBufferManager::settleUnacknowledged(int64_t lostBytes) {
    if (ackBooks_) {
        const uint64_t pending = lostBytes > 0 ? static_cast<uint64_t>(lostBytes) : 0;
        const uint64_t acknowledged = streamWritten_ - (pending < streamWritten_ ? pending : streamWritten_);
        // The newest records first, as long as they end past what the peer took.
        uint64_t lost = 0;
        const uint64_t kept = booked_ < BOOKED_RECORDS ? booked_ : BOOKED_RECORDS;
        for (uint64_t i = 0; i < kept; ++i) {
            const uint32_t slot = static_cast<uint32_t>((booked_ - 1 - i) % BOOKED_RECORDS);
            const uint32_t beyond = bookedEnds_[slot] - static_cast<uint32_t>(acknowledged);
            if (beyond == 0 || beyond >= 0x80000000u) break;
            drops_.count(bookedTypes_[slot]);
            ++lost;
        }
        resolvePings(acknowledged, true);
        if (lost > 0 && util::Log::isLoggable(log(), util::Log::INFO)) {
            log()->log(util::Log::INFO,
                       "BufferManager: the event connection ended with %" PRIu64
                       " records the collector had not acknowledged; they are counted as dropped",
                       lost);
        }
    }
    booksOpen_ = false;
    ackBooks_ = false;
    streamWritten_ = 0;
    booked_ = 0;
    pingEnds_.clear();
}

void FixedSizeBufferManager::settleDelivery() {
    util::AutoLock<util::Mutex> guard(drainLock_);
    settleUnacknowledged(strategy_ != nullptr ? strategy_->lostAtClose() : -1);
}

bool FixedSizeBufferManager::sendBuffer() {
    if (strategy_ == nullptr) {
        dropBuffered();
        return false;
    }
    const uint64_t attachCount = strategy_->getAttachCount();
    if (attachCount != attachCountAtLastSend_) {
        // The connection before ended when it was closed.
        if (booksOpen_) settleUnacknowledged(strategy_->lostAtClose());
        if (continuationBytes_ > 0) {
            // The head of this record went out on the previous connection.
            uint8_t* bytes = sendBuffer_->array();
            const uint32_t buffered = sendBuffer_->position();
            // Its end leaves the list uncounted (its ping is lost below), the others move with the bytes.
            size_t cut = 0;
            while (cut < laneEnds_.size() && laneEnds_[cut].end <= continuationBytes_) {
                BufferListener* listener = getBufferListener();
                if (listener != nullptr && laneEnds_[cut].lane != 0) {
                    listener->onLaneWriting(laneEnds_[cut].lane, laneEnds_[cut].records);
                }
                ++cut;
            }
            laneEnds_.erase(laneEnds_.begin(), laneEnds_.begin() + static_cast<std::ptrdiff_t>(cut));
            for (LaneEnd& laneEnd : laneEnds_) laneEnd.end -= continuationBytes_;
            for (Pair& pair : pairs_) {
                pair.startEnd -= continuationBytes_;
                pair.end -= continuationBytes_;
            }
            laneEndsTold_ = 0;
            pingsTold_ = 0;
            std::memmove(bytes, bytes + continuationBytes_, buffered - continuationBytes_);
            sendBuffer_->setPosition(buffered - continuationBytes_);
            --recordsBuffered_;
            drops_.count(continuationType_);
            if (continuationType_ == PING_TYPE && pingsBuffered_ > 0) {
                --pingsBuffered_;
                notePingsLost(1);
            }
            continuationBytes_ = 0;
        }
        attachCountAtLastSend_ = attachCount;
    }
    sendBuffer_->flip();
    const uint32_t toSend = sendBuffer_->remaining();
    if (toSend == 0) {
        sendBuffer_->clear();
        pairs_.clear();
        tellLaneEnds(UINT32_MAX);
        return true;
    }
    uint32_t written = 0;
    if (!booksOpen_) openBooks();
    try {
        // The pings and the lanes of each write are told before it: what the process wrote
        // before it died reaches the collector all the same.
        written = strategy_->send(*sendBuffer_, &writes_);
    } catch (const std::exception& e) {
        lastSend_ = apr_time_now();
        if (util::Log::isLoggable(log(), util::Log::WARNING)) {
            log()->log(util::Log::WARNING, "Exception occurred while sending events: %s", e.what());
        }
        const std::string text = e.what();
        // The strategy leaves the position after the bytes that went out; the failure closed
        // the connection.
        settleBuffered(toSend, sendBuffer_->position());
        settleUnacknowledged(strategy_->lostAtClose());
        throw std::runtime_error(text);
    } catch (...) {
        lastSend_ = apr_time_now();
        settleBuffered(toSend, sendBuffer_->position());
        settleUnacknowledged(strategy_->lostAtClose());
        throw std::runtime_error("unknown exception while sending events");
    }
    lastSend_ = apr_time_now();
    if (written < toSend) {
        if (util::Log::isLoggable(log(), util::Log::WARNING)) {
            log()->log(util::Log::WARNING, "Could not send all bytes: %d sent, %d requested to send",
                       static_cast<int32_t>(written), static_cast<int32_t>(toSend));
        }
        settleBuffered(toSend, written);
        return false;
    }
    if (ackBooks_) {
        settleBuffered(toSend, toSend);
        pollAcknowledged();
        return true;
    }
    reportPings(pingsBuffered_, 0);
    recordsBuffered_ = 0;
    pingsBuffered_ = 0;
    continuationBytes_ = 0;
    sendBuffer_->clear();
    pairs_.clear();
    // Every lane end is told by now; the next buffer starts a new list.
    tellLaneEnds(UINT32_MAX);
    return true;
}

}  // namespace shared
}  // namespace technology
