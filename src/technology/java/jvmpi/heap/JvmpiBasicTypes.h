// JVMPI basic types (the element types of the level-0 dump and of primitive arrays) against
// their sizes in the dump records and the Java signature letters.
//
// | type | name             | size | letter (typeToSig) | from letters (sigToTyp) |
// | 0    | normal object    | 8    | none               | none                    |
// | 2    | object reference | 8    | 'L'                | 'L' and '['             |
// | 4..11| Z C F D B S I J  | 1 2 4 8 1 2 4 8 | the letter | the letter         |
//
// Each unknown input logs its warning (when log is given) and gives 0.
#pragma once

#include <cstdint>

namespace util {
class Log;
}

namespace technology::java::jvmpi::heap {

constexpr uint8_t JVMPI_NORMAL_OBJECT = 0;
constexpr uint8_t JVMPI_CLASS = 2;
constexpr uint8_t JVMPI_BOOLEAN = 4;
constexpr uint8_t JVMPI_CHAR = 5;
constexpr uint8_t JVMPI_FLOAT = 6;
constexpr uint8_t JVMPI_DOUBLE = 7;
constexpr uint8_t JVMPI_BYTE = 8;
constexpr uint8_t JVMPI_SHORT = 9;
constexpr uint8_t JVMPI_INT = 10;
constexpr uint8_t JVMPI_LONG = 11;

uint32_t getTypeSize(uint32_t type, util::Log* log);
char typeToSig(uint32_t type, util::Log* log);
uint8_t sigToTyp(char letter, util::Log* log);

}  // namespace technology::java::jvmpi::heap
