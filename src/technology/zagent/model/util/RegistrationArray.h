// A table of code-to-text entries built from constant tables (each ending with a row of code 0),
// searched by key. An entry's key is its code OR the array's mask.
//
// Threads: filled once, read afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "util/AprPool.h"

namespace util {

class RegistrationArray {
public:
    struct Row {
        uint32_t code;
        const char* text;
    };
    struct Entry {
        uint32_t key;
        uint32_t field;
        const char* text;
    };

    explicit RegistrationArray(uint32_t mask = 0);
    ~RegistrationArray();

    RegistrationArray(const RegistrationArray&) = delete;
    RegistrationArray& operator=(const RegistrationArray&) = delete;

    // Appends one entry per row up to the row of code 0; rows are expected in ascending order.
    void load(const Row* table);
    // Binary search; null when no entry has the key.
    const Entry* find(uint32_t key) const;
    size_t size() const { return entries_.size(); }
    uint32_t getMask() const { return mask_; }

private:
    AprPool pool_;
    std::vector<Entry*> entries_;
    uint32_t mask_;
};

}  // namespace util
