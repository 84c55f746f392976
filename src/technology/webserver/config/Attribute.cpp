/*
 * Turns configuration values into bytes and back, with reading and writing as exact mirrors. A
 * collection puts its member count first and then lets each member handle its own bytes. Nothing
 * in the stream marks where a value begins, so a member that reads more or less than it wrote
 * shifts those after it. Copying a collection rebuilds only its pointer list; the values are left
 * to the derived class's own copy.
 */
#include "technology/webserver/config/Attribute.h"

#include <cstdint>
#include <vector>

#include "agent/communication/Buffer.h"

namespace technology::ws::config {

using agent::communication::Buffer;

void BoolAttribute::writeTo(AbstractByteBuffer& buffer) const { buffer.put(static_cast<uint8_t>(value_ ? 1 : 0)); }

void BoolAttribute::readFrom(AbstractByteBuffer& buffer) { value_ = buffer.get() != 0; }

void IntAttribute::writeTo(AbstractByteBuffer& buffer) const { buffer.putInt(value_); }

void IntAttribute::readFrom(AbstractByteBuffer& buffer) { value_ = buffer.getInt(); }

void LongAttribute::writeTo(AbstractByteBuffer& buffer) const { buffer.putLong(value_); }

void LongAttribute::readFrom(AbstractByteBuffer& buffer) { value_ = buffer.getLong(); }

void StringAttribute::writeTo(AbstractByteBuffer& buffer) const {
    const int32_t n = value_.length();
    // Tests room for length and bytes together, so a short buffer gets neither; a 10-byte text
    // needs 14.
    if (buffer.remaining() < 4 + static_cast<uint64_t>(n)) throw Buffer::BufferOverflowException("buffer overflow: putString");
    buffer.putInt(n);
    buffer.put(reinterpret_cast<const uint8_t*>(value_.c_str()), static_cast<uint32_t>(n));
}

void StringAttribute::readFrom(AbstractByteBuffer& buffer) {
    const int32_t n = buffer.getInt();
    if (n <= 0) {
        value_ = util::String();
        return;
    }
    // Tested before the vector is sized, so a corrupt length cannot allocate more than the buffer
    // still holds.
    if (static_cast<uint32_t>(n) > buffer.remaining()) {
        throw Buffer::BufferUnderflowException("buffer underflow: getString", buffer.position(), buffer.limit());
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    buffer.get(bytes.data(), static_cast<uint32_t>(n));
    value_ = util::String(reinterpret_cast<const char*>(bytes.data()), n);
}

void StringListAttribute::writeTo(AbstractByteBuffer& buffer) const {
    buffer.putInt(static_cast<int32_t>(value_.size()));
    for (uint64_t i = 0; i < value_.size(); ++i) buffer.putUTF8(value_.get(i).c_str(), -1);
}

void StringListAttribute::readFrom(AbstractByteBuffer& buffer) {
    value_.clear();
    const int32_t count = buffer.getInt();
    // Every element takes at least its 6-byte header.
    if (count < 0 || static_cast<uint64_t>(count) * 6 > buffer.remaining()) throw Buffer::BufferCorruptionException();
    for (int32_t i = 0; i < count; ++i) value_.add(buffer.getUTF8());
}

AttributeCollection::AttributeCollection(const AttributeCollection& other) : AttributeBase(other), members_(16) {
    relocate(other);
}

AttributeCollection& AttributeCollection::operator=(const AttributeCollection& other) {
    // On self-assignment, clear() would empty the very list that relocate reads.
    if (this != &other) {
        members_.clear();
        relocate(other);
    }
    return *this;
}

// With other at 1000 and this at 5000, the member pointer 1016 becomes 5016. This holds only if
// both objects have the same class and the members lie inside them. During copy construction the
// derived members do not exist yet, so the pointers are computed but not followed.
void AttributeCollection::relocate(const AttributeCollection& other) {
    const intptr_t distance = reinterpret_cast<intptr_t>(this) - reinterpret_cast<intptr_t>(&other);
    for (uint64_t i = 0; i < other.members_.size(); ++i) {
        members_.add(reinterpret_cast<AttributeBase*>(reinterpret_cast<intptr_t>(other.members_.get(i)) + distance));
    }
}

void AttributeCollection::writeTo(AbstractByteBuffer& buffer) const {
    buffer.putInt(getMemberCount());
    for (uint64_t i = 0; i < members_.size(); ++i) members_.get(i)->writeTo(buffer);
}

void AttributeCollection::readFrom(AbstractByteBuffer& buffer) {
    if (buffer.getInt() != getMemberCount()) {
        throw Buffer::IndexOutOfBoundsException("Cannot synchronize from shared memory: Attribute size mismatch.");
    }
    // If a member throws here, the ones before it already hold their new values.
    for (uint64_t i = 0; i < members_.size(); ++i) members_.get(i)->readFrom(buffer);
}

}  // namespace technology::ws::config
