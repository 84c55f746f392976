// A list attribute: it writes its element count and then its elements; reading empties the list
// first. Codec writes and reads one element and tells the element's smallest size, against which
// the count is checked before anything is read.
//
// Threads: as every attribute, one thread at a time.
#pragma once

#include <cstdint>

#include "agent/communication/Buffer.h"
#include "technology/webserver/config/Attribute.h"
#include "util/ArrayList.h"

namespace technology::ws::config {

template <typename T, typename Codec>
class ListAttribute : public Attribute<util::ArrayList<T>> {
public:
    void writeTo(AbstractByteBuffer& buffer) const override {
        const util::ArrayList<T>& list = this->value_;
        buffer.putInt(static_cast<int32_t>(list.size()));
        for (uint64_t i = 0; i < list.size(); ++i) Codec::write(buffer, list.get(i));
    }
    // A negative count or one beyond what the buffer still holds raises the buffer's
    // corruption exception.
    void readFrom(AbstractByteBuffer& buffer) override {
        util::ArrayList<T>& list = this->value_;
        list.clear();
        const int32_t count = buffer.getInt();
        if (count < 0 || static_cast<uint64_t>(count) * Codec::MIN_SIZE > buffer.remaining()) {
            throw agent::communication::Buffer::BufferCorruptionException();
        }
        for (int32_t i = 0; i < count; ++i) list.add(Codec::read(buffer));
    }
};

}  // namespace technology::ws::config
