// The extended JVMPI heap dump (kind 0x12): every class, object, array and reference of the
// level-0 dump, sent record by record. Identities on the wire are positions in the sorted dump.
// Each object's contents come from a nested object-dump request, whose event hands the record
// back to HeapElementDump; class information comes from class-load requests, cached per class.
//
// Records are read in place with bounds checks: a record that runs past its bytes, or that
// holds a type outside the tables, ends with result 4 and a log line, and the dump is aborted.
//
// Threads: the dumping thread only (see JvmpiHeap).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "technology/java/jvmpi/heap/JvmpiHeap.h"
#include "technology/java/jvmpi/heap/JvmpiLevel0Dump.h"

namespace technology::java::jvmpi {

class JvmpiClassLoadEventResponse;
class JvmpiRecordReader;
struct JvmpiField;

namespace heap {

class JvmpiExtendedHeap : public JvmpiHeap {
public:
    // Element-dump results.
    static constexpr int32_t ELEMENT_DONE = 0;
    static constexpr int32_t ELEMENT_NOT_IN_DUMP = 1;
    static constexpr int32_t ELEMENT_CHANNEL_FAILED = 2;
    static constexpr int32_t ELEMENT_NO_INFORMATION = 3;
    static constexpr int32_t ELEMENT_ERROR = 4;
    // Object-dump record types.
    static constexpr uint8_t CLASS_DUMP = 0x20;
    static constexpr uint8_t INSTANCE_DUMP = 0x21;
    static constexpr uint8_t OBJECT_ARRAY_DUMP = 0x22;
    static constexpr uint8_t PRIMITIVE_ARRAY_DUMP = 0x23;
    // Progress lines every this many objects or references.
    static constexpr int32_t PROGRESS_STEP = 500000;

    JvmpiExtendedHeap(JvmpiAgent* agent, JNIEnv* env, platform::host::jvmpi::Interface* jvmpi);
    ~JvmpiExtendedHeap() override;

    void HeapDump(char* begin, char* end) override;
    // 0 at once while an element dump runs (the nested dump of a class met in a hierarchy walk).
    int32_t HeapElementDump(const char* data, jint length) override;

    int32_t getRecordCount() const { return recordCount_; }
    int32_t getReferencesSent() const { return referencesSent_; }

private:
    int32_t ClassDump(JvmpiRecordReader& reader);
    int32_t ObjectDump(JvmpiRecordReader& reader);
    int32_t ObjectArrayDump(JvmpiRecordReader& reader);
    int32_t PrimitiveArrayDump(JvmpiRecordReader& reader);
    int32_t SendFieldReferences(const std::vector<JvmpiField>& fields, int32_t count, JvmpiRecordReader& reader,
                                int32_t referrer);
    int32_t sendReference(int32_t referenced, int32_t referrer);
    // The class's load information, cached; null when the machine gives none.
    const JvmpiClassLoadEventResponse* classInfo(platform::host::jvmpi::ObjectId classId);
    int32_t positionOf(uint64_t id) const { return dump_ ? dump_->positionOf(id) : 0; }
    void logCaught(int line, const char* what);

    std::optional<JvmpiLevel0Dump> dump_;
    bool busy_ = false;
    std::map<platform::host::jvmpi::ObjectId, std::unique_ptr<JvmpiClassLoadEventResponse>> classCache_;
    int32_t recordCount_ = 0;
    int32_t referencesSent_ = 0;
};

}  // namespace heap
}  // namespace technology::java::jvmpi
