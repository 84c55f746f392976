// One captured method argument or return value as the method events send it.
#pragma once

#include <cstdint>

namespace agent {

struct CapturedArgument {
    // Capture types (bits 0-6 of type). Bit 7 marks a text owned by the value (freed by the
    // producer after sending); it is not sent.
    enum Type : int64_t {
        TYPE_NONE = 0,
        TYPE_BOOLEAN = 1,
        TYPE_BYTE = 2,
        TYPE_WCHAR = 3,
        TYPE_DOUBLE = 4,
        TYPE_FLOAT = 5,
        TYPE_INT32 = 6,
        TYPE_INT64 = 7,
        TYPE_INT16 = 8,
        TYPE_TEXT = 17,
        TYPE_CHAR = 19,
    };
    static constexpr int64_t OWNED_TEXT = 0x80;

    int64_t type = TYPE_NONE;
    // The value's bits: an integer, a double's or float's bit pattern (a float in the low 32
    // bits), or for TYPE_TEXT the text's address.
    int64_t value = 0;
    // TYPE_TEXT only: byte count and character-set tag.
    int32_t length = 0;
    int16_t tag = 0;
};

}  // namespace agent
