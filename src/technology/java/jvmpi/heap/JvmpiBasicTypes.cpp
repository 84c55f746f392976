/*
 * One table ties each basic type to its record size and signature letter, and the three lookups
 * scan it in either direction. They keep no state, and a result of 0 tells the caller that nothing
 * matched.
 */
#include "technology/java/jvmpi/heap/JvmpiBasicTypes.h"

#include "util/Log.h"

namespace technology::java::jvmpi::heap {

namespace {

struct BasicType {
    uint8_t type;
    uint32_t size;
    char letter;  // 0: none
};

constexpr BasicType BASIC_TYPES[] = {
    {JVMPI_NORMAL_OBJECT, 8, 0}, {JVMPI_CLASS, 8, 'L'},  {JVMPI_BOOLEAN, 1, 'Z'}, {JVMPI_CHAR, 2, 'C'},
    {JVMPI_FLOAT, 4, 'F'},       {JVMPI_DOUBLE, 8, 'D'}, {JVMPI_BYTE, 1, 'B'},    {JVMPI_SHORT, 2, 'S'},
    {JVMPI_INT, 4, 'I'},         {JVMPI_LONG, 8, 'J'},
};

const BasicType* findType(uint32_t type) {
    for (const BasicType& entry : BASIC_TYPES) {
        if (entry.type == type) return &entry;
    }
    return nullptr;
}

}  // namespace

uint32_t getTypeSize(uint32_t type, util::Log* log) {
    const BasicType* entry = findType(type);
    if (entry != nullptr) return entry->size;
    util::Log::logAt(log, util::Log::WARNING, "JvmpiHeap::getTypeSize(): Unknown type %u", type);
    return 0;
}

char typeToSig(uint32_t type, util::Log* log) {
    const BasicType* entry = findType(type);
    // A normal object has a size but no letter, so it takes the warning path here although
    // getTypeSize accepts it.
    if (entry != nullptr && entry->letter != 0) return entry->letter;
    util::Log::logAt(log, util::Log::WARNING, "JvmpiHeap::typeToSig(): Unknown type %u", type);
    return 0;
}

uint8_t sigToTyp(char letter, util::Log* log) {
    if (letter == '[') return JVMPI_CLASS;
    for (const BasicType& entry : BASIC_TYPES) {
        // Without the test for 0, an empty signature's letter 0 would match the normal object
        // entry and return without a warning.
        if (entry.letter != 0 && entry.letter == letter) return entry.type;
    }
    util::Log::logAt(log, util::Log::WARNING, "JvmpiHeap::sigToTyp(): Unknown signature %d", letter);
    return 0;
}

}  // namespace technology::java::jvmpi::heap
