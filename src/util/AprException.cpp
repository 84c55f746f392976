/*
 * Makes the exception's text in a buffer inside the object, either lazily from the status or
 * beforehand from a caller's format.
 */
#include "util/AprException.h"

#include <apr_strings.h>

namespace util {

const char* AprException::what() const noexcept {
    if (!textMade_) {
        apr_strerror(status_, text_, sizeof(text_));
        textMade_ = true;
    }
    return text_;
}

void AprException::checkFormat(const char* format, apr_status_t status) {
    if (status == APR_SUCCESS) return;
    AprException e(status);
    char reason[512];
    apr_strerror(status, reason, sizeof(reason));
    apr_snprintf(e.text_, sizeof(e.text_), format != nullptr ? format : "%s", reason);
    // Marks the text as made, so what() does not overwrite it; the thrown copy carries both.
    e.textMade_ = true;
    throw e;
}

}  // namespace util
