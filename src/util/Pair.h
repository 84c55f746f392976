// Small value pairs.
#pragma once

#include <cstdint>

#include "util/Exceptions.h"

namespace util {

// The default constructor value-initialises both members, so a Pair of two ints starts as 0 and 0
// rather than with indeterminate values.
template <typename A, typename B>
struct Pair {
    Pair() : first(), second() {}
    Pair(const A& a, const B& b) : first(a), second(b) {}

    A first;
    B second;
};

// Default construction zeroes built-in types here too.
template <typename K, typename V>
struct KeyValuePair {
    KeyValuePair() : key(), value() {}
    KeyValuePair(const K& k, const V& v) : key(k), value(v) {}

    K key;
    V value;
};

// Two values of one type, addressed by index 0 or 1.
template <typename T>
class SymmetricPair {
public:
    // Value-initialises both elements, so T needs a default constructor only where this one is
    // used.
    SymmetricPair() : values_() {}
    SymmetricPair(const T& first, const T& second) : values_{first, second} {}
    virtual ~SymmetricPair() {}

    SymmetricPair(const SymmetricPair&) = default;
    SymmetricPair& operator=(const SymmetricPair&) = default;

    // An index other than 0 or 1 throws OutOfRangeException.
    T& get(uint32_t index) {
        // The index is unsigned, so one comparison is enough: -1 arrives as 4294967295 and throws
        // too.
        if (index > 1) throw OutOfRangeException();
        return values_[index];
    }
    const T& get(uint32_t index) const {
        if (index > 1) throw OutOfRangeException();
        return values_[index];
    }
    T& getFirst() { return values_[0]; }
    const T& getFirst() const { return values_[0]; }
    T& getSecond() { return values_[1]; }
    const T& getSecond() const { return values_[1]; }

private:
    T values_[2];
};

}  // namespace util
