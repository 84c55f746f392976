// Making a text safe for names (agent names, file names).
#pragma once

#include "util/String.h"

namespace util {

// Every byte of text that is neither a letter nor a digit (isalnum in the C locale) nor one of the
// allowed characters becomes '_'. A null allowed set allows letters and digits only.
void replaceInvalidCharacters(String& text, const char* allowed);

}  // namespace util
