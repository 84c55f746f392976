// The serialisable configuration values. Every value writes itself into a byte buffer and reads
// itself back; a collection writes its member count and then its members in the order its
// constructor registered them. The forms carry no names and no type tags, so writer and reader
// agree only by building the same classes.
//
// Threads: an attribute is used by one thread at a time.
#pragma once

#include <cstdint>

#include "agent/communication/AbstractByteBuffer.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace technology::ws::config {

using agent::communication::AbstractByteBuffer;

class AttributeBase {
public:
    virtual void writeTo(AbstractByteBuffer& buffer) const = 0;
    // Replaces the value by the form read at the buffer's position; the buffer's exceptions pass.
    virtual void readFrom(AbstractByteBuffer& buffer) = 0;
    virtual ~AttributeBase() = default;
};

template <typename T>
class Attribute : public AttributeBase {
public:
    Attribute() : value_() {}
    explicit Attribute(const T& value) : value_(value) {}

    const T& get() const { return value_; }
    T& get() { return value_; }
    void set(const T& value) { value_ = value; }

protected:
    T value_;
};

// One byte, 1 or 0; any non-zero byte reads as true.
class BoolAttribute : public Attribute<bool> {
public:
    using Attribute<bool>::Attribute;
    void writeTo(AbstractByteBuffer& buffer) const override;
    void readFrom(AbstractByteBuffer& buffer) override;
};

class IntAttribute : public Attribute<int32_t> {
public:
    using Attribute<int32_t>::Attribute;
    void writeTo(AbstractByteBuffer& buffer) const override;
    void readFrom(AbstractByteBuffer& buffer) override;
};

class LongAttribute : public Attribute<int64_t> {
public:
    using Attribute<int64_t>::Attribute;
    void writeTo(AbstractByteBuffer& buffer) const override;
    void readFrom(AbstractByteBuffer& buffer) override;
};

// Signed 32-bit length N, then N bytes, no terminator and no tag.
class StringAttribute : public Attribute<util::String> {
public:
    using Attribute<util::String>::Attribute;
    void writeTo(AbstractByteBuffer& buffer) const override;
    void readFrom(AbstractByteBuffer& buffer) override;
};

// Signed 32-bit count, then each element as a tagged UTF-8 string (tag 1209, length, bytes),
// written up to its first 0 byte.
class StringListAttribute : public Attribute<util::ArrayList<util::String>> {
public:
    void writeTo(AbstractByteBuffer& buffer) const override;
    // Drops the current elements first; a count below 0 or beyond what the buffer can still hold
    // raises the buffer's corruption exception.
    void readFrom(AbstractByteBuffer& buffer) override;
};

// An attribute whose value is its members. The members are attributes of the derived object
// itself; the collection points at them and does not own them.
class AttributeCollection : public AttributeBase {
public:
    AttributeCollection() : members_(16) {}
    // The copy's pointers are moved by the distance between the two objects, so that they point
    // at the copy's own members.
    AttributeCollection(const AttributeCollection& other);
    AttributeCollection& operator=(const AttributeCollection& other);
    ~AttributeCollection() override = default;

    void writeTo(AbstractByteBuffer& buffer) const override;
    // A stored count that differs from the member count raises
    // Buffer::IndexOutOfBoundsException before any member is read.
    void readFrom(AbstractByteBuffer& buffer) override;

    int32_t getMemberCount() const { return static_cast<int32_t>(members_.size()); }

protected:
    // For constructors: appends a member; the order defines the wire layout.
    void add(AttributeBase* member) { members_.add(member); }

private:
    void relocate(const AttributeCollection& other);

    util::ArrayList<AttributeBase*> members_;
};

}  // namespace technology::ws::config
