// Start and end of the portable runtime, and the runtime's error texts.
#pragma once

#include <apr_errno.h>

#include "util/String.h"

namespace util {

// apr_initialize; a failure prints "apr_initialize failed! (errorcode %d)\n" on stderr.
// Returns the status (0 on success).
apr_status_t initializeApr();
void terminateApr();

// Terminates the runtime on destruction unless told to keep it.
class AprInitializer {
public:
    explicit AprInitializer(bool keep = false) : keep_(keep) {}
    ~AprInitializer();
    void setKeep(bool keep) { keep_ = keep; }
    bool getKeep() const { return keep_; }

    AprInitializer(const AprInitializer&) = delete;
    AprInitializer& operator=(const AprInitializer&) = delete;

private:
    bool keep_;
};

// The runtime's text for status.
String getAprErrorText(apr_status_t status);
// "<text> (<status>)".
String formatAprError(apr_status_t status);

}  // namespace util
