// The key of one sampled stack frame: the PHP agent computes it from a frame's file, class and
// function and sends the names only once per key; the master computes it again from the names
// it received, so both sides must use this one function.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/Utf8.h"

namespace technology::ws {

// The 31-polynomial hash of util::String::hashCode over n bytes (each taken as a signed char);
// with asRepaired, every byte of 0x80 or more counts as '?', as the master reads a text that is
// not valid UTF-8.
inline uint32_t textHash(const char* bytes, size_t n, bool asRepaired = false) {
    uint32_t h = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t byte = static_cast<uint8_t>(bytes[i]);
        const char c = asRepaired && byte >= 0x80 ? '?' : bytes[i];
        h = h * 31U + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    }
    return h;
}

// 961 * h(file) + 31 * h(class) + h(function) over the texts as the master receives them: the
// file as one text, class "::" function as another, each repaired when it is not valid UTF-8. A
// missing text counts as the empty one.
inline uint32_t frameKey(const char* file, size_t fileLength, const char* className, size_t classLength,
                         const char* function, size_t functionLength) {
    if (file == nullptr) fileLength = 0;
    if (className == nullptr) classLength = 0;
    if (function == nullptr) functionLength = 0;
    auto valid = [](const char* text, size_t n) { return n == 0 || util::isValidUtf8(text, static_cast<uint32_t>(n)); };
    const bool fileRepaired = !valid(file, fileLength);
    const bool methodRepaired = !valid(className, classLength) || !valid(function, functionLength);
    return 961U * textHash(file, fileLength, fileRepaired) + 31U * textHash(className, classLength, methodRepaired) +
           textHash(function, functionLength, methodRepaired);
}

inline uint32_t frameKey(const char* file, const char* className, const char* function) {
    return frameKey(file, file != nullptr ? std::strlen(file) : 0, className,
                    className != nullptr ? std::strlen(className) : 0, function,
                    function != nullptr ? std::strlen(function) : 0);
}

}  // namespace technology::ws
