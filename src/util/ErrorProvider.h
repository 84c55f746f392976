// A group of values that carries, per slot, either nothing (the values are valid) or the text
// that says why they are missing.
#pragma once

#include <cstdint>

#include "util/ArrayList.h"
#include "util/String.h"

namespace util {

// Not synchronised: the owner's lock (or thread) covers the slots together with the values.
class ErrorProvider {
public:
    // slotCount slots, all empty; a negative count gives none.
    explicit ErrorProvider(int32_t slotCount);
    ErrorProvider(const ErrorProvider& other) = default;
    ErrorProvider& operator=(const ErrorProvider& other) = default;
    virtual ~ErrorProvider();

    // The slot's text, or null when it is empty. The pointer stays valid until the slot is set
    // again. Throws OutOfRangeException ("Out of range") for a slot outside [0, count).
    virtual const char* getErrorMessage(int32_t slot) const;

    // Replaces the slot's text; null or "" empties it. Throws OutOfRangeException like
    // getErrorMessage.
    void setErrorMessage(int32_t slot, const char* text);
    void setErrorMessage(int32_t slot, const String& text) { setErrorMessage(slot, text.c_str()); }
    bool hasError(int32_t slot) const { return getErrorMessage(slot) != nullptr; }
    int32_t getSlotCount() const { return slotCount_; }

private:
    void checkSlot(int32_t slot) const;

    int32_t slotCount_;
    ArrayList<String> slots_;
};

}  // namespace util
