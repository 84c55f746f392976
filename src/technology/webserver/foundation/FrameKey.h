// The key of one sampled stack frame: the PHP agent computes it from a frame's file, class and
// function and sends the names only once per key; the master computes it again from the names
// it received, so both sides must use this one function.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace technology::ws {

// The 31-polynomial hash of util::String::hashCode over n bytes (each taken as a signed char).
inline uint32_t textHash(const char* bytes, size_t n) {
    uint32_t h = 0;
    for (size_t i = 0; i < n; ++i) {
        h = h * 31U + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
    }
    return h;
}

inline uint32_t textHash(const char* text) { return text != nullptr ? textHash(text, std::strlen(text)) : 0; }

// 961 * h(file) + 31 * h(class) + h(function); a missing text counts as the empty one.
inline uint32_t frameKey(const char* file, size_t fileLength, const char* className, size_t classLength,
                         const char* function, size_t functionLength) {
    return 961U * textHash(file, file != nullptr ? fileLength : 0) +
           31U * textHash(className, className != nullptr ? classLength : 0) +
           textHash(function, function != nullptr ? functionLength : 0);
}

inline uint32_t frameKey(const char* file, const char* className, const char* function) {
    return 961U * textHash(file) + 31U * textHash(className) + textHash(function);
}

}  // namespace technology::ws
