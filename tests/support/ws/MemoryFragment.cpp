/*
 * Holds a fragment as one string with two offsets: where the next read starts and where the chunk
 * last read started. A successful read moves both, and edits shift them along with the bytes, so
 * text inserted at or before the read position is not handed out by a later read.
 */
#include "support/ws/MemoryFragment.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace testsupport {

std::string toStd(const util::ByteString& bytes) {
    return bytes.isEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

MemoryFragment::MemoryFragment(std::string data, bool endOfStream, util::Log* log)
    : data_(std::move(data)), endOfStream_(endOfStream), log_(log) {}

void MemoryFragment::insertBytes(int64_t position, const std::string& bytes) {
    int64_t at = std::clamp<int64_t>(position, 0, static_cast<int64_t>(data_.size()));
    data_.insert(static_cast<size_t>(at), bytes);
    // An insertion exactly at the read position also counts as passed. After reading "abc" of
    // "abcdef", insertAt(1, "XY") gives "aXYbcdef" and moves the read position from 3 to 5, so the
    // next read starts at "d".
    if (at <= readPos_) readPos_ += static_cast<int64_t>(bytes.size());
    if (at <= chunkStart_) chunkStart_ += static_cast<int64_t>(bytes.size());
}

void MemoryFragment::insertAt(int64_t offset, const util::String& text) {
    insertBytes(chunkStart_ + offset, std::string(text.c_str(), static_cast<size_t>(text.length())));
}

void MemoryFragment::injectRelativeFragment(int64_t position, const util::ByteString& bytes) {
    insertBytes(position, toStd(bytes));
}

void MemoryFragment::setMarker(int64_t, const util::String&) {
    technology::ws::filter::logUnexpectedCall(log_, "MemoryFragment", "setMarker");
}

void MemoryFragment::setSlidingMarker(int64_t) {
    technology::ws::filter::logUnexpectedCall(log_, "MemoryFragment", "setSlidingMarker");
}

void MemoryFragment::injectAtAllMarkers() {
    technology::ws::filter::logUnexpectedCall(log_, "MemoryFragment", "injectAtAllMarkers");
}

void MemoryFragment::truncate(int64_t position) {
    int64_t at = std::clamp<int64_t>(position, 0, static_cast<int64_t>(data_.size()));
    data_.resize(static_cast<size_t>(at));
    readPos_ = std::min(readPos_, at);
}

bool MemoryFragment::read(uint8_t* buffer, int64_t& length) {
    int64_t available = static_cast<int64_t>(data_.size()) - readPos_;
    if (available <= 0 || length <= 0) {
        length = 0;
        return false;
    }
    int64_t n = std::min(length, available);
    std::memcpy(buffer, data_.data() + readPos_, static_cast<size_t>(n));
    chunkStart_ = readPos_;
    readPos_ += n;
    length = n;
    return true;
}

bool MemoryFragment::replace(const util::ByteString& bytes) {
    data_ = toStd(bytes);
    // Both offsets go to the end of the new data, so the replacement itself is not read: the next
    // read sets length to 0 and returns false.
    readPos_ = static_cast<int64_t>(data_.size());
    chunkStart_ = readPos_;
    return true;
}

}  // namespace testsupport
