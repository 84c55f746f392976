// One property a custom sensor reports: a bool, an int32, a string, a list of strings or a list
// of int32, with its name. A util::TypedLinkedList of them carries one sensor's properties.
#pragma once

#include <cstdint>

#include "util/ArrayList.h"
#include "util/String.h"

namespace agent {

class CustomSensorProperty {
public:
    // The wire type byte; TYPE_NONE for a new or reset property.
    static constexpr int32_t TYPE_NONE = -1;
    static constexpr int32_t TYPE_BOOL = 0;
    static constexpr int32_t TYPE_INT = 1;
    static constexpr int32_t TYPE_STRING = 2;
    static constexpr int32_t TYPE_STRING_LIST = 3;
    static constexpr int32_t TYPE_INT_LIST = 4;

    // Type -1, empty name, value 0, empty lists (the string list with room for one entry).
    CustomSensorProperty();

    // "true"/"false", "%d", the first string, the strings joined by ";", the ints as "%d"
    // joined by ";", or "<undef>" for any other type. Type 2 with no string throws
    // util::OutOfRangeException ("Out of range").
    util::String toString() const;
    // As toString, but type 1 and each int of type 4 as "%08x".
    util::String toHexString() const;
    // Type -1, value 0, both lists emptied; the name stays.
    void reset();

    bool getBool() const { return value != 0; }
    void setBool(bool b) { value = b ? 1 : 0; }

    int32_t type;
    util::String name;
    // The bool (type 0, as 0 or 1) or the int32 (type 1).
    int32_t value;
    util::ArrayList<util::String> strings;
    util::ArrayList<int32_t> ints;

private:
    util::String joinInts(bool hexadecimal) const;
};

}  // namespace agent
