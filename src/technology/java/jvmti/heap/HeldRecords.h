// The extended heap dump's data records held as raw tuples while the application is stopped, so
// that their encoding and writing wait until it runs again: one type byte and the record's fixed
// fields (13 bytes an object, 14 a reference), a string value with its UTF-16 units, appended to
// chunks of at most CHUNK_BYTES that are allocated as they fill.
//
// At most limit bytes are held: a record that would pass the limit, or whose chunk cannot be
// allocated, is refused (false) and nothing of it is kept. writeTo writes the held records in the
// order they were held, through the calls the walks would have made, so the bytes on the channel
// are the same whenever they are written.
//
// Threads: the dumping thread's, as the dump's callbacks.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace technology::java {
class JavaMemDumpClient;
}

namespace technology::java::jvmti::heap {

class HeldRecords {
public:
    static constexpr size_t CHUNK_BYTES = 1024 * 1024;

    // The callback whose record writeTo could not write, for its failure line.
    enum Kind : uint8_t { NONE, OBJECT, STRING, PRIMITIVE_FIELD, HEAP_ROOT, STACK_REFERENCE, OBJECT_REFERENCE };

    explicit HeldRecords(size_t limit);
    ~HeldRecords();
    HeldRecords(const HeldRecords&) = delete;
    HeldRecords& operator=(const HeldRecords&) = delete;

    // The arguments of the client's sends, as the callbacks give them.
    bool object(int32_t classId, int32_t id, int32_t size);
    bool stringValue(int32_t id, jint length, const jchar* text);
    bool primitiveField(uint8_t kind, int32_t id, uint16_t index, uint8_t type, int64_t value);
    bool heapRoot(uint8_t kind, int32_t id);
    bool stackReference(uint8_t kind, int32_t id, int32_t threadId);
    bool objectReference(uint8_t kind, int32_t id, int32_t referrerId, int32_t index);

    // Writes the held records in order and frees their chunks; 0, or the status of the first
    // record that failed (its kind in failed), the records after it dropped.
    int32_t writeTo(JavaMemDumpClient& client, Kind& failed);

    bool empty() const { return chunks_.empty(); }
    // Bytes taken by the held records' chunks, and the most they took at once.
    size_t allocated() const { return allocated_; }
    size_t peak() const { return peak_; }

private:
    struct Chunk {
        uint8_t* data;
        size_t used;
    };
    // Room for bytes at the end of the last chunk (a new one if needed); null when refused.
    uint8_t* reserve(size_t bytes);
    // A fixed-size record: its kind's byte, then the fields as given.
    template <typename... Fields>
    bool hold(Kind kind, Fields... fields);
    void release();

    const size_t limit_;
    const size_t chunkBytes_;
    std::vector<Chunk> chunks_;
    size_t allocated_ = 0;
    size_t peak_ = 0;
};

}  // namespace technology::java::jvmti::heap
