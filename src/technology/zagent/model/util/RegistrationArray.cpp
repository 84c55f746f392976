/*
 * Keeps masked code-to-text entries in load order and finds them by halving the range, so the keys
 * must ascend across all load calls.
 */
#include "technology/zagent/model/util/RegistrationArray.h"

namespace util {

RegistrationArray::RegistrationArray(uint32_t mask)
    : pool_(static_cast<apr_pool_t*>(nullptr), "RegisgrationArraymemoryPool"), mask_(mask) {}

RegistrationArray::~RegistrationArray() {
    // Only the entries are freed; their texts belong to the loaded table.
    for (Entry* entry : entries_) delete entry;
}

void RegistrationArray::load(const Row* table) {
    if (table == nullptr) return;
    for (const Row* row = table; row->code != 0; ++row) entries_.push_back(new Entry{row->code | mask_, 0, row->text});
}

// The key must already include the mask, which is not added here.
const RegistrationArray::Entry* RegistrationArray::find(uint32_t key) const {
    size_t low = 0;
    size_t high = entries_.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const uint32_t found = entries_[middle]->key;
        if (found == key) return entries_[middle];
        if (found < key) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return nullptr;
}

}  // namespace util
