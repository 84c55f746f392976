/*
 * Writes the one line that records an exception stopped at a C entry point, to the log when there
 * is one and otherwise to standard error if the site asks for it.
 */
#include "util/EntryGuard.h"

#include <cstdio>

#include "util/Log.h"

namespace util {

void reportEntryException(Log* log, const EntrySite& site, const char* text) noexcept {
    const char* what = text != nullptr ? text : "unknown exception";
    const char* name = site.name != nullptr ? site.name : "";
    const char* separator = site.name != nullptr ? ": " : "";
    try {
        if (log != nullptr) {
            Log::logAt(log, Log::SEVERE, "Caught exception at %s:%i - %s%s%s", site.source, site.line, name, separator,
                       what);
            return;
        }
    } catch (...) {
        // The log failed as well; the standard error stream is what is left.
    }
    // A non-null log gets here only when logging itself threw; the line then goes to standard
    // error even for a SILENT site.
    if (log == nullptr && site.missingLog != EntrySite::STANDARD_ERROR) return;
    std::fprintf(stderr, "Caught exception at %s:%i - %s%s%s\n", site.source, site.line, name, separator, what);
}

}  // namespace util
