#include "technology/shared/FixedSizeBufferManager.h"

#include <apr_time.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "agent/communication/BufferListener.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/SendStrategy.h"
#include "technology/shared/RecordChain.h"
#include "technology/shared/SendLane.h"
#include "util/Log.h"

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
    // As many pings from the buffer's start as these ends take.
    if (pings && taken > pingsTold_ && listener != nullptr) listener->onPingsWriting(taken);
    pingsTold_ = taken;
    laneEndsTold_ = at;
    if (at == laneEnds_.size()) {
        laneEnds_.clear();
        laneEndsTold_ = 0;
        pingsTold_ = 0;
    }
}

void FixedSizeBufferManager::tellLanes() {
    BufferListener* listener = getBufferListener();
    if (listener == nullptr) return;
    for (SendLane* lane : drained_) listener->onLaneWriting(lane->serial, lane->copied);
}

void FixedSizeBufferManager::dropBuffered() { settleBuffered(sendBuffer_->position(), 0); }

void FixedSizeBufferManager::settleBuffered(uint32_t end, uint32_t written) {
    // The buffer holds, in order: the tail of a record whose head went out earlier (when
    // continuationBytes_ is set), then whole records, then possibly the head of one still being
    // copied (not among recordsBuffered_).
    const uint8_t* bytes = sendBuffer_->array();
    uint32_t seen = 0;
    uint32_t pingsDelivered = 0;
    bool delivering = true;  // records go out in order: after the first cut one, none is whole
    uint32_t at = 0;
    if (continuationBytes_ > 0 && recordsBuffered_ > 0) {
        seen = 1;
        at = continuationBytes_;
        if (written >= continuationBytes_) {
            if (continuationType_ == PING_TYPE) ++pingsDelivered;
        } else {
            delivering = false;
            drops_.count(continuationType_);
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
            if (type == PING_TYPE) ++pingsDelivered;
        } else {
            delivering = false;
            drops_.count(type);
        }
        at += length >= 4 ? length : end;
    }
    reportPings(pingsDelivered, pingsBuffered_ > pingsDelivered ? pingsBuffered_ - pingsDelivered : 0);
    recordsBuffered_ = 0;
    pingsBuffered_ = 0;
    continuationBytes_ = 0;
    sendBuffer_->clear();
    // Each record copied whole went out or was counted; the pings that did not go out are lost.
    tellLaneEnds(UINT32_MAX, false);
}

bool FixedSizeBufferManager::sendBuffer() {
    if (strategy_ == nullptr) {
        dropBuffered();
        return false;
    }
    const uint64_t attachCount = strategy_->getAttachCount();
    if (attachCount != attachCountAtLastSend_) {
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
            laneEndsTold_ = 0;
            pingsTold_ = 0;
            std::memmove(bytes, bytes + continuationBytes_, buffered - continuationBytes_);
            sendBuffer_->setPosition(buffered - continuationBytes_);
            --recordsBuffered_;
            drops_.count(continuationType_);
            if (continuationType_ == PING_TYPE && pingsBuffered_ > 0) {
                --pingsBuffered_;
                reportPings(0, 1);
            }
            continuationBytes_ = 0;
        }
        attachCountAtLastSend_ = attachCount;
    }
    sendBuffer_->flip();
    const uint32_t toSend = sendBuffer_->remaining();
    if (toSend == 0) {
        sendBuffer_->clear();
        tellLaneEnds(UINT32_MAX);
        return true;
    }
    uint32_t written = 0;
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
        // The strategy leaves the position after the bytes that went out.
        settleBuffered(toSend, sendBuffer_->position());
        throw std::runtime_error(text);
    } catch (...) {
        lastSend_ = apr_time_now();
        settleBuffered(toSend, sendBuffer_->position());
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
    reportPings(pingsBuffered_, 0);
    recordsBuffered_ = 0;
    pingsBuffered_ = 0;
    continuationBytes_ = 0;
    sendBuffer_->clear();
    // Every lane end is told by now; the next buffer starts a new list.
    tellLaneEnds(UINT32_MAX);
    return true;
}

}  // namespace shared
}  // namespace technology
