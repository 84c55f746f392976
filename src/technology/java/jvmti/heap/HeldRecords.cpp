/*
 * Packs heap dump records into malloc'd chunks and later replays them to the dump client. The
 * record methods reserve space through reserve and write a kind byte and the fields; writeTo reads
 * them back in the same order and with the same types, so a change to one side's layout needs the
 * same change on the other. Both sides also compute text padding from the address, which works
 * because a chunk never moves. After a replay the chunks are freed and the object can be filled
 * again.
 */
#include "technology/java/jvmti/heap/HeldRecords.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "technology/java/JavaMemDumpClient.h"

namespace technology::java::jvmti::heap {

namespace {

using technology::shared::heap::MemDumpClient;

// A string's text: its units copied behind the record, or, for a text the client sends nothing
// for (negative length, null or implausible address), the address the walk gave.
constexpr uint8_t TEXT_COPIED = 0;
constexpr uint8_t TEXT_REFUSED = 1;

template <typename T>
void putField(uint8_t*& at, T value) {
    // Fields lie packed without alignment, so they are copied bytewise; a direct store through a
    // typed pointer could be misaligned.
    std::memcpy(at, &value, sizeof value);
    at += sizeof value;
}

// T must be the type the field was written with, since the cursor moves on by its size.
template <typename T>
T takeField(const uint8_t*& at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    at += sizeof value;
    return value;
}

// A copied text starts at an even address, one byte of padding after its header where needed.
uint8_t* alignText(uint8_t* at) { return at + (reinterpret_cast<uintptr_t>(at) & 1); }
const uint8_t* alignText(const uint8_t* at) { return at + (reinterpret_cast<uintptr_t>(at) & 1); }

bool sendsText(jint length, const jchar* text) {
    return length >= 0 && text != nullptr && reinterpret_cast<uintptr_t>(text) >= MemDumpClient::MIN_TEXT_ADDRESS;
}

}  // namespace

// A limit below 1 MiB becomes the size of the single chunk, and a limit of 0 refuses every record.
// With 2.5 MiB there is room for two chunks, because only whole chunks are allocated.
HeldRecords::HeldRecords(size_t limit) : limit_(limit), chunkBytes_(std::min(limit, CHUNK_BYTES)) {
    // The chunk list never grows while a walk holds the world stopped.
    if (chunkBytes_ != 0) chunks_.reserve(limit_ / chunkBytes_);
}

HeldRecords::~HeldRecords() { release(); }

// The argument types set the layout: an object takes 1 + 3 * 4 = 13 bytes, a primitive field 1 + 1
// + 4 + 2 + 1 + 8 = 17. Passing a value of another width would shift what writeTo reads.
template <typename... Fields>
bool HeldRecords::hold(Kind kind, Fields... fields) {
    uint8_t* at = reserve(1 + (sizeof(Fields) + ...));
    if (at == nullptr) return false;
    putField<uint8_t>(at, kind);
    (putField(at, fields), ...);
    return true;
}

uint8_t* HeldRecords::reserve(size_t bytes) {
    // A record never spans two chunks. If it does not fit, the rest of the chunk stays unused, and
    // writeTo stops at used.
    if (!chunks_.empty() && chunks_.back().used + bytes <= chunkBytes_) {
        Chunk& last = chunks_.back();
        uint8_t* at = last.data + last.used;
        last.used += bytes;
        return at;
    }
    // The limit counts whole chunks, not the bytes used in them. After a refusal a smaller record
    // may still fit into the last chunk.
    if (bytes > chunkBytes_ || allocated_ + chunkBytes_ > limit_) {
        return nullptr;
    }
    auto* data = static_cast<uint8_t*>(std::malloc(chunkBytes_));
    if (data == nullptr) return nullptr;
    // The new chunk starts with this record's bytes already counted as used. The capacity reserved
    // by the constructor covers it.
    chunks_.push_back(Chunk{data, bytes});
    allocated_ += chunkBytes_;
    peak_ = std::max(peak_, allocated_);
    return data;
}

bool HeldRecords::object(int32_t classId, int32_t id, int32_t size) { return hold(OBJECT, classId, id, size); }

bool HeldRecords::stringValue(int32_t id, jint length, const jchar* text) {
    const bool copied = sendsText(length, text);
    // Only the units up to the client's maximum are copied, while the full length is recorded
    // below.
    const size_t units =
        copied ? static_cast<size_t>(std::min<int64_t>(length, MemDumpClient::MAX_STRING_VALUE_LENGTH)) : 0;
    // The header takes 10 bytes. A copied text adds one padding byte and 2 per unit, so 5 units
    // make 21 bytes; the padding is counted whether or not the address turns out to need it.
    const size_t bytes =
        1 + sizeof(int32_t) + sizeof(jint) + 1 + (copied ? 1 + units * sizeof(jchar) : sizeof(uintptr_t));
    uint8_t* at = reserve(bytes);
    if (at == nullptr) return false;
    putField<uint8_t>(at, STRING);
    putField(at, id);
    putField(at, length);
    putField<uint8_t>(at, copied ? TEXT_COPIED : TEXT_REFUSED);
    if (copied) {
        at = alignText(at);
        if (units != 0) std::memcpy(at, text, units * sizeof(jchar));
    } else {
        // The address is stored as a number and not read through, so that the client later gets
        // the same arguments as in a direct call.
        putField(at, reinterpret_cast<uintptr_t>(text));
    }
    return true;
}

bool HeldRecords::primitiveField(uint8_t kind, int32_t id, uint16_t index, uint8_t type, int64_t value) {
    return hold(PRIMITIVE_FIELD, kind, id, index, type, value);
}

bool HeldRecords::heapRoot(uint8_t kind, int32_t id) { return hold(HEAP_ROOT, kind, id); }

bool HeldRecords::stackReference(uint8_t kind, int32_t id, int32_t threadId) {
    return hold(STACK_REFERENCE, kind, id, threadId);
}

bool HeldRecords::objectReference(uint8_t kind, int32_t id, int32_t referrerId, int32_t index) {
    return hold(OBJECT_REFERENCE, kind, id, referrerId, index);
}

// Stops at the first nonzero status, and failed then names that record's kind. The chunks are
// freed in either case, so a failed replay cannot be repeated.
int32_t HeldRecords::writeTo(JavaMemDumpClient& client, Kind& failed) {
    failed = NONE;
    int32_t status = 0;
    for (const Chunk& chunk : chunks_) {
        const uint8_t* at = chunk.data;
        const uint8_t* const end = chunk.data + chunk.used;
        while (status == 0 && at < end) {
            const auto kind = static_cast<Kind>(takeField<uint8_t>(at));
            switch (kind) {
                case OBJECT: {
                    const auto classId = takeField<int32_t>(at);
                    const auto id = takeField<int32_t>(at);
                    // Just one field is read inside the call, and the others beforehand, because
                    // C++ does not fix the order in which arguments are evaluated.
                    status = client.sendObjectDumpType(classId, id, takeField<int32_t>(at));
                    break;
                }
                case STRING: {
                    const auto id = takeField<int32_t>(at);
                    const auto length = takeField<jint>(at);
                    if (takeField<uint8_t>(at) == TEXT_COPIED) {
                        const uint8_t* const padded = alignText(at);
                        // The spare byte lies before the text at an odd address and behind it at
                        // an even one, so one step covers both. With 5 units and a header ending
                        // at offset 11, the text fills 12 to 21 and the next record starts at 22;
                        // ending at 10, it fills 10 to 19 and the next starts at 21.
                        at += 1;
                        status = client.sendStringValue(id, length, reinterpret_cast<const uint16_t*>(padded));
                        // length was stored uncut, so the number of copied units is worked out
                        // again with the same maximum as in stringValue.
                        at += static_cast<size_t>(std::min<int64_t>(length, MemDumpClient::MAX_STRING_VALUE_LENGTH)) *
                              sizeof(jchar);
                    } else {
                        status = client.sendStringValue(id, length,
                                                        reinterpret_cast<const uint16_t*>(takeField<uintptr_t>(at)));
                    }
                    break;
                }
                case PRIMITIVE_FIELD: {
                    const auto referenceKind = takeField<uint8_t>(at);
                    const auto id = takeField<int32_t>(at);
                    const auto index = takeField<uint16_t>(at);
                    const auto type = takeField<uint8_t>(at);
                    status = client.sendPrimitiveFieldValue(referenceKind, id, index, type, takeField<int64_t>(at));
                    break;
                }
                case HEAP_ROOT: {
                    const auto rootKind = takeField<uint8_t>(at);
                    status = client.sendHeapRoot(rootKind, takeField<int32_t>(at));
                    break;
                }
                case STACK_REFERENCE: {
                    const auto rootKind = takeField<uint8_t>(at);
                    const auto id = takeField<int32_t>(at);
                    status = client.sendStackReference(rootKind, id, takeField<int32_t>(at));
                    break;
                }
                case OBJECT_REFERENCE: {
                    const auto referenceKind = takeField<uint8_t>(at);
                    const auto id = takeField<int32_t>(at);
                    const auto referrerId = takeField<int32_t>(at);
                    status = client.sendObjectReference(referenceKind, id, referrerId, takeField<int32_t>(at));
                    break;
                }
                case NONE:
                    // No record is held with this kind; the jump to the end makes the loop finish.
                    at = end;
                    break;
            }
            if (status != 0) failed = kind;
        }
        if (status != 0) break;
    }
    release();
    return status;
}

// Clearing the list and the count lets the destructor run after writeTo without freeing twice.
// peak_ is kept, so it can still be read afterwards.
void HeldRecords::release() {
    for (const Chunk& chunk : chunks_) std::free(chunk.data);
    chunks_.clear();
    allocated_ = 0;
}

}  // namespace technology::java::jvmti::heap
