/*
 * Holds one text per slot, the empty text standing for no error. Reading and setting both check
 * the slot before they touch the list.
 */
#include "util/ErrorProvider.h"

#include "util/Exceptions.h"

namespace util {

ErrorProvider::ErrorProvider(int32_t slotCount)
    : slotCount_(slotCount > 0 ? slotCount : 0), slots_(static_cast<uint64_t>(slotCount_)) {
    // Filled up front so that each index checkSlot admits has an element: with slotCount 3, slots
    // 0 to 2.
    for (int32_t i = 0; i < slotCount_; ++i) slots_.add(String());
}

ErrorProvider::~ErrorProvider() {}

void ErrorProvider::checkSlot(int32_t slot) const {
    if (slot < 0 || slot >= slotCount_) throw OutOfRangeException();
}

const char* ErrorProvider::getErrorMessage(int32_t slot) const {
    checkSlot(slot);
    const String& text = slots_.get(static_cast<uint64_t>(slot));
    return text.isEmpty() ? nullptr : text.c_str();
}

void ErrorProvider::setErrorMessage(int32_t slot, const char* text) {
    checkSlot(slot);
    slots_.get(static_cast<uint64_t>(slot)) = String(text);
}

}  // namespace util
