/*
 * Finds the path of the agent library by trying several sources in turn, each filling the caller's
 * buffer and reporting an APR status. findModuleFileName takes the stored path or the loaded
 * module without opening the file, then falls back to the command line and last to the
 * environment, which both open their candidate for reading first. getModulePath wraps this chain
 * and turns a failure status into an AprException.
 */
#include "util/ModulePath.h"

#include <apr_file_io.h>
#include <apr_strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Module.h"
#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/HandOverState.h"
#include "util/Path.h"
#include "util/ProcessCommandLine.h"

namespace util {

namespace {

const char* const kLibraryDirectory = "agent/lib64";

// Copies text into buffer when it fits with its terminator.
bool copyIfFits(const std::string& text, char* buffer, apr_size_t size) {
    // A length equal to size is refused because the terminator needs a byte: with size 8, seven
    // characters fit. A refusal leaves the buffer untouched.
    if (text.size() >= size) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// Opens path for reading and closes it again; the open status.
apr_status_t probeFile(const char* path, apr_pool_t* parent) {
    // Anything thrown here, such as while making the pool, becomes APR_ENOMEM, so callers deal
    // only with a status.
    try {
        AprPool pool(parent, "ModulePath_probe");
        apr_file_t* file = nullptr;
        apr_status_t status = apr_file_open(&file, path, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool);
        if (status == APR_SUCCESS) apr_file_close(file);
        return status;
    } catch (...) {
        return APR_ENOMEM;
    }
}

void reportOpenFailure(const char* path) {
    std::fprintf(stderr, "ERROR: Failed to open quorVanel Agent library \"%s\"\n", path);
}

// The value of an environment variable; null when it is unset or empty.
const char* environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

String getModulePath(const String& libraryName, apr_pool_t* pool) {
    char buffer[MODULE_PATH_BUFFER_SIZE];
    buffer[0] = '\0';
    // Checked before the buffer is read, since a failed lookup can still leave the path of a file
    // that did not open.
    AprException::check(findModuleFileName(libraryName, pool, buffer, sizeof(buffer)));
    return Path::makeAbsolute(String(buffer), Path::getCurrentDirectory());
}

apr_status_t findModuleFileName(const String& /*libraryName*/, apr_pool_t* pool, char* buffer,
                                apr_size_t size) {
    if (buffer == nullptr || size == 0) return APR_EINVAL;
    buffer[0] = '\0';
    try {
        if (hasAgentCorePath()) {
            const String stored = getAgentCorePath();
            // An empty or overlong stored path is no error; the module lookup below gets its turn.
            if (!stored.isEmpty() && copyIfFits(std::string(stored.c_str(), stored.length()), buffer, size)) {
                return APR_SUCCESS;
            }
        }
        std::string module;
        // The function's own address identifies the module, so the result is the file this code
        // was loaded from, whatever its name.
        if (platform::findModuleContaining(reinterpret_cast<const void*>(&findModuleFileName), module)) {
            for (char& c : module) {
                if (c == '\\') c = '/';
            }
            if (copyIfFits(module, buffer, size)) return APR_SUCCESS;
        }
    } catch (...) {
        // Out of memory while copying: go on with the lookups that need less.
    }
    buffer[0] = '\0';
    // Any failure here, not just a missing option, moves on to the environment, whose status
    // replaces this one.
    if (findAgentLibraryInCommandLine(buffer, size, pool) == APR_SUCCESS) return APR_SUCCESS;
    return findAgentLibrary(buffer, size, platform::getSharedLibraryExtension(), pool);
}

apr_status_t findAgentLibraryInCommandLine(char* buffer, apr_size_t size, apr_pool_t* pool) {
    if (buffer == nullptr || size == 0) return APR_EINVAL;
    std::memset(buffer, 0, size);
    char* text = nullptr;
    apr_status_t status = getProcessCommandLine(pool, &text, nullptr, nullptr);
    if (status != APR_SUCCESS) return status;
    try {
        std::string commandLine(text);
        std::free(text);
        // From here the string owns the text; the null makes the free in the catch block harmless
        // if a later step throws.
        text = nullptr;

        static const std::string option = "-agentpath:";
        const size_t agentPath = commandLine.find(option);
        if (agentPath == std::string::npos) return APR_EGENERAL;
        const size_t name = commandLine.find("qvagent", agentPath + option.size());
        if (name == std::string::npos) return APR_EGENERAL;
        const size_t equals = commandLine.find('=', name);
        if (equals == std::string::npos) return APR_EGENERAL;
        // Drops the agent's options and all later arguments: "java -agentpath:/opt/libqvagent.so=a
        // Main" becomes "java -agentpath:/opt/libqvagent.so".
        commandLine.resize(equals);

        size_t start = agentPath + option.size();
        // The last option before the cut wins. In "-agentpath:/a/x.so
        // -agentpath:/b/libqvagent.so=1" the search for "qvagent" runs on into the second option,
        // and start ends at "/b/libqvagent.so".
        for (size_t next = commandLine.find(option, start); next != std::string::npos;
             next = commandLine.find(option, start)) {
            start = next + option.size();
        }
        const std::string candidate = commandLine.substr(start);

        status = probeFile(candidate.c_str(), pool);
        if (status != APR_SUCCESS) {
            reportOpenFailure(candidate.c_str());
            return status;
        }
        return copyIfFits(candidate, buffer, size) ? APR_SUCCESS : APR_EGENERAL;
    } catch (...) {
        std::free(text);
        return APR_ENOMEM;
    }
}

apr_status_t findAgentLibrary(char* buffer, apr_size_t size, const char* extension, apr_pool_t* pool) {
    if (buffer == nullptr || size == 0) return APR_EINVAL;
    buffer[0] = '\0';
    if (extension == nullptr) extension = "";
    try {
        const char* home = environmentValue("QV_HOME");
        const char* dHome = environmentValue("QVD_HOME");
        const char* library = environmentValue("QV_AGENTLIBRARY");
        String candidate;
        // The first variable set decides alone: when its file does not open, the others are not
        // tried.
        if (home != nullptr) {
            std::fprintf(stderr, "WARNING: Using environment variable QV_HOME=%s\n", home);
            // With QV_HOME=/opt/qv, prefix "lib" and extension "so" this gives
            // /opt/qv/agent/lib64/libqvagent.so.
            candidate.format("%s/%s/%sqvagent.%s", home, kLibraryDirectory,
                             platform::getSharedLibraryPrefix(), extension);
        } else if (dHome != nullptr) {
            std::fprintf(stderr, "WARNING: Using environment variable QVD_HOME=%s\n", dHome);
            candidate.format("%s/%s/%sqvagent.%s", dHome, kLibraryDirectory,
                             platform::getSharedLibraryPrefix(), extension);
        } else if (library != nullptr) {
            std::fprintf(stderr, "WARNING: Using environment variable QV_AGENTLIBRARY=%s\n", library);
            candidate = library;
        } else {
            std::fprintf(stderr, "ERROR: Detection of quorVanel Agent library path failed:\n");
            std::fprintf(stderr, "Either set the library path to \"<quorVanel base directory>/%s\"\n",
                         kLibraryDirectory);
            std::fprintf(stderr,
                         "or set the environment variable QV_HOME to specify the base directory "
                         "explicitly\n");
            return APR_NOTFOUND;
        }

        const String absolute = Path::makeAbsolute(candidate, Path::getCurrentDirectory());
        // The fit is tested on the absolute path, so a short relative value can still be too long
        // here.
        if (!copyIfFits(std::string(absolute.c_str(), absolute.length()), buffer, size)) {
            return APR_EGENERAL;
        }
        const apr_status_t status = probeFile(buffer, pool);
        if (status != APR_SUCCESS) reportOpenFailure(buffer);
        return status;
    } catch (const AprException& e) {
        buffer[0] = '\0';
        return e.getStatus();
    } catch (...) {
        buffer[0] = '\0';
        return APR_ENOMEM;
    }
}

}  // namespace util
