/*
 * Copies the executable path that the platform layer reads into a C-heap buffer the caller owns,
 * and turns failures into a status.
 */
#include "util/ExecutablePath.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ProcessSelf.h"

namespace util {

namespace {

constexpr size_t MINIMUM_BUFFER = 260;

}  // namespace

apr_status_t getExecutablePath(apr_pool_t* /*pool*/, char** path, apr_size_t* length) {
    if (path == nullptr || length == nullptr) return APR_EGENERAL;
    *path = nullptr;
    *length = 0;
    std::string executable;
    try {
        if (!platform::ProcessSelfSource::current().readExecutablePath(executable)) return APR_EGENERAL;
    } catch (...) {
        return APR_EGENERAL;
    }
    // The added 1 is for the terminating zero: a 300-character path gets 301 bytes, a 20-character
    // one the minimum of 260, zero-filled by calloc.
    size_t size = executable.size() + 1 > MINIMUM_BUFFER ? executable.size() + 1 : MINIMUM_BUFFER;
    char* buffer = static_cast<char*>(std::calloc(size, 1));
    if (buffer == nullptr) return APR_EGENERAL;
    std::memcpy(buffer, executable.c_str(), executable.size() + 1);
    *path = buffer;
    *length = executable.size();
    return APR_SUCCESS;
}

}  // namespace util
