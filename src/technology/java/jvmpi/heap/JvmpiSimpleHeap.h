// The simple JVMPI heap dump (kind 0x11): per class the number of instances and their total
// size, gathered from the level-0 dump with an object-alloc request per object and a class-load
// request per new class, then sent as one statistics record per class (primitive arrays first).
//
// Threads: the dumping thread only (see JvmpiHeap).
#pragma once

#include <array>
#include <map>

#include "technology/java/jvmpi/heap/JvmpiHeap.h"
#include "technology/shared/heap/ClassDetails.h"

namespace technology::java::jvmpi::heap {

class JvmpiSimpleHeap : public JvmpiHeap {
public:
    JvmpiSimpleHeap(JvmpiAgent* agent, JNIEnv* env, platform::host::jvmpi::Interface* jvmpi);
    ~JvmpiSimpleHeap() override;

    void HeapDump(char* begin, char* end) override;

private:
    using DetailsMap = std::map<platform::host::jvmpi::ObjectId, technology::shared::heap::ClassDetails>;

    // Counts one object of class classId in map, naming a new entry prefix + the class name;
    // false when the class's name cannot be had.
    bool count(DetailsMap& map, platform::host::jvmpi::ObjectId classId, const char* prefix, int32_t size);
    // Sends one record per entry; the first failure ends the walk, logged, and gives false.
    bool sendMap(const DetailsMap& map);

    DetailsMap objectDetails_;
    DetailsMap objectArrayDetails_;
    // The primitive arrays by JVMPI type 4 to 11.
    std::array<technology::shared::heap::ClassDetails, 8> primitiveDetails_;
};

}  // namespace technology::java::jvmpi::heap
