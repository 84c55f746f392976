/*
 * Sorts attachments as they are added, so that get can read them in order by index, and on
 * release, which the destructor also calls, hands each one back or deletes it.
 */
#include "technology/zagent/event/PooledAttachmentList.h"

#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"
#include "util/Exceptions.h"

namespace zagent::event {

void PooledAttachmentList::add(agent::Attachment* attachment,
                               protocol::osr::communication::pool::AbstractOSRAttachmentPool* owner) {
    if (attachment == nullptr) return;
    const int32_t type = attachment->getType();
    size_t end = entries_.size();
    if (type == CONNECTION_POOL_TYPE || end == 0) {
        entries_.push_back({attachment, owner});
        return;
    }
    // Shuts a trailing pool entry out of the search, so even a type above 24 lands before it. With
    // types 5, 9, 24, adding another 5 stops at the 9 and gives 5, 5, 9, 24.
    if (entries_.back().attachment->getType() == CONNECTION_POOL_TYPE) --end;
    size_t at = end;
    for (size_t i = 0; i < end; ++i) {
        if (entries_[i].attachment->getType() > type) {
            at = i;
            break;
        }
    }
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), Entry{attachment, owner});
}

void PooledAttachmentList::release() {
    for (const Entry& entry : entries_) {
        // A false answer from the owner leaves the attachment to be deleted here, as if it had no
        // owner.
        if (entry.owner == nullptr || !entry.owner->release(entry.attachment)) delete entry.attachment;
    }
    entries_.clear();
}

agent::Attachment* PooledAttachmentList::get(size_t index) const {
    if (index >= entries_.size()) throw util::OutOfRangeException("Out of range");
    return entries_[index].attachment;
}

}  // namespace zagent::event
