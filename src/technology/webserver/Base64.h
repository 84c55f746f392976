// Base64 of RFC 4648 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "=" padding, and
// the padding-free form the session cookie carries.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace technology::ws {

// Three bytes give four characters; a final one or two bytes a group padded with "==" or "=".
util::String base64Encode(const util::String& bytes);
// text without its trailing "=".
util::String base64WithoutPadding(const util::String& text);
// base64WithoutPadding(base64Encode(...)) of length bytes written to out, which holds at least
// base64UnpaddedLength(length) characters; returns that length.
int64_t base64EncodeUnpadded(const uint8_t* bytes, int64_t length, char* out);
inline int64_t base64UnpaddedLength(int64_t length) { return (4 * length + 2) / 3; }
// With restorePadding, "=" is appended up to a multiple of four first. Trailing "=" are then
// dropped; a character outside the alphabet, or a text of "=" only, gives the empty result.
util::String base64Decode(const util::String& text, bool restorePadding);

}  // namespace technology::ws
