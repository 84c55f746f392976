#include "technology/webserver/filter/Utf16FilterWrapper.h"

#include <algorithm>
#include <cstring>

namespace technology::ws::filter {

Utf16FilterWrapper::Utf16FilterWrapper(util::Log* log, bool utf16) : log_(log), utf16_(utf16) {}

Utf16FilterWrapper::~Utf16FilterWrapper() {}

int32_t Utf16FilterWrapper::process(DataFragment* fragment) {
    if (next == nullptr) return UNINTERESTING;
    if (!converting()) return next->process(fragment);
    inner_ = fragment;
    // Bytes of an earlier pass's block are still in that pass's fragment.
    blockPos_ = 0;
    blockLength_ = 0;
    chunkBase_ = 0;
    chunkUnits_ = 0;
    injectorNoted_ = false;
    int32_t status = next->process(this);
    // The byte held back by the previous pass is this pass's again unless the injector noted a
    // position: then the look-ahead layer withholds it with the rest.
    bool split = utf16_ && pairCount_ == 1 && !inner_->containsEndOfStream();
    if (holding_ && !injectorNoted_) {
        if (split && blockLength_ == 0) {
            // Nothing came in this pass: the byte stays held.
            inner_ = nullptr;
            return status;
        }
        inner_->forgetMarkers();
    }
    holding_ = false;
    // A code unit split between this fragment and the next: its first byte is held back with an
    // empty marker, so that text for that unit can still go in front of it.
    // (A before-pattern injector's sliding layer holds it instead, see read.)
    if (status == NEED_MORE_DATA && split && blockLength_ > 0 && !injectorUsesSliding_ &&
        !inner_->hasPendingInsertions()) {
        inner_->setMarker(blockLength_ - 1, util::String());
        holding_ = inner_->hasPendingInsertions();
    }
    inner_ = nullptr;
    return status;
}

bool Utf16FilterWrapper::read(uint8_t* buffer, int64_t& length) {
    int64_t capacity = length;
    length = 0;
    if (capacity < 0 || inner_ == nullptr) return false;
    if (!converting()) {
        if (blockPos_ < blockLength_) {
            int64_t n = std::min(capacity, blockLength_ - blockPos_);
            std::memcpy(buffer, block_ + blockPos_, static_cast<size_t>(n));
            blockPos_ += n;
            length = n;
            return true;
        }
        length = capacity;
        return inner_->read(buffer, length);
    }
    if (capacity == 0) return false;
    int64_t out = 0;
    while (true) {
        if (blockPos_ >= blockLength_) {
            // The block ends inside a code unit: a before-pattern injector's sliding layer holds
            // that byte, so that a match beginning with the unit can still get text in front.
            if (pairCount_ == 1 && blockLength_ > 0 && injectorUsesSliding_ && !injectorSliding_) {
                inner_->setSlidingMarker(1);
            }
            int64_t n = bomChecked_ ? BLOCK : std::min(capacity, BLOCK);
            if (!inner_->read(block_, n) || n <= 0) return false;
            blockPos_ = 0;
            blockLength_ = n;
        }
        while (blockPos_ < blockLength_ && out < capacity) {
            pair_[pairCount_++] = block_[blockPos_++];
            if (pairCount_ == 1 && !bomChecked_ && !utf16_ && pair_[0] != 0xFE && pair_[0] != 0xFF) {
                // No mark can begin with this byte: the data is known not to be UTF-16 before its
                // second byte arrives, which may lie in a later fragment.
                bomChecked_ = true;
                pairCount_ = 0;
                blockPos_ -= 1;
                length = capacity;
                return read(buffer, length);
            }
            if (pairCount_ < 2) continue;
            pairCount_ = 0;
            if (!bomChecked_) {
                bomChecked_ = true;
                if (pair_[0] == 0xFE && pair_[1] == 0xFF) {
                    bigEndian_ = true;
                    utf16_ = bomPresent_ = true;
                    continue;
                }
                if (pair_[0] == 0xFF && pair_[1] == 0xFE) {
                    bigEndian_ = false;
                    utf16_ = bomPresent_ = true;
                    continue;
                }
                if (!utf16_) {
                    // Not UTF-16: the examined bytes go out unchanged.
                    if (blockPos_ >= 2) {
                        blockPos_ -= 2;
                        length = capacity;
                        return read(buffer, length);
                    }
                    blockPos_ -= 1;
                    buffer[0] = pair_[0];
                    length = 1;
                    return true;
                }
            }
            if (out == 0) chunkBase_ = blockPos_ - 2;
            uint32_t unit = bigEndian_ ? (static_cast<uint32_t>(pair_[0]) << 8 | pair_[1])
                                       : (static_cast<uint32_t>(pair_[1]) << 8 | pair_[0]);
            buffer[out++] = unit < 256 ? static_cast<uint8_t>(unit) : 0;
        }
        if (out > 0) {
            chunkUnits_ = out;
            length = out;
            return true;
        }
    }
}

util::String Utf16FilterWrapper::toUtf16(const util::String& text) const {
    util::String wide;
    for (int32_t i = 0; i < text.length(); ++i) {
        char c = text.c_str()[i];
        if (bigEndian_) {
            wide.append('\0');
            wide.append(c);
        } else {
            wide.append(c);
            wide.append('\0');
        }
    }
    return wide;
}

void Utf16FilterWrapper::insertAt(int64_t offset, const util::String& text) {
    if (inner_ == nullptr) return;
    if (!utf16_) {
        inner_->insertAt(offset, text);
    } else if (holding_ && !injectorNoted_ && innerOffset(offset) < 0) {
        // In front of the held byte: through the look-ahead layer that holds it.
        inner_->setMarker(innerOffset(offset), toUtf16(text));
        inner_->injectAtAllMarkers();
    } else {
        inner_->insertAt(innerOffset(offset), toUtf16(text));
    }
    holding_ = false;
    injectorSliding_ = false;
}

void Utf16FilterWrapper::setMarker(int64_t offset, const util::String& text) {
    if (inner_ == nullptr) return;
    injectorNoted_ = true;
    if (utf16_) {
        inner_->setMarker(innerOffset(offset), toUtf16(text));
    } else {
        inner_->setMarker(offset, text);
    }
}

void Utf16FilterWrapper::setSlidingMarker(int64_t count) {
    if (inner_ == nullptr) return;
    injectorUsesSliding_ = true;
    injectorSliding_ = true;
    // The bytes from the count-th last unit's first byte to the end of the inner chunk.
    inner_->setSlidingMarker(utf16_ ? blockLength_ - innerOffset(chunkUnits_ - count) : count);
}

void Utf16FilterWrapper::clearSlidingMarker() {
    injectorUsesSliding_ = true;
    injectorSliding_ = false;
    if (inner_ != nullptr) inner_->clearSlidingMarker();
}

void Utf16FilterWrapper::forgetMarkers() {
    if (inner_ != nullptr) inner_->forgetMarkers();
    holding_ = false;
}

bool Utf16FilterWrapper::hasPendingInsertions() {
    // The own hold of a split unit is not the injector's business.
    return inner_ != nullptr && inner_->hasPendingInsertions() && !(holding_ && !injectorNoted_);
}

void Utf16FilterWrapper::injectAtAllMarkers() {
    if (inner_ != nullptr) inner_->injectAtAllMarkers();
    holding_ = false;
}

bool Utf16FilterWrapper::replace(const util::ByteString& bytes) { return inner_ != nullptr && inner_->replace(bytes); }

bool Utf16FilterWrapper::containsEndOfStream() { return inner_ != nullptr && inner_->containsEndOfStream(); }

void Utf16FilterWrapper::injectRelativeFragment(int64_t, const util::ByteString&) {
    logUnexpectedCall(log_, "Utf16FilterWrapper", "injectRelativeFragment");
}

void Utf16FilterWrapper::truncate(int64_t) { logUnexpectedCall(log_, "Utf16FilterWrapper", "truncate"); }

}  // namespace technology::ws::filter
