// The extended heap dump: every class with its fields, every object with its class and size,
// the roots, stack references and object references, and optionally string contents and
// primitive field values, so that the collector can rebuild the object graph. Dump kind 0x22.
//
// Passes, with the other threads suspended: counting (ids cleared, objects counted, at most
// MAX_OBJECTS), classes (ids 1 .. class count, loaders after them), tagging (every other object
// gets the next id and its record), reachable objects (roots and references). The ids live in a
// JVMTI environment of the dump's own, disposed of after the threads resume; where the virtual
// machine gives none, they live in the agent's and an untagging pass clears them before the
// resume. Every path that wrote ids clears them.
//
// The tagging and reachable-objects passes hold their records (HeldRecords, at most the hold
// limit) and write them once the threads have resumed; a dump whose records pass the limit
// writes the held ones and the rest during the walks, as it does with a limit of 0. The bytes on
// the channel are the same either way.
//
// Threads: as JvmtiHeap; the JVMTI callbacks run on the dumping thread and take no lock.
#pragma once

#include <cstddef>
#include <memory>

#include "technology/java/jvmti/heap/HeldRecords.h"
#include "technology/java/jvmti/heap/JvmtiHeap.h"

namespace util {
class Log;
}

namespace technology::java::jvmti::heap {

class JvmtiExtendedHeap : public JvmtiHeap {
public:
    static constexpr int64_t MAX_OBJECTS = 0x3FFFFFFF;
    // A native-memory probe of PROBE_BYTES every PROBE_INTERVAL object ids.
    static constexpr int32_t PROBE_INTERVAL = 100000;
    static constexpr size_t PROBE_BYTES = 40 * 1024 * 1024;
    static constexpr int32_t PROGRESS_INTERVAL = 1000000;
    // The records held while the threads are suspended: about 13 bytes an object and 14 a
    // reference.
    static constexpr size_t HOLD_LIMIT = 64 * 1024 * 1024;

    using JvmtiHeap::JvmtiHeap;
    ~JvmtiExtendedHeap() override;

    void HeapDump(bool runGarbageCollection, bool captureStrings, bool capturePrimitiveFields) override;

    // The value codes sent for JVMTI's: heap root kinds, object reference kinds, heap reference
    // kinds (primitive fields) and primitive type letters (0 when a type has no code).
    static uint8_t mapRootKind(int32_t kind);
    static uint8_t mapObjectReferenceKind(int32_t kind);
    static uint8_t mapHeapReferenceKind(int32_t kind);
    static uint8_t mapPrimitiveType(int32_t type);

    int64_t getVisitedObjectCount() const { return visitedObjects_; }
    int32_t getReferenceCount() const { return referenceRecords_; }

    // Seam for tests: the native-memory probe (true when the block could be had).
    using MemoryProbe = bool (*)(size_t bytes);
    void setMemoryProbe(MemoryProbe probe) { probe_ = probe; }
    // Seam for tests: the hold limit in bytes (0 holds nothing).
    void setHoldLimit(size_t bytes) { holdLimit_ = bytes; }

private:
    // The log of the heap data points to, for the guard of a callback.
    static util::Log* logOf(void* data);
    // One object of the tagging pass; false stops the iteration.
    bool tagOne(jlong classTag, jlong size, jlong* tag);
    bool untagOne(jlong* tag);
    // The reachable-objects callbacks' check of the client; false (logged) when it cannot send.
    bool canSend(const char* callback);
    // One record of those callbacks: held by hold(records), else the held ones written, the
    // check, send(client) (0 when written), the failure line.
    template <typename Hold, typename Send>
    jvmtiIterationControl sendReference(const char* callback, Hold hold, Send send);
    // True when hold(records) kept the record; a refusal is logged and ends the holding.
    template <typename Hold>
    bool hold(Hold hold);
    // Writes the held records and holds no more; false (the failed record's line logged) when
    // one could not be written.
    bool writeHeld();

    static jvmtiIterationControl JNICALL countObject(jlong classTag, jlong size, jlong* tag, void* data);
    static jvmtiIterationControl JNICALL untagObject(jlong classTag, jlong size, jlong* tag, void* data);
    static jvmtiIterationControl JNICALL tagObject(jlong classTag, jlong size, jlong* tag, void* data);
    static jint JNICALL tagHeapObject(jlong classTag, jlong size, jlong* tag, jint length, void* data);
    static jint JNICALL stringValueCallback(jlong classTag, jlong size, jlong* tag, const jchar* value, jint length,
                                            void* data);
    static jint JNICALL primitiveFieldCallback(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                               jlong classTag, jlong* tag, jvalue value, jvmtiPrimitiveType type,
                                               void* data);
    static jvmtiIterationControl JNICALL heapRootCallback(jvmtiHeapRootKind kind, jlong classTag, jlong size,
                                                          jlong* tag, void* data);
    static jvmtiIterationControl JNICALL stackReferenceCallback(jvmtiHeapRootKind kind, jlong classTag, jlong size,
                                                                jlong* tag, jlong threadTag, jint depth,
                                                                jmethodID method, jint slot, void* data);
    static jvmtiIterationControl JNICALL objectReferenceCallback(jvmtiObjectReferenceKind kind, jlong classTag,
                                                                 jlong size, jlong* tag, jlong referrerTag,
                                                                 jint referrerIndex, void* data);

    // The dump's own tag environment while it lives: the heap's JVMTI calls go to it, and its
    // disposal drops every id. Without one (own() null) the agent's environment stays.
    class TagEnvironment {
    public:
        TagEnvironment(JvmtiExtendedHeap& heap, jvmtiEnv* agentJvmti);
        ~TagEnvironment();
        TagEnvironment(const TagEnvironment&) = delete;
        TagEnvironment& operator=(const TagEnvironment&) = delete;
        bool own() const { return own_ != nullptr; }

    private:
        JvmtiExtendedHeap& heap_;
        jvmtiEnv* agentJvmti_;
        jvmtiEnv* own_;
    };

    // The dump once the threads are suspended; with ownTags it resumes them after the last walk.
    void dumpSuspended(std::unique_ptr<agent::thread::ThreadSuspender>& suspended, bool ownTags,
                       bool captureStrings, bool capturePrimitiveFields);
    // The class records and the loaders' ids; classes is the loaded-class list.
    void sendClasses(jclass* classes, jint count);
    void sendClassFields(jclass klass, int32_t classId);
    // The tagging pass; false when it failed or a callback set the abort code.
    bool tagPass(bool captureStrings, bool capturePrimitiveFields);
    // Untagging pass over the tagged objects; false when the iteration failed.
    bool untagPass(jvmtiHeapObjectFilter filter);
    void reportNullTags(int32_t& count, const char* message);

    int32_t taggingNullTags_ = 0;
    int32_t untaggedClasses_ = 0;
    int32_t untaggingNullTags_ = 0;
    int64_t visitedObjects_ = 0;
    int32_t referenceRecords_ = 0;
    bool counting_ = false;
    MemoryProbe probe_ = nullptr;
    size_t holdLimit_ = HOLD_LIMIT;
    std::unique_ptr<HeldRecords> held_;
};

}  // namespace technology::java::jvmti::heap
