/*
 * Reads the command line into a local string and hands the caller a malloc copy, reporting
 * failures as status codes.
 */
#include "util/ProcessCommandLine.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/CommandLine.h"

namespace util {

apr_status_t getProcessCommandLine(apr_pool_t* /*pool*/, char** text, apr_size_t* length,
                                   bool* allocated) {
    // The defaults are set before anything can fail, so each error return leaves them in place.
    if (text != nullptr) *text = nullptr;
    if (length != nullptr) *length = 0;
    if (allocated != nullptr) *allocated = false;
    std::string commandLine;
    try {
        if (!platform::CommandLineSource::current().read(commandLine)) return APR_EGENERAL;
    } catch (...) {
        return APR_EGENERAL;
    }
    if (text != nullptr) {
        // One byte more for the terminator: "a b" takes 4 bytes, while length reports 3.
        char* copy = static_cast<char*>(std::malloc(commandLine.size() + 1));
        if (copy == nullptr) return APR_ENOMEM;
        std::memcpy(copy, commandLine.c_str(), commandLine.size() + 1);
        *text = copy;
        if (allocated != nullptr) *allocated = true;
    }
    if (length != nullptr) *length = commandLine.size();
    return APR_SUCCESS;
}

}  // namespace util
