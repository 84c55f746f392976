// The texts and captured forms of the engine's values: arguments, return values and exception
// details become agent::CapturedArgument values (booleans, doubles, integers, texts), arrays,
// objects and resources one-line texts cut to the capture length. Keys of arrays are not written,
// properties of objects are; a table met again while it is being written is "*RECURSION*".
// Also the small names the engine hooks report: error types and the executed code unit.
//
// Threads: a ValueFormat belongs to the request's thread (the recursion counters it raises are in
// that request's tables).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "agent/CapturedArgument.h"
#include "platform/host/Zend5.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace technology::php {

namespace zend = platform::host::zend;

class CapturedValues;

// The character-set tag of every captured text (UTF-8; the bytes are taken as they are).
constexpr int16_t CAPTURED_TEXT_ENCODING = 1209;

// A captured text over bytes that must outlive the argument (not copied).
agent::CapturedArgument textArgument(const char* bytes, size_t length);

struct ValueFormat {
    const zend::EngineLayout* layout = &zend::ENGINE_LAYOUTS[0];
    size_t maxLength = 250;  // of a captured text; at least 5
    int depth = 1;           // of arrays and objects inside a captured value
    zend::ResourceTypeName resourceTypeName = nullptr;
    zend::HashDestroy hashDestroy = nullptr;  // for an object's temporary table
    zend::EngineFree engineFree = nullptr;    // for temporary tables and class-name copies
#if QV_ZEND_ZTS
    void*** tsrm_ls = nullptr;
#endif
};

// The captured form of value. A text of an array, object or resource is kept in texts (its
// address stays valid while texts holds it); a string's text points at the value's own bytes.
agent::CapturedArgument formatCapturedValue(const zend::zval& value, const ValueFormat& format,
                                            std::deque<std::string>& texts);

// The same, the texts of arrays, objects and resources copied into buffers borrowed from values
// (given back when the call ends).
agent::CapturedArgument formatCapturedValue(const zend::zval& value, const ValueFormat& format,
                                            CapturedValues& values);

// Appends the text of value with that many levels of arrays and objects written out.
void appendValueText(const zend::zval& value, std::string& text, int depth, const ValueFormat& format);
void appendArrayText(const zend::zval& array, std::string& text, int depth, const ValueFormat& format);
void appendObjectText(const zend::zval& object, std::string& text, int depth, const ValueFormat& format);

// Adds the text (format.depth) of every element of array that is not itself an array, in the
// array's order.
void arrayElementTexts(const zend::zval& array, util::ArrayList<util::String>& texts, const ValueFormat& format);

// An object whose class is "Exception" (found in classTable) or derives from it; false when the
// engine has no such class.
bool isExceptionObject(const zend::zval& value, const zend::HashTable* classTable, const ValueFormat& format);

// A text longer than limit - 4 bytes keeps its first limit - 4 and ends in "..." and closing.
void cutText(std::string& text, size_t limit, char closing);

// The report's name of a PHP error type ("Unknown error" for one it does not know).
const char* errorTypeName(int errorType);

// The name of the code unit being entered: a function's name, or for a file's top-level code by
// how the calling opcode entered it (extendedValue: 1 eval, 2 include, 4 include_once, 8 require,
// 16 require_once), which also sets includeKind (0 none, 1 to 4 those four). fileName may be null.
const char* executedUnitName(bool hasCallingFrame, const char* functionName, const char* fileName,
                             uint32_t extendedValue, int& includeKind);

}  // namespace technology::php
