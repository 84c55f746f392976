// Text put into an HTML page or attribute.
#pragma once

#include "util/String.h"

namespace technology::ws {

// "&", "<", ">" and the double quote as their entities; with apostrophe also "'" as "&#39;".
util::String htmlText(const util::String& text, bool apostrophe);

}  // namespace technology::ws
