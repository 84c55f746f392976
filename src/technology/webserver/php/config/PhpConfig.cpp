/*
 * Reads and writes the PHP part of the configuration as a flat run of bytes and sets its defaults.
 * A list is a count followed by its entries, and an entry puts its owners before the function they
 * belong to. Writing has a single form with tagged texts, while reading also takes the compact
 * one, chosen by a flag passed down to each text. Counts are checked against the bytes left before
 * their loop starts. The read and write helpers must keep the same field order, since a mismatch
 * shifts everything after it.
 */
#include "technology/webserver/php/config/PhpConfig.h"

#include "agent/communication/Buffer.h"

namespace technology::php::config {

using agent::communication::Buffer;
using technology::ws::config::AttributeBase;

namespace {

// Smallest entry in bytes, by text form: the texts' headers plus the fixed fields.
template <typename Entry>
struct EntrySize;
template <>
struct EntrySize<InternalFunction> {
    // Two text headers, the value, the flag byte and the id count: 2 * 6 + 9 = 21 bytes with
    // tagged texts, 2 * 2 + 9 = 13 compact. It is a lower bound, reached when both texts and the
    // id list are empty.
    static uint64_t of(uint64_t text) { return 2 * text + 4 + 1 + 4; }
};
template <>
struct EntrySize<InternalMethod> {
    // Adds the owner's text header and value: 31 bytes tagged, 19 compact.
    static uint64_t of(uint64_t text) { return text + 4 + EntrySize<InternalFunction>::of(text); }
};
template <>
struct EntrySize<UserMethod> {
    // Two owners of text header and value: 41 bytes tagged, 25 compact.
    static uint64_t of(uint64_t text) { return 2 * (text + 4) + EntrySize<InternalFunction>::of(text); }
};

void writeText(AbstractByteBuffer& buffer, const util::String& text) { buffer.putUTF8(text.c_str(), -1); }

// The form is not detected from the bytes, so compact must match what the sender wrote.
util::String readText(AbstractByteBuffer& buffer, bool compact) {
    return compact ? buffer.getString() : buffer.getUTF8();
}

// A count read from the buffer: at least 0, and not more entries of minimum bytes than remain.
int32_t readBoundedCount(AbstractByteBuffer& buffer, uint64_t minimum) {
    const int32_t count = buffer.getInt();
    // The product is taken in 64 bits, so a huge count cannot wrap past the check. Three tagged
    // internal functions need at least 3 * 21 = 63 bytes; with 62 left the count is rejected.
    // Negative counts pass through, and the caller decides what they mean.
    if (count > 0 && static_cast<uint64_t>(count) * minimum > buffer.remaining()) {
        throw Buffer::BufferCorruptionException();
    }
    return count;
}

void writeInts(AbstractByteBuffer& buffer, const util::ArrayList<int32_t>& values) {
    buffer.putInt(static_cast<int32_t>(values.size()));
    for (uint64_t i = 0; i < values.size(); ++i) buffer.putInt(values.get(i));
}

void readInts(AbstractByteBuffer& buffer, util::ArrayList<int32_t>& values) {
    // The old values go first, so they are lost even if the read then throws.
    values.clear();
    const int32_t count = readBoundedCount(buffer, 4);
    // A negative count is corruption here, whereas the entry and logger lists treat it as empty.
    if (count < 0) throw Buffer::BufferCorruptionException();
    for (int32_t i = 0; i < count; ++i) values.add(buffer.getInt());
}

// The text travels last, after the ids, although the struct declares it before the flag. Any
// change of order has to be made in readEntry as well.
void writeEntry(AbstractByteBuffer& buffer, const InternalFunction& f) {
    writeText(buffer, f.name);
    buffer.putInt(f.value);
    buffer.put(static_cast<uint8_t>(f.flag ? 1 : 0));
    writeInts(buffer, f.ids);
    writeText(buffer, f.text);
}

void readEntry(AbstractByteBuffer& buffer, bool compact, InternalFunction& f) {
    f.name = readText(buffer, compact);
    f.value = buffer.getInt();
    // Any non-zero byte reads as true, though only 0 and 1 are written.
    f.flag = buffer.get() != 0;
    readInts(buffer, f.ids);
    f.text = readText(buffer, compact);
}

// A method's owner: its text, then its value.
void writeOwner(AbstractByteBuffer& buffer, const util::String& owner, int32_t value) {
    writeText(buffer, owner);
    buffer.putInt(value);
}

void readOwner(AbstractByteBuffer& buffer, bool compact, util::String& owner, int32_t& value) {
    owner = readText(buffer, compact);
    value = buffer.getInt();
}

// Serves user functions too, since UserFunction is the same type; the owner is then the file.
void writeEntry(AbstractByteBuffer& buffer, const InternalMethod& m) {
    writeOwner(buffer, m.owner, m.ownerValue);
    writeEntry(buffer, m.function);
}

void readEntry(AbstractByteBuffer& buffer, bool compact, InternalMethod& m) {
    readOwner(buffer, compact, m.owner, m.ownerValue);
    readEntry(buffer, compact, m.function);
}

void writeEntry(AbstractByteBuffer& buffer, const UserMethod& m) {
    writeOwner(buffer, m.owner, m.ownerValue);
    writeOwner(buffer, m.secondOwner, m.secondOwnerValue);
    writeEntry(buffer, m.function);
}

void readEntry(AbstractByteBuffer& buffer, bool compact, UserMethod& m) {
    readOwner(buffer, compact, m.owner, m.ownerValue);
    readOwner(buffer, compact, m.secondOwner, m.secondOwnerValue);
    readEntry(buffer, compact, m.function);
}

}  // namespace

template <typename Entry>
void PhpEntryListAttribute<Entry>::writeTo(AbstractByteBuffer& buffer) const {
    const util::ArrayList<Entry>& entries = this->value_;
    buffer.putInt(static_cast<int32_t>(entries.size()));
    for (uint64_t i = 0; i < entries.size(); ++i) writeEntry(buffer, entries.get(i));
}

template <typename Entry>
void PhpEntryListAttribute<Entry>::readEntries(AbstractByteBuffer& buffer, bool compact) {
    util::ArrayList<Entry>& entries = this->value_;
    entries.clear();
    // 2 and 6 are the bytes an empty text takes in the compact and the tagged form. If an entry
    // turns out corrupt later on, the ones added before it stay in the list.
    const int32_t count = readBoundedCount(buffer, EntrySize<Entry>::of(compact ? 2 : 6));
    for (int32_t i = 0; i < count; ++i) {
        Entry entry;
        readEntry(buffer, compact, entry);
        entries.add(entry);
    }
}

// The member bodies are in this source file, so only entry types instantiated here can be linked
// from elsewhere. User functions are covered by the InternalMethod line. A new entry type also
// needs an EntrySize and its own writeEntry and readEntry.
template class PhpEntryListAttribute<InternalFunction>;
template class PhpEntryListAttribute<InternalMethod>;
template class PhpEntryListAttribute<UserMethod>;

void PhpLoggerAttribute::writeTo(AbstractByteBuffer& buffer) const {
    buffer.putInt(static_cast<int32_t>(value_.size()));
    for (uint64_t i = 0; i < value_.size(); ++i) {
        buffer.putInt(value_.get(i).id);
        writeInts(buffer, value_.get(i).values);
    }
}

void PhpLoggerAttribute::readFrom(AbstractByteBuffer& buffer) {
    value_.clear();
    // A logger takes at least 8 bytes: its id and the count of its values.
    const int32_t count = readBoundedCount(buffer, 8);
    for (int32_t i = 0; i < count; ++i) {
        PhpLogger logger;
        logger.id = buffer.getInt();
        readInts(buffer, logger.values);
        value_.add(logger);
    }
}

bool PhpLoggerAttribute::contains(int32_t id, int32_t value) const {
    for (uint64_t i = 0; i < value_.size(); ++i) {
        const PhpLogger& logger = value_.get(i);
        if (logger.id != id) continue;
        for (uint64_t j = 0; j < logger.values.size(); ++j) {
            if (logger.values.get(j) == value) return true;
        }
        return false;
    }
    return false;
}

PhpConfig::PhpConfig(platform::Clock& clock) {
    // Listed in the order the header declares them. A new attribute must be entered here to be
    // added to the collection, and MEMBER_COUNT raised with it.
    AttributeBase* members[] = {&internalFunctions,   &internalMethods,     &userFunctions,       &userMethods,
                                &option5,             &option6,             &option7,             &furtherSensorGroup1,
                                &furtherSensorGroup2, &sensorGroup1,        &sensorGroup2,        &sensorGroup3,
                                &sensorGroup4,        &furtherSensorGroup3, &furtherSensorGroup4, &sensorGroupLimit1,
                                &sensorGroupLimit2,   &sensorGroupLimit3,   &sensorGroupLimit4,   &option20,
                                &option21,            &stringCaptureLength, &option23,            &option24,
                                &namedSensorGroup,    &loggers,             &namedSensorGroupNames, &autosensorRate,
                                &samplingParameter,   &recoveryRevision};
    for (AttributeBase* member : members) add(member);
    // Attributes not set below keep the initial value of their own type.
    option5.set(true);
    option6.set(true);
    sensorGroupLimit1.set(1024);
    sensorGroupLimit2.set(1024);
    sensorGroupLimit3.set(1024);
    sensorGroupLimit4.set(1024);
    // The same length that ValueFormat starts with.
    stringCaptureLength.set(250);
    option23.set(true);
    option24.set(32);
    // Whole seconds, the fraction dropped: 5250000 microseconds give 5.
    recoveryRevision.set(static_cast<int32_t>(clock.nowMicros() / 1000000));
}

}  // namespace technology::php::config
