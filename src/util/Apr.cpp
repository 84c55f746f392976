/*
 * Wraps the runtime's start, end and error texts, turning its caller-supplied buffers into String
 * results.
 */
#include "util/Apr.h"

#include <apr_general.h>
#include <apr_strings.h>

#include <cstdio>

namespace util {

apr_status_t initializeApr() {
    apr_status_t status = apr_initialize();
    if (status != APR_SUCCESS) std::fprintf(stderr, "apr_initialize failed! (errorcode %d)\n", status);
    return status;
}

void terminateApr() { apr_terminate(); }

AprInitializer::~AprInitializer() {
    // The flag is read only here, so setKeep can change the outcome until the object is destroyed.
    if (!keep_) terminateApr();
}

String getAprErrorText(apr_status_t status) {
    char text[1024];
    apr_strerror(status, text, sizeof(text));
    return String(text);
}

String formatAprError(apr_status_t status) {
    char text[1024];
    apr_strerror(status, text, sizeof(text));
    // Holds a full 1023-character text plus the parentheses and an 11-character number.
    char formatted[1100];
    apr_snprintf(formatted, sizeof(formatted), "%s (%i)", text, status);
    return String(formatted);
}

}  // namespace util
